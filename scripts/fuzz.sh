#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) in build-fuzz/, and runs each of them, one after the other, for a set time on a copy of its
# committed corpus. Prints for each target the executions, the speed, the coverage and whether it
# found anything; exits non-zero when any target found something (a crash, a failed check, a
# sanitizer report, a leak, a timeout, running out of memory) or did not run.
#
#   scripts/fuzz.sh [--seconds N] [--merge] [TARGET...]
#
#   --seconds N  how long each target runs (default 60)
#   --merge      afterwards, merge the inputs that reached new code back into fuzz/corpus/TARGET,
#                keeping only those that reach edges the corpus does not reach already
#   TARGET       run only these (default: all seven)
#
# The committed corpus is never changed without --merge. Findings are kept in
# build-fuzz/findings/TARGET/ (crash-*, leak-*, timeout-*, oom-*) with the log of the run; rerun one
# with build-fuzz/fuzz/TARGET FILE. Needs root only when clang or its runtime must be installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=60
merge=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#--seconds=}; shift ;;
    --merge) merge=1; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "fuzz.sh: --seconds takes a whole number of seconds, not '$seconds'" >&2
  exit 2
fi

# Longest input per target: a listing may be long (the 64 KiB line cap); a reply stream needs
# only room for a line past the reply target's 128-byte cap after a reply or two (a longer one
# only repeats what a shorter one reaches, at the cost of its length); a settings file must hold
# values past the 2,047-byte cut; the others need little.
declare -A max_len=(
  [ReplyReaderFuzz]=256 [ListingSplitFuzz]=65536 [PassiveReplyFuzz]=4096
  [ExtendedPassiveReplyFuzz]=4096 [SettingsFileFuzz]=8192 [ArgumentsFuzz]=4096 [Base64Fuzz]=4096
)
all_targets=(ReplyReaderFuzz ListingSplitFuzz PassiveReplyFuzz ExtendedPassiveReplyFuzz
  SettingsFileFuzz ArgumentsFuzz Base64Fuzz)
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
  if [ -z "${max_len[$target]:-}" ]; then
    echo "fuzz.sh: no fuzz target named $target (there are: ${all_targets[*]})" >&2
    exit 2
  fi
done

# clang with libFuzzer and the sanitizer runtimes, from Debian, beside the usual build packages.
bash scripts/install-deps.sh build clang libclang-rt-14-dev

# The ArgumentsFuzz target works in a folder /dev/shm/varnel-fuzz-PID-* (/tmp/varnel-fuzz-PID-*
# where there is no /dev/shm); one whose process is gone was left by a run that crashed.
for folder in /dev/shm/varnel-fuzz-[0-9]*-* /tmp/varnel-fuzz-[0-9]*-*; do
  [ -d "$folder" ] || continue
  owner=$(sed -nE 's#^/(dev/shm|tmp)/varnel-fuzz-([0-9]+)-.*#\2#p' <<<"$folder")
  if [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then rm -rf -- "$folder"; fi
done

echo "=== build-fuzz: configure and build"
# Runs of this script for different targets may start at once (one fuzzing process each): they
# share build-fuzz/, so one configures and builds at a time; each target's work and findings
# folders are its own.
mkdir -p build-fuzz
exec 9> build-fuzz/.build-lock
flock 9
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNEL_FUZZ=ON -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build build-fuzz --target varnel_fuzzers -j "${FUZZ_BUILD_JOBS:-1}"
exec 9>&-

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
summary=()
for target in "${targets[@]}"; do
  binary="$root/build-fuzz/fuzz/$target"
  work="$root/build-fuzz/fuzz-work/$target"
  findings="$root/build-fuzz/findings/$target"
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  # The run grows its copy; the committed corpus stays as it is.
  cp -r "fuzz/corpus/$target/." "$work/"
  log="$findings/run.log"
  # Inputs that the fuzzer writes after this mark are this run's findings.
  marker="$findings/.started"
  touch "$marker"
  echo "=== $target: ${seconds} s, -max_len=${max_len[$target]}"
  set +e
  "$binary" -max_total_time="$seconds" -timeout=10 -max_len="${max_len[$target]}" \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" > "$log" 2>&1
  code=$?
  set -e
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -1)
  speed=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -1)
  final=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$final")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$final")
  artifacts=$(find "$findings" -maxdepth 1 -type f ! -name run.log ! -name .started \
    -newer "$marker" | sort)
  if [ $code -eq 0 ] && [ -z "$artifacts" ]; then
    verdict="nothing found"
  else
    verdict="FOUND SOMETHING (exit $code)"
    status=1
    grep -E '==varnel-fuzz==|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|SUMMARY' \
      "$log" | head -8 | sed 's/^/    /' || true
    [ -n "$artifacts" ] && sed 's/^/    input: /' <<<"$artifacts"
    echo "    log: $log"
  fi
  line=$(printf '%-18s %10s runs %7s exec/s  cov %5s  ft %6s  %s' "$target" "${runs:-?}" \
    "${speed:-?}" "${cov:-?}" "${ft:-?}" "$verdict")
  echo "$line"
  summary+=("$line")

  if [ $merge -eq 1 ] && [ $code -eq 0 ]; then
    before=$(find "fuzz/corpus/$target" -type f | wc -l)
    # Edges only, not hit counts: the committed corpus stays a few dozen files.
    "$binary" -merge=1 -use_counters=0 -max_len="${max_len[$target]}" -timeout=10 \
      -artifact_prefix="$findings/" "fuzz/corpus/$target" "$work" >> "$log" 2>&1
    after=$(find "fuzz/corpus/$target" -type f | wc -l)
    echo "    merged $((after - before)) new inputs into fuzz/corpus/$target"
  fi
done

echo "=== summary (${seconds} s each)"
printf '%s\n' "${summary[@]}"
exit $status

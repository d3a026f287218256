#!/usr/bin/env bash
# Runs the tool's table of cases (tests/tool/VarnelToolCases.cpp) with the tool under valgrind
# memcheck: every outcome against scripted servers, against nobody, and against vsftpd and
# pyftpdlib. Each run must give its exact output and exit code, with no memcheck error and no leak
# of any kind (memcheck's report goes to the tool's standard error, which must stay empty). The
# cases are those of the plain test run: the Linux test program runs its table suites with
# VARNEL_TOOL naming a build of the tool of its own and VARNEL_TOOL_WRAPPER the valgrind command
# (tests/support/ToolCommand.h). Exits non-zero when any case fails. Needs root (port 21, the
# servers' account, and installing the packages it needs when missing).
#
#   scripts/valgrind-e2e.sh [TEST-BUILD-DIR]      the Linux build with the test programs; default
#                                                 build/, configured and built as needed
set -euo pipefail
cd "$(dirname "$0")/.."
test_build=${1:-build}

bash scripts/install-deps.sh memcheck

# A build of the tool of its own: optimised a little for speed under valgrind, with debug
# information for the reports, and no sanitizer (the two do not mix).
echo "=== build-valgrind: configure and build the tool"
# A build type of its own, so that no other type's optimisation flags come after these.
cmake -S . -B build-valgrind -G Ninja -DCMAKE_BUILD_TYPE=Valgrind -DCMAKE_CXX_FLAGS_VALGRIND="-O1 -g" \
  -DVARNEL_SANITIZE=OFF -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build build-valgrind --target varnel

echo "=== $test_build: the test program that holds the table"
if [ ! -f "$test_build/CMakeCache.txt" ]; then
  cmake -S . -B "$test_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
cmake --build "$test_build" --target varnel_tool_tests

echo "=== the table under memcheck"
# A run under memcheck takes many times as long: every bound of a case stretches by the slowdown.
export VARNEL_TOOL=$PWD/build-valgrind/varnel
export VARNEL_TOOL_WRAPPER="$(command -v valgrind) -q --leak-check=full --show-leak-kinds=all
  --errors-for-leak-kinds=all --error-exitcode=99"
export VARNEL_TOOL_SLOWDOWN=20
if ! "$test_build/tests/varnel_tool_tests" --gtest_brief=1 \
  --gtest_filter='Table/VarnelToolCase.*:Table/VarnelRealServer.*'; then
  echo "valgrind-e2e: cases failed under memcheck" >&2
  exit 1
fi
echo "valgrind-e2e: every case clean"

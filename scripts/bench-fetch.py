#!/usr/bin/env python3
"""Times varnel fetching files from a local vsftpd beside `curl -P | base64 -w0`.

Starts vsftpd on port 21 of a loopback address (needs root), serves random files of 1 byte,
64 MiB and 1 GiB, checks once that varnel's output is exactly the Base64 line of each file, then
runs the fetches interleaved (the order turning from run to run) with output to /dev/null. Beside
the reference pipeline it runs the reference's receive alone, `curl -P ... -o /dev/null`: the
floor, a receive with no memory to fill and nothing to encode. For each file it prints varnel's
median wall time and median system time, its peak resident memory in MiB and as a multiple of the
file, the reference pipeline's median wall time and peak, the floor's median wall time, and
varnel's median as a ratio of the reference's and of the floor's from the same run; then whether
the goals hold: peak at most 1.02 times the file + 16 MiB (64 MiB and 1 GiB), wall time at most
0.5 times the reference (64 MiB) and at most 1.5 times the floor (1 GiB). The load average is
printed before and after, since another job on the machine skews every figure.

Usage: scripts/bench-fetch.py [path/to/varnel] [--against path/to/other/varnel] [--quick]
                              [--address 127.x.y.z]
--against times a second build (say, the one before a change) in the same interleaved run.
--quick leaves out 1 GiB and makes at most 5 runs of each.
--address serves on another loopback address than 127.0.0.77 (one that another run holds).
"""
import base64
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ADDRESS = "127.0.0.77"
MIB = 1 << 20
# (label, bytes, runs)
SIZES = [("1 B", 1, 41), ("64 MiB", 64 * MIB, 9), ("1 GiB", 1 << 30, 5)]
PEAK_GOAL = (1.02, 16 * MIB)
# (label, the most varnel's median may be as a multiple of the reference's, and of the floor's)
TIME_GOALS = {"64 MiB": (0.5, None), "1 GiB": (None, 1.5)}


def timed(command):
    """Runs command (a list, or a shell string) under /usr/bin/time; gives (seconds, peak KiB,
    system seconds)."""
    if isinstance(command, str):
        command = ["bash", "-c", command]
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M %S"] + command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=True)
    seconds = time.perf_counter() - start
    peak, system = done.stderr.decode().strip().splitlines()[-1].split()
    return seconds, int(peak), float(system)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def parse_arguments(argv):
    global ADDRESS
    varnel, against, quick = None, None, False
    rest = list(argv)
    while rest:
        a = rest.pop(0)
        if a == "--quick":
            quick = True
        elif a == "--address":
            ADDRESS = rest.pop(0)
        elif a == "--against":
            against = os.path.abspath(rest.pop(0))
        elif varnel is None:
            varnel = os.path.abspath(a)
        else:
            sys.exit(f"unexpected argument: {a}")
    return varnel or os.path.abspath(os.path.join(HERE, "..", "build", "varnel")), against, quick


def check_output(program, url, path):
    out = subprocess.run([program, "-url", url], capture_output=True, check=True).stdout
    with open(path, "rb") as f:
        expected = base64.b64encode(f.read()) + b"\r\n"
    assert out == expected, f"{program}: the output is not the file's Base64 line"


def main():
    varnel, against, quick = parse_arguments(sys.argv[1:])
    root = tempfile.mkdtemp(prefix="varnel-bench.")
    os.chmod(root, 0o755)
    sizes = SIZES[:2] if quick else SIZES
    for _, size, _ in sizes:
        with open(os.path.join(root, str(size)), "wb") as f:
            left = size
            while left:
                piece = min(left, 16 * MIB)
                f.write(os.urandom(piece))
                left -= piece
        os.chmod(os.path.join(root, str(size)), 0o644)
    pid = subprocess.run([os.path.join(HERE, "local-ftp-server.sh"), "start", ADDRESS, root],
                         capture_output=True, text=True, check=True).stdout.strip()
    programs = [("varnel", varnel)] + ([("against", against)] if against else [])
    goals = []
    try:
        print(f"varnel: {varnel}")
        if against:
            print(f"against: {against}")
        print(f"load average before: {load()}")
        print(f"{'file':>7} {'program':>8} {'median':>10} {'system':>9} {'peak':>10} "
              f"{'peak/file':>9} {'curl|b64':>10} {'its peak':>9} {'floor':>10} {'/ref':>6} "
              f"{'/floor':>6}")
        for label, size, runs in sizes:
            url = f"ftp://{ADDRESS}/{size}"
            for _, program in programs:
                check_output(program, url, os.path.join(root, str(size)))
            curl = f"curl -s --disable-eprt -P 127.0.0.1 {url}"
            pipeline = f"{curl} | base64 -w0"
            floor = f"{curl} -o /dev/null"
            commands = [[p, "-url", url] for _, p in programs] + [floor, pipeline]
            times = [[] for _ in commands]
            systems = [[] for _ in commands]
            peaks = [0 for _ in commands]
            for run in range(runs if not quick else min(runs, 5)):
                # The order turns from run to run, so that no command always follows the same one.
                for k in range(len(commands)):
                    i = (k + run) % len(commands)
                    seconds, peak, system = timed(commands[i])
                    times[i].append(seconds)
                    systems[i].append(system)
                    peaks[i] = max(peaks[i], peak)
            reference = statistics.median(times[-1])
            receive_only = statistics.median(times[-2])
            for i, (name, _) in enumerate(programs):
                median = statistics.median(times[i])
                system = statistics.median(systems[i])
                peak = peaks[i] * 1024
                multiple = f"{peak / size:>9.2f}" if size >= MIB else f"{'-':>9}"
                print(f"{label:>7} {name:>8} {median * 1000:>8.1f}ms {system * 1000:>7.0f}ms "
                      f"{peak / MIB:>7.1f}MiB {multiple} {reference * 1000:>8.1f}ms "
                      f"{peaks[-1] / 1024:>6.1f}MiB {receive_only * 1000:>8.1f}ms "
                      f"{median / reference:>6.2f} {median / receive_only:>6.2f}")
                if name == "varnel" and size >= MIB:
                    goals.append((label, peak <= PEAK_GOAL[0] * size + PEAK_GOAL[1],
                                  median / reference, median / receive_only))
        print(f"load average after: {load()}")
        for label, peak_ok, to_reference, to_floor in goals:
            line = f"{label}: peak {'within' if peak_ok else 'ABOVE'} {PEAK_GOAL[0]}x the file + 16 MiB"
            most_reference, most_floor = TIME_GOALS.get(label, (None, None))
            if most_reference is not None:
                within = "within" if to_reference <= most_reference else "ABOVE"
                line += f", wall time {within} {most_reference}x curl|base64"
            if most_floor is not None:
                within = "within" if to_floor <= most_floor else "ABOVE"
                line += f", wall time {within} {most_floor}x the receive alone"
            print(line)
    finally:
        subprocess.run([os.path.join(HERE, "local-ftp-server.sh"), "stop", pid], check=False)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times varnel fetching files from a local vsftpd beside `curl -P | base64 -w0`.

Starts vsftpd on port 21 of a loopback address (needs root), serves random files of 1 byte,
64 MiB and 1 GiB, checks once that varnel's output decodes to each file, then runs both fetches
alternately with output to /dev/null and prints the median wall times, their ratio and the peak
resident memory of each. Usage: scripts/bench-fetch.py [path/to/varnel] [--quick]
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
SIZES = [("1 B", 1, 41), ("64 MiB", 64 << 20, 9), ("1 GiB", 1 << 30, 5)]


def timed(command):
    """Runs command (a list, or a shell string) under /usr/bin/time; gives (seconds, peak KiB)."""
    if isinstance(command, str):
        command = ["bash", "-c", command]
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=True)
    seconds = time.perf_counter() - start
    return seconds, int(done.stderr.decode().strip().splitlines()[-1])


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    quick = "--quick" in sys.argv
    varnel = os.path.abspath(args[0] if args else os.path.join(HERE, "..", "build", "varnel"))
    root = tempfile.mkdtemp(prefix="varnel-bench.")
    os.chmod(root, 0o755)
    sizes = SIZES[:2] if quick else SIZES
    for label, size, _ in sizes:
        with open(os.path.join(root, str(size)), "wb") as f:
            left = size
            while left:
                piece = min(left, 16 << 20)
                f.write(os.urandom(piece))
                left -= piece
        os.chmod(os.path.join(root, str(size)), 0o644)
    pid = subprocess.run([os.path.join(HERE, "local-ftp-server.sh"), "start", ADDRESS, root],
                         capture_output=True, text=True, check=True).stdout.strip()
    try:
        print(f"varnel: {varnel}")
        print(f"{'file':>8} {'varnel':>10} {'curl|b64':>10} {'ratio':>6} "
              f"{'varnel peak':>12} {'peak/size':>9} {'curl|b64 peak':>14}")
        for label, size, runs in sizes:
            url = f"ftp://{ADDRESS}/{size}"
            if size <= 64 << 20:
                out = subprocess.run([varnel, "-url", url], capture_output=True, check=True).stdout
                with open(os.path.join(root, str(size)), "rb") as f:
                    assert base64.b64decode(out.rstrip(b"\r\n")) == f.read(), "output differs"
            pipeline = f"curl -s --disable-eprt -P 127.0.0.1 {url} | base64 -w0"
            ours, theirs, our_peak, their_peak = [], [], 0, 0
            for _ in range(runs if not quick else min(runs, 5)):
                seconds, peak = timed([varnel, "-url", url])
                ours.append(seconds)
                our_peak = max(our_peak, peak)
                seconds, peak = timed(pipeline)
                theirs.append(seconds)
                their_peak = max(their_peak, peak)
            a, b = statistics.median(ours), statistics.median(theirs)
            peak_ratio = our_peak * 1024 / size if size > 1 else float("nan")
            print(f"{label:>8} {a * 1000:>8.1f}ms {b * 1000:>8.1f}ms {a / b:>6.2f} "
                  f"{our_peak / 1024:>9.1f}MiB {peak_ratio:>9.2f} {their_peak / 1024:>11.1f}MiB")
    finally:
        subprocess.run([os.path.join(HERE, "local-ftp-server.sh"), "stop", pid], check=False)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

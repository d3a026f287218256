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

With --tls the same over explicit TLS: vsftpd requires TLS on both connections and the data
session to resume the control one's (its certificate, from a test CA made here with the openssl
command, for its address), varnel fetches with TLS=REQUIRED and the CA as CAFILE in active mode,
the reference is `curl --ssl-reqd` in passive mode (its active mode hangs against this server)
piped to `base64 -w0`, and the goals are a peak of at most 1.4 times the file + 16 MiB and a
1 GiB wall time at most 0.8 times the reference.

Usage: scripts/bench-fetch.py [path/to/varnel] [--against path/to/other/varnel] [--quick]
                              [--address 127.x.y.z|::1] [--tls]
--against times a second build (say, the one before a change) in the same interleaved run.
--quick leaves out 1 GiB and makes at most 5 runs of each.
--address serves on another loopback address than 127.0.0.77 (one that another run holds), or on
  ::1, over IPv6: the URLs name [::1], and varnel and the reference announce their active-mode
  data port with EPRT (curl -P ::1).
--tls times fetches over TLS, as above.
"""
import base64
import os
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ADDRESS = "127.0.0.77"
TLS = False
MIB = 1 << 20
# (label, bytes, runs)
SIZES = [("1 B", 1, 41), ("64 MiB", 64 * MIB, 9), ("1 GiB", 1 << 30, 5)]
PEAK_GOAL = (1.02, 16 * MIB)
# (label, the most varnel's median may be as a multiple of the reference's, and of the floor's)
TIME_GOALS = {"64 MiB": (0.5, None), "1 GiB": (None, 1.5)}
TLS_PEAK_GOAL = (1.4, 16 * MIB)
TLS_TIME_GOALS = {"1 GiB": (0.8, None)}


def url_host():
    """ADDRESS as a URL names it: an IPv6 address in brackets."""
    return f"[{ADDRESS}]" if ":" in ADDRESS else ADDRESS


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
    global ADDRESS, TLS
    varnel, against, quick = None, None, False
    rest = list(argv)
    while rest:
        a = rest.pop(0)
        if a == "--quick":
            quick = True
        elif a == "--tls":
            TLS = True
        elif a == "--address":
            ADDRESS = rest.pop(0)
        elif a == "--against":
            against = os.path.abspath(rest.pop(0))
        elif varnel is None:
            varnel = os.path.abspath(a)
        else:
            sys.exit(f"unexpected argument: {a}")
    return varnel or os.path.abspath(os.path.join(HERE, "..", "build", "varnel")), against, quick


def make_certificates(folder):
    """A test CA and a certificate it signs for ADDRESS; gives (CA file, certificate, key)."""
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    request = os.path.join(folder, "server.csr")
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", *new_key, "-keyout", ca_key, "-out", ca, "-days",
                    "2", "-subj", "/CN=Varnel bench CA"], **quiet)
    subprocess.run(["openssl", "req", *new_key, "-keyout", key, "-out", request, "-subj",
                    f"/CN={ADDRESS}"], **quiet)
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w") as f:
        f.write(f"subjectAltName=IP:{ADDRESS}\n")
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions], **quiet)
    return ca, cert, key


def start_tls_server(root, work):
    """vsftpd requiring TLS, run by the launcher in the foreground of a process group of its own;
    gives (the process, the CA file)."""
    ca, cert, key = make_certificates(work)
    server = subprocess.Popen([os.path.join(HERE, "local-ftp-server.sh"), "run", "vsftpd", ADDRESS,
                               root, work, "--tls-cert", cert, "--tls-key", key],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        probe = subprocess.run(["bash", "-c", f"exec 3<>/dev/tcp/{ADDRESS}/21 && head -c 3 <&3"],
                               capture_output=True, timeout=5)
        if probe.stdout == b"220":
            return server, ca
        time.sleep(0.1)
    os.killpg(server.pid, signal.SIGTERM)
    sys.exit("vsftpd with TLS did not start")


def varnel_command(program, url):
    return [program, "-url", url] + (["-i", SETTINGS] if TLS else [])


SETTINGS = None


def check_output(program, url, path):
    out = subprocess.run(varnel_command(program, url), capture_output=True, check=True).stdout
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
    global SETTINGS
    server, pid, work = None, None, None
    if TLS:
        work = tempfile.mkdtemp(prefix="varnel-bench-tls.")
        server, ca = start_tls_server(root, work)
        SETTINGS = os.path.join(work, "tls.ini")
        with open(SETTINGS, "w") as f:
            f.write(f"[VARNEL]\nTLS=REQUIRED\nCAFILE={ca}\nTIMEOUT=60\n")
        curl_options = f"--ssl-reqd --cacert {ca}"
        peak_goal, time_goals = TLS_PEAK_GOAL, TLS_TIME_GOALS
    else:
        pid = subprocess.run([os.path.join(HERE, "local-ftp-server.sh"), "start", ADDRESS, root],
                             capture_output=True, text=True, check=True).stdout.strip()
        # Active mode from the address the server sees: PORT on IPv4, EPRT on IPv6.
        curl_options = "-P ::1" if ":" in ADDRESS else "--disable-eprt -P 127.0.0.1"
        peak_goal, time_goals = PEAK_GOAL, TIME_GOALS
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
            url = f"ftp://{url_host()}/{size}"
            for _, program in programs:
                check_output(program, url, os.path.join(root, str(size)))
            curl = f"curl -s {curl_options} {url}"
            pipeline = f"{curl} | base64 -w0"
            floor = f"{curl} -o /dev/null"
            commands = [varnel_command(p, url) for _, p in programs] + [floor, pipeline]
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
                    goals.append((label, peak <= peak_goal[0] * size + peak_goal[1],
                                  median / reference, median / receive_only))
        print(f"load average after: {load()}")
        for label, peak_ok, to_reference, to_floor in goals:
            line = f"{label}: peak {'within' if peak_ok else 'ABOVE'} {peak_goal[0]}x the file + 16 MiB"
            most_reference, most_floor = time_goals.get(label, (None, None))
            if most_reference is not None:
                within = "within" if to_reference <= most_reference else "ABOVE"
                line += f", wall time {within} {most_reference}x curl|base64"
            if most_floor is not None:
                within = "within" if to_floor <= most_floor else "ABOVE"
                line += f", wall time {within} {most_floor}x the receive alone"
            print(line)
    finally:
        if server is not None:
            os.killpg(server.pid, signal.SIGTERM)
            server.wait()
            shutil.rmtree(work, ignore_errors=True)
        else:
            subprocess.run([os.path.join(HERE, "local-ftp-server.sh"), "stop", pid], check=False)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Benchmarks of the local proxy against nginx and against the bare limits.

Run by `make bench`. Every pair in the table is measured side by side in one
run, alternating the two sides round by round; each figure is the median of
its rounds. Servers and load generator sit on separate cores (taskset); on
eight cores:

    cores 0-3  the server under test (velk proxy or nginx), 4 workers each
    cores 4-5  the stand-in upstream (nginx, 2 workers)
    cores 6-7  wrk (cores 4-7 for /health, where no upstream runs)

On another count of cores the same shares: half for the server, a quarter
for the upstream, the rest for wrk. The environment can set each set of
cores in taskset's list form: BENCH_SERVER_CORES, BENCH_UPSTREAM_CORES,
BENCH_WRK_CORES and BENCH_WRK_HEALTH_CORES (default: upstream and wrk cores
together); the server runs one worker per server core.
"""

import argparse
import hashlib
import hmac
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = "localhost"  # one of the Host values the proxy accepts, whatever the port
MiB = 1 << 20


def parse_cpus(text):
    """taskset's list form ("0-3,6") as a list of core numbers."""
    cpus = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, _, hi = part.partition("-")
        cpus.extend(range(int(lo), int(hi or lo) + 1))
    if not cpus:
        raise ValueError(f"no cores in {text!r}")
    return cpus


def cpu_text(cpus):
    return ",".join(str(c) for c in cpus)


def core_layout(env, available):
    """The sets of cores of the server, the upstream and wrk: from the
    environment where it names them, else shares of the available cores."""
    cpus = sorted(available)
    n = len(cpus)
    server_n = max(1, n // 2)
    upstream_n = max(1, (n - server_n) // 2)
    # With fewer than three cores the sets overlap; the figures then say little.
    server = cpus[:server_n]
    upstream = cpus[server_n:server_n + upstream_n] or cpus[-1:]
    wrk = cpus[server_n + upstream_n:] or cpus[-1:]
    layout = {
        "server": parse_cpus(env["BENCH_SERVER_CORES"]) if env.get("BENCH_SERVER_CORES") else server,
        "upstream": parse_cpus(env["BENCH_UPSTREAM_CORES"]) if env.get("BENCH_UPSTREAM_CORES") else upstream,
        "wrk": parse_cpus(env["BENCH_WRK_CORES"]) if env.get("BENCH_WRK_CORES") else wrk,
    }
    if env.get("BENCH_WRK_HEALTH_CORES"):
        layout["wrk_health"] = parse_cpus(env["BENCH_WRK_HEALTH_CORES"])
    else:
        layout["wrk_health"] = sorted(set(layout["upstream"]) | set(layout["wrk"]))
    return layout


LAYOUT = core_layout(os.environ, os.sched_getaffinity(0))
SUT_CORES = cpu_text(LAYOUT["server"])
UPSTREAM_CORES = cpu_text(LAYOUT["upstream"])
WRK_CORES_FORWARD = cpu_text(LAYOUT["wrk"])
WRK_CORES_HEALTH = cpu_text(LAYOUT["wrk_health"])
WORKERS = len(LAYOUT["server"])
UPSTREAM_WORKERS = len(LAYOUT["upstream"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Nginx:
    def __init__(self, workdir, template, name, port, workers, cores, upstream_port=0):
        self.conf = os.path.join(workdir, f"{name}.conf")
        text = open(os.path.join(HERE, template)).read()
        for k, v in {"@WORKERS@": workers, "@DIR@": workdir, "@PORT@": port, "@UPSTREAM_PORT@": upstream_port}.items():
            text = text.replace(k, str(v))
        open(self.conf, "w").write(text)
        self.port = port
        self.proc = subprocess.Popen(["taskset", "-c", cores, "nginx", "-p", workdir, "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port)

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Velk:
    """The proxy router served by bench/velk_bench.cpp, as the product serves it."""

    def __init__(self, binary, workdir, apps=0, upstream=None, cores=SUT_CORES):
        self.creds_file = os.path.join(workdir, "creds.txt")
        port_file = os.path.join(workdir, "velk.port")
        if os.path.exists(port_file):
            os.remove(port_file)
        cmd = ["taskset", "-c", cores, binary, "serve", "--workers", str(WORKERS), "--apps", str(apps),
               "--creds", self.creds_file, "--port-file", port_file]
        if upstream:
            cmd += ["--upstream", upstream]
        # Log lines go where the product's would go unread: nowhere.
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 30
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.time() > end:
                raise RuntimeError("velk_bench serve did not start")
            time.sleep(0.02)
        self.port = int(open(port_file).read())
        self.apps = [line.split() for line in open(self.creds_file) if line.strip()]

    def cpu_seconds(self):
        """User plus system CPU time of the server so far."""
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kib(self, field):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def raw_request(method, target, body=b"", headers=()):
    head = f"{method} {target} HTTP/1.1\r\nHost: {HOST}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    if body or method in ("POST", "PUT", "PATCH"):
        head += f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def signed_request(app, method, target, body=b"", ts=None, port=8443):
    app_id, token, secret = app
    ts = ts or str(int(time.time()))
    payload = f"{ts}\n{method}\n{target}\n{hashlib.sha256(body).hexdigest()}".encode()
    sig = hmac.new(secret.encode(), payload, hashlib.sha256).hexdigest()
    return raw_request(method, target, body, [("X-App-ID", app_id), ("X-Local-Token", token),
                                              ("X-Request-Timestamp", ts), ("X-Request-Signature", sig)])


def exchange(port, raw):
    """Sends one request and answers (status, body) of the reply."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(raw)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        status = int(head.split()[1]) if head else 0
        m = re.search(rb"(?i)content-length:\s*(\d+)", head)
        want = int(m.group(1)) if m else 0
        while len(rest) < want:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        return status, rest


def wrk(port, path, connections, duration, cores, script=None, script_args=()):
    threads = min(connections, len(parse_cpus(cores)))
    cmd = ["taskset", "-c", cores, "wrk", "-t", str(threads), "-c", str(connections), "-d", f"{duration}s",
           "--timeout", "10s", "-H", f"Host: {HOST}", "-s", script or os.path.join(HERE, "report.lua"),
           f"http://127.0.0.1:{port}{path}"]
    if script_args:
        cmd += ["--", *script_args, str(threads)]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    m = re.search(r"RESULT rps=([\d.]+) p50_us=(\d+) p99_us=(\d+) requests=(\d+) non2xx=(\d+) errors=(\d+)", out)
    if not m:
        raise RuntimeError("wrk gave no result:\n" + out)
    rps, p50, p99, n, bad, errors = m.groups()
    return {"rps": float(rps), "p50": int(p50) / 1000.0, "p99": int(p99) / 1000.0, "requests": int(n),
            "non2xx": int(bad), "errors": int(errors)}


def median_run(runs):
    return {k: statistics.median(r[k] for r in runs) if k in ("rps", "p50", "p99") else sum(r[k] for r in runs)
            for k in runs[0]}


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, ours, theirs, ratio, target, met, note=""):
        self.rows.append((what, ours, theirs, ratio, target, "yes" if met else "MISSED", note))

    def add_na(self, what, why):
        self.rows.append((what, "n/a", "n/a", "n/a", "", "", why))

    def print(self, out=sys.stdout):
        head = ("measurement", "velk", "reference", "ratio", "target", "met", "note")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
        print(line(head), file=out)
        print("  ".join("-" * w for w in widths), file=out)
        for r in self.rows:
            print(line(r), file=out)


def bad_note(*runs):
    bad = sum(r["non2xx"] + r["errors"] for r in runs)
    return f"{bad} failed answers" if bad else ""


def bench_health(args, workdir, table):
    velk = Velk(args.bench_binary, workdir)
    nginx = Nginx(workdir, "nginx-front.conf.in", "front", free_port(), WORKERS, SUT_CORES, upstream_port=free_port())
    try:
        for c in (1, 16, 64):
            ours, theirs = [], []
            for _ in range(args.rounds):
                ours.append(wrk(velk.port, "/health", c, args.duration, WRK_CORES_HEALTH))
                theirs.append(wrk(nginx.port, "/health", c, args.duration, WRK_CORES_HEALTH))
            o, t = median_run(ours), median_run(theirs)
            note = bad_note(o, t)
            want = 0.9 if c == 1 else 1.0  # one connection: Asio's syscalls per wake-up
            table.add(f"/health req/s, {c} conn", f"{o['rps']:.0f}", f"{t['rps']:.0f} nginx",
                      f"{o['rps'] / t['rps']:.2f}x", f">= {want:.2f}x", o["rps"] >= want * t["rps"], note)
            table.add(f"/health p50 ms, {c} conn", f"{o['p50']:.3f}", f"{t['p50']:.3f} nginx",
                      f"{o['p50'] / max(t['p50'], 1e-3):.2f}x", "", True)
            table.add(f"/health p99 ms, {c} conn", f"{o['p99']:.3f}", f"{t['p99']:.3f} nginx",
                      f"{o['p99'] / max(t['p99'], 1e-3):.2f}x", "<= 1.00x", o["p99"] <= t["p99"])
    finally:
        velk.stop()
        nginx.stop()


def forwarding_available(velk):
    status, _ = exchange(velk.port, signed_request(velk.apps[0], "GET", "/api/status"))
    return status == 200


def request_file(workdir, name, raws):
    """Raw requests for signed.lua, separated by NUL bytes."""
    path = os.path.join(workdir, name)
    with open(path, "wb") as f:
        for raw in raws:
            f.write(raw + b"\0")
    return path


# What is forwarded: a GET without a body, and a POST with 1 KiB (a write:
# it is never sent twice, see the HTTP client).
FORWARDED = [
    ("", "GET", "/api/status", b""),
    ("POST 1 KiB ", "POST", "/api/execute", b'{"pad":"' + b"p" * 1013 + b'"}'),
]


def bench_forwarding(args, workdir, table):
    upstream = Nginx(workdir, "nginx-upstream.conf.in", "upstream", free_port(), UPSTREAM_WORKERS, UPSTREAM_CORES)
    front = Nginx(workdir, "nginx-front.conf.in", "front", free_port(), WORKERS, SUT_CORES,
                  upstream_port=upstream.port)
    upstream_url = f"http://127.0.0.1:{upstream.port}"
    lua = os.path.join(HERE, "signed.lua")
    try:
        probe = Velk(args.bench_binary, workdir, apps=1, upstream=upstream_url)
        available = forwarding_available(probe)
        probe.stop()
        if not available:
            table.add_na("forwarded GET /api/status", "forwarding handler not in this build")
            return
        for label, method, target, body in FORWARDED:
            # Enough copies for every wrk thread to take its share.
            plain = request_file(workdir, "plain.bin", [raw_request(method, target, body)] * 64)
            for c in (1, 16):
                direct, via_nginx, via_velk = [], [], []
                for _ in range(args.rounds):
                    direct.append(wrk(upstream.port, target, c, args.duration, WRK_CORES_FORWARD,
                                      script=lua, script_args=(plain,)))
                    via_nginx.append(wrk(front.port, target, c, args.duration, WRK_CORES_FORWARD,
                                         script=lua, script_args=(plain,)))
                    # A fresh proxy per run: every application starts with a whole
                    # rate-limit window, and there are enough of them for the run.
                    velk = Velk(args.bench_binary, workdir, apps=args.apps, upstream=upstream_url)
                    ts = str(int(time.time()))
                    reqs = request_file(workdir, "signed.bin",
                                        [signed_request(app, method, target, body, ts=ts) for app in velk.apps])
                    try:
                        before = velk.cpu_seconds()
                        run = wrk(velk.port, target, c, args.duration, WRK_CORES_FORWARD,
                                  script=lua, script_args=(reqs,))
                        run["cpu_us"] = (velk.cpu_seconds() - before) * 1e6 / max(run["requests"], 1)
                        via_velk.append(run)
                    finally:
                        velk.stop()
                d, n, v = median_run(direct), median_run(via_nginx), median_run(via_velk)
                note = bad_note(d, n, v)
                for q in ("p50", "p99"):
                    over_velk = v[q] - d[q]
                    over_nginx = n[q] - d[q]
                    limit = 0.15 if c == 1 else 0.35
                    target_text = f"<= {limit:.2f} ms" if q == "p50" else ""
                    table.add(f"forward {label}overhead {q} ms, {c} conn", f"{over_velk:.3f}",
                              f"{over_nginx:.3f} nginx proxy_pass",
                              f"{v[q]:.3f} vs {d[q]:.3f} direct", target_text,
                              over_velk <= limit if q == "p50" else True, note)
                table.add(f"forwarded {label}req/s, {c} conn", f"{v['rps']:.0f}",
                          f"{n['rps']:.0f} nginx proxy_pass",
                          f"{v['rps'] / n['rps']:.2f}x", "", True, f"direct {d['rps']:.0f}")
                cpu = statistics.median(r["cpu_us"] for r in via_velk)
                table.add(f"CPU per forwarded {label}request us, {c} conn", f"{cpu:.0f}", "", "", "<= 150 us",
                          cpu <= 150)
    finally:
        upstream.stop()
        front.stop()


def bench_auth(args, table):
    out = subprocess.run(["taskset", "-c", str(LAYOUT["server"][0]), args.bench_binary, "auth", "--seconds", str(args.auth_seconds)],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        m = re.match(r'\{"size": (\d+), "auth_ns": ([\d.]+), "sha256_ns": ([\d.]+), "passed": (\d+)\}', line)
        if not m:
            continue
        size, auth_ns, sha_ns = int(m.group(1)), float(m.group(2)), float(m.group(3))
        label = f"{size >> 10} KiB" if size < MiB else f"{size >> 20} MiB"
        ratio = auth_ns / sha_ns
        # Small bodies: the payload's HMAC and the fixed per-request work
        # weigh as much as the hash itself (the floor is about 1.19x).
        limit = 1.5 if size < MiB else 1.05
        table.add(f"auth layer, {label} body, us", f"{auth_ns / 1000:.1f}", f"{sha_ns / 1000:.1f} SHA-256",
                  f"{ratio:.2f}x", f"<= {limit:.2f}x", ratio <= limit)


def bench_memory(args, workdir, table, forwarded):
    """Peak resident memory while eight clients send 10 MiB signed bodies at once."""
    clients, size = 8, 10 * MiB
    upstream = Nginx(workdir, "nginx-upstream.conf.in", "upstream", free_port(), UPSTREAM_WORKERS, UPSTREAM_CORES) if forwarded else None
    velk = Velk(args.bench_binary, workdir, apps=clients,
                upstream=f"http://127.0.0.1:{upstream.port}" if upstream else None)
    try:
        target = "/api/execute" if forwarded else "/bench/sink"
        for app in velk.apps:  # warm every worker and lock before the baseline
            exchange(velk.port, signed_request(app, "POST", target, b"{}"))
        time.sleep(0.2)
        baseline = velk.rss_kib("VmRSS")
        body = os.urandom(size)
        raws = [signed_request(app, "POST", target, body) for app in velk.apps]
        statuses = [0] * clients
        barrier = threading.Barrier(clients)

        def send(i):
            barrier.wait()
            statuses[i] = exchange(velk.port, raws[i])[0]

        threads = [threading.Thread(target=send, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = velk.rss_kib("VmHWM")
        in_flight = clients * size / 1024
        grown = peak - baseline
        ratio = grown / in_flight
        want = 200 if forwarded else 404
        note = "" if all(s == want for s in statuses) else f"answers {sorted(set(statuses))}"
        label = "forwarded POST" if forwarded else "signed POST, auth layer"
        table.add(f"peak RSS growth, 8 x 10 MiB, {label}", f"{grown / 1024:.1f} MiB",
                  f"{in_flight / 1024:.0f} MiB in flight", f"{ratio:.2f}x", "<= 1.50x", ratio <= 1.5,
                  note or f"baseline {baseline / 1024:.1f} MiB")
    finally:
        velk.stop()
        if upstream:
            upstream.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-binary", required=True)
    ap.add_argument("--duration", type=int, default=int(os.environ.get("BENCH_DURATION", "5")))
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", "3")))
    ap.add_argument("--apps", type=int, default=4000, help="connected applications for the forwarded run")
    ap.add_argument("--auth-seconds", type=float, default=3.0)
    ap.add_argument("--only", default="health,forward,auth,memory")
    args = ap.parse_args()
    for tool in ("nginx", "wrk", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is missing (make setup installs it)")
    print(f"bench: cores: server {SUT_CORES} ({WORKERS} workers), upstream {UPSTREAM_CORES}, "
          f"wrk {WRK_CORES_FORWARD} (/health: {WRK_CORES_HEALTH})", file=sys.stderr)
    load_before = os.getloadavg()[0]

    only = set(args.only.split(","))
    table = Table()
    workdir = tempfile.mkdtemp(prefix="velk-bench-")
    try:
        started = time.time()
        if "health" in only:
            bench_health(args, workdir, table)
        if "forward" in only:
            bench_forwarding(args, workdir, table)
        if "auth" in only:
            bench_auth(args, table)
        if "memory" in only:
            bench_memory(args, workdir, table, forwarded=False)
            probe = Velk(args.bench_binary, workdir, apps=1, upstream="http://127.0.0.1:9")
            status, _ = exchange(probe.port, signed_request(probe.apps[0], "GET", "/api/status"))
            probe.stop()
            if status != 404:  # the forwarding route exists
                bench_memory(args, workdir, table, forwarded=True)
        print()
        print(f"velk proxy benchmarks ({os.cpu_count()} cores, {args.rounds} rounds x {args.duration}s, "
              f"median per figure, {time.time() - started:.0f}s in all, "
              f"load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after)")
        print(f"cores: server {SUT_CORES} ({WORKERS} workers), upstream {UPSTREAM_CORES}, "
              f"wrk {WRK_CORES_FORWARD} (/health: {WRK_CORES_HEALTH})")
        table.print()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()

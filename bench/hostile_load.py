#!/usr/bin/python3
"""Hostile load on the ESMTP server: idle connections and clients that drip
DATA a byte a second, against a server held to 1,024 file descriptors,
while well-behaved clients keep sending mail.

Corvane runs on a temporary root laid by tests/corvane_root.py (domain
demo.test, account demo) and its descriptor limit is set to --fd-limit with
prlimit once it has started. Then, all from this process on loopback:

- --drippers clients (default 500) each open a session, reach DATA and send
  one byte a second;
- --idle clients (default 2,000) connect and say nothing;
- a well-behaved client sends one message (smtplib: EHLO, MAIL, RCPT, DATA,
  QUIT) every --probe-interval seconds, before, during and after the
  attack, each with a 10 s time-out.

The attackers never reconnect: once the server has cut them off (or at
--attack-time) they are gone. The run then watches the server for
--settle seconds. Every second it samples the server's CPU use and open
descriptors; it prints a line every 5 s and a summary at the end: how the
attackers ended (closed by the server with which reply, refused at
connect, still open), the well-behaved clients served and failed in each
phase, and when CPU fell back to idle.

    sudo /usr/bin/python3 bench/hostile_load.py [--idle N] [--drippers N] [--bin PATH]

Root (or a hard descriptor limit of at least idle + drippers + 200) is
needed: this process holds every attacking connection itself.
"""

import argparse
import errno
import os
import resource
import selectors
import smtplib
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))

import corvane_root  # noqa: E402  (tests/ is put on the path above)
import harness  # noqa: E402

RCPT = "demo@demo.test"
DRIP_STEPS = [b"HELO drip.test\r\n", b"MAIL FROM:<drip@out.test>\r\n",
              f"RCPT TO:<{RCPT}>\r\n".encode(), b"DATA\r\n"]


def log(text):
    print(text, flush=True)


class Attacker:
    """One hostile connection: idle (says nothing) or a dripper (HELO, MAIL,
    RCPT, DATA, then a byte a second)."""

    def __init__(self, kind):
        self.kind = kind
        self.sock = None
        self.state = "connecting"  # connecting, open, data, stuck, closed, refused
        self.step = -1             # dripper: index of the last command sent
        self.buf = b""
        self.last_reply = ""
        self.refusal = ""          # dripper: the reply that refused it before DATA
        self.sent = 0


class Attack:
    """Every attacking connection, driven by one selector loop."""

    def __init__(self, port, idle, drippers):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.all = [Attacker("drip") for _ in range(drippers)] + \
                   [Attacker("idle") for _ in range(idle)]
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.idle_opened_at = None  # seconds into the attack

    def open_some(self, kind, deadline):
        for a in self.all:
            if a.kind != kind:
                continue
            if time.monotonic() > deadline:
                break
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            rc = s.connect_ex(("127.0.0.1", self.port))
            if rc not in (0, errno.EINPROGRESS):
                s.close()
                a.state = "refused"
                a.last_reply = f"connect: {os.strerror(rc)}"
                continue
            a.sock = s
            with self.lock:
                self.sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, a)

    def _close(self, a, why):
        if a.sock:
            try:
                self.sel.unregister(a.sock)
            except (KeyError, ValueError):
                pass
            a.sock.close()
            a.sock = None
        if a.state in ("connecting",) and not a.last_reply:
            a.state = "refused"
        else:
            a.state = "closed"
        if why and not a.last_reply:
            a.last_reply = why

    def _on_event(self, a, mask):
        if a.state == "connecting" and mask & selectors.EVENT_WRITE:
            err = a.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                a.last_reply = f"connect: {os.strerror(err)}"
                self._close(a, "")
                return
            a.state = "open"
            self.sel.modify(a.sock, selectors.EVENT_READ, a)
        if not mask & selectors.EVENT_READ:
            return
        try:
            data = a.sock.recv(4096)
        except (ConnectionResetError, BlockingIOError, OSError):
            data = b""
        if not data:
            self._close(a, "closed without a reply" if not a.last_reply else "")
            return
        a.buf += data
        while b"\r\n" in a.buf:
            line, a.buf = a.buf.split(b"\r\n", 1)
            text = line.decode("latin-1")
            if len(text) >= 4 and text[3] == "-":
                continue
            a.last_reply = text
            if a.kind == "drip" and a.state == "open":
                if text.startswith(("220", "250")) and a.step + 1 < len(DRIP_STEPS):
                    a.step += 1
                    a.sock.sendall(DRIP_STEPS[a.step])
                elif text.startswith("354"):
                    a.state = "data"
                    a.sock.sendall(b"Subject: drip\r\n\r\n")
                else:
                    # Refused before DATA: it waits to be cut off.
                    command = DRIP_STEPS[a.step].split(b" ")[0].decode().strip() \
                        if a.step >= 0 else "greeting"
                    a.refusal = f"refused at {command} with {text}"
                    a.state = "stuck"

    def drip(self):
        for a in self.all:
            if a.state == "data" and a.sock:
                try:
                    a.sock.send(b"x")
                    a.sent += 1
                except (BlockingIOError, BrokenPipeError, ConnectionResetError, OSError):
                    pass

    def run(self, until):
        """The drippers first; the idle connections once every dripper has
        reached DATA (or was refused on the way), or after 15 s."""
        start = time.monotonic()
        self.open_some("drip", start + 30)
        idle_opened = False
        last_drip = time.monotonic()
        while not self.stop.is_set() and time.monotonic() < until:
            if not idle_opened:
                with self.lock:
                    settled = all(a.state not in ("connecting", "open")
                                  for a in self.all if a.kind == "drip")
                if settled or time.monotonic() - start > 15:
                    self.idle_opened_at = time.monotonic() - start
                    self.open_some("idle", time.monotonic() + 30)
                    idle_opened = True
            elif not self.sel.get_map():
                break
            for key, mask in self.sel.select(timeout=0.2):
                with self.lock:
                    self._on_event(key.data, mask)
            if time.monotonic() - last_drip >= 1.0:
                last_drip = time.monotonic()
                with self.lock:
                    self.drip()

    def counts(self):
        with self.lock:
            out = {}
            for a in self.all:
                key = f"{a.kind} {a.state}"
                out[key] = out.get(key, 0) + 1
            return out

    def endings(self):
        """How the closed attackers ended: (kind, last reply) -> count."""
        out = {}
        for a in self.all:
            if a.state in ("closed", "refused"):
                reply = a.last_reply or "?"
                if reply.startswith("220 "):
                    reply = "220 (greeting), then closed without a reply"
                if a.refusal:
                    reply = f"{a.refusal}, then {reply}"
                key = (a.kind, reply)
                out[key] = out.get(key, 0) + 1
        return out

    def close_rest(self):
        with self.lock:
            for a in self.all:
                if a.sock:
                    a.sock.close()
                    a.sock = None


class Probes(threading.Thread):
    """The well-behaved client: one message every interval seconds."""

    def __init__(self, port, interval):
        super().__init__(daemon=True)
        self.port, self.interval = port, interval
        self.results = []  # (start time, ok, seconds, error)
        self.stop = threading.Event()

    def run(self):
        n = 0
        while not self.stop.is_set():
            start = time.monotonic()
            n += 1
            ok, error = False, ""
            try:
                with smtplib.SMTP("127.0.0.1", self.port, timeout=10) as c:
                    c.ehlo("good.test")
                    c.sendmail("good@out.test", [RCPT],
                               f"Subject: probe {n}\r\n\r\nwell-behaved client\r\n")
                ok = True
            except Exception as e:  # noqa: BLE001 - every failure is a result
                error = type(e).__name__ + ": " + str(e)[:80]
            self.results.append((start, ok, time.monotonic() - start, error))
            self.stop.wait(max(0.0, self.interval - (time.monotonic() - start)))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def phase_summary(name, results, start, end):
    rows = [r for r in results if start <= r[0] < end]
    ok = [r for r in rows if r[1]]
    worst = max((r[2] for r in ok), default=0.0)
    errors = {}
    for r in rows:
        if not r[1]:
            errors[r[3]] = errors.get(r[3], 0) + 1
    log(f"  {name}: {len(ok)}/{len(rows)} well-behaved clients served, "
        f"slowest {worst:.2f} s")
    for text, count in sorted(errors.items(), key=lambda e: -e[1])[:5]:
        log(f"      {count} x {text}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--drippers", type=int, default=500)
    parser.add_argument("--fd-limit", type=int, default=1024)
    parser.add_argument("--workers", type=int, default=1500, help="MAX_SMTP_THREADS")
    parser.add_argument("--timeout", type=int, default=20,
                        help="STD_SMTP_TIMEOUT and SMTP_READCMD_TIMEOUT, seconds")
    parser.add_argument("--attack-time", type=int, default=90,
                        help="the longest the attackers are held, seconds")
    parser.add_argument("--settle", type=int, default=60,
                        help="seconds watched after the attack")
    parser.add_argument("--probe-interval", type=float, default=1.0)
    parser.add_argument("--bin", default=os.environ.get("CORVANE_BIN",
                                                        os.path.join(REPO, "build/bin/corvane")))
    args = parser.parse_args()
    for name, value, low, high in (("--idle", args.idle, 0, 5000),
                                   ("--drippers", args.drippers, 0, 2000),
                                   ("--attack-time", args.attack_time, 5, 600),
                                   ("--settle", args.settle, 5, 600)):
        if not low <= value <= high:
            parser.error(f"{name} must lie in {low}..{high}")

    need = args.idle + args.drippers + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(need, soft), max(hard, need)),
                                                        max(hard, need)))
        except (ValueError, OSError):
            if hard < need:
                sys.exit(f"need {need} descriptors, the hard limit is {hard}: run as root")
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))

    harness.BIN = args.bin
    spec = corvane_root.RootSpec.demo(smtp_port=harness.free_port(),
                                      pop3_port=harness.free_port(),
                                      imap_port=harness.free_port())
    spec.smtp_settings = {"MAX_SMTP_THREADS": str(args.workers), "SMTP_LISTEN_SIZE": "2048",
                          "STD_SMTP_TIMEOUT": str(args.timeout),
                          "SMTP_READCMD_TIMEOUT": str(args.timeout),
                          "SMTP_MAX_CUR_ACCESS": "0", "SMTP_MAX_ACCESS_FREQ": "0"}
    with harness.Workspace(spec) as ws:
        assert ws.run("--install").returncode == 0, "install failed"
        with harness.Server(ws) as server:
            if not server.wait_for_log("Start all services successfully!", timeout=30):
                sys.exit("the server did not start: " + server.stderr()[-500:])
            resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (args.fd_limit, args.fd_limit))
            port = spec.smtp_port
            log(f"corvane pid {server.pid}, SMTP port {port}, descriptor limit {args.fd_limit}, "
                f"{args.workers} workers, time-outs {args.timeout} s")
            probes = Probes(port, args.probe_interval)
            probes.start()
            t0 = time.monotonic()
            samples = []  # (t, cpu %, fds)
            cpu_last, t_last = cpu_seconds(server.pid), t0

            def sample():
                nonlocal cpu_last, t_last
                now, cpu = time.monotonic(), cpu_seconds(server.pid)
                share = 100.0 * (cpu - cpu_last) / max(now - t_last, 1e-3)
                cpu_last, t_last = cpu, now
                samples.append((now - t0, share, open_fds(server.pid)))

            def report(attack):
                t, share, fds = samples[-1]
                served = sum(1 for r in probes.results if r[1])
                counts = " ".join(f"{k}={v}" for k, v in sorted(attack.counts().items())) \
                    if attack else ""
                log(f"t={t:5.1f}s cpu={share:5.1f}% fds={fds:5d} served={served} "
                    f"failed={len(probes.results) - served} {counts}")

            # Baseline: a few seconds of the well-behaved client alone.
            for _ in range(3):
                time.sleep(1)
                sample()
            report(None)
            attack_start = time.monotonic()
            attack = Attack(port, args.idle, args.drippers)
            until = attack_start + args.attack_time
            loop = threading.Thread(target=attack.run, args=(until,), daemon=True)
            loop.start()
            n = 0
            while loop.is_alive() and time.monotonic() < until + 5:
                time.sleep(1)
                sample()
                n += 1
                if n % 5 == 0:
                    report(attack)
            attack.stop.set()
            loop.join(5)
            attack_end = time.monotonic()
            sample()
            report(attack)
            still_open = sum(1 for a in attack.all if a.sock)
            attack.close_rest()
            if attack.idle_opened_at is not None:
                log(f"idle connections opened {attack.idle_opened_at:.1f} s into the attack")
            log(f"attack over after {attack_end - attack_start:.1f} s "
                f"({still_open} attacking connections still open, now closed by the client)")
            idle_at = None
            settle_end = attack_end + args.settle
            while time.monotonic() < settle_end:
                time.sleep(1)
                sample()
                n += 1
                if n % 5 == 0:
                    report(None)
                if idle_at is None and len(samples) >= 3 and \
                        all(s[1] < 5.0 for s in samples[-3:]):
                    idle_at = max(0.0, samples[-3][0] - (attack_end - t0))
            probes.stop.set()
            probes.join(15)
            log("")
            log("summary")
            log("  attackers, by how they ended:")
            for (kind, reply), count in sorted(attack.endings().items(),
                                                key=lambda e: (e[0][0], -e[1])):
                log(f"      {count:5d} {kind:5s} {reply}")
            dripped = [a.sent for a in attack.all if a.kind == "drip" and a.sent]
            if dripped:
                log(f"  drippers that reached DATA: {len(dripped)}, bytes dripped each: "
                    f"{min(dripped)}..{max(dripped)}")
            phase_summary("before the attack", probes.results, t0, attack_start)
            phase_summary("during the attack", probes.results, attack_start, attack_end)
            phase_summary("after the attack", probes.results, attack_end, time.monotonic() + 1)
            peak = max(samples, key=lambda s: s[1])
            log(f"  CPU: peak {peak[1]:.1f}% at t={peak[0]:.1f}s; " +
                (f"below 5% from {idle_at:.1f} s after the attack" if idle_at is not None
                 else f"not back below 5% within {args.settle} s"))
            log(f"  descriptors: peak {max(s[2] for s in samples)}, "
                f"at the end {samples[-1][2]}")
            code = server.stop(timeout=30)
            log(f"  server stop: exit status {code}")


if __name__ == "__main__":
    main()

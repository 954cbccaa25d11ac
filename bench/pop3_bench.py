#!/usr/bin/python3
"""POP3 benchmark: the same mailbox of 1,000 messages listed and fetched from
Corvane's POP3 server and from Dovecot's, side by side on loopback.

Corvane runs on a temporary root laid by tests/corvane_root.py; the messages
reach its mailbox through its own SMTP listener (smtplib) and local delivery,
and the benchmark waits until all are stored. Dovecot (installed with apt-get
when missing) runs with a minimal configuration of its own in the same
temporary directory and gets the very same message bytes (the stored files
after their 30-byte preamble) written straight into its Maildir.

One round is one POP3 session with poplib: USER/PASS, STAT, LIST, UIDL, RETR
of every message, QUIT. After one untimed warm-up round per server (Dovecot
builds its index, Corvane marks the messages read), the timed rounds alternate
between the servers. Messages per second of each server and the ratio are
printed. Everything is bounded: message count, rounds, socket time-outs and a
time limit for the whole run. Both servers listen on free 127.0.0.1 ports;
when started as root, both run as the user "nobody".

    /usr/bin/python3 bench/pop3_bench.py [--messages N] [--rounds N] [--bin PATH]
"""

import argparse
import grp
import hashlib
import os
import poplib
import pwd
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))
sys.path.insert(0, HERE)

import corvane_root  # noqa: E402  (tests/ is put on the path above)
import private_corvane  # noqa: E402
from harness import free_port, wait_until  # noqa: E402
from private_corvane import Proc, chown_tree, log  # noqa: E402
from private_dovecot import DOVECOT_CONF  # noqa: E402

PREAMBLE = 30
DOMAIN, USER, PASSWORD = "bench.test", "bench", "bench-secret"
SOCKET_TIMEOUT = 60


def message(n):
    """Message n: headers and a body from about 1 KB to about 40 KB, some of
    its lines starting with "." so that dot-stuffing is exercised."""
    lines = [f"Line {k:05d} of message {n:04d}: the quick brown fox jumps over the lazy dog."
             for k in range(12 + (n * 37) % 480)]
    for k in range(0, len(lines), 50):
        lines[k] = "." + lines[k]
    body = "\r\n".join(lines)
    return (f"From: Sender {n % 17} <sender{n % 17}@out.test>\r\n"
            f"To: {USER}@{DOMAIN}\r\n"
            f"Subject: benchmark message {n:04d}\r\n"
            f"Message-ID: <bench.{n:04d}@out.test>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n"
            "\r\n"
            f"{body}\r\n").encode("ascii")


# --- Corvane ---------------------------------------------------------------

class Corvane(private_corvane.Corvane):
    def __init__(self, binary, work, user):
        super().__init__(binary, work, user, corvane_root.RootSpec(
            domains=[corvane_root.Domain(DOMAIN, [corvane_root.Account(USER, PASSWORD)])],
            smtp_port=free_port(), pop3_port=free_port(), imap_port=free_port()))
        self.port = self.spec.pop3_port
        self.new = os.path.join(self.root, "accounts", DOMAIN, USER, "Maildir", "new")

    def start(self):
        super().start()
        if "Starting POP3 module" not in self.log_text():
            log("warning: the system log does not say \"Starting POP3 module\"")

    def deliver(self, messages, timeout):
        """Sends every message by SMTP and waits until all are stored; returns
        the stored messages (bytes after the preamble)."""
        start = time.monotonic()
        with smtplib.SMTP("127.0.0.1", self.spec.smtp_port, timeout=SOCKET_TIMEOUT) as smtp:
            smtp.ehlo("out.test")
            for n, data in enumerate(messages):
                smtp.sendmail(f"sender{n % 17}@out.test", [f"{USER}@{DOMAIN}"], data)
        sent = time.monotonic()
        stored = wait_until(lambda: len(os.listdir(self.new)) >= len(messages),
                            max(1.0, timeout - (sent - start)))
        if not stored:
            raise RuntimeError(f"only {len(os.listdir(self.new))} of {len(messages)} messages "
                               f"stored in {self.new}")
        # Files are renamed into new/ complete; read them back.
        bodies = []
        for name in sorted(os.listdir(self.new)):
            with open(os.path.join(self.new, name), "rb") as f:
                bodies.append(f.read()[PREAMBLE:])
        log(f"corvane: {len(messages)} messages sent by SMTP in {sent - start:.1f} s, "
            f"all stored after {time.monotonic() - start:.1f} s")
        return bodies



# --- Dovecot ---------------------------------------------------------------

def dovecot_binary():
    found = shutil.which("dovecot") or ("/usr/sbin/dovecot" if os.path.exists("/usr/sbin/dovecot")
                                        else None)
    if found and os.path.exists("/usr/lib/dovecot/pop3"):
        return found
    if os.geteuid() != 0:
        raise RuntimeError("Dovecot is not installed: apt-get install dovecot-core dovecot-pop3d")
    log("installing dovecot-core and dovecot-pop3d ...")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    done = subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y",
                           "dovecot-core", "dovecot-pop3d"], env=env, capture_output=True,
                          text=True, timeout=900)
    if done.returncode != 0:
        raise RuntimeError("apt-get install failed:\n" + done.stdout[-2000:] + done.stderr[-2000:])
    return shutil.which("dovecot") or "/usr/sbin/dovecot"


class Dovecot:
    def __init__(self, work, user):
        self.work = os.path.join(work, "dovecot")
        self.user = user
        self.port = free_port()
        self.proc = None

    def lay(self, bodies):
        """The passwd-file user and its Maildir holding the given messages."""
        me = self.user or pwd.getpwuid(os.getuid())
        maildir = os.path.join(self.work, "mail", USER, "Maildir")
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(maildir, sub))
        os.makedirs(os.path.join(self.work, "run"))
        os.makedirs(os.path.join(self.work, "state"))
        stamp = int(time.time())
        for n, data in enumerate(bodies):
            name = f"{stamp}.M{n:06d}P{os.getpid()}.bench,S={len(data)},W={len(data)}"
            path = os.path.join(maildir, "tmp", name)
            with open(path, "wb") as f:
                f.write(data)
            os.rename(path, os.path.join(maildir, "new", name))
        home = os.path.join(self.work, "mail", USER)
        with open(os.path.join(self.work, "users"), "w") as f:
            f.write(f"{USER}:{{PLAIN}}{PASSWORD}:{me.pw_uid}:{me.pw_gid}::{home}::\n")
        group = me.pw_name
        try:
            group = grp.getgrgid(me.pw_gid).gr_name
        except KeyError:
            pass
        self.conf = os.path.join(self.work, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(DOVECOT_CONF.format(instance=f"bench{os.getpid()}", work=self.work,
                                        uid=me.pw_uid, gid=me.pw_gid, user=me.pw_name,
                                        group=group, port=self.port))
        chown_tree(self.work, self.user)

    def start(self):
        binary = dovecot_binary()
        self.proc = Proc("dovecot", [binary, "-F", "-c", self.conf], dict(os.environ),
                         self.work, self.user, os.path.dirname(self.work))

        def listening():
            if not self.proc.running():
                return True
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    return s.recv(100).startswith(b"+OK")
            except OSError:
                return False

        if not wait_until(listening, 30) or not self.proc.running():
            raise RuntimeError("dovecot did not start:\n" + self.proc.stderr() + self.log_text())

    def log_text(self):
        try:
            with open(os.path.join(self.work, "dovecot.log"), errors="replace") as f:
                return f.read()[-3000:]
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc:
            self.proc.stop()


# --- The client --------------------------------------------------------------

def pop3_round(port):
    """One session: USER/PASS, STAT, LIST, UIDL, RETR of each message, QUIT.
    Returns (seconds, message count, octets fetched, digests of the messages)."""
    start = time.perf_counter()
    pop = poplib.POP3("127.0.0.1", port, timeout=SOCKET_TIMEOUT)
    pop.user(USER)
    pop.pass_(PASSWORD)
    count, size = pop.stat()
    listing = pop.list()[1]
    uidls = pop.uidl()[1]
    if len(listing) != count or len(uidls) != count:
        raise RuntimeError(f"port {port}: STAT says {count}, LIST has {len(listing)}, "
                           f"UIDL has {len(uidls)}")
    octets = 0
    digests = []
    for entry in listing:
        number = int(entry.split()[0])
        lines = pop.retr(number)[1]
        data = b"\r\n".join(lines) + b"\r\n"
        octets += len(data)
        digests.append(hashlib.sha256(data).hexdigest())
    pop.quit()
    return time.perf_counter() - start, count, octets, sorted(digests)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messages", type=int, default=1000, help="mailbox size (1..5000)")
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds per server (1..20)")
    parser.add_argument("--time-limit", type=float, default=600,
                        help="seconds for the whole run; rounds stop when it is spent")
    parser.add_argument("--bin", default=os.environ.get("CORVANE_BIN")
                        or os.path.join(REPO, "build", "bin", "corvane"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args(argv[1:])
    args.messages = max(1, min(args.messages, 5000))
    args.rounds = max(1, min(args.rounds, 20))
    if not os.access(args.bin, os.X_OK):
        log(f"no corvane binary at {args.bin} (build it first, or pass --bin)")
        return 2
    deadline = time.monotonic() + args.time_limit

    user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
    work = tempfile.mkdtemp(prefix="corvane_pop3_bench_")
    if user is not None:
        os.chmod(work, 0o755)
    corvane = Corvane(os.path.abspath(args.bin), work, user)
    dovecot = Dovecot(work, user)
    try:
        messages = [message(n) for n in range(args.messages)]
        corvane.start()
        bodies = corvane.deliver(messages, timeout=max(30, deadline - time.monotonic()))
        dovecot.lay(bodies)
        dovecot.start()
        total = sum(len(b) for b in bodies)
        log(f"mailbox: {len(bodies)} messages, {total} octets "
            f"(corvane POP3 127.0.0.1:{corvane.port}, dovecot POP3 127.0.0.1:{dovecot.port})")

        servers = [("corvane", corvane.port), ("dovecot", dovecot.port)]
        expected = sorted(hashlib.sha256(b).hexdigest() for b in bodies)
        for name, port in servers:
            try:
                seconds, count, octets, digests = pop3_round(port)
            except ConnectionRefusedError:
                raise RuntimeError(f"{name} does not listen for POP3 on 127.0.0.1:{port}"
                                   " (a binary without the POP3 server?)") from None
            same = "same bytes as stored" if digests == expected else "DIFFERENT BYTES"
            log(f"warm-up {name}: {count} messages in {seconds:.2f} s ({same})")
            if digests != expected:
                raise RuntimeError(f"{name} did not return the stored messages")

        times = {name: [] for name, _ in servers}
        for r in range(args.rounds):
            if time.monotonic() > deadline:
                log("time limit reached; stopping the rounds")
                break
            order = servers if r % 2 == 0 else servers[::-1]
            for name, port in order:
                seconds, count, octets, _ = pop3_round(port)
                times[name].append(seconds)
                log(f"round {r + 1} {name}: {count} messages, {octets} octets in {seconds:.3f} s "
                    f"= {count / seconds:.0f} msg/s")

        log("")
        log(f"{'server':<10}{'rounds':>7}{'best s':>9}{'median s':>10}{'msg/s':>9}{'MB/s':>8}")
        rate = {}
        for name, _ in servers:
            runs = sorted(times[name])
            median = runs[len(runs) // 2]
            rate[name] = len(bodies) / median
            log(f"{name:<10}{len(runs):>7}{runs[0]:>9.3f}{median:>10.3f}{rate[name]:>9.0f}"
                f"{total / median / 1e6:>8.1f}")
        log(f"ratio corvane/dovecot (msg/s, median round): {rate['corvane'] / rate['dovecot']:.2f}")
        return 0
    except Exception as e:  # noqa: BLE001 - reported with the servers' output
        log(f"benchmark failed: {e}")
        if corvane.proc:
            log("corvane stderr:\n" + corvane.proc.stderr())
        if dovecot.proc:
            log("dovecot log:\n" + dovecot.log_text())
        return 1
    finally:
        private_corvane.finish(work, args.keep, dovecot, corvane)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""IMAP benchmark: FETCH of headers and of whole bodies and SEARCH over one
folder of 10,000 messages, Corvane's IMAP4 server against a private Dovecot
in one run, with the ratio printed.

Not a test: bounded in message count, rounds and time, loopback only. The
very same message bytes are placed in both servers' Maildirs (Corvane's as
stored files behind their 30-byte preamble), so both answer from files of
the same sizes. Uses the Corvane and Dovecot set-up of pop3_bench.py.
"""

import argparse
import imaplib
import os
import pwd
import random
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pop3_bench as base  # noqa: E402
from private_corvane import Proc, chown_tree  # noqa: E402

SEARCHES = ["FROM sender3", "SUBJECT \"message 77\"", "BODY needle", "LARGER 20000", "UNSEEN"]


def preamble(number):
    return (b"N" + struct.pack("<I", number) + b"\r\nR\r\n-----\r\n--------\r\n.\r\n")


def messages(count):
    rng = random.Random(7)
    out = []
    for n in range(count):
        size = rng.randint(500, 30000)
        body = (b"".join(b"line %d of message %d with some text\r\n" % (i, n)
                         for i in range(size // 40)))
        if n % 100 == 0:
            body += b"the needle is here\r\n"
        out.append(b"From: sender%d@out.test\r\nTo: bench@bench.test\r\n"
                   b"Subject: message %d\r\nDate: Sat, 01 Jan 2022 00:00:00 +0000\r\n"
                   b"Message-ID: <m%d@out.test>\r\n\r\n%s" % (n % 17, n, n, body))
    return out


class Corvane(base.Corvane):
    def __init__(self, binary, work, user):
        super().__init__(binary, work, user)
        self.spec.imap_settings = {"MAX_IMAP4_THREADS": "16"}
        self.port = self.spec.imap_port

    def place(self, bodies):
        """The messages as stored files, before the server starts."""
        corvane_dir = os.path.join(self.root, "accounts", base.DOMAIN, base.USER, "Maildir", "new")
        os.makedirs(corvane_dir, exist_ok=True)
        for n, data in enumerate(bodies):
            with open(os.path.join(corvane_dir, "%08d.bench" % n), "wb") as f:
                f.write(preamble(n + 1) + data)
        chown_tree(os.path.join(self.work, "corvane"), self.user)


class Dovecot(base.Dovecot):
    def lay(self, bodies):
        super().lay(bodies)
        with open(self.conf) as f:
            conf = f.read()
        conf = conf.replace("protocols = pop3", "protocols = imap")
        conf = conf.replace("service pop3-login {", "service imap-login {")
        conf = conf.replace("inet_listener pop3 {", "inet_listener imap {")
        conf = conf.replace("inet_listener pop3s {", "inet_listener imaps {")
        with open(self.conf, "w") as f:
            f.write(conf)

    def start(self):
        binary = base.dovecot_binary()
        self.proc = Proc("dovecot", [binary, "-F", "-c", self.conf], dict(os.environ),
                              self.work, self.user, os.path.dirname(self.work))
        if not base.wait_until(lambda: self.greets(), 30) or not self.proc.running():
            raise RuntimeError("dovecot did not start:\n" + self.proc.stderr() + self.log_text())

    def greets(self):
        try:
            c = imaplib.IMAP4("127.0.0.1", self.port, timeout=2)
            c.shutdown()
            return True
        except OSError:
            return False


def one_round(port, count):
    """Times of: FETCH headers of all, FETCH bodies of 1,000, the searches."""
    c = imaplib.IMAP4("127.0.0.1", port, timeout=120)
    c.login(base.USER, base.PASSWORD)
    typ, data = c.select("INBOX", readonly=True)
    if typ != "OK" or int(data[0]) != count:
        raise RuntimeError(f"port {port}: SELECT says {data}")
    times = {}
    start = time.perf_counter()
    typ, data = c.fetch("1:*", "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])")
    times["fetch headers"] = time.perf_counter() - start
    if typ != "OK" or len([d for d in data if isinstance(d, tuple)]) != count:
        raise RuntimeError(f"port {port}: header fetch gave {len(data)} items")
    start = time.perf_counter()
    typ, data = c.fetch("1:%d" % min(count, 1000), "(BODY.PEEK[])")
    times["fetch bodies"] = time.perf_counter() - start
    found = {}
    start = time.perf_counter()
    for key in SEARCHES:
        found[key] = c.search(None, key)[1][0]
    times["search"] = time.perf_counter() - start
    c.logout()
    return times, found


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messages", type=int, default=10000, help="folder size (1..20000)")
    parser.add_argument("--rounds", type=int, default=3, help="timed rounds per server (1..10)")
    parser.add_argument("--time-limit", type=float, default=900)
    parser.add_argument("--bin", default=os.environ.get("CORVANE_BIN")
                        or os.path.join(base.REPO, "build", "bin", "corvane"))
    args = parser.parse_args(argv[1:])
    count = max(1, min(args.messages, 20000))
    rounds = max(1, min(args.rounds, 10))
    deadline = time.monotonic() + args.time_limit
    user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
    work = tempfile.mkdtemp(prefix="corvane_imap_bench_")
    if user is not None:
        os.chmod(work, 0o755)
    corvane = Corvane(os.path.abspath(args.bin), work, user)
    dovecot = Dovecot(work, user)
    try:
        bodies = messages(count)
        # The root is laid by start(); the stored files go in before it runs.
        base.corvane_root.lay_root(corvane.root, corvane.spec)
        corvane.place(bodies)
        corvane.start()
        dovecot.lay(bodies)
        dovecot.start()
        base.log(f"folder: {count} messages, {sum(len(b) for b in bodies)} octets")
        servers = [("corvane", corvane.port), ("dovecot", dovecot.port)]
        results = {name: [] for name, _ in servers}
        answers = {}
        for r in range(rounds):
            if time.monotonic() > deadline:
                base.log("time limit reached; stopping the rounds")
                break
            for name, port in servers if r % 2 == 0 else servers[::-1]:
                times, found = one_round(port, count)
                results[name].append(times)
                answers[name] = found
                base.log(f"round {r + 1} {name}: " +
                         ", ".join(f"{k} {v:.3f} s" for k, v in times.items()))
        same = answers["corvane"] == answers["dovecot"]
        base.log("SEARCH results " + ("agree" if same else f"DIFFER: {answers}"))
        base.log("")
        base.log(f"{'step':<16}{'corvane s':>11}{'dovecot s':>11}{'ratio':>8}")
        for step in ("fetch headers", "fetch bodies", "search"):
            median = {n: sorted(t[step] for t in results[n])[len(results[n]) // 2]
                      for n, _ in servers}
            base.log(f"{step:<16}{median['corvane']:>11.3f}{median['dovecot']:>11.3f}"
                     f"{median['dovecot'] / median['corvane']:>8.2f}")
        base.log("ratio = dovecot time / corvane time (above 1: corvane is faster)")
        return 0
    except Exception as e:  # noqa: BLE001 - reported with the servers' output
        base.log(f"benchmark failed: {e}")
        if corvane.proc:
            base.log("corvane stderr:\n" + corvane.proc.stderr())
        if dovecot.proc:
            base.log("dovecot log:\n" + dovecot.log_text())
        return 1
    finally:
        dovecot.stop()
        corvane.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Local delivery benchmark: smtp-source (from Postfix's package) sends N
messages to Corvane and to a private Postfix on loopback, and each stores
them in Maildirs (fsync on for both), side by side in one run.

Corvane runs on a temporary root laid by tests/corvane_root.py with 100
accounts u000..u099 at bench.test. Postfix runs as a private instance (the
set-up of relay_bench.py) that delivers bench.test through its virtual
delivery agent into Maildirs of the same 100 names (virtual(8) syncs each
stored file before it reports success).

One round, per server and per case (1 or 100 mailboxes x 1, 32 or 128
sessions): the time from the start of smtp-source until it has been
answered for every message ("accept"), and until every message is a file in
the mailboxes' "new" directories ("end to end"). Rounds alternate the order
of the servers; the ratio is postfix/corvane (above 1: Corvane is faster)
and its median over the rounds is printed per case.

Then, one session each, the time from the client's "." to the server's
"250" over a series of transactions (median and 99th percentile), and,
when strace is installed, the sync, open and stat calls per message of a
32-session round into one mailbox (a separate, untimed round).

    sudo /usr/bin/python3 bench/deliver_bench.py [--messages N] [--rounds N]
        [--sessions 1,32,128] [--mailboxes 1,100] [--bin PATH]
"""

import argparse
import os
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))

import corvane_root  # noqa: E402
import private_corvane  # noqa: E402
import relay_bench  # noqa: E402  (the private Postfix set-up)
from harness import free_port, wait_until  # noqa: E402
from private_corvane import chown_tree  # noqa: E402

DOMAIN = "bench.test"
ACCOUNTS = [f"u{n:03d}" for n in range(100)]
SMTP_SOURCE = "/usr/sbin/smtp-source"
# Calls that commit the journal and flush the device cache; sync_file_range
# only writes data out (no journal commit, no cache flush) and is counted
# on its own as a write-out.
SYNC_CALLS = ("fsync", "fdatasync", "syncfs", "sync")
WRITE_OUT_CALLS = ("sync_file_range",)
OPEN_CALLS = ("open", "openat", "creat")
STAT_CALLS = ("stat", "lstat", "fstat", "newfstatat", "statx", "access", "faccessat",
              "faccessat2")
log = private_corvane.log


def count_files(directory):
    try:
        with os.scandir(directory) as it:
            return sum(1 for _ in it)
    except OSError:
        return 0


def empty_dir(directory):
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        try:
            os.unlink(os.path.join(directory, name))
        except OSError:
            pass


class Corvane(private_corvane.Corvane):
    def __init__(self, binary, work, user, sessions):
        accounts = [corvane_root.Account(name, "bench-secret") for name in ACCOUNTS]
        super().__init__(binary, work, user, corvane_root.RootSpec(
            domains=[corvane_root.Domain(DOMAIN, accounts)],
            smtp_port=free_port(), pop3_port=free_port(), imap_port=free_port(),
            smtp_settings={"SMTP_NOAUTH_IPS": "127.0.0.1",
                           "MAX_SMTP_THREADS": str(max(64, sessions + 32))}))
        self.port = self.spec.smtp_port

    def new_dir(self, account):
        return os.path.join(self.root, "accounts", DOMAIN, account, "Maildir", "new")

    def pids(self):
        return [self.proc.pid]


class Postfix(relay_bench.Postfix):
    def __init__(self, work, user):
        super().__init__(work, free_port())
        self.user = user
        self.base = os.path.join(work, "postfix-mail")

    def start(self):
        os.makedirs(self.base)
        maps = os.path.join(self.dir + "-maps")
        os.makedirs(maps)
        with open(os.path.join(maps, "mailboxes"), "w") as f:
            for name in ACCOUNTS:
                f.write(f"{name}@{DOMAIN} {DOMAIN}/{name}/\n")
        if self.user is not None:
            chown_tree(self.base, self.user)
        uid = self.user.pw_uid if self.user else os.getuid()
        gid = self.user.pw_gid if self.user else os.getgid()
        # The relay set-up first (queue, ports, no chroot), then virtual
        # delivery for the bench domain in place of the relay host.
        super().start()
        self.postconf("-e", "relayhost=", f"virtual_mailbox_domains={DOMAIN}",
                      f"virtual_mailbox_base={self.base}",
                      f"virtual_mailbox_maps=texthash:{maps}/mailboxes",
                      f"virtual_uid_maps=static:{uid}", f"virtual_gid_maps=static:{gid}",
                      "virtual_minimum_uid=1", "default_process_limit=200",
                      "smtpd_client_connection_count_limit=0",
                      "smtpd_client_connection_rate_limit=0",
                      "smtpd_client_message_rate_limit=0", "in_flow_delay=0")
        done = subprocess.run(["/usr/sbin/postfix", "-c", self.dir, "reload"],
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError("postfix reload failed:\n" + done.stderr[-2000:])
        time.sleep(1)  # reload is asynchronous; the next round waits for delivery anyway

    def new_dir(self, account):
        return os.path.join(self.base, DOMAIN, account, "new")

    def pids(self):
        """The master and every process below it."""
        pid_file = os.path.join(self.dir, "queue", "pid", "master.pid")
        with open(pid_file) as f:
            master = int(f.read().split()[0])
        done = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True)
        children = [int(p) for p, pp in (line.split() for line in done.stdout.splitlines())
                    if int(pp) == master]
        return [master] + children


# --- One round ---------------------------------------------------------------

def jobs_for(messages, mailboxes, sessions):
    """(account, count) per smtp-source process; with several mailboxes each
    process holds one session, and `sessions` processes run at a time."""
    if mailboxes == 1:
        return [(ACCOUNTS[0], messages)]
    count = max(sessions, mailboxes)
    base, extra = divmod(messages, count)
    return [(ACCOUNTS[i % mailboxes], base + (1 if i < extra else 0)) for i in range(count)
            if base + (1 if i < extra else 0) > 0]


def smtp_source(port, account, count, sessions, size):
    return [SMTP_SOURCE, "-d", "-s", str(sessions), "-m", str(count), "-l", str(size),
            "-M", "client.bench.test", "-f", "sender@client.bench.test",
            "-t", f"{account}@{DOMAIN}", f"127.0.0.1:{port}"]


def run_sources(port, jobs, sessions, size, deadline):
    """Runs the jobs, `sessions` sessions at a time; raises on a failed one."""
    if len(jobs) == 1:
        account, count = jobs[0]
        procs = [subprocess.Popen(smtp_source(port, account, count, sessions, size),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)]
        pending = []
    else:
        procs, pending = [], list(jobs)
    failed = []
    while (procs or pending) and time.monotonic() < deadline:
        while pending and len(procs) < sessions:
            account, count = pending.pop(0)
            procs.append(subprocess.Popen(smtp_source(port, account, count, 1, size),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        for p in list(procs):
            if p.poll() is not None:
                procs.remove(p)
                if p.returncode != 0:
                    failed.append(p.stderr.read().decode(errors="replace")[-500:])
                p.stderr.close()
        time.sleep(0.005)
    for p in procs:
        p.kill()
        p.wait()
        p.stderr.close()
    if procs or pending:
        raise RuntimeError("smtp-source did not finish in time")
    if failed:
        raise RuntimeError(f"{len(failed)} smtp-source runs failed, first: {failed[0]}")


def stored(server, mailboxes):
    return sum(count_files(server.new_dir(a)) for a in ACCOUNTS[:mailboxes])


def clear(server, mailboxes):
    for account in ACCOUNTS[:mailboxes]:
        empty_dir(server.new_dir(account))


def one_round(name, server, messages, mailboxes, sessions, size, timeout):
    clear(server, mailboxes)
    start = time.monotonic()
    run_sources(server.port, jobs_for(messages, mailboxes, sessions), sessions, size,
                start + timeout)
    accepted = time.monotonic() - start
    done = wait_until(lambda: stored(server, mailboxes) >= messages,
                      max(1.0, timeout - accepted), step=0.02)
    total = time.monotonic() - start
    got = stored(server, mailboxes)
    if not done:
        raise RuntimeError(f"{name}: {got} of {messages} stored within {timeout:.0f} s")
    log(f"    {name:8s} accepted in {accepted:7.2f} s, stored in {total:7.2f} s "
        f"({messages / total:7.0f} msg/s)")
    return accepted, total


# --- "." to "250" ------------------------------------------------------------

def latencies(port, account, count, size):
    """Seconds from the end of data to the reply, per transaction, over one
    session."""
    body = b"Subject: latency\r\n\r\n" + (b"x" * 76 + b"\r\n") * max(1, size // 78)
    times = []
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        # Each command goes out at once, not held back for the last ACK.
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        f = s.makefile("rb")

        def reply():
            while True:
                line = f.readline()
                if not line:
                    raise RuntimeError("connection closed")
                if line[3:4] != b"-":
                    return line

        reply()
        s.sendall(b"EHLO client.bench.test\r\n")
        reply()
        for _ in range(count):
            s.sendall(b"MAIL FROM:<sender@client.bench.test>\r\n")
            reply()
            s.sendall(f"RCPT TO:<{account}@{DOMAIN}>\r\n".encode())
            if not reply().startswith(b"250"):
                raise RuntimeError("recipient refused")
            s.sendall(b"DATA\r\n")
            reply()
            s.sendall(body)
            t = time.perf_counter()
            s.sendall(b".\r\n")
            line = reply()
            times.append(time.perf_counter() - t)
            if not line.startswith(b"250"):
                raise RuntimeError(f"message refused: {line!r}")
        s.sendall(b"QUIT\r\n")
    return times


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


# --- System calls per message --------------------------------------------------

def traced_round(server, tracer_args, messages, sessions, size, timeout):
    """Runs one untimed round into one mailbox under a tracer attached to
    every process (and thread) of the server; returns once it has ended."""
    for pid in server.pids():
        tracer_args += ["-p", str(pid)]
    tracer = subprocess.Popen(tracer_args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # attaching to every thread takes a moment
    try:
        one_round("traced", server, messages, 1, sessions, size, timeout)
        time.sleep(0.5)  # the last removals after the store
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=60)


def strace_counts(server, messages, sessions, size, timeout):
    """{call: count} of a round under strace (every call stops the thread,
    so fewer syncs are shared than without it)."""
    out = os.path.join(server_work(server), f"strace-{type(server).__name__}.txt")
    traced_round(server, ["strace", "-f", "-c", "-o", out], messages, sessions, size, timeout)
    counts = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and re.fullmatch(r"[0-9.]+", fields[0]):
                counts[fields[-1]] = int(fields[3])
    return counts


def perf_sync_counts(server, messages, sessions, size, timeout):
    """{call: count} of the sync calls of a round, counted by perf at the
    system-call tracepoints (no stop per call), or None without perf."""
    if not shutil.which("perf"):
        return None
    out = os.path.join(server_work(server), f"perf-{type(server).__name__}.txt")
    events = ",".join(f"syscalls:sys_enter_{c}"
                      for c in ("fsync", "fdatasync") + WRITE_OUT_CALLS)
    traced_round(server, ["perf", "stat", "-x", ",", "-o", out, "-e", events], messages,
                 sessions, size, timeout)
    counts = {}
    with open(out) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) >= 3 and fields[0].isdigit():
                counts[fields[2].split("sys_enter_", 1)[-1]] = int(fields[0])
    return counts or None


def server_work(server):
    return os.path.dirname(server.dir) if hasattr(server, "dir") else server.work


def per_message(counts, names, messages):
    return sum(counts.get(n, 0) for n in names) / messages


# --- Main --------------------------------------------------------------------

def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messages", type=int, default=5000, help="messages per round (1..20000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per case (1..20)")
    parser.add_argument("--size", type=int, default=4096, help="body bytes per message")
    parser.add_argument("--sessions", default="1,32,128", help="session counts (1..200)")
    parser.add_argument("--mailboxes", default="1,100", help="mailbox counts (1..100)")
    parser.add_argument("--latency", type=int, default=500,
                        help="transactions of the \".\" to \"250\" series (0: none)")
    parser.add_argument("--trace-messages", type=int, default=1000,
                        help="messages of each traced round (0: none)")
    parser.add_argument("--round-timeout", type=float, default=600)
    parser.add_argument("--bin", default=os.environ.get("CORVANE_BIN")
                        or os.path.join(REPO, "build", "bin", "corvane"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args(argv[1:])
    args.messages = max(1, min(args.messages, 20000))
    args.rounds = max(1, min(args.rounds, 20))
    sessions = [max(1, min(int(s), 200)) for s in args.sessions.split(",")]
    mailboxes = [max(1, min(int(m), 100)) for m in args.mailboxes.split(",")]
    if not os.access(args.bin, os.X_OK):
        log(f"no corvane binary at {args.bin} (build it first, or pass --bin)")
        return 2
    if not os.path.exists(SMTP_SOURCE):
        relay_bench.postfix_binary()  # installs the package that brings it
    user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
    work = tempfile.mkdtemp(prefix="corvane_deliver_bench_")
    os.chmod(work, 0o755)
    corvane = postfix = None
    try:
        corvane = Corvane(os.path.abspath(args.bin), work, user, max(sessions))
        corvane.start()
        postfix = Postfix(work, user)
        postfix.start()
        servers = {"corvane": corvane, "postfix": postfix}
        log(f"{args.messages} messages of {args.size} bytes per round; corvane "
            f"127.0.0.1:{corvane.port}, postfix 127.0.0.1:{postfix.port}")
        summary = []
        for boxes in mailboxes:
            for count in sessions:
                log(f"{boxes} mailbox(es), {count} session(s):")
                ratios, accept_ratios = [], []
                for r in range(args.rounds):
                    order = ["corvane", "postfix"] if r % 2 == 0 else ["postfix", "corvane"]
                    times = {name: one_round(name, servers[name], args.messages, boxes, count,
                                             args.size, args.round_timeout) for name in order}
                    ratio = times["postfix"][1] / times["corvane"][1]
                    accept = times["postfix"][0] / times["corvane"][0]
                    ratios.append(ratio)
                    accept_ratios.append(accept)
                    log(f"  round {r + 1}: end to end postfix/corvane {ratio:.2f}, "
                        f"accept {accept:.2f}")
                summary.append((boxes, count, statistics.median(ratios),
                                statistics.median(accept_ratios)))
                log(f"  median of {args.rounds}: end to end {summary[-1][2]:.2f}, "
                    f"accept {summary[-1][3]:.2f}")
        if args.latency > 0:
            log(f"\".\" to \"250\", one session, {args.latency} transactions:")
            lat = {}
            for name, server in servers.items():
                times = latencies(server.port, ACCOUNTS[1], args.latency, args.size)
                lat[name] = (statistics.median(times), percentile(times, 0.99))
                log(f"  {name:8s} median {lat[name][0] * 1000:6.2f} ms, "
                    f"p99 {lat[name][1] * 1000:6.2f} ms")
            log(f"  corvane/postfix: median {lat['corvane'][0] / lat['postfix'][0]:.2f}, "
                f"p99 {lat['corvane'][1] / lat['postfix'][1]:.2f} (below 1: Corvane is faster)")
        if args.trace_messages > 0:
            n = args.trace_messages
            log(f"system calls per message, {n} messages, 1 mailbox (32 sessions where not "
                "said otherwise):")
            for name, server in servers.items():
                # perf follows the threads of a running process, not the
                # processes Postfix's master starts later: its syncs are
                # counted by strace only (it shares none, so the count holds).
                for sessions in (1, 32) if name == "corvane" else ():
                    syncs = perf_sync_counts(server, n, sessions, args.size, args.round_timeout)
                    if syncs is None:
                        break
                    log(f"  {name:8s} syncs {per_message(syncs, SYNC_CALLS, n):5.2f} "
                        f"(fsync {syncs.get('fsync', 0) / n:.2f}, "
                        f"fdatasync {syncs.get('fdatasync', 0) / n:.2f}), write-outs "
                        f"{per_message(syncs, WRITE_OUT_CALLS, n):4.2f}; {sessions} session(s), "
                        "counted by perf")
                if not shutil.which("strace"):
                    continue
                counts = strace_counts(server, n, 32, args.size, args.round_timeout)
                log(f"  {name:8s} syncs {per_message(counts, SYNC_CALLS, n):5.2f} "
                    f"under strace, write-outs {per_message(counts, WRITE_OUT_CALLS, n):4.2f}, "
                    f"opens {per_message(counts, OPEN_CALLS, n):5.1f}, "
                    f"stats {per_message(counts, STAT_CALLS, n):5.1f}, "
                    f"renames {per_message(counts, ('rename', 'renameat', 'renameat2'), n):4.1f}, "
                    f"unlinks {per_message(counts, ('unlink', 'unlinkat'), n):4.1f}")
        log("summary (postfix/corvane, above 1: Corvane is faster):")
        for boxes, count, ratio, accept in summary:
            log(f"  {boxes:3d} mailbox(es) {count:3d} session(s): end to end {ratio:5.2f}, "
                f"accept {accept:5.2f}")
        return 0
    except Exception as e:  # noqa: BLE001 - reported with the servers' output
        relay_bench.report_failure(e, corvane, postfix)
        return 1
    finally:
        private_corvane.finish(work, args.keep, postfix, corvane)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

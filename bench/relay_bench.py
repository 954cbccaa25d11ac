#!/usr/bin/python3
"""Relay benchmark: N messages, each for 5 recipients at a remote domain,
submitted to Corvane and to a private Postfix and relayed by each to a sink
on loopback, side by side in one run.

Corvane runs on a temporary root laid by tests/corvane_root.py, takes mail
from 127.0.0.1 without login (SMTP_NOAUTH_IPS) and sends the remote domain
to its sink through a gateway rule. Postfix (installed with apt-get when
missing) runs as a private instance with its own configuration and queue in
the same temporary directory: smtpd on a free loopback port, mynetworks
127.0.0.0/8, relayhost the sink. Each server has its own sink: a small
asyncio SMTP receiver started from this script in a separate process, which
counts accepted messages and recipients and answers an extra verb XCOUNT.

One round, per server: several smtplib clients in parallel submit the N
messages; the time runs from the first submission until the sink has seen
all 5 x N recipients (bounded by a time-out). Per-round times, the ratio
postfix/corvane (above 1: Corvane is faster) and the median ratio are
printed.

    sudo /usr/bin/python3 bench/relay_bench.py [--messages N] [--rounds N] [--bin PATH]
"""

import argparse
import asyncio
import os
import pwd
import shutil
import smtplib
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))

sys.path.insert(0, HERE)

import corvane_root  # noqa: E402  (tests/ is put on the path above)
import private_corvane  # noqa: E402
from harness import free_port, wait_until  # noqa: E402
from private_corvane import log  # noqa: E402

DOMAIN, USER, PASSWORD = "bench.test", "bench", "bench-secret"
REMOTE = "remote.test"
RCPTS = 5
SOCKET_TIMEOUT = 60


def message(n):
    lines = [f"Line {k:03d} of relayed message {n:05d}: the quick brown fox jumps over the lazy dog."
             for k in range(10 + n % 30)]
    return (f"From: sender{n % 13}@{DOMAIN}\r\n"
            f"To: list@{REMOTE}\r\n"
            f"Subject: relay benchmark {n:05d}\r\n"
            f"Message-ID: <relay.{n:05d}@{DOMAIN}>\r\n"
            "\r\n" + "\r\n".join(lines) + "\r\n").encode("ascii")


def recipients(n):
    return [f"r{n % 50:02d}x{k}@{REMOTE}" for k in range(RCPTS)]


# --- The sink (runs in its own process: relay_bench.py --sink PORT) ----------

def run_sink(port):
    counts = {"msgs": 0, "rcpts": 0}

    async def session(reader, writer):
        writer.write(b"220 sink.test ESMTP\r\n")
        pending = 0
        try:
            while True:
                line = await asyncio.wait_for(reader.readline(), 120)
                if not line:
                    break
                verb = line[:4].upper()
                if verb == b"EHLO":
                    writer.write(b"250-sink.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n"
                                 b"250 SIZE 100000000\r\n")
                elif verb == b"HELO":
                    writer.write(b"250 sink.test\r\n")
                elif verb == b"MAIL":
                    pending = 0
                    writer.write(b"250 OK\r\n")
                elif verb == b"RCPT":
                    pending += 1
                    writer.write(b"250 OK\r\n")
                elif verb == b"DATA":
                    writer.write(b"354 go\r\n")
                    await writer.drain()
                    while True:
                        body = await asyncio.wait_for(reader.readline(), 120)
                        if not body:
                            return
                        if body == b".\r\n" or body == b".\n":
                            break
                    counts["msgs"] += 1
                    counts["rcpts"] += pending
                    pending = 0
                    writer.write(b"250 queued\r\n")
                elif verb == b"RSET":
                    pending = 0
                    writer.write(b"250 OK\r\n")
                elif verb == b"QUIT":
                    writer.write(b"221 bye\r\n")
                    await writer.drain()
                    break
                elif line.upper().startswith(b"XCOUNT"):
                    writer.write(f"250 {counts['rcpts']} {counts['msgs']}\r\n".encode())
                else:
                    writer.write(b"250 OK\r\n")
                await writer.drain()
        except (asyncio.TimeoutError, ConnectionError):
            pass
        finally:
            writer.close()

    async def serve():
        server = await asyncio.start_server(session, "127.0.0.1", port, backlog=256)
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


class Sink:
    def __init__(self, name, work):
        self.name = name
        self.port = free_port()
        self.err = open(os.path.join(work, f"sink-{name}.stderr"), "w")
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--sink",
                                      str(self.port)], stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        if not wait_until(lambda: self.count() is not None, 15):
            raise RuntimeError(f"sink {name} did not start")

    def count(self):
        """(recipients, messages) accepted so far, or None."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                f = s.makefile("rb")
                f.readline()
                s.sendall(b"XCOUNT\r\n")
                parts = f.readline().split()
                s.sendall(b"QUIT\r\n")
                return int(parts[1]), int(parts[2])
        except (OSError, IndexError, ValueError):
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


# --- Corvane -----------------------------------------------------------------

def gateway_rule(domain, target):
    return ("<GATEWAY><CONDITION>RCPTDOMAIN:" + domain.replace(".", r"\.") +
            f"</CONDITION><FORWARD>{target}</FORWARD></GATEWAY>")


class Corvane(private_corvane.Corvane):
    def __init__(self, binary, work, user, sink_port):
        super().__init__(binary, work, user, corvane_root.RootSpec(
            domains=[corvane_root.Domain(DOMAIN, [corvane_root.Account(USER, PASSWORD)])],
            smtp_port=free_port(), pop3_port=free_port(), imap_port=free_port(),
            smtp_settings={"SMTP_NOAUTH_IPS": "127.0.0.1", "MAX_SMTP_THREADS": "64",
                           "SMTP_GATEWAYS": gateway_rule(REMOTE, f"127.0.0.1:{sink_port}")}))
        self.port = self.spec.smtp_port


# --- Postfix -----------------------------------------------------------------

def postfix_binary():
    if os.path.exists("/usr/sbin/postfix"):
        return "/usr/sbin/postfix"
    if os.geteuid() != 0:
        raise RuntimeError("Postfix is not installed: apt-get install postfix")
    log("installing postfix ...")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    done = subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "install", "-y",
                           "postfix"], env=env, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise RuntimeError("apt-get install failed:\n" + done.stdout[-2000:] + done.stderr[-2000:])
    # The package may start the system instance; this benchmark wants none.
    subprocess.run(["/usr/sbin/postfix", "stop"], capture_output=True, timeout=60)
    return "/usr/sbin/postfix"


class Postfix:
    def __init__(self, work, sink_port):
        self.dir = os.path.join(work, "postfix")
        self.port = free_port()
        self.sink_port = sink_port
        self.started = False

    def postconf(self, *args):
        done = subprocess.run(["/usr/sbin/postconf", "-c", self.dir, *args],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"postconf {args} failed: {done.stderr}")

    def start(self):
        binary = postfix_binary()
        if os.geteuid() != 0:
            raise RuntimeError("a private Postfix needs root")
        os.makedirs(self.dir)
        for name in ("main.cf", "master.cf"):
            shutil.copy(os.path.join("/etc/postfix", name), self.dir)
        queue = os.path.join(self.dir, "queue")
        data = os.path.join(self.dir, "data")
        os.makedirs(queue)
        os.makedirs(data)
        postfix_user = pwd.getpwnam("postfix")
        os.chown(data, postfix_user.pw_uid, postfix_user.pw_gid)
        self.postconf("-e", f"queue_directory={queue}", f"data_directory={data}",
                      "inet_interfaces=127.0.0.1", "inet_protocols=ipv4",
                      "myhostname=postfix.bench.test", "mydestination=",
                      "mynetworks=127.0.0.0/8", f"relayhost=[127.0.0.1]:{self.sink_port}",
                      "smtpd_relay_restrictions=permit_mynetworks,reject",
                      "smtp_tls_security_level=none", "smtpd_tls_security_level=none",
                      "alias_maps=", "alias_database=", "local_recipient_maps=",
                      f"syslog_name=postfix-bench{os.getpid()}",
                      "multi_instance_enable=no")
        # smtpd on its own loopback port instead of port 25; no chroot.
        self.postconf("-M#", "smtp/inet")
        self.postconf("-M", f"127.0.0.1:{self.port}/inet=127.0.0.1:{self.port} inet n - n - - smtpd")
        self.postconf("-F", "*/*/chroot=n")
        done = subprocess.run([binary, "-c", self.dir, "start"], capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0:
            raise RuntimeError("postfix start failed:\n" + done.stdout[-2000:] + done.stderr[-2000:])
        self.started = True

        def listening():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    return s.recv(100).startswith(b"220")
            except OSError:
                return False

        if not wait_until(listening, 30):
            raise RuntimeError(f"postfix does not listen on 127.0.0.1:{self.port}")

    def queue_text(self):
        """What is still queued (Postfix logs to syslog, which may be absent)."""
        done = subprocess.run(["/usr/sbin/postqueue", "-c", self.dir, "-p"], capture_output=True,
                              text=True, timeout=60)
        return (done.stdout + done.stderr)[-2000:]

    def stop(self):
        if self.started:
            subprocess.run(["/usr/sbin/postfix", "-c", self.dir, "stop"], capture_output=True,
                           timeout=120)
            self.started = False


# --- One round ----------------------------------------------------------------

def submit_all(port, messages, clients):
    """Submits every message over `clients` parallel smtplib connections;
    returns the number of failed submissions."""
    failures = []

    def worker(index):
        smtp = None
        try:
            for n in range(index, len(messages), clients):
                if smtp is None:
                    smtp = smtplib.SMTP("127.0.0.1", port, timeout=SOCKET_TIMEOUT)
                    smtp.ehlo("client.bench.test")
                try:
                    smtp.sendmail(f"sender{n % 13}@{DOMAIN}", recipients(n), messages[n])
                except smtplib.SMTPException as e:
                    failures.append(f"message {n}: {e}")
                    smtp.close()
                    smtp = None
            if smtp is not None:
                smtp.quit()
        except (OSError, smtplib.SMTPException) as e:
            failures.append(f"client {index}: {e}")

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SOCKET_TIMEOUT * 10)
    return failures


def relay_round(name, port, sink, messages, clients, timeout):
    """Seconds from the first submission until the sink saw every recipient."""
    before = sink.count() or (0, 0)
    want = before[0] + RCPTS * len(messages)
    start = time.monotonic()
    failures = submit_all(port, messages, clients)
    submitted = time.monotonic() - start
    if failures:
        raise RuntimeError(f"{name}: {len(failures)} submissions failed, first: {failures[0]}")
    done = wait_until(lambda: (sink.count() or (0, 0))[0] >= want,
                      max(1.0, timeout - submitted), step=0.02)
    seconds = time.monotonic() - start
    got = (sink.count() or (0, 0))
    if not done:
        raise RuntimeError(f"{name}: the sink saw {got[0] - before[0]} of "
                           f"{RCPTS * len(messages)} recipients within {timeout:.0f} s")
    log(f"  {name}: submitted in {submitted:.2f} s, all {RCPTS * len(messages)} recipients "
        f"({got[1] - before[1]} sink transactions) at the sink after {seconds:.2f} s")
    return seconds


def report_failure(error, corvane, postfix):
    """Logs why a run failed with the tails of both servers' own accounts."""
    log(f"benchmark failed: {error}")
    if corvane is not None:
        log("corvane sendmail log (tail):\n" + corvane.log_text("sendmail")[-2000:])
    if postfix is not None:
        log("postfix queue (tail):\n" + postfix.queue_text())


def main(argv):
    if len(argv) == 3 and argv[1] == "--sink":
        run_sink(int(argv[2]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messages", type=int, default=5000, help="messages per round (1..20000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per server (1..20)")
    parser.add_argument("--clients", type=int, default=8, help="parallel submitters (1..64)")
    parser.add_argument("--round-timeout", type=float, default=600,
                        help="seconds one server may take for one round")
    parser.add_argument("--bin", default=os.environ.get("CORVANE_BIN")
                        or os.path.join(REPO, "build", "bin", "corvane"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args(argv[1:])
    args.messages = max(1, min(args.messages, 20000))
    args.rounds = max(1, min(args.rounds, 20))
    args.clients = max(1, min(args.clients, 64))
    if not os.access(args.bin, os.X_OK):
        log(f"no corvane binary at {args.bin} (build it first, or pass --bin)")
        return 2

    user = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
    work = tempfile.mkdtemp(prefix="corvane_relay_bench_")
    os.chmod(work, 0o755)
    sinks, corvane, postfix = [], None, None
    try:
        corvane_sink = Sink("corvane", work)
        sinks.append(corvane_sink)
        postfix_sink = Sink("postfix", work)
        sinks.append(postfix_sink)
        corvane = Corvane(os.path.abspath(args.bin), work, user, corvane_sink.port)
        corvane.start()
        postfix = Postfix(work, postfix_sink.port)
        postfix.start()
        messages = [message(n) for n in range(args.messages)]
        log(f"{args.messages} messages x {RCPTS} recipients per round, {args.clients} clients "
            f"(corvane 127.0.0.1:{corvane.port} -> sink :{corvane_sink.port}, "
            f"postfix 127.0.0.1:{postfix.port} -> sink :{postfix_sink.port})")
        servers = [("corvane", corvane.port, corvane_sink), ("postfix", postfix.port, postfix_sink)]
        ratios = []
        for r in range(args.rounds):
            log(f"round {r + 1}:")
            order = servers if r % 2 == 0 else servers[::-1]
            times = {}
            for name, port, sink in order:
                times[name] = relay_round(name, port, sink, messages, args.clients,
                                          args.round_timeout)
            ratio = times["postfix"] / times["corvane"]
            ratios.append(ratio)
            log(f"round {r + 1}: corvane {times['corvane']:.2f} s, postfix {times['postfix']:.2f} s,"
                f" ratio postfix/corvane {ratio:.2f}")
        log(f"median ratio postfix/corvane over {len(ratios)} rounds: "
            f"{statistics.median(ratios):.2f} (above 1: Corvane is faster)")
        return 0
    except Exception as e:  # noqa: BLE001 - reported with the servers' output
        report_failure(e, corvane, postfix)
        return 1
    finally:
        private_corvane.finish(work, args.keep, postfix, corvane, *sinks)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

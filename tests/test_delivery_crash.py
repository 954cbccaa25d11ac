"""Crash safety of local delivery: the server is killed (SIGKILL) at random
points while it delivers 200 queued messages, then restarted until the queue
is empty. Every message reaches its mailbox at least once and whole; a
duplicate (killed between the store and the spool file's removal) is
counted, never a loss."""

import glob
import os
import random
import signal
import stat
import threading
import time

from harness import Server, Workspace, wait_until
from test_delivery import DOMAIN, add_account, home, mess_files, rsnd_files, spool_file, write

STARTED = "Start all services successfully!"
COUNT = 200
ROUNDS = 15


def started_lines(ws):
    text = ""
    directory = ws.path("logs", "system")
    if os.path.isdir(directory):
        for name in os.listdir(directory):
            with open(os.path.join(directory, name), errors="replace") as f:
                text += f.read()
    return text.count(STARTED)


def start(ws):
    """The server on ws, once its start is complete (a stop is handled only
    then)."""
    before = started_lines(ws)
    server = Server(ws)
    assert wait_until(lambda: started_lines(ws) > before, 30), server.stderr()
    return server


def drain(ws, timeout):
    """Starts the server, lets it empty the queue and stops it."""
    with start(ws) as server:
        assert wait_until(lambda: not mess_files(ws) and not rsnd_files(ws), timeout), \
            (len(mess_files(ws)), len(rsnd_files(ws)))
        assert server.stop() == 0


def body(n):
    return f"Subject: msg-{n}\r\nFrom: <s@other.test>\r\n\r\n" + f"line {n}\r\n" * 200 + f"END-{n}\r\n"


def test_sigkill_during_delivery_loses_nothing():
    rng = random.Random(11)
    with Workspace() as ws:
        write(ws.path("conf", "domains.xml"),
              f'<domains><domain NAME="{DOMAIN}" DEFAULT="TRUE"/></domains>')
        add_account(ws, "alice")
        for d in ("0/0", "0/1", "1/0", "1/1"):
            for state in ("mess", "rsnd", "temp", "slog", "info", "cust", "froz"):
                os.makedirs(ws.path("spool", *d.split("/"), state), exist_ok=True)
        for n in range(COUNT):
            d = f"{n % 2}/{(n // 2) % 2}"
            write(ws.path("spool", *d.split("/"), "mess", f"{1000 + n}_1_qz"),
                  spool_file("s@other.test", ["alice@demo.test"], body(n)))
        deadline = time.time() + 120
        rounds = []
        for _ in range(ROUNDS):
            if not mess_files(ws) or time.time() > deadline:
                break
            # Kill while delivering: after a random number of further files left mess.
            remaining = len(mess_files(ws))
            target = remaining - rng.randint(1, 25)
            server = Server(ws)
            wait_until(lambda: len(mess_files(ws)) <= target, 10, step=0.002)
            server.stop(sig=signal.SIGKILL)
            server.close()
            rounds.append(len(mess_files(ws)))
        drain(ws, 60)

        seen = {}
        for path in glob.glob(os.path.join(home(ws, "alice"), "Maildir", "new", "*")):
            with open(path, "rb") as f:
                data = f.read()
            subject = data.split(b"Subject: msg-", 1)[1].split(b"\r\n", 1)[0]
            n = int(subject)
            assert data.endswith(body(n).encode()), f"truncated copy of message {n}"
            seen[n] = seen.get(n, 0) + 1
        missing = [n for n in range(COUNT) if n not in seen]
        assert not missing, missing
        duplicates = sum(c - 1 for c in seen.values())
        print(f"queued after each SIGKILL: {rounds}; duplicates: {duplicates}")
        # Message numbers stay unique even across the crashes.
        numbers = []
        for path in glob.glob(os.path.join(home(ws, "alice"), "Maildir", "new", "*")):
            with open(path, "rb") as f:
                numbers.append(f.read(5)[1:])
        assert len(set(numbers)) == len(numbers)


def test_sigkill_while_delivering_acknowledged_smtp_messages():
    """Messages acknowledged over SMTP (250 after DATA) survive SIGKILLs that
    hit while earlier ones are being delivered."""
    import smtplib
    from smtp_client import make_spec

    rng = random.Random(7)
    with Workspace(make_spec()) as ws:
        acked = []
        deadline = time.time() + 120
        n = 0
        while n < COUNT and time.time() < deadline:
            server = start(ws)
            batch = rng.randint(10, 40)
            kill_after = rng.randint(1, batch)
            try:
                with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
                    for i in range(batch):
                        if n >= COUNT:
                            break
                        client.sendmail("s@other.test", ["demo@demo.test"], body(n).encode())
                        acked.append(n)
                        n += 1
                        if i + 1 == kill_after:
                            break
            except (smtplib.SMTPException, OSError):
                pass  # a message not acknowledged may be lost; it is not counted
            time.sleep(rng.uniform(0, 0.05))
            server.stop(sig=signal.SIGKILL)
            server.close()
        assert len(acked) == COUNT
        drain(ws, 60)
        seen = {}
        for path in glob.glob(ws.path("accounts", "demo.test", "demo", "Maildir", "new", "*")):
            with open(path, "rb") as f:
                data = f.read()
            number = int(data.split(b"Subject: msg-", 1)[1].split(b"\r\n", 1)[0])
            assert data.endswith(body(number).encode()), f"truncated copy of message {number}"
            seen[number] = seen.get(number, 0) + 1
        missing = [k for k in acked if k not in seen]
        assert not missing, missing
        print(f"SMTP crash test: {sum(c - 1 for c in seen.values())} duplicates")


SESSIONS = 32


def test_sigkill_while_32_sessions_deliver_into_one_mailbox():
    """32 SMTP sessions send into one mailbox while deliveries of the earlier
    messages run; SIGKILL hits at a random moment, several times. Every
    message that got its 250 is afterwards in the mailbox, whole, and the
    stored copies carry distinct message numbers."""
    import smtplib
    import threading
    from smtp_client import make_spec

    rng = random.Random(32)
    with Workspace(make_spec(MAX_SMTP_THREADS=SESSIONS + 8)) as ws:
        acked, lock = [], threading.Lock()
        counter = iter(range(1_000_000))
        deadline = time.time() + 90
        for _ in range(3):
            server = start(ws)
            stop = threading.Event()

            def session():
                try:
                    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
                        for _ in range(60):  # bounded per session and round
                            if stop.is_set():
                                return
                            with lock:
                                n = next(counter)
                            client.sendmail("s@other.test", ["demo@demo.test"], body(n).encode())
                            with lock:
                                acked.append(n)
                except (smtplib.SMTPException, OSError):
                    pass  # unacknowledged messages may be lost; they are not counted

            threads = [threading.Thread(target=session) for _ in range(SESSIONS)]
            for t in threads:
                t.start()
            target = len(acked) + rng.randint(100, 400)
            wait_until(lambda: len(acked) >= target, 15, step=0.005)
            server.stop(sig=signal.SIGKILL)
            stop.set()
            for t in threads:
                t.join(15)
            server.close()
            if time.time() > deadline:
                break
        assert len(acked) >= 100
        drain(ws, 90)
        seen, numbers = {}, []
        for path in glob.glob(ws.path("accounts", "demo.test", "demo", "Maildir", "new", "*")):
            with open(path, "rb") as f:
                data = f.read()
            number = int(data.split(b"Subject: msg-", 1)[1].split(b"\r\n", 1)[0])
            assert data.endswith(body(number).encode()), f"truncated copy of message {number}"
            seen[number] = seen.get(number, 0) + 1
            numbers.append(data[1:5])
        missing = sorted(k for k in acked if k not in seen)
        assert not missing, missing
        assert len(set(numbers)) == len(numbers), "a message number was given twice"
        print(f"32-session crash test: {len(acked)} acknowledged, "
              f"{sum(c - 1 for c in seen.values())} duplicates")


def being_written(ws):
    """Queue files a writer made and has not committed (the sticky bit marks
    them); os.stat races with the server's own removals, so a vanished file
    is skipped."""
    found = []
    for path in mess_files(ws):
        try:
            if os.stat(path).st_mode & stat.S_ISVTX:
                found.append(path)
        except FileNotFoundError:
            pass
    return found


def test_sigkill_between_spool_file_creation_and_commit():
    """The server is killed while the spool file of a large message is still
    being written (made, not committed): that message got no 250, and after
    the restart it is not delivered and its file is gone. The message that
    got its 250 just before, in the same session, is delivered."""
    from smtp_client import Raw, make_spec

    big = "Subject: msg-big\r\nFrom: <s@other.test>\r\n\r\n" + ("b" * 998 + "\r\n") * 24000
    with Workspace(make_spec()) as ws:
        acked, hit = [], None
        for attempt in range(5):  # the window is a fraction of a second: bounded retries
            server = start(ws)
            client = Raw(ws.spec.smtp_port, timeout=60)
            client.reply()
            client.cmd("EHLO crash.test")
            for text, number in ((body(attempt), attempt), (big, None)):
                assert client.cmd("MAIL FROM:<s@other.test>")[0].startswith("250")
                assert client.cmd("RCPT TO:<demo@demo.test>")[0].startswith("250")
                assert client.cmd("DATA")[0].startswith("354")
                if number is not None:
                    assert client.cmd(text + ".")[0].startswith("250")
                    acked.append(number)
            replies = []
            sender = threading.Thread(target=lambda: replies.append(client.cmd(big + ".")))
            sender.start()
            seen = wait_until(lambda: being_written(ws), 30, step=0.001)
            server.stop(sig=signal.SIGKILL)
            server.close()
            sender.join(60)
            client.close()
            left = being_written(ws)
            if seen and left:
                hit = (replies, left)
                break
        assert hit, "no kill landed between the creation and the commit"
        replies, left = hit
        assert not replies or not replies[0] or not replies[0][0].startswith("250"), replies

        drain(ws, 60)
        assert not [p for p in left if os.path.exists(p)]
        subjects = []
        for path in glob.glob(ws.path("accounts", "demo.test", "demo", "Maildir", "new", "*")):
            with open(path, "rb") as f:
                subjects.append(f.read().split(b"Subject: msg-", 1)[1].split(b"\r\n", 1)[0])
        # Only a large message of an earlier attempt, which the kill missed, may be there.
        assert subjects.count(b"big") <= attempt
        assert sorted(int(s) for s in subjects if s != b"big") == acked

"""The LOCALMAIL drop queue on the real server: files dropped into
spool/local are delivered whole and once, a file still being written (over
7 s) only after it is complete, a name beginning with "." only after it is
renamed, and a broken file stays where it is with an error line."""

import glob
import os
import threading
import time

import harness
from harness import wait_until
from smtp_client import smtp_server


def drop_path(ws, name):
    return ws.path("spool", "local", name)


def envelope(subject):
    return (b"SEND TYPE: normal\r\nMAIL FROM:<app@elsewhere.test>\r\n"
            b"RCPT TO:<demo@demo.test>\r\n\r\n"
            b"From: app@elsewhere.test\r\nSubject: " + subject.encode() + b"\r\n\r\n")


def stored(ws):
    out = []
    for path in glob.glob(ws.path("accounts", "demo.test", "demo", "Maildir", "new", "*")):
        with open(path, "rb") as f:
            out.append(f.read())
    return out


def subjects(ws):
    found = []
    for data in stored(ws):
        for line in data.split(b"\r\n"):
            if line.startswith(b"Subject: "):
                found.append(line[9:].decode())
                break
    return sorted(found)


def write_slowly(path, chunks, seconds):
    with open(path, "wb") as f:
        f.write(envelope("slow"))
        for i in range(chunks):
            f.write(b"line %d of the slow message\r\n" % i)
            f.flush()
            time.sleep(seconds / chunks)


def test_drop_files_are_delivered_whole_and_once():
    with smtp_server() as (ws, server):
        assert "Starting Localmail module" in server.log_text()
        slow = threading.Thread(target=write_slowly, args=(drop_path(ws, "slow.msg"), 7, 7.0))
        slow.start()
        for i in range(3):
            with open(drop_path(ws, f"quick{i}.msg"), "wb") as f:
                f.write(envelope(f"quick {i}") + b"body\r\n")
        with open(drop_path(ws, ".partial"), "wb") as f:
            f.write(envelope("renamed") + b"body\r\n")
        with open(drop_path(ws, "broken.msg"), "wb") as f:
            f.write(b"no envelope here\r\n")
        slow.join()
        assert wait_until(lambda: len(stored(ws)) == 4, 40), server.log_text("localmail")
        assert os.path.exists(drop_path(ws, ".partial"))
        os.rename(drop_path(ws, ".partial"), drop_path(ws, "renamed.msg"))
        assert wait_until(lambda: len(stored(ws)) == 5, 30), server.log_text("localmail")
        time.sleep(8)  # more passes: nothing is delivered twice
        assert subjects(ws) == ["quick 0", "quick 1", "quick 2", "renamed", "slow"]
        (slow_copy,) = [m for m in stored(ws) if b"Subject: slow\r\n" in m]
        assert all(b"line %d of the slow message\r\n" % i in slow_copy for i in range(7))
        assert sorted(os.listdir(ws.path("spool", "local"))) == ["broken.msg"]
        assert 'error ( "' in server.log_text("localmail")

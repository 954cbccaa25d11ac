"""The spool queue on the real binary: the start builds the spool tree, and
files left in mess and rsnd by an earlier run are queued again, rsnd files
with the attempts their send log records; uncommitted temp files and stale
rewrite copies are settled."""

import os
import time

import pytest

from harness import Server, Workspace

STARTED = "Start all services successfully!"


def spool_text(rcpt):
    return ("h;127.0.0.1;demo.test;127.0.0.1;date;test\r\ndemo.test\r\nX1\r\n"
            f"MAIL FROM:<s@demo.test>\r\nRCPT TO:<{rcpt}>\r\n<<MAIL-DATA>>\r\n"
            "Subject: t\r\n\r\nbody\r\n")


def put(ws, relative, text):
    path = ws.path("spool", *relative.split("/"))
    with open(path, "w", newline="") as f:
        f.write(text)
    return path


@pytest.fixture
def ws():
    with Workspace() as workspace:
        yield workspace


def test_restart_reloads_mess_and_rsnd_with_attempts(ws):
    with Server(ws) as server:
        assert server.wait_for_log(STARTED)
        assert server.wait_for_log("Starting Queue module")
        for d in ("0/0", "0/1", "1/0", "1/1"):
            for state in ("mess", "rsnd", "info", "temp", "slog", "cust", "froz"):
                assert os.path.isdir(ws.path("spool", *d.split("/"), state)), (d, state)
        assert server.stop() == 0

    now = int(time.time())
    mess = put(ws, "0/1/mess/100_1_qz", spool_text("a@remote.test"))
    rsnd = put(ws, "1/0/rsnd/200_1_qz", spool_text("b@remote.test"))
    slog = put(ws, "1/0/slog/200_1_qz", "".join(f"[PeekTime] {now - i}\r\n" for i in (30, 20, 10)))
    temp = put(ws, "1/1/temp/300_1_qz", "half written")
    stale = put(ws, "0/1/mess/100_1_qz.flush", "stale copy")
    lone = put(ws, "1/1/mess/400_1_qz.flush", spool_text("c@remote.test"))

    with Server(ws) as server:
        assert server.wait_for_log(STARTED)
        root = ws.path("spool") + "/"
        for line in (f"load mess queue files number:1 path:{root}0/1",
                     f"load mess queue files number:1 path:{root}1/1",
                     f"load resend queue files number:1 path:{root}1/0",
                     f"resend queue file '{rsnd}' attempts:3"):
            assert server.wait_for_log(line, module="queue", timeout=5), line
        assert server.stop() == 0

    # A reloaded message may have had its first (failed) delivery attempt
    # meanwhile: it is then waiting in rsnd, unchanged.
    def settled(path):
        deferred = path.replace(os.sep + "mess" + os.sep, os.sep + "rsnd" + os.sep)
        return path if os.path.exists(path) else deferred

    with open(settled(mess), newline="") as f:
        assert f.read() == spool_text("a@remote.test")
    assert os.path.exists(rsnd) and os.path.exists(slog)
    assert not os.path.exists(temp)
    assert not os.path.exists(stale)
    assert not os.path.exists(lone)
    with open(settled(lone[:-len(".flush")]), newline="") as f:
        assert f.read() == spool_text("c@remote.test")

"""Relay probes and SMTP smuggling against the real server.

An unauthenticated client outside every relay rule tries the classic ways
of getting mail queued for a remote host: source routes, "%" and "!" paths,
quoted local parts holding "@", trailing dots, address literals, upper
case, "@@". Each recipient is refused or delivered to the local account,
and nothing is left queued for a remote host.

Inside DATA only CR LF "." CR LF ends the message: a "." after a bare LF
or a bare CR is data, so the commands behind it never run as a second
transaction, and the stored message is dot-stuffed when POP3 sends it.
"""

import os
import socket

import pytest

from harness import wait_until
from smtp_client import Raw, smtp_server, spool_files

REFUSED, LOCAL = "refused", "local"

# (RCPT TO argument, outcome)
RELAY_PROBES = [
    ("<victim@elsewhere.test>", REFUSED),
    ("<@example.test:victim@elsewhere.test>", REFUSED),
    ("<@x,victim@elsewhere.test>", REFUSED),
    ("<@demo.test,@example.test:victim@elsewhere.test>", REFUSED),
    ("<@demo.test:victim@elsewhere.test>", REFUSED),
    ("<@demo.test>", REFUSED),
    ("<@elsewhere.test:demo@demo.test>", LOCAL),
    ("<victim%elsewhere.test@demo.test>", REFUSED),
    ("<victim%elsewhere.test>", REFUSED),
    ("<elsewhere.test!victim@demo.test>", REFUSED),
    ("<elsewhere.test!victim>", REFUSED),
    ('<"victim@elsewhere.test">', REFUSED),
    ('<"victim@elsewhere.test"@demo.test>', REFUSED),
    ('<"victim%elsewhere.test"@demo.test>', REFUSED),
    ("<victim@elsewhere.test.>", REFUSED),
    ("<victim@demo.test.>", REFUSED),
    ("<victim@[192.0.2.1]>", REFUSED),
    ("<victim@[127.0.0.1]>", REFUSED),
    ("<demo@[127.0.0.1]>", REFUSED),
    ("<VICTIM@ELSEWHERE.TEST>", REFUSED),
    ("<DEMO@DEMO.TEST>", LOCAL),
    ("<victim@@elsewhere.test>", REFUSED),
    ("<@@elsewhere.test>", REFUSED),
    ("<victim@elsewhere.test@demo.test>", REFUSED),
    ("<demo@demo.test,victim@elsewhere.test>", REFUSED),
    ("<demo@demo.test:@x:victim@elsewhere.test>", REFUSED),
    ("victim@elsewhere.test", REFUSED),
    ("<victim@elsewhere.test> NOTIFY=NEVER", REFUSED),
]


def maildir_messages(ws):
    new = ws.path("accounts", "demo.test", "demo", "Maildir", "new")
    found = []
    for name in os.listdir(new):
        with open(os.path.join(new, name), "rb") as f:
            found.append(f.read())
    return found


def delivered(ws, marker):
    return [m for m in maildir_messages(ws) if marker in m]


@pytest.fixture(scope="module")
def served():
    with smtp_server() as running:
        yield running


@pytest.mark.parametrize("rcpt,outcome", RELAY_PROBES, ids=[p[0] for p in RELAY_PROBES])
def test_relay_probe_is_refused_or_local(served, rcpt, outcome):
    ws, server = served
    raw = Raw(ws.spec.smtp_port)
    raw.reply()
    assert raw.cmd("HELO probe.test") == ["250 demo.test"]
    assert raw.cmd("MAIL FROM:<probe@out.test>") == ["250 OK"]
    reply = raw.cmd("RCPT TO:" + rcpt)
    assert len(reply) == 1, reply
    if outcome == REFUSED:
        assert reply[0][:1] in ("4", "5"), (rcpt, reply)
        assert raw.cmd("DATA") == ["503 Bad sequence of commands"]
        raw.close()
        return
    assert reply == ["250 OK"], (rcpt, reply)
    marker = ("probe " + rcpt).encode()
    assert raw.cmd("DATA")[0].startswith("354")
    raw.send(b"Subject: " + marker + b"\r\n\r\nbody\r\n.\r\n")
    assert raw.reply()[0].startswith("250 OK S")
    assert raw.cmd("QUIT")[0].startswith("221")
    assert wait_until(lambda: delivered(ws, marker), 20), rcpt


def test_nothing_is_left_queued_for_a_remote_host(served):
    ws, server = served
    for rcpt, outcome in RELAY_PROBES:
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        raw.cmd("HELO probe.test")
        raw.cmd("MAIL FROM:<probe@out.test>")
        if raw.cmd("RCPT TO:" + rcpt) == ["250 OK"] and raw.cmd("DATA")[0].startswith("354"):
            raw.send(b"Subject: sweep\r\n\r\nbody\r\n.\r\n")
            raw.reply()
        raw.cmd("QUIT")
        raw.close()
    # Local mail leaves the spool once delivered; a remote recipient stays.
    assert wait_until(lambda: not spool_files(ws), 20), [
        open(p, "rb").read()[:400] for p in spool_files(ws)]


# The bytes that follow the body's first line; none of them ends the data.
SMUGGLE_ROWS = [b"\n.\r\n", b"\n.\n", b"\r.\n", b"\r\n.\n", b"\r.\r\n", b"\n.\r"]

SMUGGLED = (b"MAIL FROM:<evil@out.test>\r\nRCPT TO:<demo@demo.test>\r\nDATA\r\n"
            b"Subject: smuggled\r\n\r\nsecond transaction\r\n")


def pop3_retr_all(port):
    """The raw bytes of RETR 1 .. n for the demo account, each up to its
    CR LF "." CR LF, and the bytes that came after the last one."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    buf = b""

    def until(end):
        nonlocal buf
        while end not in buf:
            data = sock.recv(65536)
            assert data, buf
            buf += data
        head, buf = buf.split(end, 1)
        return head

    until(b"\r\n")
    for command in (b"USER demo@demo.test", b"PASS demo"):
        sock.sendall(command + b"\r\n")
        assert until(b"\r\n").startswith(b"+OK")
    sock.sendall(b"STAT\r\n")
    count = int(until(b"\r\n").split()[1])
    messages = []
    for n in range(1, count + 1):
        sock.sendall(b"RETR %d\r\n" % n)
        assert until(b"\r\n").startswith(b"+OK")
        messages.append(until(b"\r\n.\r\n"))
    sock.sendall(b"QUIT\r\n")
    until(b"\r\n")
    sock.close()
    return messages


@pytest.mark.parametrize("row", SMUGGLE_ROWS, ids=[repr(r) for r in SMUGGLE_ROWS])
def test_only_crlf_dot_crlf_ends_data(row):
    with smtp_server() as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        raw.cmd("HELO out.test")
        assert raw.cmd("MAIL FROM:<a@out.test>") == ["250 OK"]
        assert raw.cmd("RCPT TO:<demo@demo.test>") == ["250 OK"]
        assert raw.cmd("DATA")[0].startswith("354")
        raw.send(b"Subject: first\r\n\r\nbefore" + row + SMUGGLED + b".\r\n")
        # One message: its 250, then QUIT's 221; no reply of a second MAIL.
        reply = raw.reply()
        assert len(reply) == 1 and reply[0].startswith("250 OK S"), reply
        assert raw.cmd("QUIT")[0].startswith("221"), row
        assert raw.closed()
        assert wait_until(lambda: maildir_messages(ws), 20)
        stored = maildir_messages(ws)
        assert len(stored) == 1, stored
        assert b"before" in stored[0] and b"second transaction" in stored[0]
        # POP3 sends it as one message: the "." after the bare line end is
        # stuffed, so CR LF "." CR LF comes only at its real end.
        messages = pop3_retr_all(ws.spec.pop3_port)
        assert len(messages) == 1
        assert messages[0].endswith(b"second transaction"), messages[0][-80:]

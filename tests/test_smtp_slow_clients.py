"""Clients that drip bytes: the SMTP server cuts them off with a 421 and a
log line instead of keeping a worker for them.

A command line must be complete within SMTP_READCMD_TIMEOUT however its
bytes come, and the data of DATA must keep 500 bytes a second once the
first read time-out (STD_SMTP_TIMEOUT) is used up. A client that keeps the
rate is served. Every drip is bounded in bytes and seconds.
"""

import time

import pytest

from smtp_client import Raw, smtp_server

TIMED_OUT = "421 demo.test timeout exceeded, closing transmission channel"


@pytest.fixture(scope="module")
def quick():
    with smtp_server(STD_SMTP_TIMEOUT=2, SMTP_READCMD_TIMEOUT=2,
                     SMTP_NOAUTH_IPS="127.0.0.1") as running:
        yield running


def drip(raw, data, pause, limit):
    """Sends data a piece at a time until the server answers or closes, at
    most limit seconds; the seconds it took."""
    start = time.monotonic()
    raw.sock.settimeout(pause)
    for i in range(len(data)):
        if time.monotonic() - start > limit:
            break
        raw.send(data[i:i + 1])
        try:
            got = raw.sock.recv(4096)
        except (TimeoutError, OSError):
            continue
        raw.buf += got
        break
    return time.monotonic() - start


def open_data(port):
    raw = Raw(port)
    raw.reply()
    raw.cmd("HELO slow.test")
    assert raw.cmd("MAIL FROM:<a@out.test>") == ["250 OK"]
    assert raw.cmd("RCPT TO:<demo@demo.test>") == ["250 OK"]
    assert raw.cmd("DATA")[0].startswith("354")
    return raw


# (what drips, bytes per send, pause between sends, seconds until the cut)
DRIPS = [
    ("command line, a byte a second", "command", b"NOOP " + b"x" * 60, 1.0, (1.5, 4.5)),
    ("command line without end, fast", "command", b"y" * 2_000_000, 0.0005, (1.5, 6)),
    ("DATA, a byte a second", "data", b"z" * 60, 1.0, (1.5, 4.5)),
]


@pytest.mark.parametrize("name,where,data,pause,window", DRIPS, ids=[d[0] for d in DRIPS])
def test_drip_is_cut_off_with_421(quick, name, where, data, pause, window):
    ws, server = quick
    if where == "command":
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
    else:
        raw = open_data(ws.spec.smtp_port)
    if pause >= 0.01:
        took = drip(raw, data, pause, 15)
    else:
        # As fast as the socket takes it, in chunks.
        start = time.monotonic()
        raw.sock.settimeout(0.2)
        while time.monotonic() - start < 15 and not raw.buf:
            raw.send(data[:65536])
            try:
                raw.buf += raw.sock.recv(4096)
            except (TimeoutError, OSError):
                pass
        took = time.monotonic() - start
    raw.sock.settimeout(5)
    reply = raw.line()
    # A server that closes on unread bytes resets the connection, which may
    # overtake its reply; the log line still tells.
    assert reply == TIMED_OUT or (reply is None and pause < 0.01), (name, raw.buf)
    assert raw.closed()
    assert window[0] <= took <= window[1], took
    assert server.wait_for_log("read timeout", module="smtp")


def test_a_client_that_keeps_the_rate_is_served(quick):
    ws, server = quick
    raw = open_data(ws.spec.smtp_port)
    # 5 seconds at about 2,000 bytes a second: well past the first read
    # time-out, but above the minimum rate all the way.
    line = b"x" * 198 + b"\r\n"
    raw.send(b"Subject: steady\r\n\r\n")
    for _ in range(50):
        raw.send(line)
        time.sleep(0.1)
    raw.send(b".\r\n")
    assert raw.reply()[0].startswith("250 OK S")
    assert raw.cmd("QUIT")[0].startswith("221")

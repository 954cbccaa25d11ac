"""Mail for a served domain from an untrusted client: a local account takes
mail without relaying rights, other addresses need them, and a sender that
claims a local account gains nothing by it.
"""

import os
import re
import smtplib

import pytest

from harness import wait_until
from smtp_client import Raw, smtp_server, spooled

EHLO_LINES = [b"demo.test", b"VRFY", b"ETRN", b"8BITMIME", b"AUTH LOGIN PLAIN CRAM-MD5",
              b"SIZE 104857600"]


@pytest.fixture(scope="module")
def served():
    with smtp_server(SMTP_ALLOW_VRFY="true") as running:
        yield running


def test_message_to_a_local_account(served):
    ws, server = served
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        code, text = client.ehlo("out.test")
        assert code == 250 and text.split(b"\n") == EHLO_LINES
        client.mail("someone@out.test")
        client.rcpt("demo@demo.test")
        code, text = client.data(b"From: someone@out.test\r\nSubject: local\r\n\r\nhello demo\r\n")
        assert code == 250 and re.fullmatch(rb"OK S[0-9A-F]+", text)
    local_id = text.split()[1]
    new = ws.path("accounts", "demo.test", "demo", "Maildir", "new")

    def delivered():
        for name in os.listdir(new):
            with open(os.path.join(new, name), "rb") as f:
                data = f.read()
            if b"\tid " + local_id + b";" in data:
                return data
        return None

    data = wait_until(delivered, 20)
    assert data is not None
    assert b"\tby demo.test([127.0.0.1]) with SMTP\r\n" in data
    assert b"X-QZ: 127.0.0.1;out.test;127.0.0.1;demo.test;someone@out.test;demo@demo.test;remote\r\n" in data
    assert data.endswith(b"From: someone@out.test\r\nSubject: local\r\n\r\nhello demo\r\n")


RCPT_CASES = [
    # (sender, recipient, reply)
    ("someone@out.test", "DEMO@demo.test", "250 OK"),
    ("someone@out.test", "nobody@demo.test", "504 Server only service for allowed user"),
    ("someone@out.test", "x@remote.test", "504 Server only service for allowed user"),
    # Claiming the local account as sender opens no relay.
    ("demo@demo.test", "x@remote.test", "504 Server only service for allowed user"),
    ("someone@out.test", "../etc@demo.test", "504 Server only service for allowed user"),
]


@pytest.mark.parametrize("sender,rcpt,reply", RCPT_CASES)
def test_recipient_decisions(served, sender, rcpt, reply):
    ws, server = served
    raw = Raw(ws.spec.smtp_port)
    raw.reply()
    raw.cmd("HELO out.test")
    assert raw.cmd(f"MAIL FROM:<{sender}>") == ["250 OK"]
    assert raw.cmd(f"RCPT TO:<{rcpt}>") == [reply]
    raw.close()


def test_vrfy(served):
    ws, server = served
    raw = Raw(ws.spec.smtp_port)
    raw.reply()
    assert raw.cmd("VRFY demo@demo.test") == ["250 demo <demo@demo.test>"]
    assert raw.cmd("VRFY ghost@demo.test") == ["550 String does not match anything"]
    assert raw.cmd("VRFY demo") == ["501 Syntax error in parameters or arguments"]
    raw.close()


def fill_mailbox(ws):
    """Gives demo a 1 KB quota and a stored message larger than that."""
    home = ws.path("accounts", "demo.test", "demo")
    path = os.path.join(home, "account.xml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("<max_mailbox_size>-1</max_mailbox_size>",
                             "<max_mailbox_size>1</max_mailbox_size>"))
    with open(os.path.join(home, "Maildir", "new", "1.stored"), "wb") as f:
        f.write(b"x" * 4096)


@pytest.mark.parametrize("process,reply", [("", "532 Mailbox full"),
                                           ("SENDNOTES", "250 OK")])
def test_full_mailbox(process, reply):
    settings = {"SMTP_RCPTFULL_PROCESS": process} if process else {}
    with smtp_server(prepare=fill_mailbox, **settings) as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        raw.cmd("HELO out.test")
        assert raw.cmd("MAIL FROM:<someone@out.test>") == ["250 OK"]
        assert raw.cmd("RCPT TO:<demo@demo.test>") == [reply]
        raw.close()


@pytest.mark.parametrize("process", ["REJECT", "MODIFY"])
def test_from_rewriting(process):
    with smtp_server(SMTP_FROM_MAILFROM_PROCESS=process,
                     SMTP_NOAUTH_IPS="127.0.0.1") as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        raw.cmd("HELO out.test")
        for from_header, expect in [("From: Demo <DEMO@demo.test>", "250 OK S"),
                                    ("From: other@elsewhere.test", None)]:
            assert raw.cmd("MAIL FROM:<demo@demo.test>") == ["250 OK"]
            assert raw.cmd("RCPT TO:<r@remote.test>") == ["250 OK"]
            assert raw.cmd("DATA")[0].startswith("354")
            raw.send(f"{from_header}\r\nSubject: s\r\n\r\nbody\r\n.\r\n")
            reply = raw.reply()
            if expect is None and process == "REJECT":
                assert reply == ["451 mail is rejected by CustomProcess"]
                continue
            assert reply[0].startswith("250 OK S"), reply
            data = spooled(ws, reply[0].split()[2].encode())
            expected_from = from_header if expect else "From: demo@demo.test"
            assert data.endswith(f"{expected_from}\r\nSubject: s\r\n\r\nbody\r\n".encode()), data
        raw.close()

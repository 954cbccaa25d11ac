"""A message sent with smtplib to a local account is stored in its
Maildir/new: preamble, Return-Path, Delivered-To, the server's Received and
X-QZ lines, then the message byte for byte; the spool file is gone and
usedspace counts the stored file."""

import glob
import os
import re
import smtplib
import struct

import corvane_root
from harness import wait_until
from smtp_client import Raw, smtp_server, spool_files

MESSAGE = (b"From: Alice <alice@client.test>\r\nTo: demo@demo.test\r\n"
           b"Subject: delivered\r\n\r\nfirst line\r\n.leading dot\r\n\r\nlast line\r\n")


def test_smtplib_message_reaches_the_mailbox():
    with smtp_server() as (ws, server):
        with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
            client.ehlo("localhost")
            client.sendmail("alice@client.test", ["demo@demo.test"], MESSAGE)
        new = ws.path("accounts", "demo.test", "demo", "Maildir", "new")
        assert wait_until(lambda: glob.glob(os.path.join(new, "*")), 20), server.stderr()
        assert wait_until(lambda: not spool_files(ws), 10)
        (path,) = glob.glob(os.path.join(new, "*"))
        with open(path, "rb") as f:
            data = f.read()
        assert data[:30] == b"N" + struct.pack("<I", 1) + b"\r\nR\r\n-----\r\n--------\r\n.\r\n"
        m = re.match(rb"Return-Path: <alice@client\.test>\r\nDelivered-To: demo@demo\.test\r\n"
                     rb"(Received: from [^\r]*\r\n(\t[^\r]*\r\n)+)X-QZ: [^\r]*\r\n(.*)$",
                     data[30:], re.S)
        assert m, data[:400]
        assert m.group(3) == MESSAGE
        with open(ws.path("accounts", "demo.test", "demo", "usedspace"), "rb") as f:
            assert struct.unpack("<qq", f.read(16)) == (len(data), 1)


def test_every_address_of_a_rcpt_line_is_delivered():
    """RCPT TO naming several paths, after a RCPT TO of one: each of the three
    accounts gets its own copy."""
    accounts = ["ann", "bob", "cat"]

    def add_accounts(ws):
        ws.spec.domains[0].accounts += [corvane_root.Account(a, a) for a in accounts]
        corvane_root.directories(ws.root, ws.spec)

    with smtp_server(add_accounts) as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        assert raw.reply()[0].startswith("220")
        for line, reply in [("HELO client.test", "250 demo.test"),
                            ("MAIL FROM:<alice@client.test>", "250 OK"),
                            ("RCPT TO:<ann@demo.test>", "250 OK"),
                            ("RCPT TO:<bob@demo.test>,<cat@demo.test>", "250 OK"),
                            ("DATA", "354 Start mail input; end with <CRLF>.<CRLF>")]:
            assert raw.cmd(line) == [reply], line
        assert raw.cmd("Subject: three\r\n\r\nfor three\r\n.")[0].startswith("250 OK S")
        raw.cmd("QUIT")
        raw.close()

        def delivered(user):
            files = glob.glob(ws.path("accounts", "demo.test", user, "Maildir", "new", "*"))
            return files[0] if len(files) == 1 else None

        for user in accounts:
            path = wait_until(lambda: delivered(user), 20)
            assert path, (user, server.stderr())
            with open(path, "rb") as f:
                data = f.read()
            assert f"Delivered-To: {user}@demo.test\r\n".encode() in data
            assert b"Subject: three\r\n" in data and data.endswith(b"\r\n\r\nfor three\r\n")

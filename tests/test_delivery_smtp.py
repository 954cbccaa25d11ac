"""A message sent with smtplib to a local account is stored in its
Maildir/new: preamble, Return-Path, Delivered-To, the server's Received and
X-QZ lines, then the message byte for byte; the spool file is gone and
usedspace counts the stored file."""

import glob
import os
import re
import smtplib
import struct

from harness import wait_until
from smtp_client import smtp_server, spool_files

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

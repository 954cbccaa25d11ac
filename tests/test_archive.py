"""The mail archive on the real server: with ARCHIVE_ENABLE on, a message
delivered locally is appended once to archive/data/*.arcdata and indexed in
the companion .arcdig file."""

import glob
import smtplib

from harness import wait_until
from smtp_client import smtp_server


def archive_on(ws):
    path = ws.path("conf", "server.xml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("<SMTPSERVER>",
                             "<ARCHIVE><ARCHIVE_ENABLE>TRUE</ARCHIVE_ENABLE></ARCHIVE><SMTPSERVER>", 1))


def test_delivered_mail_is_archived_once():
    with smtp_server(prepare=archive_on) as (ws, server):
        with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
            client.sendmail("alice@client.test", ["demo@demo.test"],
                            b"From: alice@client.test\r\nSubject: kept\r\n\r\narchived body\r\n")
        index = lambda: "".join(open(p, newline="").read() for p in glob.glob(ws.path("archive", "data", "*.arcdig")))
        assert wait_until(lambda: index().count("\r\n") == 1, 20), server.log_text("archive")
        (data_path,) = glob.glob(ws.path("archive", "data", "*.arcdata"))
        with open(data_path, "rb") as f:
            data = f.read()
        fields = index().strip().split(":")
        assert fields[0] == "0" and fields[1] == "demo@demo.test;" and fields[2] == "alice@client.test"
        start, end = int(fields[5]), int(fields[6])
        assert end == len(data)
        assert data[start:end].endswith(b"Subject: kept\r\n\r\narchived body\r\n")
        assert data.count(b"archived body") == 1

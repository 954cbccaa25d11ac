"""The mail archive on the real server: with ARCHIVE_ENABLE on, a message
delivered locally is appended once to archive/data/*.arcdata and indexed in
the companion .arcdig file."""

import glob
import smtplib

import pytest

import harness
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


def test_mail_sent_to_another_server_is_archived_once_across_retries():
    # Two recipients at another server: one taken at once, one refused for
    # now (4xx) and tried again. The message is archived once, as outgoing
    # mail (type 1) for both, before its first send.
    pytest.importorskip("aiosmtpd")
    from fake_mx import FakeMx
    from test_remote_delivery import Running, gateway_rule, spec_with, submit

    port = harness.free_port()
    with FakeMx("127.0.0.1", port) as mx:
        spec = spec_with(smtp={"SMTP_GATEWAYS": gateway_rule("remote.test", f"127.0.0.1:{port}")},
                         sendmail={"SMAIL_RETRY_TIMEOUT": "1"})


        with Running(spec, prepare=archive_on) as run:
            submit(spec.smtp_port, ["someone@remote.test", "temp@remote.test"])
            assert wait_until(mx.received, 20), run.log()
            # The refused recipient is asked again at least once.
            assert wait_until(lambda: mx.rcpts.count("temp@remote.test") >= 2, 30), run.log()
            index = "".join(open(p, newline="").read()
                            for p in glob.glob(run.ws.path("archive", "data", "*.arcdig")))
            assert index.count("\r\n") == 1, index
            fields = index.strip().split(":")
            assert fields[0] == "1", index
            assert fields[1] == "someone@remote.test;temp@remote.test;", index
            assert fields[2] == "demo@demo.test", index
            (data_path,) = glob.glob(run.ws.path("archive", "data", "*.arcdata"))
            with open(data_path, "rb") as f:
                data = f.read()
            start, end = int(fields[5]), int(fields[6])
            assert data[start:end].endswith(b"last line\r\n") and end == len(data)

"""Virus scanning on the real binary with a signature database of our own
(one .ndb line for the EICAR test string; nothing is downloaded).

Infected mail, inline, as a base64 attachment and zipped inside one, is
replaced in the recipient's "virus" folder by the notice ("[virus]" subject,
base64 text naming the virus), and the AV_VIRUSBOX account gets a copy; a
clean message is stored untouched in the inbox. Both stores are told to the
tcpserver receiver (tests/fake_tcpserver.py). A message from an account
of the same domain is not scanned while AV_ENABLE_IN_SAME_DOMAIN is off, and
with AV_ENABLE_SENDMAIL an infected message for another server is stopped
before it leaves.
"""

import base64
import glob
import io
import os
import smtplib
import zipfile
from email.message import EmailMessage

import pytest

from fake_tcpserver import FakeTcpServer
from harness import wait_until
from smtp_client import smtp_server, with_section

DOMAIN = "demo.test"
# The test string, in two halves so that this file is no sample itself.
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-"
         b"ANTIVIRUS-TEST-FILE!$H+H*")
SIGNATURE = "Eicar-Test-Signature"


def attachment_message(subject, name, data):
    msg = EmailMessage()
    msg["From"] = "someone@out.test"
    msg["To"] = f"demo@{DOMAIN}"
    msg["Subject"] = subject
    msg.set_content("see the attachment\n")
    msg.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    return msg.as_bytes().replace(b"\n", b"\r\n")


def zipped(data):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("inner/sample.com", data)
    return out.getvalue()


def plain(subject, body):
    return (f"From: someone@out.test\r\nTo: demo@{DOMAIN}\r\nSubject: {subject}\r\n\r\n"
            .encode() + body + b"\r\n")


INFECTED = [
    # (subject, message)
    ("inline", plain("inline", b"look: " + EICAR)),
    ("attached", attachment_message("attached", "sample.com", EICAR)),
    ("zipped", attachment_message("zipped", "sample.zip", zipped(EICAR))),
]


RECEIVER = None


def prepare(ws):
    with_section("TCPSERVER", "<TCPSERVER_ENABLE>true</TCPSERVER_ENABLE>"
                              "<TCPSERVER_IP>127.0.0.1</TCPSERVER_IP>"
                              f"<TCPSERVER_PORT>{RECEIVER.port}</TCPSERVER_PORT>")(ws)
    os.makedirs(ws.path("virusdb"), exist_ok=True)
    with open(ws.path("virusdb", "test.ndb"), "w") as f:
        f.write(f"{SIGNATURE}:0:*:{EICAR.hex()}\n")
    with_section("ANTIVIRUS",
                 "<AV_ENABLE>true</AV_ENABLE><AV_VIRUSBOX>vbox@demo.test</AV_VIRUSBOX>"
                 "<AV_ENABLE_IN_SAME_DOMAIN>false</AV_ENABLE_IN_SAME_DOMAIN>"
                 "<AV_ENABLE_SENDMAIL>true</AV_ENABLE_SENDMAIL>"
                 "<AV_FRESHDB_CHECKS>0</AV_FRESHDB_CHECKS>")(ws)


@pytest.fixture(scope="module")
def served():
    global RECEIVER
    RECEIVER = FakeTcpServer()
    try:
        with smtp_server(prepare, accounts=("vbox", "inner")) as running:
            yield running
    finally:
        RECEIVER.stop()


def told(ws, user, folder, subject):
    """The stored-message notice of the file with subject in folder."""
    for path in files(ws, user, folder):
        if f"Subject: {subject}\r\n".encode() in read(path):
            name = os.path.basename(path)
            line = f"*0\t{user}@{DOMAIN}\t{os.path.basename(folder)}\t{name}"
            return wait_until(lambda: line in RECEIVER.calls(), 15)
    return False


def send(ws, message, sender="someone@out.test", rcpt=f"demo@{DOMAIN}", login=None):
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        client.ehlo("out.test")
        if login:
            client.login(*login)
        client.sendmail(sender, [rcpt], message)


def files(ws, user, *where):
    return sorted(glob.glob(ws.path("accounts", DOMAIN, user, *where, "*")))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def with_subject(paths, subject):
    for p in paths:
        data = read(p)
        if f"Subject: {subject}\r\n".encode() in data:
            return data
    return None


def headers_and_body(stored):
    # The 30-byte preamble, then the stored message.
    head, _, body = stored[30:].partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body


def test_engine_loaded_at_start(served):
    ws, server = served
    assert "Starting to init antivirus" in server.log_text()
    assert server.wait_for_log("Loaded 1 signatures.", module="antivirus")


@pytest.mark.parametrize("subject,message", INFECTED, ids=[c[0] for c in INFECTED])
def test_infected_mail_becomes_the_notice(served, subject, message):
    ws, server = served
    send(ws, message)
    notice = wait_until(lambda: with_subject(files(ws, "demo", "Maildir", "virus"),
                                             f"[virus]{subject}"), 20)
    assert notice is not None, server.log_text("sendmail")
    assert notice[0:1] == b"N"
    head, body = headers_and_body(notice)
    assert b"X-Virus-Flag: YES" in head
    assert b"Content-Transfer-Encoding: base64" in head
    assert b'Content-Type: text/plain;charset="UTF-8"' in head
    text = base64.b64decode(body)
    assert text.startswith(b"the mail infeted by virus:\r\n" + SIGNATURE.encode()), text
    assert EICAR not in notice and base64.b64encode(EICAR) not in notice
    # Nothing of it reached the inbox; the virus box has its copy.
    assert with_subject(files(ws, "demo", "Maildir", "new"), subject) is None
    boxed = wait_until(lambda: with_subject(files(ws, "vbox", "virusbox"), f"[virus]{subject}"), 10)
    assert boxed is not None and boxed[0:1] == b"N"
    assert told(ws, "demo", os.path.join("Maildir", "virus"), f"[virus]{subject}")
    assert told(ws, "vbox", "virusbox", f"[virus]{subject}"), RECEIVER.calls()


def test_clean_mail_is_untouched(served):
    ws, server = served
    message = plain("clean", b"nothing to see here")
    send(ws, message)
    stored = wait_until(lambda: with_subject(files(ws, "demo", "Maildir", "new"), "clean"), 20)
    assert stored is not None
    assert stored.endswith(message)
    assert b"X-Virus-Flag" not in stored


def test_same_domain_sender_not_scanned(served):
    ws, server = served
    message = (f"From: demo@{DOMAIN}\r\nTo: inner@{DOMAIN}\r\nSubject: internal\r\n\r\n"
               .encode() + EICAR + b"\r\n")
    send(ws, message, sender=f"demo@{DOMAIN}", rcpt=f"inner@{DOMAIN}", login=("demo", "demo"))
    stored = wait_until(lambda: with_subject(files(ws, "inner", "Maildir", "new"), "internal"), 20)
    assert stored is not None and stored.endswith(message)


def test_infected_mail_stopped_before_sending(served):
    ws, server = served
    message = (f"From: demo@{DOMAIN}\r\nTo: x@remote.test\r\nSubject: outgoing\r\n\r\n"
               .encode() + EICAR + b"\r\n")
    send(ws, message, sender=f"demo@{DOMAIN}", rcpt="x@remote.test", login=("demo", "demo"))
    assert server.wait_for_log("check virus at sending mail", module="sendmail", timeout=20)
    boxed = wait_until(lambda: with_subject(files(ws, "vbox", "virusbox"), "[virus]outgoing"), 10)
    assert boxed is not None
    assert told(ws, "vbox", "virusbox", "[virus]outgoing")

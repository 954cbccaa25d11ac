"""ESMTP end to end with stock clients: Python's smtplib, curl and swaks send
mail through the real server, and the spool file each message became is
checked line by line and the message byte for byte.
"""

import re
import smtplib
import subprocess
import time

import pytest

from smtp_client import Raw, smtp_server, spool_files, spooled, wait_spool

MESSAGE = (b"From: Alice <alice@client.test>\r\n"
           b"To: bob@remote.test\r\n"
           b"Subject: spool check\r\n"
           b"\r\n"
           b"first line\r\n"
           b".leading dot\r\n"
           b"last line\r\n")

EHLO_LINES = [b"demo.test", b"VRFY", b"ETRN", b"8BITMIME", b"AUTH LOGIN PLAIN CRAM-MD5",
              b"SIZE 104857600"]


@pytest.fixture(scope="module")
def trusted():
    with smtp_server(SMTP_NOAUTH_IPS="127.0.0.1") as running:
        yield running


def parse_spool(data):
    """(envelope lines, Received and X-QZ lines, message bytes)."""
    head, rest = data.split(b"<<MAIL-DATA>>\r\n", 1)
    lines = head.split(b"\r\n")[:-1]
    received, rest = rest.split(b"\r\n\t", 1)[0], rest
    m = re.match(rb"(Received: from [^\r]*\r\n\tby [^\r]*\r\n\tid [^\r]*\r\n\t[^\r]*\r\n)"
                 rb"(X-QZ: [^\r]*\r\n)(.*)$", rest, re.S)
    assert m, rest[:300]
    return lines, m.group(1), m.group(2), m.group(3)


def test_smtplib_message_lands_in_the_spool(trusted):
    ws, server = trusted
    port = ws.spec.smtp_port
    with smtplib.SMTP("127.0.0.1", port, timeout=10) as client:
        code, text = client.ehlo("localhost")
        assert code == 250 and text.split(b"\n") == EHLO_LINES
        client.mail("alice@client.test")
        client.rcpt("bob@remote.test")
        client.rcpt("carol@remote.test")
        code, text = client.data(MESSAGE)
        assert code == 250 and re.fullmatch(rb"OK S[0-9A-F]+", text), text
    local_id = text.split()[1]
    assert wait_spool(ws, 1)
    data = spooled(ws, local_id)
    assert data is not None
    lines, received, qz, body = parse_spool(data)
    first = lines[0].split(b";")
    assert first[:4] == [b"client.test", b"127.0.0.1", b"demo.test", b"127.0.0.1"]
    assert re.fullmatch(rb"\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}", first[4])
    assert first[5] == b"[Corvane 4.3.0 (Win32/Ix86) ESMTP Server]"
    assert lines[1:] == [b"demo.test", local_id, b"mail FROM:<alice@client.test>",
                         b"ORGRCPT TO:<bob@remote.test>", b"ORGRCPT TO:<carol@remote.test>",
                         b"RCPT TO:<bob@remote.test>", b"RCPT TO:<carol@remote.test>"]
    assert received == (b"Received: from 127.0.0.1\r\n\tby demo.test([127.0.0.1]) with SMTP\r\n"
                        b"\tid " + local_id + b";\r\n\t" + first[4] + b"\r\n")
    assert qz == (b"X-QZ: 127.0.0.1;localhost;127.0.0.1;demo.test;alice@client.test;"
                  b"carol@remote.test;remote\r\n")
    # smtplib stuffs the leading dot; the spool holds the message as given.
    assert body == MESSAGE


def test_curl_with_size(trusted, tmp_path):
    ws, server = trusted
    before = len(spool_files(ws))
    mail = tmp_path / "mail.eml"
    mail.write_bytes(MESSAGE)
    done = subprocess.run(
        ["curl", "-sS", "--max-time", "20", f"smtp://127.0.0.1:{ws.spec.smtp_port}/localhost",
         "--mail-from", "alice@client.test", "--mail-rcpt", "bob@remote.test",
         "--upload-file", str(mail), "-v"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert f"SIZE={len(MESSAGE)}" in done.stderr
    assert wait_spool(ws, before + 1)
    ids = re.findall(r"< 250 OK (S[0-9A-F]+)", done.stderr)
    assert ids
    _, _, _, body = parse_spool(spooled(ws, ids[0].encode()))
    assert body == MESSAGE


def test_swaks(trusted):
    ws, server = trusted
    done = subprocess.run(
        ["swaks", "--server", "127.0.0.1", "--port", str(ws.spec.smtp_port),
         "--from", "alice@client.test", "--to", "bob@remote.test", "--helo", "client.test",
         "--header", "Subject: swaks", "--body", "via swaks", "--timeout", "20"],
        capture_output=True, text=True, timeout=40)
    assert done.returncode == 0, done.stdout + done.stderr
    ids = re.findall(r"<-  250 OK (S[0-9A-F]+)", done.stdout)
    assert ids, done.stdout
    data = spooled(ws, ids[0].encode())
    assert data is not None
    _, _, qz, body = parse_spool(data)
    assert b"Subject: swaks\r\n" in body and b"\r\n\r\nvia swaks\r\n" in body


def test_data_edges_in_one_session(trusted):
    """End of data only at CRLF "." CRLF; X-QZ fields from outside are kept for a
    trusted client; two messages in a session; orgsender line only when given."""
    ws, server = trusted
    raw = Raw(ws.spec.smtp_port)
    raw.reply()
    raw.cmd("EHLO c.test")
    ids = []
    for mail_from, data in [
        ("MAIL FROM:<a@c.test> orgsender=boss@c.test",
         b"Subject: one\r\n\r\n..\r\n. \r\n.\nstill data\r\n.\r\n"),
        ("MAIL FROM:<a@c.test>", b"Subject: two\r\n\r\nbody\r\n.\r\n"),
    ]:
        assert raw.cmd(mail_from) == ["250 OK"]
        assert raw.cmd("RCPT TO:<r@remote.test>") == ["250 OK"]
        assert raw.cmd("DATA")[0].startswith("354")
        raw.send(data)
        reply = raw.reply()
        assert len(reply) == 1 and reply[0].startswith("250 OK S"), reply
        ids.append(reply[0].split()[2].encode())
    assert raw.cmd("QUIT") == ["221 Bye(200911171109t)"]
    first = spooled(ws, ids[0])
    second = spooled(ws, ids[1])
    assert first.endswith(b"X-QZ-OrgSender: boss@c.test\r\nSubject: one\r\n\r\n.\r\n \r\n.\r\n"
                          b"still data\r\n")
    assert b"X-QZ-OrgSender" not in second


def test_remote_mail_that_cannot_go_out_waits_with_one_log_line(trusted):
    """A remote recipient whose domain has no MX host known here fails for
    now: the message waits in the queue for its retry, and the failure is
    logged once, not on every pass (a pass comes every 2 s)."""
    ws, server = trusted
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        client.ehlo("localhost")
        client.mail("alice@client.test")
        client.rcpt("far@far-away.test")
        code, text = client.data(b"Subject: far\r\n\r\nfar away\r\n")
        assert code == 250
    local_id = text.split()[1].decode()
    line = "MX records for domain (far-away.test) not found, sendmail break."
    assert server.wait_for_log(line, module="sendmail")
    time.sleep(7)
    assert server.log_text("sendmail").count(line) == 1
    assert spooled(ws, local_id.encode()) is not None

"""TLS on the ESMTP server: STARTTLS with openssl s_client and smtplib on a
port-25 listener (plain, offers STARTTLS), TLS before the greeting on any
other port, and the agent text of spool line 1 naming the TLS session.

Port 25 is only bindable once per address, so the STARTTLS server listens on
a random address of 127.0.0.0/8 that was free a moment ago.
"""

import os
import random
import re
import smtplib
import socket
import ssl
import subprocess

import pytest

import corvane_root
import harness
from smtp_client import spooled, wait_spool

MESSAGE = b"Subject: tls\r\n\r\nover tls\r\n"


def free_loopback_25():
    for _ in range(50):
        host = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
        with socket.socket() as s:
            try:
                s.bind((host, 25))
                return host
            except OSError:
                continue
    pytest.skip("no free loopback address for port 25")


def make_cert(directory):
    key = os.path.join(directory, "server.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", key + ".key", "-out", key + ".crt"],
                   check=True, capture_output=True)
    with open(key, "wb") as out:
        for part in (key + ".crt", key + ".key"):
            with open(part, "rb") as f:
                out.write(f.read())
    return key


class TlsServer:
    def __init__(self, host, port, tls):
        spec = corvane_root.RootSpec.demo(smtp_port=port, pop3_port=harness.free_port(),
                                          imap_port=harness.free_port())
        self.ws = harness.Workspace(spec)
        self.host, self.port = host, port
        pem = make_cert(self.ws.dir)
        corvane_root.write(self.ws.root, "conf/cert/server.pem", open(pem).read())
        corvane_root.write(self.ws.root, "conf/sslcert.xml",
                           "<sslcert><cert><domain>localhost</domain>"
                           "<x509pem>server.pem</x509pem></cert></sslcert>")
        corvane_root.write(
            self.ws.root, "conf/server.xml",
            "<CORVANE><SMTPSERVER><SMTP_LISTENERS><LISTENER>"
            f"<IP>{host}</IP><PORT>{port}</PORT><SSL>{'true' if tls else 'false'}</SSL>"
            f"</LISTENER></SMTP_LISTENERS><SMTP_NOAUTH_IPS>127.0.0.1</SMTP_NOAUTH_IPS>"
            "</SMTPSERVER></CORVANE>")
        assert self.ws.run("--install").returncode == 0
        self.server = harness.Server(self.ws)
        assert self.server.wait_for_log("Start all services successfully!"), self.server.stderr()

    def close(self):
        self.server.stop()
        self.server.close()
        self.ws.close()


@pytest.fixture(scope="module")
def starttls_server():
    server = TlsServer(free_loopback_25(), 25, True)
    yield server
    server.close()


def test_openssl_s_client_starttls(starttls_server):
    s = starttls_server
    done = subprocess.run(
        ["openssl", "s_client", "-starttls", "smtp", "-connect", f"{s.host}:25", "-quiet",
         "-verify_quiet"], input=b"EHLO again.test\r\nQUIT\r\n", capture_output=True, timeout=30)
    out = done.stdout.decode("latin-1")
    # After the handshake the session starts over: EHLO is answered afresh,
    # without STARTTLS now that TLS is active (RFC 3207 4.2).
    assert "250-demo.test" in out and "STARTTLS" not in out, out + done.stderr.decode()
    assert "221 Bye(200911171109t)" in out


def test_smtplib_starttls_and_agent_text(starttls_server):
    s = starttls_server
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with smtplib.SMTP(s.host, 25, timeout=15) as client:
        code, text = client.ehlo("plain.test")
        assert b"STARTTLS" in text.split(b"\n")
        code, _ = client.starttls(context=context)
        assert code == 220
        # A second STARTTLS on the TLS session is refused.
        assert client.docmd("STARTTLS") == (501, b"TLS is on the way")
        # The session is back in its initial state: MAIL needs a new EHLO,
        # which no longer offers STARTTLS.
        assert client.docmd("MAIL FROM:<a@c.test>")[0] == 503
        code, text = client.ehlo("tls.test")
        assert code == 250 and b"STARTTLS" not in text.split(b"\n")
        client.mail("a@c.test")
        client.rcpt("b@remote.test")
        code, text = client.data(MESSAGE)
        assert code == 250
    local_id = text.split()[1]
    assert wait_spool(s.ws, 1)
    data = spooled(s.ws, local_id)
    agent = data.split(b"\r\n")[0].split(b";")[5]
    assert re.fullmatch(rb"\[Corvane 4\.3\.0 \(Win32/Ix86\) ESMTP Server\] via "
                        rb"protocol=TLSv1\.[23], cipher=\S+\(\d+\)", agent), agent


def test_pipelined_command_before_handshake_is_dropped(starttls_server):
    s = starttls_server
    raw = socket.create_connection((s.host, 25), timeout=10)
    f = raw.makefile("rb")
    f.readline()
    raw.sendall(b"EHLO p.test\r\n")
    while not f.readline().startswith(b"250 "):
        pass
    raw.sendall(b"STARTTLS\r\nMAIL FROM:<smuggled@c.test>\r\n")
    assert f.readline() == b"220 Ready to start TLS\r\n"
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    tls = context.wrap_socket(raw, server_hostname="localhost")
    tls.sendall(b"RCPT TO:<x@remote.test>\r\n")
    assert tls.recv(1024) == b"503 Bad sequence of commands\r\n"
    tls.close()


def test_tls_on_connect_on_other_ports():
    port = harness.free_port()
    server = TlsServer("127.0.0.1", port, True)
    try:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with smtplib.SMTP_SSL("127.0.0.1", port, timeout=15, context=context) as client:
            code, text = client.ehlo("tls.test")
            assert code == 250 and b"STARTTLS" not in text.split(b"\n")
            assert client.docmd("STARTTLS") == (501, b"TLS is on the way")
    finally:
        server.close()

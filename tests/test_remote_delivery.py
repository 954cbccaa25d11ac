"""Delivery to other servers, end to end: the real server sends to aiosmtpd
peers on loopback reached through a gateway rule or the remote gateways.

A message submitted by a logged-in account reaches the peer as it was
stored, without the internal X-QZ fields and with no line able to end DATA
early; an outside client still cannot relay. 4xx leaves the message queued
for a retry, 5xx gives the sender one failure report, a silent peer ends
the attempt in bounded time. A remote gateway with TLS and AUTH gets its
credentials only when its certificate verifies.
"""

import glob
import os
import smtplib
import socket
import ssl
import subprocess
import threading
import time

import pytest

import corvane_root
import harness
from harness import wait_until
from smtp_client import Raw, make_spec, spool_files
from test_smtp_tls import make_cert

aiosmtpd = pytest.importorskip("aiosmtpd")
from fake_mx import FakeMx  # noqa: E402

MESSAGE = (b"From: demo@demo.test\r\n"
           b"To: someone@remote.test\r\n"
           b"Subject: out\r\n"
           b"\r\n"
           b".a line that starts with a dot\r\n"
           b"..and one with two\r\n"
           b"last line\r\n")


def gateway_rule(domain, target):
    return ("<GATEWAY><CONDITION>RCPTDOMAIN:" + domain.replace(".", r"\.") +
            f"</CONDITION><FORWARD>{target}</FORWARD></GATEWAY>")


class Running:
    """A server with its workspace, started on a spec; stopped at exit."""

    def __init__(self, spec, prepare=None, **env):
        self.ws = harness.Workspace(spec)
        if prepare:
            prepare(self.ws)
        assert self.ws.run("--install").returncode == 0
        self.server = harness.Server(self.ws, **env)
        assert self.server.wait_for_log("Start all services successfully!"), self.server.stderr()

    def log(self):
        return self.server.log_text("sendmail")

    def reports(self):
        return sorted(glob.glob(self.ws.path("accounts", "demo.test", "demo", "Maildir", "new",
                                             "*")))

    def queued(self, state):
        return [p for p in spool_files(self.ws) if os.sep + state + os.sep in p]

    def close(self):
        self.server.stop()
        self.server.close()
        self.ws.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def spec_with(smtp=None, sendmail=None):
    spec = make_spec(SMAIL_TIMEOUT=3)
    spec.smtp_settings.update(smtp or {})
    spec.sendmail_settings = {"SMAIL_TIMEOUT": "3", "MAX_SMAIL_THREADS": "2", **(sendmail or {})}
    return spec


def submit(port, rcpts, message=MESSAGE, login=True):
    with smtplib.SMTP("127.0.0.1", port, timeout=15) as client:
        client.ehlo("c.test")
        if login:
            client.login("demo", "demo")
        client.sendmail("demo@demo.test", rcpts, message)


@pytest.fixture
def mx():
    port = harness.free_port()
    with FakeMx("127.0.0.1", port) as peer:
        peer.port = port
        yield peer


def test_logged_in_sender_reaches_the_peer_byte_for_byte(mx):
    spec = spec_with(smtp={"SMTP_GATEWAYS": gateway_rule("remote.test", f"127.0.0.1:{mx.port}")})
    with Running(spec) as run:
        # An outside client without login is refused at RCPT and sends nothing.
        with smtplib.SMTP("127.0.0.1", spec.smtp_port, timeout=15) as client:
            client.ehlo("c.test")
            client.mail("intruder@out.test")
            assert client.rcpt("someone@remote.test")[0] >= 500
        submit(spec.smtp_port, ["someone@remote.test"])
        got = wait_until(mx.received, 20)
        assert got, run.log()
        (message,) = got
        assert message["from"] == "demo@demo.test"
        assert message["to"] == ["someone@remote.test"]
        body = message["content"]
        # Our Received line and X-QZ fields stay home; the rest is the message.
        assert b"X-QZ" not in body
        assert body.endswith(MESSAGE), body
        assert wait_until(lambda: not spool_files(run.ws), 10), spool_files(run.ws)
        assert "Success!" in run.log()


def test_a_stored_dot_after_a_bare_lf_does_not_end_data(mx):
    spec = spec_with(smtp={"SMTP_GATEWAYS": gateway_rule("remote.test", f"127.0.0.1:{mx.port}")})
    with Running(spec) as run:
        raw = Raw(spec.smtp_port)
        raw.reply()
        raw.cmd("EHLO c.test")
        raw.cmd("AUTH PLAIN " + __import__("base64").b64encode(b"\0demo\0demo").decode())
        assert raw.cmd("MAIL FROM:<demo@demo.test>") == ["250 OK"]
        assert raw.cmd("RCPT TO:<someone@remote.test>") == ["250 OK"]
        assert raw.cmd("DATA")[0].startswith("354")
        raw.send(b"Subject: lf\r\n\r\nbefore\n.\nafter the dot\r\n.\r\n")
        assert raw.reply()[0].startswith("250 OK")
        raw.close()
        got = wait_until(mx.received, 20)
        assert got, run.log()
        assert b"after the dot" in got[0]["content"], got[0]["content"]


def test_temporary_refusal_stays_queued_permanent_one_is_reported(mx):
    spec = spec_with(smtp={"SMTP_GATEWAYS": gateway_rule("remote.test", f"127.0.0.1:{mx.port}")})
    with Running(spec) as run:
        submit(spec.smtp_port, ["temp@remote.test"])
        assert wait_until(lambda: run.queued("rsnd"), 20), run.log()
        assert not run.reports()
        submit(spec.smtp_port, ["perm@remote.test"])
        reports = wait_until(run.reports, 20)
        assert reports, run.log()
        with open(reports[0], "rb") as f:
            report = f.read()
        assert b"550 5.1.1 no such user here" in report
        # One report only, and the refused message left the queue; the
        # temporarily refused one is still waiting.
        time.sleep(2)
        assert len(run.reports()) == 1
        assert len(spool_files(run.ws)) == 1 and run.queued("rsnd")
        assert "fail, because remote server said (550 5.1.1 no such user here)" in run.log()


def test_silent_peer_times_out_in_bounded_time():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    spec = spec_with(smtp={"SMTP_GATEWAYS": gateway_rule("remote.test", f"127.0.0.1:{port}")})
    try:
        with Running(spec) as run:
            start = time.monotonic()
            submit(spec.smtp_port, ["someone@remote.test"])
            assert wait_until(lambda: run.queued("rsnd"), 30), run.log()
            assert time.monotonic() - start < 20
            assert "Failed! errcode" in run.log()
    finally:
        listener.close()


def tls_context(directory):
    """A server context for localhost and 127.0.0.1; the certificate file
    doubles as the CA the server under test is told to trust."""
    key = os.path.join(directory, "gw.key")
    crt = os.path.join(directory, "gw.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(crt, key)
    return context, crt


def remote_gateway(port, mechanism):
    return ("<SMAIL_REMOTEGATEWAY>"
            f"<SMAIL_REMOTEGATEWAY_SERVER>127.0.0.1:{port}</SMAIL_REMOTEGATEWAY_SERVER>"
            "<SMAIL_REMOTEGATEWAY_MAILADDRESS>relay@demo.test</SMAIL_REMOTEGATEWAY_MAILADDRESS>"
            "<SMAIL_REMOTEGATEWAY_USERNAME>relay</SMAIL_REMOTEGATEWAY_USERNAME>"
            "<SMAIL_REMOTEGATEWAY_PASSWORD>"
            f"{corvane_root.stored_password('s3cret')}</SMAIL_REMOTEGATEWAY_PASSWORD>"
            f"<SMAIL_REMOTEGATEWAY_AUTH>{mechanism}</SMAIL_REMOTEGATEWAY_AUTH>"
            "<SMAIL_REMOTEGATEWAY_SSL>TRUE</SMAIL_REMOTEGATEWAY_SSL>"
            "</SMAIL_REMOTEGATEWAY>")


@pytest.mark.parametrize("mechanism", ["PLAIN", "LOGIN"])
def test_remote_gateway_with_tls_and_auth(tmp_path, mechanism):
    context, ca = tls_context(str(tmp_path))
    port = harness.free_port()
    with FakeMx("127.0.0.1", port, tls_context=context, users={"relay": "s3cret"}) as gw:
        spec = spec_with(sendmail={
            "SMAIL_USE_REMOTEGATEWAY": "2",
            "SMAIL_REMOTEGATEWAY_LIST": remote_gateway(port, mechanism)})
        with Running(spec, SSL_CERT_FILE=ca) as run:
            submit(spec.smtp_port, ["someone@remote.test"])
            got = wait_until(gw.received, 20)
            assert got, run.log()
            assert got[0]["tls"] and got[0]["from"] == "relay@demo.test"
            assert gw.logins == [(mechanism, "relay", True)]
            assert b"X-QZ" not in got[0]["content"]
            # The credentials never reach a log.
            assert "s3cret" not in run.log()
            assert __import__("base64").b64encode(b"s3cret").decode() not in run.log()


def test_remote_gateway_whose_certificate_does_not_verify_gets_no_credentials(tmp_path):
    context, _ = tls_context(str(tmp_path))
    port = harness.free_port()
    with FakeMx("127.0.0.1", port, tls_context=context, users={"relay": "s3cret"}) as gw:
        spec = spec_with(sendmail={
            "SMAIL_USE_REMOTEGATEWAY": "2",
            "SMAIL_REMOTEGATEWAY_LIST": remote_gateway(port, "PLAIN")})
        # No trust in the self-signed certificate: the system store only.
        with Running(spec) as run:
            submit(spec.smtp_port, ["someone@remote.test"])
            assert wait_until(lambda: run.queued("rsnd"), 20), run.log()
            assert gw.logins == [] and gw.received() == []


def test_mx_peer_offering_starttls_gets_the_mail_over_tls(tmp_path):
    # Opportunistic TLS: taken when offered, the certificate not checked
    # (self-signed here, and not trusted).
    context, _ = tls_context(str(tmp_path))
    port = harness.free_port()
    with FakeMx("127.0.0.1", port, tls_context=context) as peer:
        spec = spec_with(smtp={"SMTP_GATEWAYS": gateway_rule("remote.test", f"127.0.0.1:{port}")})
        with Running(spec) as run:
            submit(spec.smtp_port, ["someone@remote.test"])
            got = wait_until(peer.received, 20)
            assert got and got[0]["tls"], run.log()


def limit_demo_to_its_domain(ws):
    path = ws.path("accounts", "demo.test", "demo", "account.xml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("<enable>true</enable>",
                             "<enable>true</enable><enable_localdomain>true</enable_localdomain>"))


def test_account_limited_to_its_domain_sends_nothing_out(mx):
    spec = spec_with(smtp={"SMTP_GATEWAYS": gateway_rule("remote.test", f"127.0.0.1:{mx.port}")})
    with Running(spec, prepare=limit_demo_to_its_domain) as run:
        submit(spec.smtp_port, ["someone@remote.test"])
        reports = wait_until(run.reports, 20)
        assert reports, run.log()
        with open(reports[0], "rb") as f:
            assert b"You is limited to send mail to local domain" in f.read()
        assert mx.received() == []
        assert wait_until(lambda: not spool_files(run.ws), 10)


def single_remote_gateway(target, mechanism):
    """The single SMAIL_REMOTEGATEWAY_* keys of the SENDMAIL section."""
    return {
        "SMAIL_USE_REMOTEGATEWAY": "2",
        "SMAIL_REMOTEGATEWAY_SERVER": target,
        "SMAIL_REMOTEGATEWAY_MAILADDRESS": "relay@demo.test",
        "SMAIL_REMOTEGATEWAY_USERNAME": "relay",
        "SMAIL_REMOTEGATEWAY_PASSWORD": corvane_root.stored_password("s3cret"),
        "SMAIL_REMOTEGATEWAY_AUTH": mechanism,
    }


@pytest.mark.parametrize("os_first, delivered", [("TRUE", True), ("FALSE", False)])
def test_single_gateway_keys_named_by_a_host_the_system_resolver_knows(tmp_path, os_first,
                                                                       delivered):
    # The gateway is named "localhost", which only the hosts file knows; the
    # server's own DNS server says NXDOMAIN for every name. With
    # PRIORITY_OS_DNS the system's resolver answers first and the mail goes
    # out (TLS verified for that name, then AUTH); without it nothing does.
    from fake_dns import FakeDns
    context, ca = tls_context(str(tmp_path))
    port = harness.free_port()
    with FakeDns({}) as dns, \
            FakeMx("127.0.0.1", port, tls_context=context, users={"relay": "s3cret"}) as gw:
        spec = spec_with(smtp={"SMTP_SMART_DNS_HOST": dns.server, "PRIORITY_OS_DNS": os_first},
                         sendmail=single_remote_gateway(f"localhost:{port}", "PLAIN"))
        with Running(spec, SSL_CERT_FILE=ca) as run:
            submit(spec.smtp_port, ["someone@remote.test"])
            if delivered:
                got = wait_until(gw.received, 20)
                assert got, run.log()
                assert got[0]["tls"] and got[0]["from"] == "relay@demo.test"
                assert gw.logins == [("PLAIN", "relay", True)]
                assert ("localhost", "A") not in dns.asked, dns.asked
            else:
                assert wait_until(lambda: run.queued("rsnd"), 20), run.log()
                assert "can't query the domain(localhost)" in run.log()
                assert gw.received() == [] and ("localhost", "A") in dns.asked, dns.asked
            assert "s3cret" not in run.log()

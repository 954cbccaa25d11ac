"""SMTP_CHECK_MAILER_DOMAIN against a fake DNS server on loopback
(SMTP_SMART_DNS_HOST=127.0.0.1:<port>): a sender domain with an A or MX
record passes, one without either gets 505, one whose server fails gets
451, and the answers the server looked up stay in its dnscache across a
restart."""

import os

import pytest

import harness
from fake_dns import FakeDns
from smtp_client import Raw, make_spec, smtp_server

ZONE = {
    "mx.test": {"MX": [(300, (10, "mail.mx.test"))]},
    "a.test": {"A": [(300, "192.0.2.10")]},
    "txt.test": {"TXT": [(300, "only text")]},
    "servfail.test": "SERVFAIL",
}
NO_DNS = ["505 Your domain has not DNS/MX entries"]
# A DNS server that fails proves nothing: the client may try again.
DNS_FAILED = ["451 Requested action aborted: DNS look-up of your domain failed, try again later"]
WARNING = "SMTP_CHECK_MAILER_DOMAIN needs the DNS resolver"


def mail_from(port, sender):
    raw = Raw(port)
    raw.reply()
    raw.cmd("HELO out.test")
    answer = raw.cmd("MAIL FROM:<%s>" % sender)
    raw.close()
    return answer


def djb2(text):
    h = 5381
    for b in text.encode():
        h = ((h * 33) ^ b) & 0xFFFFFFFF
    return h


@pytest.mark.parametrize("check", ["true", "false"])
def test_sender_domain_check(check):
    with FakeDns(ZONE) as dns:
        with smtp_server(SMTP_CHECK_MAILER_DOMAIN=check, SMTP_SMART_DNS_HOST=dns.server) as (ws, server):
            cases = [
                ("someone@mx.test", ["250 OK"]),
                ("someone@A.TEST", ["250 OK"]),
                ("someone@txt.test", NO_DNS),
                ("someone@no-such-domain.test", NO_DNS),
                ("someone@servfail.test", DNS_FAILED),
            ]
            for sender, want in cases:
                got = mail_from(ws.spec.smtp_port, sender)
                assert got == (want if check == "true" else ["250 OK"]), sender
            assert WARNING not in server.log_text("smtp")
            if check == "false":
                assert dns.asked == []
            else:
                assert ("no-such-domain.test", "A") in dns.asked
                assert ("no-such-domain.test", "MX") in dns.asked


def test_cache_survives_restart():
    with FakeDns(ZONE) as dns, harness.Workspace(
            make_spec(SMTP_CHECK_MAILER_DOMAIN="true", SMTP_SMART_DNS_HOST=dns.server)) as ws:
        assert ws.run("--install").returncode == 0
        with harness.Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            log = server.log_text("system")
            assert "start  to load dns cache" in log
            assert "Starting DNS Cache cleaning thread" in log
            assert mail_from(ws.spec.smtp_port, "a@mx.test") == ["250 OK"]
            server.stop()
        entry = ws.path("dnscache", "mx", str(djb2("mx.test") % 101), "mx.test")
        with open(entry) as f:
            assert f.read() == "300\n10:mail.mx.test.\n"
        assert all(os.path.isdir(ws.path("dnscache", t, str(n))) for t in ("a", "mx") for n in (0, 100))

        # The DNS server forgets the domain; the cached MX answer still holds.
        dns.records.clear()
        dns.asked.clear()
        with harness.Server(ws) as server:
            assert harness.wait_until(
                lambda: server.log_text().count("Start all services successfully!") == 2, 15)
            assert mail_from(ws.spec.smtp_port, "a@mx.test") == ["250 OK"]
            assert mail_from(ws.spec.smtp_port, "a@a.test") == NO_DNS
            server.stop()
        assert ("mx.test", "MX") not in dns.asked
        assert ("a.test", "A") in dns.asked

"""Delivery through the MX hosts of the recipient's domain, end to end: a
fake DNS server on loopback names two MX hosts (aiosmtpd on port 25 of two
loopback addresses). The lower preference is tried first, a 4xx there moves
on to the next host, a 5xx ends the walk with one failure report, and a
domain that does not exist leaves the message queued for a retry.
"""

import pytest

from harness import wait_until
from test_remote_delivery import Running, spec_with, submit
from test_smtp_tls import free_loopback_25

pytest.importorskip("aiosmtpd")
pytest.importorskip("dnslib")
from fake_dns import FakeDns  # noqa: E402
from fake_mx import FakeMx  # noqa: E402


def two_loopback_hosts():
    first = free_loopback_25()
    for _ in range(20):
        second = free_loopback_25()
        if second != first:
            return first, second
    pytest.skip("no second loopback address for port 25")


def test_mx_walk_in_preference_order_with_its_outcomes():
    low, high = two_loopback_hosts()
    zone = {
        # Answer order is not preference order: the MX list sorts them.
        "remote.test": {"MX": [(60, (20, "mx2.remote.test")), (60, (10, "mx1.remote.test"))]},
        "mx1.remote.test": {"A": [(60, low)]},
        "mx2.remote.test": {"A": [(60, high)]},
    }
    with FakeDns(zone) as dns, \
            FakeMx(low, 25, rcpt_reply="451 4.7.1 greylisted, come back later") as mx1, \
            FakeMx(high, 25) as mx2:
        spec = spec_with(smtp={"SMTP_SMART_DNS_HOST": dns.server})
        with Running(spec) as run:
            submit(spec.smtp_port, ["someone@remote.test"])
            got = wait_until(mx2.received, 30)
            assert got and got[0]["to"] == ["someone@remote.test"], run.log()
            assert mx1.rcpts == ["someone@remote.test"] and mx1.received() == []
            assert 'SMTP-Send MX="mx2.remote.test' in run.log()

            # 4xx at the first host, 5xx at the second: one report, no retry.
            submit(spec.smtp_port, ["perm@remote.test"])
            reports = wait_until(run.reports, 30)
            assert reports, run.log()
            with open(reports[0], "rb") as f:
                assert b"550 5.1.1 no such user here" in f.read()

            # A domain without DNS records waits for the queue's retry.
            submit(spec.smtp_port, ["someone@nowhere.test"])
            assert wait_until(lambda: run.queued("rsnd"), 30), run.log()
            assert len(run.reports()) == 1
            assert ("nowhere.test", "MX") in dns.asked

"""Sender screening against a DNS server on loopback (dnslib): the DNS
block and white lists by the client's reversed octets, RWL before RBL, the
HELO name against the client's address, and the reverse name that must
begin with the HELO name. The client is 127.0.0.1, so its list names end
in "1.0.0.127.<zone>" and its reverse name is "1.0.0.127.in-addr.arpa".
"""

import threading

import pytest
from dnslib import A, PTR, QTYPE, RCODE, RR
from dnslib.server import BaseResolver, DNSServer

import harness
from smtp_client import Raw, smtp_server, with_section

START = ["354 Start mail input; end with <CRLF>.<CRLF>"]
BLOCKED = ["503 you was blocked"]

RECORDS = {
    ("1.0.0.127.rbl.test", "A"): [A("127.0.0.2")],
    ("1.0.0.127.rwl.test", "A"): [A("127.0.0.2")],
    ("mail.out.test", "A"): [A("127.0.0.1")],
    ("far.out.test", "A"): [A("192.0.2.1")],
    ("1.0.0.127.in-addr.arpa", "PTR"): [PTR("mail.out.test.")],
}


class Zone(BaseResolver):
    """Answers from RECORDS; NXDOMAIN otherwise. Keeps every question."""

    def __init__(self):
        self.asked = []
        self.lock = threading.Lock()

    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).rstrip(".").lower()
        kind = QTYPE[request.q.qtype]
        with self.lock:
            self.asked.append((name, kind))
        for rdata in RECORDS.get((name, kind), []):
            reply.add_answer(RR(request.q.qname, request.q.qtype, rdata=rdata, ttl=60))
        if not reply.rr:
            reply.header.rcode = RCODE.NXDOMAIN
        return reply


@pytest.fixture
def dns():
    zone = Zone()
    port = harness.free_port()
    server = DNSServer(zone, port=port, address="127.0.0.1")
    server.start_thread()
    yield zone, port
    server.stop()


# (name, ANTISPAM keys, HELO name, DATA reply)
ROWS = [
    ("listed in the RBL", {"ENABLE_RBL": "true", "RBL": "none.test; rbl.test"},
     "mail.out.test", BLOCKED),
    ("RBL zone without the client", {"ENABLE_RBL": "true", "RBL": "none.test"},
     "mail.out.test", START),
    ("RWL before RBL", {"ENABLE_RWL": "true", "RWL": "rwl.test", "ENABLE_RBL": "true",
                        "RBL": "rbl.test"}, "mail.out.test", START),
    ("HELO name resolves to the client", {"VERIFY_HELO_DOMAIN": "true"}, "mail.out.test", START),
    ("HELO name of another host", {"VERIFY_HELO_DOMAIN": "true"}, "far.out.test", BLOCKED),
    ("reverse name begins with the HELO name", {"PERFORM_REVERSE_DNS_LOOKUP": "true"},
     "mail.out.test", START),
    ("HELO name is the first label of the reverse name", {"PERFORM_REVERSE_DNS_LOOKUP": "true"},
     "mail", START),
    ("reverse name does not begin with the HELO name", {"PERFORM_REVERSE_DNS_LOOKUP": "true"},
     "other.test", BLOCKED),
]


@pytest.mark.parametrize("name,keys,helo,reply", ROWS, ids=[r[0] for r in ROWS])
def test_screening_rows(dns, name, keys, helo, reply):
    zone, port = dns
    text = "".join(f"<{k}>{v}</{k}>" for k, v in keys.items())
    with smtp_server(with_section("ANTISPAM", text), SMTP_SMART_DNS_HOST=f"127.0.0.1:{port}") as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        raw.cmd(f"HELO {helo}")
        assert raw.cmd("MAIL FROM:<s@out.test>") == ["250 OK"]
        assert raw.cmd("RCPT TO:<demo@demo.test>") == ["250 OK"]
        assert raw.cmd("DATA") == reply, name
        raw.close()
    if keys.get("RBL") == "none.test; rbl.test":
        assert ("1.0.0.127.none.test", "A") in zone.asked
        assert ("1.0.0.127.rbl.test", "A") in zone.asked
    if "RWL" in keys:
        assert ("1.0.0.127.rbl.test", "A") not in zone.asked


def test_logged_in_sender_is_not_screened(dns):
    zone, port = dns
    with smtp_server(with_section("ANTISPAM", "<ENABLE_RBL>true</ENABLE_RBL><RBL>rbl.test</RBL>"),
                     SMTP_SMART_DNS_HOST=f"127.0.0.1:{port}") as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        raw.cmd("EHLO mail.out.test")
        assert raw.cmd("AUTH PLAIN AGRlbW8AZGVtbw==") == ["235 Authentication successful"]
        assert raw.cmd("MAIL FROM:<demo@demo.test>") == ["250 OK"]
        assert raw.cmd("RCPT TO:<demo@demo.test>") == ["250 OK"]
        assert raw.cmd("DATA") == START
        raw.close()
    assert not zone.asked

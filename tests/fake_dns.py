"""A scripted DNS server for end-to-end tests, on a loopback UDP port.

`FakeDns(zone)` answers from a table: each name (no final dot, any case)
maps to a dict of record type to a list of (ttl, value) pairs -- "A":
dotted quad, "MX": (preference, host), "TXT" and "PTR": text -- or to one
of the words "SERVFAIL", "REFUSED" (that RCODE) or "SILENT" (no reply). A
name not in the table gets NXDOMAIN. Every question is recorded in `asked`
as (name, type). `records` may be changed while it runs. Use as a context
manager; `server` is the "127.0.0.1:<port>" text for SMTP_SMART_DNS_HOST.
"""

import socket
import threading

from dnslib import A, DNSRecord, MX, PTR, QTYPE, RCODE, RR, TXT

import harness


class FakeDns:
    def __init__(self, records, host="127.0.0.1"):
        self.records = {k.lower().rstrip("."): v for k, v in records.items()}
        self.asked = []
        self.sock = None
        for _ in range(50):
            port = harness.free_port(host)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((host, port))
            except OSError:
                sock.close()
                continue
            self.sock = sock
            break
        assert self.sock, "no UDP port for the fake DNS server"
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.server = "%s:%d" % (host, self.port)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _answer(self, data):
        query = DNSRecord.parse(data)
        name = str(query.q.qname).lower().rstrip(".")
        qtype = QTYPE[query.q.qtype]
        self.asked.append((name, qtype))
        reply = query.reply()
        entry = self.records.get(name)
        if entry is None:
            reply.header.rcode = RCODE.NXDOMAIN
        elif entry == "SILENT":
            return None
        elif isinstance(entry, str):
            reply.header.rcode = getattr(RCODE, entry)
        else:
            for ttl, value in entry.get(qtype, []):
                if qtype == "A":
                    rdata = A(value)
                elif qtype == "MX":
                    rdata = MX(value[1], value[0])
                elif qtype == "TXT":
                    rdata = TXT(value)
                else:
                    rdata = PTR(value)
                reply.add_answer(RR(query.q.qname, query.q.qtype, rdata=rdata, ttl=ttl))
        return reply.pack()

    def _serve(self):
        while not self._stop:
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                out = self._answer(data)
            except Exception:  # a query the table cannot answer: no reply
                out = None
            if out:
                self.sock.sendto(out, peer)

    def close(self):
        self._stop = True
        self._thread.join(timeout=5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

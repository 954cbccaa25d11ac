"""Bounded load on the ESMTP server: 32 concurrent clients send 2,000
messages in all, every one answered "250 OK S..." and found in the spool;
with more clients than workers the extra ones hear "458 system is busy now"
at once instead of hanging.
"""

import smtplib
import threading
import time

from harness import wait_until
from smtp_client import Raw, smtp_server, spool_files, wait_spool

CLIENTS = 32
MESSAGES = 2000


def test_32_clients_2000_messages_all_spooled():
    with smtp_server(SMTP_NOAUTH_IPS="127.0.0.1", MAX_SMTP_THREADS=64) as (ws, server):
        port = ws.spec.smtp_port
        ids, errors = [], []
        lock = threading.Lock()

        def client(index):
            count = MESSAGES // CLIENTS + (1 if index < MESSAGES % CLIENTS else 0)
            try:
                with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
                    c.ehlo(f"c{index}.test")
                    for n in range(count):
                        c.mail(f"s{index}@c.test")
                        c.rcpt(f"r{n}@remote.test")
                        code, text = c.data(f"Subject: {index}/{n}\r\n\r\nbody {n}\r\n")
                        with lock:
                            (ids if code == 250 else errors).append(text)
            except Exception as e:  # noqa: BLE001 - collected for the assertion
                with lock:
                    errors.append(repr(e))

        start = time.monotonic()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        assert not any(t.is_alive() for t in threads), "a client hung"
        assert errors == []
        assert len(ids) == MESSAGES and all(i.startswith(b"OK S") for i in ids)
        assert len(set(ids)) == MESSAGES
        assert wait_spool(ws, MESSAGES)
        assert len(spool_files(ws)) == MESSAGES
        assert time.monotonic() - start < 60


def test_more_clients_than_workers_are_refused_not_hung():
    with smtp_server(MAX_SMTP_THREADS=2) as (ws, server):
        port = ws.spec.smtp_port
        held = [Raw(port), Raw(port)]
        for raw in held:
            assert raw.reply()[0].startswith("220 ")
        start = time.monotonic()
        extra = Raw(port)
        assert extra.reply() == ["458 system is busy now"]
        assert extra.closed()
        assert time.monotonic() - start < 5
        assert server.wait_for_log("ThreadPool no more SMTP thread to process the request",
                                   module="smtp")
        # A freed worker takes the next client.
        held[0].cmd("QUIT")
        held[0].close()

        def greeted():
            raw = Raw(port)
            reply = raw.reply()
            raw.close()
            return reply and reply[0].startswith("220 ")

        assert wait_until(greeted, 5, step=0.2)
        held[1].close()

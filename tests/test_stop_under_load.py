"""A stop while clients are connected: idle SMTP and POP3 sessions, one in
the middle of DATA and one delivering stream of messages. The server ends
every session, joins its threads and exits 0 within a few seconds; the
message whose DATA was cut is not queued, and the siglock is released (a
new start on the same root takes it at once).
"""

import socket
import threading
import time

from harness import Server, wait_until
from smtp_client import Raw, smtp_server, spool_files


def idle(port, count):
    return [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(count)]


def test_stop_under_load_exits_zero():
    with smtp_server(SMTP_NOAUTH_IPS="127.0.0.1") as (ws, server):
        held = idle(ws.spec.smtp_port, 20) + idle(ws.spec.pop3_port, 10)
        cut = Raw(ws.spec.smtp_port)
        cut.reply()
        cut.cmd("HELO load.test")
        cut.cmd("MAIL FROM:<a@out.test>")
        cut.cmd("RCPT TO:<demo@demo.test>")
        assert cut.cmd("DATA")[0].startswith("354")
        cut.send(b"Subject: never ends\r\n\r\nhalf a message\r\n")
        stop_sending = threading.Event()

        def sender():
            # Messages one after another until the stop (bounded by count).
            for _ in range(200):
                if stop_sending.is_set():
                    return
                try:
                    raw = Raw(ws.spec.smtp_port, timeout=5)
                    raw.reply()
                    raw.cmd("HELO load.test")
                    raw.cmd("MAIL FROM:<a@out.test>")
                    raw.cmd("RCPT TO:<demo@demo.test>")
                    raw.cmd("DATA")
                    raw.send(b"Subject: load\r\n\r\nbody\r\n.\r\n")
                    raw.reply()
                    raw.close()
                except OSError:
                    return

        thread = threading.Thread(target=sender)
        thread.start()
        time.sleep(1)
        start = time.monotonic()
        code = server.stop(timeout=20)
        took = time.monotonic() - start
        stop_sending.set()
        thread.join(30)
        for s in held:
            s.close()
        assert code == 0, server.stderr()[-3000:]
        assert took < 15, took
        assert not any(b"never ends" in open(p, "rb").read() for p in spool_files(ws))
        assert "ERROR: AddressSanitizer" not in server.stderr()
        # The lock on siglock went with the process: a new start takes it.
        with Server(ws) as again:
            assert wait_until(lambda: again.log_text().count(
                "Start all services successfully!") == 2, 20), again.stderr()
            assert again.stop() == 0

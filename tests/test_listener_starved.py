"""Listeners out of file descriptors: while every descriptor is taken the
SMTP and POP3 listeners pause instead of retrying at once (no core burnt),
say so once in their logs, and serve again as soon as descriptors are free.
At start the server raises its soft descriptor limit and logs the figure.
"""

import os
import resource
import socket
import time

from harness import wait_until
from smtp_client import Raw, smtp_server

LIMIT = 128


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_idle(port, count):
    """Up to count connections that say nothing (bounded by a 1 s connect)."""
    held = []
    for _ in range(count):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=1))
        except OSError:
            break
    return held


def test_out_of_descriptors_pauses_then_serves_again():
    # Enough workers that every accepted connection holds its descriptor.
    with smtp_server(SMTP_LISTEN_SIZE=512, MAX_SMTP_THREADS=400) as (ws, server):
        assert server.wait_for_log("open file limit: ")
        resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
        held = []
        try:
            held += open_idle(ws.spec.smtp_port, LIMIT + 60)
            held += open_idle(ws.spec.pop3_port, 40)
            assert server.wait_for_log("accept failed, pausing", module="smtp"), len(held)
            assert server.wait_for_log("accept failed, pausing", module="pop3")
            # Both listeners starved: well under a tenth of a core between them.
            before = cpu_seconds(server.pid)
            time.sleep(3)
            assert cpu_seconds(server.pid) - before < 0.3
            assert server.log_text("smtp").count("accept failed, pausing") == 1
        finally:
            for s in held:
                s.close()
        # Descriptors free again: a new client is served.
        def greeted():
            try:
                raw = Raw(ws.spec.smtp_port, timeout=2)
            except OSError:
                return False
            try:
                return bool(raw.reply())
            finally:
                raw.close()

        assert wait_until(greeted, 20)
        raw = Raw(ws.spec.smtp_port)
        assert raw.reply()[0].startswith("220 ")
        assert raw.cmd("QUIT")[0].startswith("221")
        assert server.wait_for_log("accepting connections again", module="smtp")

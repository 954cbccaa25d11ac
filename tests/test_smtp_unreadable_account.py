"""An account whose file cannot be read is a local failure, not a stranger:
its recipient is deferred with a 4xx reply (the sender tries again) instead
of being refused for good as an address the server does not serve, and is
taken again once the file reads.
"""

import os

from harness import wait_until
from smtp_client import Raw, smtp_server

GOOD = {}


def break_demo_account(ws):
    path = ws.path("accounts", "demo.test", "demo", "account.xml")
    with open(path) as f:
        GOOD["text"] = f.read()
    with open(path, "w") as f:
        f.write("<user><general>")  # cut short: does not parse


def rcpt(port, address):
    raw = Raw(port)
    raw.reply()
    raw.cmd("HELO out.test")
    assert raw.cmd("MAIL FROM:<a@out.test>") == ["250 OK"]
    reply = raw.cmd(f"RCPT TO:<{address}>")
    goes_on = raw.cmd("NOOP") == ["250 OK"]
    raw.close()
    return reply, goes_on


def test_unreadable_account_file_defers_its_recipient():
    with smtp_server(prepare=break_demo_account) as (ws, server):
        port = ws.spec.smtp_port
        reply, goes_on = rcpt(port, "demo@demo.test")
        assert len(reply) == 1 and reply[0].startswith("452 "), reply
        assert goes_on
        assert server.wait_for_log("account demo@demo.test could not be read", module="smtp")
        # An address without an account is still refused as before.
        assert rcpt(port, "nobody@demo.test")[0] == ["504 Server only service for allowed user"]
        # Mended, the account takes mail again.
        path = ws.path("accounts", "demo.test", "demo", "account.xml")
        with open(path, "w") as f:
            f.write(GOOD["text"])
        os.utime(path)
        assert wait_until(lambda: rcpt(port, "demo@demo.test")[0] == ["250 OK"], 15, step=0.5)

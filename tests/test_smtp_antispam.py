"""The learned spam IP list and the greylist on the real server: a listed
client is refused at connect, a client over its connection limit is learned
and saved, and the greylist defers a new triple at DATA until it comes back
after the block time, then white-lists the client IP.
"""

import os
import re
import time

import corvane_root
import harness
from harness import wait_until
from smtp_client import Raw, smtp_server, with_section

BLOCKED = "554 you is blocked"


def spam_ips(*addresses):
    def prepare(ws):
        corvane_root.write(ws.root, "conf/spamiplist.xml",
                           "<spamiplist>" + "".join(f"<ip>{a}</ip>" for a in addresses)
                           + "</spamiplist>")
    return prepare


def test_listed_client_is_refused_at_connect():
    with smtp_server(spam_ips("10.0.0.1", "127.0.0.1/255.255.255.255")) as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        assert raw.reply() == [BLOCKED]
        assert raw.closed()
        assert server.wait_for_log("IP[127.0.0.1] blacked by smartspamiplist", module="smtp")


def test_listing_is_off_without_the_switch():
    with smtp_server(spam_ips("127.0.0.1"), SMTP_ENABLE_SMART_SPAM_IP="false") as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        assert raw.reply()[0].startswith("220 ")
        raw.close()


def test_client_over_its_limit_is_learned_and_saved():
    with smtp_server(SMTP_MAX_CUR_ACCESS=1) as (ws, server):
        first = Raw(ws.spec.smtp_port)
        assert first.reply()[0].startswith("220 ")
        second = Raw(ws.spec.smtp_port)
        assert second.reply() == ["454 too more connections"]
        path = ws.path("conf", "spamiplist.xml")
        assert wait_until(lambda: os.path.exists(path), 5)
        with open(path, "rb") as f:
            assert f.read() == (b'<?xml encoding="UTF-8"?>\r\n<spamiplist>\r\n'
                                b"<ip>127.0.0.1</ip>\r\n</spamiplist>")
        first.close()
        third = Raw(ws.spec.smtp_port)
        assert third.reply() == [BLOCKED]
        first.close()
        # The saved list is read at the next start.
        server.stop()
        with harness.Server(ws) as again:
            assert wait_until(
                lambda: again.log_text().count("Start all services successfully!") == 2, 15)
            assert Raw(ws.spec.smtp_port).reply() == [BLOCKED]
            again.stop()


def test_a_damaged_list_is_logged_and_the_server_runs():
    def prepare(ws):
        corvane_root.write(ws.root, "conf/spamiplist.xml", "<spamiplist><ip>127.0.0.1</ip>")
    with smtp_server(prepare) as (ws, server):
        assert server.wait_for_log("Error in SpamIP List file(")
        raw = Raw(ws.spec.smtp_port)
        assert raw.reply()[0].startswith("220 ")
        raw.close()


GREYLIST = "<AS><AS_ENABLE_GREYLIST>true</AS_ENABLE_GREYLIST>" \
           "<AS_GREYLIST_BLOCK_TIME>1</AS_GREYLIST_BLOCK_TIME></AS>"
DEFERRED = ["457 Sorry, we're too busy right now. Please try again to send this e-mail later."]
START = ["354 Start mail input; end with <CRLF>.<CRLF>"]


def attempt(ws, sender, rcpt="demo@demo.test"):
    """One transaction up to DATA: the DATA reply, and the open session."""
    raw = Raw(ws.spec.smtp_port)
    raw.reply()
    raw.cmd("HELO out.test")
    assert raw.cmd(f"MAIL FROM:<{sender}>") == ["250 OK"]
    assert raw.cmd(f"RCPT TO:<{rcpt}>") == ["250 OK"]
    return raw.cmd("DATA"), raw


def test_greylist_defers_then_passes_and_whitelists():
    with smtp_server(with_section("ANTISPAM", GREYLIST)) as (ws, server):
        reply, raw = attempt(ws, "a@out.test")
        assert reply == DEFERRED and raw.closed()
        # Too soon: deferred again (the block time is 1 s, measured strictly).
        reply, raw = attempt(ws, "A@OUT.test")
        assert reply == DEFERRED
        time.sleep(2.1)
        reply, raw = attempt(ws, "a@out.test")
        assert reply == START
        raw.send("Subject: grey\r\n\r\nretried\r\n.\r\n")
        assert re.fullmatch(r"250 OK S[0-9A-F]+", raw.reply()[0])
        raw.close()
        with open(ws.path("conf", "greylist", "greylist_wl.rle"), "rb") as f:
            assert f.read() == b"127.0.0.1\r\n"
        # The client is white-listed now: a new triple passes at once.
        reply, raw = attempt(ws, "other@else.test")
        assert reply == START
        raw.close()
        assert server.wait_for_log(
            "user(ip:127.0.0.1,sender:a@out.test,rcpt:demo@demo.test) was block by greylist",
            module="smtp")
        assert "greplist clean thread started" in server.log_text()


def test_greylist_skips_a_logged_in_sender():
    with smtp_server(with_section("ANTISPAM", GREYLIST)) as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        raw.cmd("EHLO c.test")
        assert raw.cmd("AUTH PLAIN AGRlbW8AZGVtbw==") == ["235 Authentication successful"]
        assert raw.cmd("MAIL FROM:<demo@demo.test>") == ["250 OK"]
        assert raw.cmd("RCPT TO:<x@remote.test>") == ["250 OK"]
        assert raw.cmd("DATA") == START
        raw.close()

"""Network control and per-IP connection limits on the real SMTP listener.

Each case starts a server whose root carries the settings or the rule file
of the case, then connects with a raw client and checks the first reply.
"""

import contextlib
import os

import harness
from smtp_client import Raw, make_spec

GREETING = "220 "


@contextlib.contextmanager
def server_with(rules=None, **settings):
    with harness.Workspace(make_spec(**settings)) as ws:
        if rules is not None:
            with open(ws.path("conf/smtp_networkcontrol.xml"), "w") as f:
                f.write("<network_control>" + rules + "</network_control>")
        assert ws.run("--install").returncode == 0
        with harness.Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            yield ws
            server.stop()


def first_reply(ws):
    c = Raw(ws.spec.smtp_port)
    try:
        return c.reply()
    finally:
        c.close()


# The limits alone: a client over them would otherwise be learned as a spam
# source and refused from then on (test_smtp_antispam.py).
NOT_LEARNED = {"SMTP_ENABLE_SMART_SPAM_IP": "false"}


def test_third_connection_in_a_minute_is_refused():
    with server_with(SMTP_MAX_ACCESS_FREQ=2, **NOT_LEARNED) as ws:
        assert first_reply(ws)[0].startswith(GREETING)
        assert first_reply(ws)[0].startswith(GREETING)
        assert first_reply(ws) == ["454 too more connections"]
        assert first_reply(ws) == ["454 too more connections"]


def test_concurrent_connections_limit_and_release():
    with server_with(SMTP_MAX_CUR_ACCESS=2, **NOT_LEARNED) as ws:
        a, b = Raw(ws.spec.smtp_port), Raw(ws.spec.smtp_port)
        assert a.reply()[0].startswith(GREETING)
        assert b.reply()[0].startswith(GREETING)
        assert first_reply(ws) == ["454 too more connections"]
        assert a.cmd("QUIT")[0].startswith("221")
        a.close()
        # The slot comes back once the session has ended.
        assert harness.wait_until(lambda: first_reply(ws)[0].startswith(GREETING), 10)
        b.close()


def test_rule_rejecting_the_client_range():
    rules = ('<control name="no loopback"><action type="reject"/>'
             '<cond type="ip"><include>127.0.0.0/255.0.0.0</include></cond></control>')
    with server_with(rules) as ws:
        assert first_reply(ws) == ["554 you is blocked"]


def test_rule_excluding_the_client_range_lets_it_pass():
    rules = ('<control name="only 10/8"><action type="reject"/>'
             '<cond type="ip"><exclude>127.0.0.0/255.0.0.0</exclude></cond></control>')
    with server_with(rules) as ws:
        assert first_reply(ws)[0].startswith(GREETING)


def test_recipient_frequency_rule():
    rules = ('<control name="bob 2/60"><action type="freq">2/60</action>'
             '<cond type="rcpt"><include>^bob@</include></cond></control>')
    with server_with(rules) as ws:
        replies = []
        for _ in range(3):
            c = Raw(ws.spec.smtp_port)
            c.reply()
            c.cmd("HELO client.test")
            c.cmd("MAIL FROM:<a@client.test>")
            replies.append(c.cmd("RCPT TO:<bob@demo.test>"))
            c.close()
        assert replies[2] == ["552 You are blocked by networkcontrol"]
        assert all(r != ["552 You are blocked by networkcontrol"] for r in replies[:2])


def test_broken_rule_file_is_logged_and_the_server_runs():
    with server_with("<control><action") as ws:
        assert first_reply(ws)[0].startswith(GREETING)
        logs = ""
        for top, _, files in os.walk(ws.path("logs/smtp")):
            for name in files:
                logs += open(os.path.join(top, name), errors="replace").read()
        assert "Error in Network Control List file(" in logs

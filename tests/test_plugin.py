"""Plugin calls and the tcpserver forwarder on the real server, against the
loopback fakes of tests/fake_plugin.py and tests/fake_tcpserver.py, with an
aiosmtpd peer (tests/fake_mx.py) as the other server: a domain receive rule
hands "plug-*" mail to the plugin server, which keeps it (answer 1), lets
it through (0) or never answers; every stored and removed message, and
every message an account sent to the other server, is told to the
receiver; a receiver that goes away and comes back gets what was queued
meanwhile."""

import glob
import imaplib
import os
import poplib
import re
import smtplib
import time

import pytest

import corvane_root
import harness
from fake_plugin import FakePluginServer
from fake_tcpserver import FakeTcpServer
from smtp_client import smtp_server, with_section

aiosmtpd = pytest.importorskip("aiosmtpd")
from fake_mx import FakeMx  # noqa: E402

DOMAIN = "demo.test"
TIMEOUT = 2  # PLUGINSERVER_TIMEOUT: a silent plugin server holds a call 4 s


# Results "1" (keep the message) that name no waiting call: outside the
# table, the other slot (idle), a slot line that is no number.
MISADDRESSED = {"outside": (lambda slot: "7", 1), "other": (lambda slot: str(1 - slot), 1),
                "nodigit": (lambda slot: f"x{slot}", 1)}


# Mail with "approval" in its subject waits for boss.
APPROVE = ('<?xml version="1.0" encoding="UTF-8"?>\n<filterlist><filter>'
           '<cond type="subject"><include>approval</include></cond>'
           '<action><forward>boss@demo.test</forward></action></filter></filterlist>\n')


def rcptfilter():
    rules = "".join(
        f'<filter><cond type="subject"><include>plug-{name}</include></cond>'
        f"<action><plugin>{name}</plugin></action></filter>"
        for name in ("take", "keep", "silent", *MISADDRESSED))
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<filterlist>{rules}</filterlist>\n'


# bob forwards "fwd-out" mail to the other server: the copy is ours, marked.
FORWARD = ('<?xml version="1.0" encoding="UTF-8"?>\n<filterlist><filter>'
           '<cond type="subject"><include>fwd-out</include></cond>'
           '<action><forward>far@remote.test</forward></action></filter></filterlist>\n')


@pytest.fixture(scope="module")
def served():
    plugin = FakePluginServer({"take": 1, "keep": 0, "silent": None, **MISADDRESSED})
    receiver = FakeTcpServer()
    mx_port = harness.free_port()
    spec = corvane_root.RootSpec(
        domains=[corvane_root.Domain(DOMAIN, [corvane_root.Account(u, u)
                                              for u in ("demo", "bob", "boss")])],
        smtp_port=harness.free_port(), pop3_port=harness.free_port(),
        imap_port=harness.free_port(),
        smtp_settings={"SMTP_GATEWAYS": "<GATEWAY><CONDITION>RCPTDOMAIN:remote\\.test"
                                        f"</CONDITION><FORWARD>127.0.0.1:{mx_port}</FORWARD>"
                                        "</GATEWAY>"},
        sendmail_settings={"MAX_SMAIL_THREADS": "2", "SMAIL_TIMEOUT": "5"})
    with harness.Workspace(spec) as ws, FakeMx("127.0.0.1", mx_port) as mx:
        corvane_root.write(ws.root, os.path.join("accounts", DOMAIN, "rcptfilter.xml"),
                           rcptfilter())
        corvane_root.write(ws.root, os.path.join("accounts", DOMAIN, "bob", "autoforward.xml"),
                           FORWARD)
        corvane_root.write(ws.root, os.path.join("accounts", "sendapprove.xml"), APPROVE)
        path = ws.path("conf", "server.xml")
        with open(path) as f:
            xml = f.read()
        sections = (f"<PLUGINSERVER><PLUGINSERVER_IP>127.0.0.1</PLUGINSERVER_IP>"
                    f"<PLUGINSERVER_PORT>{plugin.port}</PLUGINSERVER_PORT>"
                    f"<PLUGINSERVER_TIMEOUT>{TIMEOUT}</PLUGINSERVER_TIMEOUT></PLUGINSERVER>"
                    f"<TCPSERVER><TCPSERVER_ENABLE>true</TCPSERVER_ENABLE>"
                    f"<TCPSERVER_IP>127.0.0.1</TCPSERVER_IP>"
                    f"<TCPSERVER_PORT>{receiver.port}</TCPSERVER_PORT>"
                    f"<TCPSERVER_TIMEOUT>2</TCPSERVER_TIMEOUT></TCPSERVER>")
        with open(path, "w") as f:
            f.write(xml.replace("</CORVANE>", sections + "</CORVANE>"))
        assert ws.run("--install").returncode == 0
        with harness.Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            # Calls go out only once both plugin channels are up.
            assert server.wait_for_log("success to connect remote plugin server"), server.stderr()
            ws.mx = mx
            yield ws, server, plugin, receiver
            server.stop()
    plugin.close()
    receiver.stop()


def send(ws, subject):
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        client.sendmail("demo@demo.test", ["bob@demo.test"],
                        f"From: <demo@demo.test>\r\nSubject: {subject}\r\n\r\nhi\r\n".encode())


def stored(ws, subject):
    out = []
    for path in glob.glob(ws.path("accounts", DOMAIN, "bob", "Maildir", "new", "*")):
        with open(path, "rb") as f:
            if f"Subject: {subject}\r\n".encode() in f.read():
                out.append(os.path.basename(path))
    return out


def queue_empty(ws):
    return not glob.glob(ws.path("spool", "*", "*", "mess", "*"))


@pytest.mark.parametrize("name, kept", [("take", False), ("keep", True)])
def test_plugin_answer_decides(served, name, kept):
    ws, _, plugin, _ = served
    subject = f"plug-{name}"
    send(ws, subject)
    assert harness.wait_until(lambda: name in plugin.names(), 15)
    assert harness.wait_until(lambda: queue_empty(ws), 15)
    assert bool(harness.wait_until(lambda: stored(ws, subject), 3 if kept else 1)) == kept
    (slot, _, arg1, arg2) = [c for c in plugin.calls if c[1] == name][-1]
    assert slot in (0, 1)
    assert arg1.startswith(ws.path("spool"))
    assert arg2.startswith("demo.test:S") and arg2.endswith(
        ":demo@demo.test:bob@demo.test:bob@demo.test")


def test_silent_plugin_server_releases_the_delivery(served):
    ws, server, plugin, _ = served
    start = time.monotonic()
    send(ws, "plug-silent")
    assert harness.wait_until(lambda: stored(ws, "plug-silent"), 20)
    # No answer within twice PLUGINSERVER_TIMEOUT: the call gives 0 and the
    # message goes on to the inbox.
    assert time.monotonic() - start < 15
    assert "silent" in plugin.names()
    assert server.wait_for_log("fail to get plugin call(silent) return")
    # The channels come back for the next call.
    send(ws, "plug-keep again")
    assert harness.wait_until(lambda: stored(ws, "plug-keep again"), 20)


def plugin_channels_back(server):
    """Each call that got no result in time had both channels made anew."""
    log = server.log_text()
    return (log.count("success to connect remote plugin server")
            >= 2 * (1 + log.count("fail to get plugin call(")))


@pytest.mark.parametrize("name", list(MISADDRESSED))
def test_a_result_for_no_waiting_call_wakes_nobody(served, name):
    ws, server, plugin, _ = served
    assert harness.wait_until(lambda: plugin_channels_back(server), 20)
    subject = f"plug-{name}"
    send(ws, subject)
    # The "1" is dropped: the call ends at the bound with 0 and the message
    # reaches the inbox.
    assert harness.wait_until(lambda: stored(ws, subject), 20)
    assert name in plugin.names()
    assert server.wait_for_log(f"fail to get plugin call({name}) return")
    assert harness.wait_until(lambda: plugin_channels_back(server), 20)


def test_stored_and_removed_messages_are_told(served):
    ws, _, _, receiver = served
    send(ws, "notice 1")
    assert harness.wait_until(lambda: stored(ws, "notice 1"), 15)
    (name,) = stored(ws, "notice 1")
    added = f"*0\tbob@demo.test\tnew\t{name}"
    assert harness.wait_until(lambda: added in receiver.calls(), 15), receiver.calls()
    pop = poplib.POP3("127.0.0.1", ws.spec.pop3_port, timeout=10)
    try:
        pop.user("bob")
        pop.pass_("bob")
        count, _ = pop.stat()
        for i in range(1, count + 1):
            pop.dele(i)
    finally:
        pop.quit()
    removed = f"*1\tbob@demo.test\tnew\t{name}"
    assert harness.wait_until(lambda: removed in receiver.calls(), 15), receiver.calls()


def maildir_files(ws, user):
    """{(folder code, file name)} of an account's Maildir."""
    top = ws.path("accounts", DOMAIN, user, "Maildir")
    return {(os.path.basename(os.path.dirname(p)), os.path.basename(p))
            for p in glob.glob(os.path.join(top, "*", "*")) if os.path.isfile(p)}


def imap_append(c):
    typ, data = c.append("INBOX", None, None, b"Subject: appended\r\n\r\nhi\r\n")
    assert typ == "OK", data
    c.uid_appended = re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1).decode()


def imap_copy(c):
    assert c.create("Kept")[0] == "OK"
    assert c.select("INBOX")[0] == "OK"
    assert c.uid("COPY", c.uid_appended, "Kept")[0] == "OK"


def imap_expunge(c):
    assert c.select("Kept")[0] == "OK"
    assert c.store("1", "+FLAGS", "(\\Deleted)")[0] == "OK"
    assert c.expunge()[0] == "OK"


# Each IMAP step and the notice number it gives for the file it adds or
# removes.
IMAP_STEPS = [("APPEND", imap_append, 0), ("COPY", imap_copy, 0), ("EXPUNGE", imap_expunge, 1)]


def test_imap_stores_and_removals_are_told(served):
    ws, _, _, receiver = served
    c = imaplib.IMAP4("127.0.0.1", ws.spec.imap_port, timeout=10)
    try:
        assert c.login("bob", "bob")[0] == "OK"
        for step, run, number in IMAP_STEPS:
            before = maildir_files(ws, "bob")
            run(c)
            after = maildir_files(ws, "bob")
            (changed,) = (after - before) if number == 0 else (before - after)
            line = f"*{number}\tbob@demo.test\t{changed[0]}\t{changed[1]}"
            assert harness.wait_until(lambda: line in receiver.calls(), 15), (step,
                                                                               receiver.calls())
    finally:
        c.logout()


def test_approval_request_is_told(served):
    ws, _, _, receiver = served
    send(ws, "approval 1")
    approve = ws.path("accounts", DOMAIN, "boss", "approve")
    assert harness.wait_until(lambda: os.path.isdir(approve) and os.listdir(approve), 15)
    (held,) = os.listdir(approve)
    line = f"*0\tboss@demo.test\tapprove\t{held}"
    assert harness.wait_until(lambda: line in receiver.calls(), 15), receiver.calls()


def submit(ws, subject, rcpts, extra=""):
    """demo, logged in, sends to rcpts (which may be on the other server)."""
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        client.login("demo", "demo")
        client.sendmail("demo@demo.test", rcpts,
                        f"From: <demo@demo.test>\r\nSubject: {subject}\r\n{extra}\r\nhi\r\n"
                        .encode())


def sent_to(ws, rcpt):
    return [m for m in ws.mx.received() if rcpt in m["to"]]


@pytest.mark.parametrize("subject, rcpts, extra, notice", [
    # demo's own mail to the other server is told.
    ("out plain", ["someone@remote.test"], "", "*2\tdemo@demo.test\tsomeone@remote.test"),
    # A mark the client wrote itself hides nothing (it is not taken from outside).
    ("out marked", ["marked@remote.test"], "X-QZ-Filter: Y\r\n",
     "*2\tdemo@demo.test\tmarked@remote.test"),
])
def test_mail_sent_to_another_server_is_told(served, subject, rcpts, extra, notice):
    ws, _, _, receiver = served
    submit(ws, subject, rcpts, extra)
    assert harness.wait_until(lambda: notice in receiver.calls(), 20), receiver.calls()
    assert sent_to(ws, rcpts[0])
    assert [c for c in receiver.calls() if c.startswith("*2\t")].count(notice) == 1


@pytest.mark.parametrize("subject, rcpts, far", [
    # The peer refuses the recipient for good: nothing was sent.
    ("out refused", ["perm1@remote.test"], None),
    # bob's forward rule writes the copy to far@remote.test: our own mail.
    ("fwd-out", ["bob@demo.test"], "far@remote.test"),
])
def test_no_notice_without_a_send_of_the_account(served, subject, rcpts, far):
    ws, _, _, receiver = served
    submit(ws, subject, rcpts)
    if far:
        assert harness.wait_until(lambda: sent_to(ws, far), 20)
    assert harness.wait_until(lambda: queue_empty(ws), 20)
    # Calls go out in order: once a later send is told, an earlier one
    # would have been.
    marker = f"after-{subject.replace(' ', '-')}@remote.test"
    submit(ws, "marker", [marker])
    line = f"*2\tdemo@demo.test\t{marker}"
    assert harness.wait_until(lambda: line in receiver.calls(), 20), receiver.calls()
    target = far or rcpts[0]
    assert not [c for c in receiver.calls() if c.startswith("*2\t") and c.endswith(target)]


def count_in_log(server, text):
    return server.log_text("tcpserver").count(text)


@pytest.mark.parametrize("when, sign", [
    # The call comes before the forwarder wrote anything on the closed
    # connection: it is kept, not written into the void (a write there
    # still succeeds once).
    ("at once", "fail to "),
    # The forwarder already found the receiver gone: calls wait in its queue.
    ("after the forwarder noticed", "fail to connect remote tcpserver server"),
])
def test_receiver_away_and_back_loses_nothing_queued(served, when, sign):
    ws, server, _, receiver = served
    subject = f"while away {when}"
    connects = count_in_log(server, "success to connect remote tcpserver server")
    before = count_in_log(server, sign)
    if when == "at once":
        # Just after a keep-alive the next one is 5 s away: the call is
        # the first write after the receiver left.
        keepalives = receiver.keepalives()
        assert harness.wait_until(lambda: receiver.keepalives() > keepalives, 15)
    receiver.stop()
    if when != "at once":
        assert harness.wait_until(lambda: count_in_log(server, sign) > before, 30)
    send(ws, subject)
    assert harness.wait_until(lambda: stored(ws, subject), 15)
    assert harness.wait_until(lambda: count_in_log(server, sign) > before, 30)
    receiver.start()
    (name,) = stored(ws, subject)
    line = f"*0\tbob@demo.test\tnew\t{name}"
    assert harness.wait_until(lambda: line in receiver.calls(), 30), receiver.calls()
    assert receiver.calls().count(line) == 1
    assert count_in_log(server, "success to connect remote tcpserver server") > connects


def test_forwarder_starts_when_a_reload_switches_it_on():
    receiver = FakeTcpServer()
    section = ("<TCPSERVER_ENABLE>false</TCPSERVER_ENABLE><TCPSERVER_IP>127.0.0.1</TCPSERVER_IP>"
               f"<TCPSERVER_PORT>{receiver.port}</TCPSERVER_PORT>")
    inbox = ("accounts", DOMAIN, "demo", "Maildir", "new")

    def deliver(ws, subject):
        with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
            client.sendmail("someone@out.test", ["demo@demo.test"],
                            f"Subject: {subject}\r\n\r\nhi\r\n".encode())
        assert harness.wait_until(lambda: os.listdir(ws.path(*inbox)), 15)

    try:
        with smtp_server(prepare=with_section("TCPSERVER", section)) as (ws, server):
            deliver(ws, "while off")
            (off,) = os.listdir(ws.path(*inbox))
            path = ws.path("conf", "server.xml")
            with open(path) as f:
                xml = f.read()
            with open(path, "w") as f:
                f.write(xml.replace("<TCPSERVER_ENABLE>false", "<TCPSERVER_ENABLE>true"))
            assert server.wait_for_log("refresh serverconfig", timeout=25), server.log_text()
            os.remove(ws.path(*inbox, off))
            deliver(ws, "while on")
            (on,) = os.listdir(ws.path(*inbox))
            line = f"*0\tdemo@demo.test\tnew\t{on}"
            assert harness.wait_until(lambda: line in receiver.calls(), 20), receiver.calls()
            # What happened while the switch was off was never queued.
            assert not [c for c in receiver.calls() if c.endswith(off)]
    finally:
        receiver.stop()

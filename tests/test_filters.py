"""Mail filters on the real server, mail sent with smtplib: a user's
forward, automatic reply and folder rules, a receive monitor, an approval
rule held and then released, the copies for the outside reader, rules on
recipients' networks and on departments, hostile rule values, the loops
that the "X-QZ-Filter" mark cuts and the marks a client may not bring. One
server for the module; each case has a subject of its own, which the rules
match on."""

import base64
import glob
import os
import smtplib

import pytest

import corvane_root
import harness
from fake_plugin import FakePluginServer

DOMAIN = "demo.test"
USERS = ["demo", "bob", "carol", "watch", "boss", "evil", "bound"]
TRUSTED = "127.0.0.2"  # a client in SMTP_NOAUTH_IPS: it keeps its own X-QZ fields
UTF8 = '<?xml version="1.0" encoding="UTF-8"?>\n'


def rule(cond, actions, attrs=""):
    acts = "".join(f"<action>{a}</action>" for a in actions)
    return f"<filter{attrs}>{cond}{acts}</filter>"


def subject_has(text):
    return f'<cond type="subject"><include>{text}</include></cond>'


def filterlist(*rules):
    return UTF8 + "<filterlist>" + "".join(rules) + "</filterlist>\n"


def home(ws, user):
    return ws.path("accounts", DOMAIN, user)


def lay_rules(ws, plugin_port):
    files = {
        # bob forwards "fwd" mail to carol, answers "away" mail and files
        # "project" mail into his work folder only.
        (home(ws, "bob"), "autoforward.xml"): filterlist(
            rule(subject_has("fwd"), ["<forward>carol@demo.test</forward>"]),
            rule(subject_has("pingpong"), ["<forward>carol@demo.test</forward>"]),
            # A forward that would add a recipient of its own: refused, the
            # message stays in bob's inbox.
            rule(subject_has("hostile-forward"),
                 ["<forward>carol@demo.test&rt;&nl;RCPT TO:&lt;evil@demo.test&gt;</forward>"],
                 ' continue="false"'),
            # A user's own rules may not call the plugin server.
            rule(subject_has("plug"), ["<plugin>user-call</plugin>"])),
        (home(ws, "bob"), "autoreply.xml"): filterlist(
            rule(subject_has("away"), ["<reply>I am away\\nback on monday</reply>"])),
        (home(ws, "bob"), "filter.xml"): filterlist(
            rule(subject_has("project"), ["<moveto>Work</moveto>"], ' continue="false"'),
            rule(subject_has("escape"), ["<moveto>../../evil/Maildir/new</moveto>"],
                 ' continue="false"')),
        (home(ws, "bob"), "folder.xml"): (
            '<folderlist><folder foldercode="new" foldername="INBOX"/>'
            '<folder foldercode="work" foldername="Work"/></folderlist>'),
        # carol sends forwarded mail straight back to bob, and demo answers
        # all mail: neither may answer mail a filter wrote.
        (home(ws, "carol"), "autoforward.xml"): filterlist(
            rule(subject_has("fwd|pingpong"), ["<forward>bob@demo.test</forward>"])),
        (home(ws, "demo"), "autoreply.xml"): filterlist(
            rule('<cond type="all"/>', ["<reply>demo is out</reply>"])),
        # Receive monitor: watch gets one copy of "monitored" mail.
        (ws.path("accounts"), "rcptmonitor.xml"): filterlist(
            rule(subject_has("monitored"), ["<forward>watch@demo.test</forward>"],
                 ' name="watch"')),
        # Mail from demo with "approval" in its subject waits for boss.
        (ws.path("accounts"), "sendapprove.xml"): filterlist(
            rule(subject_has("approval") + '<cond type="rcpt"><include>^bob@</include></cond>',
                 ["<forward>boss@demo.test</forward>"])),
        # The domain's receive rules: copies for the outside reader (SMS is
        # on, MMS off), and forwards to watch by recipient network and by
        # department.
        (ws.path("accounts", DOMAIN), "rcptfilter.xml"): filterlist(
            rule(subject_has("copyme"), ["<custommessageprocess/>"], ' filterid="42"'),
            rule(subject_has("plug"), ["<plugin>domain-call</plugin>"]),
            rule(subject_has("rejectme"), ["<reject/>"], ' name="bouncer"'),
            rule(subject_has("smsme"), ["<message>13800138000</message>"], ' filterid="43"'),
            rule(subject_has("mmsme"), ["<mms>13800138000</mms>"], ' filterid="44"'),
            rule(subject_has("iprule") +
                 '<cond type="rcptip"><include>10.20.30.0/255.255.255.0</include></cond>',
                 ["<forward>watch@demo.test</forward>"]),
            rule(subject_has("deptrule") +
                 '<cond type="fromdepartment"><include>/corp/sales</include></cond>',
                 ["<forward>watch@demo.test</forward>"]),
            rule(subject_has("opsrule") +
                 '<cond type="rcptdepartment"><include>/corp/ops</include></cond>',
                 ["<forward>watch@demo.test</forward>"])),
        # boss forwards "kept" mail to watch; the test breaks the file later.
        (home(ws, "boss"), "autoforward.xml"): filterlist(
            rule(subject_has("kept"), ["<forward>watch@demo.test</forward>"])),
        # demo is in sales, carol in operations.
        (ws.path("conf"), "orguserlist.xml"): (
            '<orguserlist><orguser departmentid="/corp/sales" useraccount="demo@demo.test"/>'
            '<orguser departmentid="/corp/ops" useraccount="carol@demo.test"/></orguserlist>'),
    }
    for (directory, name), text in files.items():
        corvane_root.write(ws.root, os.path.join(directory, name), text)
    os.makedirs(os.path.join(home(ws, "bob"), "Maildir", "work"))
    # bound's account is bound to an address of 10.20.30.0/24.
    corvane_root.write(ws.root, os.path.join(home(ws, "bound"), "module.xml"),
                       "<module><bindnetwork>10.20.30.40</bindnetwork></module>")
    path = ws.path("conf", "server.xml")
    with open(path) as f:
        xml = f.read()
    with open(path, "w") as f:
        f.write(xml.replace("</CORVANE>", "<SMS><WM_SMS_ENABLE>TRUE</WM_SMS_ENABLE></SMS>"
                            "<PLUGINSERVER><PLUGINSERVER_IP>127.0.0.1</PLUGINSERVER_IP>"
                            f"<PLUGINSERVER_PORT>{plugin_port}</PLUGINSERVER_PORT>"
                            "</PLUGINSERVER></CORVANE>"))


@pytest.fixture(scope="module")
def served():
    spec = corvane_root.RootSpec(
        domains=[corvane_root.Domain(DOMAIN, [corvane_root.Account(u, u) for u in USERS])],
        smtp_port=harness.free_port(), pop3_port=harness.free_port(),
        imap_port=harness.free_port(),
        smtp_settings={"SMTP_NOAUTH_IPS": TRUSTED},
        sendmail_settings={"MAX_SMAIL_THREADS": "4"})
    plugin = FakePluginServer({"domain-call": 0, "user-call": 1})
    with harness.Workspace(spec) as ws:
        lay_rules(ws, plugin.port)
        assert ws.run("--install").returncode == 0
        with harness.Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            assert server.wait_for_log("success to connect remote plugin server"), server.stderr()
            yield ws, server, plugin
            server.stop()
    plugin.close()


def send(ws, subject, rcpts, sender="demo@demo.test", body="hello\r\n", extra="",
         source=None):
    message = (f"From: <{sender}>\r\nTo: {', '.join(rcpts)}\r\nSubject: {subject}\r\n{extra}"
               "\r\n" + body).encode()
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10,
                      source_address=(source, 0) if source else None) as client:
        client.sendmail(sender, rcpts, message)


def files(ws, user, folder="new"):
    out = []
    for path in sorted(glob.glob(os.path.join(home(ws, user), "Maildir", folder, "*"))):
        with open(path, "rb") as f:
            out.append(f.read())
    return out


def with_subject(ws, user, subject, folder="new"):
    tag = f"Subject: {subject}\r\n".encode()
    return [f for f in files(ws, user, folder) if tag in f]


def replies(ws, user, subject):
    tag = f"Subject: Re:{subject}\r\n".encode()
    return [f for f in files(ws, user) if tag in f]


def queue_empty(ws):
    return not glob.glob(ws.path("spool", "*", "*", "mess", "*"))


def settle(ws, predicate, timeout=20):
    """Waits for predicate, then for the queue to drain, so that anything
    that would come after (a loop) has had its chance to be delivered."""
    assert harness.wait_until(predicate, timeout)
    assert harness.wait_until(lambda: queue_empty(ws), timeout)


def test_forward_gives_another_account_a_marked_copy(served):
    ws, _, _ = served
    send(ws, "fwd 1", ["bob@demo.test"])
    settle(ws, lambda: with_subject(ws, "carol", "fwd 1") and with_subject(ws, "bob", "fwd 1"))
    (copy,) = with_subject(ws, "carol", "fwd 1")
    assert b"\r\nX-QZ-Filter: Y\r\n" in copy
    assert copy.endswith(b"Subject: fwd 1\r\n\r\nhello\r\n")
    # carol's forward-everything rule does not send the copy back to bob.
    assert len(with_subject(ws, "bob", "fwd 1")) == 1


@pytest.mark.parametrize("source", [None, TRUSTED])
def test_a_mark_sent_by_a_client_skips_no_rule(served, source):
    ws, _, _ = served
    # Only mail the server's own rules wrote is spared: a sender cannot
    # slip past forwards and monitors by writing the marks itself, not even
    # from a trusted address, and the stored copies hold none of them.
    subject = f"fwd monitored forged {source}"
    send(ws, subject, ["bob@demo.test"], sender="someone@out.test",
         extra="X-QZ-Filter: Y\r\nX-QZ-CommitType: ErrorResponse\r\n", source=source)
    settle(ws, lambda: with_subject(ws, "carol", subject) and with_subject(ws, "watch", subject))
    (stored,) = with_subject(ws, "bob", subject)
    assert b"X-QZ-Filter" not in stored and b"X-QZ-CommitType" not in stored
    for user in ("carol", "watch"):
        (copy,) = with_subject(ws, user, subject)
        assert copy.count(b"X-QZ-Filter") == 1 and b"X-QZ-CommitType" not in copy


def test_forward_loop_between_two_accounts_is_cut(served):
    ws, _, _ = served
    send(ws, "pingpong", ["bob@demo.test"], sender="someone@out.test")
    settle(ws, lambda: with_subject(ws, "carol", "pingpong"))
    assert len(with_subject(ws, "carol", "pingpong")) == 1
    assert len(with_subject(ws, "bob", "pingpong")) == 1


def test_automatic_reply_reaches_the_sender_once(served):
    ws, _, _ = served
    send(ws, "away 1", ["bob@demo.test"])
    settle(ws, lambda: replies(ws, "demo", "away 1"))
    (reply,) = replies(ws, "demo", "away 1")
    head, _, body = reply.partition(b"\r\n\r\n")
    assert b"\r\nX-QZ-Filter: Y\r\nFrom: <bob@demo.test>\r\nTo: <demo@demo.test>\r\n" in head
    assert base64.b64decode(body) == b"I am away\r\nback on monday"
    # demo answers all mail, but not a reply a filter wrote: bob gets the
    # original and nothing else.
    assert len([f for f in files(ws, "bob") if b"away 1" in f]) == 1


def test_move_rule_stores_into_the_named_folder(served):
    ws, _, _ = served
    send(ws, "project x", ["bob@demo.test"])
    settle(ws, lambda: with_subject(ws, "bob", "project x", "work"))
    assert len(with_subject(ws, "bob", "project x", "work")) == 1
    assert not with_subject(ws, "bob", "project x")


def test_monitor_copies_once_per_message(served):
    ws, _, _ = served
    send(ws, "monitored 1", ["bob@demo.test", "carol@demo.test"])
    settle(ws, lambda: with_subject(ws, "watch", "monitored 1")
           and with_subject(ws, "bob", "monitored 1"))
    (copy,) = with_subject(ws, "watch", "monitored 1")
    assert b"\r\nX-QZ-Filter: Y\r\n" in copy
    assert with_subject(ws, "carol", "monitored 1")


def test_approval_rule_holds_the_message_until_approved(served):
    ws, _, _ = served
    send(ws, "approval 1", ["bob@demo.test", "carol@demo.test"])
    approve = os.path.join(home(ws, "boss"), "approve")
    settle(ws, lambda: with_subject(ws, "carol", "approval 1") and os.listdir(approve)
           if os.path.isdir(approve) else False)
    (name,) = os.listdir(approve)
    with open(os.path.join(approve, name), "rb") as f:
        held = f.read()
    assert held.startswith(b"MAIL FROM:<demo@demo.test>\r\nRCPT TO:<bob@demo.test>\r\n\r\n")
    assert held.endswith(b"Subject: approval 1\r\n\r\nhello\r\n")
    assert not with_subject(ws, "bob", "approval 1")
    # The approver's tool drops the held message back as approved: bob gets
    # it once, and it is not held again.
    drop = ws.path("spool", "local")
    os.makedirs(drop, exist_ok=True)
    with open(os.path.join(drop, "approved.tmp"), "wb") as f:
        f.write(b"SEND TYPE: APPROVE\r\n" + held)
    os.rename(os.path.join(drop, "approved.tmp"), os.path.join(drop, "approved"))
    settle(ws, lambda: with_subject(ws, "bob", "approval 1"), timeout=40)
    assert len(with_subject(ws, "bob", "approval 1")) == 1
    assert os.listdir(approve) == [name]


def test_monitoring_copy_for_the_outside_reader(served):
    ws, _, _ = served
    send(ws, "copyme 1", ["bob@demo.test"])
    directory = ws.path("spool", "message")

    def copy():
        for path in glob.glob(os.path.join(directory, "*")):
            with open(path, "rb") as f:
                data = f.read()
            if b"Subject: copyme 1\r\n" in data:
                return data
        return None

    settle(ws, copy)
    data = copy()
    assert b"\r\nMAIL FROM: <bob@demo.test>\r\nRCPT TO: <bob@demo.test>\r\n" in data
    assert b"\r\nMESSAGE TYPE: FILTER_MAIL\r\nFILTER: bob@demo.test#rcpt#42#" in data
    assert b"<<MAIL-DATA>>\r\nX-QZ-Filter: Y\r\n" in data
    assert with_subject(ws, "bob", "copyme 1")


@pytest.mark.parametrize("subject", ["hostile-forward 1", "escape 1"])
def test_hostile_rule_values_leave_the_mail_in_the_inbox(served, subject):
    ws, _, _ = served
    send(ws, subject, ["bob@demo.test"])
    settle(ws, lambda: with_subject(ws, "bob", subject))
    assert len(with_subject(ws, "bob", subject)) == 1
    assert not with_subject(ws, "evil", subject)
    assert not with_subject(ws, "carol", subject)


def spool_copies(ws, subject):
    """The copies for the outside reader in spool/message that hold subject."""
    out = []
    for path in glob.glob(ws.path("spool", "message", "*")):
        with open(path, "rb") as f:
            data = f.read()
        if f"Subject: {subject}\r\n".encode() in data:
            out.append(data)
    return out


def test_message_copy_while_sms_is_on_and_no_mms_copy_while_mms_is_off(served):
    ws, _, _ = served
    send(ws, "smsme 1", ["bob@demo.test"])
    send(ws, "mmsme 1", ["bob@demo.test"])
    settle(ws, lambda: spool_copies(ws, "smsme 1") and with_subject(ws, "bob", "mmsme 1"))
    (copy,) = spool_copies(ws, "smsme 1")
    assert b"\r\nMESSAGE TYPE: FILTER_MAIL\r\nFILTER: bob@demo.test#rcpt#43#" in copy
    assert with_subject(ws, "bob", "smsme 1")
    assert not spool_copies(ws, "mmsme 1")


@pytest.mark.parametrize("rcpt, copied", [("bound@demo.test", True), ("carol@demo.test", False)])
def test_rule_on_the_recipients_network(served, rcpt, copied):
    ws, _, _ = served
    subject = f"iprule {rcpt}"
    user = rcpt.split("@")[0]
    send(ws, subject, [rcpt])
    settle(ws, lambda: with_subject(ws, user, subject))
    if copied:
        assert harness.wait_until(lambda: with_subject(ws, "watch", subject), 20)
    else:
        assert not with_subject(ws, "watch", subject)


@pytest.mark.parametrize("subject, sender, rcpt, copied", [
    ("deptrule 1", "demo@demo.test", "bob@demo.test", True),       # demo is in sales
    ("deptrule 2", "someone@out.test", "bob@demo.test", False),
    ("opsrule 1", "someone@out.test", "carol@demo.test", True),    # carol is in operations
    ("opsrule 2", "someone@out.test", "bob@demo.test", False),
])
def test_rules_on_departments(served, subject, sender, rcpt, copied):
    ws, _, _ = served
    send(ws, subject, [rcpt], sender=sender)
    settle(ws, lambda: with_subject(ws, rcpt.split("@")[0], subject))
    if copied:
        assert harness.wait_until(lambda: with_subject(ws, "watch", subject), 20)
    else:
        assert not with_subject(ws, "watch", subject)


def test_plugin_calls_come_from_domain_rules_not_from_the_users_own(served):
    ws, _, plugin = served
    send(ws, "plug 1", ["bob@demo.test"])
    settle(ws, lambda: with_subject(ws, "bob", "plug 1") and "domain-call" in plugin.names())
    # bob's own rule would have kept the message (answer 1); it never ran.
    assert "user-call" not in plugin.names()


def test_reject_at_sending_time_stores_nothing(served):
    ws, server, _ = served
    send(ws, "rejectme 1", ["bob@demo.test"])
    assert server.wait_for_log("subject:rejectme 1) was rejected by filter(bouncer:@demo.test:"
                               "rcptfilter)", "sendmail", 20)
    settle(ws, lambda: True)
    assert not with_subject(ws, "bob", "rejectme 1")


def test_a_rule_file_that_stops_parsing_keeps_its_rules(served):
    ws, server, _ = served
    send(ws, "kept 1", ["boss@demo.test"])
    settle(ws, lambda: with_subject(ws, "watch", "kept 1"))
    path = os.path.join(home(ws, "boss"), "autoforward.xml")
    with open(path, "w") as f:
        f.write("<filterlist><filter><cond type=")
    send(ws, "kept 2", ["boss@demo.test"])
    settle(ws, lambda: with_subject(ws, "boss", "kept 2"))
    assert harness.wait_until(lambda: with_subject(ws, "watch", "kept 2"), 20)
    assert server.wait_for_log("error in read filter:" + path, "system", 10)

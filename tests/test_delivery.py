"""Local delivery on the real binary: spool files dropped into a stopped
server's mess are delivered into the accounts' Maildir/new when it starts,
with the stored-file preamble, Return-Path and Delivered-To, the message
byte for byte, usedspace and messageid kept, and the spool file gone."""

import glob
import os
import struct
import time

import pytest

from harness import Server, Workspace, wait_until

STARTED = "Start all services successfully!"
DOMAIN = "demo.test"


def account_xml(name, usertype="U", max_kb=None):
    mailbox = (f"<mailbox><max_mailbox_size>{max_kb}</max_mailbox_size></mailbox>"
               if max_kb is not None else "")
    return (f"<user><general><username>{name}</username><password>x</password>"
            f"<usertype>{usertype}</usertype></general>"
            f"<services><enable>true</enable></services>{mailbox}</user>")


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode, newline="") as f:
        f.write(text)


def home(ws, user):
    return ws.path("accounts", DOMAIN, user)


def add_account(ws, user, **kw):
    write(os.path.join(home(ws, user), "account.xml"), account_xml(user, **kw))


def spool_file(sender, rcpts, message):
    rcpt_lines = "".join(f"RCPT TO:<{r}>\r\n" for r in rcpts)
    return (f"h;127.0.0.1;{DOMAIN};127.0.0.1;date;test\r\n{DOMAIN}\r\nSABC\r\n"
            f"MAIL FROM:<{sender}>\r\n{rcpt_lines}<<MAIL-DATA>>\r\n{message}")


def stored(ws, user):
    files = sorted(glob.glob(os.path.join(home(ws, user), "Maildir", "new", "*")))
    out = []
    for p in files:
        with open(p, "rb") as f:
            out.append(f.read())
    return out


def usedspace(ws, user):
    with open(os.path.join(home(ws, user), "usedspace"), "rb") as f:
        return struct.unpack("<qq", f.read(16))


def mess_files(ws):
    return glob.glob(ws.path("spool", "*", "*", "mess", "*"))


def rsnd_files(ws):
    return glob.glob(ws.path("spool", "*", "*", "rsnd", "*"))


MSG = "Subject: hello\r\nFrom: <s@other.test>\r\n\r\nline one\r\n.dot line\r\n"


def preamble(number):
    return b"N" + struct.pack("<I", number) + b"\r\nR\r\n-----\r\n--------\r\n.\r\n"


@pytest.fixture
def ws():
    with Workspace() as workspace:
        write(workspace.path("conf", "domains.xml"),
              f'<domains><domain NAME="{DOMAIN}" DEFAULT="TRUE"/></domains>')
        conf = workspace.path("conf", "server.xml")
        with open(conf) as f:
            text = f.read()
        write(conf, text.replace(
            "<SMTPSERVER>", "<SMTPSERVER><SMTP_ALLOW_NULL_SENDER>TRUE</SMTP_ALLOW_NULL_SENDER>"))
        for user in ("alice", "bob", "carol"):
            add_account(workspace, user)
        add_account(workspace, "tiny", max_kb=1)
        add_account(workspace, "team", usertype="G")
        write(os.path.join(home(workspace, "team"), "group.xml"),
              "<group><receivecond>all</receivecond></group>")
        write(os.path.join(home(workspace, "team"), "groupusers"),
              f"*@{DOMAIN}\r\nno-at-sign\r\n")
        yield workspace


def deliver(ws, files, settle=None):
    """Starts the server on the dropped files and waits until mess is empty."""
    for d in ("0/0", "0/1", "1/0", "1/1"):
        for state in ("mess", "rsnd", "temp", "slog", "info", "cust", "froz"):
            os.makedirs(ws.path("spool", *d.split("/"), state), exist_ok=True)
    for i, text in enumerate(files):
        write(ws.path("spool", "0", "0", "mess", f"{100 + i}_1_qz"), text)
    with Server(ws) as server:
        assert server.wait_for_log(STARTED), server.stderr()
        assert wait_until(lambda: not mess_files(ws), 20), mess_files(ws)
        if settle:
            assert wait_until(settle, 20)
        assert server.stop() == 0


def test_delivery_cases(ws):
    many = "".join("Received: from x by y\r\n" for _ in range(16))
    files = [
        # 0: plain message, recipient listed twice (once in another case)
        spool_file("s@other.test", ["alice@demo.test", "ALICE@demo.test"], MSG),
        # 1: existing Return-Path: nothing added
        spool_file("s@other.test", ["bob@demo.test"], "Return-Path: <x@y.test>\r\n" + MSG),
        # 2: null sender keeps Return-Path: <> even with a From header
        spool_file("", ["carol@demo.test"], MSG),
        # 3: 16 Received headers pass the loop check
        spool_file("s@other.test", ["bob@demo.test"], many + MSG),
        # 4: 17 fail it and are not delivered
        spool_file("s@other.test", ["bob@demo.test"], many + "Received: one more\r\n" + MSG),
        # 5: ErrorNotify is never delivered, DomainNote is
        spool_file("s@other.test", ["errornotify@demo.test"], MSG),
    ]
    deliver(ws, files)
    alice = stored(ws, "alice")
    assert len(alice) == 1
    assert alice[0] == (preamble(1) + b"Return-Path: <s@other.test>\r\n"
                        b"Delivered-To: alice@demo.test\r\n" + MSG.encode())
    assert usedspace(ws, "alice") == (len(alice[0]), 1)
    with open(os.path.join(home(ws, "alice"), "messageid"), "rb") as f:
        assert struct.unpack("<I", f.read()) == (1,)

    bob = stored(ws, "bob")
    assert len(bob) == 2  # the 17-Received copy is held back
    plain = [b for b in bob if b"Return-Path: <x@y.test>" in b]
    assert plain and plain[0][30:] == b"Return-Path: <x@y.test>\r\n" + MSG.encode()
    assert b"Delivered-To" not in plain[0]
    numbers = sorted(struct.unpack("<I", b[1:5])[0] for b in bob)
    assert numbers == [1, 2]

    carol = stored(ws, "carol")
    assert len(carol) == 1 and carol[0][30:].startswith(b"Return-Path: <>\r\n")
    assert not glob.glob(ws.path("accounts", DOMAIN, "errornotify", "Maildir", "new", "*"))
    assert not rsnd_files(ws)


def test_group_star_and_member_once(ws):
    # The group's "*" member stands for every account of the domain except
    # the group itself; alice, also named directly, gets one copy.
    # Posting needs the sender of the X-QZ trace header.
    xqz = "X-QZ: 1;2;3;4;s@other.test;6;smtp\r\n"
    deliver(ws, [spool_file("s@other.test", ["team@demo.test", "alice@demo.test"], xqz + MSG)])
    for user in ("alice", "bob", "carol", "tiny"):
        assert len(stored(ws, user)) == 1, user
    assert not stored(ws, "team")


def test_partial_failure_keeps_only_failed_recipient(ws):
    big = "Subject: big\r\n\r\n" + "x" * 2000 + "\r\n"
    deliver(ws, [spool_file("s@other.test", ["alice@demo.test", "tiny@demo.test"], big)],
            settle=lambda: rsnd_files(ws))
    assert len(stored(ws, "alice")) == 1
    assert not stored(ws, "tiny")  # over quota: kept queued, not dropped
    (left,) = rsnd_files(ws)
    with open(left, newline="") as f:
        text = f.read()
    assert "RCPT TO:<tiny@demo.test>" in text and "alice@demo.test" not in text
    assert text.endswith("x" * 2000 + "\r\n")


def test_subscribe_unsubscribe_and_address_book_aliases(ws):
    write(ws.path("conf", "alias.xml"),
          '<aliases><alias name="join@demo.test" useraccount="club@demo.test" type="subscribe"/>'
          '<alias name="leave@demo.test" useraccount="club@demo.test" type="unsubscribe"/>'
          '<alias name="book@demo.test" useraccount="f1" type="addressbook"/></aliases>')
    write(ws.path("accounts", "address.xml"),
          '<addresslist><folder name="f" id="F1"><address email="alice@demo.test"/>'
          '<folder id="f2"><address email="bob@demo.test"/></folder></folder></addresslist>')
    add_account(ws, "club", usertype="G")
    write(os.path.join(home(ws, "club"), "group.xml"),
          "<group><jointype>FREEJOIN</jointype></group>")
    write(os.path.join(home(ws, "club"), "groupusers"), "old@demo.test\r\n")
    deliver(ws, [spool_file("new@demo.test", ["join@demo.test"], MSG),
                 spool_file("old@demo.test", ["leave@demo.test"], MSG),
                 spool_file("s@other.test", ["book@demo.test", "bob@demo.test"], MSG)])
    with open(os.path.join(home(ws, "club"), "groupusers"), newline="") as f:
        assert f.read() == "new@demo.test\r\n"
    assert len(stored(ws, "alice")) == 1
    assert len(stored(ws, "bob")) == 1  # named directly and through the book: one copy


def test_department_and_member_give_one_copy(ws):
    write(ws.path("conf", "alias.xml"),
          '<aliases><alias name="sales@demo.test" useraccount="/e1/d1" type="department"/>'
          '<alias name="closed@demo.test" useraccount="/e1/d2" type="department"/></aliases>')
    write(ws.path("conf", "organization.xml"),
          '<organization><enterprise id="e1" name="Corp">'
          '<department id="d1" name="Sales"><receivecond>all</receivecond></department>'
          '<department id="d2" name="Closed"><receivecond>domain</receivecond></department>'
          '</enterprise></organization>')
    write(ws.path("conf", "orguserlist.xml"),
          '<orguserlist><orguser departmentid="/e1/d1" useraccount="alice@demo.test"/>'
          '<orguser departmentid="/e1/d1" useraccount="bob@demo.test"/>'
          '<orguser departmentid="/e1/d2" useraccount="carol@demo.test"/></orguserlist>')
    xqz = "X-QZ: 1;2;3;4;s@other.test;6;smtp\r\n"
    deliver(ws, [spool_file("s@other.test", ["sales@demo.test", "alice@demo.test"], xqz + MSG),
                 spool_file("s@other.test", ["closed@demo.test"], xqz + MSG)])
    assert len(stored(ws, "alice")) == 1
    assert len(stored(ws, "bob")) == 1
    assert not stored(ws, "carol")  # the closed department refuses senders of other domains
    assert not rsnd_files(ws)


def test_unknown_user_copy_goes_to_the_local_senders_exception_folder(ws):
    conf = ws.path("conf", "server.xml")
    with open(conf) as f:
        text = f.read()
    write(conf, text.replace(
        "</CORVANE>", "<SENDMAIL><SMAIL_EXCEPTION_ENABLE>TRUE</SMAIL_EXCEPTION_ENABLE>"
                      "</SENDMAIL></CORVANE>").replace(
        "<SMTPSERVER>", "<SMTPSERVER><SMTP_ENABLE_NOBODY>FALSE</SMTP_ENABLE_NOBODY>"))
    # A sender without an account (whose report has nowhere to go) keeps no
    # copy; the local sender gets the copy and the failure report.
    deliver(ws, [spool_file("alice@demo.test", ["nobody@demo.test"], MSG),
                 spool_file("ghost@demo.test", ["nobody@demo.test"], MSG)])
    copies = glob.glob(os.path.join(home(ws, "alice"), "Maildir", "exception", "*"))
    assert len(copies) == 1
    with open(copies[0], "rb") as f:
        assert f.read().endswith(MSG.encode())
    (report,) = stored(ws, "alice")
    assert b"\r\nX-QZ-CommitType: ErrorResponse\r\n" in report


def test_unknown_user_goes_to_the_nobody_mailbox(ws):
    # With the catch-all on (the default) its mailbox is made on first use.
    deliver(ws, [spool_file("s@other.test", ["ghost@demo.test"], MSG)])
    (copy,) = glob.glob(ws.path("accounts", "root", "nobody", "Maildir", "new", "*"))
    with open(copy, "rb") as f:
        assert f.read().endswith(MSG.encode())


@pytest.mark.parametrize("settings, expected_to", [
    # replacercpt shows the group's real name as a UTF-8 encoded word
    ("<realname>Équipe</realname><replacercpt>true</replacercpt>",
     b"To: =?UTF-8?B?w4lxdWlwZQ==?=\r\n"),
    # without the switch the message's own To stays
    ("<realname>Équipe</realname>", b"To: <crew@demo.test>\r\n"),
])
def test_group_replacercpt_rewrites_to(ws, settings, expected_to):
    # Only "boss" may post, so the list is not expanded and the group account
    # itself receives the message.
    add_account(ws, "crew", usertype="G")
    write(os.path.join(home(ws, "crew"), "group.xml"),
          f"<group><receivecond>boss@{DOMAIN}</receivecond>{settings}</group>")
    write(os.path.join(home(ws, "crew"), "groupusers"), f"bob@{DOMAIN}\r\n")
    xqz = "X-QZ: 1;2;3;4;s@other.test;6;smtp\r\n"
    msg = xqz + "To: <crew@demo.test>\r\n" + MSG
    deliver(ws, [spool_file("s@other.test", ["crew@demo.test"], msg)])
    (copy,) = stored(ws, "crew")
    assert expected_to in copy
    assert copy.count(b"\r\nTo: ") == 1
    assert not stored(ws, "bob")


def enable_general(ws, key):
    """Switches a GENERAL key of server.xml on."""
    conf = ws.path("conf", "server.xml")
    with open(conf) as f:
        text = f.read()
    write(conf, text.replace("<SMTPSERVER>", f"<GENERAL><{key}>TRUE</{key}></GENERAL><SMTPSERVER>", 1))


def test_stored_message_writes_detail_record(ws):
    enable_general(ws, "SYS_LOG_MSGDETAIL")
    xqz = "X-QZ: 10.0.0.9;helo.test;10.0.0.1;demo.test;S@Other.test;bob@demo.test;smtp\r\n"
    deliver(ws, [spool_file("s@other.test", ["bob@demo.test"], xqz + MSG),
                 # no X-QZ header: stored without a detail record
                 spool_file("s@other.test", ["carol@demo.test"], MSG)])
    (copy,) = stored(ws, "bob")
    lines = []
    for p in glob.glob(ws.path("logs", "msgdetail", "*")):
        with open(p, newline="") as f:
            lines += [line.split("\t") for line in f.read().split("\r\n") if line]
    local = [f for f in lines if f[0] == "1"]
    assert len(local) == 1, lines
    f = local[0]
    assert f[2].endswith("100_1_qz")
    assert f[3:13] == ["s@other.test", "bob@demo.test", "s", "other.test", "bob", "demo.test",
                       "10.0.0.9", "10.0.0.1", str(len(copy)), "smtp"]


def test_mail_trace_of_local_sender(ws):
    enable_general(ws, "SYS_ENABLE_MAIL_TRACE")
    # alice is a local account and gets a trace line per delivery; the
    # outside sender has none.
    deliver(ws, [spool_file("alice@demo.test", ["bob@demo.test", "carol@demo.test"], MSG),
                 spool_file("s@other.test", ["bob@demo.test"], MSG)])
    with open(os.path.join(home(ws, "alice"), "trace", "trace.log"), newline="") as f:
        lines = [line.split("\t") for line in f.read().split("\r\n") if line]
    assert sorted(f[4] for f in lines) == ["bob@demo.test", "carol@demo.test"]
    for f in lines:
        assert f[0] == "0" and f[1] == "SABC" and f[3] == "alice@demo.test" and f[5] == "LOCAL"
        assert abs(int(f[2]) - time.time()) < 120
    assert len(stored(ws, "bob")) == 2

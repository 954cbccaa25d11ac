"""The IMAP4 server end to end: Python's imaplib, curl (imap://, imaps://),
mbsync and mutt (under tmux) against the real binary, with messages placed
in the account's Maildir as stored files (preamble + message) or delivered
through SMTP; folder.xml as sessions and the server leave it; STARTTLS and
IDLE; and tables of raw protocol exchanges and SEARCH keys."""

import imaplib
import os
import re
import smtplib
import socket
import struct
import subprocess
import time

import pytest

import corvane_root
from harness import Server, Workspace, free_port, wait_until

MESSAGE_A = (b"From: Alice <a@demo.test>\r\nTo: demo@demo.test\r\nSubject: first\r\n"
             b"Date: Tue, 01 Jan 2008 12:00:00 +0000\r\nMessage-ID: <a1@demo.test>\r\n\r\n"
             b"line one\r\nlast line\r\n")
MESSAGE_B = (b"From: b@demo.test\r\nSubject: second\r\n\r\n" + b"x" * 1500 + b"\r\n")


def preamble(number, flags=b"-----", read=b"N", recent=b"R"):
    return (read + struct.pack("<I", number) + b"\r\n" + recent + b"\r\n" + flags +
            b"\r\n--------\r\n.\r\n")


class Box:
    """The demo account's home and Maildir."""

    def __init__(self, ws, user="demo"):
        self.home = ws.path("accounts", "demo.test", user)
        self.dir = os.path.join(self.home, "Maildir")

    def store(self, name, message, number, folder="new", **flags):
        os.makedirs(os.path.join(self.dir, folder), exist_ok=True)
        path = os.path.join(self.dir, folder, name)
        with open(path, "wb") as f:
            f.write(preamble(number, **flags) + message)
        return path

    def names(self, folder="new"):
        return sorted(os.listdir(os.path.join(self.dir, folder)))

    def folder_xml(self):
        with open(os.path.join(self.home, "folder.xml"), "rb") as f:
            return f.read()


class Running:
    def __init__(self, **imap_settings):
        spec = corvane_root.RootSpec(
            domains=[corvane_root.Domain("demo.test", [
                corvane_root.Account("demo", "demo pass"),
                corvane_root.Account("other", "other")])],
            smtp_port=free_port(), pop3_port=free_port(), imap_port=free_port(),
            imap_settings=imap_settings)
        self.ws = Workspace(spec)
        self.box = Box(self.ws)
        self.server = None

    @property
    def port(self):
        return self.ws.spec.imap_port

    def start(self):
        self.server = Server(self.ws)
        assert self.server.wait_for_log("Start all services successfully!"), \
            self.server.stderr() + self.server.log_text()
        return self

    def client(self, login=True):
        c = imaplib.IMAP4("127.0.0.1", self.port, timeout=10)
        if login:
            c.login("demo@demo.test", "demo pass")
        return c

    def close(self):
        if self.server:
            self.server.stop()
        self.ws.close()


@pytest.fixture
def imap():
    running = Running()
    yield running
    running.close()


class Raw:
    """A line client: sends a command, collects the lines up to its tag."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        data = self.file.readline()
        return data.decode("latin-1").rstrip("\r\n") if data else None

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def until(self, tag):
        lines = []
        while True:
            line = self.line()
            if line is None:
                return lines
            lines.append(line)
            if line.startswith(tag + " ") or line.startswith("* BYE"):
                if line.startswith("* BYE") and not tag.startswith("*"):
                    continue
                return lines

    def cmd(self, tag, text):
        self.send(f"{tag} {text}\r\n")
        return self.until(tag)

    def closed(self):
        try:
            return self.file.readline() == b""
        except (ConnectionError, socket.timeout):
            return True

    def close(self):
        self.file.close()
        self.sock.close()


def test_imaplib_reads_the_inbox(imap):
    imap.box.store("1000.a", MESSAGE_A, 7)
    imap.box.store("1001.b", MESSAGE_B, 9, flags=b"---S-", read=b"R")
    imap.start()
    c = imap.client()
    typ, names = c.list()
    assert typ == "OK" and names == [b'(\\UnMarked) "/" "INBOX"']
    typ, data = c.select("INBOX")
    assert typ == "OK" and data == [b"2"]
    assert c.response("UIDVALIDITY")[1] == [b"1"]
    assert c.response("UNSEEN")[1] == [b"1"]
    typ, data = c.fetch("1:*", "(UID FLAGS RFC822.SIZE)")
    assert data == [b"1 (UID 7 FLAGS (\\Recent) RFC822.SIZE %d)" % len(MESSAGE_A),
                    b"2 (UID 9 FLAGS (\\Recent \\Seen) RFC822.SIZE %d)" % len(MESSAGE_B)]
    # \Recent belongs to the first session that selects: the files lose it.
    with open(os.path.join(imap.box.dir, "new", "1001.b"), "rb") as f:
        assert f.read(8)[7:8] == b"N"
    other = imap.client()
    assert other.select("INBOX")[0] == "OK" and other.response("RECENT")[1] == [b"0"]
    other.logout()
    # Setting or clearing a flag keeps the claim: no later session gets
    # \Recent a second time.
    for sign in ("+FLAGS", "-FLAGS"):
        assert c.store("1", sign, "(\\Flagged)")[0] == "OK"
        with open(os.path.join(imap.box.dir, "new", "1000.a"), "rb") as f:
            assert f.read(8)[7:8] == b"N", sign
        later = imap.client()
        assert later.select("INBOX")[0] == "OK" and later.response("RECENT")[1] == [b"0"], sign
        later.logout()
    typ, data = c.uid("FETCH", "9", "(BODY.PEEK[])")
    assert data[0][0] == b"2 (UID 9 BODY[] {%d}" % len(MESSAGE_B) and data[0][1] == MESSAGE_B
    typ, data = c.fetch("1", "(BODY[])")
    assert data[0][1] == MESSAGE_A
    # A body fetched without PEEK is \Seen from then on, on disk as well.
    assert c.fetch("1", "(FLAGS)")[1] == [b"1 (FLAGS (\\Recent \\Seen))"]
    with open(os.path.join(imap.box.dir, "new", "1000.a"), "rb") as f:
        head = f.read(16)
    assert head[0:1] == b"R" and head[13:14] == b"S"
    c.logout()


def test_folders_create_rename_delete_status_and_a_second_session(imap):
    imap.start()
    c = imap.client()
    assert c.create("Archive")[0] == "OK"
    assert c.create("Work/Projects")[0] == "OK"
    assert c.create("Archive")[0] == "NO"
    code = [n for n in os.listdir(imap.box.dir) if n.isdigit()]
    assert len(code) == 2  # two folders made in one second get distinct codes
    xml = imap.box.folder_xml()
    assert xml.startswith(b'<?xml encoding="UTF-8"?>\r\n<folderlist>\r\n')
    assert b'imapname="Archive" sub="false" />' in xml
    # Another session sees them.
    other = imap.client()
    names = sorted(n.decode() for n in other.list()[1])
    assert names == ['(\\UnMarked) "/" "Archive"', '(\\UnMarked) "/" "INBOX"',
                     '(\\UnMarked) "/" "Work/Projects"']
    assert other.list('""', "%")[1] == [b'(\\UnMarked) "/" "INBOX"', b'(\\UnMarked) "/" "Archive"']
    assert c.rename("Archive", "Old")[0] == "OK"
    assert other.status("Old", "(MESSAGES UIDVALIDITY)")[0] == "OK"
    assert c.status("Archive", "(MESSAGES)")[0] == "NO"
    assert c.subscribe("Old")[0] == "OK"
    assert c.lsub()[1] == [b'(\\UnMarked) "/" "INBOX"', b'(\\UnMarked) "/" "Old"']
    assert c.select("Work/Projects")[0] == "OK"
    assert c.delete("Work/Projects")[0] == "NO"  # the open folder
    c.close()
    assert c.delete("Work/Projects")[0] == "OK"
    assert c.delete("INBOX")[0] == "NO"
    assert other.list('""', "Work*")[1] == [None]
    c.logout()
    other.logout()


def test_noop_reports_mail_delivered_while_selected(imap):
    imap.start()
    c = imap.client()
    assert c.select("INBOX")[1] == [b"0"]
    with smtplib.SMTP("127.0.0.1", imap.ws.spec.smtp_port, timeout=10) as smtp:
        smtp.sendmail("x@outside.test", ["demo@demo.test"],
                      b"From: x@outside.test\r\nSubject: new\r\n\r\nhello\r\n")
    assert wait_until(lambda: imap.box.names(), 20)
    c.noop()
    assert c.response("EXISTS")[1][-1] == b"1"
    typ, data = c.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    assert data[0][1] == b"Subject: new\r\n\r\n"
    c.logout()


def test_login_refusals_and_state_checks(imap):
    imap.start()
    raw = Raw(imap.port)
    assert raw.greeting.startswith("* OK [Corvane 4.3.0 (Win32/Ix86) IMAP4 Server] service ready")
    assert raw.cmd("a1", "SELECT INBOX")[-1] == "a1 NO read mailbox error"
    assert raw.cmd("a2", "LIST \"\" *")[-1] == "a2 NO you must login at first"
    assert raw.cmd("a3", "FETCH 1 FLAGS")[-1] == "a3 NO you must select a mailbox at first"
    started = time.monotonic()
    assert raw.cmd("a4", "LOGIN demo@demo.test wrong")[-1] == "a4 NO Login failed."
    assert time.monotonic() - started >= 0.9
    # Every failed command is followed by the untagged violation line.
    assert raw.line() == "* NO Error in IMAP command received by server."
    # A literal user name is answered with "+ OK" before its bytes come.
    raw.send("a5 LOGIN {14}\r\n")
    assert raw.line() == "+ OK"
    raw.send('demo@demo.test "demo pass"\r\n')
    assert raw.until("a5")[-1] == "a5 OK Login success."
    assert raw.cmd("a6", "LOGIN demo@demo.test x")[0].startswith("a6 BAD")
    raw.close()
    log = imap.server.log_text("imap")
    assert "demo pass" not in log


RAW_CASES = [
    # (command, the lines it must answer, beginning with)
    ("capability", ["* CAPABILITY IMAP4 IMAP4rev1 IDLE", "t OK CAPABILITY completed"]),
    ("NOOP extra", ["t BAD command unknown or arguments invalid",
                    "* NO Error in IMAP command received by server."]),
    ("LIST \"\" \"\"", ['* LIST (\\Noselect) "/" ""', "t OK LIST completed"]),
    ("LIST \"\" nothing*", ["t OK LIST completed"]),
    ("LIST \"\" inbox", ['* LIST (\\UnMarked) "/" "INBOX"', "t OK LIST completed"]),
    ("CREATE x/", ["t NO folder name do not allow hierarchy creation"]),
    ("CREATE \"a\\\\b\"", ['t NO folder name do not allowed use "\\"']),
    ("CREATE \"b\xe4d\"", ["t NO folder name is not valid"]),
    ("CREATE \"&-x\"", ['t OK "&-x" created.']),
    ("RENAME INBOX x", ["t NO Cannot rename INBOX folder."]),
    ("SELECT nothere", ["t NO folder not exist"]),
    ("EXAMINE INBOX", ["* 0 EXISTS", "* 0 RECENT", "* OK [UIDVALIDITY 1] UIDs valid"]),
    ("STATUS INBOX (MESSAGES UNSEEN)", ['* STATUS "INBOX" (MESSAGES 0 UNSEEN 0)',
                                        "t OK STATUS Completed."]),
    ("MYRIGHTS INBOX", ['* MYRIGHTS "INBOX" rwipslda', "t OK MYRIGHTS completed."]),
    ("GETACL INBOX", ["t NO Cannot retrieve ACLs for mailbox."]),
    ("SETACL INBOX x lr", ["t NO Cannot set ACLs for this mailbox"]),
    ("AUTHENTICATE PLAIN", ["t NO authentication mechanism is not supported"]),
    ("UID NOOP", ["t BAD command unknown or arguments invalid"]),
    ("FETCH 1 FLAGS", ["t NO you must select a mailbox at first"]),
    ("STARTTLS", ["t NO STARTTLS not supported."]),
]


def test_raw_exchanges(imap):
    imap.start()
    wrong = []
    for command, expected in RAW_CASES:
        raw = Raw(imap.port)
        assert raw.cmd("l", "LOGIN demo@demo.test \"demo pass\"")[-1].startswith("l OK")
        lines = raw.cmd("t", command)
        if expected[-1].startswith("* NO"):
            lines.append(raw.line())
        if lines[:len(expected)] != expected and lines[-len(expected):] != expected:
            wrong.append((command, lines))
        raw.close()
    assert not wrong


def test_violations_end_the_session(imap):
    imap.start()
    raw = Raw(imap.port)
    raw.send(b"\r\n" * 9 + b"a NOOP\r\n")
    lines = [raw.line() for _ in range(10)]
    assert lines[-1] == "a OK NOOP completed"  # a good command resets the count
    raw.send(b"\r\n" * 10)
    lines = [raw.line() for _ in range(10)]
    assert lines[-1] == "* BYE [ALERT] Fatal error: TOO MANY CONSECUTIVE PROTOCOL VIOLATIONS: "
    assert raw.closed()


def test_curl_lists_folders(imap):
    imap.start()
    c = imap.client()
    c.create("Archive")
    c.logout()
    out = subprocess.run(["curl", "-s", "--max-time", "20",
                          f"imap://127.0.0.1:{imap.port}/", "-u", "demo@demo.test:demo pass"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert '* LIST (\\UnMarked) "/" "Archive"' in out.stdout


def stat_mtime(path):
    return int(os.stat(path).st_mtime)


def test_append_store_copy_expunge(imap):
    imap.start()
    c = imap.client()
    c.create("Archive")
    date = imaplib.Time2Internaldate(time.mktime((2009, 2, 3, 4, 5, 6, 0, 0, -1)))
    typ, data = c.append("INBOX", "(\\Seen \\Flagged)", date, MESSAGE_A)
    assert typ == "OK"
    uid = int(re.search(rb"APPENDUID 1 (\d+)", data[0]).group(1))
    name = imap.box.names()[0]
    path = os.path.join(imap.box.dir, "new", name)
    with open(path, "rb") as f:
        head = f.read(30)
    assert head[0:1] == b"N" and struct.unpack("<I", head[1:5])[0] == uid
    assert head[7:8] == b"R" and head[10:15] == b"-F-S-"
    assert os.listdir(os.path.join(imap.box.dir, "tmp")) == []
    appended_mtime = stat_mtime(path)
    assert c.append("Nowhere", None, None, MESSAGE_A)[1][0].startswith(b"[TRYCREATE]")
    c.append("INBOX", None, None, MESSAGE_B)
    c.select("INBOX")
    typ, data = c.fetch("1:2", "(UID FLAGS INTERNALDATE)")
    assert b"\\Flagged \\Seen)" in data[0] and b'"03-Feb-2009' in data[0]
    # STORE answers the new flags; a flag rewrite keeps the INTERNALDATE.
    typ, data = c.store("1", "-FLAGS", "(\\Flagged)")
    assert data == [b"1 (FLAGS (\\Recent \\Seen))"]
    assert stat_mtime(path) == appended_mtime
    assert c.store("2", "+FLAGS.SILENT", "(\\Deleted)") == ("OK", [None])
    assert c.copy("1:2", "Archive")[0] == "OK"
    assert c.copy("1", "Nowhere")[1][0].startswith(b"[TRYCREATE]")
    assert c.status("Archive", "(MESSAGES)")[1] == [b'"Archive" (MESSAGES 2)']
    typ, data = c.expunge()
    assert data == [b"2"]
    assert len(imap.box.names()) == 1
    # UID EXPUNGE removes only the \Deleted messages of its set.
    c.select("Archive")
    typ, data = c.uid("SEARCH", "ALL")
    first, second = data[0].split()
    c.uid("STORE", first + b":" + second, "+FLAGS", "(\\Deleted)")
    c.store("1", "-FLAGS", "(\\Deleted)")
    assert c.uid("EXPUNGE", first + b":" + second)[0] == "OK"
    assert c.response("EXPUNGE")[1] == [b"2"]
    assert c.search(None, "ALL")[1] == [b"1"]
    c.close()
    # EXAMINE: no flag changes, and FETCH sets no \Seen.
    c.select("Archive", readonly=True)
    assert c.store("1", "+FLAGS", "(\\Answered)")[0] == "NO"
    c.append("INBOX", None, None, MESSAGE_B)  # another folder is writable
    c.logout()


SEARCH_MESSAGES = [
    (b"From: Alice <alice@demo.test>\r\nTo: bob@demo.test\r\nSubject: =?utf-8?q?K=C3=A4se?=\r\n"
     b"Date: Mon, 02 Feb 2009 10:00:00 +0000\r\n\r\nhello world\r\n", b"---S-"),
    (b"From: carol@demo.test\r\nCc: dave@demo.test\r\nSubject: report\r\n"
     b"Date: Wed, 04 Feb 2009 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"Content-Transfer-Encoding: base64\r\n\r\nU2VjcmV0IHdvcmQ=\r\n", b"-F---"),
    (b"From: eve@demo.test\r\nSubject: other\r\n\r\n" + b"y" * 4000 + b"\r\n", b"A-E--"),
]

SEARCH_CASES = [
    ("ALL", "1 2 3"),
    ("SEEN", "1"),
    ("UNSEEN", "2 3"),
    ("OR SEEN FLAGGED", "1 2"),
    ("NOT DELETED", "1 2"),
    ("ANSWERED DELETED", "3"),
    ("2:*", "2 3"),
    ("*:2", "2 3"),
    ("FROM alice", "1"),
    ("SUBJECT k\xe4se", "1"),
    ("CHARSET UTF-8 SUBJECT \"K\xc3\xa4se\"", "1"),
    ("HEADER Cc dave", "2"),
    ("BODY \"secret WORD\"", "2"),
    ("TEXT eve", "3"),
    ("LARGER 1000", "3"),
    ("SMALLER 1000", "1 2"),
    ("SENTBEFORE 3-Feb-2009", "1"),
    ("SENTON 4-Feb-2009", "2"),
    ("SINCE 1-Jan-2010", "1 2 3"),
    ("BEFORE 1-Jan-2000", ""),
    ("KEYWORD $Junk", ""),
    ("UNKEYWORD $Junk", "1 2 3"),
    ("NEW", "2 3"),
    ("(SEEN) (FROM alice)", "1"),
    ("UID 1:*", "1 2 3"),
]


def test_search_keys(imap):
    for i, (message, flags) in enumerate(SEARCH_MESSAGES):
        imap.box.store("10%d.m" % i, message, 20 + i, flags=flags,
                       recent=b"N" if i == 0 else b"R")
    imap.start()
    raw = Raw(imap.port)
    assert raw.cmd("l", "LOGIN demo@demo.test \"demo pass\"")[-1].startswith("l OK")
    raw.cmd("s", "SELECT INBOX")
    wrong = []
    for key, expected in SEARCH_CASES:
        if key.startswith("SUBJECT k"):  # ISO-8859-1 search text, the default
            lines = raw.cmd("t", "SEARCH " + key)
        else:
            raw.send(("t SEARCH " + key + "\r\n").encode("latin-1"))
            lines = raw.until("t")
        if lines != [("* SEARCH " + expected).rstrip(), "t OK SEARCH done."]:
            wrong.append((key, lines))
    assert raw.cmd("u", "UID SEARCH ALL")[0] == "* SEARCH 20 21 22"
    assert raw.cmd("c", "SEARCH CHARSET X-UNKNOWN ALL")[-1] == \
        "c NO X-UNKNOWN character set is not supported."
    assert raw.cmd("b", "SEARCH FROM")[0].startswith("b BAD")
    raw.close()
    assert not wrong


def test_append_refused_over_quota_without_reading_the_literal(imap):
    home = imap.box.home
    xml = open(os.path.join(home, "account.xml")).read()
    xml = xml.replace("<max_mailbox_size>-1</max_mailbox_size>",
                      "<max_mailbox_size>2</max_mailbox_size>")
    open(os.path.join(home, "account.xml"), "w").write(xml)
    imap.start()
    raw = Raw(imap.port)
    raw.cmd("l", "LOGIN demo@demo.test \"demo pass\"")
    raw.send("a APPEND INBOX {5000}\r\n")
    assert raw.line() == "a NO [ALERT] You exceeded your mail quota."
    # The client sends no literal; the next line is a command again.
    assert raw.cmd("n", "NOOP")[-1] == "n OK NOOP completed"
    raw.send("b APPEND INBOX {10}\r\n")
    assert raw.line() == "+ OK"
    raw.send("Subject: x\r\n")
    assert raw.until("b")[-1].startswith("b OK [APPENDUID 1 ")
    raw.close()


def test_a_second_session_sees_expunges_and_flag_changes(imap):
    for i in range(3):
        imap.box.store("10%d.m" % i, MESSAGE_A, 30 + i)
    imap.start()
    one, two = Raw(imap.port), Raw(imap.port)
    for raw in (one, two):
        raw.cmd("l", "LOGIN demo@demo.test \"demo pass\"")
        raw.cmd("s", "SELECT INBOX")
    assert one.cmd("a", "STORE 1,3 +FLAGS.SILENT (\\Deleted)") == ["a OK STORE completed."]
    assert one.cmd("b", "EXPUNGE") == ["* 3 EXPUNGE", "* 1 EXPUNGE", "b OK EXPUNGE completed"]
    assert two.cmd("c", "STORE 2 +FLAGS (\\Flagged)") == \
        ["* 2 FETCH (FLAGS (\\Flagged))", "c OK STORE completed."]
    assert two.cmd("d", "NOOP") == ["* 3 EXPUNGE", "* 1 EXPUNGE", "d OK NOOP completed"]
    # Flags are read from the file before a change: one's \Seen keeps two's \Flagged.
    one.cmd("e", "STORE 1 +FLAGS.SILENT (\\Seen)")
    assert two.cmd("f", "NOOP") == ["* 1 FETCH (FLAGS (\\Flagged \\Seen))", "f OK NOOP completed"]
    assert one.cmd("g", "FETCH 1 FLAGS") == ["* 1 FETCH (FLAGS (\\Recent \\Flagged \\Seen))",
                                            "g OK FETCH completed."]
    one.close()
    two.close()


MBSYNC_RC = """IMAPAccount a
Host 127.0.0.1
Port {port}
User demo@demo.test
Pass "demo pass"
SSLType None
AuthMechs LOGIN

IMAPStore remote
Account a

MaildirStore local
Path {local}/
Inbox {local}/INBOX
SubFolders Verbatim

Channel c
Far :remote:
Near :local:
Patterns *
Create Both
Expunge Both
SyncState *
"""


def local_files(local, box):
    """name -> message, as mbsync keeps it (LF line ends, its X-TUID line
    taken out) in CR LF form."""
    files = {}
    for sub in ("new", "cur"):
        for name in os.listdir(os.path.join(local, box, sub)):
            with open(os.path.join(local, box, sub, name), "rb") as f:
                lines = f.read().replace(b"\r\n", b"\n").split(b"\n")
            files[name] = b"\r\n".join(l for l in lines if not l.startswith(b"X-TUID:"))
    return files


def test_mbsync_pulls_pushes_flags_and_deletes_both_ways(imap):
    imap.box.store("1.a", MESSAGE_A, 5)
    imap.box.store("2.b", MESSAGE_B, 6)
    imap.start()
    c = imap.client()
    c.create("Archive")
    c.logout()
    local = os.path.join(imap.ws.dir, "local")
    os.makedirs(local)
    rc = os.path.join(imap.ws.dir, "mbsyncrc")
    with open(rc, "w") as f:
        f.write(MBSYNC_RC.format(port=imap.port, local=local))

    def sync():
        out = subprocess.run(["mbsync", "-c", rc, "-a"], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stdout + out.stderr
        assert "Error" not in out.stderr, out.stderr

    sync()
    pulled = local_files(local, "INBOX")
    assert sorted(pulled.values()) == sorted([MESSAGE_A, MESSAGE_B])
    assert os.path.isdir(os.path.join(local, "Archive", "cur"))
    # Locally: one message read, the other deleted, a new one in Archive.
    names = {v: k for k, v in pulled.items()}
    box = os.path.join(local, "INBOX")
    a = names[MESSAGE_A]
    os.rename(os.path.join(box, "new", a), os.path.join(box, "cur", a.split(":")[0] + ":2,S"))
    b = names[MESSAGE_B]
    os.rename(os.path.join(box, "new", b), os.path.join(box, "cur", b.split(":")[0] + ":2,T"))
    pushed = b"From: me@demo.test\r\nSubject: pushed\r\n\r\nfrom the laptop\r\n"
    with open(os.path.join(local, "Archive", "new", "123.local"), "wb") as f:
        f.write(pushed)
    sync()
    c = imap.client()
    c.select("INBOX")
    assert c.fetch("1:*", "(FLAGS BODY.PEEK[])")[1][0][1] == MESSAGE_A
    assert c.search(None, "ALL")[1] == [b"1"] and c.search(None, "SEEN")[1] == [b"1"]
    c.select("Archive")
    stored = c.fetch("1", "(BODY.PEEK[])")[1][0][1]
    assert re.sub(rb"X-TUID: [^\r]*\r\n", b"", stored) == pushed  # mbsync's own line
    # On the server: flag the read one, delete the pushed one.
    c.store("1", "+FLAGS", "(\\Deleted)")
    c.expunge()
    c.select("INBOX")
    c.store("1", "+FLAGS", "(\\Flagged)")
    c.logout()
    sync()
    inbox = local_files(local, "INBOX")
    assert list(inbox.values()) == [MESSAGE_A]
    assert list(inbox)[0].endswith(":2,FS")
    assert local_files(local, "Archive") == {}


def test_starttls_imaps_and_idle():
    import ssl
    from test_pop3 import make_certificate
    running = Running(IMAP4_USE_SSL="TRUE")
    try:
        crt = make_certificate(running.ws)
        imaps = free_port()
        xml_path = running.ws.path("conf", "server.xml")
        xml = open(xml_path).read().replace(
            "</IMAP4_LISTENERS>", f"<LISTENER><IP>127.0.0.1</IP><PORT>{imaps}</PORT>"
            "<SSL>TRUE</SSL></LISTENER></IMAP4_LISTENERS>")
        open(xml_path, "w").write(xml)
        running.start()
        context = ssl.create_default_context(cafile=crt)
        c = running.client(login=False)
        assert "STARTTLS" in c.capabilities
        c.starttls(context)
        assert "STARTTLS" not in c.capability()[1][0].decode()
        c.login("demo@demo.test", "demo pass")
        assert c.select("INBOX")[0] == "OK"
        c.logout()
        out = subprocess.run(["curl", "-sS", "--max-time", "20", "--cacert", crt,
                              f"imaps://127.0.0.1:{imaps}/", "-u", "demo@demo.test:demo pass"],
                             capture_output=True, text=True, timeout=30)
        assert '* LIST (\\UnMarked) "/" "INBOX"' in out.stdout, out.stderr
        # What a client pipelines after STARTTLS came in plaintext: never run.
        raw = Raw(running.port)
        raw.send("a STARTTLS\r\nb LOGIN demo@demo.test \"demo pass\"\r\n")
        assert raw.line() == "a OK Begin STARTTLS negotiation now"
        tls = context.wrap_socket(raw.sock, server_hostname="127.0.0.1")
        tls.sendall(b"c NOOP\r\n")
        reply = tls.recv(1000)
        assert reply == b"c OK NOOP completed\r\n", reply
        tls.sendall(b"d LOGIN demo@demo.test \"demo pass\"\r\ne STARTTLS\r\n")
        data = b""
        while not data.endswith(b"* NO Error in IMAP command received by server.\r\n"):
            data += tls.recv(1000)
        assert b"d OK Login success." in data and b"e NO STARTTLS is on the way" in data
        # IDLE: a continuation, then DONE ends it.
        tls.sendall(b"f IDLE\r\n")
        assert tls.recv(1000) == b"+ entering idle mode\r\n"
        tls.sendall(b"DONE\r\n")
        assert tls.recv(1000) == b"f OK IDLE completed\r\n"
        tls.close()
        # After a plaintext login TLS protects nothing the client can rely on.
        plain = Raw(running.port)
        plain.cmd("l", "LOGIN demo@demo.test \"demo pass\"")
        assert plain.cmd("s", "STARTTLS")[0].startswith("s BAD")
        plain.close()
    finally:
        running.close()


MULTIPART = (b"From: Carol <carol@demo.test>\r\nTo: demo@demo.test\r\nSubject: with attachment\r\n"
             b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
             b"--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
             b"The report is attached.\r\n"
             b"--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
             b"Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
             b"Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b1--\r\n")


def test_mutt_reads_a_multipart_message(imap):
    imap.box.store("1.m", MULTIPART, 3)
    imap.start()
    rc = os.path.join(imap.ws.dir, "muttrc")
    with open(rc, "w") as f:
        f.write(f'set folder="imap://127.0.0.1:{imap.port}/"\nset spoolfile="+INBOX"\n'
                'set imap_user="demo@demo.test"\nset imap_pass="demo pass"\n'
                "set ssl_starttls=no\nset ssl_force_tls=no\nset move=no\n"
                "set header_cache=\nset message_cachedir=\nset mail_check=60\n"
                "set sort=date\nset pager_stop=yes\nset wait_key=no\n")
    session = "corvane_mutt_%d" % os.getpid()
    env = dict(os.environ, HOME=imap.ws.dir, TERM="xterm")
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "160", "-y", "40",
                    f"mutt -n -F {rc}"], env=env, check=True)
    try:
        def screen():
            return subprocess.run(["tmux", "capture-pane", "-p", "-t", session],
                                  capture_output=True, text=True).stdout
        assert wait_until(lambda: "with attachment" in screen(), 20), screen()
        subprocess.run(["tmux", "send-keys", "-t", session, "Enter"], check=True)
        assert wait_until(lambda: "The report is attached." in screen(), 20), screen()
        text = screen()
        assert "report.pdf" in text and "application/pdf" in text, text
        subprocess.run(["tmux", "send-keys", "-t", session, "q", "q"], check=True)
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)
    # Reading it set \Seen on the stored file.
    with open(os.path.join(imap.box.dir, "new", "1.m"), "rb") as f:
        assert f.read(14)[13:14] == b"S"


def test_command_limit_before_login():
    running = Running(IMAP4_MAX_CMDNUM_BEFORE_AUTH="3")
    try:
        running.start()
        raw = Raw(running.port)
        assert raw.cmd("a", "NOOP") == ["a OK NOOP completed"]
        assert raw.cmd("b", "CAPABILITY")[-1] == "b OK CAPABILITY completed"
        assert raw.cmd("c", "NOOP") == ["c OK NOOP completed"]  # the third ends it
        assert raw.closed()
        assert running.server.wait_for_log("is more than max command number(3) before session",
                                           module="imap")
        # Logged in, the count no longer applies.
        raw = Raw(running.port)
        raw.cmd("l", "LOGIN demo@demo.test \"demo pass\"")
        for tag in "defgh":
            assert raw.cmd(tag, "NOOP") == [f"{tag} OK NOOP completed"]
        raw.close()
    finally:
        running.close()


def test_examine_reads_without_seen_and_copy_respects_the_quota(imap):
    imap.box.store("1.a", MESSAGE_A, 5)
    imap.box.store("2.b", MESSAGE_B, 6)
    home = imap.box.home
    xml = open(os.path.join(home, "account.xml")).read()
    # Room for the two messages and one more of the first's size.
    xml = xml.replace("<max_mailbox_msgs>-1</max_mailbox_msgs>",
                      "<max_mailbox_msgs>3</max_mailbox_msgs>")
    open(os.path.join(home, "account.xml"), "w").write(xml)
    imap.start()
    c = imap.client()
    c.create("Archive")
    c.select("INBOX", readonly=True)
    assert c.fetch("1", "(BODY[])")[1][0][1] == MESSAGE_A
    assert c.fetch("1", "(FLAGS)")[1] == [b"1 (FLAGS (\\Recent))"]
    with open(os.path.join(imap.box.dir, "new", "1.a"), "rb") as f:
        assert f.read(14)[13:14] == b"-"  # nothing written by a read-only session
    c.select("INBOX")
    # Two copies would pass the limit: none is kept.
    typ, data = c.copy("1:2", "Archive")
    assert typ == "NO" and b"quota" in data[0]
    assert c.status("Archive", "(MESSAGES)")[1] == [b'"Archive" (MESSAGES 0)']
    assert c.copy("1", "Archive")[0] == "OK"
    assert c.status("Archive", "(MESSAGES)")[1] == [b'"Archive" (MESSAGES 1)']
    c.logout()

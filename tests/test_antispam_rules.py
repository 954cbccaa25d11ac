"""The anti-spam rule files and the network sources on the real server.

Rules: a spam rule of conf/spamfilter.xml that matches adds its score and
its "SF" item, and the copy for the AS_SPAMBOX account arrives in its
spambox with its announce to the tcpserver receiver; a white-list rule of
conf/wlcfilter.xml passes a message untouched; a theme word that is a "**"
pattern matches as one; an edited spamfilter.xml is read once, and one that
does not parse keeps the rules read before.

Sources, against a fake DNS server on loopback: the reverse-DNS test
scores a sender domain far from the client whose reverse name is doubtful,
the RBL score list asks the client IP and the content RBL list the domain
of a link. (The SMTP connect test of the sender checks never targets
loopback, so it is covered by the unit tests alone.)"""

import glob
import os
import smtplib

import pytest

import corvane_root
import harness
from fake_dns import FakeDns
from fake_tcpserver import FakeTcpServer
from harness import wait_until
from smtp_client import smtp_server, with_section

ANTISPAM = ("<AS_ENABLE>true</AS_ENABLE><AS_ENABLE_THEME>true</AS_ENABLE_THEME>"
            "<AS_SPAM_VALUE>8</AS_SPAM_VALUE><AS_MARK_VALUE>3</AS_MARK_VALUE>"
            "<AS_DELETE_VALUE>30</AS_DELETE_VALUE><AS_SPAMBOX>box@demo.test</AS_SPAMBOX>")


def rule(name, score, subject_word, enable=True):
    state = "" if enable else ' enable="false"'
    return (f'<filter name="{name}" score="{score}"{state}><cond type="subject">'
            f"<include>{subject_word}</include></cond></filter>")


def rules(*filters):
    return '<?xml version="1.0" encoding="UTF-8"?>\n<filterlist>' + "".join(filters) + "</filterlist>\n"


SPAMFILTER = rules(rule("cheap pills", 9, "pills"), rule("off", 7, "pills", enable=False),
                   rule("loud", 25, "friendly"))
WLCFILTER = rules(rule("friends", 0, "friendly"))
THEMES = ('<themelist><theme name="watches" score="9" matchnum="1">'
          "<subject>**cheap*watches*@</subject></theme></themelist>")


def write(ws, relative, text):
    corvane_root.write(ws.root, relative, text)


def send(ws, subject, sender="someone@elsewhere.test", body="hello"):
    message = (f"From: <{sender}>\r\nTo: demo@demo.test\r\nSubject: {subject}\r\n\r\n"
               f"{body} ({subject})\r\n").encode()
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        client.ehlo("client.test")
        client.sendmail(sender, ["demo@demo.test"], message)


def files_with(ws, parts, marker):
    """(path, bytes) of the files below accounts/demo.test/<parts> holding
    "(marker)"."""
    base = ws.path("accounts", "demo.test", *parts)
    out = []
    for p in glob.glob(os.path.join(base, "**", "*"), recursive=True):
        if os.path.isfile(p):
            with open(p, "rb") as f:
                data = f.read()
            if f"({marker})".encode() in data:
                out.append((p, data))
    return out


def header_block(data):
    """The stored message's header lines (after the 30-byte preamble)."""
    return data[30:].split(b"\r\n\r\n", 1)[0].split(b"\r\n")


def description(data):
    """The X-QZ-Spam-Desc value, its continuation lines joined back."""
    lines = header_block(data)
    first = [i for i, l in enumerate(lines) if l.startswith(b"X-QZ-Spam-Desc: ")]
    if not first:
        return b""
    text = lines[first[0]][len(b"X-QZ-Spam-Desc: "):]
    for line in lines[first[0] + 1:]:
        if not line.startswith(b"\t"):
            break
        text += line[1:]
    return text


def count_in_log(server, text):
    return server.log_text("antispam").count(text)


@pytest.fixture(scope="module")
def running():
    receiver = FakeTcpServer()

    def prepare(ws):
        with_section("ANTISPAM", f"<AS>{ANTISPAM}</AS>")(ws)
        with_section("TCPSERVER", "<TCPSERVER_ENABLE>true</TCPSERVER_ENABLE>"
                     "<TCPSERVER_IP>127.0.0.1</TCPSERVER_IP>"
                     f"<TCPSERVER_PORT>{receiver.port}</TCPSERVER_PORT>"
                     "<TCPSERVER_TIMEOUT>2</TCPSERVER_TIMEOUT>")(ws)
        write(ws, "conf/spamfilter.xml", SPAMFILTER)
        write(ws, "conf/wlcfilter.xml", WLCFILTER)
        write(ws, "conf/themelist.xml", THEMES)

    try:
        with smtp_server(prepare, accounts=("box",)) as (ws, server):
            yield ws, server, receiver
    finally:
        receiver.stop()


def test_matching_spam_rule_scores_and_the_spam_box_copy_is_announced(running):
    ws, server, receiver = running
    send(ws, "blue pills")
    assert wait_until(lambda: files_with(ws, ("demo", "Maildir", "spam"), "blue pills"), 20), \
        server.log_text("antispam")
    ((_, data),) = files_with(ws, ("demo", "Maildir", "spam"), "blue pills")
    lines = header_block(data)
    assert lines[0] == b"X-QZ-Spam-Type: SYSTEM"
    # The disabled rule on the same word adds nothing.
    assert lines[1] == b"X-QZ-Spam-Score: 9.000000"
    # The rule's name as a UTF-8 encoded word ("cheap pills").
    assert description(data) == b"SF;9.000000;=?UTF-8?B?Y2hlYXAgcGlsbHM=?=;9.000000"

    boxed = wait_until(lambda: files_with(ws, ("box", "spambox"), "blue pills"), 20)
    assert boxed, server.log_text("sendmail")
    ((path, copy),) = boxed
    assert copy[0:1] == b"N" and b"X-QZ-Spam-Score: 9.000000" in copy
    call = f"*0\tbox@demo.test\tspambox\t{os.path.basename(path)}"
    assert wait_until(lambda: call in receiver.calls(), 20), receiver.calls()


def test_white_list_rule_passes_the_message_untouched(running):
    ws, server, _ = running
    # "loud" alone would score past the delete value.
    send(ws, "friendly note")
    assert wait_until(lambda: files_with(ws, ("demo", "Maildir", "new"), "friendly note"), 20), \
        server.log_text("antispam")
    ((_, data),) = files_with(ws, ("demo", "Maildir", "new"), "friendly note")
    assert b"X-QZ-Spam" not in data and b"Subject: friendly note\r\n" in data
    assert server.wait_for_log("was passed by content whitelist(friends:@:WLCFILTER)",
                               module="antispam")


def test_theme_word_that_is_a_pattern_matches_as_one(running):
    ws, server, _ = running
    send(ws, "cheap gold watches")
    found = wait_until(lambda: files_with(ws, ("demo", "Maildir", "spam"), "cheap gold watches"),
                       20)
    assert found, server.log_text("antispam")
    ((_, data),) = found
    assert description(data) == b"THEME;9.000000;=?UTF-8?B?d2F0Y2hlcw==?=;9.000000"
    # The pieces out of order are no match.
    send(ws, "watches, cheap")
    assert wait_until(lambda: files_with(ws, ("demo", "Maildir", "new"), "watches, cheap"), 20)


def test_edited_spam_rules_are_read_once_and_a_broken_file_keeps_them(running):
    ws, server, _ = running
    write(ws, "conf/spamfilter.xml", rules(rule("new rule", 4, "reloaded")))
    assert server.wait_for_log("refresh SpamFilter", module="antispam", timeout=30)
    # A later pass (it logs the white-list file) does not read it again.
    write(ws, "conf/wlcfilter.xml", WLCFILTER.replace("friends", "pals"))
    assert server.wait_for_log("refresh WLCFilter", module="antispam", timeout=30)
    assert count_in_log(server, "refresh SpamFilter") == 1

    send(ws, "reloaded once")
    marked = wait_until(lambda: files_with(ws, ("demo", "Maildir", "new"), "reloaded once"), 20)
    assert marked, server.log_text("antispam")
    assert b"Subject: =?UTF-8?B?" in marked[0][1]  # 4: the mark range
    result = "spam checked result score:4.000000 desc:SF;4.000000;=?UTF-8?B?bmV3IHJ1bGU=?=;4.000000"
    assert wait_until(lambda: count_in_log(server, result) == 1, 15)

    write(ws, "conf/spamfilter.xml", "<filterlist><filter>")
    assert server.wait_for_log("error in read mail spamfilter:", timeout=30), server.log_text()
    send(ws, "reloaded kept")
    assert wait_until(lambda: files_with(ws, ("demo", "Maildir", "new"), "reloaded kept"), 20)
    assert wait_until(lambda: count_in_log(server, result) == 2, 15), server.log_text("antispam")
    assert count_in_log(server, "refresh SpamFilter") == 2


SOURCES = ("<AS_ENABLE>true</AS_ENABLE><AS_SPAM_VALUE>8</AS_SPAM_VALUE>"
           "<AS_MARK_VALUE>3</AS_MARK_VALUE><AS_DELETE_VALUE>30</AS_DELETE_VALUE>"
           "<AS_SOURCE_ANALYSIS_ENABLE>true</AS_SOURCE_ANALYSIS_ENABLE>"
           "<AS_SOURCE_ANALYSIS_SCORE>3</AS_SOURCE_ANALYSIS_SCORE>"
           "<AS_SOURCE_ANALYSIS_DOUBTRDOMAIN_ADDSCORE>2</AS_SOURCE_ANALYSIS_DOUBTRDOMAIN_ADDSCORE>")
ZONE = {
    # The client is 127.0.0.1; its reverse name lies below a doubtful domain.
    "1.0.0.127.in-addr.arpa": {"PTR": [(300, "host.dialup.test")]},
    "far.test": {"A": [(300, "192.0.2.1")]},
    "near.test": {"A": [(300, "127.0.0.9")]},
    "1.0.0.127.rbl.test": {"A": [(300, "127.0.0.2")]},
    "shady.test.uri.test": {"A": [(300, "127.0.0.2")]},
}


def test_reverse_dns_and_dns_lists_score_the_source():
    def prepare(ws):
        with_section("ANTISPAM", f"<AS>{SOURCES}</AS>")(ws)
        write(ws, "conf/doubtrdomain.xml", "<doubtrdomain><domain>dialup.test</domain></doubtrdomain>")
        write(ws, "conf/rblscorelist.xml", '<rblscore><domain score="2">rbl.test</domain></rblscore>')
        write(ws, "conf/contentrblscorelist.xml",
              '<contentrblscore><domain score="2">uri.test</domain></contentrblscore>')

    with FakeDns(ZONE) as dns:
        with smtp_server(prepare, SMTP_SMART_DNS_HOST=dns.server) as (ws, server):
            send(ws, "far away", sender="someone@far.test", body="see http://www.shady.test/x")
            found = wait_until(lambda: files_with(ws, ("demo", "Maildir", "spam"), "far away"), 20)
            assert found, server.log_text("antispam")
            data = found[0][1]
            assert header_block(data)[1] == b"X-QZ-Spam-Score: 9.000000"
            assert description(data) == (b"SourceAnalysis;5.000000;RBLScore;2.000000;rbl.test;2.000000;"
                                         b"ContentRBLScore;2.000000;uri.test|shady.test;2.000000")
            # A sender domain whose address is near the client is plausible:
            # the RBL score alone stays below the mark value.
            send(ws, "close by", sender="someone@near.test")
            stored = wait_until(lambda: files_with(ws, ("demo", "Maildir", "new"), "close by"), 20)
            assert stored, server.log_text("antispam")
            assert b"X-QZ-Spam" not in stored[0][1]
            assert b"Subject: close by\r\n" in stored[0][1]
            assert server.wait_for_log("spam checked result score:2.000000 desc:RBLScore;2.000000;"
                                       "rbl.test;2.000000", module="antispam")

"""The anti-spam check on the real server: mail sent with smtplib from a
black-listed sender with a link that an intent rule scores lands in the spam
folder, tagged and with the spam headers; a white-listed sender's mail is
stored untouched in the inbox; mail at the delete score is dropped with its
log line; a rule whose text holds CR LF does not break the stored header
block. One server serves every case."""

import base64
import glob
import os
import re
import smtplib

import pytest

import corvane_root
from harness import wait_until
from smtp_client import smtp_server, with_section

HOME = ("accounts", "demo.test", "demo")

ANTISPAM = ("<AS_ENABLE>true</AS_ENABLE><AS_ENABLE_INTENT>true</AS_ENABLE_INTENT>"
            "<AS_SPAM_VALUE>8</AS_SPAM_VALUE><AS_MARK_VALUE>3</AS_MARK_VALUE>"
            "<AS_DELETE_VALUE>12</AS_DELETE_VALUE>")

# The first alternative holds CR LF and a would-be header; the second matches.
SOURCES = ("<spamsourcelist>"
           "<address score=\"5\">spammer@bad&#13;&#10;X-Evil: 1|spammer@bad\\.test</address>"
           "<address score=\"13\">deleter@bad\\.test</address>"
           "<address score=\"5\">friend@good\\.test</address>"
           "</spamsourcelist>")
WHITES = "<spamwhitesource><address>friend@good\\.test</address></spamwhitesource>"


def prepare(ws):
    with_section("ANTISPAM", f"<AS>{ANTISPAM}</AS>")(ws)
    corvane_root.write(ws.root, "conf/spamsourcelist.xml", SOURCES)
    corvane_root.write(ws.root, "conf/spamwhitesourcelist.xml", WHITES)
    corvane_root.write(ws.root, "conf/intent/url.rle", "4 shop.bad.test/buy\n")


@pytest.fixture(scope="module")
def running():
    with smtp_server(prepare) as pair:
        yield pair


def send(ws, sender, subject, login=None):
    body = (f"From: <{sender}>\r\nTo: demo@demo.test\r\nSubject: {subject}\r\n\r\n"
            f"see http://shop.bad.test/buy now ({subject})\r\n").encode()
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        client.ehlo("client.test")
        if login:
            client.login(*login)
        client.sendmail(sender, ["demo@demo.test"], body)


def stored_with(ws, folder, subject_word):
    """The stored files under the folder ("new" for the inbox) whose text
    holds subject_word."""
    base = os.path.join(ws.path(*HOME), "Maildir")
    pattern = (os.path.join(base, "new", "*") if folder == "new"
               else os.path.join(base, folder, "**", "*"))
    out = []
    for p in glob.glob(pattern, recursive=True):
        if os.path.isfile(p):
            with open(p, "rb") as f:
                data = f.read()
            if f"({subject_word})".encode() in data:
                out.append(data)
    return out


def header_block(data):
    return data[30:].split(b"\r\n\r\n", 1)[0].split(b"\r\n")


def test_black_listed_sender_with_an_intent_link_goes_to_spam(running):
    ws, server = running
    send(ws, "spammer@bad.test", "offer")
    assert wait_until(lambda: stored_with(ws, "spam", "offer"), 20), server.stderr()
    (data,) = stored_with(ws, "spam", "offer")
    lines = header_block(data)
    assert lines[0] == b"X-QZ-Spam-Type: SYSTEM"
    assert lines[1] == b"X-QZ-Spam-Score: 9.000000"
    desc = b"".join(l for l in lines if l.startswith((b"X-QZ-Spam-Desc: ", b"\t;")))
    assert b"SpamSource;5.000000;" in desc and b"Intent;4.000000;shop.bad.test/buy" in desc
    # Every line of the block is a header or a continuation: the CR LF of the
    # rule text became blanks.
    assert all(re.match(rb"^([A-Za-z-]+: |\t)", l) for l in lines), lines
    assert not any(l.startswith(b"X-Evil") for l in lines)
    subject = [l for l in lines if l.startswith(b"Subject: ")]
    assert subject and subject[0].startswith(b"Subject: =?UTF-8?B?")
    word = subject[0].split(b"?")[3]
    assert base64.b64decode(word).decode() == "[MAYBE SPAM]offer"
    assert server.wait_for_log("the following mail is spam. Score:9.000000", module="antispam")


def test_white_listed_sender_is_stored_untouched(running):
    ws, server = running
    send(ws, "friend@good.test", "friendly")
    assert wait_until(lambda: stored_with(ws, "new", "friendly"), 20), server.stderr()
    (data,) = stored_with(ws, "new", "friendly")
    assert b"X-QZ-Spam" not in data
    assert b"Subject: friendly\r\n" in data
    assert server.wait_for_log("was passed by source address whitelist(friend@good.test)",
                               module="antispam")


def test_mail_at_the_delete_score_is_dropped(running):
    ws, server = running
    send(ws, "deleter@bad.test", "dropme")
    assert server.wait_for_log("was deleted ,because it's spam score is 17.000000",
                               module="sendmail", timeout=20)
    assert not stored_with(ws, "new", "dropme")
    assert not stored_with(ws, "spam", "dropme")


def test_mark_range_is_stored_in_the_inbox_with_the_mark_prefix(running):
    ws, server = running
    # The intent link alone scores 4: at least AS_MARK_VALUE, below spam.
    send(ws, "someone@elsewhere.test", "marked")
    assert wait_until(lambda: stored_with(ws, "new", "marked"), 20), server.stderr()
    (data,) = stored_with(ws, "new", "marked")
    lines = header_block(data)
    assert not any(l.startswith(b"X-QZ-Spam") for l in lines)
    (subject,) = [l for l in lines if l.startswith(b"Subject: ")]
    word = subject.split(b"?")[3]
    assert base64.b64decode(word).decode() == "[SPAM]marked"


def test_mail_of_the_account_itself_from_inside_is_not_checked(running):
    ws, server = running
    send(ws, "demo@demo.test", "inside", login=("demo", "demo"))
    assert wait_until(lambda: stored_with(ws, "new", "inside"), 20), server.stderr()
    (data,) = stored_with(ws, "new", "inside")
    assert b"Subject: inside\r\n" in data
    assert b"X-QZ-Spam" not in data

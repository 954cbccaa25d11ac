"""The Bayesian word store through the control server: "bayeslearn" trains
the store that start-up opened in <root>bayes/wordlist.db from a text file
and from a stored message, "getbayesinfo" reports the trained message
counts, and a file that cannot be read answers FAIL without counting."""

import os
import sqlite3
import struct

from test_ctrl import env, session  # noqa: F401  (the fixture and its login)

STORED_MESSAGE = (b"From: a@b.test\r\nSubject: s\r\n\r\nmeeting agenda tomorrow\r\n")


def preamble(number):
    return b"N" + struct.pack("<I", number) + b"\r\nR\r\n-----\r\n--------\r\n.\r\n"


def test_learn_and_counts(env):  # noqa: F811
    ws, server, port, names = env
    text = ws.path("learn", "spam.txt")
    stored = ws.path("learn", "ham.eml")
    os.makedirs(os.path.dirname(text), exist_ok=True)
    with open(text, "w") as f:
        f.write("cheap pills discount offer")
    with open(stored, "wb") as f:
        f.write(preamble(3) + STORED_MESSAGE)
    assert len(preamble(3)) == 30
    c = session(env)
    rows = [
        (f"bayeslearn\tspam;txt;{text};2", ["OK", ""]),
        (f"bayeslearn\tham;maildir;{stored};1", ["OK", ""]),
        (f"bayeslearn\tspam;txt;{ws.path('learn', 'missing.txt')};1", ["FAIL", ""]),
        ("getbayesinfo", ["600 OK", "SPAM_MSGS::2", "HAM_MSGS::1", "", ".", ""]),
    ]
    for command, want in rows:
        assert c.ask(command, len(want)) == want, command
    c.close()
    db = sqlite3.connect(ws.path("bayes", "wordlist.db"))
    try:
        counts = dict(db.execute("SELECT CAST(key AS TEXT), value FROM qzfilter").fetchall())
    finally:
        db.close()
    assert struct.unpack("<II", counts["discount"]) == (1, 0)
    assert struct.unpack("<II", counts["meeting"]) == (0, 1)
    assert "cheap" in counts and "the" not in counts


SPAM_WORDS = ["cheap", "pills", "discount", "offer", "winner", "lottery", "prize", "claim"]


def trained_store(path):
    """A word store as training leaves it: every spam word seen in 20 spam
    messages and no ham, out of 20 spam and 20 ham messages."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    db = sqlite3.connect(path)
    db.executescript("CREATE TABLE qzfilter (   key   BLOB PRIMARY KEY,   value BLOB);"
                     "CREATE INDEX qzidx ON qzfilter(key,value);")
    rows = [(b".ENDIAN32", struct.pack("<II", 0x01020304, 0x01020304)),
            (b".MESSAGES", struct.pack("<II", 20, 20))]
    rows += [(w.encode(), struct.pack("<II", 20, 0)) for w in SPAM_WORDS]
    db.executemany("INSERT INTO qzfilter VALUES(?,?)", rows)
    db.commit()
    db.close()


def test_spam_check_takes_the_bayes_score():
    import smtplib
    from harness import wait_until
    from smtp_client import smtp_server, with_section

    def prepare(ws):
        trained_store(ws.path("bayes", "wordlist.db"))
        with_section("ANTISPAM", "<AS><AS_ENABLE>true</AS_ENABLE><AS_BAYES_ENABLE>true"
                     "</AS_BAYES_ENABLE><AS_SPAM_VALUE>8</AS_SPAM_VALUE><AS_DELETE_VALUE>50"
                     "</AS_DELETE_VALUE><AS_BAYES_80>9</AS_BAYES_80><AS_BAYES_95>9</AS_BAYES_95>"
                     "<AS_BAYES_99>9</AS_BAYES_99></AS>")(ws)

    with smtp_server(prepare) as (ws, server):
        body = ("From: someone@out.test\r\nTo: demo@demo.test\r\nSubject: bayes\r\n\r\n"
                + " ".join(SPAM_WORDS) + "\r\n").encode()
        with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
            client.ehlo("out.test")
            client.sendmail("someone@out.test", ["demo@demo.test"], body)
        spam_dir = ws.path("accounts", "demo.test", "demo", "Maildir", "spam")

        def stored():
            if not os.path.isdir(spam_dir):
                return None
            for name in os.listdir(spam_dir):
                with open(os.path.join(spam_dir, name), "rb") as f:
                    data = f.read()
                if " ".join(SPAM_WORDS).encode() in data:
                    return data
            return None

        data = wait_until(stored, 20)
        assert data is not None, server.log_text("antispam")
        assert b"Bayes;9.000000" in data

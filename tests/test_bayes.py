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

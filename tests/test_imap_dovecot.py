"""IMAP4 FETCH and SEARCH compared with a private Dovecot on loopback.

The same messages (multipart, attachments, message/rfc822, folded and
encoded headers, 8-bit headers, a bare-LF message) are placed in this
server's Maildir (as stored files) and in Dovecot's; for each message the
FETCH items and body sections, and for a table of keys the SEARCH results,
must agree. The answers are parsed into values first, so a string sent
quoted by one server and as a literal by the other counts as the same
string. The few differences that both readings of RFC 3501 allow are
normalised below, each with its reason.
"""

import os
import re
import socket
import struct

import pytest

import corvane_root
import private_dovecot
from harness import Server, Workspace, free_port

pytestmark = pytest.mark.skipif(not private_dovecot.available(),
                                reason="Dovecot is not installed (dovecot-imapd)")

PLAIN_FOLDED = (
    b"From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <jm@out.test>\r\n"
    b"To: \"Doe, Jane\" <jane@demo.test>, bob@demo.test,\r\n"
    b"\tundisclosed-recipients:;\r\n"
    b"Cc: Team: ann@demo.test, <ben@demo.test>;\r\n"
    b"Reply-To: replies@out.test\r\n"
    b"Subject: a subject that is folded\r\n over two lines with \"quotes\" and \\ too\r\n"
    b"Date: Tue, 01 Jan 2008 12:00:00 +0100\r\n"
    b"Message-ID: <folded@out.test>\r\n"
    b"In-Reply-To: <earlier@out.test>\r\n"
    b"\r\n"
    b"plain body line\r\n"
    b"second line needle\r\n")

MIXED = (
    b"From: Carol <carol@demo.test>\r\nTo: demo@demo.test\r\n"
    b"Subject: =?ISO-8859-1?Q?Bericht_f=FCr_M=E4rz?=\r\n"
    b"Date: Wed, 02 Jan 2008 08:30:00 -0500\r\n"
    b"MIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    b"preamble text\r\n"
    b"--outer\r\n"
    b"Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
    b"--inner\r\n"
    b"Content-Type: text/plain; charset=utf-8; format=flowed\r\n"
    b"Content-Transfer-Encoding: quoted-printable\r\n\r\n"
    b"The report is attached =E2=80=94 see below.\r\n"
    b"--inner\r\n"
    b"Content-Type: text/html; charset=\"utf-8\"\r\n\r\n"
    b"<p>The report is <b>attached</b>.</p>\r\n"
    b"--inner--\r\n"
    b"--outer\r\n"
    b"Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    b"Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    b"Content-Transfer-Encoding: base64\r\n"
    b"Content-ID: <part3@demo.test>\r\n"
    b"Content-Description: the report\r\n\r\n"
    b"JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K\r\n"
    b"--outer--\r\n"
    b"epilogue\r\n")

FORWARD = (
    b"From: fwd@out.test\r\nTo: demo@demo.test\r\nSubject: Fwd: the original\r\n"
    b"Date: Thu, 03 Jan 2008 10:00:00 +0000\r\n"
    b"MIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"f\"\r\n\r\n"
    b"--f\r\n"
    b"Content-Type: text/plain\r\n\r\n"
    b"See the forwarded message.\r\n"
    b"--f\r\n"
    b"Content-Type: message/rfc822\r\n\r\n"
    b"From: Original <orig@else.test>\r\nTo: fwd@out.test\r\nSubject: the original\r\n"
    b"Date: Mon, 31 Dec 2007 23:59:59 +0000\r\nMessage-ID: <orig@else.test>\r\n"
    b"MIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n"
    b"--g\r\n"
    b"Content-Type: text/plain; charset=us-ascii\r\n\r\n"
    b"original text\r\n"
    b"--g\r\n"
    b"Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
    b"Content-Disposition: inline\r\n\r\n"
    b"iVBORw0KGgo=\r\n"
    b"--g--\r\n"
    b"\r\n"
    b"--f--\r\n")

BARE_LF = (
    b"From: lf@out.test\nTo: demo@demo.test\nSubject: bare line feeds\n"
    b"Date: Fri, 04 Jan 2008 00:00:00 +0000\n"
    b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"lf\"\n\n"
    b"--lf\nContent-Type: text/plain\n\nfirst part\nneedle two\n"
    b"--lf\nContent-Type: text/plain; name=x.txt\nContent-Disposition: attachment\n\n"
    b"second part\n--lf--\n")

NO_TYPE_8BIT = (
    b"From: \xc3\xa9milie@out.test\r\nTo: demo@demo.test\r\n"
    b"Subject: caf\xc3\xa9 8-bit header\r\n"
    b"Date: Sat, 05 Jan 2008 00:00:00 +0000\r\n"
    b"Sender: sender@out.test\r\n"
    b"\r\n"
    b"body without a content type\r\n")

PARAMS = (
    b"From: (a comment) Dee <dee@out.test> (another)\r\nTo: jane@demo.test (Jane Doe)\r\n"
    b"Subject:\r\n"
    b"MIME-Version: 1.0\r\n"
    b"Content-Type: multipart/related; type=\"text/html\";\r\n boundary=\"=_rel\"\r\n\r\n"
    b"--=_rel\r\n"
    b"Content-Type: TEXT/HTML; CHARSET=ISO-8859-1\r\nContent-Language: de, en\r\n"
    b"Content-Location: http://out.test/index.html\r\n"
    b"Content-Transfer-Encoding: 8bit\r\n\r\n"
    b"<p>Gr\xfc\xdfe</p>\r\n"
    b"--=_rel\r\n"
    b"Content-Type: application/octet-stream;\r\n name*=UTF-8''%E2%82%AC.bin\r\n"
    b"Content-Disposition: attachment;\r\n filename*=UTF-8''%E2%82%AC.bin; size=3\r\n"
    b"Content-MD5: Q2hlY2sgSW50ZWdyaXR5IQ==\r\n"
    b"Content-Transfer-Encoding: base64\r\n\r\n"
    b"AAEC\r\n"
    b"--=_rel--\r\n")

FIXTURES = [PLAIN_FOLDED, MIXED, FORWARD, BARE_LF, NO_TYPE_8BIT, PARAMS]

# Items fetched one by one from every message.
ITEMS = ["RFC822.SIZE", "ENVELOPE", "BODY", "BODYSTRUCTURE", "BODY.PEEK[]",
         "BODY.PEEK[HEADER]", "BODY.PEEK[TEXT]", "BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)]",
         "BODY.PEEK[HEADER.FIELDS.NOT (FROM SUBJECT)]", "BODY.PEEK[1]", "BODY.PEEK[1.MIME]",
         "BODY.PEEK[]<10.20>", "RFC822.HEADER", "RFC822.TEXT", "BODY.PEEK[HEADER]<0.30>"]
# Sections that exist only in some messages: (message number, section).
SECTIONS = [(2, "1.1"), (2, "1.2"), (2, "2"), (2, "2.MIME"), (3, "2"), (3, "2.HEADER"),
            (3, "2.TEXT"), (3, "2.1"), (3, "2.2"), (3, "2.2.MIME"), (4, "2"), (4, "2.MIME"),
            (6, "2"), (6, "2.MIME"), (6, "1.MIME")]

SEARCHES = ["ALL", "FROM carol", "FROM jm@out", "TO jane", "CC ann", "SUBJECT folded",
            "SUBJECT original", "BODY needle", "TEXT needle", "TEXT report",
            "HEADER Message-ID folded", "HEADER Content-Type multipart", "LARGER 600",
            "SMALLER 400", "SENTBEFORE 02-Jan-2008", "SENTON 03-Jan-2008",
            "SENTSINCE 04-Jan-2008", "NOT FROM carol", "OR FROM lf SUBJECT Fwd", "2:4",
            "UNSEEN", "SEEN", "UID 1:3", "HEADER Content-Language de", "FROM dee",
            "TO Doe", "BODY Gr", "SENTSINCE 01-Jan-2008 SENTBEFORE 04-Jan-2008", "1,3:*"]
# Searches with a UTF-8 text sent as a literal: (keys before, text).
CHARSET_SEARCHES = [("SUBJECT", "M\u00e4rz"), ("FROM", "J\u00fcrgen"), ("BODY", "\u2014 see"),
                    ("SUBJECT", "caf\u00e9")]


# --- A small IMAP client that parses what it reads ---------------------------

class Atom(str):
    """An atom (NIL included); compared apart from strings."""


def parse(data, at=0):
    """Values from a response text with its literals inlined: a list of
    atoms (Atom), strings (bytes) and lists, from position at; returns
    (values, position)."""
    out = []
    while at < len(data):
        c = data[at:at + 1]
        if c == b" ":
            at += 1
        elif c == b"(" or c == b"[":
            inner, at = parse(data, at + 1)
            out.append(inner)
        elif c == b")" or c == b"]":
            return out, at + 1
        elif c == b'"':
            at += 1
            text = bytearray()
            while data[at:at + 1] != b'"':
                if data[at:at + 1] == b"\\":
                    at += 1
                text += data[at:at + 1]
                at += 1
            out.append(bytes(text))
            at += 1
        elif c == b"{":
            end = data.index(b"}", at)
            n = int(data[at + 1:end].rstrip(b"+"))
            start = end + 3  # "}\r\n"
            out.append(data[start:start + n])
            at = start + n
        else:
            m = re.compile(rb"[^ ()\[\]\r\n]+").match(data, at)
            word = m.group(0)
            out.append(Atom(word.decode("latin-1").upper()))
            at = m.end()
            # BODY[...]<n> and BINARY.SIZE[1] keep their section with the name.
            if data[at:at + 1] == b"[":
                section, at = parse(data, at + 1)
                out[-1] = Atom(out[-1] + "[" + render(section) + "]")
                m = re.compile(rb"<\d+>").match(data, at)
                if m:
                    out[-1] = Atom(out[-1] + m.group(0).decode())
                    at = m.end()
        if at < len(data) and data[at:at + 2] == b"\r\n":
            at += 2
    return out, at


def render(values):
    return " ".join(render(v) if isinstance(v, list) else
                    (v if isinstance(v, Atom) else v.decode("latin-1")) for v in values).upper()


class Client:
    def __init__(self, port, user, password):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rb")
        self.file.readline()
        self.n = 0
        assert self.command(b'LOGIN "%s" "%s"' % (user.encode(), password.encode()))[1] == b"OK"
        assert self.command(b"SELECT INBOX")[1] == b"OK"

    def response(self):
        """One response with its literals, as bytes."""
        out = bytearray()
        while True:
            line = self.file.readline()
            if not line:
                raise ConnectionError("closed")
            out += line
            m = re.search(rb"\{(\d+)\+?\}\r\n$", line)
            if not m:
                return bytes(out)
            out += self.file.read(int(m.group(1)))

    def command(self, text):
        """(untagged responses, status word, status line)."""
        self.n += 1
        tag = b"d%d" % self.n
        self.sock.sendall(tag + b" " + text + b"\r\n")
        untagged = []
        while True:
            r = self.response()
            if r.startswith(tag + b" "):
                return untagged, r.split(b" ")[1], r
            untagged.append(r)

    def fetch(self, number, item):
        """The FETCH data of message number for one item: {name: value}."""
        untagged, status, line = self.command(b"FETCH %d (%s)" % (number, item.encode()))
        assert status == b"OK", (item, line)
        values = {}
        for r in untagged:
            parsed, _ = parse(r)
            if len(parsed) >= 4 and parsed[0] == "*" and parsed[2] == "FETCH":
                pairs = parsed[3]
                for k in range(0, len(pairs) - 1, 2):
                    values[pairs[k]] = pairs[k + 1]
        values.pop("FLAGS", None)  # an implicit \Seen may come along; PEEK is used
        return values

    def search(self, key):
        untagged, status, line = self.command(b"SEARCH " + key.encode())
        assert status == b"OK", (key, line)
        found = []
        for r in untagged:
            if r.startswith(b"* SEARCH"):
                found += [int(x) for x in r.split()[2:]]
        return sorted(found)

    def search_literal(self, key, text):
        """SEARCH CHARSET UTF-8 key with text sent as a synchronising literal."""
        self.n += 1
        tag = b"d%d" % self.n
        data = text.encode("utf-8")
        self.sock.sendall(tag + b" SEARCH CHARSET UTF-8 " + key.encode() + b" {%d}\r\n" % len(data))
        go = self.response()
        assert go.startswith(b"+"), go
        self.sock.sendall(data + b"\r\n")
        found = []
        while True:
            r = self.response()
            if r.startswith(tag + b" "):
                assert r.split(b" ")[1] == b"OK", r
                return sorted(found)
            if r.startswith(b"* SEARCH"):
                found += [int(x) for x in r.split()[2:]]

    def close(self):
        try:
            self.command(b"LOGOUT")
        except (ConnectionError, OSError):
            pass
        self.sock.close()


# --- Legitimate differences --------------------------------------------------

# BODY[n] of a part that is itself a multipart: the line end before the
# enclosing boundary belongs to that boundary (RFC 2046 5.1.1); Dovecot
# counts it to the nested multipart as well.
NESTED_MULTIPART = {(2, "BODY[1]")}


def normalise(item, value, number=None, theirs=False):
    if "BODYSTRUCTURE" in item or item == "BODY":
        return structure(value)
    if theirs and (number, item) in NESTED_MULTIPART and value.endswith(b"\r\n"):
        return value[:-2]
    return value


def structure(body):
    """Differences in BODYSTRUCTURE both servers may make:
    - the case of the media type, subtype, encoding, parameter names, the
      charset and the language tags (all case-insensitive: RFC 2045,
      RFC 2046 4.1.2, RFC 5646);
    - the order of parameters (not significant, RFC 2045 5.1);
    - a text part without a charset parameter: Dovecot writes out the
      default ("us-ascii", RFC 2045 5.2), we give the parameters the header
      has;
    - one language as a string or as a list of one (both RFC 3501
      body-fld-lang);
    - extension data cut short where the rest would be NIL (RFC 3501 7.4.2
      allows leaving it out)."""
    if not isinstance(body, list) or not body:
        return body
    if isinstance(body[0], list):  # multipart: parts, subtype, extension data
        count = 0
        while count < len(body) and isinstance(body[count], list):
            count += 1
        parts = [structure(p) for p in body[:count]]
        rest = body[count:]
        subtype = rest[0].upper() if rest and isinstance(rest[0], bytes) else rest[:1]
        ext = [params(x) for x in rest[1:]]
        # parameters, disposition, language, location
        if len(ext) >= 3:
            ext[2] = language(ext[2])
        return ["multipart", parts, subtype, trim(ext)]
    basic = [v.upper() if isinstance(v, bytes) and i in (0, 1, 5) else v
             for i, v in enumerate(body[:7])]
    basic[2] = params(basic[2])
    if basic[0] == b"TEXT":
        plist = basic[2] if isinstance(basic[2], list) else []
        if b"CHARSET" not in plist[0::2]:
            basic[2] = sorted_pairs(plist + [b"CHARSET", b"US-ASCII"])
    tail = body[7:]
    at = 0
    if basic[0] == b"MESSAGE" and basic[1] == b"RFC822" and len(tail) >= 3:
        tail = [tail[0], structure(tail[1])] + tail[2:]
        at = 3
    elif basic[0] == b"TEXT":
        at = 1
    ext = [params(x) for x in tail[at:]]
    # md5, disposition, language, location
    if len(ext) >= 3:
        ext[2] = language(ext[2])
    return basic + tail[:at] + trim(ext)


def sorted_pairs(values):
    pairs = sorted(zip(values[0::2], values[1::2]))
    return [x for pair in pairs for x in pair]


def params(value):
    """A parameter list: names upper-cased, the charset too, sorted."""
    if isinstance(value, list) and len(value) % 2 == 0 and all(isinstance(v, bytes) for v in value):
        pairs = [v.upper() if i % 2 == 0 else v for i, v in enumerate(value)]
        pairs = [v.upper() if i % 2 == 1 and pairs[i - 1] == b"CHARSET" else v
                 for i, v in enumerate(pairs)]
        return sorted_pairs(pairs)
    if isinstance(value, list):
        return [params(v) for v in value]
    return value


def language(value):
    if isinstance(value, bytes):
        value = [value]
    if isinstance(value, list):
        return [v.upper() if isinstance(v, bytes) else v for v in value]
    return value


def trim(values):
    values = list(values)
    while values and values[-1] == "NIL":
        values.pop()
    return values


# --- The servers ---------------------------------------------------------------

def preamble(number):
    # Unread and recent, as Dovecot sees the files in its first session.
    return b"R" + struct.pack("<I", number) + b"\r\nR\r\n-----\r\n--------\r\n.\r\n"


@pytest.fixture(scope="module")
def servers():
    spec = corvane_root.RootSpec(
        domains=[corvane_root.Domain("demo.test", [corvane_root.Account("demo", "demo pass")])],
        smtp_port=free_port(), pop3_port=free_port(), imap_port=free_port())
    ws = Workspace(spec)
    new = ws.path("accounts", "demo.test", "demo", "Maildir", "new")
    os.makedirs(new, exist_ok=True)
    for n, message in enumerate(FIXTURES):
        with open(os.path.join(new, "%04d.diff" % n), "wb") as f:
            f.write(preamble(n + 1) + message)
        os.utime(os.path.join(new, "%04d.diff" % n), (1199145600 + n, 1199145600 + n))
    server = Server(ws)
    dovecot = private_dovecot.PrivateDovecot(FIXTURES)
    try:
        assert server.wait_for_log("Start all services successfully!"), server.stderr()
        dovecot.start()
        ours = Client(spec.imap_port, "demo@demo.test", "demo pass")
        theirs = Client(dovecot.port, private_dovecot.USER, private_dovecot.PASSWORD)
        yield ours, theirs
        ours.close()
        theirs.close()
    finally:
        dovecot.stop()
        server.stop()
        server.close()
        ws.close()


def differences(servers, requests):
    ours, theirs = servers
    wrong = []
    for number, item in requests:
        a, b = ours.fetch(number, item), theirs.fetch(number, item)
        a = {k: normalise(k, v, number) for k, v in a.items()}
        b = {k: normalise(k, v, number, theirs=True) for k, v in b.items()}
        if a != b:
            wrong.append((number, item, a, b))
    return wrong


def test_fetch_items_agree(servers):
    requests = [(n + 1, item) for n in range(len(FIXTURES)) for item in ITEMS]
    wrong = differences(servers, requests)
    assert not wrong, "\n\n".join(f"message {n} {item}:\n ours   {a}\n theirs {b}"
                                  for n, item, a, b in wrong)


def test_sections_agree(servers):
    requests = [(n, f"BODY.PEEK[{s}]") for n, s in SECTIONS]
    wrong = differences(servers, requests)
    assert not wrong, "\n\n".join(f"message {n} {item}:\n ours   {a}\n theirs {b}"
                                  for n, item, a, b in wrong)


# Messages without a Date field: what SENTBEFORE, SENTON and SENTSINCE say
# of them is not defined (RFC 3501 speaks of the Date field only); Dovecot
# takes them as sent at 1970. They are left out of those results.
UNDATED = {n + 1 for n, m in enumerate(FIXTURES) if not re.search(rb"(?im)^date:", m.split(b"\n\n")[0].split(b"\r\n\r\n")[0])}


def test_search_results_agree(servers):
    ours, theirs = servers
    wrong = [(key, ours.search(key), theirs.search(key)) for key in SEARCHES]
    wrong += [(f"CHARSET UTF-8 {key} {text}", ours.search_literal(key, text),
               theirs.search_literal(key, text)) for key, text in CHARSET_SEARCHES]
    wrong = [(k, a, b) if "SENT" not in k else
             (k, [n for n in a if n not in UNDATED], [n for n in b if n not in UNDATED])
             for k, a, b in wrong]
    wrong = [w for w in wrong if w[1] != w[2]]
    assert not wrong, "\n".join(f"{k}: ours {a} theirs {b}" for k, a, b in wrong)

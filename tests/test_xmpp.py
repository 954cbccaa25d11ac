"""The XMPP client service end to end: slixmpp (with a small login shim for
its legacy jabber:iq:auth path) and sendxmpp against the real binary, mail
from smtplib announced as a headline, and tables of protocol and hostile
cases over raw sockets. One server serves the whole module."""

import asyncio
import hashlib
import os
import re
import smtplib
import socket
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest
import slixmpp
from slixmpp.exceptions import IqError

import corvane_root
from harness import Server, Workspace, free_port, wait_until

HEAD = ("<?xml version='1.0'?><stream:stream to='demo.test' xmlns='jabber:client' "
        "xmlns:stream='http://etherx.jabber.org/streams'>")

ACCOUNTS = [("demo", "demo pass"), ("bob", "bob pw"), ("carol", "carol pw"),
            ("eve", "eve pw"), ("frank", "frank pw"), ("gina", "gina pw")]

PUBLIC_BOOK = """<addresslist>
  <folder name="team">
    <address name="Bob &lt;B&gt; &amp; co" email="bob@demo.test" jid="bob@demo.test"/>
    <folder name="core"><address name="Carol" jid="carol@demo.test"/></folder>
  </folder>
  <address name="Zed" jid="zed@demo.test"/>
  <address name="Mail only" email="mail@demo.test"/>
</addresslist>
"""


class Running:
    def __init__(self):
        accounts = [corvane_root.Account(name, password, {"enable_xmpp": True})
                    for name, password in ACCOUNTS]
        accounts.append(corvane_root.Account("dora", "dora pw"))  # no XMPP switch
        spec = corvane_root.RootSpec(
            domains=[corvane_root.Domain("demo.test", accounts)],
            smtp_port=free_port(), pop3_port=free_port(), imap_port=free_port(),
            xmpp_port=free_port(), xmpp_settings={"XMPP_C2S_LOG_SESSION": "TRUE"},
            general_settings={"LOG_LEVEL": "4"},
            ctrl_settings={"CTRL_PORT": str(free_port()), "CTRL_USERNAME": "admin",
                           "CTRL_PASSWORD": corvane_root.stored_password("ctrl pw"),
                           "CTRL_ALLOW_IP": "127.0.0.1"})
        self.ws = Workspace(spec)
        for relative, text in (
                ("accounts/address.xml", PUBLIC_BOOK),
                ("accounts/demo.test/address.xml",
                 '<addresslist><address name="Dom" jid="dom@demo.test"/></addresslist>'),
                ("accounts/demo.test/demo/address.xml",
                 '<addresslist><folder name="friends"><address name="Pal" jid="pal@demo.test"/>'
                 '</folder></addresslist>')):
            with open(self.ws.path(relative), "w") as f:
                f.write(text)
        self.port = spec.xmpp_port
        self.ctrl_port = int(spec.ctrl_settings["CTRL_PORT"])
        self.smtp_port = spec.smtp_port
        self.server = Server(self.ws)
        assert self.server.wait_for_log("Start all services successfully!"), \
            self.server.stderr() + self.server.log_text()

    def close(self):
        self.server.stop()
        self.ws.close()


@pytest.fixture(scope="module")
def xmpp():
    running = Running()
    yield running
    running.close()


class Raw:
    """A stream over a plain socket: sends text, reads up to what it expects."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = ""
        self.syncs = 0

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def until(self, needle, timeout=5):
        deadline = time.monotonic() + timeout
        while needle not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {needle!r} in {self.buf!r}")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise AssertionError(f"closed before {needle!r}: {self.buf!r}")
            self.buf += data.decode("utf-8", "replace")
        end = self.buf.index(needle) + len(needle)
        text, self.buf = self.buf[:end], self.buf[end:]
        return text

    def ask(self, data):
        """Sends data and then a question of its own; everything that came
        before the answer to that question."""
        self.syncs += 1
        sync = f"sync{self.syncs}"
        self.send(data)
        self.send(f"<iq type='get' id='{sync}'>"
                  "<query xmlns='http://jabber.org/protocol/disco#items'/></iq>")
        text = self.until(f"<iq type='result' id='{sync}'>")
        self.until("</iq>")
        return text[:-len(f"<iq type='result' id='{sync}'>")]

    def closed(self, timeout=5):
        """True when the server ends the connection within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return True
            if not data:
                return True
            self.buf += data.decode("utf-8", "replace")
        return False

    def open(self):
        self.send(HEAD)
        head = self.until('xmlns:stream="http://etherx.jabber.org/streams">')
        self.stream_id = re.search(r'id="([0-9A-F]+)"', head).group(1)
        return head

    def login(self, user, password=None, resource="raw", digest=None):
        secret = (f"<digest>{digest}</digest>" if digest is not None
                  else f"<password>{password}</password>")
        self.send(f"<iq type='set' id='login'><query xmlns='jabber:iq:auth'><username>{user}"
                  f"</username>{secret}<resource>{resource}</resource></query></iq>")
        head = self.until("id='login'") + self.until(">")
        return head if head.endswith(" />") else head + self.until("</iq>")

    def close(self):
        """Ends the stream and waits until the server has closed it, so the
        account may log in again at once."""
        try:
            self.send("</stream:stream>")
            self.closed()
        except OSError:
            pass  # closed already
        self.sock.close()


def logged_in(port, user, resource="raw"):
    raw = Raw(port)
    raw.open()
    password = dict(ACCOUNTS)[user]
    assert raw.login(user, password, resource) == "<iq type='result' id='login' />"
    return raw


# ---- stock clients ----

class LegacyClient(slixmpp.ClientXMPP):
    """slixmpp over the legacy login: its own jabber:iq:auth plugin calls an
    iq's send synchronously, so the login is done here, as that plugin would
    (plain password or digest), when the stream header has no version. The
    login iq has to pass the queue slixmpp keeps until a session starts."""

    def __init__(self, jid, password, digest):
        super().__init__(jid, password)
        self.use_digest = digest
        loop = asyncio.get_running_loop()
        self.ready = loop.create_future()
        self.messages = asyncio.Queue()
        self.presences = asyncio.Queue()
        self.add_event_handler("legacy_protocol", self.legacy_login)
        self.add_event_handler("message", self.messages.put_nowait)
        self.add_event_handler("presence_available", self.presences.put_nowait)

    async def legacy_login(self, _event):
        jid = self.requested_jid
        query = ET.Element("{jabber:iq:auth}query")
        ET.SubElement(query, "{jabber:iq:auth}username").text = jid.user
        ET.SubElement(query, "{jabber:iq:auth}resource").text = jid.resource
        if self.use_digest:
            ET.SubElement(query, "{jabber:iq:auth}digest").text = hashlib.sha1(
                (self.stream_id + self.password).encode()).hexdigest()
        else:
            ET.SubElement(query, "{jabber:iq:auth}password").text = self.password
        iq = self.Iq()
        iq["type"] = "set"
        iq.append(query)
        self._always_send_everything = True
        try:
            await iq.send(timeout=5)
        except IqError as error:
            self.ready.set_exception(AssertionError(str(error.iq)))
            return
        finally:
            self._always_send_everything = False
        self.authenticated = True
        self.boundjid = slixmpp.JID(jid)
        self.event("session_start")
        self.ready.set_result(True)

    async def next_message(self, timeout=5):
        return await asyncio.wait_for(self.messages.get(), timeout)


def connect(client, port):
    client.connect(("127.0.0.1", port), force_starttls=False, disable_starttls=True)


def send_mail(smtp_port, subject):
    with smtplib.SMTP("127.0.0.1", smtp_port, timeout=10) as smtp:
        smtp.sendmail("news@demo.test", ["demo@demo.test"],
                      f"From: news@demo.test\r\nTo: demo@demo.test\r\nSubject: {subject}\r\n"
                      "\r\nbody\r\n")


def sendxmpp(port, user, password, to, text):
    return subprocess.run(["sendxmpp", "-d", "-u", user, "-p", password, "-j",
                           f"127.0.0.1:{port}", "-r", "cli", to], input=text,
                          capture_output=True, text=True, timeout=30)


async def stock_clients(xmpp):
    demo = LegacyClient("demo@demo.test/desk", "demo pass", digest=False)
    bob = LegacyClient("bob@demo.test/laptop", "bob pw", digest=True)
    try:
        for client in (demo, bob):
            connect(client, xmpp.port)
        await asyncio.wait_for(asyncio.gather(demo.ready, bob.ready), 10)

        # The roster: public items (folder groups), then the domain's, then the user's own.
        answer = await demo.get_roster(timeout=5)
        items = answer["roster"]["items"]
        assert {str(jid): (item["name"], tuple(item["groups"]), item["subscription"])
                for jid, item in items.items()} == {
            "bob@demo.test": ("Bob <B> & co", ("public_team",), "both"),
            "carol@demo.test": ("Carol", ("public_team_core",), "both"),
            "zed@demo.test": ("Zed", ("public",), "both"),
            "dom@demo.test": ("Dom", ("domain",), "both"),
            "pal@demo.test": ("Pal", ("personal_friends",), "both"),
        }

        # Presence: bob (a contact, logged in) and demo learn of each other.
        demo.send_presence()
        seen = await asyncio.wait_for(bob.presences.get(), 5)
        assert str(seen["from"]) == "demo@demo.test/desk"
        seen = await asyncio.wait_for(demo.presences.get(), 5)
        assert str(seen["from"]) == "bob@demo.test/laptop"

        # Messages both ways.
        demo.send_message(mto="bob@demo.test", mbody="hello bob", mtype="chat")
        got = await bob.next_message()
        assert (str(got["from"]), got["body"], got["type"]) == ("demo@demo.test", "hello bob",
                                                                "chat")
        bob.send_message(mto="demo@demo.test/desk", mbody="back <at> you & yours", mtype="chat")
        got = await demo.next_message()
        assert (str(got["from"]), got["body"]) == ("bob@demo.test", "back <at> you & yours")

        # sendxmpp logs in with the digest and reaches demo.
        loop = asyncio.get_running_loop()
        done = await loop.run_in_executor(None, sendxmpp, xmpp.port, "carol", "carol pw",
                                          "demo@demo.test", "from sendxmpp")
        assert done.returncode == 0, done.stdout + done.stderr
        assert "authType(digest)" in done.stdout + done.stderr
        got = await demo.next_message()
        assert (str(got["from"]), got["body"]) == ("carol@demo.test", "from sendxmpp")

        # New mail for demo is announced as a headline.
        await loop.run_in_executor(None, send_mail, xmpp.smtp_port, "Quarterly <numbers>\x01")
        got = await demo.next_message(timeout=15)
        assert (got["type"], got["body"], str(got["from"])) == (
            "headline", "Quarterly <numbers>", "news@demo.test")
    finally:
        for client in (demo, bob):
            client.disconnect()
        await asyncio.sleep(0.2)


def test_stock_clients_log_in_and_talk(xmpp):
    asyncio.run(stock_clients(xmpp))
    log = xmpp.server.log_text("xmpp")
    assert "user(demo@demo.test/desk) login from 127.0.0.1" in log
    assert "demo pass" not in log and "carol pw" not in log  # the session log masks both


def test_sendxmpp_with_a_wrong_password_is_answered(xmpp):
    done = sendxmpp(xmpp.port, "carol", "not it", "demo@demo.test", "x")
    assert done.returncode != 0
    assert "forbidden" in done.stdout + done.stderr


# ---- logins, queries and routing over raw streams ----

LOGINS = [
    # (user, password or digest marker, expected answer)
    ("demo", "demo pass", "<iq type='result' id='login' />"),
    ("demo", "wrong", "forbidden"),
    ("DEMO", "demo pass", "<iq type='result' id='login' />"),  # names in any case
    ("dora", "dora pw", "forbidden"),          # XMPP switched off for the account
    ("nobody", "x", "forbidden"),
    ("ghost", "x", "forbidden"),
    ("../demo", "demo pass", "bad-request"),
    ("demo@demo.test", "demo pass", "bad-request"),
    ("demo", "", "bad-request"),               # an empty password counts as missing
    ("demo", ("digest", ""), "bad-request"),
    ("demo", ("digest", "upper"), "<iq type='result' id='login' />"),
    ("demo", ("digest", "0" * 40), "forbidden"),
]


@pytest.mark.parametrize("user,secret,expected", LOGINS)
def test_login(xmpp, user, secret, expected):
    raw = Raw(xmpp.port)
    try:
        raw.open()
        if isinstance(secret, tuple):
            digest = secret[1]
            if digest == "upper":
                digest = hashlib.sha1((raw.stream_id + "demo pass").encode()).hexdigest().upper()
            answer = raw.login(user, digest=digest)
        else:
            answer = raw.login(user, secret)
        assert expected in answer
        if "error" in answer:
            assert answer.startswith("<iq type='error' id='login'>")
            # Refused logins do not end the stream; a later one may succeed.
            assert raw.login("demo", "demo pass") == "<iq type='result' id='login' />"
    finally:
        raw.close()


QUERIES = [
    # (stanza sent before login or after, logged in, expected text, the session ends)
    ("<iq type='get' id='q'><query xmlns='jabber:iq:roster'/></iq>", False,
     "<iq type='error' id='q'><error type='auth'><not-authorized", True),
    ("<message to='bob@demo.test'><body>x</body></message>", False,
     "<error type='auth'><not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>",
     True),
    ("<iq type='get' id='q'><query xmlns='jabber:iq:auth'/></iq>", False,
     "<iq type='error' id='q'><error type='modify'><bad-request", False),
    ("<iq type='get' id='q'><query xmlns='jabber:iq:auth'><username>a&apos;b</username>"
     "</query></iq>", False,
     "<iq type='result' id='q'><query xmlns='jabber:iq:auth'><username>a&apos;b</username>"
     "<password/><digest/><resource/></query></iq>", False),
    ("<iq type='get' id='q'><query/></iq>", True,
     "<iq type='error' id='q'><error type='modify'><bad-request", False),
    ("<iq type='get' id='q'><query xmlns='jabber:iq:private'/></iq>", True,
     "<iq type='result' id='q'><error type='modify' code='406'><not-acceptable", False),
    ("<iq type='get' id='q'><query xmlns='vcard-temp'/></iq>", True,
     "<iq type='result' id='q' />", False),
    ("<iq type='get' id='q'><vCard xmlns='vcard-temp'/></iq>", True,
     "<vCard xmlns='vcard-temp'><FN>eve</FN></vCard>", False),
    ("<iq type='get' id='q' to='demo.test'>"
     "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>", True,
     "<iq type='result' id='q' from='demo.test'>"
     "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>", False),
    ("<presence id='p&amp;1'/>", True, "<presence id='p&amp;1' />", False),
    ("<presence/>", True, "<presence />", False),
    ("   ", True, "", False),
    ("<iq type='get' id='q'/>", True, "", False),
    ("<other/>", True, "", False),
    ("<message to='nobody.here@demo.test'><body>dropped</body></message>", True, "", False),
]


@pytest.mark.parametrize("stanza,login,expected,ends", QUERIES)
def test_queries(xmpp, stanza, login, expected, ends):
    raw = logged_in(xmpp.port, "eve") if login else Raw(xmpp.port)
    try:
        if not login:
            raw.open()
        if ends:
            raw.send(stanza)
            assert raw.closed(), raw.buf
            assert expected in raw.buf
        else:
            assert raw.ask(stanza) == expected if expected == "" else expected in raw.ask(stanza)
    finally:
        raw.close()


def test_routing_between_raw_sessions(xmpp):
    demo = logged_in(xmpp.port, "frank", "one")
    gina = logged_in(xmpp.port, "gina", "two")
    try:
        # The sender's own "from" is replaced; the body's "<" stays escaped.
        demo.send("<message from='boss@demo.test' to='Gina@demo.test/two' type='chat'>"
                  "<body>a &lt; b</body><composing xmlns='http://jabber.org/protocol/chatstates'/>"
                  "</message>")
        assert gina.until("</message>") == (
            "<message from='frank@demo.test' to='Gina@demo.test/two' type='chat' >"
            "<body>a &lt; b</body><subject></subject><thread></thread></message>")
        # A query the service does not answer reaches the user, from the full JID.
        demo.send("<iq type='get' id='v1' to='gina@demo.test/two'>"
                  "<query xmlns='jabber:iq:version'/></iq>")
        assert gina.until("</iq>") == (
            "<iq xmlns='jabber:client' type='get' id='v1' to='gina@demo.test/two' "
            "from='frank@demo.test/one'><query xmlns='jabber:iq:version'/></iq>")
        gina.send("<iq type='result' id='v1' to='frank@demo.test/one'>"
                  "<query xmlns='jabber:iq:version'><name>raw</name></query></iq>")
        assert "<name>raw</name>" in demo.until("</iq>")
        # Service discovery of a logged-in user goes to that user, from the bare JID.
        demo.send("<iq type='get' id='d1' to='gina@demo.test'>"
                  "<query xmlns='http://jabber.org/protocol/disco#info'/></iq>")
        assert "from='frank@demo.test'" in gina.until("</iq>")
    finally:
        demo.close()
        gina.close()


def test_second_login_gets_the_conflict_and_the_first_stays(xmpp):
    first = logged_in(xmpp.port, "frank", "a")
    second = Raw(xmpp.port)
    try:
        second.open()
        answer = second.login("frank", "frank pw", "b")
        assert answer.startswith("<iq type='error' id='login'><error type='auth'><conflict")
        assert second.closed()
        assert first.ask("") == ""
    finally:
        first.close()
        second.close()
    # Once the first has gone, the account logs in again.
    again = logged_in(xmpp.port, "frank", "c")
    again.close()


HOSTILE = [
    # (what, bytes after the stream header or a whole stream, the stream ends)
    ("document type", b"<?xml version='1.0'?><!DOCTYPE x [<!ENTITY a 'b'>]>" + HEAD.encode()[21:],
     True),
    ("oversized stanza", HEAD.encode() + b"<message to='x@demo.test'><body>" + b"a" * 1100000,
     True),
    ("nested 101 deep", HEAD.encode() + b"<x>" * 101, True),
    ("control byte in the resource", HEAD.encode() +
     b"<iq type='set' id='login'><query xmlns='jabber:iq:auth'><username>demo</username>"
     b"<password>demo pass</password><resource>a\x01b</resource></query></iq>", True),
    ("malformed", HEAD.encode() + b"<message></presence>", True),
    ("tab in the resource", HEAD.encode() +
     b"<iq type='set' id='login'><query xmlns='jabber:iq:auth'><username>demo</username>"
     b"<password>demo pass</password><resource>a&#9;b</resource></query></iq>", False),
]


@pytest.mark.parametrize("what,data,ends", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_input_leaves_others_served(xmpp, what, data, ends):
    watcher = logged_in(xmpp.port, "carol", "watch")
    hostile = Raw(xmpp.port)
    try:
        try:
            hostile.send(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed while the rest was still being sent
        if ends:
            assert hostile.closed(timeout=10)
        else:
            assert "<bad-request" in hostile.until("</iq>")
        assert watcher.ask("<presence/>") == "<presence />"
    finally:
        hostile.close()
        watcher.close()
    assert xmpp.server.running()


def roster_jids(port, user):
    raw = logged_in(port, user, "roster")
    try:
        text = raw.ask("<iq type='get' id='r'><query xmlns='jabber:iq:roster'/></iq>")
        return set(re.findall(r"<item jid='([^']*)'", text))
    finally:
        raw.close()


def test_public_book_change_reaches_new_logins(xmpp):
    assert "new@demo.test" not in roster_jids(xmpp.port, "gina")
    with open(xmpp.ws.path("accounts", "address.xml"), "w") as f:
        f.write(PUBLIC_BOOK.replace("</addresslist>",
                                    '<address name="New" jid="new@demo.test"/></addresslist>'))
    # The refresh thread looks every 5 s.
    assert wait_until(lambda: "new@demo.test" in roster_jids(xmpp.port, "gina"), 20, step=0.5)


def ctrl_ask(port, command):
    """The control server's reply lines to one command, up to its end."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        lines = sock.makefile("rb")
        lines.readline()  # greeting
        sock.sendall(b"admin\tctrl pw\r\n")
        assert lines.readline() == b"200 OK\r\n"
        sock.sendall(command.encode() + b"\r\n")
        reply = [lines.readline().decode().rstrip("\r\n")]
        while reply[0].startswith("600") and reply[-1] != "":
            reply.append(lines.readline().decode().rstrip("\r\n"))
        return reply


def test_control_server_lists_the_sessions(xmpp):
    users = ["bob", "carol", "frank", "gina"]
    sessions = [logged_in(xmpp.port, user, f"res{i}") for i, user in enumerate(users)]
    try:
        reply = ctrl_ask(xmpp.ctrl_port, "getxmppc2ssession\t2\t3")
        assert reply[0] == "600\t4\t2\t2" and reply[-2:] == [".", ""], reply
        rows = [line.split("\t") for line in reply[1:-2]]
        assert [(r[0], r[2], r[3]) for r in rows] == [
            ("127.0.0.1", "frank@demo.test", "res2"), ("127.0.0.1", "gina@demo.test", "res3")]
        assert all(re.fullmatch(r"[0-9A-F]+", r[1]) for r in rows)
    finally:
        for raw in sessions:
            raw.close()
    assert ctrl_ask(xmpp.ctrl_port, "getxmppc2ssession\t0\t10") == ["200 OK"]


def test_keep_alive_blanks_and_a_closed_peer(xmpp):
    raw = logged_in(xmpp.port, "eve", "ka")
    raw.sock.settimeout(10)
    data = raw.sock.recv(16)  # the reaper writes a blank every 5 s
    assert data.strip() == b""
    raw.sock.close()  # no end of stream: the connection just drops
    # The peer's close ends the session: the account logs in again.
    assert wait_until(lambda: try_login(xmpp.port, "eve"), 5)


def try_login(port, user):
    raw = Raw(port)
    try:
        raw.open()
        return raw.login(user, dict(ACCOUNTS)[user]) == "<iq type='result' id='login' />"
    finally:
        raw.close()

"""The POP3 server end to end: Python's poplib, curl (pop3://, pop3s:// and
STLS with a certificate made here) and fetchmail against the real binary,
with messages placed in the account's Maildir as stored files (preamble +
message); a table of protocol edge cases over a raw socket; and a message
stored while a session is open."""

import hashlib
import os
import poplib
import re
import shutil
import smtplib
import socket
import ssl
import struct
import subprocess
import time

import pytest

import corvane_root
from harness import Server, Workspace, free_port, wait_until

PREAMBLE = 30


def preamble(number):
    """The 30-byte stored-message preamble, read byte "N"."""
    return (b"N" + struct.pack("<I", number) + b"\r\nN\r\n-----\r\n--------\r\n.\r\n")


MESSAGE_A = (b"From: a@demo.test\r\nTo: demo@demo.test\r\nSubject: first\r\n\r\n"
             b"line one\r\n.\r\n..two dots\r\nlast line\r\n")
MESSAGE_B = (b"From: b@demo.test\r\nSubject: second\r\n\r\n" + b"x" * 1500 + b"\r\n"
             b"body 2\r\n")


class Box:
    """The demo account's Maildir."""

    def __init__(self, ws, user="demo"):
        self.dir = ws.path("accounts", "demo.test", user, "Maildir")

    def store(self, name, message, number=1, folder="new"):
        path = os.path.join(self.dir, folder, name)
        with open(path, "wb") as f:
            f.write(preamble(number) + message)
        return path

    def write_usedspace(self, size, count):
        with open(os.path.join(self.dir, "..", "usedspace"), "wb") as f:
            f.write(struct.pack("<qq", size, count))

    def usedspace(self):
        with open(os.path.join(self.dir, "..", "usedspace"), "rb") as f:
            return struct.unpack("<qq", f.read(16))

    def names(self, folder="new"):
        return sorted(os.listdir(os.path.join(self.dir, folder)))

    def read_byte(self, name, folder="new"):
        with open(os.path.join(self.dir, folder, name), "rb") as f:
            return f.read(1)


def spec(**extra):
    settings = {"POP3_BADLOGIN_WAIT": "1", "POP3_MAX_FAILURE_NUM": "2",
                **extra.pop("pop3_settings", {})}
    domains = extra.pop("domains", None) or [corvane_root.Domain("demo.test", [
        corvane_root.Account("demo", "demo pass"),
        corvane_root.Account("keeper", "keep", module={"disable_pop3_delete": True})])]
    return corvane_root.RootSpec(domains=domains, smtp_port=free_port(), pop3_port=free_port(),
                                 imap_port=free_port(), pop3_settings=settings, **extra)


def make_certificate(ws):
    """The self-signed certificate of the demo domain (127.0.0.1, localhost)
    in conf/cert with sslcert.xml naming it; the path clients trust."""
    return corvane_root.make_certificate(ws.root, "demo.test")


class Running:
    def __init__(self, **extra):
        self.tls = extra.pop("tls", False)
        self.ws = Workspace(spec(**extra))
        self.box = Box(self.ws)
        self.cert = make_certificate(self.ws) if self.tls else None
        self.server = None

    def start(self):
        self.server = Server(self.ws)
        assert self.server.wait_for_log("Start all services successfully!"), \
            self.server.stderr() + self.server.log_text()
        return self

    @property
    def port(self):
        return self.ws.spec.pop3_port

    def close(self):
        if self.server:
            self.server.stop()
        self.ws.close()


@pytest.fixture
def pop():
    running = Running()
    yield running
    running.close()


def test_login_goes_into_the_access_log():
    running = Running(general_settings={"SYS_LOG_USERACTION": "true"})
    try:
        running.start()
        client = poplib.POP3("127.0.0.1", running.port, timeout=10)
        client.user("demo@demo.test")
        client.pass_("demo pass")
        client.quit()
        logs = running.ws.path("accounts", "demo.test", "demo", "logs")
        names = os.listdir(logs)
        assert len(names) == 1, names
        with open(os.path.join(logs, names[0]), newline="") as f:
            assert re.fullmatch(r"\S+ \S+\t\[POP3\]\tlogin from 127\.0\.0\.1\r\n", f.read())
    finally:
        running.close()


class Raw:
    """A line client over a plain socket: the reply line of each command."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        data = self.file.readline()
        return data.decode("latin-1").rstrip("\r\n") if data else None

    def cmd(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def multi(self, text):
        """The reply line and the lines up to "." (left stuffed)."""
        first = self.cmd(text)
        lines = []
        if first and first.startswith("+OK"):
            while True:
                line = self.line()
                if line is None or line == ".":
                    break
                lines.append(line)
        return first, lines

    def login(self, user="demo@demo.test", password="demo pass"):
        assert self.cmd("USER " + user).startswith("+OK")
        reply = self.cmd("PASS " + password)
        assert reply.startswith("+OK Maildrop"), reply
        return reply

    def closed(self):
        try:
            return self.file.readline() == b""
        except (ConnectionError, socket.timeout):
            return True

    def close(self):
        self.file.close()
        self.sock.close()


def test_poplib_lists_retrieves_and_deletes(pop):
    pop.box.store("1000.a", MESSAGE_A, 1)
    pop.box.store("1001.b", MESSAGE_B, 2)
    pop.start()
    client = poplib.POP3("127.0.0.1", pop.port, timeout=10)
    assert b"POP3 Server" in client.getwelcome()
    client.user("demo@demo.test")
    client.pass_("demo pass")  # the password holds a blank
    assert client.stat() == (2, len(MESSAGE_A) + len(MESSAGE_B))
    assert client.list()[1] == [b"1 %d" % len(MESSAGE_A), b"2 %d" % len(MESSAGE_B)]
    assert client.uidl()[1] == [b"1 1000.a", b"2 1001.b"]
    # poplib takes away the stuffing and the line ends.
    assert client.retr(1)[1] == MESSAGE_A.split(b"\r\n")[:-1]
    assert client.retr(2)[1] == MESSAGE_B.split(b"\r\n")[:-1]
    assert pop.box.read_byte("1000.a") == b"N"  # the read byte waits for QUIT
    client.dele(2)
    assert client.stat() == (1, len(MESSAGE_A))
    client.quit()
    assert pop.server.wait_for_log("POP3 client exit", module="pop3")
    assert pop.box.names() == ["1000.a"]
    assert pop.box.read_byte("1000.a") == b"R"


def test_retr_sends_the_stored_bytes_stuffed(pop):
    # A "." inside a line longer than any buffer is not a line start.
    body = MESSAGE_A + b"y" * 8191 + b".z\r\n" + b"." * 3 + b"\r\nno line end at the end"
    pop.box.store("1.m", body)
    pop.start()
    raw = Raw(pop.port)
    raw.login()
    raw.sock.sendall(b"RETR 1\r\n")
    data = b""
    while not data.endswith(b"\r\n.\r\n"):
        chunk = raw.sock.recv(65536)
        assert chunk
        data += chunk
    expected = body.replace(b"\r\n.", b"\r\n..") + b"\r\n.\r\n"
    assert data == b"+OK\r\n" + expected
    raw.close()


def edge_cases():
    """(name, settings, commands and expected reply prefixes, files kept after)."""
    return [
        ("dele_rset_restores_stat", {},
         [("DELE 1", "+OK Message deleted"), ("STAT", "+OK 1 "), ("RSET", "+OK Maildrop has 2"),
          ("STAT", "+OK 2 "), ("LAST", "+OK 0"), ("QUIT", "+OK Bye(")], ["1.a", "2.b"]),
        ("dele_quit_deletes", {},
         [("DELE 2", "+OK Message deleted"), ("LIST 2", "-ERR No such message"),
          ("UIDL 2", "-ERR No such message"), ("RETR 2", "-ERR Message deleted"),
          ("DELE 2", "-ERR Message deleted"), ("LAST", "+OK 2"), ("QUIT", "+OK Bye(")],
         ["1.a"]),
        ("dele_then_drop_keeps", {}, [("DELE 1", "+OK"), ("DELE 2", "+OK")], ["1.a", "2.b"]),
        ("bad_arguments", {},
         [("LIST " + "1" * 27, "-ERR Command too long"), ("LIST 9", "-ERR No such message"),
          ("RETR x", "-ERR Invalid syntax"), ("TOP 1", "-ERR Invalid syntax"),
          ("DELE 0", "-ERR Message out of range"), ("RETR 3", "-ERR Message out of range"),
          ("stat", "+OK 2 "), ("NoOp", "+OK Maildrop has 2"), ("QUIT", "+OK")],
         ["1.a", "2.b"]),
        ("states", {},
         [("USER demo", "-ERR Command not valid here"), ("STLS", "-ERR TLS is not supported"),
          ("XYZZY", "-ERR Invalid command"), ("QUIT", "+OK")], ["1.a", "2.b"]),
    ]


@pytest.mark.parametrize("name,settings,steps,kept", edge_cases(), ids=lambda v: v
                         if isinstance(v, str) else "")
def test_edge_cases_after_login(name, settings, steps, kept):
    running = Running(pop3_settings=settings)
    try:
        sizes = {"1.a": len(running.box.store("1.a", MESSAGE_A, 1) and MESSAGE_A) + PREAMBLE,
                 "2.b": len(MESSAGE_B) + PREAMBLE}
        running.box.store("2.b", MESSAGE_B, 2)
        running.box.write_usedspace(sum(sizes.values()), 2)
        running.start()
        raw = Raw(running.port)
        raw.login()
        for command, expected in steps:
            reply = raw.cmd(command)
            assert reply is not None and reply.startswith(expected), (command, reply)
        raw.close()
        # The commit runs at the end of the session: wait for its log line.
        assert running.server.wait_for_log("POP3 client exit", module="pop3")
        assert running.box.names() == kept
        assert running.box.usedspace() == (sum(sizes[n] for n in kept), len(kept))
    finally:
        running.close()


def test_top_sends_header_and_asked_lines(pop):
    pop.box.store("1.a", MESSAGE_A)
    pop.start()
    raw = Raw(pop.port)
    raw.login()
    header = MESSAGE_A.split(b"\r\n\r\n")[0].decode().split("\r\n")
    first, lines = raw.multi("TOP 1 0")
    assert first == "+OK message is %d bytes" % len(MESSAGE_A)
    assert lines == header + [""]
    first, lines = raw.multi("TOP 1 3")
    assert lines == header + ["", "line one", "..", "...two dots"]
    assert raw.cmd("LAST") == "+OK 1"
    assert raw.cmd("QUIT").startswith("+OK Bye(")
    raw.close()
    assert pop.server.wait_for_log("POP3 client exit", module="pop3")
    assert pop.box.read_byte("1.a") == b"N"  # TOP does not mark the message read


def test_login_forms_and_failures(pop):
    pop.start()
    raw = Raw(pop.port)
    # Mixed case logs in under the lower-cased names; USERX is taken as USER.
    assert raw.cmd("uSeRX DeMo@DeMo.TeSt") == "+OK Password required for demo@demo.test"
    assert raw.cmd("PASS wrong").startswith("-ERR Invalid auth or access denied")
    assert raw.cmd("USER a b") == "-ERR Invalid syntax"
    assert raw.cmd("USER @demo.test") == "-ERR Invalid username"
    assert raw.cmd("USER demo") == "+OK Password required for demo@demo.test"
    assert raw.cmd("PASS demo pass").startswith("+OK Maildrop has 0 messages")
    # The session log shows the commands, never a password.
    assert pop.server.wait_for_log("Pass ***", module="pop3")
    log = pop.server.log_text("pop3")
    assert "uSeRX DeMo@DeMo.TeSt" in log and "wrong" not in log and "demo pass" not in log
    assert raw.cmd("STLS") in ("-ERR TLS is not supported", "-ERR Command not valid here")
    raw.close()
    raw.close()
    # An unknown account gets the same answer as a wrong password.
    raw = Raw(pop.port)
    raw.cmd("USER nobody@demo.test")
    assert raw.cmd("PASS x") == "-ERR Invalid auth or access denied"
    raw.close()


def test_apop_with_the_greeting_time_stamp(pop):
    pop.box.store("1.a", MESSAGE_A)
    pop.start()
    raw = Raw(pop.port)
    stamp = re.search(r"<[^>]+>", raw.greeting).group(0)
    assert raw.cmd("APOP demo@demo.test " + "0" * 32).startswith("-ERR Invalid auth")
    digest = hashlib.md5((stamp + "demo pass").encode()).hexdigest()
    assert raw.cmd("APOP demo@demo.test " + digest) == "+OK Maildrop has 1 messages (%d bytes)" \
        % len(MESSAGE_A)
    raw.close()


def test_disable_pop3_delete_keeps_mail():
    running = Running()
    try:
        keeper = Box(running.ws, "keeper")
        keeper.store("1.k", MESSAGE_A)
        running.start()
        raw = Raw(running.port)
        raw.login("keeper@demo.test", "keep")
        assert raw.cmd("DELE 1") == "+OK you can not delete mail"
        assert raw.cmd("STAT").startswith("+OK 1 ")
        assert raw.cmd("QUIT").startswith("+OK")
        raw.close()
        assert running.server.wait_for_log("POP3 client exit", module="pop3")
        assert keeper.names() == ["1.k"]
    finally:
        running.close()


@pytest.mark.parametrize("settings,commands,last_reply", [
    ({"POP3_MAX_INVAILD_CMDNUM": "3"}, ["FOO", "BAR", "BAZ"], "-ERR Invalid command"),
    ({"POP3_MAX_CMDNUM_BEFORE_AUTH": "2"}, ["USER demo", "NOOP"], "-ERR Command not valid here"),
    # Past POP3_MAX_FAILURE_NUM failed logins PASS ends the session unanswered.
    ({"POP3_MAX_FAILURE_NUM": "0"}, ["USER demo", "PASS bad", "USER demo", "PASS demo pass"],
     None),
])
def test_command_limits_close_the_connection(settings, commands, last_reply):
    running = Running(pop3_settings=settings)
    try:
        running.start()
        raw = Raw(running.port)
        replies = [raw.cmd(c) for c in commands[:-1]]
        assert all(r is not None for r in replies)
        assert raw.cmd(commands[-1]) == last_reply
        assert raw.closed()
    finally:
        running.close()


def test_over_long_and_bad_lines_end_the_session(pop):
    pop.start()
    raw = Raw(pop.port)
    assert raw.cmd("NOOP " + "x" * 1100) == "-ERR command too long"
    assert raw.closed()
    raw = Raw(pop.port)
    raw.sock.sendall(b"NO\x01OP\r\n")
    assert raw.closed()
    # The server still serves.
    raw = Raw(pop.port)
    assert raw.cmd("QUIT").startswith("+OK Bye(")


def test_message_stored_during_a_session_survives_its_commit(pop):
    pop.box.store("1.a", MESSAGE_A, 1)
    pop.start()
    first = Raw(pop.port)
    first.login()
    assert first.cmd("DELE 1").startswith("+OK")
    pop.box.store("2.b", MESSAGE_B, 2)  # arrives while the session is open
    assert first.cmd("STAT") == "+OK 0 0"
    assert first.cmd("QUIT").startswith("+OK")
    first.close()
    assert pop.server.wait_for_log("POP3 client exit", module="pop3")
    assert pop.box.names() == ["2.b"]
    second = Raw(pop.port)
    second.login()
    assert second.cmd("STAT") == "+OK 1 %d" % len(MESSAGE_B)
    second.close()


def curl(*args):
    result = subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True,
                            timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.skipif(not shutil.which("curl"), reason="curl not installed")
def test_curl_list_retr_uidl_top(pop):
    pop.box.store("1000.a", MESSAGE_A, 1)
    pop.box.store("1001.b", MESSAGE_B, 2)
    pop.start()
    url = "pop3://127.0.0.1:%d/" % pop.port
    auth = ["--user", "demo@demo.test:demo pass"]
    assert curl(*auth, url) == b"1 %d\r\n2 %d\r\n" % (len(MESSAGE_A), len(MESSAGE_B))
    assert curl(*auth, url + "1") == MESSAGE_A
    assert curl(*auth, url, "-X", "UIDL") == b"1 1000.a\r\n2 1001.b\r\n"
    top = curl(*auth, url, "-X", "TOP 1 1")
    assert top == MESSAGE_A.split(b"\r\n\r\n")[0] + b"\r\n\r\nline one\r\n"


def read_to_dot(tls):
    """The bytes of a multi-line reply on a TLS socket, through its "." line."""
    data = b""
    while not data.endswith(b"\r\n.\r\n"):
        chunk = tls.recv(1000)
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.skipif(not shutil.which("curl") or not shutil.which("openssl"),
                    reason="curl or openssl not installed")
def test_curl_over_tls_on_connect_and_stls():
    running = Running(tls=True, pop3s_port=free_port(), pop3_settings={"POP3_USE_SSL": "TRUE"})
    try:
        running.box.store("1.a", MESSAGE_A)
        running.start()
        auth = ["--user", "demo@demo.test:demo pass", "--cacert", running.cert]
        assert curl(*auth, "pop3s://127.0.0.1:%d/1" % running.ws.spec.pop3s_port) == MESSAGE_A
        assert curl(*auth, "--ssl-reqd", "pop3://127.0.0.1:%d/1" % running.port) == MESSAGE_A
        raw = Raw(running.port)
        caps = raw.multi("CAPA")[1]
        assert "STLS" in caps and "USER" in caps and "UIDL" in caps
        # A command pipelined behind STLS came in plaintext: it is dropped.
        raw.sock.sendall(b"STLS\r\nUSER demo\r\n")
        assert raw.file.readline() == b"+OK Ready to start TLS\r\n"
        context = ssl.create_default_context(cafile=running.cert)
        tls = context.wrap_socket(raw.sock, server_hostname="127.0.0.1")
        tls.sendall(b"USER demo\r\n")
        assert tls.recv(100) == b"+OK Password required for demo@demo.test\r\n"
        # Under TLS, STLS is no longer offered (and refused when sent).
        tls.sendall(b"CAPA\r\n")
        assert b"STLS" not in read_to_dot(tls)
        tls.sendall(b"STLS\r\n")
        assert tls.recv(100) == b"-ERR TLS is on the way\r\n"
        tls.close()
        # Nor on the listener with TLS from the first byte.
        context = ssl.create_default_context(cafile=running.cert)
        with context.wrap_socket(socket.create_connection(
                ("127.0.0.1", running.ws.spec.pop3s_port), timeout=10),
                server_hostname="127.0.0.1") as tls:
            assert tls.recv(200).startswith(b"+OK ")
            tls.sendall(b"CAPA\r\n")
            assert b"STLS" not in read_to_dot(tls)
    finally:
        running.close()


@pytest.mark.skipif(not shutil.which("fetchmail"), reason="fetchmail not installed")
def test_fetchmail_keep_uidl_then_delete(pop):
    pop.box.store("1.a", MESSAGE_A, 1)
    pop.box.store("2.b", MESSAGE_B, 2)
    pop.start()
    home = os.path.join(pop.ws.dir, "fetch")
    os.makedirs(home)
    out = os.path.join(home, "mbox")
    rc = os.path.join(home, "fetchmailrc")

    def fetch(*flags):
        with open(rc, "w") as f:
            f.write(f'poll 127.0.0.1 protocol pop3 port {pop.port} uidl\n'
                    f'  user "demo@demo.test" password "demo pass" sslproto "" {" ".join(flags)}\n'
                    f'  mda "/bin/sh -c \'cat >> {out}\'"\n')
        os.chmod(rc, 0o600)
        env = dict(os.environ, HOME=home, FETCHMAILHOME=home)
        return subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "-v"], env=env,
                              capture_output=True, text=True, timeout=60)

    first = fetch("keep")
    assert first.returncode == 0, first.stdout + first.stderr
    assert pop.box.names() == ["1.a", "2.b"]
    size = os.path.getsize(out)
    # Second run with keep and uidl: nothing new (fetchmail exits 1 for no mail).
    assert fetch("keep").returncode == 1
    assert os.path.getsize(out) == size
    assert fetch("fetchall", "nokeep").returncode == 0
    assert wait_until(lambda: pop.box.names() == [], 10), pop.box.names()
    text = open(out, "rb").read()
    assert text.count(b"Subject: first") == 2 and text.count(b"Subject: second") == 2


def test_smtplib_to_poplib_main_road(pop):
    """Mail sent by SMTP to the demo account is delivered and read by POP3."""
    pop.start()
    message = (b"From: Alice <alice@client.test>\r\nTo: demo@demo.test\r\n"
               b"Subject: main road\r\n\r\nhello\r\n.dot line\r\nbye\r\n")
    with smtplib.SMTP("127.0.0.1", pop.ws.spec.smtp_port, timeout=10) as client:
        client.ehlo("localhost")
        client.sendmail("alice@client.test", ["demo@demo.test"], message)
    assert wait_until(lambda: pop.box.names(), 30), pop.server.log_text("sendmail")
    [name] = pop.box.names()
    with open(os.path.join(pop.box.dir, "new", name), "rb") as f:
        stored = f.read()[PREAMBLE:]
    assert stored.endswith(message), stored
    client = poplib.POP3("127.0.0.1", pop.port, timeout=10)
    client.user("demo@demo.test")
    client.pass_("demo pass")
    assert client.uidl(1).split()[-1] == name.encode()
    lines = client.retr(1)[1]
    assert b"\r\n".join(lines) + b"\r\n" == stored, (lines, stored)
    client.dele(1)
    client.quit()
    assert wait_until(lambda: pop.box.names() == [], 10), (pop.box.names(),
                                                           pop.server.log_text("pop3"))


@pytest.mark.parametrize("settings,refusal", [
    ({"POP3_MAX_CUR_ACCESS": "1"}, "-ERR you is blocked"),
    ({"POP3_MAX_ACCESS_FREQ": "1"}, "-ERR you is blocked"),
    ({"MAX_POP3_THREADS": "1"}, "-ERR system is busy now(2)"),
])
def test_refusals_at_accept(settings, refusal):
    running = Running(pop3_settings=settings)
    try:
        running.start()
        first = Raw(running.port)
        assert first.greeting.startswith("+OK")
        second = Raw(running.port)
        assert second.greeting == refusal
        assert second.closed()
        second.close()
        assert first.cmd("QUIT").startswith("+OK Bye(")
        first.close()
        if "POP3_MAX_ACCESS_FREQ" in settings:
            return  # the minute's count stays
        # What the first connection held is given back when it ends.
        def served():
            raw = Raw(running.port)
            ok = raw.greeting.startswith("+OK")
            raw.close()
            return ok
        assert wait_until(served, 10, step=0.2)
    finally:
        running.close()


def test_top_counts_and_stuffs_long_lines_once(pop):
    # The body's first line is longer than TOP's line buffer and its rest
    # begins with ".": that is no line start and is sent as it is.
    long_line = b"z" * 2047 + b".tail"
    pop.box.store("1.a", b"Subject: long\r\n\r\n" + long_line + b"\r\n.next\r\nthird\r\n")
    pop.start()
    raw = Raw(pop.port)
    raw.login()
    first, lines = raw.multi("TOP 1 2")
    assert first.startswith("+OK message is ")
    assert lines == ["Subject: long", "", long_line.decode(), "..next"]
    raw.close()


def test_log_lines_carry_the_whole_session_id(pop):
    """Session ids are time * 128 + a counter, wider than 32 bits: the POP3
    log prints them whole, never cut to 32 bits and sign-extended."""
    pop.start()
    raw = Raw(pop.port)
    raw.login()
    raw.cmd("QUIT")
    raw.close()
    assert pop.server.wait_for_log("POP3 client exit [127.0.0.1]", module="pop3")
    ids = {int(m, 16) for m in re.findall(r"\t\[([0-9A-F]+)\]\t\[\w+\]\t\[32[24]\]\tPOP3 client",
                                          pop.server.log_text("pop3"))}
    assert len(ids) == 1, pop.server.log_text("pop3")
    (session_id,) = ids
    assert abs(session_id // 128 - time.time()) < 3600, hex(session_id)

"""The CTRL control server end to end: a scripted client (Python sockets) logs
in and runs every command against one running server with mail waiting in
the queue, open SMTP, POP3 and IMAP4 sessions and learned spam IPs, and
checks the exact reply lines, the empty line after text replies included.
Login refusals, the allow list, the connection limit, the read time-out and
the shutdown marker are checked on the same server."""

import imaplib
import os
import poplib
import socket
import time

import pytest

import corvane_root
from harness import Server, Workspace, free_port, wait_until

STARTED = "Start all services successfully!"
USER, PASSWORD = "admin", "S3cret pass"
TIMEOUT = 2        # STD_CTRL_TIMEOUT
MAX_SESSIONS = 4   # MAX_CTRL_THREADS


def spool_text(sender, rcpt):
    return ("h;127.0.0.1;demo.test;127.0.0.1;date;test\r\ndemo.test\r\nX1\r\n"
            f"MAIL FROM:<{sender}>\r\nRCPT TO:<{rcpt}>\r\n<<MAIL-DATA>>\r\n"
            f"From: {sender}\r\nTo: {rcpt}\r\nSubject: t\r\n\r\nbody\r\n")


class Client:
    """One CTRL connection read line by line."""

    def __init__(self, port, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                             source_address=(source, 0) if source else None)
        self.file = self.sock.makefile("rb")

    def line(self):
        data = self.file.readline()
        if not data:
            raise EOFError("connection closed")
        assert data.endswith(b"\r\n"), data
        return data[:-2].decode()

    def lines(self, n):
        return [self.line() for _ in range(n)]

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def closed(self):
        """True when the server closed the connection (nothing more to read)."""
        try:
            return self.file.readline() == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def login(self, user=USER, password=PASSWORD):
        greeting = self.line()
        self.send(f"{user}\t{password}")
        return greeting, self.line()

    def ask(self, command, n):
        self.send(command)
        return self.lines(n)

    def close(self):
        self.file.close()
        self.sock.close()


@pytest.fixture(scope="module")
def env():
    port = free_port()
    spec = corvane_root.RootSpec(
        domains=[corvane_root.Domain("demo.test", [corvane_root.Account("demo", "demo pw")])],
        smtp_port=free_port(), pop3_port=free_port(), imap_port=free_port(),
        ctrl_settings={"CTRL_PORT": str(port), "CTRL_USERNAME": USER,
                       "CTRL_PASSWORD": corvane_root.stored_password(PASSWORD),
                       "CTRL_ALLOW_IP": "127.0.0.1", "STD_CTRL_TIMEOUT": str(TIMEOUT),
                       "MAX_CTRL_THREADS": str(MAX_SESSIONS)})
    with Workspace(spec) as ws:
        # Two messages waiting for their retry time (recent attempts in
        # their send logs), in two directory pairs.
        now = int(time.time())
        names = {}
        for pair, name, rcpt in (("0/1", "201_1_qz", "bob@remote.test"),
                                 ("1/0", "200_1_qz", "carol@remote.test")):
            for state, text in (("rsnd", spool_text("s@demo.test", rcpt)),
                                ("slog", f"[PeekTime] {now - 5}\r\n")):
                path = ws.path("spool", *pair.split("/"), state, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", newline="") as f:
                    f.write(text)
            names[rcpt] = (name, ws.path("spool", *pair.split("/"), "rsnd", name))
        with Server(ws) as server:
            assert server.wait_for_log(STARTED), server.stderr()
            assert server.wait_for_log("[Corvane 4.3.0 Ctrl Server] started", module="ctrl")
            yield ws, server, port, names
            assert server.stop() == 0
            log = server.log_text("ctrl")
            assert PASSWORD not in log and "wrong pass" not in log


def session(env):
    ws, server, port, names = env
    c = Client(port)
    greeting, reply = c.login()
    assert reply == "200 OK"
    return c


def test_greeting_and_login_replies(env):
    ws, server, port, names = env
    c = Client(port)
    greeting = c.line()
    assert greeting.startswith("200 <") and "> Corvane 4.3.0; " in greeting, greeting
    assert "@127.0.0.1> " in greeting
    c.close()
    # (login line, reply; None: closed without a reply)
    cases = [
        (f"{USER}\twrong pass", "503 Bad controller login"),
        (f"{USER}\t{PASSWORD.upper()}", "503 Bad controller login"),
        (f"{USER}\t{PASSWORD[:-1]}", "503 Bad controller login"),
        (f"other\t{PASSWORD}", "503 Bad controller login"),
        (f"{USER}\t{PASSWORD}\textra", "502 Bad controller login"),
        (USER, "502 Bad controller login"),
        (f"{USER}\t{PASSWORD}\x01", None),
        (f"{USER.upper()}\t{PASSWORD}", "200 OK"),
        (f'"{USER}"\t"{PASSWORD}"', "200 OK"),
    ]
    for line, want in cases:
        c = Client(port)
        c.line()
        c.send(line)
        if want is None:
            assert c.closed(), line
        else:
            assert c.line() == want, line
            if want != "200 OK":
                assert c.closed(), line
        c.close()
    assert server.wait_for_log("CTRL login from [127.0.0.1] refused", module="ctrl")


def test_command_syntax_table(env):
    c = session(env)
    cases = [
        ("nosuchcommand", ["505 Bad CTRL command syntax"]),
        ("\t", ["505 Bad CTRL command syntax"]),
        ("getqueue\t2", ["500 Bad CTRL command syntax"]),
        ("getqueue\t2\t0", ["500 Bad CTRL command syntax"]),
        ("getqueue\t9\t0\t5", ["500 Bad CTRL command syntax"]),
        ("getqueue\t2\t-1\t5", ["500 Bad CTRL command syntax"]),
        ("getpop3sessionqueue\t0", ["500 Bad CTRL command syntax"]),
        ("getsmartspamip\tx\t1", ["500 Bad CTRL command syntax"]),
        # An empty page is a plain OK, not a 600 head line.
        ("getqueue\t1\t0\t10", ["200 OK"]),
        ("GETQUEUE\t1\t0\t10", ["200 OK"]),
        ("getsendmailsessionqueue\t0\t10", ["200 OK"]),
        # Services not in this server answer as unavailable.
        ("getxmppc2ssession\t0\t10", ["200 OK"]),
        # The word store's counts (nothing trained yet).
        ("getbayesinfo", ["600 OK", "SPAM_MSGS::0", "HAM_MSGS::0", "", ".", ""]),
        ("bayeslearn", ["OK", ""]),
        ("bayeslearn\tham;maildir;/tmp", ["FAIL", ""]),
        ("bayeslearn\tham;maildir;/tmp;0", ["FAIL", ""]),
        ("bayeslearn\tspam;txt;/etc/passwd;5", ["FAIL", ""]),
        ("checkspam\t/etc/passwd", ["200 OK"]),
        ("checkspam\t1\t/no/such/file", ["200 OK"]),
        ("getalarm", ["nodesc", ".", ""]),
    ]
    for command, want in cases:
        assert c.ask(command, len(want)) == want, command
    c.close()


def test_mail_server_info(env):
    ws, server, port, names = env
    c = session(env)
    root = ws.root + "/"
    assert c.ask("getmailserverinfo", 6) == [
        "600 OK", "mailserverversion::4.3.0(200911171109t)[Win32/Ix86]",
        f"mailpath::{root}", f"maildir::{root}accounts/|", ".", ""]
    c.close()


def test_queue_paging_filters_and_delete(env):
    ws, server, port, names = env
    c = session(env)
    bob_name, bob_path = names["bob@remote.test"]
    carol_name, carol_path = names["carol@remote.test"]

    def entry(line, name, rcpt, path):
        fields = line.split("\t")
        assert fields[0] == path and fields[1] == "demo.test", fields
        assert fields[2:6] == ["s@demo.test", rcpt, "s@demo.test", rcpt], fields
        assert fields[6:] == [path, "127.0.0.1", "date", "test"], fields

    head, first, second, dot, empty = c.ask("getqueue\t2\t0\t10", 5)
    assert head == "600\t2\t0\t2" and (dot, empty) == (".", "")
    entry(first, bob_name, "bob@remote.test", bob_path)
    entry(second, carol_name, "carol@remote.test", carol_path)
    # Pages of one.
    head, line, dot, empty = c.ask("getqueue\t2\t1\t1", 4)
    assert head == "600\t2\t1\t1"
    entry(line, carol_name, "carol@remote.test", carol_path)
    assert c.ask("getqueue\t2\t2\t5", 1) == ["200 OK"]
    # A recipient filter: the unmatched message leaves an empty line.
    head, blank, line, dot, empty = c.ask("getqueue\t2\t0\t10\tTo:carol", 5)
    assert head == "600\t2\t0\t2" and blank == "" and (dot, empty) == (".", "")
    entry(line, carol_name, "carol@remote.test", carol_path)
    head, line, blank, dot, empty = c.ask("getqueue\t2\t0\t10\tTo:nobody;From:s@demo;To:bob", 5)
    assert blank == ""
    entry(line, bob_name, "bob@remote.test", bob_path)

    # Deletion removes exactly the named file; names that are no queued
    # file, malformed items and unknown fields delete nothing.
    refused = ["deletequeue\t2", "deletequeue\t2\tMessage-ID", f"deletequeue\t2\tMessage-ID:",
               f"deletequeue\t2\tSubject:{bob_name}", f"deletequeue\t7\tMessage-ID:{bob_name}",
               f"deletequeue\t1\tMessage-ID:{bob_name}",
               f"deletequeue\t2\tMessage-ID:../../0/1/rsnd/{bob_name}",
               "deletequeue\t2\tMessage-ID:.*", "deletequeue\t2\tTo:nobody@"]
    for command in refused:
        assert c.ask(command, 2) == ["FAIL", ""], command
    assert os.path.exists(bob_path) and os.path.exists(carol_path)
    assert c.ask(f"deletequeue\t2\tMessage-ID:{bob_name.upper()}", 2) == ["OK", ""]
    assert not os.path.exists(bob_path) and os.path.exists(carol_path)
    assert c.ask(f"deletequeue\t2\tMessage-ID:{bob_name}", 2) == ["FAIL", ""]
    head, line, dot, empty = c.ask("getqueue\t2\t0\t10", 4)
    assert head == "600\t1\t0\t1"
    entry(line, carol_name, "carol@remote.test", carol_path)
    c.close()


def test_session_queues(env):
    ws, server, port, names = env
    smtp = socket.create_connection(("127.0.0.1", ws.spec.smtp_port), timeout=10)
    smtp_file = smtp.makefile("rb")
    assert smtp_file.readline().startswith(b"220")
    smtp.sendall(b"HELO ctrl.client.test\r\n")
    assert smtp_file.readline().startswith(b"250")
    pop = poplib.POP3("127.0.0.1", ws.spec.pop3_port, timeout=10)
    pop.user("demo")
    pop.pass_("demo pw")
    imap = imaplib.IMAP4("127.0.0.1", ws.spec.imap_port, timeout=10)
    imap.login("demo", "demo pw")
    try:
        c = session(env)
        head, line, dot, empty = c.ask("getsmtpsessionqueue\t0\t10", 4)
        assert head == "600\t1\t0\t1" and (dot, empty) == (".", "")
        assert line.split("\t")[1:3] == ["127.0.0.1", "ctrl.client.test"], line
        head, line, dot, empty = c.ask("getpop3sessionqueue\t0\t10", 4)
        assert head == "600\t1\t0\t1"
        assert line.split("\t")[1:] == ["127.0.0.1", "demo@demo.test", "Logged"], line
        head, line, dot, empty = c.ask("getimap4sessionqueue\t0\t10", 4)
        assert head == "600\t1\t0\t1"
        assert line.split("\t")[1:3] == ["127.0.0.1", "demo"], line
        assert c.ask("getpop3sessionqueue\t1\t10", 1) == ["200 OK"]
        c.close()
    finally:
        imap.logout()
        pop.quit()
        smtp.close()


def test_learned_spam_ips(env):
    ws, server, port, names = env
    c = session(env)
    assert c.ask("addsmartspamip\t10.9.0.1;10.9.0.2", 2) == ["OK", ""]
    assert c.ask("addsmartspamip\t10.9.0.2;10.9.0.3", 2) == ["OK", ""]
    # A bad address is refused; the good ones of the same line still count.
    assert c.ask("addsmartspamip\tnot-an-ip;10.9.0.4", 2) == ["FAIL", ""]
    assert c.ask("addsmartspamip", 2) == ["OK", ""]
    # The page text carries no line break of its own before the ".".
    assert c.ask("getsmartspamip\t0\t10", 7) == [
        "600\t4\t0\t4", "10.9.0.1", "10.9.0.2", "10.9.0.3", "10.9.0.4", ".", ""]
    assert c.ask("getsmartspamip\t1\t2", 5) == ["600\t4\t1\t2", "10.9.0.2", "10.9.0.3", ".", ""]
    assert c.ask("delsmartspamip\t10.9.0.2;10.9.0.4", 2) == ["OK", ""]
    assert c.ask("getsmartspamip\t0\t10", 5) == ["600\t2\t0\t2", "10.9.0.1", "10.9.0.3", ".", ""]
    assert c.ask("getsmartspamip\t5\t10", 1) == ["200 OK"]
    c.close()
    with open(ws.path("conf", "spamiplist.xml")) as f:
        saved = f.read()
    assert "<ip>10.9.0.1</ip>" in saved and "<ip>10.9.0.3</ip>" in saved
    assert "10.9.0.2" not in saved and "10.9.0.4" not in saved


def test_allow_list_limit_and_time_out(env):
    ws, server, port, names = env
    # A peer outside CTRL_ALLOW_IP.
    c = Client(port, source="127.0.0.2")
    assert c.line() == "506 Server does not like Your IP"
    assert c.closed()
    c.close()
    assert server.wait_for_log("CTRL client [127.0.0.2] not allowed", module="ctrl")
    # The connection limit: the one past it is told the server is busy.
    # Sessions of the earlier tests may still be counted for a moment.
    held = []
    deadline = time.monotonic() + 5
    while len(held) < MAX_SESSIONS and time.monotonic() < deadline:
        h = Client(port)
        if h.line().startswith("200 <"):
            held.append(h)
        else:
            h.close()
            time.sleep(0.1)
    assert len(held) == MAX_SESSIONS
    extra = Client(port)
    assert extra.line() == "506 Server too busy, retry later", server.log_text("ctrl")[-3000:]
    extra.close()
    # Silent sessions end after the time-out, which frees their places.
    started = time.monotonic()
    for h in held:
        assert h.closed()
        h.close()
    assert time.monotonic() - started < TIMEOUT + 5
    c = Client(port)
    assert c.login()[1] == "200 OK"
    c.close()


def test_shutdown_marker_ends_new_sessions(env):
    ws, server, port, names = env

    def refused_after_login():
        """Logged in, then closed before the first command is answered."""
        c = Client(port)
        try:
            if c.login()[1] != "200 OK":
                return False
            c.send("getxmppc2ssession\t0\t10")
            try:
                return c.line() != "200 OK"
            except (EOFError, ConnectionResetError):
                return True
        finally:
            c.close()

    marker = ws.path("control", ".shutdown")
    open(marker, "w").close()
    try:
        assert wait_until(refused_after_login, 10, step=0.5)
    finally:
        os.remove(marker)
    assert wait_until(lambda: not refused_after_login(), 10, step=0.5)

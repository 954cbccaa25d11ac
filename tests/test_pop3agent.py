"""The POP3 agent on the real server: mail of a user's remote POP3 accounts
(pop3agent.xml) fetched from a private Dovecot and from a scripted peer on
loopback into the user's mailbox, each message once, deleted remotely only
after it was queued, a dropped transfer fetched again on the next pass,
and replies without their final "." never taken for mail."""

import glob
import grp
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import tempfile
import time

import pytest

import corvane_root
import harness
import private_dovecot
from loopback_peer import LoopbackPeer
from private_dovecot import DOVECOT_CONF
from harness import free_port, wait_until

INTERVAL = 5  # POP3_AGENT_RUN_INTERVAL: the smallest pass interval


def spec():
    return corvane_root.RootSpec(
        domains=[corvane_root.Domain("demo.test", [corvane_root.Account("demo", "demo")])],
        smtp_port=free_port(), pop3_port=free_port(), imap_port=free_port(),
        pop3_settings={"POP3_AGENT_RUN_INTERVAL": str(INTERVAL)})


def home(ws):
    return ws.path("accounts", "demo.test", "demo")


def write_agent_file(ws, accounts):
    items = "".join(
        "<account>" + "".join(f"<{k}>{v}</{k}>" for k, v in account.items()) + "</account>"
        for account in accounts)
    os.makedirs(home(ws), exist_ok=True)
    with open(os.path.join(home(ws), "pop3agent.xml"), "w") as f:
        f.write(f"<pop3agent>{items}</pop3agent>")


def write_folders(ws, folders):
    """folder.xml with {code: name} and a directory per code."""
    entries = "".join(f'<folder foldercode="{code}" foldername="{name}"/>'
                      for code, name in folders.items())
    with open(os.path.join(home(ws), "folder.xml"), "w") as f:
        f.write(f'<folderlist><folder foldercode="new" foldername="INBOX"/>{entries}</folderlist>')
    for code in folders:
        os.makedirs(os.path.join(home(ws), "Maildir", code), exist_ok=True)


def stored(ws, folder="new"):
    out = []
    for path in sorted(glob.glob(os.path.join(home(ws), "Maildir", folder, "*"))):
        with open(path, "rb") as f:
            out.append(f.read())
    return out


def subjects(ws, folder="new"):
    found = []
    for data in stored(ws, folder):
        for line in data.split(b"\r\n"):
            if line.startswith(b"Subject: "):
                found.append(line[9:].decode())
                break
    return sorted(found)


def message(subject, body="hello\r\n", extra=""):
    return (f"From: far@remote.test\r\nTo: demo@remote.test\r\nSubject: {subject}\r\n{extra}"
            f"\r\n{body}").encode()


# --- A private Dovecot POP3 server -----------------------------------------------



class Dovecot:
    """Dovecot POP3 on a loopback port, one user "far" with password "farpw";
    with tls (the subjectAltName text of its certificate) it speaks TLS from
    the first byte (pop3s), and self.crt is the certificate to trust."""

    def __init__(self, tls=None):
        self.work = tempfile.mkdtemp(prefix="corvane_agent_dovecot_")
        os.chmod(self.work, 0o755)
        self.owner = pwd.getpwnam("nobody") if os.geteuid() == 0 else pwd.getpwuid(os.getuid())
        self.port = free_port()
        self.maildir = os.path.join(self.work, "mail", "far", "Maildir")
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(self.maildir, sub))
        for sub in ("run", "state"):
            os.makedirs(os.path.join(self.work, sub))
        with open(os.path.join(self.work, "users"), "w") as f:
            f.write(f"far:{{PLAIN}}farpw:{self.owner.pw_uid}:{self.owner.pw_gid}::"
                    f"{os.path.join(self.work, 'mail', 'far')}::\n")
        self.conf = os.path.join(self.work, "dovecot.conf")
        conf = DOVECOT_CONF.format(
            instance=f"agent{os.getpid()}", work=self.work, uid=self.owner.pw_uid,
            gid=self.owner.pw_gid, user=self.owner.pw_name,
            group=grp.getgrgid(self.owner.pw_gid).gr_name, port=self.port)
        self.tls = tls is not None
        if self.tls:
            self.crt, key = private_dovecot.make_certificate(self.work, tls)
            conf = private_dovecot.pop3s_conf(conf, self.crt, key)
        with open(self.conf, "w") as f:
            f.write(conf)
        self.count = 0
        self.proc = None

    def add(self, data):
        self.count += 1
        name = f"{int(time.time())}.M{self.count}P{os.getpid()}.agent"
        tmp = os.path.join(self.maildir, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(data)
        os.chown(tmp, self.owner.pw_uid, self.owner.pw_gid)
        os.rename(tmp, os.path.join(self.maildir, "new", name))

    def remaining(self):
        return len(os.listdir(os.path.join(self.maildir, "new"))) + \
            len(os.listdir(os.path.join(self.maildir, "cur")))

    def start(self):
        for top, dirs, files in os.walk(self.work):
            os.chown(top, self.owner.pw_uid, self.owner.pw_gid)
            for name in files:
                os.chown(os.path.join(top, name), self.owner.pw_uid, self.owner.pw_gid)
        self.proc = subprocess.Popen([shutil.which("dovecot") or "/usr/sbin/dovecot", "-F", "-c",
                                      self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

        def listening():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    if self.tls:
                        context = ssl.create_default_context()
                        context.check_hostname = False
                        context.verify_mode = ssl.CERT_NONE
                        s = context.wrap_socket(s)
                    return s.recv(100).startswith(b"+OK")
            except OSError:
                return False
        assert wait_until(listening, 30), "dovecot did not start:\n" + self.log_text()

    def account(self, **extra):
        """A pop3agent.xml account of the user "far" here, removemessage on."""
        return {"server": "127.0.0.1", "port": self.port, "username": "far",
                "password": corvane_root.stored_password("farpw"), "removemessage": "true",
                **extra}

    def log_text(self):
        try:
            with open(os.path.join(self.work, "dovecot.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
        shutil.rmtree(self.work, ignore_errors=True)


NEEDS_DOVECOT = pytest.mark.skipif(
    not (shutil.which("dovecot") or os.path.exists("/usr/sbin/dovecot"))
    or not os.path.exists("/usr/lib/dovecot/pop3"), reason="dovecot-pop3d is not installed")


@NEEDS_DOVECOT
def test_fetches_from_dovecot_once_each_into_the_moveto_folder_and_deletes():
    dovecot = Dovecot()
    dovecot.add(message("first"))
    dovecot.add(message("dotted", body="..starts with two dots\r\n.\r\nend\r\n"))
    dovecot.add(message("forged", extra="X-QZ: evil;evil;1.2.3.4;x;y;z;smtp\r\n"
                                        "X-QZ-POP3AGENT: other@elsewhere\r\n\tcontinued\r\n"
                                        "X-QZ-CommitType: ErrorResponse\r\n"
                                        "x-qz-filter: Y\r\n"))
    dovecot.start()
    try:
        with harness.Workspace(spec()) as ws:
            write_agent_file(ws, [dovecot.account(moveto="fetched")])
            write_folders(ws, {"f1": "Fetched"})
            assert ws.run("--install").returncode == 0
            with harness.Server(ws) as server:
                assert server.wait_for_log("Start all services successfully!"), server.stderr()
                assert wait_until(lambda: len(stored(ws, "f1")) == 3, 20), \
                    server.log_text("pop3agent")
                assert subjects(ws, "f1") == ["dotted", "first", "forged"]
                assert wait_until(lambda: dovecot.remaining() == 0, 10)
                for data in stored(ws, "f1"):
                    # None of the remote message's own X-QZ fields survive,
                    # the marks that would spare it filters and quota included.
                    assert b"evil" not in data and b"other@elsewhere" not in data
                    assert b"\tcontinued" not in data
                    assert b"ErrorResponse" not in data and b"x-qz-filter" not in data.lower()
                dotted = [d for d in stored(ws, "f1") if b"Subject: dotted" in d][0]
                # Lines beginning with dots arrive as the sender wrote them.
                assert b"\r\n..starts with two dots\r\n.\r\nend\r\n" in dotted
                # A later message arrives once; the earlier ones are not
                # fetched again over the next passes.
                dovecot.add(message("later"))
                assert wait_until(lambda: len(stored(ws, "f1")) == 4, 20)
                time.sleep(INTERVAL + 1)
                assert subjects(ws, "f1") == ["dotted", "first", "forged", "later"]
                assert stored(ws, "new") == []
                log = server.log_text("pop3agent")
                assert "POP3 Agent started" in log
                assert "client:PASS xxx" in log and "farpw" not in log
                server.stop()
                assert "POP3 Agent stopped" in server.log_text("pop3agent")
    finally:
        dovecot.stop()


@NEEDS_DOVECOT
@pytest.mark.parametrize("names, trusted, fetched", [
    ("IP:127.0.0.1,DNS:localhost", True, True),    # the certificate verifies
    ("IP:127.0.0.1,DNS:localhost", False, False),  # signed by no one the server trusts
    ("DNS:elsewhere.test", True, False),           # trusted, but for another host
])
def test_ssl_account_speaks_tls_and_only_to_a_server_whose_certificate_verifies(
        names, trusted, fetched):
    dovecot = Dovecot(tls=names)
    dovecot.add(message("over tls one"))
    dovecot.add(message("over tls two"))
    dovecot.start()
    try:
        with harness.Workspace(spec()) as ws:
            write_agent_file(ws, [dovecot.account(ssl="true")])
            assert ws.run("--install").returncode == 0
            env = {"SSL_CERT_FILE": dovecot.crt} if trusted else {}
            with harness.Server(ws, **env) as server:
                assert server.wait_for_log("Start all services successfully!"), server.stderr()
                if fetched:
                    assert wait_until(lambda: subjects(ws) == ["over tls one", "over tls two"],
                                      3 * INTERVAL + 10), server.log_text("pop3agent")
                    assert wait_until(lambda: dovecot.remaining() == 0, 10)
                    # Dovecot serves this port over TLS only; its login line says so.
                    assert wait_until(lambda: "user=<far>" in dovecot.log_text(), 10)
                    assert all("TLS" in line for line in dovecot.log_text().splitlines()
                               if "Login: user=<far>" in line)
                else:
                    assert server.wait_for_log("fail to start TLS with remote pop3 server"
                                               f"(127.0.0.1:{dovecot.port}", "pop3agent",
                                               3 * INTERVAL + 10), server.log_text("pop3agent")
                    assert server.wait_for_log('cannot login "far" to "127.0.0.1"', "pop3agent")
                    # Another pass changes nothing: no login, nothing taken or deleted.
                    time.sleep(INTERVAL + 1)
                    assert stored(ws) == [] and dovecot.remaining() == 2
                    assert "Login: user=<far>" not in dovecot.log_text()
                    assert not glob.glob(os.path.join(home(ws), "*.lastpop3.uid"))
                assert "farpw" not in server.log_text("pop3agent")
                server.stop()
    finally:
        dovecot.stop()


# --- A scripted POP3 peer ----------------------------------------------------------

class ScriptedPop3(LoopbackPeer):
    """A POP3 server whose mailboxes and misbehaviour are set per user name:
    "drop" closes the connection in the middle of the first RETR of message
    2, "nodot" never ends a RETR reply with ".", "refuse" answers PASS with
    -ERR, "badline" lists a line without a UID first in its UIDL reply.
    Every command is recorded per user."""

    def __init__(self, mailboxes):
        self.boxes = {u: dict(enumerate(msgs, 1)) for u, msgs in mailboxes.items()}
        self.commands = {u: [] for u in mailboxes}
        self.dropped = False
        super().__init__()

    def session(self, conn):
        f = conn.makefile("rb")
        conn.sendall(b"+OK scripted ready\r\n")
        user = None
        while True:
            line = f.readline()
            if not line:
                return
            words = line.decode().strip().split(" ")
            cmd = words[0].upper()
            if user:
                self.commands[user].append(" ".join(words))
            box = self.boxes.get(user, {})
            if cmd == "USER":
                user = words[1]
                conn.sendall(b"+OK\r\n")
            elif cmd == "PASS":
                conn.sendall(b"-ERR no\r\n" if user == "refuse" else b"+OK in\r\n")
            elif cmd == "STAT":
                conn.sendall(f"+OK {len(box)} {sum(map(len, box.values()))}\r\n".encode())
            elif cmd == "UIDL":
                bad = b"garbage\r\n" if user == "badline" else b""
                conn.sendall(b"+OK\r\n" + bad + b"".join(f"{n} uid-{user}-{n}\r\n".encode()
                                                          for n in sorted(box)) + b".\r\n")
            elif cmd == "RETR":
                n = int(words[1])
                data = box[n]
                stuffed = b"\r\n".join(b"." + x if x.startswith(b".") else x
                                       for x in data.split(b"\r\n"))
                if user == "drop" and n == 2 and not self.dropped:
                    self.dropped = True
                    conn.sendall(b"+OK\r\n" + stuffed[:len(stuffed) // 2])
                    return
                if user == "nodot":
                    conn.sendall(b"+OK\r\n" + stuffed)
                    return
                conn.sendall(b"+OK\r\n" + stuffed + b".\r\n")
            elif cmd == "DELE":
                box.pop(int(words[1]), None)
                conn.sendall(b"+OK\r\n")
            elif cmd == "NOOP":
                conn.sendall(b"+OK\r\n")
            elif cmd == "QUIT":
                conn.sendall(b"+OK bye\r\n")
                return
            else:
                conn.sendall(b"-ERR unknown\r\n")


def test_drops_missing_final_dot_long_lines_and_refused_logins():
    long_line = "x" * 150000
    peer = ScriptedPop3({
        "drop": [message("drop one"), message("drop two", body=long_line + "\r\n"),
                 message("drop three")],
        "nodot": [message("never whole")],
        "refuse": [message("not for us")],
        "badline": [message("listed after a bad line")],
    })
    try:
        with harness.Workspace(spec()) as ws:
            # A moveto that is no folder of the user's folder.xml (here the
            # Maildir's own tmp) leaves the mail in the inbox.
            write_agent_file(ws, [
                {"server": "127.0.0.1", "port": peer.port, "username": name,
                 "password": corvane_root.stored_password("pw"), "removemessage": "true",
                 "moveto": "tmp"}
                for name in ("drop", "nodot", "refuse", "badline")])
            assert ws.run("--install").returncode == 0
            with harness.Server(ws) as server:
                assert server.wait_for_log("Start all services successfully!"), server.stderr()
                # The first pass takes "drop one", loses the connection in
                # "drop two"; the next pass takes two and three.
                assert wait_until(lambda: subjects(ws) == ["drop one", "drop three", "drop two",
                                                           "listed after a bad line"],
                                  3 * INTERVAL + 10), (subjects(ws), server.log_text("pop3agent"))
                two = [d for d in stored(ws) if b"Subject: drop two" in d][0]
                assert (long_line + "\r\n").encode() in two
                drop = peer.commands["drop"]
                # DELE 2 went out only in the pass that took the message whole.
                first_dele_2 = drop.index("DELE 2")
                assert drop.count("RETR 2") == 2 and drop.index("RETR 2") < first_dele_2
                assert drop.count("DELE 1") == 1 and drop.count("RETR 1") == 1
                # Without its final "." a reply is never mail, and nothing is
                # deleted; a refused login fetches nothing.
                time.sleep(INTERVAL)
                assert "never whole" not in subjects(ws)
                assert "DELE 1" not in peer.commands["nodot"]
                assert peer.commands["nodot"].count("RETR 1") >= 2
                assert "not for us" not in subjects(ws)
                assert "PASS pw" in peer.commands["refuse"]
                assert "STAT" not in peer.commands["refuse"]
                log = server.log_text("pop3agent")
                assert 'cannot login "refuse" to "127.0.0.1"' in log
                assert "skip bad UIDL line(garbage)" in log
                assert "moveto(tmp) of pop3agent(drop@127.0.0.1) is no folder" in log
                assert os.listdir(os.path.join(home(ws), "Maildir", "tmp")) == []
                with open(os.path.join(home(ws), "drop@127.0.0.1.lastpop3.uid"), newline="") as f:
                    assert f.read() == "2 uid-drop-2\r\n3 uid-drop-3\r\n"
                server.stop()
    finally:
        peer.close()


def test_message_whose_queueing_fails_stays_on_the_server_until_a_later_pass():
    peer = ScriptedPop3({"plain": [message("held back")]})
    try:
        with harness.Workspace(spec()) as ws:
            assert ws.run("--install").returncode == 0
            with harness.Server(ws) as server:
                assert server.wait_for_log("Start all services successfully!"), server.stderr()
                # Every spool mess directory (where a spool file is made)
                # turned into a file: no spool file can be made, so no
                # fetched message can be queued.
                dirs = glob.glob(ws.path("spool", "*", "*", "mess"))
                assert dirs
                for directory in dirs:
                    os.rename(directory, directory + ".away")
                    open(directory, "w").close()
                write_agent_file(ws, [{"server": "127.0.0.1", "port": peer.port,
                                       "username": "plain",
                                       "password": corvane_root.stored_password("pw"),
                                       "removemessage": "true"}])
                assert server.wait_for_log("fail to queue message uid-plain-1", "pop3agent",
                                           3 * INTERVAL + 10), server.log_text("pop3agent")
                failed = list(peer.commands["plain"])
                assert "RETR 1" in failed and "DELE 1" not in failed
                uid_file = os.path.join(home(ws), "plain@127.0.0.1.lastpop3.uid")
                assert not os.path.exists(uid_file) or "uid-plain-1" not in open(uid_file).read()
                for directory in dirs:
                    os.remove(directory)
                    os.rename(directory + ".away", directory)
                # The next pass takes it, and only then deletes it.
                assert wait_until(lambda: subjects(ws) == ["held back"], 3 * INTERVAL + 10), \
                    server.log_text("pop3agent")
                assert wait_until(lambda: "DELE 1" in peer.commands["plain"], 10)
                later = peer.commands["plain"][len(failed):]
                assert later.index("RETR 1") < later.index("DELE 1")
                assert peer.commands["plain"].count("DELE 1") == 1
                with open(uid_file, newline="") as f:
                    assert f.read() == "1 uid-plain-1\r\n"
                server.stop()
    finally:
        peer.close()

"""Cluster accounts on the real server: with USER_AUTH_TYPE CLUSTER mail for
an account is stored into a scripted remote mail store on loopback, and
POP3 lists, reads and deletes it there."""

import poplib
import smtplib

import pytest

import harness
from harness import wait_until
from loopback_peer import LoopbackPeer
from smtp_client import make_spec


class Store(LoopbackPeer):
    """A mail store keeping messages by account; every command line kept. A
    message holding "CUT-SHORT" is fetched without its final "."."""

    def __init__(self):
        self.boxes = {}
        self.lines = []
        self.next_id = 1
        super().__init__()

    def session(self, conn):
        f = conn.makefile("rb")
        to = None
        while True:
            line = f.readline().decode().rstrip("\r\n")
            if not line:
                return
            self.lines.append(line)
            if line.startswith("getmaillist:"):
                account = line.split(":")[1]
                box = self.boxes.get(account, {})
                entries = "".join(f"{i}\t{len(m)}\r\n" for i, m in box.items())
                conn.sendall(f"250 list\r\n{len(box)}\r\n{entries}.\r\n".encode())
            elif line.startswith("get:"):
                _, account, msgid = line.split(":")
                data = self.boxes[account][msgid]
                stuffed = b"".join(b"." + l if l.startswith(b".") else l
                                   for l in data.splitlines(keepends=True))
                if b"CUT-SHORT" in data:
                    # The reply ends before its final "." (half the message).
                    conn.sendall(b"250 mail\r\n" + stuffed[:len(stuffed) // 2])
                    return
                conn.sendall(b"250 mail\r\n" + stuffed + b".\r\n")
            elif line.startswith("delmail:"):
                _, account, msgid = line.split(":")
                self.boxes.get(account, {}).pop(msgid, None)
                conn.sendall(b"250 gone\r\n")
            elif line.startswith("to:"):
                to = line[3:]
                conn.sendall(b"250 ok\r\n")
            elif line == "data":
                conn.sendall(b"250 go on\r\n")
                body = b""
                while True:
                    l = f.readline()
                    if l in (b".\r\n", b""):
                        break
                    body += l[1:] if l.startswith(b".") else l
                self.boxes.setdefault(to, {})[f"m{self.next_id}"] = body
                self.next_id += 1
                conn.sendall(b"250 stored\r\n")
            else:
                conn.sendall(b"250 ok\r\n")


def test_cluster_mail_lives_on_the_remote_store():
    store = Store()
    try:
        spec = make_spec()
        spec.general_settings = {"USER_AUTH_TYPE": "CLUSTER"}
        with harness.Workspace(spec) as ws:
            assert ws.run("--install").returncode == 0
            with harness.Server(ws, CORVANE_MAILSTORE_PORT=str(store.port)) as server:
                assert server.wait_for_log("Start all services successfully!"), server.stderr()
                with smtplib.SMTP("127.0.0.1", spec.smtp_port, timeout=10) as s:
                    s.sendmail("far@outside.test", ["demo@demo.test"],
                               b"Subject: to the store\r\n\r\n.leading dot\r\nbody\r\n")
                assert wait_until(lambda: store.boxes.get("demo@demo.test"), 20), \
                    server.log_text("sendmail")
                (stored,) = store.boxes["demo@demo.test"].values()
                assert b"Subject: to the store\r\n" in stored and b"\r\n.leading dot\r\n" in stored
                assert ["addmail", "to:demo@demo.test", "mbtype:new", "data"] == \
                    [l for l in store.lines if not l.startswith(("getmail", "delmail"))][:4]
                pop = poplib.POP3("127.0.0.1", spec.pop3_port, timeout=10)
                pop.user("demo@demo.test")
                pop.pass_("demo")
                assert pop.stat()[0] == 1
                text = b"\r\n".join(pop.retr(1)[1])
                assert b".leading dot" in text and b"Subject: to the store" in text
                pop.dele(1)
                pop.quit()
                assert wait_until(lambda: not store.boxes["demo@demo.test"], 10)
                assert any(l.startswith("delmail:demo@demo.test:m") for l in store.lines)
                server.stop()
    finally:
        store.close()


def test_cluster_message_the_store_cuts_short_is_never_served():
    store = Store()
    try:
        spec = make_spec()
        spec.general_settings = {"USER_AUTH_TYPE": "CLUSTER"}
        with harness.Workspace(spec) as ws:
            assert ws.run("--install").returncode == 0
            with harness.Server(ws, CORVANE_MAILSTORE_PORT=str(store.port)) as server:
                assert server.wait_for_log("Start all services successfully!"), server.stderr()
                with smtplib.SMTP("127.0.0.1", spec.smtp_port, timeout=10) as s:
                    s.sendmail("far@outside.test", ["demo@demo.test"],
                               b"Subject: whole\r\n\r\nwhole body\r\n")
                    s.sendmail("far@outside.test", ["demo@demo.test"],
                               b"Subject: cut\r\n\r\nCUT-SHORT\r\n" + b"line\r\n" * 200)
                assert wait_until(lambda: len(store.boxes.get("demo@demo.test", {})) == 2, 20), \
                    server.log_text("sendmail")
                ids = {m: b"CUT-SHORT" in data
                       for m, data in store.boxes["demo@demo.test"].items()}
                pop = poplib.POP3("127.0.0.1", spec.pop3_port, timeout=10)
                pop.user("demo@demo.test")
                pop.pass_("demo")
                assert pop.stat()[0] == 2
                cut = 1 + sorted(ids).index(next(m for m, c in ids.items() if c))
                whole = 3 - cut
                # The cut message ends the session instead of arriving as a
                # shorter one; nothing is deleted.
                with pytest.raises((poplib.error_proto, OSError, EOFError)):
                    lines = pop.retr(cut)[1]
                    raise AssertionError(f"served {len(lines)} lines of a cut message")
                pop.close()
                assert server.wait_for_log("can not get message", "pop3")
                pop = poplib.POP3("127.0.0.1", spec.pop3_port, timeout=10)
                pop.user("demo@demo.test")
                pop.pass_("demo")
                assert b"whole body" in b"\r\n".join(pop.retr(whole)[1])
                pop.quit()
                assert len(store.boxes["demo@demo.test"]) == 2
                assert not any(l.startswith("delmail") for l in store.lines)
                server.stop()
    finally:
        store.close()

"""Two nodes of one installation on 127.0.0.2 and 127.0.0.3, each a real
corvane with its own root and users and a nodes.xml naming the other: each
learns the other's users, mail that smtplib hands to node A for a user of
node B is stored in B's mailbox intact (a 5,000-byte line and a line that
begins with "." included), and mail for B while B is down waits in A's
spool/distribute until B is back. A scripted peer covers the protocol's
refusals and a node-user list from an address that is no node."""

import os
import smtplib
import socket
import time

import pytest

import corvane_root
from harness import Server, Workspace, free_port, wait_until

STARTED = "Start all services successfully!"
NODE_USER, NODE_PASSWORD = "node", "Node pass 1"
A_IP, B_IP = "127.0.0.2", "127.0.0.3"


def node_spec(ip, own_port, account):
    return corvane_root.RootSpec(
        domains=[corvane_root.Domain("demo.test", [corvane_root.Account(account, account + " pw")])],
        host=ip, smtp_port=free_port(ip), pop3_port=free_port(ip), imap_port=free_port(ip),
        distribute_settings={
            "DISTRIBUTE_PORT": str(own_port), "DISTRIBUTE_SERVER_ENABLE": "true",
            "DISTRIBUTE_CLIENT_ENABLE": "true", "DISTRIBUTE_LOCAL_IP": ip,
            "DISTRIBUTE_USERNAME": NODE_USER,
            "DISTRIBUTE_PASSWORD": corvane_root.stored_password(NODE_PASSWORD),
            "STD_DISTRIBUTE_TIMEOUT": "5"})


def write_nodes(ws, ip, port):
    corvane_root.write(ws.root, "nodes/nodes.xml",
                       "<nodes>\r\n<node><ip>%s</ip><port>%d</port><priority>1</priority>"
                       "<username>%s</username><password>%s</password><enable>true</enable>"
                       "</node>\r\n</nodes>\r\n"
                       % (ip, port, NODE_USER, corvane_root.stored_password(NODE_PASSWORD)))


def mailbox(ws, user):
    directory = ws.path("accounts", "demo.test", user, "Maildir", "new")
    return [os.path.join(directory, n) for n in sorted(os.listdir(directory))]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Nodes:
    def __init__(self):
        self.port_a, self.port_b = free_port(), free_port()
        self.a = Workspace(node_spec(A_IP, self.port_a, "alice"))
        self.b = Workspace(node_spec(B_IP, self.port_b, "bob"))
        write_nodes(self.a, B_IP, self.port_b)
        write_nodes(self.b, A_IP, self.port_a)

    def start(self, ws):
        server = Server(ws)
        assert server.wait_for_log(STARTED), server.stderr()
        return server


@pytest.fixture(scope="module")
def nodes():
    n = Nodes()
    try:
        n.server_a = n.start(n.a)
        n.server_b = n.start(n.b)
        yield n
    finally:
        for name in ("server_a", "server_b"):
            server = getattr(n, name, None)
            if server:
                assert server.stop() == 0
                server.close()
        n.a.close()
        n.b.close()


def test_each_node_learns_the_others_users(nodes):
    learned_a = nodes.a.path("nodes", f"nodeusers_{B_IP}.xml")
    learned_b = nodes.b.path("nodes", f"nodeusers_{A_IP}.xml")
    assert wait_until(lambda: os.path.exists(learned_a) and os.path.exists(learned_b), 20)
    assert b"<username>bob</username>" in read(learned_a)
    assert b"<username>alice</username>" in read(learned_b)
    assert b"alice" not in read(learned_a)


def message(subject, extra=b""):
    return (b"From: alice@demo.test\r\nTo: bob@demo.test\r\nSubject: " + subject + b"\r\n\r\n"
            b"first line\r\n.hidden line\r\n" + b"x" * 5000 + b"\r\n" + extra + b"last\r\n")


def send_to_a(nodes, body):
    with smtplib.SMTP(A_IP, nodes.a.spec.smtp_port, timeout=10) as smtp:
        smtp.sendmail("alice@demo.test", ["bob@demo.test"], body)


def delivered(ws, user, subject):
    for path in mailbox(ws, user):
        if b"Subject: " + subject + b"\r\n" in read(path):
            return path
    return None


def test_mail_for_a_user_of_the_other_node_arrives_intact(nodes):
    test_each_node_learns_the_others_users(nodes)
    body = message(b"across", b"..two dots\r\n" + b"y" * 3000 + b"\r\n")
    send_to_a(nodes, body)
    path = wait_until(lambda: delivered(nodes.b, "bob", b"across"), 20)
    assert path, nodes.server_a.log_text("distributeclient")
    stored = read(path)
    # Headers the receiving side adds come first; the message follows whole.
    assert stored.endswith(body[body.index(b"Subject:"):]), stored[-300:]
    assert mailbox(nodes.a, "alice") == []
    assert wait_until(lambda: os.listdir(nodes.a.path("spool", "distribute")) == [], 10)


def test_mail_waits_while_the_node_is_down(nodes):
    test_each_node_learns_the_others_users(nodes)
    assert nodes.server_b.stop() == 0
    nodes.server_b.close()
    nodes.server_b = None
    send_to_a(nodes, message(b"later"))
    waiting = nodes.a.path("spool", "distribute")
    assert wait_until(lambda: os.listdir(waiting), 15)
    assert nodes.server_a.wait_for_log("fail to connect remote distribute server(127.0.0.3)",
                                       module="distributeclient")
    nodes.server_b = nodes.start(nodes.b)
    path = wait_until(lambda: delivered(nodes.b, "bob", b"later"), 30)
    assert path
    assert wait_until(lambda: os.listdir(waiting) == [], 10)


class Peer:
    """A scripted distribute client."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.file = self.sock.makefile("rb")

    def line(self):
        data = self.file.readline()
        if not data:
            raise EOFError
        return data.rstrip(b"\r\n").decode()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode() + b"\r\n")

    def closed(self):
        return self.file.readline() == b""

    def close(self):
        self.file.close()
        self.sock.close()


def test_protocol_refusals(nodes):
    port = nodes.port_b
    # (login line, reply); each ends the session.
    for login, reply in ((f"{NODE_USER}\tNode pass 2", "1 Error in distribute login"),
                         (f"{NODE_USER}\t{NODE_PASSWORD.lower()}", "1 Error in distribute login"),
                         (f"{NODE_USER}\t{NODE_PASSWORD}\tthird", "2 Error in distribute login"),
                         (NODE_USER, "2 Error in distribute login")):
        p = Peer(port)
        greeting = p.line()
        assert greeting.startswith("0 Distribute Server <") and " Corvane 4.3.0; " in greeting
        p.send(login)
        assert p.line() == reply, login
        assert p.closed(), login
        p.close()

    p = Peer(port)
    p.line()
    p.send(f"{NODE_USER}\t{NODE_PASSWORD}")
    assert p.line() == "0 OK"
    for command, reply in (("bogus\t1.2.3.4", "3 bad distribute command"),
                           ("", "505 bad distribute command"),
                           ("sendmail", "2 bad distribute command"),
                           ("sendnodeusers\t1\t2", "2 bad distribute command")):
        p.send(command)
        assert p.line() == reply, command
    # A user list from an address that is no node of the list is refused:
    # it would divert bob's mail and alice's.
    hostile = ("<nodeusers>\r\n<user>\r\n<username>alice</username>\r\n<domain>demo.test"
               "</domain>\r\n</user>\r\n</nodeusers>\r\n")
    p.send("sendnodeusers\t10.9.9.9")
    p.send(hostile.encode() + b".\r\n")
    assert p.line() == "-233 bad distribute command"
    assert not os.path.exists(nodes.b.path("nodes", "nodeusers_10.9.9.9.xml"))
    assert nodes.server_b.wait_for_log("refused: no enabled node of that address",
                                       module="distributeserver")
    # Mail that is no spool file is refused and not queued.
    p.send(f"sendmail\t{A_IP}")
    p.send(b"not a spool file\r\n.\r\n")
    reply = p.line()
    assert reply.startswith("-") and "OK" not in reply, reply
    p.close()

"""Two nodes of one installation on 127.0.0.2 and 127.0.0.3, each a real
corvane with its own root and users and a nodes.xml naming the other: each
learns the other's users, mail that smtplib hands to node A for a user of
node B is stored in B's mailbox intact (a 5,000-byte line and a line that
begins with "." included), and mail for B while B is down waits in A's
spool/distribute until B is back. A group of A whose members are "*" of the
domain reaches B's users too. With DISTRIBUTE_SENDMAILBYNODES, mail of A's
account that A cannot send to another server goes to B, which sends it, and
mail B cannot send either waits at B instead of going back to A.
A scripted peer covers the protocol's refusals, a node-user list from an
address that is no node and commands from peers that are no enabled node
or claim another node's address. Lone nodes show that a list a node missed
is sent again, and that mail a node never takes is reported to its sender
after the retries."""

import os
import smtplib
import socket
import threading
import time

import pytest

import corvane_root
from harness import Server, Workspace, free_port, wait_until
from smtp_client import spool_files

STARTED = "Start all services successfully!"
NODE_USER, NODE_PASSWORD = "node", "Node pass 1"
A_IP, B_IP = "127.0.0.2", "127.0.0.3"


# A node of B's list that is not enabled.
DISABLED_IP = "127.0.0.4"


def gateway_rule(target):
    return (r"<GATEWAY><CONDITION>RCPTDOMAIN:remote\.test</CONDITION>"
            f"<FORWARD>{target}</FORWARD></GATEWAY>")


def node_spec(ip, own_port, account, gateway, by_nodes):
    # "ops" has an account on every node.
    accounts = [corvane_root.Account(name, name + " pw") for name in (account, "ops")]
    return corvane_root.RootSpec(
        domains=[corvane_root.Domain("demo.test", accounts)],
        host=ip, smtp_port=free_port(ip), pop3_port=free_port(ip), imap_port=free_port(ip),
        smtp_settings={"SMTP_GATEWAYS": gateway_rule(gateway)},
        sendmail_settings={"SMAIL_TIMEOUT": "3"},
        distribute_settings={
            "DISTRIBUTE_PORT": str(own_port), "DISTRIBUTE_SERVER_ENABLE": "true",
            "DISTRIBUTE_CLIENT_ENABLE": "true", "DISTRIBUTE_LOCAL_IP": ip,
            "DISTRIBUTE_USERNAME": NODE_USER,
            "DISTRIBUTE_PASSWORD": corvane_root.stored_password(NODE_PASSWORD),
            "DISTRIBUTE_SENDMAILBYNODES": "true" if by_nodes else "false",
            "STD_DISTRIBUTE_TIMEOUT": "5"})


def write_nodes(ws, *nodes):
    """nodes: (ip, port, enabled) in list order."""
    entries = "".join(
        "<node><ip>%s</ip><port>%d</port><priority>1</priority><username>%s</username>"
        "<password>%s</password><enable>%s</enable></node>\r\n"
        % (ip, port, NODE_USER, corvane_root.stored_password(NODE_PASSWORD),
           "true" if enabled else "false")
        for ip, port, enabled in nodes)
    corvane_root.write(ws.root, "nodes/nodes.xml", "<nodes>\r\n" + entries + "</nodes>\r\n")


def add_group(ws, name, members):
    """A group account of demo.test that everyone may post to."""
    home = os.path.join("accounts", "demo.test", name)
    corvane_root.write(ws.root, os.path.join(home, "account.xml"),
                       f"<user><general><username>{name}</username><password>x</password>"
                       "<usertype>G</usertype></general><services><enable>true</enable>"
                       "<enable_smtp>true</enable_smtp>"
                       "</services></user>")
    corvane_root.write(ws.root, os.path.join(home, "group.xml"),
                       "<group><receivecond>all</receivecond>"
                       "<remaincopy>false</remaincopy></group>")
    corvane_root.write(ws.root, os.path.join(home, "groupusers"),
                       "".join(m + "\r\n" for m in members))


def mailbox(ws, user):
    directory = ws.path("accounts", "demo.test", user, "Maildir", "new")
    return [os.path.join(directory, n) for n in sorted(os.listdir(directory))]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Nodes:
    def __init__(self):
        self.port_a, self.port_b = free_port(), free_port()
        # A cannot reach other servers (nothing listens at its gateway); B
        # sends through the fake remote server at mx_port.
        self.mx_port = free_port()
        self.a = Workspace(node_spec(A_IP, self.port_a, "alice", f"127.0.0.1:{free_port()}", True))
        self.b = Workspace(node_spec(B_IP, self.port_b, "bob", f"127.0.0.1:{self.mx_port}", True))
        write_nodes(self.a, (B_IP, self.port_b, True))
        write_nodes(self.b, (A_IP, self.port_a, True), (DISABLED_IP, self.port_a, False))
        add_group(self.a, "staff", ["*@demo.test"])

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
    # Lines that the receiving node reads in pieces (2,049 bytes a read)
    # whose next piece begins with "." or is "." are no line starts.
    body = message(b"across", b"..two dots\r\n" + b"y" * 3000 + b"\r\n" + b"z" * 2049 +
                   b".\r\n" + b"w" * 2049 + b".tail\r\n" + b"v" * 4098 + b"..\r\n")
    send_to_a(nodes, body)
    path = wait_until(lambda: delivered(nodes.b, "bob", b"across"), 20)
    assert path, nodes.server_a.log_text("distributeclient")
    stored = read(path)
    # Headers the receiving side adds come first; the message follows whole.
    assert stored.endswith(body), stored[-300:]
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
    # A's users change while B cannot hear of it: the list goes again later.
    dave = nodes.a.path("accounts", "demo.test", "dave")
    os.makedirs(dave)
    nodes.server_b = nodes.start(nodes.b)
    path = wait_until(lambda: delivered(nodes.b, "bob", b"later"), 30)
    assert path
    assert wait_until(lambda: os.listdir(waiting) == [], 10)
    learned_b = nodes.b.path("nodes", f"nodeusers_{A_IP}.xml")
    assert wait_until(lambda: b"<username>dave</username>" in read(learned_b), 20)
    os.rmdir(dave)
    assert wait_until(lambda: b"<username>dave</username>" not in read(learned_b), 20)


def test_a_group_of_every_user_reaches_the_other_nodes_users(nodes):
    test_each_node_learns_the_others_users(nodes)
    body = b"From: alice@demo.test\r\nTo: staff@demo.test\r\nSubject: to all\r\n\r\nhello\r\n"
    with smtplib.SMTP(A_IP, nodes.a.spec.smtp_port, timeout=10) as smtp:
        smtp.sendmail("alice@demo.test", ["staff@demo.test"], body)
    assert wait_until(lambda: delivered(nodes.b, "bob", b"to all"), 20), \
        nodes.server_a.log_text("sendmail")
    assert wait_until(lambda: delivered(nodes.a, "alice", b"to all"), 10)


def test_mail_the_node_cannot_send_out_goes_to_the_first_node(nodes):
    pytest.importorskip("aiosmtpd")
    from fake_mx import FakeMx
    test_each_node_learns_the_others_users(nodes)
    body = (b"From: alice@demo.test\r\nTo: carol@remote.test\r\nSubject: outward\r\n\r\n"
            b"sent on by the other node\r\n")
    with FakeMx("127.0.0.1", nodes.mx_port) as mx:
        with smtplib.SMTP(A_IP, nodes.a.spec.smtp_port, timeout=10) as smtp:
            smtp.login("alice", "alice pw")
            smtp.sendmail("alice@demo.test", ["carol@remote.test"], body)
        got = wait_until(mx.received, 30)
        assert got, nodes.server_a.log_text("sendmail") + nodes.server_b.log_text("sendmail")
    assert [(m["from"], m["to"]) for m in got] == [("alice@demo.test", ["carol@remote.test"])]
    assert got[0]["content"].endswith(body)
    log_a = nodes.server_a.log_text("sendmail")
    assert "Failed! errcode" in log_a
    assert "from:alice@demo.test to:carol@remote.test) by  distribute server" in log_a
    assert b"X-QZ" not in got[0]["content"]
    # A keeps nothing; B, whose own send worked, handed nothing back.
    assert wait_until(lambda: not spool_files(nodes.a), 10), spool_files(nodes.a)
    assert wait_until(lambda: not os.listdir(nodes.a.path("spool", "distribute")), 10)
    assert "by  distribute server" not in nodes.server_b.log_text("sendmail")


class Peer:
    """A scripted distribute client, connecting from source (an address of
    this host)."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                             source_address=(source, 0))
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
    for why in ("bad user or password", "not two fields"):
        assert nodes.server_b.wait_for_log(f"distribute login from [127.0.0.1] refused: {why}",
                                           module="distributeserver"), why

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
    p.close()


def spool_file(subject):
    return (f"h;127.0.0.9;demo.test;127.0.0.9;date;smtp\r\ndemo.test\r\nP{subject}\r\n"
            f"MAIL FROM:<intruder@out.test>\r\nRCPT TO:<bob@demo.test>\r\n<<MAIL-DATA>>\r\n"
            f"Subject: {subject}\r\n\r\nbody\r\n.\r\n").encode()


def logged_in_peer(port, source):
    p = Peer(port, source)
    p.line()
    p.send(f"{NODE_USER}\t{NODE_PASSWORD}")
    assert p.line() == "0 OK"
    return p


def test_commands_only_from_an_enabled_node_for_itself(nodes):
    refused = "-233 bad distribute command"
    list_for_alice = ("<nodeusers>\r\n<user>\r\n<username>alice</username>\r\n<domain>demo.test"
                      "</domain>\r\n</user>\r\n</nodeusers>\r\n.\r\n").encode()
    # (connecting from, command, data, reply, what B logs)
    rows = (
        ("127.0.0.1", f"sendmail\t{A_IP}", spool_file("nonode"), refused,
         "message from [127.0.0.1] refused: no enabled node of that address"),
        (DISABLED_IP, f"sendmail\t{DISABLED_IP}", spool_file("disabled"), refused,
         f"message from [{DISABLED_IP}] refused: no enabled node of that address"),
        (A_IP, "sendmail\t10.9.9.9", spool_file("claims"), refused,
         f"message from [{A_IP}] refused: it claims to be 10.9.9.9"),
        (DISABLED_IP, f"sendnodeusers\t{A_IP}", list_for_alice, refused,
         f"nodeusers from [{DISABLED_IP}] refused: no enabled node of that address"),
        (A_IP, f"sendnodeusers\t{B_IP}", list_for_alice, refused,
         f"nodeusers from [{A_IP}] refused: it claims to be {B_IP}"),
        # From the node itself: checked further, and mail that is no spool
        # file is refused and not queued.
        (A_IP, f"sendmail\t{A_IP}", b"not a spool file\r\n.\r\n", "-",
         "fail to receive message from distribute client(127.0.0.2) (Reason:"),
    )
    for source, command, data, reply, logged in rows:
        p = logged_in_peer(nodes.port_b, source)
        p.send(command)
        p.send(data)
        got = p.line()
        assert got.startswith(reply) and "OK" not in got, (command, source, got)
        p.close()
        assert nodes.server_b.wait_for_log(logged, module="distributeserver"), logged
    # Nothing of it reached bob or changed what B knows of A.
    time.sleep(1)
    assert not [s for s in (b"nonode", b"disabled", b"claims") if delivered(nodes.b, "bob", s)]
    assert not os.path.exists(nodes.b.path("nodes", f"nodeusers_{B_IP}.xml"))
    assert not spool_files(nodes.b)
    # The node itself may hand mail over.
    p = logged_in_peer(nodes.port_b, A_IP)
    p.send(f"sendmail\t{A_IP}")
    p.send(spool_file("fromnode"))
    assert p.line() == "0 OK"
    p.close()
    assert wait_until(lambda: delivered(nodes.b, "bob", b"fromnode"), 20)


def test_mail_a_node_handed_over_is_not_handed_back(nodes):
    """ops has an account on both nodes, and both hand failed sends to their
    first node: mail that A handed to B and B cannot send either waits at B
    instead of going back and forth."""
    test_each_node_learns_the_others_users(nodes)
    with smtplib.SMTP(A_IP, nodes.a.spec.smtp_port, timeout=10) as smtp:
        smtp.login("ops", "ops pw")
        smtp.sendmail("ops@demo.test", ["dan@remote.test"],
                      b"From: ops@demo.test\r\nSubject: nowhere\r\n\r\nbody\r\n")
    handed = "from:ops@demo.test to:dan@remote.test) by  distribute server"
    assert nodes.server_a.wait_for_log(handed, module="sendmail", timeout=20)
    # Nothing listens at B's gateway now: B's own send fails too.
    assert wait_until(lambda: [p for p in spool_files(nodes.b) if os.sep + "rsnd" + os.sep in p],
                      20), nodes.server_b.log_text("sendmail")
    time.sleep(3)
    assert handed not in nodes.server_b.log_text("sendmail")
    assert nodes.server_a.log_text("sendmail").count(handed) == 1


def test_mail_a_node_never_takes_is_reported_to_its_sender():
    """A lone node whose peer never answers: after SMAIL_MAX_RETRY tries,
    spaced by the back-off, the sender gets a failure report and the waiting
    file goes."""
    lone_ip, gone_ip = "127.0.0.5", "127.0.0.6"
    spec = node_spec(lone_ip, free_port(), "alice", f"127.0.0.1:{free_port()}", False)
    spec.sendmail_settings["SMAIL_MAX_RETRY"] = "2"
    ws = Workspace(spec)
    try:
        write_nodes(ws, (gone_ip, free_port(), True))
        corvane_root.write(ws.root, f"nodes/nodeusers_{gone_ip}.xml",
                           "<nodeusers>\r\n<user>\r\n<username>zed</username>\r\n"
                           "<domain>demo.test</domain>\r\n</user>\r\n</nodeusers>\r\n")
        server = Server(ws)
        try:
            assert server.wait_for_log(STARTED), server.stderr()
            start = time.monotonic()
            with smtplib.SMTP(lone_ip, spec.smtp_port, timeout=10) as smtp:
                smtp.sendmail("alice@demo.test", ["zed@demo.test"],
                              b"From: alice@demo.test\r\nSubject: never\r\n\r\nbody\r\n")
            waiting = ws.path("spool", "distribute")
            assert wait_until(lambda: os.listdir(waiting), 15)
            reports = wait_until(lambda: mailbox(ws, "alice"), 40)
            assert reports, server.log_text("distributeclient")
            # The second try came after the first pause, not at once.
            assert time.monotonic() - start >= 4.5
            assert b"can not send the mail to the distribute node(127.0.0.6)" in read(reports[0])
            assert wait_until(lambda: os.listdir(waiting) == [], 10)
        finally:
            assert server.stop() == 0
            server.close()
    finally:
        ws.close()


class FakeNode:
    """A distribute server that takes every login and command and keeps the
    command lines with their data."""

    def __init__(self, ip, port):
        self.received = []
        self.lock = threading.Lock()
        self.listener = socket.create_server((ip, port))
        self.listener.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            with conn, conn.makefile("rb") as f:
                conn.settimeout(10)
                conn.sendall(b"0 Distribute Server <1.1@fake> Corvane 4.3.0; now\r\n")
                f.readline()
                conn.sendall(b"0 OK\r\n")
                command = f.readline().rstrip(b"\r\n").decode()
                data = b""
                for line in iter(f.readline, b""):
                    if line == b".\r\n":
                        break
                    data += line
                with self.lock:
                    self.received.append((command, data))
                conn.sendall(b"0 OK\r\n")

    def lists(self):
        with self.lock:
            return [data for command, data in self.received if command.startswith("sendnodeusers")]

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()


def test_a_list_one_node_missed_is_sent_again_though_a_later_node_took_it():
    lone_ip, late_ip, early_ip = "127.0.0.5", "127.0.0.8", "127.0.0.9"
    late_port, early_port = free_port(late_ip), free_port(early_ip)
    ws = Workspace(node_spec(lone_ip, free_port(), "alice", f"127.0.0.1:{free_port()}", False))
    # The node that is down comes first, the one that takes the list last.
    write_nodes(ws, (late_ip, late_port, True), (early_ip, early_port, True))
    early = FakeNode(early_ip, early_port)
    late = None
    server = Server(ws)
    try:
        assert server.wait_for_log(STARTED), server.stderr()
        assert wait_until(early.lists, 20), server.log_text("distributeclient")
        assert b"<username>alice</username>" in early.lists()[0]
        assert server.wait_for_log(f"fail to connect remote distribute server({late_ip})",
                                   module="distributeclient")
        late = FakeNode(late_ip, late_port)
        assert wait_until(late.lists, 20), server.log_text("distributeclient")
        assert b"<username>alice</username>" in late.lists()[0]
    finally:
        assert server.stop() == 0
        server.close()
        early.close()
        if late:
            late.close()
        ws.close()

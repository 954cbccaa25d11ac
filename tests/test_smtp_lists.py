"""The system and domain white and black lists on the real server: the
client IP at connect, the HELO name at HELO, and at DATA the sender, its
domain and the HELO name against the destination domain's lists, a sender
on the system white list passing a black-listed HELO name; deleting
conf/blacklist.xml empties the system black list at the next refresh."""

import os

import pytest

import corvane_root
from smtp_client import Raw, smtp_server

START = ["354 Start mail input; end with <CRLF>.<CRLF>"]
BLOCKED = ["503 you was blocked"]


def lists(ws):
    corvane_root.write(ws.root, "conf/whitelist.xml",
                       "<whitelist><address>friend@ok\\.test</address></whitelist>")
    corvane_root.write(ws.root, "conf/blacklist.xml",
                       "<blacklist><address>spammer@x\\.test</address>"
                       "<domain>bad\\.test$</domain><domain>^deny\\.test$</domain></blacklist>")
    corvane_root.write(ws.root, "accounts/demo.test/blacklist.xml",
                       "<blacklist><domain>evilhelo</domain></blacklist>")


@pytest.fixture(scope="module")
def running():
    with smtp_server(lists) as pair:
        yield pair


def data_reply(ws, helo, sender):
    raw = Raw(ws.spec.smtp_port)
    raw.reply()
    raw.cmd(f"HELO {helo}")
    assert raw.cmd(f"MAIL FROM:<{sender}>") == ["250 OK"]
    assert raw.cmd("RCPT TO:<demo@demo.test>") == ["250 OK"]
    reply = raw.cmd("DATA")
    raw.close()
    return reply


# (name, HELO name, sender, DATA reply)
ROWS = [
    ("system white list beats a domain-listed HELO name", "evilhelo.test", "friend@ok.test",
     START),
    ("HELO name on the domain's black list", "evilhelo.test", "s@out.test", BLOCKED),
    ("sender on the system black list", "fine.test", "spammer@x.test", BLOCKED),
    ("sender's domain on the system black list", "fine.test", "joe@bad.test", BLOCKED),
    ("nothing listed", "fine.test", "joe@out.test", START),
]


@pytest.mark.parametrize("name,helo,sender,reply", ROWS, ids=[r[0] for r in ROWS])
def test_lists_at_data(running, name, helo, sender, reply):
    ws, server = running
    assert data_reply(ws, helo, sender) == reply, name


def test_helo_on_the_system_black_list_is_refused(running):
    ws, server = running
    raw = Raw(ws.spec.smtp_port)
    raw.reply()
    assert raw.cmd("HELO deny.test") == ["509 Domain access deny"]
    assert server.wait_for_log("Domain[deny.test] blocked by blacklist", module="smtp")
    raw.close()


def test_deleted_black_list_is_emptied_by_the_refresh(running):
    # Last in the module: it changes the server's lists.
    ws, server = running
    os.remove(ws.path("conf", "blacklist.xml"))
    assert server.wait_for_log("clean blacklist", timeout=20)
    assert data_reply(ws, "fine.test", "spammer@x.test") == START


def test_black_listed_client_ip_is_refused_at_connect():
    def block_loopback(ws):
        corvane_root.write(ws.root, "conf/blacklist.xml",
                           "<blacklist><ip>127.0.0.0/255.0.0.0</ip></blacklist>")
    with smtp_server(block_loopback) as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        assert raw.reply()[0].startswith("554 ")
        assert server.wait_for_log("IP[127.0.0.1] blocked by blacklist", module="smtp")

"""Configuration refresh on the running server: editing server.xml,
domains.xml and alias.xml changes what the server does within one refresh
pass, each with its log line; a file that does not parse leaves the loaded
version in force until it is mended."""

import os
import smtplib

import harness
from harness import wait_until
from smtp_client import smtp_server


def rcpt_code(ws, address):
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        client.ehlo("client.test")
        client.mail("someone@client.test")
        return client.rcpt(address)[0]


def rcpts_taken(ws, addresses):
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        client.ehlo("client.test")
        client.mail("someone@client.test")
        return [client.rcpt(a)[0] for a in addresses]


def edit(ws, relative, old, new):
    path = ws.path(*relative.split("/"))
    with open(path) as f:
        text = f.read()
    assert old in text
    with open(path, "w") as f:
        f.write(text.replace(old, new, 1))


def write(ws, relative, text):
    with open(ws.path(*relative.split("/")), "w") as f:
        f.write(text)


ALIAS = '<aliaslist><alias name="boss@demo.test" useraccount="demo@demo.test" type="alias"/></aliaslist>'


def test_edits_take_effect_within_one_pass():
    def prepare(ws):
        os.makedirs(ws.path("accounts", "new.test", "bob", "Maildir", "new"), exist_ok=True)
        with open(ws.path("accounts", "demo.test", "demo", "account.xml")) as f:
            account = f.read()
        write(ws, "accounts/new.test/bob/account.xml",
              account.replace("<username>demo</username>", "<username>bob</username>"))

    with smtp_server(prepare=prepare, SMTP_ENABLE_NOBODY="false") as (ws, server):
        assert rcpt_code(ws, "boss@demo.test") >= 500
        assert rcpt_code(ws, "bob@new.test") >= 500
        assert rcpts_taken(ws, ["demo@demo.test", "demo@demo.test"]) == [250, 250]

        write(ws, "conf/alias.xml", ALIAS)
        edit(ws, "conf/domains.xml", "</domains>",
             '  <domain NAME="new.test" HELODOMAIN="new.test" STATE="1"/>\n</domains>')
        edit(ws, "conf/server.xml", "<SMTPSERVER>", "<SMTPSERVER><SMTP_MAX_RCPTS>1</SMTP_MAX_RCPTS>")
        # One pass: the domain table's hand-over pause (10 s) comes first.
        for line in ("refresh domain", "refresh alias", "refresh serverconfig"):
            assert server.wait_for_log(line, timeout=25), server.log_text()
        assert rcpt_code(ws, "boss@demo.test") == 250
        assert rcpt_code(ws, "bob@new.test") == 250
        codes = rcpts_taken(ws, ["demo@demo.test", "demo@demo.test"])
        assert codes[0] == 250 and codes[1] >= 400, codes

        # A broken alias file keeps the loaded aliases; mended, it is read.
        write(ws, "conf/alias.xml", "<aliaslist><alias>")
        assert server.wait_for_log("can't reload", timeout=15), server.log_text()
        assert rcpt_code(ws, "boss@demo.test") == 250
        write(ws, "conf/alias.xml", "<aliaslist/>")
        assert wait_until(lambda: rcpt_code(ws, "boss@demo.test") >= 500, 15)
        assert server.log_text().count("refresh alias") >= 3



def test_spam_ip_list_and_pool_sizes_follow_their_files():
    # The learned spam IP list is read again when its file changes and
    # emptied when it goes; MAX_SMTP_THREADS in server.xml resizes the
    # SMTP pool after the reload.
    from smtp_client import Raw

    def first_reply():
        raw = Raw(ws.spec.smtp_port)
        try:
            return raw.reply()[0]
        finally:
            raw.close()

    with smtp_server(MAX_SMTP_THREADS=1) as (ws, server):
        held = Raw(ws.spec.smtp_port)
        assert held.reply()[0].startswith("220 ")
        # The one worker is busy: the next client is turned away.
        assert first_reply().startswith("458 ")
        edit(ws, "conf/server.xml", "<MAX_SMTP_THREADS>1</MAX_SMTP_THREADS>",
             "<MAX_SMTP_THREADS>4</MAX_SMTP_THREADS>")
        write(ws, "conf/spamiplist.xml", "<spamiplist><ip>127.0.0.1</ip></spamiplist>")
        assert wait_until(lambda: first_reply() == "554 you is blocked", 15), server.log_text()
        # Without the file the list is empty again, and a second client is
        # served while the first still holds its worker: the pool grew.
        os.remove(ws.path("conf", "spamiplist.xml"))
        assert wait_until(lambda: first_reply().startswith("220 "), 15), server.log_text()
        assert "refresh serverconfig" in server.log_text()
        held.close()

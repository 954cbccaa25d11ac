"""Accounts from an auth centre: with USER_AUTH_TYPE AUTHCENTER the served
domains and the accounts come from a scripted auth centre on loopback,
which checks the exact request bytes; mail to such an account is stored
and read back by POP3 with the password of the centre's account record."""

import contextlib
import poplib
import smtplib

import corvane_root
import harness
from harness import wait_until
from loopback_peer import LoopbackPeer
from smtp_client import with_section

DOMAINS = '<domains><domain NAME="far.test" HELODOMAIN="far.test" STATE="1" DEFAULT="TRUE"/></domains>'
# What a refresh answers once the centre has a second domain.
LATER_DOMAINS = DOMAINS.replace("</domains>", '<domain NAME="late.test" STATE="1"/></domains>')


def account_xml(name, password, usertype="U"):
    return ("<user><general><username>%s</username><realname>%s</realname>"
            "<password>%s</password><usertype>%s</usertype></general>"
            "<services><enable>true</enable><enable_smtp>true</enable_smtp>"
            "<enable_pop3>true</enable_pop3><enable_imap4>true</enable_imap4></services></user>"
            % (name, name, corvane_root.stored_password(password), usertype))


def request_bytes(port, body):
    return f"AC http://127.0.0.1:{port}/ HTTP/1.1\r\nContent-Length: {len(body)}\r\n\r\n{body}"


class Centre(LoopbackPeer):
    """Answers getdomains, getuser for the accounts of `users` ({(domain,
    name): account.xml text}), getgroup for `groups` ({(domain, name):
    group.xml text}) and refreshdomains with `refreshed` once it is set;
    keeps every request."""

    timeout = 5

    def __init__(self):
        self.requests = []
        self.users = {("far.test", "ann"): account_xml("ann", "ann secret")}
        self.groups = {}
        self.refreshed = None
        super().__init__()

    def body(self, request):
        fields = dict(line.split(":", 1) for line in request.split("\r\n\r\n", 1)[1].split("\r\n")
                      if ":" in line)
        if fields.get("loginusername") != "acuser" or fields.get("loginpassword") != "acpw":
            return "9"
        key = (fields.get("domain"), fields.get("username"))
        if fields["method"] == "getdomains":
            return "0\r\n" + DOMAINS
        if fields["method"] == "refreshdomains" and self.refreshed:
            return "0\r\n" + self.refreshed
        if fields["method"] == "getuser" and key in self.users:
            return "0\r\n" + self.users[key]
        if fields["method"] == "getgroup" and key in self.groups:
            return "0\r\n" + self.groups[key]
        return "1"

    def session(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(4096)
        head, rest = data.split(b"\r\n\r\n", 1)
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
        while len(rest) < length:
            rest += conn.recv(4096)
        request = (head + b"\r\n\r\n" + rest).decode()
        self.requests.append(request)
        body = "\r\n".join("." + l if l.startswith(".") else l
                           for l in self.body(request).split("\r\n"))
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body +
                      "\r\n.\r\n").encode())


def pop3_text(spec, login, password):
    """Every message of the mailbox joined (b"" when the login fails)."""
    try:
        pop = poplib.POP3("127.0.0.1", spec.pop3_port, timeout=10)
    except OSError:
        return b""
    try:
        pop.user(login)
        pop.pass_(password)
        return b"\r\n".join(b"\r\n".join(pop.retr(n)[1]) for n in range(1, pop.stat()[0] + 1))
    except poplib.error_proto:
        return b""
    finally:
        pop.quit()


@contextlib.contextmanager
def served_by(centre):
    """The running server of a root whose accounts come from centre: its
    spec and the server."""
    spec = corvane_root.RootSpec(smtp_port=harness.free_port(), pop3_port=harness.free_port(),
                                 imap_port=harness.free_port(),
                                 general_settings={"USER_AUTH_TYPE": "AUTHCENTER"})
    with harness.Workspace(spec) as ws:
        with_section("AUTHCENTER", f"<AUTHCENTER_HOST>127.0.0.1</AUTHCENTER_HOST>"
                                   f"<AUTHCENTER_PORT>{centre.port}</AUTHCENTER_PORT>"
                                   "<AUTHCENTER_USER>acuser</AUTHCENTER_USER>"
                                   "<AUTHCENTER_PASSWORD>%s</AUTHCENTER_PASSWORD>"
                                   % corvane_root.stored_password("acpw"))(ws)
        assert ws.run("--install").returncode == 0
        with harness.Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            yield spec, server


def rcpt_code(spec, address):
    """The reply code to RCPT TO address from an outside sender."""
    s = smtplib.SMTP("127.0.0.1", spec.smtp_port, timeout=10)
    try:
        s.ehlo()
        s.mail("someone@outside.test")
        return s.rcpt(address)[0]
    finally:
        s.close()


def test_domains_and_accounts_from_the_auth_centre():
    centre = Centre()
    try:
        with served_by(centre) as (spec, server):
            assert any("method:getdomains\r\n" in r for r in centre.requests)
            # The refresh thread asks for the domains changed since.
            assert wait_until(lambda: any("method:refreshdomains\r\n" in r and
                                          "modifytime:" in r for r in centre.requests), 20)
            with smtplib.SMTP("127.0.0.1", spec.smtp_port, timeout=10) as s:
                s.sendmail("someone@outside.test", ["ann@far.test"],
                           b"Subject: via the centre\r\n\r\nhello ann\r\n")
                code, _ = s.docmd("RCPT", "TO:<nobody@far.test>")
                assert code >= 500
            body = ("method:getuser\r\nloginusername:acuser\r\nloginpassword:acpw\r\n"
                    "domain:far.test\r\nusername:ann\r\n")
            assert request_bytes(centre.port, body) in centre.requests

            assert wait_until(lambda: b"hello ann" in pop3_text(spec, "ann@far.test",
                                                                 "ann secret"), 20)
            pop = poplib.POP3("127.0.0.1", spec.pop3_port, timeout=10)
            pop.user("ann@far.test")
            try:
                pop.pass_("wrong")
                assert False, "a wrong password logged in"
            except poplib.error_proto:
                pass
            server.stop()
    finally:
        centre.close()


def test_group_mail_and_refreshed_domains_from_the_auth_centre():
    # A group account of the centre: its members come from the centre's
    # getgroup reply; a domain the centre adds later is served once a
    # refresh brought it.
    centre = Centre()
    centre.users.update({
        ("far.test", "bob"): account_xml("bob", "bob secret"),
        ("far.test", "staff"): account_xml("staff", "staff secret", usertype="G"),
        ("late.test", "cy"): account_xml("cy", "cy secret"),
    })
    centre.groups[("far.test", "staff")] = "<group><users>ann@far.test,bob@far.test</users></group>"
    try:
        with served_by(centre) as (spec, server):
            with smtplib.SMTP("127.0.0.1", spec.smtp_port, timeout=10) as s:
                s.sendmail("someone@outside.test", ["staff@far.test"],
                           b"Subject: to the staff\r\n\r\nhello staff\r\n")
            # Not served yet: no relay for an outside sender.
            assert rcpt_code(spec, "cy@late.test") >= 500
            for login, password in (("ann@far.test", "ann secret"),
                                    ("bob@far.test", "bob secret")):
                assert wait_until(lambda: b"hello staff" in pop3_text(spec, login, password),
                                  20), (login, server.log_text("sendmail"))
            body = ("method:getgroup\r\nloginusername:acuser\r\nloginpassword:acpw\r\n"
                    "domain:far.test\r\nusername:staff\r\n")
            assert request_bytes(centre.port, body) in centre.requests

            centre.refreshed = LATER_DOMAINS
            asked = len(centre.requests)
            assert wait_until(lambda: any("method:refreshdomains\r\n" in r
                                          for r in centre.requests[asked:]), 20)
            assert wait_until(lambda: rcpt_code(spec, "cy@late.test") == 250, 20)
            with smtplib.SMTP("127.0.0.1", spec.smtp_port, timeout=10) as s:
                s.sendmail("someone@outside.test", ["cy@late.test"],
                           b"Subject: late\r\n\r\nhello cy\r\n")
            assert wait_until(lambda: b"hello cy" in pop3_text(spec, "cy@late.test",
                                                                "cy secret"), 20)
            # Request bodies carry the centre's password: never logged.
            assert "acpw" not in server.log_text("system")
            server.stop()
    finally:
        centre.close()

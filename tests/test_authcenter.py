"""Accounts from an auth centre: with USER_AUTH_TYPE AUTHCENTER the served
domains and the accounts come from a scripted auth centre on loopback,
which checks the exact request bytes; mail to such an account is stored
and read back by POP3 with the password of the centre's account record."""

import poplib
import smtplib
import socket
import threading

import corvane_root
import harness
from harness import wait_until
from smtp_client import with_section

DOMAINS = '<domains><domain NAME="far.test" HELODOMAIN="far.test" STATE="1" DEFAULT="TRUE"/></domains>'


def account_xml(name, password):
    return ("<user><general><username>%s</username><realname>%s</realname>"
            "<password>%s</password><usertype>U</usertype></general>"
            "<services><enable>true</enable><enable_smtp>true</enable_smtp>"
            "<enable_pop3>true</enable_pop3><enable_imap4>true</enable_imap4></services></user>"
            % (name, name, corvane_root.stored_password(password)))


class Centre:
    """Answers getdomains and getuser (for "ann" only); keeps every request."""

    def __init__(self):
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def body(self, request):
        fields = dict(line.split(":", 1) for line in request.split("\r\n\r\n", 1)[1].split("\r\n")
                      if ":" in line)
        if fields.get("loginusername") != "acuser" or fields.get("loginpassword") != "acpw":
            return "9"
        if fields["method"] == "getdomains":
            return "0\r\n" + DOMAINS
        if fields["method"] == "getuser" and fields.get("username") == "ann":
            return "0\r\n" + account_xml("ann", "ann secret")
        return "1"

    def serve(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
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

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.sock.close()


def test_domains_and_accounts_from_the_auth_centre():
    centre = Centre()
    try:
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
                assert (f"AC http://127.0.0.1:{centre.port}/ HTTP/1.1\r\n"
                        f"Content-Length: {len(body)}\r\n\r\n{body}") in centre.requests

                def fetched():
                    pop = poplib.POP3("127.0.0.1", spec.pop3_port, timeout=10)
                    try:
                        pop.user("ann@far.test")
                        pop.pass_("ann secret")
                        count = pop.stat()[0]
                        return count and b"hello ann" in b"\r\n".join(pop.retr(1)[1])
                    finally:
                        pop.quit()
                assert wait_until(fetched, 20)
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

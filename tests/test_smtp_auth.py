"""ESMTP AUTH with stock clients (swaks, smtplib, curl) and raw exchanges.

A logged-in local account relays and keeps its sent copy; bad credentials
get "503 Authentication failed" and count, and the AUTH after the allowed
failures closes the connection. Raw rows judge AUTH by the reply code:
smtplib's login() takes this server's 503 for success, so it is used only
where the answer is 235.
"""

import base64
import hashlib
import hmac
import os
import re
import smtplib
import ssl
import subprocess

import pytest

import corvane_root
import harness
from harness import wait_until
from smtp_client import Raw, make_spec, smtp_server, spooled, wait_spool
from test_smtp_tls import free_loopback_25, make_cert

MESSAGE = b"From: demo@demo.test\r\nSubject: relayed\r\n\r\nthrough auth\r\n"


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode("ascii")


def unb64(text):
    return base64.b64decode(text).decode("latin-1")


def plain(login, password, authzid=""):
    return b64(f"{authzid}\0{login}\0{password}")


def with_sent_copy(ws):
    """demo keeps copies of what it sends, in its folder "send"."""
    home = ws.path("accounts", "demo.test", "demo")
    with open(os.path.join(home, "module.xml"), "w") as f:
        f.write("<module><save_client_sentmail>true</save_client_sentmail></module>\n")
    os.makedirs(os.path.join(home, "Maildir", "send"))


@pytest.fixture(scope="module")
def served():
    with smtp_server(with_sent_copy, SMTP_LOG_SESSION="true") as running:
        yield running


def stamp_of(greeting):
    match = re.match(r"220 (<\d+\.\d+@demo\.test>) ", greeting)
    assert match, greeting
    return match.group(1)


def greeted(ws):
    """A raw session after EHLO, and the stamp of its greeting."""
    raw = Raw(ws.spec.smtp_port)
    stamp = stamp_of(raw.reply()[0])
    raw.cmd("EHLO c.test")
    return raw, stamp


def cram(login, password, challenge):
    digest = hmac.new(password.encode(), challenge.encode(), hashlib.md5).hexdigest()
    return b64(f"{login} {digest}")


def sent_copies(ws, subject):
    home = ws.path("accounts", "demo.test", "demo", "Maildir")
    found = []
    for top, dirs, files in os.walk(home):
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                data = f.read()
            if subject in data:
                found.append((os.path.relpath(top, home), data))
    return found


@pytest.mark.parametrize("mechanism", ["PLAIN", "LOGIN", "CRAM-MD5"])
def test_swaks_relays_after_auth(served, mechanism):
    ws, server = served
    subject = f"swaks {mechanism}"
    done = subprocess.run(
        ["swaks", "--server", f"127.0.0.1:{ws.spec.smtp_port}", "--ehlo", "c.test",
         "--auth", mechanism, "--auth-user", "demo@demo.test", "--auth-password", "demo",
         "--from", "demo@demo.test", "--to", "x@remote.test", "--header", f"Subject: {subject}",
         "--body", "relayed by swaks", "--timeout", "20"],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(r"<[-~]  235 Authentication successful", done.stdout), done.stdout
    local_id = re.search(r"<[-~]  250 OK (S[0-9A-F]+)", done.stdout).group(1).encode()
    assert wait_spool(ws, 1)
    data = wait_until(lambda: spooled(ws, local_id), 10)
    assert b";demo@demo.test;x@remote.test;auth\r\n" in data
    # The sent copy holds the message, not the spool envelope.
    copies = wait_until(lambda: sent_copies(ws, subject.encode()), 10)
    assert copies and copies[0][0] == "send", copies
    assert b"<<MAIL-DATA>>" not in copies[0][1]


def test_smtplib_login_relays(served):
    ws, server = served
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=15) as client:
        client.ehlo("c.test")
        code, text = client.login("demo", "demo")
        assert (code, text) == (235, b"Authentication successful")
        client.mail("demo@demo.test")
        assert client.rcpt("x@remote.test")[0] == 250
        # The login outlives the transaction: the next one relays too.
        client.rset()
        client.mail("demo@demo.test")
        assert client.rcpt("y@remote.test")[0] == 250
        assert client.data(MESSAGE)[0] == 250


@pytest.mark.parametrize("options", [[], ["--login-options", "AUTH=LOGIN"],
                                     ["--login-options", "AUTH=PLAIN", "--sasl-ir"]])
def test_curl_user_relays(served, options, tmp_path):
    ws, server = served
    body = tmp_path / "mail.txt"
    body.write_bytes(MESSAGE)
    done = subprocess.run(
        ["curl", "-sS", "-v", f"smtp://127.0.0.1:{ws.spec.smtp_port}", "--user", "demo:demo",
         "--mail-from", "demo@demo.test", "--mail-rcpt", "x@remote.test",
         "--upload-file", str(body), "--max-time", "30", *options],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "< 235 Authentication successful" in done.stderr


def test_relay_refused_without_login(served):
    ws, server = served
    raw, _ = greeted(ws)
    assert raw.cmd("AUTH PLAIN " + plain("demo", "wrong")) == ["503 Authentication failed"]
    assert raw.cmd("MAIL FROM:<demo@demo.test>") == ["250 OK"]
    assert raw.cmd("RCPT TO:<x@remote.test>") == ["504 Server only service for allowed user"]
    raw.close()


def test_log_shows_login_not_secrets(served):
    ws, server = served
    raw, _ = greeted(ws)
    assert raw.cmd("AUTH LOGIN")[0] == "334 " + b64("Username:")
    assert raw.cmd(b64("demo")) == ["334 " + b64("Password:")]
    assert raw.cmd(b64("S3cret-LOGIN")) == ["503 Authentication failed"]
    raw.close()
    assert server.wait_for_log("AUTH=EFAIL:TYPE=LOGIN", module="smtp")
    log = server.log_text("smtp")
    assert "login by demo" in log
    for secret in ("S3cret-LOGIN", b64("S3cret-LOGIN"), plain("demo", "wrong"),
                   plain("demo", "demo"), "wrong"):
        assert secret not in log


def login_rows(stamp):
    """(command or answer, expected reply; None: do not check) per row."""
    return {
        "plain in one round": [("AUTH PLAIN " + plain("demo", "demo"),
                                ["235 Authentication successful"])],
        "plain without @ is the default domain": [
            ("AUTH PLAIN " + plain("DEMO", "demo", "someone"), ["235 Authentication successful"])],
        "plain alone gets 501": [("AUTH PLAIN", ["501 Syntax error in parameters or arguments"])],
        "plain bad base64": [("AUTH PLAIN ***", ["501 Syntax error in parameters or arguments"])],
        "login with the name on the line": [
            ("AUTH LOGIN " + b64("demo@demo.test"), ["334 " + b64("Password:")]),
            (b64("demo"), ["235 Authentication successful"])],
        "login answer not base64": [
            ("AUTH LOGIN", ["334 " + b64("Username:")]), ("*", ["334 " + b64("Password:")]),
            ("*", ["501 Syntax error in parameters or arguments"])],
        "cram over the greeting stamp": [
            ("AUTH CRAM-MD5", ["334 " + b64(stamp)]),
            (cram("demo", "demo", stamp), ["235 Authentication successful"])],
        "cram wrong digest": [
            ("AUTH CRAM-MD5", ["334 " + b64(stamp)]),
            (cram("demo", "nope", stamp), ["503 Authentication failed"])],
        "cram without blank": [
            ("AUTH CRAM-MD5", ["334 " + b64(stamp)]),
            (b64("demo"), ["501 Syntax error in parameters or arguments"])],
        "unknown login": [("AUTH PLAIN " + plain("ghost@demo.test", "demo"),
                           ["503 Authentication failed"])],
        "unknown mechanism": [("AUTH DIGEST-MD5", ["504 Unrecognized authentication type"])],
        "no mechanism": [("AUTH", ["501 Syntax error in parameters or arguments"])],
        "second auth after success": [
            ("AUTH PLAIN " + plain("demo", "demo"), ["235 Authentication successful"]),
            ("AUTH PLAIN " + plain("demo", "demo"), ["503 Bad sequence of commands"])],
    }


@pytest.mark.parametrize("name", sorted(login_rows("<x>")))
def test_auth_rows(served, name):
    ws, server = served
    raw, stamp = greeted(ws)
    for line, expected in login_rows(stamp)[name]:
        assert raw.cmd(line) == expected, (name, line)
    raw.close()


def test_auth_before_ehlo_is_out_of_sequence(served):
    ws, server = served
    raw = Raw(ws.spec.smtp_port)
    raw.reply()
    assert raw.cmd("AUTH PLAIN " + plain("demo", "demo")) == ["503 Bad sequence of commands"]
    raw.close()


def test_stamps_differ_between_sessions(served):
    ws, server = served
    stamps = set()
    for _ in range(5):
        raw = Raw(ws.spec.smtp_port)
        stamps.add(stamp_of(raw.reply()[0]))
        raw.close()
    assert len(stamps) == 5


def test_login_records_last_access_and_the_access_log():
    spec = make_spec()
    spec.general_settings = {"SYS_LOG_USERACTION": "true"}
    with harness.Workspace(spec) as ws:
        assert ws.run("--install").returncode == 0
        with harness.Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            raw, _ = greeted(ws)
            assert raw.cmd("AUTH PLAIN " + plain("demo", "demo")) == [
                "235 Authentication successful"]
            raw.close()
            home = ws.path("accounts", "demo.test", "demo")
            path = os.path.join(home, "lastaccess")
            text = wait_until(lambda: os.path.exists(path) and open(path).read(), 5)
            assert re.fullmatch(r"127\.0\.0\.1\t\d+000\tSMTP\n", text), text
            logs = os.path.join(home, "logs")
            names = os.listdir(logs)
            assert len(names) == 1 and names[0].startswith("demo@demo.test"), names
            with open(os.path.join(logs, names[0]), newline="") as f:
                assert re.fullmatch(
                    r"\S+ \S+\t\[SMTP\]\tlogin from 127\.0\.0\.1 successfully\r\n", f.read())
            server.stop()


@pytest.mark.parametrize("limit,failures_answered", [(None, 1), (2, 3)])
def test_failure_limit_closes(limit, failures_answered):
    settings = {} if limit is None else {"SMTP_MAX_FAILURE_NUM": limit}
    with smtp_server(**settings) as (ws, server):
        raw, _ = greeted(ws)
        for _ in range(failures_answered):
            assert raw.cmd("AUTH PLAIN " + plain("demo", "bad")) == ["503 Authentication failed"]
        # The next AUTH, even with the right password, ends the session unanswered.
        assert raw.cmd("AUTH PLAIN " + plain("demo", "demo")) == []
        assert raw.closed()


def test_swaks_auth_over_starttls():
    host = free_loopback_25()
    spec = corvane_root.RootSpec.demo(smtp_port=25, pop3_port=harness.free_port(),
                                      imap_port=harness.free_port())
    with harness.Workspace(spec) as ws:
        pem = make_cert(ws.dir)
        corvane_root.write(ws.root, "conf/cert/server.pem", open(pem).read())
        corvane_root.write(ws.root, "conf/sslcert.xml",
                           "<sslcert><cert><domain>localhost</domain>"
                           "<x509pem>server.pem</x509pem></cert></sslcert>")
        corvane_root.write(
            ws.root, "conf/server.xml",
            "<CORVANE><SMTPSERVER><SMTP_LISTENERS><LISTENER>"
            f"<IP>{host}</IP><PORT>25</PORT><SSL>true</SSL>"
            "</LISTENER></SMTP_LISTENERS></SMTPSERVER></CORVANE>")
        assert ws.run("--install").returncode == 0
        with harness.Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            done = subprocess.run(
                ["swaks", "--server", f"{host}:25", "--tls", "--ehlo", "c.test",
                 "--auth", "CRAM-MD5", "--auth-user", "demo", "--auth-password", "demo",
                 "--from", "demo@demo.test", "--to", "x@remote.test", "--timeout", "20"],
                capture_output=True, text=True, timeout=60)
            assert done.returncode == 0, done.stdout + done.stderr
            assert re.search(r"<[-~]  235 Authentication successful", done.stdout), done.stdout
            # A login before STARTTLS does not survive the handshake.
            raw = Raw(25, host=host)
            raw.reply()
            raw.cmd("EHLO c.test")
            assert raw.cmd("AUTH PLAIN " + plain("demo", "demo")) == [
                "235 Authentication successful"]
            assert raw.cmd("STARTTLS") == ["220 Ready to start TLS"]
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            raw.sock = context.wrap_socket(raw.sock, server_hostname="localhost")
            raw.cmd("EHLO c.test")
            assert raw.cmd("MAIL FROM:<demo@demo.test>") == ["250 OK"]
            assert raw.cmd("RCPT TO:<x@remote.test>") == [
                "504 Server only service for allowed user"]
            assert raw.cmd("RSET") == ["250 OK"]
            assert raw.cmd("AUTH PLAIN " + plain("demo", "demo")) == [
                "235 Authentication successful"]
            raw.close()
            server.stop()

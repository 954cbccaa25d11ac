"""The README's own texts against the real binary.

The demo root that scripts/demo.sh lays is driven by the commands of the
README's "Trying it" section (swaks in plain text and with TLS on connect,
curl with STLS, fetchmail with its defaults); a domain and an account laid
from the README's example files receive mail and serve it by POP3 under the
login forms and password forms the README names.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys

import pytest

import corvane_root
from harness import HERE, Server, Workspace, free_port, wait_until
from smtp_client import Raw

README = os.path.join(HERE, "..", "README.md")
DEMO_PORTS = {"2525": "smtp_port", "4465": "smtps_port", "1110": "pop3_port"}
needs_clients = pytest.mark.skipif(
    not all(shutil.which(c) for c in ("swaks", "curl", "fetchmail", "openssl")),
    reason="swaks, curl, fetchmail or openssl not installed")


def readme_blocks():
    """(language, text, paragraph before the block) of every fenced block."""
    blocks, paragraph, block, language, ended = [], [], None, "", False
    with open(README) as f:
        for line in f:
            if line.startswith("```"):
                if block is None:
                    block, language = [], line[3:].strip()
                else:
                    blocks.append((language, "".join(block), " ".join(paragraph)))
                    block, paragraph = None, []
            elif block is not None:
                block.append(line)
            elif line.strip():
                if ended:
                    paragraph, ended = [], False
                paragraph.append(line.strip())
            else:
                ended = True
    return blocks


def section(title):
    """The README's text under the heading "## title"."""
    with open(README) as f:
        text = f.read()
    m = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    assert m, title
    return m.group(1)


def example_files():
    """{root-relative path: text} of the XML examples, each named by the last
    backquoted .xml path of the paragraph before it."""
    files = {}
    for language, text, before in readme_blocks():
        names = re.findall(r"`([^`]*\.xml)`", before)
        if language == "xml" and names:
            files[names[-1]] = text
    return files


def shell_blocks(title):
    return [text for language, text, _ in readme_blocks() if language == "sh" and text in section(title)]


def on_ports(text, spec):
    """A README command with the demo's ports replaced by the test's."""
    for port, name in DEMO_PORTS.items():
        text = re.sub(rf"(?<=[: ]){port}\b", str(getattr(spec, name)), text)
    return text


def run_sh(ws, text):
    """Runs README shell text in a directory where demo/ is the root."""
    return subprocess.run(["bash", "-ec", text], cwd=ws.dir, capture_output=True, text=True,
                          timeout=120, env=dict(ws.env(), HOME=ws.dir))


def readme_workspace(spec):
    ws = Workspace(spec)
    os.symlink(ws.root, os.path.join(ws.dir, "demo"))
    return ws


def test_demo_script_lays_the_root_the_readme_describes(tmp_path):
    root = tmp_path / "demo"
    done = subprocess.run([sys.executable, os.path.join(HERE, "corvane_root.py"), str(root)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    server_xml = (root / "conf" / "server.xml").read_text()
    listeners = re.findall(r"<LISTENER><IP>([^<]*)</IP><PORT>(\d+)</PORT>(<SSL>TRUE</SSL>)?",
                           server_xml)
    assert ("127.0.0.1", "2525", "") in listeners and ("127.0.0.1", "1110", "") in listeners
    assert ("127.0.0.1", "4465", "<SSL>TRUE</SSL>") in listeners
    assert "<POP3_USE_SSL>TRUE</POP3_USE_SSL>" in server_xml
    assert (root / "conf" / "sslcert.xml").read_text() == example_files()["conf/sslcert.xml"]
    text = subprocess.run(["openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                           str(root / "conf" / "cert" / "demo.crt")],
                          capture_output=True, text=True, check=True).stdout
    assert "IP Address:127.0.0.1" in text and "DNS:localhost" in text
    # A second run keeps the certificate it made.
    before = (root / "conf" / "cert" / "demo.pem").read_bytes()
    corvane_root.lay_root(str(root), corvane_root.RootSpec.demo_with_tls())
    assert (root / "conf" / "cert" / "demo.pem").read_bytes() == before


@needs_clients
def test_trying_it_commands_work_against_the_demo_root():
    spec = corvane_root.RootSpec.demo_with_tls(
        smtp_port=free_port(), smtps_port=free_port(), pop3_port=free_port(),
        imap_port=free_port())
    with readme_workspace(spec) as ws, Server(ws) as server:
        assert server.wait_for_log("Start all services successfully!"), server.stderr()
        commands, fetch = shell_blocks("Trying it")
        for line in commands.replace("\\\n", " ").splitlines():
            # Mail relayed to other domains would leave the machine.
            if "@demo.test --from" not in line and "pop3://" not in line:
                continue
            done = run_sh(ws, on_ports(line, spec))
            assert done.returncode == 0, (line, done.stdout, done.stderr)
            if line.startswith("swaks") and "--tlsc" in line:
                assert "TLS started" in done.stdout, done.stdout
            if line.startswith("curl"):
                assert "Subject: test" in done.stdout, done.stdout
        assert wait_until(lambda: len(os.listdir(
            ws.path("accounts", "demo.test", "demo", "Maildir", "cur")) +
            os.listdir(ws.path("accounts", "demo.test", "demo", "Maildir", "new"))) == 2, 10)
        done = run_sh(ws, on_ports(fetch, spec))
        assert done.returncode == 0, done.stdout + done.stderr
        with open(ws.path("demo.mbox"), "rb") as f:
            assert f.read().count(b"Subject: test") == 2
        server.stop()


def pop3_login(port, user, password, apop=False):
    """The reply to PASS (or APOP) for user, on a fresh connection."""
    raw = Raw(port)
    greeting = raw.line()
    if apop:
        stamp = re.search(r"<[^>]*>", greeting).group(0)
        digest = hashlib.md5((stamp + password).encode()).hexdigest()
        reply = raw.cmd(f"APOP {user} {digest}")[0]
    else:
        raw.cmd(f"USER {user}")
        reply = raw.cmd(f"PASS {password}")[0]
    raw.close()
    return reply


def test_domain_and_account_made_from_the_readme():
    files = example_files()
    spec = corvane_root.RootSpec.demo(smtp_port=free_port(), pop3_port=free_port(),
                                      imap_port=free_port())
    spec.pop3_settings = {"POP3_BADLOGIN_WAIT": "1"}
    login, password = re.search(r"-u (alice@example\.org):(\S+?)`", section(
        "Adding a domain and an account")).groups()
    with readme_workspace(spec) as ws:
        for path, text in files.items():
            if path == "conf/domains.xml" or path.startswith("accounts/"):
                corvane_root.write(ws.root, path, text)
        for text in shell_blocks("Adding a domain and an account"):
            done = run_sh(ws, text)
            assert done.returncode == 0, done.stderr
        with Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            raw = Raw(spec.smtp_port)
            raw.reply()
            for line, reply in [("HELO out.test", "250 demo.test"),
                                ("MAIL FROM:<someone@out.test>", "250 OK"),
                                (f"RCPT TO:<{login}>", "250 OK")]:
                assert raw.cmd(line) == [reply], line
            assert raw.cmd("DATA")[0].startswith("354")
            assert raw.cmd("Subject: by hand\r\n\r\nhello alice\r\n.")[0].startswith("250 OK")
            raw.close()
            new = ws.path("accounts", "example.org", "alice", "Maildir", "new")
            assert wait_until(lambda: os.listdir(new), 20), server.stderr()

            port = spec.pop3_port
            assert pop3_login(port, login, password).startswith("+OK Maildrop has 1 messages")
            assert pop3_login(port, login, password, apop=True).startswith("+OK Maildrop")
            # Without its domain the name is looked up in the default domain.
            assert pop3_login(port, "alice", password).startswith("-ERR")
            # The {md5} form: USER/PASS only.
            account = ws.path("accounts", "example.org", "alice", "account.xml")
            digest = hashlib.md5(password.encode()).hexdigest()
            text = re.sub(r"<password>[^<]*</password>", f"<password>{{md5}}{digest}</password>",
                          files["accounts/example.org/alice/account.xml"])
            corvane_root.write(ws.root, "accounts/example.org/alice/account.xml", text)
            assert pop3_login(port, login, password, apop=True) == \
                "-ERR Invalid auth or access denied"
            assert pop3_login(port, login, password).startswith("+OK Maildrop")
            server.stop()

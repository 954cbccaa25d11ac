"""The outside classifiers and the rule download on the real binary, against
loopback peers (tests/fake_classifiers.py).

One server asks all three classifiers of every message: the QZSpamCheck
service gets the message's link hosts as one datagram, the SA server the
message file's path on one of its long-lived connections, the Commtouch
daemon an HTTP POST naming the same file. What they answer makes the score,
the X-QZ-Spam headers and the folder. With every peer dead the mail is
delivered to the inbox with no score. The rule download of the update
thread (its first pass brought forward by CORVANE_UPDATE_FIRST_WAIT)
installs a file whose SHA-256 digest is AS_SA_UPGRADE_SHA256 and refuses a
wrong digest, a short body, a 404 and a missing digest, keeping the
installed rules.
"""

import glob
import hashlib
import os
import smtplib
import socket
import ssl
import tempfile

import pytest

import corvane_root
import harness
from fake_classifiers import FakeHttp, FakeQz, FakeSa
from harness import wait_until
from smtp_client import make_spec, smtp_server, with_section

HOME = ("accounts", "demo.test", "demo", "Maildir")

# The words each peer scores (each looks at the message itself).
SA_WORD = b"sa-spam-word"
CT_WORD = b"ct-spam-word"
QZ_HOST = b"qz-hit.test"


def sa_answer(path, data):
    if data is not None and SA_WORD in data:
        return "7.5;SA_RULE_X,SA_RULE_Y"
    return "0;" if data is not None else "-1;no such file"


def qz_answer(request):
    if QZ_HOST + b";" in request:
        return b"4.5\nurl qz-hit.test listed\n"
    return b"0\n"


def ct_file(request):
    """The file the Commtouch request names, or None."""
    for line in request.split(b"\r\n"):
        if line.startswith(b"X-CTCH-FileName: "):
            return line[len(b"X-CTCH-FileName: "):].decode()
    return None


# What the Commtouch peer read of each file it was named (the server deletes
# a delivered spool file, so it is looked at when the request comes).
CT_READ = {}


def ct_respond(request):
    path = ct_file(request)
    verdict = b"Unknown"
    try:
        with open(path, "rb") as f:
            CT_READ[path] = f.read()
        if CT_WORD in CT_READ[path]:
            verdict = b"bulk"
    except (OSError, TypeError):
        pass
    return (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"
            b"X-CTCH-RefID: 0001\r\nX-CTCH-Spam: " + verdict + b"\r\n")


def antispam_xml(sa_port, qz_port, ct_port, extra=""):
    return ("<AS><AS_ENABLE>true</AS_ENABLE><AS_SPAM_VALUE>7</AS_SPAM_VALUE>"
            "<AS_MARK_VALUE>7</AS_MARK_VALUE><AS_DELETE_VALUE>100</AS_DELETE_VALUE>"
            "<AS_SA_ENABLE>true</AS_SA_ENABLE><AS_SA_SERVER>127.0.0.1</AS_SA_SERVER>"
            f"<AS_SA_PORT>{sa_port}</AS_SA_PORT><AS_SA_MAX_THREADS>2</AS_SA_MAX_THREADS>"
            "<AS_ENABLE_QZSPAMCHECK>true</AS_ENABLE_QZSPAMCHECK>"
            "<AS_QZSPAMCHECK_SERVER>127.0.0.1</AS_QZSPAMCHECK_SERVER>"
            f"<AS_QZSPAMCHECK_PORT>{qz_port}</AS_QZSPAMCHECK_PORT>"
            "<AS_COMMTOUCH_ENABLE>true</AS_COMMTOUCH_ENABLE>"
            "<AS_COMMTOUCH_SERVER>127.0.0.1</AS_COMMTOUCH_SERVER>"
            "<AS_COMMTOUCH_HOST_IP>10.1.2.3</AS_COMMTOUCH_HOST_IP>"
            f"<AS_COMMTOUCH_PORT>{ct_port}</AS_COMMTOUCH_PORT>"
            "<AS_COMMTOUCH_TIMEOUT>5</AS_COMMTOUCH_TIMEOUT>"
            "<AS_COMMTOUCH_SPAM_FLAG_1>confirmed</AS_COMMTOUCH_SPAM_FLAG_1>"
            "<AS_COMMTOUCH_SPAM_SCORE_1>6</AS_COMMTOUCH_SPAM_SCORE_1>"
            "<AS_COMMTOUCH_SPAM_FLAG_2>BULK</AS_COMMTOUCH_SPAM_FLAG_2>"
            "<AS_COMMTOUCH_SPAM_SCORE_2>3</AS_COMMTOUCH_SPAM_SCORE_2>"
            f"{extra}</AS>")


def send(ws, tag, body):
    """Mail with the tag in its subject and, as "(tag)", in its body."""
    text = (f"From: <sender@out.test>\r\nTo: demo@demo.test\r\nSubject: {tag}\r\n\r\n"
            f"{body} ({tag})\r\n").encode()
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        client.ehlo("client.test")
        client.sendmail("sender@out.test", ["demo@demo.test"], text)


def stored(ws, tag):
    """(folder, bytes) of the stored message with that tag, or None."""
    for path in glob.glob(ws.path(*HOME, "**", "*"), recursive=True):
        parts = os.path.relpath(path, ws.path(*HOME)).split(os.sep)
        # tmp holds deliveries still in flight, not stored mail.
        if parts[0] == "tmp" or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        if f"({tag})".encode() in data:
            return parts[0], data
    return None


def spam_headers(data):
    """The X-QZ-Spam-Score value and the unfolded X-QZ-Spam-Desc value."""
    lines = data[30:].split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    score, desc = None, None
    for i, line in enumerate(lines):
        if line.startswith(b"X-QZ-Spam-Score: "):
            score = line[len(b"X-QZ-Spam-Score: "):].decode()
        if line.startswith(b"X-QZ-Spam-Desc: "):
            desc = line[len(b"X-QZ-Spam-Desc: "):]
            for more in lines[i + 1:]:
                if not more.startswith(b"\t"):
                    break
                desc += more[1:]
            desc = desc.decode()
    return score, desc


@pytest.fixture(scope="module")
def classified():
    sa, qz, ct = FakeSa(sa_answer), FakeQz(qz_answer), FakeHttp(ct_respond)
    try:
        with smtp_server(with_section("ANTISPAM", antispam_xml(sa.port, qz.port, ct.port))) as (
                ws, server):
            # Both SA connections are up (greeted) before mail comes.
            assert wait_until(lambda: sa.connections == 2, 15), server.log_text("antispam")
            yield ws, server, sa, qz, ct
    finally:
        for peer in (sa, qz, ct):
            peer.close()


# tag, body, folder, X-QZ-Spam-Score, X-QZ-Spam-Desc (None: no headers).
# SA gives 7.5, QZSpamCheck 4.5, Commtouch 3 (its second flag); 7 is spam.
CASES = [
    ("all three", "see http://qz-hit.test/buy sa-spam-word ct-spam-word", "spam",
     "15.000000", "Commtouch;3.000000;QZSPAMCHECK;4.500000;SA;7.5;SA_RULE_X,SA_RULE_Y"),
    ("sa alone", "sa-spam-word and http://clean.test/page", "spam",
     "7.500000", "SA;7.5;SA_RULE_X,SA_RULE_Y"),
    ("qz and commtouch", "http://qz-hit.test/buy ct-spam-word", "spam",
     "7.500000", "Commtouch;3.000000;QZSPAMCHECK;4.500000"),
    # Below the spam value: stored in the inbox untouched, the score logged.
    ("commtouch alone", "ct-spam-word", "new", None, "score:3.000000 desc:Commtouch;3.000000"),
    ("clean", "nothing to see at http://clean.test/page", "new", None, "score:0.000000"),
]


@pytest.mark.parametrize("tag,body,folder,score,desc", CASES, ids=[c[0] for c in CASES])
def test_scores_come_from_the_peers(classified, tag, body, folder, score, desc):
    ws, server, sa, qz, ct = classified
    send(ws, tag, body)
    found = wait_until(lambda: stored(ws, tag), 30)
    assert found, server.log_text("antispam")
    where, data = found
    assert where == folder
    if score is None:
        assert b"X-QZ-Spam" not in data
        assert any(line.endswith(desc) for line in server.log_text("antispam").splitlines()
                   if "spam checked result" in line)
    else:
        assert spam_headers(data) == (score, desc)


def test_what_each_peer_was_sent(classified):
    ws, server, sa, qz, ct = classified
    tag = "requests"
    send(ws, tag, "links http://Req-Host.test/a and http://req-host.test/b "
                      "http://second.test/x mail me at friend@req.test")
    assert wait_until(lambda: stored(ws, tag), 30), server.log_text("antispam")
    # QZSpamCheck: one datagram of the distinct link hosts and addresses,
    # each line ended by "\n", no NUL.
    requests = [r for r in qz.got() if b"second.test" in r]
    assert requests == [b"url:Req-Host.test;second.test;\nemail:friend@req.test;\n"]
    # SA and Commtouch both name the message file the server checked; the
    # peers read it themselves.
    posts = [r for r in ct.got() if f"({tag})".encode() in CT_READ.get(ct_file(r), b"")]
    assert len(posts) == 1
    path = ct_file(posts[0])
    assert path in sa.got() and f"({tag})".encode() in sa.files[path]
    body = ("X-CTCH-PVer: 0000001\r\nX-CTCH-SenderIP: \r\nX-CTCH-MailFrom: sender@out.test\r\n"
            f"X-CTCH-FileName: {path}\r\n").encode()
    assert posts[0] == (b"POST /ctasd/ClassifyMessage_File HTTP/1.0\r\nHost:10.1.2.3\r\n"
                        b"Accept-Language: en-us\r\nAccept: */*\r\nContent-Length:"
                        + str(len(body)).encode() + b"\r\nUser-Agent: Commtouch HTTP Client"
                        b"\r\n\r\n" + body)


def dead_port(kind=socket.SOCK_STREAM):
    """A loopback port nothing listens on (bound, then closed)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_dead_peers_leave_the_mail_delivered_without_a_score():
    sa_port, qz_port, ct_port = dead_port(), dead_port(socket.SOCK_DGRAM), dead_port()
    with smtp_server(with_section("ANTISPAM", antispam_xml(sa_port, qz_port, ct_port))) as (
            ws, server):
        send(ws, "nobody home", "see http://qz-hit.test/buy sa-spam-word ct-spam-word")
        found = wait_until(lambda: stored(ws, "nobody home"), 60)
        assert found, server.log_text("antispam")
        folder, data = found
        assert folder == "new"
        assert b"X-QZ-Spam" not in data
        log = server.log_text("antispam")
        assert "fail to connect remote SA server(127.0.0.1)" in log
        assert "SpamAssassin check desc:-1;0" in log
        assert ("fail to receive QZSpamCheck request(url:qz-hit.test;\\n) "
                "from server(127.0.0.1)") in log
        assert f"fail to connect commtouch server(127.0.0.1:{ct_port})" in log
        assert "spam checked result score:0.000000" in log


# The rule download -------------------------------------------------------

RULES = b"score LOCAL_RULE 2.5\nbody LOCAL_RULE /cheap pills/\n"
OLD_RULES = b"score OLD_RULE 1.0\n"
DIGEST = hashlib.sha256(RULES).hexdigest()


def ok(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


# name, reply of the mirror, configured digest, TLS (None: plain HTTP;
# "trusted": the mirror's certificate is in SSL_CERT_FILE; "unknown": it is
# not), installed
DOWNLOADS = [
    ("good file", ok(RULES), DIGEST.upper(), None, True),
    ("wrong digest", ok(RULES + b"# changed\n"), DIGEST, None, False),
    ("short body", b"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + RULES, DIGEST, None,
     False),
    ("not found", b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n", DIGEST,
     None, False),
    ("no digest configured", ok(RULES), "", None, False),
    ("https, trusted certificate", ok(RULES), DIGEST, "trusted", True),
    ("https, unknown certificate", ok(RULES), DIGEST, "unknown", False),
]


def mirror_tls(ws, trust):
    """The mirror's server context, and the environment that trusts it."""
    if not trust:
        return None, {}
    crt = corvane_root.make_certificate(ws.root, "demo.test", name="mirror")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ws.path("conf", "cert", "mirror.pem"))
    other = tempfile.NamedTemporaryFile(suffix=".crt", dir=ws.dir, delete=False)
    other.close()
    if trust == "trusted":
        return context, {"SSL_CERT_FILE": crt}
    return context, {"SSL_CERT_FILE": other.name}  # an empty store


@pytest.mark.parametrize("name,reply,digest,tls,installed", DOWNLOADS,
                         ids=[d[0] for d in DOWNLOADS])
def test_rule_download(name, reply, digest, tls, installed):
    with harness.Workspace(make_spec()) as ws:
        context, env = mirror_tls(ws, tls)
        with FakeHttp(lambda request: reply, tls=context) as mirror:
            run_download(ws, mirror, digest, context is not None, installed, env)


def run_download(ws, mirror, digest, tls, installed, env):
    scheme = "https" if tls else "http"
    url = f"{scheme}://127.0.0.1:{mirror.port}/updates/rules/local.cf"
    sha = f"<AS_SA_UPGRADE_SHA256>{digest}</AS_SA_UPGRADE_SHA256>" if digest else ""
    with_section("ANTISPAM", f"<AS><AS_SA_UPGRADE_URL>{url}</AS_SA_UPGRADE_URL>{sha}"
                             "<AS_SA_UPGRADE_INTERVAL>1</AS_SA_UPGRADE_INTERVAL></AS>")(ws)
    # The virus databases stay as they are: nothing leaves loopback.
    with_section("ANTIVIRUS", "<AV><AV_FRESHDB_CHECKS>0</AV_FRESHDB_CHECKS></AV>")(ws)
    target = ws.path("sa", "rules", "local.cf")
    corvane_root.write(ws.root, "sa/rules/local.cf", OLD_RULES.decode())
    assert ws.run("--install").returncode == 0
    with harness.Server(ws, CORVANE_UPDATE_FIRST_WAIT="1", **env) as server:
        assert server.wait_for_log("Start all services successfully!"), server.stderr()
        done = "success to upgrade" if installed else (
            "refused" if not digest else "Can't download")
        assert server.wait_for_log(done, module="antispam", timeout=30), (
            server.log_text("antispam"))
        with open(target, "rb") as f:
            assert f.read() == (RULES if installed else OLD_RULES)
        assert sorted(os.listdir(ws.path("sa", "rules"))) == ["local.cf"]
        requests = mirror.got()
        if not digest:
            assert requests == []
            assert "AS_SA_UPGRADE_SHA256" in server.log_text("antispam")
        elif tls and not installed:
            assert requests == []  # the handshake failed: nothing was asked
            assert "certificate check failed" in server.log_text("antispam")
        else:
            assert len(requests) == 1
            assert requests[0].startswith(
                f"GET /updates/rules/local.cf HTTP/1.1\r\nHost: 127.0.0.1:{mirror.port}\r\n"
                .encode())
        server.stop()


def test_sa_switched_on_while_running():
    """AS_SA_ENABLE turned on in server.xml after the start: the next
    message is asked of the SA server."""
    with FakeSa(sa_answer) as sa:
        xml = antispam_xml(sa.port, dead_port(socket.SOCK_DGRAM), dead_port())
        xml = xml.replace("<AS_ENABLE_QZSPAMCHECK>true", "<AS_ENABLE_QZSPAMCHECK>false")
        xml = xml.replace("<AS_COMMTOUCH_ENABLE>true", "<AS_COMMTOUCH_ENABLE>false")
        off = xml.replace("<AS_SA_ENABLE>true", "<AS_SA_ENABLE>false")
        with smtp_server(with_section("ANTISPAM", off)) as (ws, server):
            send(ws, "before", "sa-spam-word")
            assert wait_until(lambda: stored(ws, "before"), 30), server.log_text("antispam")
            assert stored(ws, "before")[0] == "new" and sa.got() == []
            path = ws.path("conf", "server.xml")
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace(off, xml))
            assert server.wait_for_log("refresh serverconfig", timeout=20)
            send(ws, "after", "sa-spam-word")
            found = wait_until(lambda: stored(ws, "after"), 30)
            assert found, server.log_text("antispam")
            assert found[0] == "spam"
            assert spam_headers(found[1]) == ("7.500000", "SA;7.5;SA_RULE_X,SA_RULE_Y")

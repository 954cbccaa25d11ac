"""Failure reports on the real server: a message that cannot be delivered
(unknown local user, attempts used up) gives its sender one report laid out
as ERRORS_MESSAGE_ATTACH_TYPE says, with a copy to ERRORS_ADMIN; reports,
another server's reports, the null sender and ErrorNotify get none; a file
that cannot be read goes to the postmaster."""

import contextlib
import email
import email.policy
import glob
import os

import pytest

import corvane_root
import harness
from harness import wait_until

FAILED_BODY = (b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
               b"--b\r\n\r\nhello\r\n--b\r\nContent-Disposition: attachment; filename=a.bin\r\n"
               b"\r\nATTACHED\r\n--b--\r\n")


def spec():
    accounts = [corvane_root.Account("demo", "demo"), corvane_root.Account("admin", "admin"),
                corvane_root.Account("full", "full")]
    return corvane_root.RootSpec(domains=[corvane_root.Domain("demo.test", accounts)],
                                 smtp_port=harness.free_port(), pop3_port=harness.free_port(),
                                 imap_port=harness.free_port())


def configure(ws, general="", sendmail="", smtp=""):
    path = ws.path("conf", "server.xml")
    with open(path) as f:
        text = f.read()
    extra = (f"<GENERAL>{general}</GENERAL><SENDMAIL><SMAIL_RETRY_TIMEOUT>1</SMAIL_RETRY_TIMEOUT>"
             f"{sendmail}</SENDMAIL><QUEUESERVER><QUE_ARENA_SCAN_INTERVAL>1"
             "</QUE_ARENA_SCAN_INTERVAL></QUEUESERVER>")
    # Without the catch-all "nobody" account an unknown user stays unknown.
    smtp = "<SMTP_ENABLE_NOBODY>false</SMTP_ENABLE_NOBODY>" + smtp
    text = text.replace("<SMTPSERVER>", extra + "<SMTPSERVER>" + smtp, 1)
    with open(path, "w") as f:
        f.write(text)


def queue_file(ws, name, sender, rcpt, headers=b"", raw=None):
    for d1 in ("0", "1"):
        for d2 in ("0", "1"):
            for state in ("mess", "rsnd", "temp", "slog", "info", "cust", "froz"):
                os.makedirs(ws.path("spool", d1, d2, state), exist_ok=True)
    data = raw if raw is not None else (
        b"h;10.0.0.1;demo.test;127.0.0.1;date;smtp\r\ndemo.test\r\nS" + name.encode() + b"\r\n"
        b"MAIL FROM:<" + sender + b">\r\nRCPT TO:<" + rcpt + b">\r\n<<MAIL-DATA>>\r\n"
        + headers + b"Subject: =?UTF-8?B?w7xiZXI=?=\r\nFrom: " + sender + b"\r\n" + FAILED_BODY)
    with open(ws.path("spool", "0", "0", "mess", name), "wb") as f:
        f.write(data)


def mailbox(ws, user):
    out = []
    for path in sorted(glob.glob(ws.path("accounts", "demo.test", user, "Maildir", "new", "*"))):
        with open(path, "rb") as f:
            out.append(email.message_from_bytes(f.read()[30:], policy=email.policy.compat32))
    return out


def spool_left(ws):
    return [p for state in ("mess", "rsnd", "froz")
            for p in glob.glob(ws.path("spool", "*", "*", state, "*"))]


def text_part(msg):
    part = msg.get_payload(0) if msg.is_multipart() else msg
    data = part.get_payload(decode=True)
    return data.decode("utf-8")


@contextlib.contextmanager
def running(prepare):
    """A started server on a root that prepare(ws) changed: (ws, server)."""
    with harness.Workspace(spec()) as ws:
        prepare(ws)
        assert ws.run("--install").returncode == 0
        with harness.Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            yield ws, server


@pytest.mark.parametrize("layout, admin, attached", [
    ("NO_INCLUDE_ORGMSG", "admin@demo.test", None),
    ("INCLUDE_ORGMSG", "", b"ATTACHED"),
    ("INCLUDE_ORGMSG_NOACCTCH", "", b""),
])
def test_report_to_the_sender_in_each_layout(layout, admin, attached):
    def prepare(ws):
        configure(ws, general=f"<ERRORS_MESSAGE_ATTACH_TYPE>{layout}</ERRORS_MESSAGE_ATTACH_TYPE>"
                              f"<ERRORS_ADMIN>{admin}</ERRORS_ADMIN>")
        queue_file(ws, "100_1_qz", b"demo@demo.test", b"nobody@demo.test")

    with running(prepare) as (ws, server):
        assert wait_until(lambda: len(mailbox(ws, "demo")) == 1, 20), server.log_text("sendmail")
        assert wait_until(lambda: not spool_left(ws), 10), spool_left(ws)
        (report,) = mailbox(ws, "demo")
        assert report["From"] == "demo.test PostMaster <ErrorNotify@demo.test>"
        assert report["To"] == "demo@demo.test"
        assert report["X-QZ-CommitType"] == "ErrorResponse"
        assert report["X-QZ-SmtpMessageId"] == "<S100_1_qz>"
        assert report["Subject"] == ("Error sending message [100_1_qz] from [demo@demo.test] "
                                     "to [nobody@demo.test]")
        text = text_part(report)
        assert text.startswith("Error sending message [100_1_qz] from [demo.test].\r\n")
        assert "Subject:\u00fcber\r\n" in text
        assert ('<Failure Reason>\r\nUnknown user "nobody" in domain "demo.test"\r\n'
                "</Failure Reason>") in text
        assert "Below is reported the message header:\r\n\r\nSubject: =?UTF-8?B?w7xiZXI=?=" in text
        if attached is None:
            assert not report.is_multipart()
        else:
            parts = report.get_payload()
            assert len(parts) == 2 and parts[1].get_filename() == "org_email.eml"
            inner = parts[1].as_bytes()
            assert b"Subject: =?UTF-8?B?w7xiZXI=?=" in inner
            assert (b"ATTACHED" in inner) == (attached == b"ATTACHED")
            # Both quoting layouts carry the message's text; the second keeps
            # the attachment's header block without its body.
            assert b"hello" in inner and b"filename=a.bin" in inner
        copies = mailbox(ws, "admin")
        assert len(copies) == (1 if admin else 0)
        if admin:
            assert copies[0]["To"] == "admin@demo.test"
            assert copies[0]["Subject"] == report["Subject"]


def test_reports_are_never_reported_and_unreadable_files_go_to_the_postmaster():
    def prepare(ws):
        configure(ws, general="<POSTMASTER>admin@demo.test</POSTMASTER>",
                  smtp="<SMTP_ALLOW_NULL_SENDER>true</SMTP_ALLOW_NULL_SENDER>")
        # The report to an unknown sender is itself undeliverable.
        queue_file(ws, "1_1_qz", b"ghost@demo.test", b"nobody@demo.test")
        # Another server's report, ErrorNotify and the null sender.
        queue_file(ws, "2_1_qz", b"demo@demo.test", b"nobody@demo.test",
                   headers=b"Corvane-Error: 550 from elsewhere\r\n")
        queue_file(ws, "3_1_qz", b"ErrorNotify@demo.test", b"nobody@demo.test")
        queue_file(ws, "4_1_qz", b"", b"nobody@demo.test")
        queue_file(ws, "5_1_qz", b"", b"", raw=b"no envelope at all\r\n")

    with running(prepare) as (ws, server):
        assert wait_until(lambda: len(mailbox(ws, "admin")) == 1, 20), server.log_text("sendmail")
        assert wait_until(lambda: not spool_left(ws), 20), spool_left(ws)
        (postmaster,) = mailbox(ws, "admin")
        assert postmaster["From"] == "demo.test PostMaster <admin@demo.test>"
        assert postmaster["Subject"].startswith("Error sending message [5_1_qz]")
        log = server.log_text("sendmail")
        # One report about 1_1_qz (to ghost, undeliverable), one about the
        # unreadable file; nothing else.
        assert log.count("failure report about mail") == 2, log
        assert not mailbox(ws, "demo")


def test_final_report_when_the_attempts_run_out():
    def prepare(ws):
        configure(ws, sendmail="<SMAIL_MAX_RETRY>2</SMAIL_MAX_RETRY>")
        path = ws.path("accounts", "demo.test", "full", "account.xml")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("<max_mailbox_size>-1</max_mailbox_size>",
                                 "<max_mailbox_size>1</max_mailbox_size>"))
        with open(ws.path("accounts", "demo.test", "full", "Maildir", "new", "1.stored"),
                  "wb") as f:
            f.write(b"x" * 2048)
        queue_file(ws, "7_1_qz", b"demo@demo.test", b"full@demo.test")

    with running(prepare) as (ws, server):
        assert wait_until(lambda: len(mailbox(ws, "demo")) == 1, 40), server.log_text("sendmail")
        assert wait_until(lambda: not spool_left(ws), 10), spool_left(ws)
        (report,) = mailbox(ws, "demo")
        assert report["Subject"] == ("Error sending message [7_1_qz] from [demo@demo.test] "
                                     "to [full@demo.test]")
        assert ("<Failure Reason>\r\nThe maximum number of tentatives has been reached\r\n"
                in text_part(report))

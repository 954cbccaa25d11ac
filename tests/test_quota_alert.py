"""Mailbox-space notices on the real server: a message that leaves the
mailbox nearly full is stored together with a notice from QuoteAlarm; a
message that does not fit stays queued and is retried, and its notice goes
out once however often it is retried, a restart included; the notice itself
is stored even in a full mailbox; a mailbox far from full gets none."""

import base64
import email
import email.header
import glob
import os
import re
import smtplib

import harness
from harness import wait_until
from smtp_client import smtp_server

QUOTA_KB = 8
ALARM_KB = 4


def small_quota(ws):
    """demo gets an 8 KB quota; notices below 4 KB free; quick retries."""
    path = ws.path("accounts", "demo.test", "demo", "account.xml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("<max_mailbox_size>-1</max_mailbox_size>",
                             f"<max_mailbox_size>{QUOTA_KB}</max_mailbox_size>"))
    conf = ws.path("conf", "server.xml")
    with open(conf) as f:
        text = f.read()
    extra = (f"<GENERAL><ALARM_MSGBOX_SIZE>{ALARM_KB}</ALARM_MSGBOX_SIZE></GENERAL>"
             "<SENDMAIL><SMAIL_RETRY_TIMEOUT>1</SMAIL_RETRY_TIMEOUT></SENDMAIL>"
             "<QUEUESERVER><QUE_ARENA_SCAN_INTERVAL>1</QUE_ARENA_SCAN_INTERVAL></QUEUESERVER>")
    with open(conf, "w") as f:
        f.write(text.replace("<SMTPSERVER>", extra + "<SMTPSERVER>", 1))


def stored(ws):
    """The stored messages of demo (without their 30-byte preamble)."""
    out = []
    for path in sorted(glob.glob(ws.path("accounts", "demo.test", "demo", "Maildir", "new", "*"))):
        with open(path, "rb") as f:
            out.append(f.read()[30:])
    return out


def notices(ws):
    return [m for m in stored(ws) if b"\r\nFrom: <QuoteAlarm@demo.test>\r\n" in m]


def send(ws, subject, size):
    body = ("x" * 70 + "\r\n") * (size // 72)
    message = f"From: alice@client.test\r\nSubject: {subject}\r\n\r\n{body}"
    with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as client:
        client.sendmail("alice@client.test", ["demo@demo.test"], message.encode())


def queued(ws, state):
    return glob.glob(ws.path("spool", "*", "*", state, "*"))


def attempts(ws):
    """[PeekTime] lines (one per deferred attempt) of every send log."""
    count = 0
    for path in queued(ws, "slog"):
        with open(path, "rb") as f:
            count += f.read().count(b"[PeekTime]")
    return count


def check_notice(data):
    msg = email.message_from_bytes(data)
    assert msg["From"] == "<QuoteAlarm@demo.test>"
    assert msg["To"] == "demo@demo.test"
    assert msg["X-QZ-CommitType"] == "AlertMessage"
    assert re.fullmatch(r"=\?UTF-8\?B\?[A-Za-z0-9+/=]+\?=", msg["Subject"]), msg["Subject"]
    ((subject, charset),) = email.header.decode_header(msg["Subject"])
    assert (subject, charset) == (b"Your mailbox space is not enough", "utf-8")
    assert msg["Content-Transfer-Encoding"] == "base64"
    return base64.b64decode(msg.get_payload()).decode("utf-8")


def test_nearly_full_and_over_quota_notices():
    with smtp_server(prepare=small_quota) as (ws, server):
        # Far from full: stored, no notice.
        send(ws, "small", 300)
        assert wait_until(lambda: len(stored(ws)) == 1, 20), server.stderr()
        # Leaves less than 4 KB free: stored, and the notice beside it.
        send(ws, "nearly", 4000)
        assert wait_until(lambda: len(stored(ws)) == 3, 20), stored(ws)
        assert sum(b"Subject: nearly\r\n" in m for m in stored(ws)) == 1
        (notice,) = notices(ws)
        assert check_notice(notice) == "Reject mail:nearly(From:alice@client.test)"
        # A spool file goes only after its copy is stored: wait for that.
        assert wait_until(lambda: not queued(ws, "mess") and not queued(ws, "rsnd"), 10)

        # Does not fit: not stored, kept queued; after two attempts there is
        # still exactly one notice for it.
        send(ws, "toolarge", 6000)
        assert wait_until(lambda: attempts(ws) >= 2, 30), server.log_text("sendmail")
        assert wait_until(lambda: len(notices(ws)) == 2, 10), len(notices(ws))
        assert not any(b"Subject: toolarge\r\n" in m for m in stored(ws))
        assert len(queued(ws, "rsnd")) == 1
        over = [check_notice(n) for n in notices(ws)]
        assert over.count("Reject mail:toolarge(From:alice@client.test)") == 1
        assert wait_until(lambda: attempts(ws) >= 3, 30)
        assert len(notices(ws)) == 2
        assert server.log_text("sendmail").count("is over quota, kept for a retry") >= 3


def over_quota_spool_file(ws):
    """demo at its limit already, and a queued message for it."""
    small_quota(ws)
    with open(ws.path("accounts", "demo.test", "demo", "Maildir", "new", "1.stored"), "wb") as f:
        f.write(b"x" * (QUOTA_KB * 1024 + 1))
    for d1 in ("0", "1"):
        for d2 in ("0", "1"):
            for state in ("mess", "rsnd", "temp", "slog", "info", "cust", "froz"):
                os.makedirs(ws.path("spool", d1, d2, state), exist_ok=True)
    with open(ws.path("spool", "0", "0", "mess", "100_1_qz"), "wb") as f:
        f.write(b"h;127.0.0.1;demo.test;127.0.0.1;date;test\r\ndemo.test\r\nSABC\r\n"
                b"MAIL FROM:<s@other.test>\r\nRCPT TO:<demo@demo.test>\r\n<<MAIL-DATA>>\r\n"
                b"Subject: =?UTF-8?B?w7xiZXI=?=\r\n\r\nbody\r\n")


def test_notice_reaches_a_full_mailbox_once_across_a_restart():
    # The notice itself skips the quota check; the mark of the sent notice
    # is kept with the queued message, so a restart sends no second one.
    with smtp_server(prepare=over_quota_spool_file) as (ws, server):
        assert wait_until(lambda: attempts(ws) >= 2, 30), server.log_text("sendmail")
        assert wait_until(lambda: len(notices(ws)) == 1, 10)
        (notice,) = notices(ws)
        assert check_notice(notice) == "Reject mail:\u00fcber(From:s@other.test)"
        seen = attempts(ws)
        assert server.stop() == 0
        with harness.Server(ws) as again:
            assert again.wait_for_log("Start all services successfully!"), again.stderr()
            assert wait_until(lambda: attempts(ws) >= seen + 2, 30), again.log_text("sendmail")
            assert len(notices(ws)) == 1
            assert len(queued(ws, "rsnd")) == 1
            assert again.stop() == 0


def test_notice_from_the_quotaalert_template():
    # The administrator's template names the account, the message and the
    # quota numbers; its subject is sent as a UTF-8 word.
    def prepare(ws):
        over_quota_spool_file(ws)
        with open(ws.path("conf", "custommessage.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?><custommessage><message>'
                    "<id>QuotaAlert</id><subject>Voll: ^username@^domain (^subject)</subject>"
                    "<content>^from sent ^subject\\nmax ^maxsize/^maxnum now ^nowsize</content>"
                    "</message></custommessage>")

    with smtp_server(prepare=prepare) as (ws, server):
        assert wait_until(lambda: len(notices(ws)) == 1, 30), server.log_text("sendmail")
        msg = email.message_from_bytes(notices(ws)[0])
        ((subject, charset),) = email.header.decode_header(msg["Subject"])
        assert subject.decode(charset) == "Voll: demo@demo.test (\u00fcber)"
        body = base64.b64decode(msg.get_payload()).decode("utf-8")
        assert body == f"s@other.test sent \u00fcber\r\nmax {QUOTA_KB * 1024}/0 now {QUOTA_KB * 1024 + 1}"

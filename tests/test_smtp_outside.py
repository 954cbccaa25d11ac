"""Mail from an untrusted client (relaying allowed by SMTP_ALLOW_RELAY, so no
account is needed): X-QZ header fields from outside are dropped with their
continuation lines, the orgsender parameter is ignored, a message of exactly
the maximum size is taken, and SMTP_DISABLE_RSET_RESEND drops a repeat.
"""

from smtp_client import Raw, smtp_server, spool_files, spooled


def send(raw, mail_from, data):
    assert raw.cmd(mail_from) == ["250 OK"]
    assert raw.cmd("RCPT TO:<r@remote.test>") == ["250 OK"]
    assert raw.cmd("DATA")[0].startswith("354")
    raw.send(data)
    reply = raw.reply()
    assert len(reply) == 1 and reply[0].startswith("250 OK S"), reply
    return reply[0].split()[2].encode()


def test_outside_client_rules():
    with smtp_server(SMTP_ALLOW_RELAY="true", SMTP_MAX_MESSAGE_SIZE=1,
                     SMTP_DISABLE_RSET_RESEND="true") as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        raw.cmd("EHLO out.test")
        first = send(raw, "MAIL FROM:<a@out.test> orgsender=boss@inside.test",
                     b"X-QZ-Filter: deliver\r\n  to the boss\r\n"
                     b"Subject: hello\r\n"
                     b"x-qz: lower case too\r\n"
                     b"\r\n"
                     b"X-QZ: in the body stays\r\n.\r\n")
        data = spooled(ws, first)
        message = data.split(b"<<MAIL-DATA>>\r\n", 1)[1]
        # Only the server's own X-QZ line, marked remote; no OrgSender line.
        assert message.count(b"X-QZ") == 2 and b"X-QZ-OrgSender" not in message
        assert b"to the boss" not in message and b"lower case" not in message
        assert message.split(b"\r\n")[4].startswith(b"X-QZ: 127.0.0.1;out.test;")
        assert message.split(b"\r\n")[4].endswith(b";remote")
        assert message.endswith(b"Subject: hello\r\n\r\nX-QZ: in the body stays\r\n")
        # Exactly the maximum (1024 bytes received) is taken; the same size
        # again in this session is answered but not queued.
        body = b"Subject: max\r\n\r\n" + b"y" * (1024 - 16 - 2) + b"\r\n"
        assert len(body) == 1024
        before = len(spool_files(ws))
        sized = send(raw, "MAIL FROM:<a@out.test>", body + b".\r\n")
        assert len(spool_files(ws)) == before + 1 and spooled(ws, sized) is not None
        repeat = send(raw, "MAIL FROM:<a@out.test>", body + b".\r\n")
        assert spooled(ws, repeat) is None and len(spool_files(ws)) == before + 1
        assert raw.cmd("QUIT") == ["221 Bye(200911171109t)"]

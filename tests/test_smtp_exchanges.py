"""Raw ESMTP exchanges: each case is a command script with the exact reply
lines expected and whether the server then closes the connection.

Cases share a server per settings group, so one start covers many
exchanges. A reply given as a string ending in "*" matches by prefix.
"""

import re

import pytest

from smtp_client import Raw, smtp_server

EHLO_PLAIN = ["250-demo.test", "250-VRFY", "250-ETRN", "250-8BITMIME",
              "250-AUTH LOGIN PLAIN CRAM-MD5", "250 SIZE 104857600"]
BYE = ["221 Bye(200911171109t)"]

# (name, [(command, expected reply lines)], closed afterwards)
DEFAULT_CASES = [
    ("mail before helo", [("MAIL FROM:<a@b.test>", ["503 Bad sequence of commands"])], False),
    ("helo after mail drops the transaction",
     [("HELO c.test", ["250 demo.test"]), ("MAIL FROM:<a@b.test>", ["250 OK"]),
      ("HELO c.test", ["503 Bad sequence of commands"]),
      ("RCPT TO:<x@y.test>", ["503 Bad sequence of commands"])], False),
    ("ehlo on a plain listener", [("EHLO localhost", EHLO_PLAIN)], False),
    ("ehlo after mail", [("EHLO a.test", None), ("MAIL FROM:<a@b.test>", ["250 OK"]),
                         ("EHLO a.test", ["502 Bad sequence of commands"])], False),
    ("helo needs exactly one argument",
     [("HELO", ["501 Syntax error in parameters or arguments"]),
      ("HELO a b", ["501 Syntax error in parameters or arguments"])], False),
    ("helo name characters", [("HELO a;b", ["501 Syntax error in parameters or arguments"]),
                              ("EHLO x<y>", ["501 Syntax error in parameters or arguments"]),
                              ("HELO [127.0.0.1]", ["250 demo.test"])], False),
    ("prefix match", [("HELOX name.test", ["250 demo.test"]),
                      ("dAtA", ["503 Bad sequence of commands"])], False),
    ("size over the maximum",
     [("HELO c.test", None),
      ("MAIL FROM:<a@b.test> SIZE=200000000", ["552 Message exceeds fixed maximum message size"]),
      ("MAIL FROM:<a@b.test> SIZE=99999999999999999999999999",
       ["552 Message exceeds fixed maximum message size"]),
      ("MAIL FROM:<a@b.test> SIZE=104857600", ["250 OK"])], False),
    ("null sender refused", [("HELO c.test", None),
                             ("MAIL FROM:<>", ["453 Requested action aborted: (-31) local error in processing"])],
     False),
    ("sender without at", [("HELO c.test", None),
                           ("MAIL FROM:<nobody>", ["501 Syntax error in return path"])], False),
    ("no open relay", [("HELO c.test", None), ("MAIL FROM:<postmaster@localhost>", ["250 OK"]),
                       ("RCPT TO:<x@remote.test>", ["504 Server only service for allowed user"])],
     False),
    ("forward path with two at signs",
     [("HELO c.test", None), ("MAIL FROM:<a@b.test>", ["250 OK"]),
      ("RCPT TO:<x@@remote.test>", ["501 Syntax error in forward path"]),
      ("RCPT TO:<x@y@remote.test>", ["501 Syntax error in forward path"])], False),
    ("rcpt before mail", [("HELO c.test", None),
                          ("RCPT TO:<x@y.test>", ["503 Bad sequence of commands"])], False),
    ("data before rcpt", [("HELO c.test", None), ("MAIL FROM:<a@b.test>", ["250 OK"]),
                          ("DATA", ["503 Bad sequence of commands"]),
                          ("RCPT TO:<x@y.test>", ["503 Bad sequence of commands"])], False),
    ("small commands", [("NOOP", ["250 OK"]), ("RSET", ["250 OK"]),
                        ("VRFY a@b.test", ["501 Command not accepted"]),
                        ("ETRN example.test", ["250 Queueing for 'example.test' has been started"]),
                        ("ETRN", ["501 Syntax error in parameters or arguments"]),
                        ("STARTTLS", ["509 TLS is not supported"])], False),
    ("quit", [("QUIT", BYE)], True),
    ("unknown commands up to the limit",
     [("FOO", ["500 Syntax error, command unrecognized"]),
      ("BAR", ["500 Syntax error, command unrecognized"]),
      ("BAZ", ["500 Syntax error, command unrecognized"])], True),
    ("byte above 0x7E closes without reply", [("NOOP \x80", [])], True),
    ("control byte closes without reply", [("NOOP \x01", [])], True),
    ("line too long is answered and its tail never runs",
     [("NOOP " + "x" * 1100, ["500 Line too long"]),
      ("NOOP", ["250 OK"]),
      ("HELO c.test", ["250 demo.test"]),
      # 1023 bytes with CR LF fit; the tail of a long line is not a command.
      ("NOOP " + "x" * 1016, ["250 OK"]),
      ("NOOP " + "y" * 3000 + "QUIT", ["500 Line too long"])], False),
    ("size parameter syntax",
     [("HELO c.test", None),
      ("MAIL FROM:<a@b.test> SIZE=abc", ["501 Syntax error in parameters or arguments"]),
      ("MAIL FROM:<a@b.test> SIZE=-5", ["501 Syntax error in parameters or arguments"]),
      ("MAIL FROM:<a@b.test> SIZE=", ["501 Syntax error in parameters or arguments"]),
      ("MAIL FROM:<a@b.test> SIZE=12x", ["501 Syntax error in parameters or arguments"]),
      ("MAIL FROM:<a@b.test> SIZE=1000 BODY=8BITMIME", ["250 OK"])], False),
    ("auth line is not logged with its payload", [("EHLO c.test", None),
                                                  ("AUTH PLAIN AGEAYg==", ["503 Authentication failed"])], False),
]


def run_case(port, script, closed):
    raw = Raw(port)
    greeting = raw.reply()
    assert len(greeting) == 1 and re.match(
        r"220 <\d+\.\d+@[^>]*> \[Corvane 4\.3\.0 \(Win32/Ix86\) ESMTP Server\] service ready; "
        r"\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}$", greeting[0]), greeting
    for command, expected in script:
        got = raw.cmd(command)
        if expected is None:
            assert got and got[-1].startswith("250"), (command, got)
        elif len(expected) == 1 and expected[0].endswith("*"):
            assert len(got) == 1 and got[0].startswith(expected[0][:-1]), (command, got)
        else:
            assert got == expected, command
    assert raw.closed(timeout=3 if closed else 0.5) == closed
    raw.close()


@pytest.fixture(scope="module")
def default_server():
    with smtp_server() as running:
        yield running


@pytest.mark.parametrize("name,script,closed", DEFAULT_CASES, ids=[c[0] for c in DEFAULT_CASES])
def test_default_exchanges(default_server, name, script, closed):
    ws, server = default_server
    run_case(ws.spec.smtp_port, script, closed)


def test_session_log_has_no_auth_payload(default_server):
    ws, server = default_server
    run_case(ws.spec.smtp_port, [("EHLO c.test", None), ("AUTH PLAIN c2VjcmV0", ["501*"])], False)
    assert server.wait_for_log("AUTH PLAIN", module="smtp")
    assert "c2VjcmV0" not in server.log_text("smtp")


LIMIT_CASES = [
    ("fourth command over the limit",
     [("NOOP", ["250 OK"]), ("NOOP", ["250 OK"]), ("NOOP", ["250 OK"]),
      ("NOOP", ["503 command num extend the limit"])], True),
]


def test_command_limit():
    with smtp_server(SMTP_MAX_SESSION_CMD_NUM=3) as (ws, server):
        for name, script, closed in LIMIT_CASES:
            run_case(ws.spec.smtp_port, script, closed)


def test_oversized_message_closes_after_556():
    with smtp_server(SMTP_NOAUTH_IPS="127.0.0.1", SMTP_MAX_MESSAGE_SIZE=1) as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        assert raw.cmd("EHLO c.test")[-1] == "250 SIZE 1024"
        assert raw.cmd("MAIL FROM:<a@b.test>") == ["250 OK"]
        assert raw.cmd("RCPT TO:<x@remote.test>") == ["250 OK"]
        assert raw.cmd("DATA") == ["354 Start mail input; end with <CRLF>.<CRLF>"]
        raw.send(b"x" * 1023 + b"\r\n.\r\n")
        assert raw.reply() == ["556 mail exceeds fixed maximum allowed size"]
        assert raw.closed()


def test_too_many_recipients_keeps_the_transaction():
    with smtp_server(SMTP_NOAUTH_IPS="127.0.0.1", SMTP_MAX_RCPTS=3) as (ws, server):
        raw = Raw(ws.spec.smtp_port)
        raw.reply()
        raw.cmd("HELO c.test")
        assert raw.cmd("MAIL FROM:<a@b.test>") == ["250 OK"]
        for address in ("a@r.test", "b@r.test", "c@r.test"):
            assert raw.cmd(f"RCPT TO:<{address}>") == ["250 OK"]
        assert raw.cmd("RCPT TO:<d@r.test>") == ["552 Too many recipients"]
        assert raw.cmd("RSET") == ["250 OK"]
        assert raw.cmd("MAIL FROM:<a@b.test>") == ["250 OK"]

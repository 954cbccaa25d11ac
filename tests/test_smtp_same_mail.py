"""The same-size message limit (SMTP_SEND_SAME_CONTROL max/period/lock):
a sender account may hand over `max` messages of one size within the period;
the next one of that size is refused with 558 after its data and the session
ends, while another size, or a sender without an account, passes.
"""

import pytest

from smtp_client import Raw, smtp_server


@pytest.fixture(scope="module")
def limited():
    with smtp_server(SMTP_SEND_SAME_CONTROL="2/60/600") as running:
        yield running


def send(port, sender, body, count):
    """Sends count messages with this body on one session; the final replies
    to the data ([] once the server closed)."""
    raw = Raw(port)
    raw.reply()
    raw.cmd("HELO out.test")
    replies = []
    for _ in range(count):
        if raw.cmd(f"MAIL FROM:<{sender}>") != ["250 OK"]:
            replies.append([])
            break
        assert raw.cmd("RCPT TO:<demo@demo.test>") == ["250 OK"]
        assert raw.cmd("DATA")[0].startswith("354")
        raw.send(f"Subject: same\r\n\r\n{body}\r\n.\r\n")
        replies.append(raw.reply())
    closed = raw.closed(2)
    raw.close()
    return replies, closed


def test_third_same_size_message_is_refused(limited):
    ws, server = limited
    replies, closed = send(ws.spec.smtp_port, "demo@demo.test", "one body", 3)
    assert [r[0][:8] for r in replies[:2]] == ["250 OK S", "250 OK S"], replies
    assert replies[2] == ["558 forbid to send same mail continuously"]
    assert closed
    assert server.wait_for_log("user(demo@demo.test) forbid to send same mail continuously",
                               "smtp")

    # Same account, another size: the count starts again.
    replies, _ = send(ws.spec.smtp_port, "demo@demo.test", "a longer body", 2)
    assert [r[0][:8] for r in replies] == ["250 OK S", "250 OK S"], replies
    # The counter follows the last size only: a third of the new size is refused.
    replies, _ = send(ws.spec.smtp_port, "demo@demo.test", "a longer body", 1)
    assert replies == [["558 forbid to send same mail continuously"]]


def test_sender_without_account_is_not_counted(limited):
    ws, _ = limited
    replies, closed = send(ws.spec.smtp_port, "someone@out.test", "stranger body", 4)
    assert [r[0][:8] for r in replies] == ["250 OK S"] * 4, replies
    assert not closed

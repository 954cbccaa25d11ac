"""Group accounts reached by local delivery: the lists the loader does not
expand (failure reports, error-response and alert messages) are handed on
by the group's mailbox itself. The members get one queued copy each, which
carries the group's loop-stop field and gets the member's own Return-Path
and Delivered-To; the group keeps a copy only with remaincopy; a sender the
group refuses has the message stored for the group alone."""

import glob
import os

import pytest

from test_delivery import DOMAIN, add_account, deliver, home, rsnd_files, stored, write
from test_delivery import ws as delivery_ws  # noqa: F401  (the laid root with its accounts)

SIDE = "side.test"
GROUP = f"staff@{DOMAIN}"
XQZ = "X-QZ: 10.0.0.9;helo.test;10.0.0.1;demo.test;s@other.test;staff@demo.test;smtp\r\n"
BODY = "Subject: report\r\nFrom: <postmaster@demo.test>\r\n\r\nthe report\r\n"
MEMBERS = ["alice", "bob", "carol", f"x@{SIDE}", f"y@{SIDE}"]


@pytest.fixture
def ws(delivery_ws):  # noqa: F811
    write(delivery_ws.path("conf", "domains.xml"),
          f'<domains><domain NAME="{DOMAIN}" DEFAULT="TRUE"/><domain NAME="{SIDE}"/></domains>')
    for user in ("x", "y"):
        path = delivery_ws.path("accounts", SIDE, user, "account.xml")
        write(path, f"<user><general><username>{user}</username><password>x</password>"
                    "<usertype>U</usertype></general><services><enable>true</enable>"
                    "</services></user>")
    add_account(delivery_ws, "staff", usertype="G")
    # Named twice in other cases, wildcards over users and over domains,
    # and the group's own address: five members, each once.
    write(os.path.join(home(delivery_ws, "staff"), "groupusers"),
          f"alice@{DOMAIN}\r\nbob@{DOMAIN}\r\nALICE@{DOMAIN}\r\n*@{SIDE}\r\nX@{SIDE}\r\n"
          f"carol@demo.*\r\n{GROUP}\r\n")
    return delivery_ws


def group_xml(ws, receivecond, remaincopy):
    write(os.path.join(home(ws, "staff"), "group.xml"),
          f"<group><receivecond>{receivecond}</receivecond>"
          f"<remaincopy>{'true' if remaincopy else 'false'}</remaincopy></group>")


def report_file(agent, message, sender="postmaster@demo.test"):
    return (f"{DOMAIN};127.0.0.1;{DOMAIN};127.0.0.1;date;{agent}\r\n{DOMAIN}\r\nXABC\r\n"
            f"MAIL FROM:<{sender}>\r\nRCPT TO:<{GROUP}>\r\n<<MAIL-DATA>>\r\n{message}")


def mailbox(ws, member):
    if "@" not in member:
        return stored(ws, member)
    user, domain = member.split("@")
    out = []
    for p in sorted(glob.glob(ws.path("accounts", domain, user, "Maildir", "new", "*"))):
        with open(p, "rb") as f:
            out.append(f.read())
    return out


def address(member):
    return member if "@" in member else f"{member}@{DOMAIN}"


def run(ws, files, settle):
    """Delivers the dropped files; answers the sendmail log's text."""
    deliver(ws, files, settle=settle)
    assert not rsnd_files(ws)
    text = ""
    for p in sorted(glob.glob(ws.path("logs", "sendmail", "*"))):
        with open(p, errors="replace") as f:
            text += f.read()
    return text


@pytest.mark.parametrize("agent, commit", [
    ("errormessage", "ErrorResponse"),  # a failure report
    ("smtp", "AlertMessage"),           # an alert the loader does not expand either
])
@pytest.mark.parametrize("remaincopy", [True, False])
def test_members_get_one_copy_each(ws, agent, commit, remaincopy):
    group_xml(ws, "all", remaincopy)
    message = XQZ + f"X-QZ-CommitType: {commit}\r\n" + BODY
    run(ws, [report_file(agent, message)],
        lambda: all(mailbox(ws, m) for m in MEMBERS))
    for member in MEMBERS:
        (copy,) = mailbox(ws, member)
        # The copy starts at the message itself: the member's delivery adds
        # its own Return-Path and Delivered-To, the group's are not carried.
        assert copy[30:] == (b"Return-Path: <postmaster@demo.test>\r\n"
                             + f"Delivered-To: {address(member)}\r\n".encode()
                             + f"X-QZ-Group: {GROUP}\r\n".encode() + message.encode()), member
    for other in ("tiny", "team"):
        assert not stored(ws, other), other
    kept = stored(ws, "staff")
    if remaincopy:
        assert [k[30:] for k in kept] == [
            b"Return-Path: <postmaster@demo.test>\r\nDelivered-To: staff@demo.test\r\n"
            + message.encode()]
    else:
        assert kept == []


@pytest.mark.parametrize("receivecond, extra", [
    ("boss@demo.test", ""),                  # the sender may not post
    ("all", f"X-QZ-Group: {GROUP}\r\n"),     # a copy this group handed on already
])
def test_refused_sender_is_stored_for_the_group_alone(ws, receivecond, extra):
    group_xml(ws, receivecond, remaincopy=False)
    message = XQZ + extra + "X-QZ-CommitType: ErrorResponse\r\n" + BODY
    log = run(ws, [report_file("errormessage", message)], lambda: stored(ws, "staff"))
    (kept,) = stored(ws, "staff")
    assert kept.endswith(message.encode())
    for member in MEMBERS:
        assert not mailbox(ws, member), member
    assert ("not allowed to deliver mail(messageid:XABC from:s@other.test) "
            f"for group user({GROUP})") in log


def test_null_sender_copies_keep_the_null_sender(ws):
    group_xml(ws, "all", remaincopy=False)
    message = XQZ + "X-QZ-CommitType: ErrorResponse\r\n" + BODY
    run(ws, [report_file("errormessage", message, sender="")],
        lambda: all(mailbox(ws, m) for m in MEMBERS))
    for member in MEMBERS:
        (copy,) = mailbox(ws, member)
        assert copy[30:].startswith(b"Return-Path: <>\r\nDelivered-To: ")
    assert not stored(ws, "staff")

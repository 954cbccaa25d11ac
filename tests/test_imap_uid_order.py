"""UIDs become visible in increasing order: 32 SMTP sessions deliver into one
mailbox, and a second IMAP client APPENDs into it, while an IMAP client
polls with UID SEARCH and UID FETCH. Every UID it finds is greater than
every UID it found before (a client that syncs by UID, as mbsync and mutt's
header cache do, would otherwise miss mail for good), and every message
arrives once, under the UID its APPENDUID named."""

import imaplib
import re
import smtplib
import threading
import time

import corvane_root
from harness import Server, Workspace, free_port

SESSIONS = 32
PER_SESSION = 8
APPENDS = 16
TIME_LIMIT = 120


def subject_of(header):
    match = re.search(rb"Subject: (\S+)", header)
    return match.group(1).decode() if match else None


def test_uids_appear_in_increasing_order_while_mail_arrives():
    spec = corvane_root.RootSpec(
        domains=[corvane_root.Domain("demo.test", [corvane_root.Account("demo", "demo pass")])],
        smtp_port=free_port(), pop3_port=free_port(), imap_port=free_port(),
        smtp_settings={"MAX_SMTP_THREADS": str(2 * SESSIONS)})
    ws = Workspace(spec)
    server = Server(ws)
    try:
        assert server.wait_for_log("Start all services successfully!"), server.stderr()
        deadline = time.monotonic() + TIME_LIMIT
        errors, appended = [], {}
        lock = threading.Lock()

        def deliver(index):
            try:
                with smtplib.SMTP("127.0.0.1", spec.smtp_port, timeout=30) as smtp:
                    for n in range(PER_SESSION):
                        smtp.sendmail("x@outside.test", ["demo@demo.test"],
                                      f"Subject: s{index}-{n}\r\n\r\nbody\r\n".encode())
            except Exception as e:  # noqa: BLE001 - collected for the assertion
                with lock:
                    errors.append(repr(e))

        def append():
            try:
                c = imaplib.IMAP4("127.0.0.1", spec.imap_port, timeout=30)
                c.login("demo@demo.test", "demo pass")
                for n in range(APPENDS):
                    typ, data = c.append("INBOX", None, None,
                                         f"Subject: a{n}\r\n\r\nappended\r\n".encode())
                    found = re.search(rb"APPENDUID \d+ (\d+)", data[0] or b"")
                    with lock:
                        if typ != "OK" or not found:
                            errors.append(f"APPEND {n}: {typ} {data}")
                        else:
                            appended[f"a{n}"] = int(found.group(1))
                c.logout()
            except Exception as e:  # noqa: BLE001 - collected for the assertion
                with lock:
                    errors.append(repr(e))

        reader = imaplib.IMAP4("127.0.0.1", spec.imap_port, timeout=30)
        reader.login("demo@demo.test", "demo pass")
        assert reader.select("INBOX")[0] == "OK"
        threads = [threading.Thread(target=deliver, args=(i,)) for i in range(SESSIONS)]
        threads.append(threading.Thread(target=append))
        for t in threads:
            t.start()

        total = SESSIONS * PER_SESSION + APPENDS
        by_subject, known, late = {}, set(), []
        highest = 0
        quiet_since = None  # when the clients were done and nothing new came
        while len(by_subject) < total and time.monotonic() < deadline:
            if quiet_since and time.monotonic() - quiet_since > 10:
                break
            reader.noop()
            typ, data = reader.uid("SEARCH", None, "ALL")
            assert typ == "OK"
            uids = [int(u) for u in data[0].split()]
            new = sorted(u for u in uids if u not in known)
            if not new:
                if quiet_since is None and not any(t.is_alive() for t in threads):
                    quiet_since = time.monotonic()
                time.sleep(0.01)
                continue
            quiet_since = None
            late += [(u, highest) for u in new if u <= highest]
            highest = max(highest, new[-1])
            known.update(new)
            typ, data = reader.uid("FETCH", ",".join(map(str, new)),
                                   "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            assert typ == "OK"
            for item in data:
                if not isinstance(item, tuple):
                    continue
                uid = int(re.search(rb"UID (\d+)", item[0]).group(1))
                subject = subject_of(item[1])
                assert subject not in by_subject, f"{subject} under two UIDs"
                by_subject[subject] = uid
        for t in threads:
            t.join(max(1, deadline - time.monotonic()))
        assert not any(t.is_alive() for t in threads), "a client hung"
        assert errors == []
        assert late == [], f"UIDs found after higher ones: {late[:5]}"
        expected = {f"s{i}-{n}" for i in range(SESSIONS) for n in range(PER_SESSION)}
        expected |= set(appended)
        missing = sorted(expected - set(by_subject))
        assert missing == [], f"{len(missing)} of {total} never seen"
        assert set(by_subject) == expected
        assert all(by_subject[s] == uid for s, uid in appended.items())
        typ, data = reader.status("INBOX", "(UIDNEXT MESSAGES)")
        assert f"MESSAGES {total}".encode() in data[0]
        assert int(re.search(rb"UIDNEXT (\d+)", data[0]).group(1)) > highest
        reader.logout()
    finally:
        server.stop()
        ws.close()

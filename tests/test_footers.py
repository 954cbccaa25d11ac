"""Domain footers on the real server: mail that a logged-in account of a
domain with footers sends arrives with the plain footer in its text part and
the HTML footer in its HTML part, once each, its attachment unchanged; mail
from outside the domain gets none."""

import base64
import glob
import smtplib
from email import message_from_bytes, policy
from email.message import EmailMessage

from harness import wait_until
from smtp_client import smtp_server

PDF = bytes(range(256)) * 4


def with_footers(ws):
    path = ws.path("conf", "domains.xml")
    with open(path) as f:
        xml = f.read()
    with open(path, "w") as f:
        f.write(xml.replace('STATE="1" DEFAULT="TRUE"/>',
                            'STATE="1" DEFAULT="TRUE"><TXTFOOTNOTE>-- sent from demo</TXTFOOTNOTE>'
                            '<HTMLFOOTNOTE>&lt;i&gt;demo&lt;/i&gt;</HTMLFOOTNOTE></domain>'))


def stored(ws):
    out = []
    for path in sorted(glob.glob(ws.path("accounts", "demo.test", "demo", "Maildir", "new", "*"))):
        with open(path, "rb") as f:
            out.append(message_from_bytes(f.read()[30:], policy=policy.default))
    return out


def message(sender, subject):
    m = EmailMessage()
    m["From"], m["To"], m["Subject"] = sender, "demo@demo.test", subject
    m.set_content("plain words\n")
    m.add_alternative("<html><body><p>html words</p></body></html>\n", subtype="html")
    m.add_attachment(PDF, maintype="application", subtype="pdf", filename="a.pdf")
    return m


def test_footers_of_the_senders_domain_once_each():
    with smtp_server(with_footers, SMTP_ENABLE_AUTH="true") as (ws, server):
        with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as s:
            s.ehlo()
            code, _ = s.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0demo@demo.test\0demo").decode())
            assert code == 235
            s.send_message(message("demo@demo.test", "inside"))
        with smtplib.SMTP("127.0.0.1", ws.spec.smtp_port, timeout=10) as s:
            s.send_message(message("far@outside.test", "outside"))
        assert wait_until(lambda: len(stored(ws)) == 2, 20), server.log_text("sendmail")
        by_subject = {m["Subject"]: m for m in stored(ws)}
        inside, outside = by_subject["inside"], by_subject["outside"]
        texts = {p.get_content_type(): p.get_content() for p in inside.walk()
                 if p.get_content_maintype() == "text"}
        assert texts["text/plain"].count("-- sent from demo") == 1
        assert texts["text/plain"].startswith("plain words")
        assert texts["text/html"].count("<br/><i>demo</i></body>") == 1
        (pdf,) = [p for p in inside.walk() if p.get_filename() == "a.pdf"]
        assert pdf.get_content() == PDF
        for part in outside.walk():
            if part.get_content_maintype() == "text":
                assert "demo</i>" not in part.get_content() and "sent from" not in part.get_content()

"""A remote mail server on loopback for the delivery tests (aiosmtpd).

`FakeMx` listens on host:port and keeps what each accepted transaction
carried: sender, recipients, content (bytes as the DATA phase gave them,
dot-stuffing undone), and the credentials of any login. A recipient whose
local part starts with "temp" is refused with 451, one with "perm" with 550;
`rcpt_reply`, when given, answers every recipient instead. Each RCPT it
saw is kept in `rcpts`.
With a TLS context it offers STARTTLS; with users it offers AUTH (PLAIN and
LOGIN) after TLS only.
"""

import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class _Handler:
    def __init__(self, mx):
        self.mx = mx

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        with self.mx.lock:
            self.mx.rcpts.append(address)
        if self.mx.rcpt_reply:
            return self.mx.rcpt_reply
        local = address.split("@")[0]
        if local.startswith("temp"):
            return "451 4.3.0 try again later"
        if local.startswith("perm"):
            return "550 5.1.1 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.mx.lock:
            self.mx.messages.append({
                "from": envelope.mail_from,
                "to": list(envelope.rcpt_tos),
                "content": envelope.original_content or envelope.content,
                "login": getattr(session, "login_data", None),
                "tls": session.ssl is not None,
            })
        return "250 OK queued"


class FakeMx:
    def __init__(self, host, port, tls_context=None, users=None, rcpt_reply=None):
        self.messages = []
        self.rcpts = []
        self.rcpt_reply = rcpt_reply
        self.logins = []
        self.lock = threading.Lock()
        self.users = users or {}
        kwargs = {}
        if tls_context is not None:
            kwargs.update(tls_context=tls_context, require_starttls=False)
        if users:
            kwargs.update(authenticator=self._authenticate, auth_require_tls=True)
        self.controller = Controller(_Handler(self), hostname=host, port=port,
                                     decode_data=False, **kwargs)

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and self.users.get(auth_data.login.decode()) == auth_data.password.decode())
        with self.lock:
            self.logins.append((mechanism, auth_data.login.decode(), ok))
        return AuthResult(success=ok)

    def received(self):
        with self.lock:
            return list(self.messages)

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()

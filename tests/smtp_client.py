"""A raw SMTP client for the exchange tables and a server fixture helper.

`Raw` speaks bytes on a socket: it reads whole replies (multi-line ones
included) and tells whether the server closed the connection. `smtp_server`
starts corvane on a fresh root with extra SMTPSERVER settings.
"""

import contextlib
import socket
import time

import corvane_root
import harness


class Raw:
    def __init__(self, port, host="127.0.0.1", timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            data = b""
        if not data:
            return False
        self.buf += data
        return True

    def line(self):
        """One reply line without CRLF, or None when the server closed."""
        while b"\r\n" not in self.buf:
            if not self._fill():
                return None
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def reply(self):
        """A whole reply as a list of lines ([] when the server closed)."""
        lines = []
        while True:
            line = self.line()
            if line is None:
                return lines
            lines.append(line)
            if len(line) < 4 or line[3] != "-":
                return lines

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def cmd(self, text):
        self.send(text + "\r\n")
        return self.reply()

    def closed(self, timeout=5):
        """True when the server closes the connection within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buf += data
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def make_spec(accounts=(), **settings):
    spec = corvane_root.RootSpec.demo(smtp_port=harness.free_port(),
                                      pop3_port=harness.free_port(),
                                      imap_port=harness.free_port())
    spec.domains[0].accounts += [corvane_root.Account(name, name) for name in accounts]
    spec.smtp_settings = {k: str(v) for k, v in settings.items()}
    return spec


@contextlib.contextmanager
def smtp_server(prepare=None, accounts=(), **settings):
    """A running server with the given SMTPSERVER settings: (workspace, server).
    prepare(ws), when given, changes the laid root before the start; accounts
    names more accounts of demo.test (each with its name as password)."""
    with harness.Workspace(make_spec(accounts, **settings)) as ws:
        if prepare:
            prepare(ws)
        assert ws.run("--install").returncode == 0
        with harness.Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            yield ws, server
            server.stop()


def with_section(name, text):
    """A prepare(ws) for smtp_server that adds <name>text</name> to server.xml."""
    def prepare(ws):
        path = ws.path("conf", "server.xml")
        with open(path) as f:
            xml = f.read()
        with open(path, "w") as f:
            f.write(xml.replace("</CORVANE>", f"<{name}>{text}</{name}>\n</CORVANE>"))
    return prepare


def spool_files(ws):
    """Paths of the committed spool files (every mess, rsnd and froz
    directory; a file still being written carries the sticky bit and is
    left out). Delivery may move a file from mess to rsnd while the tree is
    walked, so it is walked twice and a file found in either walk counts
    once, at the place it was seen last."""
    import os
    import stat
    found = {}
    for _ in range(2):
        for top, dirs, files in os.walk(ws.path("spool")):
            if os.path.basename(top) in ("mess", "rsnd", "froz"):
                for f in files:
                    path = os.path.join(top, f)
                    try:
                        if os.stat(path).st_mode & stat.S_ISVTX:
                            continue
                    except FileNotFoundError:
                        continue
                    found[f] = path
    return sorted(found.values())


def wait_spool(ws, count, timeout=20):
    return harness.wait_until(lambda: len(spool_files(ws)) >= count, timeout)


def spooled(ws, local_id):
    """The bytes of the spool file whose line 3 is local_id (bytes), or None."""
    for _ in range(3):
        try:
            for path in spool_files(ws):
                with open(path, "rb") as f:
                    data = f.read()
                if b"\r\n" + local_id + b"\r\n" in data:
                    return data
            return None
        except FileNotFoundError:  # moved by delivery meanwhile: look again
            continue
    return None


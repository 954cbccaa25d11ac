"""Loopback peers for the outside classifiers and the rule download, written
from what the server sends and expects of them.

`FakeSa`: the SA server's line protocol. Each connection is greeted with one
line; every line after it names a message file (backslashes doubled) and is
answered with one line "score;description" that `answer(path, data)` makes
from the path and the file's bytes, which the peer reads itself (it shares
the server's file system); "noop" gets nothing back.

`FakeQz`: the QZSpamCheck datagram service. Each datagram is a request;
`answer(request)` gives the answer datagram's bytes, or None for silence.

`FakeHttp`: one HTTP (or HTTPS) request per connection (the Commtouch
daemon, the rule mirror). The request's head and the body its Content-Length announces are
kept byte for byte; `respond(request)` gives the whole reply, which is sent
before the connection is closed.

Every peer keeps what it received, serves until `close` and never waits on
a socket for more than a few seconds.
"""

import socket
import threading


class _Peer:
    def __init__(self, kind=socket.SOCK_STREAM):
        self.received = []
        self._lock = threading.Lock()
        self._stopped = threading.Event()
        self._open = []
        self._sock = socket.socket(socket.AF_INET, kind)
        self._sock.bind(("127.0.0.1", 0))
        if kind == socket.SOCK_STREAM:
            self._sock.listen(16)
        self._sock.settimeout(0.5)
        self.port = self._sock.getsockname()[1]

    def _keep(self, item):
        with self._lock:
            self.received.append(item)

    def got(self):
        with self._lock:
            return list(self.received)

    def _accept_loop(self, serve):
        while not self._stopped.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(5)
            with self._lock:
                self._open.append(conn)
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    def close(self):
        self._stopped.set()
        with self._lock:
            for conn in self._open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FakeSa(_Peer):
    def __init__(self, answer):
        super().__init__()
        self.answer = answer
        self.connections = 0
        self.files = {}  # path -> the bytes read when it was named
        threading.Thread(target=self._accept_loop, args=(self._serve,), daemon=True).start()

    def _serve(self, conn):
        with self._lock:
            self.connections += 1
        try:
            conn.sendall(b"SA ready\r\n")
            lines = conn.makefile("rb")
            while not self._stopped.is_set():
                raw = lines.readline()
                if not raw:
                    return
                line = raw.rstrip(b"\r\n").decode("utf-8", "replace")
                self._keep(line)
                if line == "noop":
                    continue
                path = line.replace("\\\\", "\\")
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    data = None
                with self._lock:
                    self.files[path] = data
                conn.sendall(self.answer(path, data).encode() + b"\r\n")
        except OSError:
            return


class FakeQz(_Peer):
    def __init__(self, answer):
        super().__init__(socket.SOCK_DGRAM)
        self.answer = answer
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self._stopped.is_set():
            try:
                request, sender = self._sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self._keep(request)
            reply = self.answer(request)
            if reply is not None:
                self._sock.sendto(reply, sender)


def read_http_request(conn):
    """The request's head and the body its Content-Length announces."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


class FakeHttp(_Peer):
    """tls: an ssl.SSLContext of the server side to speak HTTPS with."""

    def __init__(self, respond, tls=None):
        super().__init__()
        self.respond = respond
        self.tls = tls
        threading.Thread(target=self._accept_loop, args=(self._serve,), daemon=True).start()

    def _serve(self, conn):
        try:
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            request = read_http_request(conn)
            self._keep(request)
            conn.sendall(self.respond(request))
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        finally:
            conn.close()

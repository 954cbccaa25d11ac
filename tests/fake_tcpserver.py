"""A loopback tcpserver receiver for the tests: takes connections on one
port and keeps every line that comes (the calls "*<n>\t<text>" and the
keep-alive "**"). stop() closes it; start() listens on the same port again."""

import socket
import threading


def close_all(listener, connections):
    """Shuts and closes a listener and its connections. A shut listener
    wakes its accept; a closed one alone would keep taking connections into
    the kernel's queue."""
    for sock in [listener, *connections]:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()


class FakeTcpServer:
    def __init__(self, port=0):
        self.lines = []
        self._lock = threading.Lock()
        self.port = port
        self._listener = None
        self._open = []
        self.start()

    def start(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(8)
        self.port = listener.getsockname()[1]
        self._listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            self._open.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        for line in conn.makefile("rb"):
            with self._lock:
                self.lines.append(line.rstrip(b"\r\n").decode("utf-8", "replace"))

    def calls(self):
        with self._lock:
            return [line for line in self.lines if line != "**"]

    def keepalives(self):
        with self._lock:
            return self.lines.count("**")

    def stop(self):
        close_all(self._listener, self._open)
        self._open = []

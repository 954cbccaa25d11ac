"""A scripted peer on loopback: a listening socket on a free 127.0.0.1 port
and one thread that accepts connections one after another and hands each
to the subclass's `session(conn)`. A connection that fails (OSError, also
its time-out) ends only that session; `close()` stops the thread within
a second or so and closes the socket. Usable as a context manager."""

import socket
import threading


class LoopbackPeer:
    timeout = 10  # seconds of every read or write on a connection

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def session(self, conn):
        raise NotImplementedError

    def _serve(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(self.timeout)
                try:
                    self.session(conn)
                except OSError:
                    pass

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

"""A loopback plugin server for the tests, written from the plugin call
protocol: the client connects twice and names each connection by its first
line ("1" calls, "2" results). A call is the lines "*", slot, name,
argument 1, argument 2, "*"; a result the lines "*", slot, number and one
more line. "**" keeps a channel alive. answers maps a call name to the
number sent back; a name mapped to None gets no answer at all, one mapped
to (slot_of, number) gets number under the slot line slot_of(slot)."""

import socket
import threading

from fake_tcpserver import close_all


class FakePluginServer:
    def __init__(self, answers):
        self.answers = answers
        self.calls = []          # (slot, name, arg1, arg2)
        self._lock = threading.Lock()
        self._results = None     # the return connection
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._open = []
        self._stopped = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()
        threading.Thread(target=self._keep_alive, daemon=True).start()

    def _accept(self):
        while not self._stopped.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self._open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        lines = conn.makefile("rb")
        try:
            kind = lines.readline().strip()
            if kind == b"2":
                with self._lock:
                    self._results = conn
                return
            while True:
                line = lines.readline()
                if not line:
                    return
                if line.strip() != b"*":
                    continue
                slot, name, arg1, arg2, _end = (lines.readline().rstrip(b"\r\n").decode()
                                                for _ in range(5))
                with self._lock:
                    self.calls.append((int(slot), name, arg1, arg2))
                answer = self.answers.get(name)
                if isinstance(answer, tuple):
                    slot, answer = answer[0](int(slot)), answer[1]
                if answer is not None:
                    self._send(f"*\r\n{slot}\r\n{answer}\r\nend\r\n")
        except OSError:
            return

    def _send(self, text):
        with self._lock:
            if self._results:
                try:
                    self._results.sendall(text.encode())
                except OSError:
                    self._results = None

    def _keep_alive(self):
        while not self._stopped.wait(0.3):
            self._send("**\r\n")

    def names(self):
        with self._lock:
            return [c[1] for c in self.calls]

    def close(self):
        self._stopped.set()
        close_all(self._listener, self._open)

"""End-to-end harness: runs the real corvane binary on a temporary root.

`Workspace` makes a private directory (mkdtemp) holding the root, the
service registry and an empty settings file, and the environment that points
the binary at them (CORVANE_ROOT, CORVANE_SERVICE_DIR, CORVANE_SETTINGS), so
runs in parallel never share anything. `Server` starts the binary in the
foreground, waits for a file or a log line, stops it with SIGTERM and
collects its standard error. The binary is CORVANE_BIN, default
build/bin/corvane.
"""

import fcntl
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import corvane_root

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("CORVANE_BIN") or os.path.join(HERE, "..", "build", "bin", "corvane")


# Ports handed out by free_port stay reserved for the life of this process:
# a lock on a file named after the port, which other test processes (tests
# run in parallel) respect and which the kernel drops when the process ends.
_PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "corvane-test-ports")
_reserved_ports = {}


def _reserve(port):
    os.makedirs(_PORT_LOCK_DIR, exist_ok=True)
    fd = os.open(os.path.join(_PORT_LOCK_DIR, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _reserved_ports[port] = fd
    return True


def free_port(host="127.0.0.1"):
    """A loopback TCP port that was free a moment ago.

    Drawn at random below the kernel's ephemeral range: a port the kernel
    handed out for binding port 0 is soon reused for the outgoing
    connections of tests running in parallel, and the server would then
    find its port taken. No other test process is handed the same port
    while this one runs.
    """
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(200):
        port = random.randint(10000, max(10001, low - 1))
        if port in _reserved_ports or not _reserve(port):
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.05):
    """Polls predicate until it is true or timeout seconds passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def log_files_text(directory):
    """Every log file of one module's log directory, in name order, joined
    ("" when there is none)."""
    if not os.path.isdir(directory):
        return ""
    parts = []
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), errors="replace") as f:
            parts.append(f.read())
    return "".join(parts)


class Workspace:
    """A temporary directory with a root, a service registry and settings."""

    def __init__(self, spec=None, lay=True):
        self.dir = tempfile.mkdtemp(prefix="corvane_e2e_")
        self.root = os.path.join(self.dir, "root")
        self.services = os.path.join(self.dir, "services")
        self.settings = os.path.join(self.dir, "settings")
        self.spec = spec if spec is not None else corvane_root.RootSpec.demo(
            smtp_port=free_port(), pop3_port=free_port(), imap_port=free_port())
        open(self.settings, "w").close()
        if lay:
            corvane_root.lay_root(self.root, self.spec)

    def env(self, **overrides):
        """The binary's environment; an override of None removes the name."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("CORVANE_") and k != "MAIL_CMD_LINE"}
        env.update(CORVANE_ROOT=self.root, CORVANE_SERVICE_DIR=self.services,
                   CORVANE_SETTINGS=self.settings)
        for name, value in overrides.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def record_path(self, name="Corvane"):
        return os.path.join(self.services, name + ".service")

    def record(self, name="Corvane"):
        """The service record as a dict, None when there is none."""
        try:
            with open(self.record_path(name)) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return None
        return dict(line.split("=", 1) for line in lines if "=" in line)

    def run(self, *args, timeout=60, **env):
        """Runs the binary to its end; a CompletedProcess with text output."""
        return subprocess.run([BIN, *args], env=self.env(**env), capture_output=True,
                              text=True, timeout=timeout)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Server:
    """The binary running in the foreground on a workspace."""

    def __init__(self, workspace, *args, **env):
        self.ws = workspace
        self._err = tempfile.NamedTemporaryFile(mode="w+", prefix="stderr_", dir=workspace.dir,
                                                delete=False)
        self._err_path = self._err.name
        self.proc = subprocess.Popen([BIN, *args], env=workspace.env(**env),
                                     stdout=subprocess.DEVNULL, stderr=self._err)
        self.returncode = None

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def stderr(self):
        self._err.flush()
        with open(self._err_path) as f:
            return f.read()

    def wait_for_file(self, relative, timeout=15):
        """True when root/relative exists (and is not empty) within timeout."""
        path = self.ws.path(relative)
        return wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 0, timeout)

    def log_text(self, module="system"):
        """All of a module's log files under root/logs, joined."""
        return log_files_text(self.ws.path("logs", module))

    def wait_for_log(self, text, module="system", timeout=15):
        """True when a line of the module's log holds text within timeout."""
        return wait_until(lambda: text in self.log_text(module), timeout)

    def wait(self, timeout):
        """The exit status, or None when it still runs after timeout."""
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return self.returncode

    def stop(self, timeout=10, sig=signal.SIGTERM):
        """Sends sig and waits; the exit status, or None (then killed)."""
        if self.running():
            self.proc.send_signal(sig)
        code = self.wait(timeout)
        if code is None:
            self.kill()
        return code

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait()
        self.returncode = self.proc.returncode

    def close(self):
        self.kill()
        self._err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

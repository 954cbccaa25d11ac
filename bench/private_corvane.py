"""Corvane as the benchmarks run it: a private instance on a temporary root.

`Corvane` lays the root from a `corvane_root.RootSpec` (tests/corvane_root.py),
registers it with `--install` into a private service directory and starts
the binary in the foreground as the given user (`nobody` when the benchmark
runs as root), waiting for "Start all services successfully!". `Proc` keeps
any server process (Corvane, Dovecot) in the foreground with its standard
error in a file; `chown_tree` hands a tree to the user the servers run as.
Shared by pop3_bench.py, imap_bench.py, relay_bench.py and deliver_bench.py,
as tests/private_dovecot.py is shared by the tests.
"""

import os
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))

import corvane_root  # noqa: E402  (tests/ is put on the path above)
from harness import log_files_text, wait_until  # noqa: E402

STARTED = "Start all services successfully!"


def log(text):
    print(text, flush=True)


def chown_tree(path, user):
    if user is None:
        return
    for top, dirs, files in os.walk(path):
        os.chown(top, user.pw_uid, user.pw_gid)
        for name in files:
            os.chown(os.path.join(top, name), user.pw_uid, user.pw_gid)


class Proc:
    """A server process in the foreground; stderr kept in a file."""

    def __init__(self, name, argv, env, cwd, user, logdir):
        self.name = name
        self.err_path = os.path.join(logdir, name + ".stderr")
        self.err = open(self.err_path, "w")
        kwargs = {}
        if user is not None:
            kwargs.update(user=user.pw_uid, group=user.pw_gid, extra_groups=[])
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                                     stderr=self.err, **kwargs)
        self.pid = self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def stderr(self):
        self.err.flush()
        with open(self.err_path, errors="replace") as f:
            return f.read()[-4000:]

    def stop(self, timeout=20):
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


class Corvane:
    """A private Corvane under work/corvane: root, services and settings."""

    def __init__(self, binary, work, user, spec):
        self.binary = binary
        self.work = work
        self.user = user
        self.spec = spec
        self.root = os.path.join(work, "corvane", "root") + "/"
        self.services = os.path.join(work, "corvane", "services")
        self.settings = os.path.join(work, "corvane", "settings")
        self.proc = None

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env.update(CORVANE_ROOT=self.root, CORVANE_SERVICE_DIR=self.services,
                   CORVANE_SETTINGS=self.settings)
        return env

    def lay(self):
        """Lays the root its description names (a subclass may add files before start)."""
        corvane_root.lay_root(self.root, self.spec)

    def start(self):
        os.makedirs(self.services)
        open(self.settings, "w").close()
        self.lay()
        chown_tree(os.path.join(self.work, "corvane"), self.user)
        kwargs = {}
        if self.user is not None:
            kwargs.update(user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[])
        done = subprocess.run([self.binary, "--install"], env=self.env(), capture_output=True,
                              text=True, timeout=60, **kwargs)
        if done.returncode != 0:
            raise RuntimeError(f"corvane --install failed: {done.stdout}{done.stderr}")
        self.proc = Proc("corvane", [self.binary], self.env(), self.root, self.user, self.work)
        started = wait_until(lambda: STARTED in self.log_text() or not self.proc.running(), 30)
        if not started or not self.proc.running():
            raise RuntimeError("corvane did not start:\n" + self.proc.stderr()
                               + self.log_text()[-2000:])

    def log_text(self, module="system"):
        """Every log file of one module (system, sendmail, ...), joined."""
        return log_files_text(os.path.join(self.root, "logs", module))

    def stop(self):
        if self.proc:
            self.proc.stop()


def finish(work, keep, *servers):
    """Stops every server that was started (None for one that was not), then
    keeps or removes the run's directory."""
    for server in servers:
        if server is not None:
            server.stop()
    if keep:
        log(f"kept {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)

"""A private Dovecot on loopback, shared by the tests and the benchmarks that
run one: POP3 or IMAP only, one passwd-file of users, every directory under
the work directory given, run as the given user.

`DOVECOT_CONF` is the POP3 configuration; fill it with str.format(instance=,
work=, uid=, gid=, user=, group=, port=). `imap_conf(...)` (the same
arguments) is the IMAP one. `pop3s_conf(conf, crt, key)` turns a filled POP3
configuration into one that speaks TLS from the first byte on the same port
(pop3s) with that certificate; `make_certificate(directory, names)` makes a
self-signed one for the subjectAltName text given. `PrivateDovecot(messages)` lays its own
configuration, a passwd-file user and a Maildir holding the given message
bytes (in order, one file each, in "cur" so none is \\Recent), starts
`dovecot -F` on a free loopback port and stops the process it started; it
runs as "nobody" when the tests run as root (Dovecot will not serve mail as
root). `available()` says whether the binaries are installed (package
dovecot-imapd).
"""

import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness import free_port, wait_until

USER, PASSWORD = "diff", "diff-secret"

DOVECOT_CONF = """\
instance_name = {instance}
protocols = pop3
listen = 127.0.0.1
base_dir = {work}/run
state_dir = {work}/state
log_path = {work}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:{work}/mail/%u/Maildir
first_valid_uid = {uid}
first_valid_gid = {gid}
default_login_user = {user}
default_internal_user = {user}
default_internal_group = {group}
pop3_uidl_format = %08Xu%08Xv
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%n {work}/users
}}
userdb {{
  driver = passwd-file
  args = username_format=%n {work}/users
}}
service pop3-login {{
  chroot =
  user = {user}
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
service imap-urlauth-login {{
  chroot =
}}
service auth {{
  user = {user}
}}
service auth-worker {{
  user = {user}
}}
service stats {{
  user = {user}
}}
"""


def imap_conf(**fields):
    """DOVECOT_CONF for IMAP instead of POP3."""
    conf = DOVECOT_CONF.format(**fields)
    for pop3, imap in (("protocols = pop3", "protocols = imap"),
                       ("service pop3-login {", "service imap-login {"),
                       ("inet_listener pop3 {", "inet_listener imap {"),
                       ("inet_listener pop3s {", "inet_listener imaps {"),
                       ("pop3_uidl_format = %08Xu%08Xv\n", "")):
        assert pop3 in conf, pop3
        conf = conf.replace(pop3, imap)
    return conf


def pop3s_conf(conf, crt, key):
    """A filled DOVECOT_CONF whose port speaks TLS from the first byte."""
    for plain, tls in (("ssl = no\n", f"ssl = required\nssl_cert = <{crt}\nssl_key = <{key}\n"),
                       ("  inet_listener pop3 {\n    address = 127.0.0.1\n    port = ",
                        "  inet_listener pop3s {\n    ssl = yes\n    address = 127.0.0.1\n"
                        "    port = "),
                       ("  inet_listener pop3s {\n    port = 0\n",
                        "  inet_listener pop3 {\n    port = 0\n")):
        assert plain in conf, plain
        conf = conf.replace(plain, tls)
    return conf


def make_certificate(directory, names="IP:127.0.0.1,DNS:localhost"):
    """A self-signed certificate for the subjectAltName text names: the paths
    of its certificate (also what a client is told to trust) and its key."""
    crt, key = os.path.join(directory, "pop3s.crt"), os.path.join(directory, "pop3s.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=corvane test", "-addext", f"subjectAltName={names}",
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    return crt, key


def available():
    return os.path.exists("/usr/sbin/dovecot") and os.path.exists("/usr/lib/dovecot/imap")


class PrivateDovecot:
    def __init__(self, messages):
        self.user = pwd.getpwnam("nobody") if os.geteuid() == 0 else pwd.getpwuid(os.getuid())
        self.dir = tempfile.mkdtemp(prefix="corvane_dovecot_")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.proc = None
        maildir = os.path.join(self.dir, "mail", USER, "Maildir")
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(maildir, sub))
        os.makedirs(os.path.join(self.dir, "run"))
        os.makedirs(os.path.join(self.dir, "state"))
        stamp = int(time.time()) - len(messages)
        for n, data in enumerate(messages):
            # Ascending names and times: Dovecot numbers them in this order.
            name = f"{stamp + n}.M{n:06d}P1.diff:2,"
            path = os.path.join(maildir, "cur", name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (stamp + n, stamp + n))
        home = os.path.join(self.dir, "mail", USER)
        with open(os.path.join(self.dir, "users"), "w") as f:
            f.write(f"{USER}:{{PLAIN}}{PASSWORD}:{self.user.pw_uid}:{self.user.pw_gid}::{home}::\n")
        group = grp.getgrgid(self.user.pw_gid).gr_name
        self.conf = os.path.join(self.dir, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(imap_conf(instance=f"corvane-diff{os.getpid()}", work=self.dir,
                              uid=self.user.pw_uid, gid=self.user.pw_gid,
                              user=self.user.pw_name, group=group, port=self.port))
        for top, dirs, files in os.walk(self.dir):
            os.chown(top, self.user.pw_uid, self.user.pw_gid)
            for name in files:
                os.chown(os.path.join(top, name), self.user.pw_uid, self.user.pw_gid)

    def start(self):
        kwargs = {}
        if os.geteuid() == 0:
            kwargs.update(user=self.user.pw_uid, group=self.user.pw_gid, extra_groups=[])
        self.err = open(os.path.join(self.dir, "stderr"), "w")
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.conf],
                                     cwd=self.dir, stdout=subprocess.DEVNULL, stderr=self.err,
                                     **kwargs)
        def greets():
            if self.proc.poll() is not None:
                return True
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    return s.recv(100).startswith(b"* OK")
            except OSError:
                return False

        if not wait_until(greets, 30) or self.proc.poll() is not None:
            raise RuntimeError("dovecot did not start:\n" + self.log_text())
        return self

    def log_text(self):
        out = []
        for name in ("stderr", "dovecot.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    out.append(f.read()[-3000:])
            except FileNotFoundError:
                pass
        return "\n".join(out)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

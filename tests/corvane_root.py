"""Lays out a Corvane root directory for tests and the demo.

A root is made by a list of layers, each a function (root, spec) that adds
its part: the work directories first, then whatever a module needs (its
configuration files, the domain's and accounts' files). A module that gets
its files adds a layer with `@layer`; `lay_root` runs them all in order.

Run as a script, `python3 tests/corvane_root.py DIR` lays the demo root
that scripts/demo.sh starts the server on: domain demo.test, account demo
with password demo, a self-signed certificate made by openssl, SMTP on
127.0.0.1:2525 and with TLS on connect on 4465, POP3 with STLS on 1110,
XMPP (plain streams) on 5222.
"""

import base64
import os
import quopri
import subprocess
import sys
from dataclasses import dataclass, field

# Directories every root has; set-up creates the rest itself.
ROOT_DIRS = ("conf", "logs", "spool", "temp", "locks", "control")


@dataclass
class Account:
    name: str
    password: str
    # module.xml switches, such as {"disable_pop3_delete": True}.
    module: dict = field(default_factory=dict)


@dataclass
class Domain:
    name: str
    accounts: list = field(default_factory=list)


@dataclass
class RootSpec:
    """What a root holds: its domains and the loopback ports to listen on."""

    domains: list = field(default_factory=list)
    host: str = "127.0.0.1"
    smtp_port: int = 2525
    pop3_port: int = 1110
    imap_port: int = 1143
    # Extra SMTPSERVER keys of server.xml (name -> text).
    smtp_settings: dict = field(default_factory=dict)
    pop3s_port: int = 0  # a POP3 listener with TLS on connect, 0 for none
    # Extra POP3SERVER keys of server.xml, such as {"POP3_USE_SSL": "TRUE"}.
    pop3_settings: dict = field(default_factory=dict)
    # Extra IMAP4SERVER keys of server.xml, such as {"IMAP4_USE_SSL": "TRUE"}.
    imap_settings: dict = field(default_factory=dict)
    # GENERAL keys of server.xml, such as {"SYS_LOG_USERACTION": "true"}.
    general_settings: dict = field(default_factory=dict)
    # Extra SENDMAIL keys of server.xml (name -> text, which may be XML).
    sendmail_settings: dict = field(default_factory=dict)

    # CTRL keys of server.xml. Without CTRL_PORT the control server takes a
    # port the kernel picks, so parallel servers never meet on 9870.
    ctrl_settings: dict = field(default_factory=dict)
    # DISTRIBUTE keys of server.xml (the node links stay off without them).
    distribute_settings: dict = field(default_factory=dict)

    smtps_port: int = 0  # an SMTP listener with TLS on connect, 0 for none
    xmpp_port: int = 0  # the XMPP client listener, 0 for none (the service is off)
    # Extra XMPP keys of server.xml, such as {"XMPP_C2S_LOG_SESSION": "TRUE"}.
    xmpp_settings: dict = field(default_factory=dict)
    # A self-signed certificate for the first domain, made by openssl, and
    # conf/sslcert.xml naming it.
    certificate: bool = False

    @classmethod
    def demo(cls, **ports):
        return cls(domains=[Domain("demo.test",
                                   [Account("demo", "demo", {"enable_xmpp": True})])], **ports)

    @classmethod
    def demo_with_tls(cls, **ports):
        """The root scripts/demo.sh lays (the README's demo): POP3 offers
        STLS, SMTP also takes TLS on connect, with a certificate of its own."""
        values = dict(smtps_port=4465, certificate=True,
                      pop3_settings={"POP3_USE_SSL": "TRUE"})
        values.update(ports)
        return cls.demo(**values)


LAYERS = []


def layer(function):
    """Registers a function (root, spec) that adds its files to a root."""
    LAYERS.append(function)
    return function


@layer
def work_directories(root, spec):
    for name in ROOT_DIRS:
        os.makedirs(os.path.join(root, name), exist_ok=True)


def write(root, relative, text):
    """Writes a file of the root, making its directory."""
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def listeners_xml(element, host, port):
    return (f"<{element}><LISTENER><IP>{host}</IP><PORT>{port}</PORT></LISTENER>"
            f"</{element}>")


def settings_xml(settings):
    return "".join(f"<{name}>{value}</{name}>" for name, value in settings.items())


def pop3_server_xml(spec):
    """The POP3SERVER section: its listeners (one with TLS on connect when
    pop3s_port is set), a small pool, and the root spec's extra keys."""
    listeners = f"<LISTENER><IP>{spec.host}</IP><PORT>{spec.pop3_port}</PORT></LISTENER>"
    if spec.pop3s_port:
        listeners += (f"<LISTENER><IP>{spec.host}</IP><PORT>{spec.pop3s_port}</PORT>"
                      "<SSL>TRUE</SSL></LISTENER>")
    settings = {"MAX_POP3_THREADS": "16", **spec.pop3_settings}
    return (f"<POP3SERVER><POP3_LISTENERS>{listeners}</POP3_LISTENERS>"
            f"{settings_xml(settings)}</POP3SERVER>")


def xmpp_xml(spec):
    """The XMPP section: the client listener and a small pool when xmpp_port
    is set, and the root spec's extra keys."""
    if not spec.xmpp_port:
        return ""
    settings = {"XMPP_C2S_ENABLE": "TRUE", "XMPP_C2S_MAX_THREADS": "4", **spec.xmpp_settings}
    return (f"<XMPP>{listeners_xml('XMPP_C2S_LISTENERS', spec.host, spec.xmpp_port)}"
            f"{settings_xml(settings)}</XMPP>")


def smtp_listeners_xml(spec):
    """The SMTP listener, and one with TLS on connect when smtps_port is set."""
    listeners = f"<LISTENER><IP>{spec.host}</IP><PORT>{spec.smtp_port}</PORT></LISTENER>"
    if spec.smtps_port:
        listeners += (f"<LISTENER><IP>{spec.host}</IP><PORT>{spec.smtps_port}</PORT>"
                      "<SSL>TRUE</SSL></LISTENER>")
    return f"<SMTP_LISTENERS>{listeners}</SMTP_LISTENERS>"


@layer
def server_xml(root, spec):
    """conf/server.xml: each protocol listens on the root spec's loopback port.
    The pools are small: the defaults start about a thousand workers per
    protocol, and a parallel test run starts dozens of servers at once."""
    smtp_settings = {"MAX_SMTP_THREADS": "32", **spec.smtp_settings}
    write(root, "conf/server.xml",
          "<CORVANE>\n"
          f"  <GENERAL>{settings_xml(spec.general_settings)}</GENERAL>\n"
          f"  <SMTPSERVER>{smtp_listeners_xml(spec)}"
          f"{settings_xml(smtp_settings)}</SMTPSERVER>\n"
          f"  {pop3_server_xml(spec)}\n"
          f"  <SENDMAIL>{settings_xml(spec.sendmail_settings)}</SENDMAIL>\n"
          f"  <IMAP4SERVER>{listeners_xml('IMAP4_LISTENERS', spec.host, spec.imap_port)}"
          f"{settings_xml({'MAX_IMAP4_THREADS': '16', **spec.imap_settings})}</IMAP4SERVER>\n"
          f"  <CTRL>{settings_xml({'CTRL_PORT': '0', **spec.ctrl_settings})}</CTRL>\n"
          f"  {xmpp_xml(spec)}\n"
          f"  <DISTRIBUTE>{settings_xml(spec.distribute_settings)}</DISTRIBUTE>\n"
          "</CORVANE>\n")


def stored_password(password):
    """The form account.xml keeps a password in: base64, then quoted-printable."""
    encoded = base64.b64encode(password.encode("utf-8"))
    return quopri.encodestring(encoded).decode("ascii")


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


@layer
def directories(root, spec):
    """conf/domains.xml (the first domain is the default; STATE 1: enabled,
    which logins require) and, per account,
    accounts/<domain>/<user>/ with account.xml, module.xml and an empty
    Maildir (tmp, new, cur)."""
    lines = []
    for i, d in enumerate(spec.domains):
        default = ' DEFAULT="TRUE"' if i == 0 else ""
        lines.append(f'  <domain NAME="{d.name}" HELODOMAIN="{d.name}" STATE="1"{default}/>\n')
    domains = "".join(lines)
    write(root, "conf/domains.xml", f"<domains>\n{domains}</domains>\n")
    for domain in spec.domains:
        for account in domain.accounts:
            home = os.path.join("accounts", domain.name.lower(), account.name.lower())
            write(root, os.path.join(home, "account.xml"),
                  '<?xml version="1.0" encoding="UTF-8"?>\n<user>\n'
                  f"  <general><username>{xml_text(account.name)}</username>"
                  f"<realname>{xml_text(account.name)}</realname>"
                  f"<password>{stored_password(account.password)}</password>"
                  "<usertype>U</usertype></general>\n"
                  "  <services><enable>true</enable><enable_smtp>true</enable_smtp>"
                  "<enable_pop3>true</enable_pop3><enable_imap4>true</enable_imap4>"
                  "</services>\n"
                  "  <mailbox><max_mailbox_size>-1</max_mailbox_size>"
                  "<max_mailbox_msgs>-1</max_mailbox_msgs></mailbox>\n"
                  "</user>\n")
            flags = "".join(f"<{k}>{'true' if v is True else v}</{k}>"
                            for k, v in account.module.items())
            write(root, os.path.join(home, "module.xml"), f"<module>{flags}</module>\n")
            for sub in ("tmp", "new", "cur"):
                os.makedirs(os.path.join(root, home, "Maildir", sub), exist_ok=True)


def make_certificate(root, domain, name="demo"):
    """A self-signed certificate for 127.0.0.1 and localhost made by openssl:
    conf/cert/<name>.crt (what clients trust), conf/cert/<name>.pem (the
    certificate and its key, readable by its owner alone) and
    conf/sslcert.xml naming it for domain. An existing one is kept. Returns
    the .crt path."""
    cert_dir = os.path.join(root, "conf", "cert")
    crt, pem = os.path.join(cert_dir, name + ".crt"), os.path.join(cert_dir, name + ".pem")
    if not os.path.exists(pem):
        os.makedirs(cert_dir, exist_ok=True)
        key = pem + ".key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                        "825", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", key, "-out", crt], check=True, capture_output=True)
        fd = os.open(pem + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as out, open(crt) as c, open(key) as k:
            out.write(c.read() + k.read())
        os.replace(pem + ".new", pem)
        os.remove(key)
    write(root, "conf/sslcert.xml",
          "<sslcert>\n"
          f"  <cert><domain>{domain}</domain><x509pem>{name}.pem</x509pem></cert>\n"
          "</sslcert>\n")
    return crt


@layer
def certificate(root, spec):
    """conf/cert and conf/sslcert.xml when the root spec asks for them."""
    if spec.certificate and spec.domains:
        make_certificate(root, spec.domains[0].name)


def lay_root(root, spec=None):
    """Creates root (when missing) and runs every layer on it. Returns root."""
    spec = spec if spec is not None else RootSpec.demo()
    os.makedirs(root, exist_ok=True)
    for function in LAYERS:
        function(root, spec)
    return root


def main(argv):
    if len(argv) != 2:
        print("usage: corvane_root.py DIR", file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    lay_root(root, RootSpec.demo_with_tls(xmpp_port=5222))
    print(root)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""TLS certificates at start-up: conf/sslcert.xml entries whose PEM file
is missing or holds a key of another certificate are logged and left out,
and the server starts all the same."""

import os
import shutil
import subprocess

import pytest

from harness import Server, Workspace


def make_key_pair(directory, name):
    base = os.path.join(directory, name)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=" + name,
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", base + ".key", "-out", base + ".crt"],
        check=True, capture_output=True)
    with open(base + ".crt") as c, open(base + ".key") as k:
        return c.read(), k.read()


@pytest.fixture
def ws():
    if not shutil.which("openssl"):
        pytest.skip("openssl tool not available")
    with Workspace() as workspace:
        yield workspace


def write_certs(ws, xml):
    cert_dir = ws.path("conf", "cert")
    os.makedirs(cert_dir, exist_ok=True)
    a_crt, a_key = make_key_pair(ws.dir, "a")
    _, b_key = make_key_pair(ws.dir, "b")
    files = {"good.pem": a_crt + a_key, "mismatch.pem": a_crt + b_key, "nokey.pem": a_crt}
    for name, text in files.items():
        with open(os.path.join(cert_dir, name), "w") as f:
            f.write(text)
    with open(ws.path("conf", "sslcert.xml"), "w") as f:
        f.write(xml)


def test_bad_certificates_are_logged_and_the_server_starts(ws):
    write_certs(ws, "<sslcert>"
                    "<cert><domain>good.test</domain><x509pem>good.pem</x509pem></cert>"
                    "<cert><domain>mismatch.test</domain><x509pem>mismatch.pem</x509pem></cert>"
                    "<cert><domain>nokey.test</domain><x509pem>nokey.pem</x509pem></cert>"
                    "<cert><domain>missing.test</domain><x509pem>missing.pem</x509pem></cert>"
                    "</sslcert>")
    with Server(ws) as server:
        assert server.wait_for_log("Start all services successfully!"), server.stderr()
        log = server.log_text()
        assert "Starting to load ssl configure" in log
        mismatch = "[1203]\tPrivate key does not match the certificate, ssl support is disabled"
        assert log.count(mismatch) == 2, log
        missing = os.path.join(ws.root, "conf", "cert", "missing.pem")
        assert f"Error reading certificate file: {missing}, ssl support is disabled" in log
        assert server.stop() == 0


def test_broken_sslcert_xml_does_not_stop_the_start(ws):
    write_certs(ws, "<sslcert><cert><domain>good.test</domain>")
    with Server(ws) as server:
        assert server.wait_for_log("Start all services successfully!"), server.stderr()
        assert server.wait_for_log("Error in sslcert.xml file(", module="pop3agent")
        assert server.stop() == 0

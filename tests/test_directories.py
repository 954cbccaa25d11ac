"""Directories at start-up: the server started on a root with domains.xml,
two accounts and the directory files loads them in the start-up order,
and a damaged file is logged without stopping the start."""

import os

import corvane_root
from harness import Server, Workspace, free_port

SETUP_LINES = [
    "Starting to load configure",
    "Starting to load domain info",
    "Starting to load domains blacklist and whitelist",
    "Starting to load virtual domains info",
    "Starting to load alias info",
    "Starting to load organization info",
    "Start all services successfully!",
]


def two_account_spec():
    spec = corvane_root.RootSpec.demo(smtp_port=free_port(), pop3_port=free_port(),
                                      imap_port=free_port())
    spec.domains[0].accounts.append(corvane_root.Account("second", "pass2"))
    return spec


def test_setup_loads_the_directories_in_order():
    with Workspace(two_account_spec()) as ws:
        assert os.path.isfile(ws.path("accounts", "demo.test", "second", "account.xml"))
        corvane_root.write(ws.root, "conf/alias.xml",
                           '<aliases><alias name="info@demo.test" useraccount="demo@demo.test"/>'
                           "</aliases>")
        corvane_root.write(ws.root, "conf/organization.xml",
                           '<organization><enterprise id="e" name="E"/></organization>')
        # A damaged file is reported and the start goes on.
        corvane_root.write(ws.root, "conf/virtualdomains.xml", "<virtualdomains><domain>")
        with Server(ws) as server:
            assert server.wait_for_log("Start all services successfully!"), server.stderr()
            log = server.log_text()
            positions = [log.index(line) for line in SETUP_LINES]
            assert positions == sorted(positions)
            assert "Error in virtualdomains.xml file(" in log
            assert "pass2" not in log
            assert server.stop() == 0

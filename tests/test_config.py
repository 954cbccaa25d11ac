"""server.xml end to end: the set-up step reads it, a broken file ends the
start with the reason on standard error, and incomplete auth-centre settings
stop the start."""

import os

import pytest

from harness import Server, Workspace


@pytest.fixture
def ws():
    with Workspace() as workspace:
        yield workspace


def write_server_xml(ws, text):
    with open(ws.path("conf", "server.xml"), "w") as f:
        f.write(text)


@pytest.mark.parametrize("level, later_line_written", [("MESSAGE", True), ("ERROR", False)])
def test_setup_reads_server_xml_and_applies_it(ws, level, later_line_written):
    # LOG_LEVEL takes effect as soon as the file is read: level-2 lines after
    # the configuration step are dropped at ERROR.
    with open(ws.path("conf", "server.xml")) as f:
        text = f.read()
    write_server_xml(ws, text.replace("<CORVANE>", f"<CORVANE><GENERAL><LOG_LEVEL>{level}"
                                                   "</LOG_LEVEL></GENERAL>"))
    with Server(ws) as server:
        assert server.wait_for_log("Starting to load configure")
        assert server.wait_for_log("setup global lock resource", timeout=5) == later_line_written
        assert "Error in ServerConfig file" not in server.log_text()
        server.stop()


def test_broken_server_xml_ends_the_start_and_logs_no_secret(ws):
    """At start there are no earlier settings to keep: a server.xml that does
    not parse ends the start, with the file, the parser's error and line on
    standard error, and listens nowhere (not on the default ports)."""
    write_server_xml(ws, "<CORVANE><CTRL><CTRL_PASSWORD>c2VjcmV0</CTRL_PASSWORD></CORVANE>")
    with Server(ws) as server:
        path = os.path.join(ws.root, "conf", "server.xml")
        assert server.wait(timeout=30) not in (None, 0)
        assert f"Error in ServerConfig file({path}): " in server.log_text()
        assert f"{path}: XML_ERROR_MISMATCHED_ELEMENT at line 1" in server.stderr()
        for text in (server.log_text(), server.stderr()):
            assert "c2VjcmV0" not in text and "secret" not in text
        assert "Start all services successfully!" not in server.log_text()


def test_authcenter_without_host_stops_the_start(ws):
    write_server_xml(ws, "<CORVANE><GENERAL><USER_AUTH_TYPE>AUTHCENTER</USER_AUTH_TYPE>"
                         "</GENERAL></CORVANE>")
    with Server(ws) as server:
        assert server.wait(30) not in (None, 0)
        assert ("You set the auth type to AUTHCENTER, so you must set AUTHCENTER properties!"
                in server.log_text())

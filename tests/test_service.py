"""The service host end to end: install and remove, failed starts, the
single-instance lock, the process-id file and the stop by signal."""

import fcntl
import os
import shutil
import signal
import socket
import time

import pytest

import corvane_root
from harness import Server, Workspace, free_port, wait_until

DISPLAY = "Corvane Server(4.3.0)"


@pytest.fixture
def ws():
    with Workspace() as workspace:
        yield workspace


def usage_lines(program):
    return (f"{program} --install          = Install the service\n"
            f"{program} --remove           = Remove the service\n"
            "\nStartServiceCtrlDispatcher being called.\n"
            "This may take several seconds.  Please wait.\n")


def siglock_is_held(root):
    """True when another process holds a lock on root/siglock."""
    with open(os.path.join(root, "siglock"), "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


def test_install_and_remove_manage_the_record(ws):
    from harness import BIN
    done = ws.run("--install")
    assert (done.returncode, done.stdout) == (0, f"{DISPLAY} installed.\n")
    record = ws.record()
    assert record["name"] == "Corvane"
    assert record["display_name"] == DISPLAY
    assert record["binary_path"] == os.path.join(os.path.dirname(os.path.realpath(BIN)), "corvane")
    assert (record["start_type"], record["service_type"], record["dependencies"]) == ("3", "16", "Tcpip")
    assert record["state"] == "1"

    with open(ws.record_path()) as f:
        before = f.read()
    again = ws.run("--install")
    assert again.stdout.startswith("CreateService failed - ")
    assert "already exists" in again.stdout
    assert again.returncode != 0
    with open(ws.record_path()) as f:
        assert f.read() == before

    removed = ws.run("--remove")
    assert (removed.returncode, removed.stdout) == (0, f"{DISPLAY} removed.\n")
    assert ws.record() is None
    missing = ws.run("--remove")
    assert missing.stdout.startswith("OpenService failed - ")
    assert missing.returncode != 0


@pytest.mark.parametrize("argument", ["--INSTALL", "--Remove", "install", "-remove"])
def test_other_arguments_run_as_the_service(argument):
    # Without a root the service start fails at once, after the usage lines.
    with Workspace(lay=False) as ws:
        from harness import BIN
        done = ws.run(argument, CORVANE_ROOT=None)
        assert done.stdout == usage_lines(BIN)
        assert "CORVANE_ROOT was not set" in done.stderr
        assert done.returncode != 0
        assert ws.record() is None


@pytest.mark.parametrize("root_env, expected, code", [
    (None, "start failed (exit status 1): CORVANE_ROOT was not set", 1),
    ("missing", "start failed (exit status 8): Mail root path not found: {root}", 8),
    ("", "start failed (exit status 8): Mail root path not found: CORVANE_ROOT is empty", 8),
])
def test_failed_start_creates_nothing(root_env, expected, code):
    with Workspace(lay=False) as ws:
        assert ws.run("--install").returncode == 0
        if root_env:
            root_env = os.path.join(ws.dir, root_env)
        before = sorted(os.listdir(ws.dir))
        done = ws.run(CORVANE_ROOT=root_env)
        assert expected.format(root=root_env) in done.stderr, done.stderr
        assert "error: 0" not in done.stderr
        assert done.returncode == code
        assert sorted(os.listdir(ws.dir)) == before
        # The record tells the failure too.
        record = ws.record()
        assert (record["state"], record["pid"]) == ("1", "0")
        assert (record["win32_exit_code"], record["service_exit_code"]) == ("1066", str(code))


def test_running_server_holds_lock_and_stops_on_sigterm(ws):
    assert ws.run("--install").returncode == 0
    with Server(ws) as server:
        assert server.wait_for_file("control/.processid")
        with open(ws.path("control", ".processid"), "rb") as f:
            assert f.read() == str(server.pid).encode()
        assert siglock_is_held(ws.root)
        assert wait_until(lambda: ws.record()["state"] == "4", 10)
        assert ws.record()["pid"] == str(server.pid)
        assert server.wait_for_log("Start all services successfully!")
        log = server.log_text()
        assert "[900]\tStarting Corvane 4.3.0" in log
        assert log.index("Starting to load configure") < log.index("Starting to check port")

        # An interrogation re-reports and changes nothing.
        server.proc.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        assert server.running()
        assert (ws.record()["state"], ws.record()["check_point"]) == ("4", "0")

        started = time.monotonic()
        assert server.stop(timeout=6) == 0, server.stderr()
        assert time.monotonic() - started < 6
        assert server.wait_for_log("start to shutdown all services ...", timeout=1)
        assert (ws.record()["state"], ws.record()["pid"]) == ("1", "0")
        assert not siglock_is_held(ws.root)


def test_start_empties_work_directories_without_following_links(ws):
    outside = os.path.join(ws.dir, "outside")
    os.makedirs(outside)
    open(os.path.join(outside, "keep"), "w").close()
    for rel in ("temp/old.tmp", "locks/pop3/user.lock", "control/.shutdown"):
        os.makedirs(ws.path(os.path.dirname(rel)), exist_ok=True)
        open(ws.path(rel), "w").close()
    os.symlink(outside, ws.path("temp", "link"))
    with Server(ws) as server:
        assert server.wait_for_file("control/.processid")
        assert os.listdir(ws.path("temp")) == []
        assert os.listdir(ws.path("locks", "pop3")) == []
        assert os.listdir(ws.path("control")) == [".processid"]
        assert os.path.exists(os.path.join(outside, "keep"))
        assert server.stop() == 0


@pytest.mark.parametrize("linked", ["control", "locks"])
def test_linked_work_directory_stops_the_start(ws, linked):
    outside = os.path.join(ws.dir, "outside")
    os.makedirs(os.path.join(outside, "inout"))
    open(os.path.join(outside, "keep"), "w").close()
    os.rmdir(ws.path(linked))
    os.symlink(outside, ws.path(linked))
    done = ws.run()
    assert done.returncode == 1
    assert (f"start failed (exit status 1): Unable to create directory: "
            f"{ws.root}/{linked} (a symbolic link)") in done.stderr, done.stderr
    assert sorted(os.listdir(outside)) == ["inout", "keep"]


def test_second_instance_leaves_the_first_untouched(ws):
    with Server(ws) as first:
        assert first.wait_for_file("control/.processid")
        # Files the running server owns; a second start must not empty them.
        for rel in ("temp/in-use.tmp", "locks/smtp/session.lock"):
            os.makedirs(ws.path(os.path.dirname(rel)), exist_ok=True)
            open(ws.path(rel), "w").close()
        with Server(ws) as second:
            code = second.wait(timeout=40)
            assert code is not None and code != 0
            assert "Server already running" in second.stderr()
        assert first.running()
        with open(ws.path("control", ".processid")) as f:
            assert f.read() == str(first.pid)
        assert os.path.exists(ws.path("temp", "in-use.tmp"))
        assert os.path.exists(ws.path("locks", "smtp", "session.lock"))
        assert first.stop() == 0


def test_remove_stops_the_running_service(ws):
    assert ws.run("--install").returncode == 0
    with Server(ws) as server:
        assert wait_until(lambda: ws.record()["state"] == "4", 10)
        done = ws.run("--remove", timeout=30)
        assert done.stdout.startswith(f"Stopping {DISPLAY}.")
        assert done.stdout.endswith(f"\n{DISPLAY} stopped.\n{DISPLAY} removed.\n")
        assert done.returncode == 0
        assert server.wait(timeout=6) == 0
        assert ws.record() is None


@pytest.mark.parametrize("single_port, service, code, blanks", [
    (False, "SMTP", 981, "  "),   # listener entry with its own address
    (True, "IMAP4", 985, " "),    # IMAP4_PORT in server.xml: probed on 127.0.0.1
])
def test_taken_listen_port_fails_the_start(ws, single_port, service, code, blanks):
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    holder.listen(8)
    port = holder.getsockname()[1]
    if single_port:
        corvane_root.write(ws.root, "conf/server.xml",
                           f"<CORVANE><IMAP4SERVER><IMAP4_PORT>{port}</IMAP4_PORT>"
                           "</IMAP4SERVER></CORVANE>")
    else:
        ws.spec.smtp_port = port
        corvane_root.server_xml(ws.root, ws.spec)
    try:
        with Server(ws) as server:
            assert server.wait(timeout=30) == 1
            line = (f"[{code}]\t{service} Service IP:PORT(127.0.0.1:{port}) "
                    f"already was bind{blanks}or fail to create")
            assert line in server.log_text()
            assert "Start all services successfully!" not in server.log_text()
            assert (f"start failed (exit status 1): Socket bind error: {service} listen "
                    f"address 127.0.0.1:{port} is taken") in server.stderr(), server.stderr()
    finally:
        holder.close()


def test_empty_root_directory_starts(ws):
    """Set-up makes the directories it needs under an existing root; here the
    root holds only its server.xml (the defaults would listen on port 25)."""
    for name in sorted(os.listdir(ws.root)):
        if name != "conf":
            shutil.rmtree(ws.path(name))
    for name in os.listdir(ws.path("conf")):
        if name != "server.xml":
            os.remove(ws.path("conf", name))
    with Server(ws) as server:
        assert server.wait_for_log("Start all services successfully!"), server.stderr()
        for made in ("logs", "spool/message", "spool/distribute", "temp", "locks/pop3",
                     "locks/inout", "control", "logs/java"):
            assert os.path.isdir(ws.path(made)), made
        assert server.stop() == 0


@pytest.mark.parametrize("name, prepare, status, says", [
    ("a file where a directory belongs",
     lambda ws: (shutil.rmtree(ws.path("spool")), open(ws.path("spool"), "w").close()),
     1, "Unable to create directory: {root}/spool (not a directory)"),
    ("server.xml that does not parse",
     lambda ws: corvane_root.write(ws.root, "conf/server.xml",
                                   "<CORVANE>\n<SMTPSERVER>\n</CORVANE>\n"),
     20, "Invalid file structure: {root}/conf/server.xml: XML_ERROR_MISMATCHED_ELEMENT at line 2"),
])
def test_failed_start_says_why_on_stderr(ws, name, prepare, status, says):
    prepare(ws)
    with Server(ws) as server:
        assert server.wait(timeout=30) == status, server.stderr()
        stderr = server.stderr()
        assert f"start failed (exit status {status}): " + says.format(root=ws.root) in stderr, stderr
        assert "error: 0" not in stderr
        assert not os.path.exists(ws.path("logs", "system")) or \
            "Start all services successfully!" not in server.log_text()

"""The tray control panel end to end: lamplet_qz under Xvfb with trayer as
the notification area, starting and stopping a corvane registered through
`corvane --install` on a temporary root, and a stand-in web-mail service.

The panel writes what it shows to standard error (LAMPLET_QZ_TRACE); the
test drives it with xdotool and X client messages like a user would, and
keeps screenshots of both languages in build/test-artifacts/."""

import ctypes
import os
import queue
import shutil
import signal
import stat
import subprocess
import threading
import time

import pytest

from harness import BIN, Workspace, wait_until

PANEL = os.path.join(os.path.dirname(os.path.realpath(BIN)), "lamplet_qz")
ARTIFACTS = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(BIN))),
                         "test-artifacts")
WEBMAIL = "Corvane_Web(Tomcat6)"

pytestmark = pytest.mark.skipif(
    not all(shutil.which(p) for p in ("Xvfb", "trayer", "xdotool", "import")),
    reason="Xvfb, trayer, xdotool and imagemagick are needed")


STANDIN = r"""#!/bin/sh
rec="$CORVANE_SERVICE_DIR/Corvane_Web(Tomcat6).service"
i=0
while ! grep -q "^pid=$$\$" "$rec" && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
sed -e 's/^state=.*/state=4/' -e 's/^controls_accepted=.*/controls_accepted=5/' "$rec" > "$rec.tmp"
mv "$rec.tmp" "$rec"
trap 'exit 0' TERM
sleep 600 &
wait
"""


class Display:
    """A private X server with trayer docked at its top right."""

    def __init__(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
             "--width", "100", "--height", "40"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: self.windows("--class", "trayer"), 30), "trayer did not start"

    def x(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True,
                              text=True, timeout=10).stdout

    def windows(self, *search):
        return self.x("search", "--onlyvisible", *search).split()

    def geometry(self, window):
        out = self.x("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, x, y, repeat=1):
        self.x("mousemove", "--sync", str(x), str(y))
        self.x("click", "--repeat", str(repeat), "--delay", "60", "1")

    def shot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        subprocess.run(["import", "-display", self.name, "-window", "root",
                        os.path.join(ARTIFACTS, name)], check=True, timeout=20)

    def send_delete(self, window):
        """The close box: a WM_DELETE_WINDOW message, as a window manager sends."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 16)]

        dpy = x11.XOpenDisplay(self.name.encode())
        assert dpy
        ev = ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = int(window)
        ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
        x11.XCloseDisplay(dpy)

    def close(self):
        for p in (self.trayer, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class Panel:
    """lamplet_qz with its trace lines collected as they come."""

    def __init__(self, display, env, lang):
        self.display = display
        self.lines = queue.Queue()
        self.seen = []
        self.last_view = None
        env = dict(env, DISPLAY=display.name, LANG=lang, LAMPLET_QZ_TRACE="1")
        if "ASAN_OPTIONS" in env:
            # Under the sanitized build the toolkit's own allocations kept
            # until exit are not leaks of ours; the panel's logic is checked
            # for leaks by its unit tests.
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        self.proc = subprocess.Popen(
            [PANEL], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.put(line.rstrip("\n"))

    def _next(self, deadline):
        """The next trace line before deadline, or None."""
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            line = self.lines.get(timeout=left)
        except queue.Empty:
            return None
        self.seen.append(line)
        if line.startswith("view "):
            self.last_view = line
        return line

    def expect(self, text, timeout=15):
        """Waits for a new trace line containing text; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            line = self._next(deadline)
            if line is None:
                if time.monotonic() >= deadline:
                    raise AssertionError(f"no {text!r} within {timeout} s; saw {self.seen[-8:]}")
                continue
            if text in line:
                return line

    def view(self, text, timeout=15):
        """Waits until what the window shows (its last view line) contains
        text; returns that line. The panel writes a view only when it
        changes, so one seen while a message box was open still counts."""
        deadline = time.monotonic() + timeout
        while not (self.last_view and text in self.last_view):
            if self._next(deadline) is None and time.monotonic() >= deadline:
                raise AssertionError(f"view {text!r} not within {timeout} s; saw {self.seen[-8:]}")
        return self.last_view

    def window(self):
        """The form: the panel's visible window titled with the service name."""
        found = self.display.windows("--classname", "lamplet_qz")
        found = [w for w in found
                 if self.display.x("getwindowname", w).startswith("Corvane")]
        assert found, "the panel's window is not shown"
        return found[0]

    def shown(self):
        try:
            return bool(self.window())
        except AssertionError:
            return False

    def press(self, button):
        """Clicks one of the form's buttons by its place in twips / 15."""
        places = {"mail": (360 + 2055 // 2, 765 + 330 // 2),
                  "webmail": (360 + 2040 // 2, 1620 + 375 // 2),
                  "quit": (360 + 2040 // 2, 2400 + 375 // 2)}
        tx, ty = places[button]
        x, y, _, _ = self.display.geometry(self.window())
        self.display.click(x + tx // 15, y + ty // 15)

    def dismiss(self, title):
        """Presses OK on the message box titled title."""
        def box():
            found = [w for w in self.display.windows("--classname", "lamplet_qz")
                     if self.display.x("getwindowname", w).strip() == title]
            return found[0] if found else None
        assert wait_until(box, 8), title
        box = box()
        x, y, w, h = self.display.geometry(box)
        self.display.click(x + w - 40, y + h - 22)  # the OK button, bottom right
        self.expect("message closed")

    def double_click_icon(self):
        x, y, w, h = self.display.geometry(self.display.windows("--class", "trayer")[0])
        self.display.click(x + w - 17, y + h // 2, repeat=2)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def display():
    d = Display()
    yield d
    d.close()


@pytest.fixture
def ws():
    with Workspace() as workspace:
        assert workspace.run("--install").returncode == 0
        # The web-mail service is any registered program. This stand-in
        # reports itself running and accepting stop, as a service does once
        # the registry has recorded its process, then waits for its stop.
        standin = os.path.join(workspace.dir, "webmail-standin")
        with open(standin, "w") as f:
            f.write(STANDIN)
        os.chmod(standin, os.stat(standin).st_mode | stat.S_IEXEC)
        with open(os.path.join(workspace.services, WEBMAIL + ".service"), "w") as f:
            f.write(f"name={WEBMAIL}\ndisplay_name=Web mail stand-in\nbinary_path={standin}\n"
                    "dependencies=\nservice_type=16\nstart_type=3\nerror_control=1\nstate=1\n"
                    "controls_accepted=0\nwin32_exit_code=0\nservice_exit_code=0\n"
                    "check_point=0\nwait_hint=0\npid=0\npid_start=0\n")
        yield workspace
        # Whatever still runs of either service is ended.
        for name in ("Corvane", WEBMAIL):
            record = workspace.record(name) or {}
            if record.get("pid", "0") != "0" and record.get("state") != "1":
                try:
                    os.kill(int(record["pid"]), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass


def server_pid(ws):
    record = ws.record()
    return int(record["pid"]) if record and record.get("state") == "4" else 0


def test_english_panel_starts_stops_hides_and_shows(display, ws):
    panel = Panel(display, ws.env(), "en_US.UTF-8")
    try:
        # The server is registered but not running; the web-mail stand-in too.
        panel.view('view mail="Stop" mail_button="Start Mail Server" webmail="Stop" '
                     'webmail_button="Start WebMail Server" tip="CorvaneStop "')
        panel.expect("window shown")
        display.shot("tray_panel_en_stopped.png")

        panel.press("mail")
        panel.expect('message title="Message" icon=64 text="Success to start Mail Server"')
        panel.dismiss("Message")
        assert wait_until(lambda: server_pid(ws), 30), "the server did not come up"
        line = panel.view('view mail="Runing" mail_button="Stop Mail Server"')
        assert 'tip="CorvaneRuning "' in line

        first = server_pid(ws)
        panel.press("mail")
        panel.expect('message title="Message" icon=64 text="Success to stop Mail Server"')
        panel.dismiss("Message")
        panel.view('view mail="Stop" mail_button="Start Mail Server"')
        assert wait_until(lambda: not os.path.exists(f"/proc/{first}"), 20), "still running"

        # Started again, then stopped from outside the panel: the label and
        # the tip follow within one refresh.
        panel.press("mail")
        panel.expect('text="Success to start Mail Server"')
        panel.dismiss("Message")
        assert wait_until(lambda: server_pid(ws), 30)
        panel.view('view mail="Runing"')
        display.shot("tray_panel_en_running.png")
        second = server_pid(ws)
        os.kill(second, signal.SIGTERM)
        line = panel.view('view mail="Stop"')
        assert wait_until(lambda: not os.path.exists(f"/proc/{second}"), 20)
        assert 'tip="CorvaneStop "' in line

        # The web-mail button drives the other service the same way.
        panel.press("webmail")
        panel.expect('text="Success to start WebMail Server"')
        panel.dismiss("Message")
        panel.view('webmail="Runing" webmail_button="Stop WebMail Server"')
        panel.press("webmail")
        panel.expect('text="Success to stop WebMail Server"')
        panel.dismiss("Message")
        panel.view('webmail="Stop"')

        # The close box hides the window; a double click on the tray icon
        # shows it again; quitting removes the icon and ends the panel.
        display.send_delete(panel.window())
        panel.expect("window hidden")
        assert wait_until(lambda: not panel.shown(), 5)
        assert panel.proc.poll() is None
        panel.double_click_icon()
        panel.expect("window shown")
        assert wait_until(panel.shown, 5)
        panel.press("quit")
        panel.expect("icon removed")
        assert panel.proc.wait(10) == 0
    finally:
        panel.stop()


def test_traditional_chinese_panel_absent_service_and_a_failed_stop(display, ws):
    # Without a record the mail service counts as running; stopping it fails
    # and says so with the error icon, and the label stays. The web-mail
    # state word carries its trailing blank in this language, the mail one
    # does not.
    os.unlink(ws.record_path())
    panel = Panel(display, ws.env(), "zh_TW.UTF-8")
    try:
        panel.view('view mail="Runing" mail_button="停止Mail伺服器" webmail="Stop " '
                     'webmail_button="運行WebMail伺服器" tip="Corvane正在運行"')
        panel.expect("window shown")
        panel.press("mail")
        panel.expect('message title="提示" icon=16 text="停止Mail伺服器失敗"')
        panel.dismiss("提示")
        panel.press("webmail")
        panel.expect('message title="提示" icon=64 text="啟動WebMail伺服器成功"')
        panel.dismiss("提示")
        line = panel.view('webmail="Runing "')
        assert 'mail="Runing" mail_button="停止Mail伺服器"' in line
        display.shot("tray_panel_zh_TW.png")
        panel.press("quit")
        assert panel.proc.wait(10) == 0
    finally:
        panel.stop()

"""Crash safety of the spool: a driver that commits, rewrites, defers and
removes messages in a loop is killed with SIGKILL at random points; after
every kill each committed message that was not being removed is in the tree
exactly once (mess or rsnd), whole, and rewritten when the rewrite had
returned; a restart of the queue settles every leftover copy."""

import os
import random
import signal
import stat
import subprocess
import tempfile
import shutil
import time

import pytest

from harness import HERE

DRIVER = os.environ.get("SPOOL_CRASH_DRIVER") or os.path.join(
    HERE, "..", "build", "bin", "spool_crash_driver")
ROUNDS = 25
ROUND_BUDGET_SECONDS = 60


def read_journal(path):
    steps = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    steps.setdefault(parts[0], set()).add(int(parts[1]))
    return {k: steps.get(k, set()) for k in "CRDxX"}


def being_written(path):
    """A queue file that a writer made and has not committed yet."""
    return bool(os.stat(path).st_mode & stat.S_ISVTX)


def queue_files(spool, states=("mess", "rsnd")):
    for d1 in os.listdir(spool):
        for d2 in os.listdir(os.path.join(spool, d1)):
            for state in states:
                directory = os.path.join(spool, d1, d2, state)
                for name in os.listdir(directory):
                    yield os.path.join(directory, name)


def live_files(spool):
    """id -> paths of the live copies (mess and rsnd, no rewrite copies, no
    files still being written)."""
    found = {}
    for path in queue_files(spool):
        if path.endswith(".flush") or being_written(path):
            continue
        with open(path, "rb") as f:
            lines = f.read().split(b"\r\n")
        found.setdefault(int(lines[2][1:]), []).append(path)
    return found


def check_tree(spool, journal):
    steps = read_journal(journal)
    live = live_files(spool)
    for number, paths in live.items():
        assert len(paths) == 1, f"message {number} has two live copies: {paths}"
    for number in steps["C"]:
        if number in steps["X"]:
            assert number not in live, f"removed message {number} is back"
            continue
        if number in steps["x"]:
            continue
        assert number in live, f"committed message {number} is lost"
        with open(live[number][0], "rb") as f:
            text = f.read()
        rcpts = text.count(b"\r\nRCPT TO:")
        assert text.endswith(b"\r\nbody\r\n"), f"message {number} is torn"
        assert rcpts in (2, 3), f"message {number} has {rcpts} recipients"
        if number in steps["R"]:
            assert rcpts == 2, f"rewrite of message {number} returned but was lost"
    return steps


@pytest.mark.skipif(not os.path.exists(DRIVER), reason="crash driver not built")
def test_sigkill_never_loses_or_doubles_a_committed_message():
    work = tempfile.mkdtemp(prefix="corvane_spool_crash_")
    try:
        spool = os.path.join(work, "spool")
        journal = os.path.join(work, "journal")
        rng = random.Random(7)
        committed = 0
        for round_number in range(ROUNDS):
            proc = subprocess.Popen([DRIVER, spool, journal, str(round_number * 1000000), "1000000"])
            time.sleep(rng.uniform(0.02, 0.4))
            assert proc.poll() is None, f"driver ended early with {proc.returncode}"
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=ROUND_BUDGET_SECONDS)
            committed = len(check_tree(spool, journal)["C"])
        assert committed >= ROUNDS, f"the driver committed almost nothing ({committed})"
        print(f"{committed} messages committed over {ROUNDS} kills")

        # A start of the queue with nothing to do settles what the kills left.
        done = subprocess.run([DRIVER, spool, journal, "0", "0"], timeout=ROUND_BUDGET_SECONDS)
        assert done.returncode == 0
        check_tree(spool, journal)
        assert not list(queue_files(spool, ("temp",)))
        assert not [p for p in queue_files(spool) if p.endswith(".flush") or being_written(p)]
    finally:
        shutil.rmtree(work, ignore_errors=True)

"""restart_daemon.sh with a fake launchctl first on PATH and real processes as the daemon.

The fake answers `launchctl print` with the pid of a process the test starts: one without children
is an idle daemon, one with a child is a daemon running a userdata script. The upgrade must never
stop a daemon that runs a command: it hands the restart to the launchd job that waits.
"""

import os
import shlex
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get(
    "KIVO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SCRIPT = os.path.join(SOURCE_DIR, "packaging", "macos", "restart_daemon.sh")
FAKES = os.path.join(SOURCE_DIR, "tests", "packaging", "fakes", "bin")

DAEMON = "system/com.kivo.vm-tools.daemon"
RESTART_NOW = [["bootout", DAEMON], ["enable", DAEMON],
               ["bootstrap", "system", "/Library/LaunchDaemons/com.kivo.vm-tools.daemon.plist"]]
# A deferred restart still waiting from an earlier upgrade goes first, whatever follows.
FORMER_RESTART = [["bootout", "system/com.kivo.vm-tools.restart"]]
DEFER = [["bootstrap", "system", "/Applications/kivo-vm-tools/com.kivo.vm-tools.restart.plist"]]
# A daemon that runs a command: a shell whose child is that command. Once the child ends, the
# shell becomes sleep itself, a daemon without children.
BUSY = 'sleep 300 & echo $! >"$1"; wait; exec sleep 300'


class Launchd:
    def __init__(self, test):
        tmp = tempfile.TemporaryDirectory()
        test.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.test = test

    def daemon(self, busy):
        """Starts a stand-in daemon and makes launchctl print report its pid; returns the pid of
        its child when busy."""
        child_file = os.path.join(self.dir, "child")
        args = ["bash", "-c", BUSY, "daemon", child_file] if busy else ["sleep", "300"]
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL)
        self.test.addCleanup(lambda: (process.kill(), process.wait()))
        with open(os.path.join(self.dir, "print-" + DAEMON.replace("/", "_")), "w") as f:
            f.write(f"{DAEMON} = {{\n\tactive count = 1\n\tstate = running\n"
                    f"\tpid = {process.pid}\n}}\n")
        if not busy:
            return None
        deadline = time.monotonic() + 10
        while not os.path.exists(child_file) or os.path.getsize(child_file) == 0:
            self.test.assertLess(time.monotonic(), deadline, "the stand-in daemon never started")
            time.sleep(0.05)
        with open(child_file) as f:
            child = int(f.read())
        self.test.addCleanup(lambda: subprocess.run(["kill", str(child)], capture_output=True))
        return child

    def env(self, quiet):
        return {"PATH": FAKES + ":/usr/bin:/bin", "FAKE_LAUNCHD_DIR": self.dir, "LC_ALL": "C",
                "KIVO_RESTART_QUIET_SECONDS": str(quiet)}

    def calls(self):
        path = os.path.join(self.dir, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            calls = [shlex.split(line)[1:] for line in f]
        return [call for call in calls if call[0] != "print"]


class RestartDaemon(unittest.TestCase):
    def test_restarts_at_once_unless_the_daemon_runs_a_command(self):
        cases = [
            # (what, daemon: None (not running), "idle" or "busy", launchctl calls expected)
            ("daemon not running", None, FORMER_RESTART + RESTART_NOW),
            ("idle daemon", "idle", FORMER_RESTART + RESTART_NOW),
            ("daemon running a userdata script", "busy", FORMER_RESTART + DEFER),
        ]
        for what, daemon, want in cases:
            with self.subTest(what):
                launchd = Launchd(self)
                if daemon:
                    launchd.daemon(busy=daemon == "busy")
                done = subprocess.run(["bash", SCRIPT], env=launchd.env(30), capture_output=True,
                                      text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(launchd.calls(), want)

    def test_deferred_restart_waits_for_the_command_and_a_quiet_period(self):
        quiet = 4
        launchd = Launchd(self)
        child = launchd.daemon(busy=True)
        waiter = subprocess.Popen(["bash", SCRIPT, "--when-idle"], env=launchd.env(quiet),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (waiter.kill(), waiter.wait()))
        time.sleep(quiet + 2)
        self.assertEqual(launchd.calls(), [], "the daemon was stopped while it ran a command")

        subprocess.run(["kill", str(child)], check=True)
        ended = time.monotonic()
        output, _ = waiter.communicate(timeout=60)
        waited = time.monotonic() - ended
        self.assertEqual(waiter.returncode, 0, output)
        self.assertEqual(launchd.calls(), RESTART_NOW)
        # The shell counts whole seconds and looks once a second.
        self.assertGreaterEqual(waited, quiet - 2)
        self.assertLess(waited, quiet + 30)
        self.assertIn(f"the daemon has been idle for {quiet}s", output)

    def test_refuses_other_arguments(self):
        launchd = Launchd(self)
        for args in (["--now"], ["--when-idle", "extra"]):
            with self.subTest(args=args):
                done = subprocess.run(["bash", SCRIPT, *args], env=launchd.env(30),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 2)
                self.assertIn("usage: restart_daemon.sh [--when-idle]", done.stderr)
        self.assertEqual(launchd.calls(), [])


if __name__ == "__main__":
    unittest.main()

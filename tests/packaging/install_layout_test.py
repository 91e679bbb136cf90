"""`cmake --install` into a staging folder lays out what a macOS guest gets, and the package
scripts prepare and remove it on a volume that is not the running system.

The staging folder is laid out as a macOS volume is: on macOS 11 and later var and etc are links to
private/var and private/etc, and on a data volume only the private folders hold anything.

Runs against the build tree in KIVO_BINARY_DIR, whose kivo-vm-tools must be built.
"""

import os
import plistlib
import re
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get(
    "KIVO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY_DIR = os.environ.get("KIVO_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
CMAKE = os.environ.get("KIVO_CMAKE", "cmake")
MACOS = os.path.join(SOURCE_DIR, "packaging", "macos")

LAYOUT = {
    "Applications/kivo-vm-tools/kivo-vm-tools": 0o755,
    "Applications/kivo-vm-tools/resize_partition.sh": 0o755,
    "Applications/kivo-vm-tools/uninstall.sh": 0o755,
    "Applications/kivo-vm-tools/prepare_logs.sh": 0o755,
    "Applications/kivo-vm-tools/restart_daemon.sh": 0o755,
    "Applications/kivo-vm-tools/com.kivo.vm-tools.restart.plist": 0o644,
    "Library/LaunchDaemons/com.kivo.vm-tools.daemon.plist": 0o644,
    "Library/LaunchDaemons/com.kivo.vm-tools.logs.plist": 0o644,
    "Library/LaunchAgents/com.kivo.vm-tools.agent.plist": 0o644,
    "private/etc/newsyslog.d/com.kivo.vm-tools.conf": 0o644,
    "usr/local/share/man/man8/kivo-vm-tools.8": 0o644,
}
LOGS = {"private/var/log/kivo/daemon.log": 0o644, "private/var/log/kivo/metadata.log": 0o644,
        "private/var/log/kivo/agent.log": 0o622}
JOBS = ("Library/LaunchDaemons/com.kivo.vm-tools.daemon.plist",
        "Library/LaunchDaemons/com.kivo.vm-tools.logs.plist",
        "Library/LaunchAgents/com.kivo.vm-tools.agent.plist",
        "Applications/kivo-vm-tools/com.kivo.vm-tools.restart.plist")


def files_under(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def fake_launchctl(folder):
    """A launchctl that records its calls: the scripts may not touch launchd off the live system."""
    bin_dir = os.path.join(folder, "fake-bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "launchctl"), "w") as f:
        f.write('#!/bin/bash\necho "launchctl $*" >>"${0%/*}/calls"\n')
    os.chmod(os.path.join(bin_dir, "launchctl"), 0o755)
    return bin_dir


class InstallLayout(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.staging = self.volume("volume", links=True)
        self.bin_dir = fake_launchctl(self.tmp.name)
        self.env = dict(os.environ, PATH=self.bin_dir + ":" + os.environ.get("PATH", ""))

    def tearDown(self):
        self.tmp.cleanup()

    def volume(self, name, links):
        """A volume with the install layout: private/var and private/etc, and with links the
        links var and etc to them, as on a system volume."""
        root = os.path.join(self.tmp.name, name)
        for folder in ("var", "etc"):
            os.makedirs(os.path.join(root, "private", folder))
            if links:
                os.symlink("private/" + folder, os.path.join(root, folder))
        done = subprocess.run([CMAKE, "--install", BINARY_DIR, "--prefix", root],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return root

    def run_script(self, *args):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=60,
                              env=self.env, stdin=subprocess.DEVNULL)

    def assert_launchd_untouched(self):
        self.assertFalse(os.path.exists(os.path.join(self.bin_dir, "calls")),
                         "launchctl was called for a volume that is not the running system")

    def assert_links_kept(self):
        for name in ("var", "etc"):
            self.assertEqual(os.readlink(os.path.join(self.staging, name)), "private/" + name)

    def test_layout_and_modes(self):
        self.assertEqual(files_under(self.staging), LAYOUT)
        self.assert_links_kept()
        for name in ("resize_partition.sh", "uninstall.sh", "prepare_logs.sh", "restart_daemon.sh"):
            with open(os.path.join(MACOS, name), "rb") as src, \
                    open(os.path.join(self.staging, "Applications/kivo-vm-tools", name), "rb") as dst:
                self.assertEqual(src.read(), dst.read())

    def test_installed_binary_runs(self):
        done = subprocess.run([os.path.join(self.staging, "Applications/kivo-vm-tools/kivo-vm-tools"),
                               "version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0)
        self.assertRegex(done.stderr, r"Version: \S+")

    def test_paths_named_by_the_jobs_and_the_agent_exist_in_the_layout(self):
        for plist in JOBS:
            with open(os.path.join(self.staging, plist), "rb") as f:
                program = plistlib.load(f)["ProgramArguments"][0]
            installed = os.path.join(self.staging, program.lstrip("/"))
            self.assertTrue(os.access(installed, os.X_OK), f"{plist} runs {program}")
        # The agent's default tools folder (KIVO_VM_TOOLS_DIR) holds the resize script.
        with open(os.path.join(SOURCE_DIR, "src/vm-tools/utils/settings.cpp")) as f:
            default = re.search(r'KIVO_VM_TOOLS_DIR"\)\.value_or\("([^"]+)"\)', f.read())
        self.assertIsNotNone(default)
        script = os.path.join(self.staging, default.group(1).lstrip("/"), "resize_partition.sh")
        self.assertTrue(os.access(script, os.X_OK), script)

    @unittest.skipUnless(os.geteuid() == 0, "the package scripts set root ownership: needs root")
    def test_postinstall_then_uninstall_on_another_volume(self):
        postinstall = os.path.join(MACOS, "scripts", "postinstall")
        done = self.run_script(postinstall, "/tmp/kivo-vm-tools.pkg", "/", self.staging + "/")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("launchd starts it when that system boots", done.stdout)
        self.assertEqual(files_under(self.staging), {**LAYOUT, **LOGS})
        self.assert_links_kept()
        logs = os.path.join(self.staging, "private/var/log/kivo")
        self.assertEqual(stat.S_IMODE(os.stat(logs).st_mode), 0o755)

        # Running it again (an upgrade) keeps what the logs hold.
        with open(os.path.join(logs, "daemon.log"), "w") as f:
            f.write("2026/12/17 10:00:00 kept\n")
        done = self.run_script(postinstall, "/tmp/kivo-vm-tools.pkg", "/", self.staging)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(os.path.join(logs, "daemon.log")) as f:
            self.assertEqual(f.read(), "2026/12/17 10:00:00 kept\n")

        # A log deleted later is made again, as the job com.kivo.vm-tools.logs does; without it
        # launchd would not start the agent, which cannot create the file itself.
        os.unlink(os.path.join(logs, "agent.log"))
        prepare = os.path.join(self.staging, "Applications/kivo-vm-tools/prepare_logs.sh")
        done = self.run_script(prepare, self.staging)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(files_under(self.staging), {**LAYOUT, **LOGS})

        # The agent's own files, which uninstall keeps unless asked to purge.
        os.makedirs(os.path.join(self.staging, "private/var/db/kivo"))
        with open(os.path.join(self.staging, "private/var/db/kivo/userdata-done"), "w") as f:
            f.write("deployment-1\n2026-12-17T10:00:00Z\n")
        uninstall = os.path.join(self.staging, "Applications/kivo-vm-tools/uninstall.sh")
        done = self.run_script(uninstall, self.staging)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        left = files_under(self.staging)
        self.assertEqual(set(left), set(LOGS) | {"private/var/db/kivo/userdata-done"})
        self.assertFalse(os.path.exists(os.path.join(self.staging, "Applications/kivo-vm-tools")))

        done = self.run_script(os.path.join(MACOS, "uninstall.sh"), "--purge", self.staging)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(files_under(self.staging), {})
        self.assert_launchd_untouched()

    @unittest.skipUnless(os.geteuid() == 0, "the package scripts set root ownership: needs root")
    def test_postinstall_on_a_data_volume_fills_its_private_var(self):
        # A data volume has no var link: a var folder there is one the booted system never sees.
        data = self.volume("data", links=False)
        done = self.run_script(os.path.join(MACOS, "scripts", "postinstall"),
                               "/tmp/kivo-vm-tools.pkg", "/", data)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(files_under(data), {**LAYOUT, **LOGS})
        self.assertFalse(os.path.lexists(os.path.join(data, "var")))
        self.assert_launchd_untouched()

    def test_uninstall_refuses_bad_arguments(self):
        uninstall = os.path.join(MACOS, "uninstall.sh")
        for args in (["--force"], [self.staging, "extra"], [os.path.join(self.tmp.name, "none")]):
            with self.subTest(args=args):
                done = self.run_script(uninstall, *args)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(files_under(self.staging), LAYOUT)
        self.assert_launchd_untouched()

    @unittest.skipIf(sys.platform == "darwin", "pkgbuild builds the package on macOS")
    def test_build_pkg_stops_off_macos(self):
        done = self.run_script(os.path.join(MACOS, "build-pkg.sh"), BINARY_DIR)
        self.assertEqual(done.returncode, 1)
        self.assertIn("pkgbuild exists only on macOS", done.stderr)
        self.assertEqual(done.stdout, "")


if __name__ == "__main__":
    if not os.access(os.path.join(BINARY_DIR, "kivo-vm-tools"), os.X_OK):
        print(f"{BINARY_DIR}/kivo-vm-tools is not built; the install layout needs it; skipped")
        sys.exit(77)
    unittest.main()

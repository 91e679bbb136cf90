"""The launchd property lists and the newsyslog configuration, read as launchd and newsyslog would.

launchd refuses a job whose property list is malformed or lacks Label or ProgramArguments, and
loads a LaunchAgent into every session unless LimitLoadToSessionType says otherwise; newsyslog
rotates only the files its configuration names. The paths here must be those of the install
layout (cmake/Install.cmake), which install_layout_test checks from the other side.
"""

import os
import plistlib
import re
import unittest

SOURCE_DIR = os.environ.get(
    "KIVO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
MACOS = os.path.join(SOURCE_DIR, "packaging", "macos")
DAEMON = os.path.join(MACOS, "launchd", "com.kivo.vm-tools.daemon.plist")
AGENT = os.path.join(MACOS, "launchd", "com.kivo.vm-tools.agent.plist")
LOGS_JOB = os.path.join(MACOS, "launchd", "com.kivo.vm-tools.logs.plist")
RESTART_JOB = os.path.join(MACOS, "launchd", "com.kivo.vm-tools.restart.plist")
NEWSYSLOG = os.path.join(MACOS, "newsyslog.d", "com.kivo.vm-tools.conf")

TOOLS = "/Applications/kivo-vm-tools/"
BINARY = TOOLS + "kivo-vm-tools"
LOG_DIR = "/var/log/kivo/"
USERDATA_LOG = "/var/log/kivo/userdata.log"
REVERSE_DNS = re.compile(r"^[a-z0-9-]+(\.[a-z0-9-]+){2,}$")
# Keys launchd knows; a misspelt key is ignored by launchd without a word.
KNOWN_KEYS = {"Label", "ProgramArguments", "EnvironmentVariables", "UserName", "GroupName",
              "RunAtLoad", "KeepAlive", "StandardErrorPath", "StandardOutPath",
              "LimitLoadToSessionType", "ProcessType", "ThrottleInterval", "WorkingDirectory",
              "WatchPaths"}
LOCALE_KEYS = {"LANG", "LC_ALL", "LC_CTYPE"}


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    return data, plistlib.loads(data, fmt=plistlib.FMT_XML)


def log_paths(job):
    return {job[k] for k in ("StandardErrorPath", "StandardOutPath") if k in job}


class Jobs(unittest.TestCase):
    def check_plist(self, path, label):
        data, job = load(path)
        self.assertTrue(data.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist'))
        self.assertLessEqual(set(job), KNOWN_KEYS)
        self.assertEqual(job["Label"], label)
        self.assertRegex(job["Label"], REVERSE_DNS)
        self.assertEqual(os.path.basename(path), label + ".plist",
                         "launchctl finds a job by its label; the file carries the same name")
        self.assertNotIn("Program", job)
        self.assertIs(job["RunAtLoad"], True)
        return job

    def check_common(self, path, label, mode):
        job = self.check_plist(path, label)
        self.assertEqual(job["ProgramArguments"], [BINARY])
        self.assertIs(job["KeepAlive"], True)
        env = job["EnvironmentVariables"]
        self.assertEqual(env["KIVO_MODE"], mode)
        # A VM saved and restored, or a host engine restarted, takes the host's end of the line
        # away and brings it back: both jobs reopen it and greet the host again.
        self.assertEqual(env.get("KIVO_HOST_RECONNECT"), "true")
        self.assertLessEqual(set(env) - {"KIVO_MODE", "KIVO_HOST_RECONNECT"}, LOCALE_KEYS)
        for log in log_paths(job):
            self.assertTrue(log.startswith(LOG_DIR), log)
            self.assertNotEqual(log, USERDATA_LOG, "the userdata log belongs to the agent")
        return job

    def test_daemon(self):
        job = self.check_common(DAEMON, "com.kivo.vm-tools.daemon", "daemon")
        self.assertEqual(job["UserName"], "root")
        self.assertNotIn("LimitLoadToSessionType", job)
        # Standard error is the agent's plain log, standard output the metadata service's log;
        # two files, so neither interleaves with the other.
        self.assertEqual(job["StandardErrorPath"], "/var/log/kivo/daemon.log")
        self.assertEqual(job["StandardOutPath"], "/var/log/kivo/metadata.log")
        # A daemon without its serial device ends at once; launchd's default restarts it every 10 s.
        self.assertGreaterEqual(job.get("ThrottleInterval", 10), 60)

    def test_agent(self):
        job = self.check_common(AGENT, "com.kivo.vm-tools.agent", "agent")
        self.assertEqual(job["LimitLoadToSessionType"], "Aqua")
        self.assertNotIn("UserName", job, "a LaunchAgent runs as the session's user")
        self.assertEqual(job["StandardErrorPath"], "/var/log/kivo/agent.log")
        # pbcopy and pbpaste take their encoding from the locale, as the C library resolves it.
        env = job["EnvironmentVariables"]
        ctype = env.get("LC_ALL") or env.get("LC_CTYPE") or env.get("LANG") or "C"
        self.assertRegex(ctype, r"^[a-z]{2}_[A-Z]{2}\.UTF-8$")

    def test_log_keeper(self):
        job = self.check_plist(LOGS_JOB, "com.kivo.vm-tools.logs")
        self.assertEqual(job["ProgramArguments"], [TOOLS + "prepare_logs.sh"])
        self.assertEqual(job["UserName"], "root")
        self.assertEqual(job["WatchPaths"], [LOG_DIR.rstrip("/")])
        self.assertNotIn("KeepAlive", job)
        self.assertEqual(log_paths(job), set(), "it makes the log folder, so cannot log there")

    def test_deferred_restart(self):
        job = self.check_plist(RESTART_JOB, "com.kivo.vm-tools.restart")
        self.assertEqual(job["ProgramArguments"], [TOOLS + "restart_daemon.sh", "--when-idle"])
        self.assertEqual(job["UserName"], "root")
        self.assertNotIn("KeepAlive", job, "it restarts the daemon once, not over and over")
        self.assertEqual(log_paths(job), {"/var/log/kivo/daemon.log"})

    def test_labels_share_the_product_prefix(self):
        labels = [load(p)[1]["Label"] for p in (DAEMON, AGENT, LOGS_JOB, RESTART_JOB)]
        self.assertEqual({label.rsplit(".", 1)[0] for label in labels}, {"com.kivo.vm-tools"})


class Rotation(unittest.TestCase):
    def entries(self):
        entries = {}
        with open(NEWSYSLOG) as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                fields = line.split()
                self.assertGreaterEqual(len(fields), 7, line)
                path, owner, mode, count, size, when, flags = fields[:7]
                self.assertRegex(owner, r"^[a-z_]+:[a-z_]+$")
                self.assertRegex(mode, r"^[0-7]{3}$")
                self.assertRegex(count, r"^[0-9]+$")
                self.assertRegex(size, r"^([0-9]+|\*)$")
                self.assertEqual(when, "*")
                self.assertRegex(flags, r"^[BCN]+$")
                entries[path] = {"owner": owner, "mode": mode, "count": int(count),
                                 "size": size, "flags": flags}
        return entries

    def test_rotates_exactly_the_launchd_logs(self):
        entries = self.entries()
        wanted = log_paths(load(DAEMON)[1]) | log_paths(load(AGENT)[1])
        self.assertEqual(set(entries), wanted)
        self.assertNotIn(USERDATA_LOG, entries)
        for path, entry in entries.items():
            with self.subTest(path):
                self.assertGreater(entry["count"], 0)
                self.assertNotEqual(entry["size"], "*", "rotation is by size")
                # Nothing to signal: the daemon and the agents reopen a renamed log themselves.
                # Without N newsyslog would signal syslogd.
                self.assertIn("N", entry["flags"])
                # A few lines may still reach the newest rotated file after the rename;
                # compressing it would throw them away.
                self.assertNotRegex(entry["flags"], "[JZXY]")

    def test_only_logs_of_json_lines_are_flagged_binary(self):
        # Without B newsyslog writes its own "logfile turned over" line into the new file, which
        # a program reading the records of metadata.log does not expect; the people reading the
        # plain logs want to see it.
        entries = self.entries()
        for path, binary in (("/var/log/kivo/metadata.log", True),
                             ("/var/log/kivo/daemon.log", False),
                             ("/var/log/kivo/agent.log", False)):
            with self.subTest(path):
                self.assertEqual("B" in entries[path]["flags"], binary)

    def test_agent_log_is_writable_by_every_user(self):
        entries = self.entries()
        self.assertEqual(entries["/var/log/kivo/agent.log"]["mode"], "622")
        self.assertIn("C", entries["/var/log/kivo/agent.log"]["flags"])
        self.assertEqual(entries["/var/log/kivo/daemon.log"]["mode"], "644")


if __name__ == "__main__":
    unittest.main()

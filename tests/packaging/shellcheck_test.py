"""shellcheck over every shell script of the repository.

A shell script is a file whose name ends in .sh or whose first line runs sh, bash, dash or ksh;
other files (Python fakes, property lists) are left out. Build trees and .git are not searched.
Sourced helpers without a first line are checked as bash. "Not following" a sourced file (SC1091)
is not reported: the fakes source their helper through a path computed at run time.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get(
    "KIVO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SHEBANG = re.compile(rb"^#!\s*\S*(/env\s+)?\S*\b(sh|bash|dash|ksh)\b")


def shell_scripts():
    found = []
    for folder, dirs, files in os.walk(SOURCE_DIR):
        dirs[:] = sorted(d for d in dirs if not (d.startswith("build") or d.startswith(".git")
                                                  or d in (".cache", "node_modules")))
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                first = f.readline(200)
            if SHEBANG.match(first):
                found.append((path, True))
            elif name.endswith(".sh"):
                found.append((path, first.startswith(b"#!")))
    return found


class ShellScripts(unittest.TestCase):
    def test_pass_shellcheck(self):
        scripts = shell_scripts()
        names = {os.path.relpath(p, SOURCE_DIR) for p, _ in scripts}
        # The scripts this suite exists for must be among those found.
        for must in ("packaging/macos/resize_partition.sh", "packaging/macos/build-pkg.sh",
                     "packaging/macos/scripts/postinstall", "packaging/macos/uninstall.sh",
                     "packaging/macos/prepare_logs.sh", "packaging/macos/restart_daemon.sh",
                     "scripts/install-deps.sh", "tests/packaging/fakes/bin/diskutil",
                     "tests/packaging/fakes/pkgtools/mac-tool"):
            self.assertIn(must, names)
        base = ["shellcheck", "--external-sources", "--source-path=SCRIPTDIR", "--exclude=SC1091"]
        for with_shebang, extra in ((True, []), (False, ["--shell=bash"])):
            paths = [p for p, s in scripts if s == with_shebang]
            if not paths:
                continue
            done = subprocess.run(base + extra + paths, capture_output=True, text=True,
                                  timeout=120, cwd=SOURCE_DIR)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

if __name__ == "__main__":
    if shutil.which("shellcheck") is None:
        print("shellcheck is not installed (scripts/install-deps.sh installs it); skipped")
        sys.exit(77)
    unittest.main()

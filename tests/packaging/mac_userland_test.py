"""scripts/check-mac-userland.py: what it finds in the files that run on a Mac, and what it leaves.

Each case is one line put into a file of a scratch tree that the checker then checks; the
repository itself must pass.
"""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get(
    "KIVO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
CHECKER = os.path.join(SOURCE_DIR, "scripts", "check-mac-userland.py")

# Lines that break on a Mac, each in a bash script of packaging/macos/.
FLAGGED = [
    "find \"$root\" -type d -exec stat -c '%a %n' {} +",
    "sed -i 's/a/b/' file",
    "sed -E -i 's/a/b/' file",
    "dir=$(readlink -f \"$0\")",
    "here=$(realpath .)",
    "date -d '1 hour ago' +%s",
    "install -D -m 0644 a b/c",
    "timeout 5 sleep 10",
    "jobs=$(nproc)",
    "sum=$(sha256sum file)",
    "find . -printf '%p\\n'",
    "grep -P '\\d+' file",
    "ls | xargs -r rm",
    "tmp=$(mktemp --suffix .pkg)",
    "sort -V versions",
    "tac lines",
    "mapfile -t lines <file",
    "declare -A seen",
    "upper=${name^^}",
    "lower=${name,,}",
    "make >>log &>>log",
    "make |& tee log",
    "wait -n",
    "[[ -v name ]]",
]
# Lines that are right on a Mac.
PASSED = [
    "stat -f '%Lp %N' file",
    "sed -i.bak 's/a/b/' file",
    "here=$(cd \"$(dirname \"$0\")\" && pwd -P)",
    "date -u +%Y-%m-%dT%H:%M:%SZ",
    "jobs=$(sysctl -n hw.ncpu)",
    "sum=$(shasum -a 256 file)",
    "grep -E '[0-9]+' file",
    "tmp=$(mktemp \"${TMPDIR:-/tmp}/kivo.XXXXXX\")",
    "echo \"${name:-default}\" \"${list[@]}\" \"${!i}\" \"${#list[@]}\"",
    "# sed -i 's/a/b/' file, in a comment",
    "jobs=$(nproc)  # mac-userland: Linux only, behind uname",
]


def check(tree):
    return subprocess.run([sys.executable, CHECKER, tree], capture_output=True, text=True,
                          timeout=60)


def scratch(top, relative, text):
    path = os.path.join(top, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class MacUserland(unittest.TestCase):
    def test_the_repository_passes(self):
        done = check(SOURCE_DIR)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_gnu_and_bash4_forms_are_found_and_portable_ones_pass(self):
        for line, flagged in [(line, True) for line in FLAGGED] + [(line, False)
                                                                   for line in PASSED]:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as top:
                scratch(top, "packaging/macos/step.sh", "#!/bin/bash\nset -eu\n" + line + "\n")
                done = check(top)
                self.assertEqual(done.returncode, 1 if flagged else 0, done.stdout + done.stderr)
                if flagged:
                    self.assertIn("packaging/macos/step.sh:3:", done.stderr)

    def test_only_files_that_run_on_a_mac_are_checked(self):
        bad = "#!/usr/bin/env bash\nmapfile -t lines <file\n"
        cases = [
            # (file, its text, flagged)
            ("scripts/install-deps.sh", bad, True),
            ("tests/packaging/fakes/bin/tool", bad, True),
            ("packaging/macos/scripts/postinstall", bad, True),
            ("scripts/test-libcxx.sh", bad, False),
            ("tests/fakes/bin/pbcopy", bad, False),
            ("packaging/macos/notes.md", "sed -i 's/a/b/' file\n", False),
            ("Makefile", "JOBS ?= $(shell nproc)\n", True),
            ("Makefile", "test:\n\tcd build && timeout 600 ctest\n", True),
            ("Makefile", "# nproc, in a comment\nall: build\n", False),
            (".github/workflows/macos.yml",
             "steps:\n  - name: Build\n    run: |\n      cmake --build build -j \"$(nproc)\"\n",
             True),
            (".github/workflows/macos.yml",
             "steps:\n  - run: cmake --build build -j \"$(sysctl -n hw.ncpu)\"\n", False),
        ]
        for relative, text, flagged in cases:
            with self.subTest(file=relative, text=text), tempfile.TemporaryDirectory() as top:
                scratch(top, relative, text)
                done = check(top)
                self.assertEqual(done.returncode, 1 if flagged else 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()

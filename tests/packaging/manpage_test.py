"""The manual page kivo-vm-tools(8): well-formed mdoc (mandoc -T lint), and saying what README
and the binary's own usage say: the same commands with the same exit statuses, and the same
settings.

Runs against the build tree in KIVO_BINARY_DIR, whose kivo-vm-tools must be built.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get(
    "KIVO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY_DIR = os.environ.get("KIVO_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
PAGE = os.path.join(SOURCE_DIR, "packaging", "macos", "man", "kivo-vm-tools.8")
README = os.path.join(SOURCE_DIR, "README.md")


def section(lines, name):
    """The lines of the page's section `name` (.Sh NAME), without its heading."""
    start = lines.index(".Sh " + name) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith(".Sh ")), len(lines))
    return lines[start:end]


def page_lines():
    with open(PAGE) as f:
        return f.read().splitlines()


def page_exit_statuses():
    """{command: {status, ...}} from EXIT STATUS: an outer list with an item per command (its .Cm
    names; "" for the bare program, "other" for .Ar), each with an inner list of statuses."""
    found = {}
    depth = 0
    current = []
    for line in section(page_lines(), "EXIT STATUS"):
        words = line.split()
        if line.startswith(".Bl"):
            depth += 1
        elif line.startswith(".El"):
            depth -= 1
        elif line.startswith(".It") and depth == 1:
            current = [words[i + 1] for i, w in enumerate(words) if w == "Cm"]
            current = current or (["other"] if "Ar" in words else [""])
            for command in current:
                found[command] = set()
        elif line.startswith(".It") and depth == 2:
            for command in current:
                found[command].add(int(words[1]))
    return found


def readme_commands():
    """{command: {status, ...}} from README's command table."""
    with open(README) as f:
        text = f.read()
    table = text[text.index("| Command | What it does | Exit status |"):]
    table = table[:table.index("\n\n")]
    found = {}
    for row in table.splitlines()[2:]:
        cells = [c.strip() for c in row.strip("|").split("|")]
        words = re.findall(r"`kivo-vm-tools ?([a-z]*)", cells[0])
        command = (words[0] if words else "other")
        found[command] = {int(n) for n in re.findall(r"\b\d+\b", cells[2])}
    return found


def readme_settings():
    with open(README) as f:
        return set(re.findall(r"^\| `([A-Z_]+)` \|", f.read(), re.M))


class ManualPage(unittest.TestCase):
    def test_lint(self):
        # Warnings and errors; "style" would also report the macOS pages it refers to, which
        # this machine lacks.
        done = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", PAGE],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_commands_and_exit_statuses_as_in_readme(self):
        page = page_exit_statuses()
        self.assertEqual(set(page), {"", "version", "help", "status", "metadata", "other"})
        self.assertEqual(page, readme_commands())
        described = {line.split()[2] for line in section(page_lines(), "COMMANDS")
                     if line.startswith(".It Cm ")}
        self.assertEqual(described, set(page) - {"", "other"})

    def test_settings_as_in_readme(self):
        page = {line.split()[2] for line in section(page_lines(), "ENVIRONMENT")
                if line.startswith(".It Ev ")}
        # README tells of PATH and TMPDIR in its text, below the table.
        self.assertEqual(page - {"PATH", "TMPDIR"}, readme_settings())

    def test_usage_names_what_the_page_describes(self):
        done = subprocess.run([os.path.join(BINARY_DIR, "kivo-vm-tools"), "--help"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        commands = re.findall(r"^  ([a-z]+)\b", done.stdout.split("\ncommands:\n")[1]
                              .split("\n\n")[0], re.M)
        self.assertEqual(set(commands), set(page_exit_statuses()) - {"", "other"})
        settings = re.findall(r"^  ([A-Z_]+) ", done.stdout, re.M)
        self.assertEqual(set(settings), readme_settings())


if __name__ == "__main__":
    if shutil.which("mandoc") is None:
        print("mandoc is missing (scripts/install-deps.sh installs it); skipped")
        sys.exit(77)
    if not os.access(os.path.join(BINARY_DIR, "kivo-vm-tools"), os.X_OK):
        print(f"{BINARY_DIR}/kivo-vm-tools is not built; skipped")
        sys.exit(77)
    unittest.main()

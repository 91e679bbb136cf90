#!/usr/bin/env python3
"""Fails on what macOS's own userland lacks, in the files of the tree that run on a Mac.

macOS has bash 3.2 as /bin/bash (and as `env bash` once the tests pin PATH to /usr/bin:/bin) and
BSD tools: GNU-only options and commands, and bash 4 syntax, work on Linux and break there.
`make format-check` runs this; a line that is right on a Mac as it stands (a GNU form behind a
fallback) carries the comment `mac-userland: WHY` on it or on the line above.

The files that run on a Mac:
- packaging/macos/: the package's scripts, run by the installer, launchd and build-pkg.sh;
- scripts/install-deps.sh: `make deps` on a Mac;
- Makefile: its recipes and $(shell ...) run under /bin/sh on a Mac;
- tests/packaging/: the fakes that the packaging tests run on a Mac with PATH=...:/usr/bin:/bin;
- .github/workflows/macos.yml: its `run:` steps, under the runner's bash 3.2.
Everything else runs only on Linux: the other scripts/ (they say so and stop elsewhere), and the
fake commands of tests/fakes/, used only by the end-to-end and Linux-only tests.

  scripts/check-mac-userland.py [ROOT]    checks the tree at ROOT (default: this repository)
"""

import os
import re
import sys

MAC_FILES = ("packaging/macos/", "scripts/install-deps.sh", "Makefile", "tests/packaging/",
             ".github/workflows/macos.yml")
ALLOW = "mac-userland:"

# (pattern, what macOS lacks and what to write instead). Patterns see one line, comments out.
GNU_FORMS = [
    (r"\bstat\b[^|;&]*\s(-c|--format|--printf)\b", "GNU stat -c: BSD stat takes -f FORMAT"),
    (r"\bsed\b[^|;&]*\s(-i|--in-place)(\s|$)",
     "sed -i without a suffix: write -i.bak (both seds), or use a temporary file"),
    (r"\bsed\b[^|;&]*\s-r\b", "sed -r: use -E"),
    (r"\breadlink\b[^|;&]*\s-[a-zA-Z]*[fem]\b", "readlink -f: use cd \"$(dirname ...)\" && pwd -P"),
    (r"\brealpath\b", "realpath (macOS 13 and later only): use cd ... && pwd -P"),
    (r"\bdate\b[^|;&]*\s(-d|--date)\b", "date -d: BSD date takes -j -f FORMAT"),
    (r"\binstall\b[^|;&]*\s-[a-zA-Z]*D\b", "install -D: mkdir -p the folder first"),
    (r"(^|[\s;&|(`])(timeout|gtimeout)\s", "timeout: not on macOS"),
    (r"\bnproc\b", "nproc: use sysctl -n hw.ncpu"),
    (r"\b(sha1sum|sha256sum|sha512sum|md5sum)\b", "shaNsum/md5sum: use shasum -a N / md5"),
    (r"\bfind\b[^|;&]*\s-printf\b", "find -printf: use -exec with a BSD-safe command"),
    (r"\bgrep\b[^|;&]*\s(-[a-zA-Z]*P|--perl-regexp)\b", "grep -P: use grep -E"),
    (r"\bxargs\b[^|;&]*\s(-[a-zA-Z]*r\b|--no-run-if-empty)", "xargs -r: BSD xargs has no -r"),
    (r"\bmktemp\b[^|;&]*\s(--suffix|--tmpdir|-p)\b", "mktemp --suffix/--tmpdir/-p: use a template"),
    (r"\bsort\b[^|;&]*\s-[a-zA-Z]*V\b", "sort -V: not in macOS 12's sort"),
    (r"(^|[\s;&|(`])tac\s", "tac: use tail -r"),
    (r"\bbase64\b[^|;&]*\s-w\b", "base64 -w: BSD base64 has -b"),
    (r"\bdu\b[^|;&]*\s-[a-zA-Z]*b\b", "du -b: not in BSD du"),
    (r"\bnumfmt\b", "numfmt: not on macOS"),
    (r"\bcp\b[^|;&]*\s--[a-z]", "cp --option: BSD cp has short options only"),
]
BASH4_FORMS = [
    (r"\b(mapfile|readarray)\b", "mapfile/readarray: bash 4; use a while read loop"),
    (r"\b(declare|local|typeset)\s+-[a-zA-Z]*[An]\b", "associative arrays and namerefs: bash 4"),
    (r"\$\{[^}]*(\^\^|,,|\^|,)\}", "case conversion ${v^^} ${v,,}: bash 4; use tr"),
    (r"\$\{[^}]*@[QEPAaUuLK]\}", "${v@Q} and friends: bash 4.4"),
    (r"&>>", "&>>: bash 4; write >>file 2>&1"),
    (r"\|&", "|&: bash 4; write 2>&1 |"),
    (r"\bcoproc\b", "coproc: bash 4"),
    (r"\bwait\s+-n\b", "wait -n: bash 4.3"),
    (r"\$(EPOCHSECONDS|EPOCHREALTIME|BASHPID)\b", "EPOCHSECONDS, EPOCHREALTIME, BASHPID: bash 4+"),
    (r"printf\s+(-v\s+\S+\s+)?['\"][^'\"]*%\(", "printf %(...)T: bash 4.2"),
    (r"\$\{[^}]*\[-[0-9]+\]\}", "negative array subscripts: bash 4.3"),
    (r"\[\[\s+-v\b", "[[ -v name ]]: bash 4.2"),
]
SHEBANG = re.compile(r"^#!\s*(/bin/bash|/usr/bin/env\s+bash|/bin/sh|/usr/bin/env\s+sh)\b")


def strip_comment(line):
    """The line without a shell comment (a # at the start or after a blank), roughly."""
    out = []
    quote = None
    for i, ch in enumerate(line):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch == "#" and (i == 0 or line[i - 1] in " \t;") and "${" not in line[max(0, i - 2):i]:
            break
        out.append(ch)
    return "".join(out)


def shell_lines(path, text):
    """(line number, line, whether bash) of the shell code in a file that runs on a Mac."""
    lines = text.splitlines()
    name = os.path.basename(path)
    if name == "Makefile":
        # Recipes and $(shell ...) run under /bin/sh, which is bash 3.2 on a Mac.
        for number, line in enumerate(lines, 1):
            if line.startswith("\t") or "$(shell" in line:
                yield number, line, True
        return
    if path.endswith((".yml", ".yaml")):
        block = None
        for number, line in enumerate(lines, 1):
            indent = len(line) - len(line.lstrip())
            if block is not None and (line.strip() == "" or indent > block):
                yield number, line, True
                continue
            block = None
            stripped = line.strip()
            if stripped.startswith(("run:", "- run:")):
                command = stripped.split("run:", 1)[1].strip()
                if command in ("|", ">", "|-", ">-"):
                    block = indent
                elif command:
                    yield number, command, True
        return
    first = lines[0] if lines else ""
    if SHEBANG.match(first) or name.endswith(".sh"):
        for number, line in enumerate(lines, 1):
            yield number, line, True


def check_file(root, relative):
    path = os.path.join(root, relative)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (UnicodeDecodeError, IsADirectoryError):
        return []
    problems = []
    lines = text.splitlines()
    for number, line, bash in shell_lines(relative, text):
        if ALLOW in lines[number - 1] or (number > 1 and ALLOW in lines[number - 2]):
            continue
        code = strip_comment(line)
        for pattern, why in GNU_FORMS + (BASH4_FORMS if bash else []):
            if re.search(pattern, code):
                problems.append(f"{relative}:{number}: {why}\n    {line.strip()}")
    return problems


def mac_files(root):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not (d.startswith("build") or d in (".git", ".cache")))
        for name in sorted(files):
            relative = os.path.relpath(os.path.join(folder, name), root)
            if any(relative == m or relative.startswith(m) for m in MAC_FILES):
                if not relative.endswith((".py", ".plist", ".conf", ".md")):
                    found.append(relative)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))
    files = mac_files(root)
    problems = [p for relative in files for p in check_file(root, relative)]
    if problems:
        print("\n".join(problems), file=sys.stderr)
        print(f"mac userland: {len(problems)} form(s) that macOS's bash 3.2 or BSD tools lack; "
              f"fix them, or mark a line that is right as it stands with '# {ALLOW} WHY'",
              file=sys.stderr)
        return 1
    print(f"mac userland: {len(files)} files that run on a Mac use only what macOS has")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""build-pkg.sh against fake macOS build tools first on PATH (fakes/pkgtools/mac-tool).

The fakes answer as a Mac would: uname says Darwin, lipo and otool describe the binary as each case
says, pkgbuild keeps a copy of its payload, notarytool ends with the status a case
asks for. Each run records the calls it made, so the tests see what was built, signed and sent.
"""

import os
import re
import shlex
import stat
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get(
    "KIVO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SCRIPT = os.path.join(SOURCE_DIR, "packaging", "macos", "build-pkg.sh")
FAKE = os.path.join(SOURCE_DIR, "tests", "packaging", "fakes", "pkgtools", "mac-tool")
BOOST_SCRIPT = os.path.join(SOURCE_DIR, "packaging", "macos", "build-boost.sh")
TOOLS = ("uname", "cmake", "lipo", "otool", "pkgbuild", "productbuild", "codesign", "xcrun",
         "curl", "shasum", "tar", "sysctl")
BINARY_PATH = "Applications/kivo-vm-tools/kivo-vm-tools"
SIGNING = {"KIVO_SIGN_APPLICATION": "Developer ID Application: Kivo (TEAM123456)",
           "KIVO_SIGN_INSTALLER": "Developer ID Installer: Kivo (TEAM123456)"}


class Run:
    """One build-pkg.sh run in a folder of its own: fake tools, a build tree, the fakes' state."""

    def __init__(self, archs="arm64", minos="12.0", notary="Accepted", env=None, configured=False,
                 libraries=None, link_output=None, stale_binary=False):
        self.tmp = tempfile.TemporaryDirectory()
        top = self.tmp.name
        self.state = os.path.join(top, "state")
        self.build = os.path.join(top, "build")
        bin_dir = os.path.join(top, "bin")
        for folder in (self.state, self.build, bin_dir):
            os.makedirs(folder)
        for tool in TOOLS:
            os.symlink(FAKE, os.path.join(bin_dir, tool))
        settings = {"archs": archs, "minos": minos, "notary-status": notary,
                    "libraries": libraries, "link-output": link_output,
                    "binary": '#!/bin/bash\necho "2026/12/17 10:00:00 Version: 1.0.0-1a2b3c4d" >&2\n'}
        for name, value in settings.items():
            if value is not None:
                with open(os.path.join(self.state, name), "w") as f:
                    f.write(value)
        os.chmod(os.path.join(self.state, "binary"), 0o755)
        # A Boost as build-boost.sh installs it, so that build-pkg.sh does not build one.
        self.boost_config = os.path.join(top, "boost", "lib", "cmake", "Boost-1.88.0")
        os.makedirs(self.boost_config)
        open(os.path.join(self.boost_config, "BoostConfig.cmake"), "w").close()
        if configured:
            open(os.path.join(self.build, "CMakeCache.txt"), "w").close()
        if stale_binary:
            open(os.path.join(self.build, "kivo-vm-tools"), "w").close()
        self.output = os.path.join(top, "out", "kivo.pkg")
        os.makedirs(os.path.dirname(self.output))
        run_env = {"PATH": bin_dir + ":/usr/bin:/bin", "FAKE_MAC_DIR": self.state, "TMPDIR": top,
                   "LC_ALL": "C", "KIVO_BOOST_PREFIX": os.path.join(top, "boost"), **(env or {})}
        # A restrictive umask of the caller must not reach the payload's folders.
        self.done = subprocess.run(["bash", SCRIPT, self.build, self.output], env=run_env,
                                   capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL, preexec_fn=lambda: os.umask(0o077))
        with open(os.path.join(self.state, "calls")) if os.path.exists(
                os.path.join(self.state, "calls")) else open(os.devnull) as f:
            self.calls = [shlex.split(line) for line in f]

    def close(self):
        self.tmp.cleanup()

    def text(self):
        return self.done.stdout + self.done.stderr

    def index(self, *prefix):
        """Position of the first call that starts with prefix; -1 if none."""
        for i, call in enumerate(self.calls):
            if call[:len(prefix)] == list(prefix):
                return i
        return -1

    def call(self, *prefix):
        return self.calls[self.index(*prefix)]


def payload_folder_modes(run):
    """(mode in octal, path) of every folder of the payload that pkgbuild was given."""
    payload = os.path.join(run.state, "payload")
    found = []
    for folder, _, _ in os.walk(payload):
        found.append((format(stat.S_IMODE(os.stat(folder).st_mode), "o"), folder))
    return found


class BuildPkg(unittest.TestCase):
    def start(self, **kwargs):
        run = Run(**kwargs)
        self.addCleanup(run.close)
        return run

    def test_unsigned_package_of_an_arm64_binary_for_macos_12(self):
        for configured in (False, True):
            with self.subTest(configured=configured):
                run = self.start(configured=configured)
                self.assertEqual(run.done.returncode, 0, run.text())
                configure = run.call("cmake", "-S", SOURCE_DIR, "-B", run.build)
                self.assertIn("-DCMAKE_OSX_ARCHITECTURES=arm64", configure)
                self.assertIn("-DCMAKE_OSX_DEPLOYMENT_TARGET=12.0", configure)
                self.assertIn("-DBoost_DIR=" + run.boost_config, configure)
                # A tree of one's own keeps its settings; a new one is made without the tests.
                self.assertEqual("-DKIVO_TESTS=OFF" in configure, not configured)
                self.assertEqual(run.calls[run.index("cmake", "-S") + 1],
                                 ["cmake", "--build", run.build, "--target", "kivo-vm-tools"])
                pkgbuild = run.call("pkgbuild")
                self.assertEqual(pkgbuild[-1], run.output)
                self.assertIn("--ownership", pkgbuild)
                self.assertLess(run.index("otool"), run.index("pkgbuild"))
                for tool in ("codesign", "productbuild", "xcrun"):
                    self.assertEqual(run.index(tool), -1, tool)
                self.assertIn("unsigned", run.done.stdout)
                modes = payload_folder_modes(run)
                self.assertTrue(any(path.endswith("Applications/kivo-vm-tools")
                                    for _, path in modes), modes)
                self.assertEqual({mode for mode, _ in modes}, {"755"}, modes)

    def test_only_an_arm64_binary_for_macos_12_or_older_is_packaged(self):
        cases = [
            # (architectures, minimum macOS, packaged, text expected when refused)
            ("arm64", "11.0", True, None),
            ("arm64", "12.0.0", True, None),
            ("x86_64", "12.0", False, "built for x86_64, not arm64 alone"),
            ("x86_64 arm64", "12.0", False, "built for x86_64 arm64, not arm64 alone"),
            ("arm64", "12.1", False,
             "needs macOS 12.1 or later, but the guests start at macOS 12.0"),
            ("arm64", "13.0", False, "needs macOS 13.0 or later"),
        ]
        for archs, minos, packaged, want in cases:
            with self.subTest(archs=archs, minos=minos):
                run = self.start(archs=archs, minos=minos)
                self.assertEqual(run.index("pkgbuild") >= 0, packaged, run.text())
                if packaged:
                    self.assertEqual(run.done.returncode, 0, run.text())
                    continue
                self.assertEqual(run.done.returncode, 1)
                self.assertIn(want, run.done.stderr)
                self.assertFalse(os.path.exists(run.output))

    def test_only_a_binary_that_loads_nothing_but_the_system_is_packaged(self):
        system = ["/System/Library/Frameworks/IOKit.framework/Versions/A/IOKit",
                  "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation",
                  "/System/Library/Frameworks/CoreGraphics.framework/Versions/A/CoreGraphics",
                  "/usr/lib/libobjc.A.dylib", "/usr/lib/libc++.1.dylib",
                  "/usr/lib/libSystem.B.dylib"]
        cases = [
            # (what otool -L lists besides the system's, text expected when refused)
            ([], None),
            (["/opt/homebrew/opt/boost/lib/libboost_json-mt.dylib"],
             "loads libraries that macOS does not have: "
             "/opt/homebrew/opt/boost/lib/libboost_json-mt.dylib;"),
            (["@rpath/libfmt.11.dylib", "/usr/local/lib/libc++.1.dylib"],
             "does not have: @rpath/libfmt.11.dylib /usr/local/lib/libc++.1.dylib;"),
            (["/System/Library/Frameworks/AppKit.framework/Versions/C/AppKit"],
             "links AppKit (/System/Library/Frameworks/AppKit.framework/Versions/C/AppKit)"),
        ]
        for extra, want in cases:
            with self.subTest(libraries=extra):
                run = self.start(libraries="\n".join(system[:3] + extra + system[3:]) + "\n")
                self.assertEqual(run.index("otool", "-L") >= 0, True, run.text())
                if want is None:
                    self.assertEqual(run.done.returncode, 0, run.text())
                    self.assertGreater(run.index("pkgbuild"), run.index("otool", "-L"))
                    continue
                self.assertEqual(run.done.returncode, 1, run.text())
                self.assertIn(want, run.done.stderr)
                self.assertEqual(run.index("pkgbuild"), -1)

    def test_a_link_that_took_in_code_for_a_newer_macos_is_refused(self):
        warning = ("ld: warning: object file (/opt/homebrew/lib/libboost_json-mt.a[2](src.o)) "
                   "was built for newer 'macOS' version (15.0) than being linked (12.0)\n")
        for configured in (False, True):
            with self.subTest(configured=configured):
                run = self.start(link_output="[1/1] Linking CXX executable kivo-vm-tools\n" + warning,
                                 configured=configured, stale_binary=configured)
                self.assertEqual(run.done.returncode, 1, run.text())
                self.assertIn(warning, run.done.stderr)
                self.assertIn("took in code built for a newer macOS than 12.0", run.done.stderr)
                self.assertIn("build-boost.sh", run.done.stderr)
                self.assertEqual(run.index("pkgbuild"), -1)
                # The binary of an earlier build was removed, so the link ran and warned again.
                self.assertFalse(os.path.exists(os.path.join(run.state, "stale-binaries")))
        # Other warnings of the link pass.
        run = self.start(link_output="ld: warning: ignoring duplicate libraries: '-lc++'\n")
        self.assertEqual(run.done.returncode, 0, run.text())

    def test_signed_notarized_and_stapled_when_identities_are_given(self):
        run = self.start(env={**SIGNING, "KIVO_NOTARY_PROFILE": "kivo-notary"})
        self.assertEqual(run.done.returncode, 0, run.text())
        sign = run.call("codesign", "--force")
        self.assertIn("--timestamp", sign)
        self.assertEqual(sign[sign.index("--options") + 1], "runtime")
        self.assertEqual(sign[sign.index("--sign") + 1], SIGNING["KIVO_SIGN_APPLICATION"])
        self.assertTrue(sign[-1].endswith(BINARY_PATH), sign)
        component = run.call("pkgbuild")[-1]
        self.assertNotEqual(component, run.output)
        product = run.call("productbuild")
        self.assertEqual(product[product.index("--package") + 1], component)
        self.assertEqual(product[product.index("--sign") + 1], SIGNING["KIVO_SIGN_INSTALLER"])
        self.assertEqual(product[-1], run.output)
        notarize = run.call("xcrun", "notarytool", "submit", run.output)
        self.assertEqual(notarize[notarize.index("--keychain-profile") + 1], "kivo-notary")
        self.assertIn("--wait", notarize)
        order = [run.index("codesign", "--force"), run.index("pkgbuild"),
                 run.index("productbuild"), run.index("xcrun", "notarytool"),
                 run.index("xcrun", "stapler", "staple", run.output)]
        self.assertEqual(order, sorted(order))
        self.assertNotIn(-1, order)
        self.assertIn("signed, notarized and stapled", run.done.stdout)

    def test_package_that_apple_refuses_is_not_stapled_or_left(self):
        run = self.start(notary="Invalid", env={**SIGNING, "KIVO_NOTARY_PROFILE": "kivo-notary"})
        self.assertEqual(run.done.returncode, 1, run.text())
        self.assertIn("Apple did not notarize the package", run.done.stderr)
        self.assertEqual(run.index("xcrun", "stapler"), -1)
        self.assertFalse(os.path.exists(run.output))

    def test_incomplete_signing_settings_build_nothing(self):
        cases = [
            {"KIVO_SIGN_APPLICATION": SIGNING["KIVO_SIGN_APPLICATION"]},
            {"KIVO_SIGN_INSTALLER": SIGNING["KIVO_SIGN_INSTALLER"]},
            {"KIVO_NOTARY_PROFILE": "kivo-notary"},
        ]
        for env in cases:
            with self.subTest(set=sorted(env)):
                run = self.start(env=env)
                self.assertEqual(run.done.returncode, 2, run.text())
                self.assertEqual([call[0] for call in run.calls], ["uname"])
                self.assertRegex(run.done.stderr, "KIVO_SIGN_APPLICATION.*KIVO_SIGN_INSTALLER")


def pinned_sha256():
    with open(BOOST_SCRIPT) as f:
        return re.search(r"^sha256=([0-9a-f]{64})$", f.read(), re.M).group(1)


class BuildBoost(unittest.TestCase):
    """build-boost.sh against the same fakes: the archive is used only if its digest is the pinned
    one, and Boost's CMake build makes static arm64 libraries for macOS 12.0 in the prefix."""

    def run_script(self, top, sha256=None, curl_fails=False):
        state = os.path.join(top, "state")
        bin_dir = os.path.join(top, "bin")
        for folder in (state, bin_dir):
            os.makedirs(folder, exist_ok=True)
        for tool in TOOLS:
            if not os.path.exists(os.path.join(bin_dir, tool)):
                os.symlink(FAKE, os.path.join(bin_dir, tool))
        for name in ("sha256", "curl-fails", "calls"):
            if os.path.exists(os.path.join(state, name)):
                os.remove(os.path.join(state, name))
        if sha256 is not None:
            with open(os.path.join(state, "sha256"), "w") as f:
                f.write(sha256)
        if curl_fails:
            open(os.path.join(state, "curl-fails"), "w").close()
        done = subprocess.run(["bash", BOOST_SCRIPT, os.path.join(top, "prefix")],
                              env={"PATH": bin_dir + ":/usr/bin:/bin", "FAKE_MAC_DIR": state,
                                   "TMPDIR": top, "LC_ALL": "C"},
                              capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        calls = []
        if os.path.exists(os.path.join(state, "calls")):
            with open(os.path.join(state, "calls")) as f:
                calls = [shlex.split(line) for line in f]
        return done, calls

    def test_builds_static_libraries_for_macos_12_from_the_pinned_archive_once(self):
        with tempfile.TemporaryDirectory() as top:
            done, calls = self.run_script(top, sha256=pinned_sha256())
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            configure = [call for call in calls if call[:2] == ["cmake", "-S"]]
            self.assertEqual(len(configure), 1, calls)
            for argument in ("-DBUILD_SHARED_LIBS=OFF", "-DCMAKE_OSX_ARCHITECTURES=arm64",
                             "-DCMAKE_OSX_DEPLOYMENT_TARGET=12.0",
                             "-DCMAKE_INSTALL_PREFIX=" + os.path.join(top, "prefix")):
                self.assertIn(argument, configure[0])
            libraries = [a for a in configure[0] if a.startswith("-DBOOST_INCLUDE_LIBRARIES=")]
            self.assertEqual(len(libraries), 1, configure)
            self.assertTrue({"asio", "beast", "container", "json", "optional", "url"}.issubset(
                libraries[0].split("=", 1)[1].split(";")), libraries)
            self.assertEqual([call[:2] for call in calls if call[0] == "cmake"],
                             [["cmake", "-S"], ["cmake", "--build"], ["cmake", "--install"]])
            self.assertTrue(os.path.isfile(os.path.join(
                top, "prefix", "lib", "cmake", "Boost-1.88.0", "BoostConfig.cmake")))
            # A prefix that holds this build already is left alone: nothing is fetched.
            done, calls = self.run_script(top, sha256=pinned_sha256())
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual([call[0] for call in calls], ["uname"])

    def test_an_archive_that_is_not_the_pinned_one_is_refused(self):
        cases = [
            # (digest shasum prints, curl fails, text expected)
            ("1" * 64, False, "has SHA-256 " + "1" * 64 + ", not " + pinned_sha256()),
            (None, True, "could not download boost1.88_1.88.0.orig.tar.xz"),
        ]
        for sha256, curl_fails, want in cases:
            with self.subTest(sha256=sha256, curl_fails=curl_fails), \
                    tempfile.TemporaryDirectory() as top:
                done, calls = self.run_script(top, sha256=sha256, curl_fails=curl_fails)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(want, done.stderr)
                self.assertFalse([call for call in calls if call[0] in ("tar", "cmake")], calls)
                self.assertFalse(os.path.exists(os.path.join(top, "prefix")))


if __name__ == "__main__":
    unittest.main()

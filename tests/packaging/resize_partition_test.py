"""resize_partition.sh against a fake diskutil and plutil first on PATH.

The fake's disk is the layout of a macOS guest on Apple silicon: disk0s1 the ISC container,
disk0s2 the physical store of the system container disk3, optionally disk0s3 the recovery
container right after it. Each case says what the host asked for, how the disk looks, and which
diskutil calls must (not) happen.
"""

import concurrent.futures
import os
import plistlib
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get(
    "KIVO_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SCRIPT = os.path.join(SOURCE_DIR, "packaging", "macos", "resize_partition.sh")
FAKES = os.path.join(SOURCE_DIR, "tests", "packaging", "fakes", "bin")

GB = 1000**3
ISC = 524288000
RECOVERY = 5368709120


def layout(disk=150 * GB, current=94 * GB, before_repair=None, after_repair=None, recovery=False,
           next_content=None, stores=("disk0s2",), filesystem="apfs"):
    """The fake's files for one disk. Sizes in bytes; the limits' maximum defaults to the current
    size before the repair and to everything up to the disk's end (or the next partition) after."""
    partitions = [("disk0s1", "Apple_APFS_ISC", ISC), ("disk0s2", "Apple_APFS", current)]
    if recovery:
        partitions.append(("disk0s3", "Apple_APFS_Recovery", RECOVERY))
    if next_content:
        partitions.append(("disk0s3", next_content, 10 * GB))
    end_room = disk - sum(size for _, _, size in partitions) - 40960
    if after_repair is None:
        after_repair = current if (recovery or next_content) else current + end_room
    if before_repair is None:
        before_repair = current
    return {
        "info-root.plist": {
            "FilesystemType": filesystem,
            "APFSContainerReference": "disk3",
            "APFSPhysicalStores": [{"APFSPhysicalStore": s} for s in stores],
            "DeviceIdentifier": "disk3s1s1",
            "MountPoint": "/",
        },
        "info-disk0s2.plist": {"ParentWholeDisk": "disk0", "TotalSize": current,
                               "Content": "Apple_APFS"},
        "info-disk0.plist": {"DeviceIdentifier": "disk0", "TotalSize": disk, "WholeDisk": True},
        "list-disk0.plist": {"AllDisksAndPartitions": [{
            "DeviceIdentifier": "disk0", "Size": disk,
            "Partitions": [{"DeviceIdentifier": i, "Content": c, "Size": s}
                           for i, c, s in partitions]}]},
        "limits-disk0s2.plist": {"CurrentSize": current, "MaximumSize": before_repair,
                                 "MinimumSizeNoGuard": 20 * GB},
        "limits-disk0s2.repaired.plist": {"CurrentSize": current, "MaximumSize": after_repair,
                                          "MinimumSizeNoGuard": 20 * GB},
    }


def run(args, files, fail=None):
    """Runs the script with the fake disk; returns (exit status, stdout, stderr, diskutil calls)."""
    with tempfile.TemporaryDirectory() as state:
        for name, content in files.items():
            with open(os.path.join(state, name), "wb") as f:
                f.write(plistlib.dumps(content) if isinstance(content, dict) else content)
        for verb, message in (fail or {}).items():
            with open(os.path.join(state, "fail-" + verb), "w") as f:
                f.write(message + "\n")
        env = {"PATH": FAKES + ":/usr/bin:/bin", "FAKE_DISKUTIL_DIR": state, "LC_ALL": "C"}
        done = subprocess.run(["bash", SCRIPT, *args], env=env, capture_output=True, text=True,
                              timeout=30, stdin=subprocess.DEVNULL)
        calls_path = os.path.join(state, "calls")
        calls = []
        if os.path.exists(calls_path):
            with open(calls_path) as f:
                calls = f.read().splitlines()
        return done.returncode, done.stdout, done.stderr, calls


def run_all(runs):
    """run() for each (args, files, fail) at once: each is a few dozen short processes."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(lambda r: run(*r), runs))


REPAIR = "diskutil repairDisk disk0"


def resizes(calls):
    return [c for c in calls if c.startswith("diskutil apfs resizeContainer") and "limits" not in c]


class ResizeSucceeds(unittest.TestCase):
    def test_grows_after_repairing_the_partition_map(self):
        cases = [
            # (what, argument, layout, the resize call expected)
            ("size that fits", "100g", layout(),
             "diskutil apfs resizeContainer disk0s2 100g"),
            ("all free space", "0", layout(), "diskutil apfs resizeContainer disk0s2 0"),
            ("upper-case unit and fraction", "120.5G", layout(),
             "diskutil apfs resizeContainer disk0s2 120.5G"),
            # The disk is as large as the request, but the ISC partition and the map take some of
            # it: the container takes all there is.
            ("request of the whole disk", "150g", layout(),
             "diskutil apfs resizeContainer disk0s2 0"),
            # A recovery container that leaves some room still lets "0" use that room.
            ("room before the recovery container", "0",
             layout(recovery=True, after_repair=100 * GB),
             "diskutil apfs resizeContainer disk0s2 0"),
        ]
        results = run_all([([arg], files) for _, arg, files, _ in cases])
        for (what, _, _, want), (status, out, err, calls) in zip(cases, results):
            with self.subTest(what):
                self.assertEqual(status, 0, err)
                self.assertIn(REPAIR, calls)
                self.assertIn("answer y", calls, "repairDisk's question must be answered yes")
                self.assertEqual(resizes(calls), [want])
                self.assertLess(calls.index(REPAIR), calls.index(want),
                                "the map must be repaired before the container grows")
                self.assertIn("Finished APFS operation", out)

    def test_nothing_to_do(self):
        cases = [
            # (what, argument, layout, repair expected)
            ("already as large", "94g", layout(), False),
            ("never shrinks", "50g", layout(), False),
            # diskutil aligned the last growth a few KiB short of the request.
            ("within 1 MiB of the request", "100g", layout(current=100 * GB - 4096), False),
            ("container already fills the disk", "0", layout(disk=94 * GB + ISC + 40960), True),
            # The disk was not grown: the recovery container after the store blocks nothing.
            ("disk not grown, recovery after", "0",
             layout(disk=94 * GB + ISC + RECOVERY + 40960, recovery=True), True),
            ("request of the disk's size, no room left", "100g",
             layout(disk=100 * GB, current=100 * GB - ISC - 40960), True),
        ]
        results = run_all([([arg], files) for _, arg, files, _ in cases])
        for (what, _, _, repaired), (status, out, err, calls) in zip(cases, results):
            with self.subTest(what):
                self.assertEqual(status, 0, err)
                self.assertEqual(resizes(calls), [])
                self.assertEqual(REPAIR in calls, repaired)
                self.assertIn("nothing to do", out)


class ResizeRefuses(unittest.TestCase):
    def test_arguments_that_are_not_a_size(self):
        cases = [[], ["100g", "0"], [""], ["g"], ["100"], ["abc"], ["-5g"], ["100 g"], [" 100g"],
                 ["1e3g"], ["0g"], ["0.0g"], ["100%"], ["10x"], ["100gb"], ["1.g"], ["$(reboot)"],
                 ["100g\n"]]
        results = run_all([(args, layout()) for args in cases])
        for args, (status, out, err, calls) in zip(cases, results):
            with self.subTest(args=args):
                self.assertEqual(status, 2, out + err)
                self.assertIn("usage: resize_partition.sh SIZE", err)
                self.assertEqual(calls, [], "nothing may be asked of diskutil")

    def test_failures_leave_the_container_alone(self):
        cases = [
            # (what, argument, layout, injected diskutil failures, text expected on stderr)
            ("system volume unreadable", "100g", layout(), {"info": "Could not find disk: /"},
             "cannot read the system volume's information"),
            ("system volume not APFS", "100g", layout(filesystem="hfs"), None,
             "not on APFS (file system: hfs)"),
            ("container on two stores", "100g", layout(stores=("disk0s2", "disk1s2")), None,
             "spans several physical stores"),
            ("disk smaller than asked", "200g", layout(), None,
             "disk0 has 150000000000 bytes, less than the 200000000000 bytes asked for"),
            ("limits unreadable", "100g", layout(), {"limits": "Error: -69808"},
             "cannot read the resize limits of disk0s2"),
            ("repair fails", "100g", layout(), {"repairDisk": "Error: -69874"},
             "cannot repair the partition map of disk0"),
            ("partition list unreadable", "0", layout(disk=200 * GB, after_repair=94 * GB),
             {"list": "Error: -69877"}, "cannot list the partitions of disk0"),
            ("recovery container after the store", "0", layout(recovery=True), None,
             "the recovery container disk0s3 (Apple_APFS_Recovery) follows disk0s2 on disk0"),
            ("recovery container, sized request", "120g", layout(recovery=True), None,
             "remove the recovery container while building the image (diskutil eraseVolume free"
             " free disk0s3), or have the host move it to the end of the disk"),
            ("recovery leaves too little room", "140g",
             layout(recovery=True, after_repair=100 * GB), None,
             "the recovery container disk0s3 (Apple_APFS_Recovery) follows disk0s2"),
            ("other partition after the store", "0", layout(next_content="Apple_HFS"), None,
             "partition disk0s3 (Apple_HFS) follows disk0s2 on disk0"),
            ("free space out of reach", "0", layout(after_repair=94 * GB), None,
             "bytes unallocated but diskutil leaves disk0s2 no room to grow"),
        ]
        results = run_all([([arg], files, fail) for _, arg, files, fail, _ in cases])
        for (what, _, _, _, want), (status, out, err, calls) in zip(cases, results):
            with self.subTest(what):
                self.assertEqual(status, 1, out + err)
                self.assertIn(want, err)
                self.assertEqual(resizes(calls), [])

    def test_resize_failure_is_reported(self):
        status, out, err, calls = run(
            ["100g"], layout(), {"resizeContainer": "Error: -69519: The target disk is too small"})
        self.assertEqual(status, 1)
        self.assertEqual(resizes(calls), ["diskutil apfs resizeContainer disk0s2 100g"])
        self.assertIn("Error: -69519: The target disk is too small", err)
        self.assertIn("diskutil could not resize disk0s2 to 100g", err)

    def test_missing_limit_keys(self):
        files = layout()
        del files["limits-disk0s2.plist"]["MaximumSize"]
        status, _, err, calls = run(["100g"], files)
        self.assertEqual(status, 1)
        self.assertIn("no current or maximum size for disk0s2", err)
        self.assertEqual(resizes(calls), [])


if __name__ == "__main__":
    unittest.main()

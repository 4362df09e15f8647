"""The file tools (quarantine, integrity, disk usage, temporary files) on a real agent."""
import os
import shutil
import tempfile
import unittest

from vxtest import AGENT, Agent, ConnectedAgentTestCase, wait_until

NOBODY = "65534"
STORE = "/var/lib/velarix/quarantine"


class FileToolsOnARealAgent(ConnectedAgentTestCase):
    TOKEN = "tools-files-token"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.conn = cls.server.connections()[-1]["conn"]
        cls.tree = tempfile.mkdtemp(prefix="vx-files-e2e-")
        os.chmod(cls.tree, 0o755)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.tree, ignore_errors=True)

    def tool(self, name, params=None, conn=None):
        return self.server.tool(name, params, conn=conn or self.conn)["result"]

    def write(self, rel, size):
        path = os.path.join(self.tree, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    def test_check_disk_usage(self):
        self.write("scan/big", 3 << 20)
        self.write("scan/folder/a", 1 << 20)
        self.write("scan/folder/deeper/b", 5 << 20)
        scan = os.path.join(self.tree, "scan")
        r = self.tool("check_disk_usage", {"scan_path": scan, "top_n": 5})
        self.assertEqual(list(r), ["partitions", "scanned_path", "largest_items"])
        self.assertTrue(r["partitions"])
        self.assertEqual(list(r["partitions"][0]),
                         ["device", "mountpoint", "fstype", "total_gb", "used_gb", "free_gb", "percent"])
        self.assertEqual(r["largest_items"], [
            {"path": os.path.join(scan, "big"), "type": "file", "size_mb": 3.0},
            {"path": os.path.join(scan, "folder"), "type": "directory", "size_mb": 1.0}])
        r = self.tool("check_disk_usage")
        self.assertEqual(list(r), ["partitions"])

    def test_clean_temp_files_dry_run_deletes_nothing(self):
        r = self.tool("clean_temp_files")
        self.assertEqual(list(r), ["dry_run", "directories_scanned", "files_found", "files_deleted",
                                   "total_size_mb", "space_freed_mb", "errors"])
        self.assertIs(r["dry_run"], True)
        self.assertIn("/tmp", r["directories_scanned"])
        self.assertEqual((r["files_deleted"], r["space_freed_mb"]), (0, 0))
        self.assertTrue(os.path.isdir(self.tree))
        r = self.tool("clean_temp_files", {"dry_run": None})
        self.assertIsNone(r["dry_run"])
        self.assertEqual(r["files_deleted"], 0)

    def test_quarantine_refusals_before_the_store_is_touched(self):
        missing = os.path.join(self.tree, "missing.sh")
        r = self.tool("quarantine_file", {"file_path": missing})
        self.assertEqual(r, {"error": "File not found: " + missing, "quarantined": False})
        r = self.tool("quarantine_file", {"file_path": self.tree + "//./"})
        self.assertEqual(r, {"error": "Path is not a file: " + self.tree, "quarantined": False})
        r = self.tool("quarantine_file", {})
        self.assertEqual(r, {"error": "file_path is required", "quarantined": False})

    def test_quarantine_as_nobody_without_a_store(self):
        if os.path.exists(STORE):
            self.skipTest(STORE + " exists on this machine")
        target = self.write("nobody/x.sh", 10)
        home = tempfile.mkdtemp(prefix="vx-home-nobody-")
        os.chown(home, int(NOBODY), int(NOBODY))
        agent = Agent(self.server.url, self.TOKEN, binary=AGENT, user=NOBODY, start=False,
                      env={"HOME": home})
        try:
            before = len(self.server.connections())
            agent.start()
            self.assertTrue(wait_until(lambda: len(self.server.connections()) > before, 20))
            conn = self.server.connections()[-1]["conn"]
            r = self.tool("quarantine_file", {"file_path": target}, conn=conn)
            self.assertEqual(r, {"error": "Cannot create quarantine dir: " + STORE +
                                 " (permission denied)", "quarantined": False})
            self.assertTrue(os.path.exists(target))
        finally:
            agent.stop()
            agent.cleanup()
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

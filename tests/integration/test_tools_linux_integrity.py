"""check_file_integrity and scan_malware on Linux, run by velarix-devserver on a connected agent:
once on this machine as it is, once on the test agent pointed at a root built here (a real
program of this machine changed after installation, ClamAV with a signature database written
here that lists the hash of a harmless test file)."""
import hashlib
import os
import shutil
import tempfile
import unittest

from vxtest import TEST_AGENT, Agent, ConnectedAgentTestCase

PAYLOAD = b"velarix end-to-end payload: not malware, only a hash on a list\n"
SIGNATURE = "Velarix.E2E.Sig.UNOFFICIAL"
CLAMSCAN = shutil.which("clamscan")
RESULT_KEYS = ["files_checked", "tampered_count", "missing_count", "error_count",
               "hashes_computed", "baseline_used", "results", "recently_modified"]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class IntegrityAndScanOnThisMachine(ConnectedAgentTestCase):
    TOKEN = "tools-linux-integrity-token"

    def test_critical_files_of_this_machine(self):
        r = self.server.tool("check_file_integrity")["result"]
        self.assertEqual(list(r), RESULT_KEYS)
        self.assertEqual(r["files_checked"], len(r["results"]))
        self.assertGreater(r["files_checked"], 30)
        by_path = {e["path"]: e for e in r["results"]}
        self.assertEqual(by_path["/etc/passwd"]["hash"], sha256("/etc/passwd"))
        self.assertEqual(by_path["/etc/passwd"]["status"], "ok")
        self.assertIsInstance(r["recently_modified"], list)
        if os.path.exists("/var/lib/dpkg/info/coreutils.md5sums"):
            ls = by_path["/usr/bin/ls"]
            self.assertEqual((ls["package"], ls["package_digest"], ls["status"]),
                             ("coreutils", "ok", "ok"))

    def test_scan_gives_a_clear_result_on_this_machine(self):
        databases = [n for n in os.listdir("/var/lib/clamav")
                     if n.endswith((".cvd", ".cld"))] if os.path.isdir("/var/lib/clamav") else []
        if CLAMSCAN and databases:
            self.skipTest("this machine has a ClamAV database: a real scan would take long")
        r = self.server.tool("scan_malware", {"scan_type": "path", "target_path": "/etc/passwd"},
                             timeout=120)["result"]
        if CLAMSCAN:
            self.assertEqual((r["platform"], r["return_code"], r["threats_found"]),
                             ("linux", 2, False))
            self.assertIn("no signature database", r["error"])
        else:
            self.assertEqual(r["threats_found"], 0)
            self.assertIn("ClamAV is not installed", r["error"])


class IntegrityAndScanInATestRoot(ConnectedAgentTestCase):
    TOKEN = "tools-linux-root-token"

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vx-linux-root-")
        cls.work = tempfile.mkdtemp(prefix="vx-linux-work-")
        os.chmod(cls.root, 0o755)
        cls.write("etc/passwd", b"root:x:0:0:root:/root:/bin/bash\n")
        cls.write("etc/hosts", b"127.0.0.1 localhost\n")
        cls.write("tmp/drop/update.bin", PAYLOAD)
        cls.write("tmp/-evil file.bin", PAYLOAD)
        cls.write("tmp/clean.txt", b"clean\n")
        # A program of this machine and its package's recorded digests.
        cls.has_find = (os.path.exists("/usr/bin/find") and
                        os.path.exists("/var/lib/dpkg/info/findutils.md5sums"))
        if cls.has_find:
            os.makedirs(os.path.join(cls.root, "usr/bin"))
            os.makedirs(os.path.join(cls.root, "var/lib/dpkg/info"))
            shutil.copy("/usr/bin/find", os.path.join(cls.root, "usr/bin/find"))
            shutil.copy("/var/lib/dpkg/info/findutils.md5sums",
                        os.path.join(cls.root, "var/lib/dpkg/info/findutils.md5sums"))
        programs = []
        if CLAMSCAN:
            db = os.path.join(cls.work, "db")
            os.makedirs(db)
            with open(os.path.join(db, "e2e.hdb"), "w") as f:
                f.write("%s:%d:Velarix.E2E.Sig\n" % (hashlib.md5(PAYLOAD).hexdigest(), len(PAYLOAD)))
            wrapper = os.path.join(cls.work, "clamscan")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec %s --database='%s' \"$@\"\n" % (CLAMSCAN, db))
            os.chmod(wrapper, 0o755)
            programs.append("clamscan=" + wrapper)
        cls.programs = programs
        super().setUpClass()

    @classmethod
    def make_agent(cls, server_url):
        return Agent(server_url, cls.TOKEN, binary=TEST_AGENT,
                     env={"VX_TEST_FS_ROOT": cls.root, "VX_TEST_PROGRAMS": ";".join(cls.programs)})

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.root, ignore_errors=True)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def write(cls, rel, data):
        path = os.path.join(cls.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def tool(self, name, params=None):
        return self.server.tool(name, params, timeout=120)["result"]

    def test_program_changed_after_installation_is_reported_with_its_package(self):
        if not self.has_find:
            self.skipTest("findutils is not installed here")
        r = self.tool("check_file_integrity", {"paths": ["/usr/bin/find"]})
        self.assertEqual((r["results"][0]["package"], r["results"][0]["package_digest"]),
                         ("findutils", "ok"))
        path = os.path.join(self.root, "usr/bin/find")
        with open(path, "r+b") as f:
            f.seek(200)
            byte = f.read(1)
            f.seek(200)
            f.write(bytes([byte[0] ^ 0xFF]))
        r = self.tool("check_file_integrity", {"paths": ["/usr/bin/find"]})
        self.assertEqual(r["results"][0]["status"], "TAMPERED")
        self.assertEqual(r["results"][0]["package"], "findutils")
        self.assertEqual(r["tampered_count"], 1)

    def test_baseline_round_trip_and_a_file_replaced_by_a_link(self):
        first = self.tool("check_file_integrity")
        self.assertEqual(list(first), RESULT_KEYS)
        baseline = {e["path"]: e["hash"] for e in first["results"] if e.get("hash")}
        self.assertIn("/etc/hosts", baseline)
        again = self.tool("check_file_integrity", {"baseline": baseline})
        self.assertIs(again["baseline_used"], True)
        # Only what its package's digest condemns (another test changes a program) is TAMPERED.
        self.assertEqual([e["path"] for e in again["results"] if e["status"] == "TAMPERED"
                          and e.get("package_digest") != "changed"], [])
        other = self.write("opt/hosts", b"203.0.113.9 bank.example\n")
        hosts = os.path.join(self.root, "etc/hosts")
        os.replace(hosts, hosts + ".orig")
        os.symlink(other, hosts)
        try:
            r = self.tool("check_file_integrity", {"baseline": baseline})
            entry = [e for e in r["results"] if e["path"] == "/etc/hosts"][0]
            self.assertEqual(entry["status"], "TAMPERED")
            self.assertEqual(entry["hash"], sha256(other))
        finally:
            os.remove(hosts)
            os.replace(hosts + ".orig", hosts)

    def test_clamav_finds_the_test_signature(self):
        if not CLAMSCAN:
            self.skipTest("clamav is not installed (scripts/bootstrap)")
        r = self.tool("scan_malware")
        self.assertEqual((r["platform"], r["scan_type"], r["return_code"], r["threats_found"]),
                         ("linux", "quick", 1, True))
        self.assertEqual(sorted(r["infected_files"], key=lambda e: e["path"]), [
            {"path": "/tmp/-evil file.bin", "signature": SIGNATURE},
            {"path": "/tmp/drop/update.bin", "signature": SIGNATURE}])
        self.assertEqual(r["engine"]["name"], "clamscan")

        r = self.tool("scan_malware", {"scan_type": "path", "target_path": "/tmp/-evil file.bin"})
        self.assertEqual(r["infected_files"], [{"path": "/tmp/-evil file.bin", "signature": SIGNATURE}])
        self.assertEqual(r["target_path"], "/tmp/-evil file.bin")
        r = self.tool("scan_malware", {"scan_type": "path", "target_path": "/tmp/clean.txt"})
        self.assertEqual((r["return_code"], r["threats_found"], r["infected_files"]), (0, False, []))
        r = self.tool("scan_malware", {"scan_type": "path", "target_path": "/tmp/none"})
        self.assertEqual(r, {"error": "Path does not exist: /tmp/none"})


if __name__ == "__main__":
    unittest.main()

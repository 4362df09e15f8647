"""The account, software and certificate tools on this Linux machine, run by velarix-devserver
on a connected velarix-agent, checked against the machine's own files read here."""
import hashlib
import os
import ssl
import unittest

from vxtest import ConnectedAgentTestCase

USER_KEYS = ["name", "uid", "real_name", "home", "shell", "is_admin", "enabled", "gid",
             "password", "password_last_set", "last_logon", "system_account", "login_shell",
             "admin_via", "source"]
PROGRAM_KEYS = ["name", "version", "publisher", "install_date", "source", "architecture",
                "installed_size"]
CERT_KEYS = ["store", "subject", "issuer", "thumbprint", "not_before", "not_after", "days_left",
             "expired", "expiring_soon", "self_signed", "friendly_name", "serial", "path"]


def dpkg_installed():
    """name -> version of the installed packages in dpkg's status file."""
    out = {}
    with open("/var/lib/dpkg/status", encoding="utf-8", errors="replace") as f:
        for para in f.read().split("\n\n"):
            fields = {}
            for line in para.split("\n"):
                if line and not line[0].isspace() and ":" in line:
                    k, v = line.split(":", 1)
                    fields[k] = v.strip()
            status = fields.get("Status", "").split()
            if fields.get("Package") and status and status[-1] in (
                    "installed", "triggers-pending", "triggers-awaited"):
                out[fields["Package"]] = fields.get("Version", "")
    return out


class LinuxAccountToolsOnARealAgent(ConnectedAgentTestCase):
    TOKEN = "tools-linux-accounts-token"

    def test_users_are_the_password_files_accounts(self):
        r = self.server.tool("check_users", {})["result"]
        self.assertEqual(list(r), ["total_users", "active_users", "admin_users", "users", "errors"])
        with open("/etc/passwd", encoding="utf-8", errors="replace") as f:
            names = [l.split(":")[0] for l in f if l.strip() and not l.startswith(("#", "+", "-"))]
        listed = [u["name"] for u in r["users"]]
        self.assertEqual(listed[:len(names)], names)  # the file's accounts first, in its order
        self.assertEqual(r["total_users"], len(r["users"]))
        self.assertEqual(r["active_users"], sum(1 for u in r["users"] if u["enabled"]))
        for u in r["users"]:
            self.assertEqual(list(u), USER_KEYS)
        root = next(u for u in r["users"] if u["name"] == "root")
        self.assertEqual((root["uid"], root["is_admin"], root["source"]), (0, True, "files"))
        self.assertIn("uid 0", root["admin_via"])
        self.assertIn("root", r["admin_users"])
        self.assertEqual(r["admin_users"], sorted(r["admin_users"]))
        # The shadow file is read (the agent runs as root here), its hashes never sent.
        if os.geteuid() == 0:
            self.assertNotEqual(root["password"], "unknown")
        text = str(r)
        for marker in ("$6$", "$y$", "$5$", "$1$"):
            self.assertNotIn(marker, text)

    def test_software_is_dpkgs_status(self):
        want = dpkg_installed()
        r = self.server.tool("check_installed_software", {})["result"]
        self.assertEqual(list(r), ["total_programs", "programs"])
        dpkg = {p["name"]: p for p in r["programs"] if p.get("source") == "dpkg"}
        self.assertEqual({n: p["version"] for n, p in dpkg.items()}, want)
        for p in dpkg.values():
            self.assertEqual(list(p), PROGRAM_KEYS)
        libc = dpkg["libc6"]
        self.assertEqual(len(libc["install_date"]), 10)
        self.assertGreater(libc["installed_size"], 0)

        filtered = self.server.tool("check_installed_software", {"filter_name": "LIBC6"})["result"]
        self.assertTrue(filtered["programs"])
        self.assertTrue(all("libc6" in p["name"].lower() for p in filtered["programs"]))

    def test_certificates_are_the_trust_store(self):
        r = self.server.tool("check_certificates", {"warn_days": 7})["result"]
        self.assertEqual(list(r), ["total_certificates", "expired_count", "expiring_soon_count",
                                   "self_signed_count", "warn_threshold_days", "stores_checked",
                                   "certificates"])
        self.assertEqual(r["stores_checked"], ["system", "local", "pki"])
        self.assertEqual(r["warn_threshold_days"], 7)
        prints = set()
        with open("/etc/ssl/certs/ca-certificates.crt") as f:
            for block in f.read().split("-----END CERTIFICATE-----")[:-1]:
                pem = block[block.index("-----BEGIN CERTIFICATE-----"):] + "-----END CERTIFICATE-----\n"
                prints.add(hashlib.sha1(ssl.PEM_cert_to_DER_cert(pem)).hexdigest().upper())
        system = {c["thumbprint"] for c in r["certificates"] if c.get("store") == "system"}
        self.assertTrue(prints <= system, prints - system)
        for c in r["certificates"]:
            if "error" not in c:
                self.assertEqual(list(c), CERT_KEYS)
        self.assertEqual(r["expired_count"], sum(1 for c in r["certificates"] if c.get("expired")))

        one = self.server.tool("check_certificates",
                               {"stores": ["/etc/ssl/certs/ca-certificates.crt"]})["result"]
        self.assertEqual({c["thumbprint"] for c in one["certificates"]}, prints)


if __name__ == "__main__":
    unittest.main()

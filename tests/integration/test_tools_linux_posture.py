"""check_firewall and check_updates on this Linux machine, run by velarix-devserver on a connected
velarix-agent, and compared with what the system's own programs say when asked here directly."""
import json
import re
import shutil
import subprocess
import unittest

from vxtest import ConnectedAgentTestCase


def run(argv):
    """(exit status, standard output) of a read-only program, or None when it is missing."""
    if not shutil.which(argv[0]):
        return None
    p = subprocess.run(argv, capture_output=True, text=True, errors="replace", timeout=60)
    return p.returncode, p.stdout


class LinuxPostureToolsOnARealAgent(ConnectedAgentTestCase):
    TOKEN = "tools-linux-posture-token"

    def test_check_firewall(self):
        r = self.server.tool("check_firewall", {})["result"]
        self.assertEqual(list(r), ["platform", "global_state", "enabled", "profiles",
                                   "all_profiles_enabled", "inbound_allow_rules", "total_rules"])
        self.assertEqual(r["platform"], "linux")
        self.assertEqual(list(r["profiles"]), ["nftables", "iptables", "ip6tables", "ufw", "firewalld"])
        self.assertEqual(r["all_profiles_enabled"], r["enabled"])
        self.assertEqual(r["total_rules"], len(r["inbound_allow_rules"]))
        self.assertLessEqual(r["total_rules"], 50)
        # nft's own listing, read here: which input chains drop by policy.
        listed = run(["nft", "-j", "list", "ruleset"])
        if listed is None or listed[0] != 0:
            self.assertIsNone(r["profiles"]["nftables"]["enabled"])
            return
        chains = [i["chain"] for i in json.loads(listed[1])["nftables"] if "chain" in i]
        self.assertEqual(len(r["profiles"]["nftables"]["chains"]), len(chains))
        dropping = ["%s %s %s" % (c["family"], c["table"], c["name"]) for c in chains
                    if c.get("hook") == "input" and c.get("policy") in ("drop", "reject")]
        for name in dropping:
            self.assertTrue(r["enabled"])
            self.assertIn(name, r["global_state"])
        if not r["enabled"]:
            self.assertEqual(r["global_state"], "disabled: no input chain drops or rejects")

        r = self.server.tool("check_firewall", {"show_rules": False})["result"]
        self.assertEqual((r["inbound_allow_rules"], r["total_rules"]), ([], 0))

    def test_check_updates(self):
        r = self.server.tool("check_updates", {}, timeout=90)["result"]
        if shutil.which("apt-get") is None:
            self.skipTest("no apt-get on this machine")
        self.assertEqual(list(r), ["platform", "available_updates", "update_count",
                                   "reboot_required", "raw_message", "recent_installs"])
        self.assertEqual(r["platform"], "linux")
        self.assertEqual(r["update_count"], len(r["available_updates"]))
        # The same simulation, run here: the upgrades and their security archives.
        listed = run(["apt-get", "-s", "-q", "-o", "Dir::Cache::pkgcache=",
                      "-o", "Dir::Cache::srcpkgcache=", "-o", "Dir::Log::Planner=",
                      "dist-upgrade"])
        self.assertEqual(listed[0], 0)
        upgrades = re.findall(r"^Inst (\S+) \[[^\]]*\] \(\S+ ([^\[]*)\[", listed[1], re.M)
        self.assertEqual([u["label"] for u in r["available_updates"]], [name for name, _ in upgrades])
        self.assertEqual([u["security"] for u in r["available_updates"]],
                         ["security" in origins.lower() for _, origins in upgrades])
        self.assertLessEqual(len(r["recent_installs"]), 5)
        for entry in r["recent_installs"]:
            self.assertEqual(list(entry), ["raw"])
            self.assertRegex(entry["raw"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (install|upgrade) ")
        dates = [e["raw"][:19] for e in r["recent_installs"]]
        self.assertEqual(dates, sorted(dates, reverse=True))


if __name__ == "__main__":
    unittest.main()

"""check_usb_devices and check_browser_extensions on Linux, run by velarix-devserver on a
connected velarix-agent reading this machine for real.

This machine has no USB bus (sysfs has no /sys/bus/usb): the device list is empty with a note,
and the history comes from whatever kernel log the machine keeps (its journal here). The
browser scan runs in an agent started as nobody, so it reads nobody's own home only and never
the content of a real user's home."""
import os
import unittest

from vxtest import AGENT, Agent, ConnectedAgentTestCase

NOBODY = "65534"
USB_KEYS = ["currently_connected", "storage_devices_connected", "history_entries",
            "current_devices", "device_history", "notes"]
HISTORY_KEYS = ["name", "device_type", "serial", "connect_time", "currently_connected",
                "instance_id"]


class UsbDevicesOnARealAgent(ConnectedAgentTestCase):
    TOKEN = "tools-linux-devices-token"

    def test_devices_and_history_of_this_machine(self):
        r = self.server.tool("check_usb_devices")["result"]
        self.assertEqual(list(r), USB_KEYS)
        self.assertEqual(r["currently_connected"], len(r["current_devices"]))
        self.assertEqual(r["history_entries"], len(r["device_history"]))
        if not os.path.isdir("/sys/bus/usb/devices"):
            self.assertEqual(r["current_devices"], [])
            self.assertIn("/sys/bus/usb/devices: missing, no USB bus on this machine", r["notes"])
        for h in r["device_history"]:
            self.assertEqual(list(h), HISTORY_KEYS if "error" not in h else ["error"])
        for n in r["notes"]:
            self.assertIsInstance(n, str)

    def test_history_switched_off(self):
        r = self.server.tool("check_usb_devices", {"include_history": False})["result"]
        self.assertEqual(list(r), USB_KEYS)
        self.assertEqual((r["history_entries"], r["device_history"]), (0, []))


class BrowserExtensionsOnAnAgentRunAsNobody(ConnectedAgentTestCase):
    TOKEN = "tools-linux-browsers-token"

    @classmethod
    def make_agent(cls, server_url):
        agent = Agent(server_url, cls.TOKEN, binary=AGENT, user=NOBODY, start=False)
        os.chmod(agent.home, 0o777)  # its log goes there
        agent.start()
        return agent

    def test_the_linux_browsers_are_scanned(self):
        r = self.server.tool("check_browser_extensions")["result"]
        self.assertEqual(list(r), ["total_extensions", "suspicious_count", "browsers_scanned",
                                   "extensions", "errors"])
        # nobody's home (/nonexistent) holds no profile: the Linux candidate list.
        self.assertEqual(r, {"total_extensions": 0, "suspicious_count": 0,
                             "browsers_scanned": ["Chrome", "Chromium", "Edge", "Brave",
                                                  "Vivaldi", "Opera", "Firefox"],
                             "extensions": [], "errors": None})
        r = self.server.tool("check_browser_extensions", {"suspicious_only": True})["result"]
        self.assertEqual(r["extensions"], [])


if __name__ == "__main__":
    unittest.main()

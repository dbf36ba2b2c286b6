"""installer_scenarios.py starts Wine itself: it refuses while a serial
device of this machine's is in reach."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installer_scenarios  # noqa: E402


class ReachableSerialDevices(unittest.TestCase):
    def test_only_devices_covered_with_dev_null_are_out_of_reach(self):
        with tempfile.TemporaryDirectory() as dev:
            # /dev/zero stands for a real port: a device that is not /dev/null.
            for name, target in [("ttyS0", "/dev/null"), ("ttyS1", "/dev/zero"), ("ttyUSB0", "/dev/null"),
                                 ("ttyACM3", "/dev/zero"), ("tty0", "/dev/zero")]:
                os.symlink(target, os.path.join(dev, name))
            self.assertEqual(installer_scenarios.reachable_serial_devices(dev),
                             [os.path.join(dev, "ttyS1"), os.path.join(dev, "ttyACM3")])

    def test_main_refuses_outside_the_sandbox(self):
        if not installer_scenarios.reachable_serial_devices():
            self.skipTest("no serial device of this machine's is in reach here")
        self.assertEqual(installer_scenarios.main(), 2)


if __name__ == "__main__":
    unittest.main()

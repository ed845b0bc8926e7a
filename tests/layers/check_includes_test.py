"""scripts/check-includes on small trees: which includes it names, and that it names the line."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else None


def run(files):
    """The check over a tree of {path: text}: (exit code, the lines it printed)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


class CheckIncludes(unittest.TestCase):
    def test_each_include_by_the_rule_of_its_folder(self):
        cases = [  # file, included, allowed
            ("src/monitor/a.cpp", '"transport/device_id.h"', True),
            ("src/monitor/a.cpp", '"arbitration/alert_post.h"', True),
            ("src/core/a.cpp", '"platform/platform.h"', True),
            ("src/core/a.cpp", "<sys/mman.h>", True),
            ("src/core/a.cpp", '"own.h"', True),
            ("src/platform/posix/a.cpp", '"devhost/wire.h"', True),
            ("src/platform/testhost/a.cpp", '"sim/parallel_port.h"', True),
            ("sim/devsim/a.cpp", '"devhost/machine.h"', True),
            ("src/transport/a.cpp", '"monitor/poll_cycle.h"', False),
            ("src/quickscan/a.cpp", '"monitor/poll_cycle.h"', False),
            ("src/transport/a.cpp", '"arbitration/poll_idle.h"', False),
            ("src/core/a.cpp", "<monitor/poll_cycle.h>", False),
            ("src/core/a.cpp", '"../monitor/poll_cycle.h"', False),
            ("src/core/a.cpp", '"platform/posix/posix.h"', False),
            ("src/platform/testhost/a.cpp", '"core/shared_state.h"', False),
            ("src/platform/testhost/a.cpp", '"transport/usb_channel.h"', False),
            ("src/platform/win32/a.cpp", '"devhost/wire.h"', False),
            ("sim/a.cpp", '"tests/system/devhost_process.h"', False),
            ("devhost/a.h", '"sim/usb_device.h"', False),
            ("sim/devsim/a.cpp", '"hw/config.h"', False),
            ("hw/a.cpp", '"src/core/shared_state.h"', False),
            ("devhost/a.h", '"tulmex/tulmex_errors.h"', True),
            ("devhost/a.h", '"tulmex/tulmex.h"', False),
            ("bench/a.cpp", '"tests/support/devsim_process.h"', True),
            ("bench/a.cpp", '"testbed/control_link.h"', True),
            ("bench/a.cpp", '"tests/system/devhost_raw.h"', False),
            ("bench/a.cpp", '"platform/posix/posix.h"', True),
        ]
        for path, included, allowed in cases:
            with self.subTest(path=path, included=included):
                code, lines = run({path: "// one\n  #  include " + included + "\n"})
                self.assertEqual(code, 0 if allowed else 1, lines)
                if not allowed:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(path + ":2: #include " + included), lines)

    def test_names_every_offence_and_a_folder_without_a_rule(self):
        code, lines = run({
            "src/core/a.cpp": '#include "core/b.h"\n#include "monitor/poll_cycle.h"\n',
            "src/core/b.h": '#include "transport/usb_channel.h"\n',
            "src/newpart/c.cpp": '#include "core/b.h"\n',
            "src/monitor/notes.txt": '#include "quickscan/x.h"\n',
        })
        self.assertEqual(code, 1)
        self.assertEqual([line.split(" ")[0] for line in lines],
                         ["src/core/a.cpp:2:", "src/core/b.h:1:", "src/newpart/c.cpp:"])


if __name__ == "__main__":
    unittest.main()

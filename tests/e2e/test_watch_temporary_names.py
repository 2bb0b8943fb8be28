"""The Linux watcher and names like its temporary files: at a start it removes
what a stopped watcher was writing in Answers and Failed, and nothing a shop
dropped. A file of the exact form of its temporary names (here with .tmp a
watched extension) is refused and goes to Failed under another name; a file
that only starts like them is printed and answered like any other. Both, and
their answers and notes, are still there after a restart."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from ecr import Emulator  # noqa: E402
from harness import on_wine, wait_for  # noqa: E402
from watch_rig import WatchShop, free_port, printed_as, tagged_lines  # noqa: E402

# Far more than printing three small files needs, even on a loaded machine.
BOUND_S = 60


def text(lines):
    return b"".join(line + b"\r\n" for line in lines)


@unittest.skipIf(on_wine(), "the Linux watcher")
class TemporaryNames(unittest.TestCase):

    def test_shop_files_named_like_temporaries_survive_a_restart(self):
        with Emulator(status=417) as ecr:
            shop = WatchShop(ecr.port, http_port=free_port(), watch_keys="Extensions=.inp;.tmp\r\n")
            try:
                shop.start()
                self.assertTrue(shop.running(), shop.log())
                like, exact, after = tagged_lines("like", 2), tagged_lines("exact", 2), tagged_lines("after", 2)
                shop.drop(".tillwire-watch-0.inp", text(like))
                shop.drop(".tillwire-watch-12-3.tmp", text(exact))
                shop.drop("after.inp", text(after))
                kept = {
                    "Answers": [".tillwire-watch-0.inp", "after.inp"],
                    "Done": [".tillwire-watch-0.inp", "after.inp"],
                    "Failed": ["_tillwire-watch-12-3.tmp", "_tillwire-watch-12-3.tmp.why.txt"],
                }

                def all_there():
                    return all(set(names) <= set(shop.listing(folder)) for folder, names in kept.items())

                def state():
                    return "%s\nlog:\n%s" % ({f: shop.listing(f) for f in ("", "Printing", *kept)}, shop.log()[-3000:])

                wait_for(lambda: all_there() or not shop.running(), "the three files delivered", BOUND_S)
                self.assertTrue(all_there(), state())
                self.assertRegex(shop.read("Failed", "_tillwire-watch-12-3.tmp.why.txt").decode(),
                                 "temporary files", state())
                shop.stop()
                shop.start()  # ready only once the start-up cleanup is over
                self.assertTrue(shop.running(), state())
                self.assertTrue(all_there(), "removed at the restart: " + state())
                executed = [body for _, body, _, _ in ecr.journal()]
                for line in like + after:
                    self.assertEqual(executed.count(printed_as(line)), 1, state())
                for line in exact:
                    self.assertNotIn(printed_as(line), executed, state())
            finally:
                shop.close()


if __name__ == "__main__":
    unittest.main()

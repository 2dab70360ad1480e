"""The DOS stand-in game reads its command line through the option table the
Linux game uses: the same words with the same limits and messages. Each case
runs VELT.EXE alone in a DOSBox, as TARVE would start it but with no TARVE
behind the address, and reads what it printed and its exit code."""

import unittest

import dosbox_harness as h
import pair

NO_BLOCK = b"VELT: FAILED: no control block at "


class GameOptions(unittest.TestCase):
    def run_velt(self, words):
        m = h.Machine("velt", "disabled", b"", program="VELT.EXE " + words)
        try:
            m.start()
            code = m.wait_exit(60)
            return code, m.output()
        finally:
            m.stop()

    def test_settings_of_the_linux_game_are_read(self):
        # nudge=, tolerant and startwait up to an hour, and -net 0: all
        # taken; the game then finds no control block there.
        code, out = self.run_velt("count=5 sizes=0,512 nudge=700 tolerant startwait=3600000 -net 0")
        self.assertEqual(code, 1, out)
        self.assertIn(NO_BLOCK + b"0", out)

    def test_refusals_say_which_word(self):
        for words, said in [
            ("count=4294967297 -net 1", b'VELT: bad value in "count=4294967297"'),
            ("startwait=3600001 -net 1", b'VELT: bad value in "startwait=3600001"'),
            ("cuont=5 -net 1", b'VELT: unknown setting "cuont=5"'),
            ("sizes=12, -net 1", b'VELT: bad value in "sizes=12,"'),
            ("count=5", b'VELT: no "-net ADDRESS": this game is started by TARVE'),
        ]:
            with self.subTest(words=words):
                code, out = self.run_velt(words)
                self.assertEqual(code, 1, out)
                self.assertIn(said, out)
                self.assertNotIn(NO_BLOCK, out)

    def test_help_says_what_this_game_plays(self):
        code, out = self.run_velt("help")
        self.assertEqual(code, 0, out)
        self.assertIn(b"nudge=MS and tolerant are read as by the Linux game and play no part here.", out)


if __name__ == "__main__":
    pair.skip_if_missing()
    unittest.main()

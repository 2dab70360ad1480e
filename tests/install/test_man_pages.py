"""The manual pages: each renders without a warning from groff or man, and
names every setting, line form and option that the programs read, so that
a new one cannot go undocumented."""

import glob
import os
import re
import subprocess

import installed
from installed import harness, require

PAGES = ("tarve", "tarve-tap", "tarve-trace")


def roff(page):
    return os.path.join(installed.BUILD, "man", f"{page}.1")


def source_text(*paths):
    text = ""
    for pattern in paths:
        for path in sorted(glob.glob(os.path.join(installed.SOURCE, pattern))):
            with open(path) as f:
                text += f.read()
    return text


def rendered(page):
    """The page as man shows it, and what man and groff said on the way."""
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    done = subprocess.run(["man", "--warnings=w", "-l", "-P", "cat", roff(page)],
                          capture_output=True, text=True, env=env)
    require(done.returncode == 0, f"man {page}: exit {done.returncode}: {done.stderr}")
    return done.stdout, done.stderr


def renders_cleanly(page):
    checked = subprocess.run(["groff", "-man", "-ww", "-z", roff(page)], capture_output=True, text=True)
    require(checked.returncode == 0 and checked.stderr == "",
            f"groff on {page}.1: exit {checked.returncode}: {checked.stderr}")
    text, said = rendered(page)
    require(said == "", f"man on {page}.1 warns: {said}")
    require(re.search(rf"^NAME\n +{re.escape(page)} - ", text, re.M), f"{page}: no NAME line: {text[:300]!r}")
    long_lines = [line for line in text.splitlines() if len(line) > 80]
    require(not long_lines, f"{page}: lines wider than the terminal: {long_lines}")


def names_everything(page, words, what):
    text, _ = rendered(page)
    # Words broken across lines by hyphenation are not words any more.
    flat = re.sub(r"-\n\s*", "-", text)
    # Each as a word of its own: -o is not found inside --output.
    def named(word):
        if isinstance(word, tuple):  # any of these spellings
            return any(named(w) for w in word)
        start = r"(?<![\w-])" if word[0].isalnum() else ""
        end = r"(?![\w-])" if word[-1].isalnum() else ""
        return re.search(start + re.escape(word) + end, flat) is not None
    missing = sorted(" or ".join(w) if isinstance(w, tuple) else w for w in set(words) if not named(w))
    require(words, f"no {what} found in the sources: the pattern is out of date")
    require(not missing, f"{page}(1) leaves out {what}: {', '.join(missing)}")


def settings():
    code = source_text("src/control/*.cpp", "src/settings/*.cpp", "src/platform/host/*/*.cpp",
                       "src/platform/host/*.cpp")
    return re.findall(r'getenv\("(TARVE_\w+)"\)', code)


def line_forms():
    code = source_text("src/platform/host/lines/line_factory.cpp")
    forms = re.findall(r'starts_with\(spec, "([a-z0-9]+:)"\)', code)
    forms += re.findall(r'_SUFFIX\[\] = "(,\w+)"', code)  # listen:...,rfc2217
    modem = source_text("src/platform/host/lines/modem_line.cpp")
    # A modem option with a value, or one that is a word alone (,telnet).
    return forms + [(f"{key}=", f",{key}") for key in re.findall(r'key == "(\w+)"', modem)]


def command_line(path):
    """The options a C++ program compares its arguments with."""
    return re.findall(r'strcmp\((?:arg|argv\[\w+\]), "(-[-\w]+)"\)', source_text(path))


def trace_options():
    code = source_text("tools/tarve_trace.py")
    commands = re.search(r'add_argument\("command", choices=\[([^\]]*)\]', code).group(1)
    return re.findall(r'add_argument\("(-[-\w]+)"', code) + re.findall(r'"(\w+)"', commands)


def main():
    results = harness.Results()
    for page in PAGES:
        results.run(f"{page}(1) renders without warnings", renders_cleanly, page)
    results.run("tarve(1) names every TARVE_ setting", names_everything, "tarve", settings(), "settings")
    results.run("tarve(1) names every line form", names_everything, "tarve", line_forms(), "line forms")
    results.run("tarve(1) names every option", names_everything, "tarve",
                command_line("src/platform/host/services/start.cpp"), "options")
    results.run("tarve-tap(1) names every option", names_everything, "tarve-tap", command_line("src/tap/tap.cpp"),
                "options")
    results.run("tarve-trace(1) names every command and option", names_everything, "tarve-trace",
                trace_options(), "commands and options")
    results.finish()


if __name__ == "__main__":
    main()

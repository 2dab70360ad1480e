"""`cmake --install` into a fresh prefix: every file in its FHS place, the
programs run from there, and two installed tarves find the installed game
from game directories that hold only MODEM.CFG."""

import gzip
import os
import shutil
import subprocess
import tempfile

import installed
from installed import harness, require


def install(prefix):
    done = subprocess.run(["cmake", "--install", installed.BUILD, "--prefix", prefix],
                          capture_output=True, text=True)
    require(done.returncode == 0, f"cmake --install: {done.stdout}{done.stderr}")


def files_in_place(prefix):
    # The DOS programs are installed when the build made them.
    dos = os.path.exists(os.path.join(installed.BUILD, "dos", "TARVE.EXE"))
    installed.check_files(prefix, dos)
    if dos:
        for name in ("TARVE.EXE", "VELT.EXE"):
            with open(os.path.join(installed.BUILD, "dos", name), "rb") as a, \
                    open(os.path.join(prefix, "share/tarve/dos", name), "rb") as b:
                require(a.read() == b.read(), f"share/tarve/dos/{name} is not the build's {name}")
    for page in ("tarve", "tarve-tap", "tarve-trace"):
        with gzip.open(os.path.join(prefix, f"share/man/man1/{page}.1.gz"), "rt") as f:
            text = f.read()
        require(f'.TH "{page}" "1"' in text, f"{page}.1.gz is no roff page of {page}(1): {text[:200]!r}")


def programs_run(prefix):
    """Each command runs from the tree and has the project's version (the
    trace reader too: the build's copy, not the source's)."""
    for program in ("tarve", "tarve-tap", "tarve-trace"):
        done = subprocess.run([os.path.join(prefix, "bin", program), "--version"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        require(done.returncode == 0 and done.stdout == f"{program} {installed.project_version()}\n",
                f"{program} --version: {done.returncode} {done.stdout!r} {done.stderr!r}")


def moved_tree(prefix):
    """The tree moved whole elsewhere still finds its game: it is found from
    where tarve lies, not from the prefix it was built for."""
    moved = prefix + "-moved"
    shutil.move(prefix, moved)
    try:
        installed.play_installed_pair(moved)
    finally:
        shutil.move(moved, prefix)


def main():
    harness.need_binaries(os.path.join(installed.BUILD, "tarve"))
    results = harness.Results()
    top = tempfile.mkdtemp(prefix="tarve-install-")
    prefix = os.path.join(top, "prefix")
    try:
        install(prefix)
        results.run("every file in its place", files_in_place, prefix)
        results.run("the programs run from the tree", programs_run, prefix)
        results.run("two installed tarves play the installed game, and its trace is read and drawn",
                    installed.play_installed_pair, prefix, False, True)
        results.run("a game directory's own VELT.EXE comes first", installed.play_installed_pair, prefix, True)
        results.run("a moved tree finds its game", moved_tree, prefix)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    results.finish()


if __name__ == "__main__":
    main()

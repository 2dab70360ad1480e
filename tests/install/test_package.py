"""The Debian package: built with CPack from a build for /usr, lintian finds
no error in it, `apt-get install ./tarve_*.deb` installs it on this machine,
and then `tarve --version`, `man tarve` and a two-player game from the
installed files work; the package is purged again at the end.

Needs root (otherwise skipped, exit 77), and a machine without a tarve
package installed already (which the test would replace)."""

import glob
import os
import re
import shutil
import subprocess
import sys

import installed
from installed import harness, require

PACKAGE_BUILD = os.path.join(installed.BUILD, "package")


def run(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    require(done.returncode == 0,
            f"{' '.join(argv)}: exit {done.returncode}\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    return done


def skip(why):
    print(f"skipped: {why}")
    sys.exit(77)


def build_package():
    """A build of its own for /usr, and its package."""
    run(["cmake", "-S", installed.SOURCE, "-B", PACKAGE_BUILD, "-G", "Ninja", "-DCMAKE_INSTALL_PREFIX=/usr",
         "-DBUILD_TESTING=OFF", "-DTARVE_WERROR=ON"])
    run(["ninja", "-C", PACKAGE_BUILD])
    for old in glob.glob(os.path.join(PACKAGE_BUILD, "tarve_*.deb")):
        os.remove(old)
    run(["cpack", "-G", "DEB"], cwd=PACKAGE_BUILD)
    debs = glob.glob(os.path.join(PACKAGE_BUILD, "tarve_*.deb"))
    require(len(debs) == 1, f"cpack made {debs}")
    return debs[0]


def lintian_finds_no_error(deb):
    # lintian exits 1 when it finds an error (its --fail-on default).
    done = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True, text=True)
    errors = [line for line in done.stdout.splitlines() if line.startswith("E:")]
    require(done.returncode == 0 and not errors, f"lintian: exit {done.returncode}\n{done.stdout}{done.stderr}")
    print(done.stdout, end="")


def declared_dependencies(deb):
    """The libraries (from dpkg-shlibdeps), python3 for tarve-trace, and
    matplotlib recommended for its picture."""
    def names(field):
        text = run(["dpkg-deb", "-f", deb, field]).stdout
        return {re.match(r"\s*([^\s(]+)", part).group(1) for part in text.split(",") if part.strip()}
    depends, recommends = names("Depends"), names("Recommends")
    for name in ("libc6", "libstdc++6", "python3"):
        require(name in depends, f"Depends: names no {name}: {sorted(depends)}")
    require("python3-matplotlib" in recommends, f"Recommends: names no python3-matplotlib: {sorted(recommends)}")


def version_of_installed():
    done = run(["/usr/bin/tarve", "--version"], stdin=subprocess.DEVNULL)
    version = installed.project_version()
    require(done.stdout == f"tarve {version}\n", f"tarve --version: {done.stdout!r}, not {version}")


def manual_page_renders():
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat")
    for page in ("tarve", "tarve-tap", "tarve-trace"):
        done = run(["man", page], env=env)
        require(f"{page} - " in done.stdout and "SEE ALSO" in done.stdout,
                f"man {page}: {done.stdout[:300]!r}")
    text = run(["man", "tarve"], env=env).stdout
    require("TARVE_LINE" in text and "/usr/libexec/tarve/VELT.EXE" in text,
            f"man tarve does not name the line or the installed game: {text[:600]!r}")


def installed_files():
    installed.check_files("/usr")
    listed = set(run(["dpkg-query", "-L", "tarve"]).stdout.split())
    for path, _ in installed.FILES + installed.DOS_FILES:
        require("/usr/" + path in listed, f"/usr/{path} is not the package's")


def main():
    if os.geteuid() != 0:
        skip("installing the package needs root (apt-get install, apt-get purge)")
    state = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "tarve"], capture_output=True, text=True)
    if "installed" in state.stdout and "not-installed" not in state.stdout:
        skip("a tarve package is installed on this machine already; the test would replace and remove it")
    for tool in ("apt-get", "cpack", "lintian", "man", "dpkg-shlibdeps"):
        require(shutil.which(tool), f"{tool} is missing (scripts/setup.sh tests installs it)")

    results = harness.Results()
    deb = build_package()
    results.run("lintian finds no error", lintian_finds_no_error, deb)
    results.run("the dependencies are declared", declared_dependencies, deb)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    try:
        run(["apt-get", "install", "-y", "-q", deb], env=env)
        results.run("the files are installed where the package says", installed_files)
        results.run("tarve --version", version_of_installed)
        results.run("man renders the pages", manual_page_renders)
        results.run("two installed tarves play the installed game, and its trace is read and drawn",
                    installed.play_installed_pair, "/usr", False, True)
    finally:
        run(["apt-get", "purge", "-y", "-q", "tarve"], env=env)
    results.run("purged: nothing of it is left", lambda: require(
        not os.path.exists("/usr/bin/tarve") and not os.path.exists("/usr/libexec/tarve"),
        "files left after the purge"))
    results.finish()


if __name__ == "__main__":
    main()

"""What lies below TARVE's core includes none of the core's headers: the
platforms, the facts both sides share (hw/, abi/) and the stand-in games see
the core only through what is shared. A line that breaks this is named."""

import os
import re
import sys

SOURCE = os.environ.get("TARVE_SOURCE") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORE = ("control", "settings", "serial", "modem", "link", "tools")
BELOW = ("src/platform", "src/hw", "src/abi", "game")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^/"]+)/')


def breaches():
    found = []
    for below in BELOW:
        for folder, _, names in os.walk(os.path.join(SOURCE, below)):
            for name in names:
                if not name.endswith((".h", ".cpp", ".S")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in CORE:
                            found.append(f"{os.path.relpath(path, SOURCE)}:{number}: {line.strip()}")
    return found


if __name__ == "__main__":
    if not os.path.isdir(os.path.join(SOURCE, "src", "platform")):
        print(f"no sources at {SOURCE}")
        sys.exit(1)
    found = breaches()
    for line in found:
        print("a core header below the core: " + line)
    print(f"{len(found)} core includes below the core")
    sys.exit(1 if found else 0)

"""Runs check_meanings.py on copies of the interpreters with one meaning made wrong.

Copies this directory's modules into DIR, replaces OLD with NEW in MODULE there (failing where
MODULE does not hold OLD exactly once, so that a plant that no longer applies cannot pass unseen),
and runs the copy of check_meanings.py with the arguments that follow.
"""

import os
import shutil
import subprocess
import sys


def main():
    if len(sys.argv) < 5:
        print(f"usage: {sys.argv[0]} DIR MODULE OLD NEW CHECK_MEANINGS_ARGUMENTS...")
        return 2
    copy, module, old, new, rest = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    here = os.path.dirname(os.path.abspath(__file__))
    shutil.rmtree(copy, ignore_errors=True)
    os.makedirs(copy)
    for name in os.listdir(here):
        if name.endswith(".py"):
            shutil.copy(os.path.join(here, name), copy)
    path = os.path.join(copy, module)
    with open(path) as f:
        text = f.read()
    if text.count(old) != 1:
        print(f"FAIL: {module} holds {old!r} {text.count(old)} times, not once: nothing planted")
        return 1
    with open(path, "w") as f:
        f.write(text.replace(old, new))
    return subprocess.call([sys.executable, "-B", os.path.join(copy, "check_meanings.py"), *rest])


if __name__ == "__main__":
    sys.exit(main())

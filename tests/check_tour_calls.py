#!/usr/bin/env python3
"""Runs `bash tour --calls BIN_DIR` and checks that each server design shows its own calls:
tallyone takes a connection, then receives and sends on it until its end, and only then the
next; tallyspawn creates a thread for each connection, which receives and sends; tallymux waits
in select over the listening socket and every connection at once, and creates no thread.
    check_tour_calls.py SOURCE_DIR BIN_DIR [SKIP_NOTES]
A skip is noted, with its reason, in SKIP_NOTES, which the run shows at its end."""
import re
import shutil
import subprocess
import sys

SKIPPED = 77  # the test's skip code
WIDTH = 39    # the tour's columns: 38 characters and a blank


def columns(text):
    """The tour's three columns, each a list of lines, from its side-by-side table."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("tallyone "))
    table = []
    for line in lines[start + 1:]:
        if not line.strip():  # the table ends with an empty line
            break
        table.append(line)
    return [[row[k * WIDTH:(k + 1) * WIDTH].strip() for row in table if row[k * WIDTH:(k + 1) * WIDTH].strip()]
            for k in range(3)]


def threads(column):
    """A column's lines by thread: {"main thread": [...], "thread 1": [...], ...}."""
    found, current = {}, None
    for line in column:
        if line.endswith(":") and "(" not in line:
            current = line[:-1]
            found[current] = []
        elif current:
            found[current].append(line)
    return found


def in_order(lines, patterns):
    """True when lines matching the patterns come in this order."""
    at = 0
    for pattern in patterns:
        while at < len(lines) and not re.search(pattern, lines[at]):
            at += 1
        if at == len(lines):
            return False
        at += 1
    return True


def main():
    source, bin_dir = sys.argv[1], sys.argv[2]
    if shutil.which("strace") is None:
        reason = "strace is not installed (bash .ci/install installs it): the calls cannot be shown"
        print(reason)
        if len(sys.argv) > 3:
            with open(sys.argv[3], "a") as notes:
                notes.write(f"tour_calls: {reason}\n")
        return SKIPPED
    run = subprocess.run(["bash", f"{source}/tour", "--calls", bin_dir], capture_output=True, text=True, timeout=60)
    print(run.stdout, end="")
    if run.returncode != 0 or "tour of the calls finished" not in run.stdout:
        print(f"the tour ended with status {run.returncode}: {run.stderr}")
        return 1
    one, spawn, mux = (threads(column) for column in columns(run.stdout))
    failures = []
    main_one = one.get("main thread", [])
    connection = r"accept\(3\) = (\d+)"
    if not in_order(main_one, [connection, r"recvfrom\(4\) = 6", r"sendto\(4\) = 17", r"recvfrom\(4\) = 0",
                               r"close\(4\)", connection, r"recvfrom\(4\) = 6", r"sendto\(4\) = 17", r"close\(4\)"]):
        failures.append("tallyone does not take a connection and serve it to its end before the next: " + repr(main_one))
    if len(one) != 1 or any("clone" in line for line in main_one):
        failures.append("tallyone creates a thread")
    clones = sum("clone" in line for line in spawn.get("main thread", []))
    served = [name for name, lines in spawn.items()
              if name != "main thread" and in_order(lines, [r"recvfrom\(\d+\) = 6", r"sendto\(\d+\) = 17"])]
    if clones != 2 or len(served) != 2:
        failures.append(f"tallyspawn: {clones} threads created for 2 connections, {len(served)} serving one: {spawn!r}")
    main_mux = mux.get("main thread", [])
    everyone = [line for line in main_mux if re.fullmatch(r"pselect6\(\d+ \d+ \d+\)", line)]
    if not everyone or len(mux) != 1 or any("clone" in line for line in main_mux):
        failures.append("tallymux does not wait in one select over its listening socket and both connections: "
                        + repr(main_mux))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs `bash tour BIN_DIR` and checks that it shows what it says of the three servers, each with
the same two clients: tallyone announces client 2 only once client 1 has gone, tallyspawn and
tallymux serve both at once; and that its own lines fit 80 columns, `--help` prints the usage,
and an unknown option, a folder without the tools and `--calls` without strace are refused.
    check_tour.py SOURCE_DIR BIN_DIR"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SERVERS = ["tallyone", "tallyspawn", "tallymux"]
# What the tour says after each server, and a check of it on what the server printed.
SAYS = {
    "tallyone": "=> tallyone served one client at a time: client 2 connected and typed at once, but was "
                "announced and answered only once client 1 had gone.",
    "tallyspawn": "=> tallyspawn served both clients at once, a thread for each connection: client 2 was "
                  "announced and answered while client 1 stayed.",
    "tallymux": "=> tallymux served both clients at once in one thread, waiting on both connections together: "
                "client 2 was announced and answered while client 1 stayed.",
}


def shown(section, heading):
    """The lines the tour shows under a heading ("--- HEADING"), unindented."""
    lines = section.splitlines()
    start = lines.index(f"--- {heading}") + 1
    block = []
    for line in lines[start:]:
        if not line.startswith("    ") and line != "    ".rstrip():
            break
        block.append(line[4:])
    return block


def served_serially(printed):
    """True when the server announced client 2 only after client 1's end."""
    events = [line for line in printed if line.startswith("new connection") or line == "client disconnected"]
    return len(events) == 4 and events[1] == "client disconnected" and events[2].startswith("new connection")


def served_together(printed):
    """True when the server announced and answered client 2 while client 1 was still connected."""
    if "hello from two" not in printed:
        return False
    before = printed[:printed.index("hello from two")]
    return sum(line.startswith("new connection") for line in before) == 2 and "client disconnected" not in before


def check_servers(text):
    """The failures of the servers' part of the tour."""
    failures = []
    for server in SERVERS:
        match = re.search(rf"^== {server}: .*?^=> [^\n]*(\n   [^\n]*)*", text, re.MULTILINE | re.DOTALL)
        if not match:
            failures.append(f"the tour does not show {server} with the two clients")
            continue
        section = match.group(0)
        summary = section[section.index("\n=> ") + 1:].splitlines()
        own = [line for line in section.splitlines()  # its headings and its summary, not the tools' lines
               if re.match(r"== |=> |   \S", line) and len(line) > 80]
        if own:
            failures.append(f"the tour's lines on {server} are wider than 80 columns: {own}")
        if " ".join(line.strip() for line in summary) != SAYS[server]:
            failures.append(f"the tour no longer says, after {server}: {SAYS[server]}")
        so_far, printed = shown(section, f"{server} printed so far:"), shown(section, f"{server} printed:")
        replies = [shown(section, f"client {n} printed:") for n in (1, 2)]
        if replies != [["15 bytes received", "10 bytes received"], ["15 bytes received"]]:
            failures.append(f"{server}: the clients were not each answered: {replies}")
        if server == "tallyone":
            if sum(line.startswith("new connection") for line in so_far) != 1 or not served_serially(printed):
                failures.append(f"tallyone announced client 2 before client 1 had gone: {so_far} then {printed}")
        elif not served_together(so_far) or not served_together(printed):
            failures.append(f"{server} did not serve the two clients at once: {so_far} then {printed}")
    return failures


def check_own_lines(source, bin_dir):
    """The failures of the tour's own lines: its usage within 80 columns, an unknown option, a
    folder without the tools, and --calls without strace refused on standard error."""
    def tour(*args, **options):
        return subprocess.run(["bash", f"{source}/tour", *args], capture_output=True, text=True, timeout=10, **options)
    failures = []
    usage = tour("--help")
    if usage.returncode != 0 or not usage.stdout.startswith("usage: bash tour ") or usage.stderr:
        failures.append(f"tour --help: status {usage.returncode}, printed {usage.stdout!r} {usage.stderr!r}")
    failures += [f"tour --help: a line wider than 80 columns: {line!r}" for line in usage.stdout.splitlines()
                 if len(line) > 80]
    wrong = tour("--no-such-option")
    if wrong.returncode != 1 or not wrong.stderr.startswith("tour: unknown option --no-such-option\n"):
        failures.append(f"tour --no-such-option: status {wrong.returncode}, said {wrong.stderr!r}")
    with tempfile.TemporaryDirectory() as empty:
        nowhere = tour(empty)
        if nowhere.returncode != 1 or nowhere.stderr != f"tour: the tools are not in {empty} (no hostquery there)\n":
            failures.append(f"tour EMPTY_DIR: status {nowhere.returncode}, said {nowhere.stderr!r}")
        # A PATH with what the tour needs to begin, but no strace.
        for tool in ("bash", "dirname", "mktemp", "rm", "cat", "python3", "uname"):
            os.symlink(shutil.which(tool), os.path.join(empty, tool))
        unable = tour("--calls", bin_dir, env=dict(os.environ, PATH=empty))
        said = unable.stderr.splitlines()
        if (unable.returncode != 1 or unable.stdout or not said
                or said[0] != "tour --calls needs strace, which is not installed."
                or "apt-get install strace" not in unable.stderr or any(len(line) > 80 for line in said)):
            failures.append(f"tour --calls without strace: status {unable.returncode}, said {unable.stdout!r} "
                            f"{unable.stderr!r}")
    return failures


def main():
    source, bin_dir = sys.argv[1], sys.argv[2]
    run = subprocess.run(["bash", f"{source}/tour", bin_dir], capture_output=True, text=True, timeout=60)
    print(run.stdout, end="")
    failures = []
    if run.returncode != 0 or not run.stdout.endswith("tour finished\n"):
        failures.append(f"the tour ended with status {run.returncode}: {run.stderr}")
    else:
        failures += check_servers(run.stdout)
    failures += check_own_lines(source, bin_dir)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

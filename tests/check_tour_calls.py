#!/usr/bin/env python3
"""Runs `bash tour --calls BIN_DIR` and checks what it shows against what it says: every sentence
of its closing caption holds in its table, its legend explains every name and descriptor of the
table that strace gives otherwise than the code, two runs show the same, one server after another
at 80 columns and side by side where the width allows, never wider than the terminal.
    check_tour_calls.py SOURCE_DIR BIN_DIR [SKIP_NOTES]
A skip is noted, with its reason, in SKIP_NOTES, which the run shows at its end."""
import os
import re
import shutil
import subprocess
import sys

SKIPPED = 77  # the test's skip code
SERVERS = ["tallyone", "tallyspawn", "tallymux"]
# Total lines of records each server has written out by the end of each step of the dialog.
RECORDS = {"tallyone": [0, 1, 3, 3, 3, 7, 8], "tallyspawn": [0, 1, 3, 4, 6, 7, 8], "tallymux": [0, 1, 3, 4, 6, 7, 8]}
CAPTION = [
    "tallyone accepts one connection and receives and sends on it until its client leaves; only then does it"
    " accept client 2, whose line has waited in the system meanwhile.",
    "tallyspawn's main thread accepts each connection and creates a thread for it, which receives and sends"
    " on that connection alone.",
    "tallymux serves both connections in one thread, waiting in select over the listening socket and every"
    " open connection.",
    "Each server writes its records out (write on out) before it waits; tallyspawn's threads only wake its"
    " main thread (write on a notice descriptor), which writes them out.",
]


def run_tour(source, bin_dir, columns):
    """The tour's output at a terminal width, or None (said) when it failed."""
    env = dict(os.environ, COLUMNS=str(columns))
    run = subprocess.run(["bash", f"{source}/tour", "--calls", bin_dir], capture_output=True, text=True,
                         timeout=60, env=env)
    if run.returncode != 0 or "tour of the calls finished" not in run.stdout:
        print(run.stdout, end="")
        print(f"the tour at {columns} columns ended with status {run.returncode}: {run.stderr}")
        return None
    return run.stdout


def one_after_another(text):
    """{server: [[lines of step 1], ...]} from the layout of 80 columns, each line as
    (thread, call): thread "main" for a server of one thread."""
    table, steps = {}, None
    for line in text.splitlines():
        if line in SERVERS:
            steps = table[line] = []
        elif steps is not None and re.match(r"\d+\. ", line):
            steps.append([])
        elif steps is not None and line.startswith("  ") and steps:
            call = line.strip()
            thread, _, rest = call.partition(": ")
            if re.fullmatch(r"main|t\d+", thread):
                steps[-1].append((thread, rest))
            elif call != "(no call)":
                steps[-1].append(("main", call))
        elif not line.strip():
            steps = None
    return table


def calls(steps, thread=None):
    """The calls of every step (of one thread), in order."""
    return [call for step in steps for who, call in step if thread is None or who == thread]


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


def check_serial(one):
    """The caption's first sentence."""
    if {who for step in one for who, _ in step} != {"main"}:
        return "tallyone runs more than one thread"
    if one[3] or one[4]:
        return f"tallyone made calls while client 2 connected and sent its line: {one[3] + one[4]}"
    if not in_order(calls(one), [r"^accept\(L\) = C1", r"^recvfrom\(C1\) = 6", r"^sendto\(C1\) = 17",
                                 r"^recvfrom\(C1\) = 0", r"^close\(C1\)", r"^accept\(L\) = C2",
                                 r"^recvfrom\(C2\) = 6", r"^sendto\(C2\) = 17"]):
        return f"tallyone does not serve client 1 to its end before it accepts client 2: {calls(one)}"
    return None


def check_threads(spawn):
    """The caption's second sentence."""
    main = calls(spawn, "main")
    if not in_order(main, [r"^accept\(L\) = C1", r"^clone", r"^accept\(L\) = C2", r"^clone"]):
        return f"tallyspawn's main thread does not accept and create a thread for each connection: {main}"
    if any(re.match(r"(recvfrom|sendto)", call) for call in main):
        return "tallyspawn's main thread receives or sends"
    for n in (1, 2):
        mine = calls(spawn, f"t{n}")
        others = {c for call in mine for c in re.findall(r"\bC\d\b", call)} - {f"C{n}"}
        if others or not in_order(mine, [rf"^recvfrom\(C{n}\) = 6", rf"^sendto\(C{n}\) = 17"]):
            return f"tallyspawn's thread t{n} does not receive and send on connection C{n} alone: {mine}"
    return None


def check_readiness(mux):
    """The caption's third sentence: every wait watches the listening socket and each open connection."""
    if {who for step in mux for who, _ in step} != {"main"} or any("clone" in call for call in calls(mux)):
        return "tallymux runs more than one thread"
    open_now, waits = set(), 0
    for call in calls(mux):
        if m := re.match(r"accept\(L\) = (C\d)", call):
            open_now.add(m.group(1))
        elif m := re.match(r"close\((C\d)\)", call):
            open_now.discard(m.group(1))
        elif m := re.match(r"pselect6\(([^)]*)\) waits", call):
            waits += 1
            if set(m.group(1).split()) != {"L"} | open_now:
                return f"tallymux waits on {m.group(1)} while L and {sorted(open_now)} are open"
    return None if waits else "tallymux never waits in select"


def check_writes(table):
    """The caption's last sentence: each step that makes records writes them out before its wait,
    from the main thread; tallyspawn's threads only notify."""
    for server, steps in table.items():
        for n, step in enumerate(steps):
            main = [call for who, call in step if who == "main"]
            made = RECORDS[server][n] > (RECORDS[server][n - 1] if n else 0)
            if made and not in_order(main, [r"^write\(out\)", r"waits$"]):
                return f"{server}, step {n + 1}: its records are not written out before it waits: {main}"
            threads = [call for who, call in step if who != "main"]
            if any(call.startswith("write(out)") for call in threads):
                return f"{server}, step {n + 1}: a thread writes records out: {threads}"
            if server == "tallyspawn" and threads and not any(call.startswith("write(N)") for call in threads):
                return f"tallyspawn, step {n + 1}: a thread made a record without waking the main thread"
    return None


def check_legend(text):
    """Each name that strace gives otherwise than the code, and each descriptor, is in the legend."""
    at = text.index("strace's names")
    table, legend = text[:at], text[at:].split("\n\n")[0].replace("\n  ", " ")
    failures = []
    for strace_name, code_name in (("recvfrom", "recv"), ("sendto", "send"), ("pselect6", "pselect"),
                                   ("clone3", "pthread_create"), ("clone", "pthread_create"),
                                   ("signalfd4", "signalfd"), ("eventfd2", "eventfd")):
        if re.search(rf"\b{strace_name}\b", table) and not re.search(rf"\b{strace_name} is {code_name}\b", legend):
            failures.append(f"the legend does not say that {strace_name} is {code_name}")
    for role, meaning in (("L", "the listening socket"), ("C1", "connections"), ("S", "stop-signal descriptor"),
                          ("N", "notice descriptors"), ("out", "standard output")):
        if re.search(rf"\b{role}\b", table) and not re.search(rf"\b{role}\b[^,.]*{meaning}", legend):
            failures.append(f"the legend does not say what {role} is")
    if "EAGAIN" in table and "tried without waiting" not in legend:
        failures.append("the legend does not explain a call tried before a wait")
    if re.search(r"setsockopt\(C\d\) x\d", table) and "setsockopt xN: the options of a connection" not in legend:
        failures.append("the legend does not say what the folded options are")
    return failures


def main():
    source, bin_dir = sys.argv[1], sys.argv[2]
    missing = [tool for tool in ("strace", "python3") if shutil.which(tool) is None]
    if missing:
        reason = f"{missing[0]} is not installed (bash .ci/install installs it): the calls cannot be shown"
        print(reason)
        if len(sys.argv) > 3:
            with open(sys.argv[3], "a") as notes:
                notes.write(f"tour_calls: {reason}\n")
        return SKIPPED
    narrow = run_tour(source, bin_dir, 80)
    again = run_tour(source, bin_dir, 80)
    wide = run_tour(source, bin_dir, 200)
    if narrow is None or again is None or wide is None:
        return 1
    print(narrow, end="")
    failures = []
    if again != narrow:
        failures.append("two runs at 80 columns differ: " + repr(again))
    for text, columns in ((narrow, 80), (wide, 200)):
        widest = max(text.splitlines(), key=len)
        if len(widest) > columns:
            failures.append(f"a line is wider than {columns} columns: {widest!r}")
    if re.search(r"^tallyone +tallyspawn +tallymux$", narrow, re.MULTILINE):
        failures.append("at 80 columns the servers are side by side")
    if not re.search(r"^tallyone +tallyspawn +tallymux$", wide, re.MULTILINE):
        failures.append("at 200 columns the servers are not side by side: " + wide)
    table = one_after_another(narrow)
    if sorted(table) != sorted(SERVERS) or any(len(steps) != len(RECORDS[s]) for s, steps in table.items()):
        failures.append(f"the table does not show the {len(RECORDS['tallyone'])} steps of each server")
        table = {}
    caption = " ".join(line.strip() for line in narrow.split("\n\n")[-1].splitlines()
                       if line.startswith("   "))
    for sentence in CAPTION:
        if sentence not in caption:
            failures.append(f"the caption no longer says: {sentence}")
    failures += check_legend(narrow)
    if table:
        for check, argument in ((check_serial, table["tallyone"]), (check_threads, table["tallyspawn"]),
                                (check_readiness, table["tallymux"]), (check_writes, table)):
            failure = check(argument)
            if failure:
                failures.append(failure)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

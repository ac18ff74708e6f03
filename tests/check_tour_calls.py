#!/usr/bin/env python3
"""Runs `bash tour --calls --svg DIR BIN_DIR` and checks what it shows by rules that hold however
the tools come to wait: each thread's waits begin before they end, a notice is written before a
wait reports it and before the read that takes it, each design waits its own way (the caption's
sentences), each descriptor is explained where it first appears, the legend names what strace
names otherwise; each picture holds every call of its text in the same order, with a bar for
each wait and an arrow for each notice, and so does each picture of docs/waits.md beside its
text; two runs alike but for where records go out; one design after another at 80 columns and
the servers side by side where the width allows, never wider.
    check_tour_calls.py SOURCE_DIR BIN_DIR SCRATCH_DIR [SKIP_NOTES]
A skip is noted, with its reason, in SKIP_NOTES, which the run shows at its end."""
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

SKIPPED = 77  # the test's skip code
SERVERS = ["tallyone", "tallyspawn", "tallymux"]
DESIGNS = SERVERS + ["multicatch", "tallytalk"]
NB_STEPS = {"tallyone": 7, "tallyspawn": 7, "tallymux": 7, "multicatch": 4, "tallytalk": 5}
CAPTION = {
    "tallyone": "tallyone accepts one connection and receives and sends on it until its client leaves; only"
                " then does it accept client 2, whose line has waited in the system meanwhile.",
    "tallyspawn": "tallyspawn's main thread accepts each connection and creates a thread for it, which receives"
                  " and sends on that connection alone; a thread only adds records and writes a notice, and"
                  " the main thread, woken by it, writes the records out.",
    "tallymux": "tallymux serves both connections in one thread, waiting in select over the listening socket"
                " and every open connection.",
    "multicatch": "multicatch waits in one select over standard input and its two sockets, and takes what each"
                  " has brought.",
    "tallytalk": "tallytalk waits in one select over standard input and its connection: a line typed goes out"
                 " at once, a reply is printed as it comes.",
}
ROLE = re.compile(r"\b(L|C\d*|N\d*|S|T|B|in|out)\b")


def run_tour(source, bin_dir, columns, svg_dir):
    """The tour's output at a terminal width, or None (said) when it failed."""
    env = dict(os.environ, COLUMNS=str(columns))
    run = subprocess.run(["bash", f"{source}/tour", "--calls", "--svg", svg_dir, bin_dir], capture_output=True,
                         text=True, timeout=100, env=env)
    if run.returncode != 0 or "tour of the calls finished" not in run.stdout:
        print(run.stdout, end="")
        print(f"the tour at {columns} columns ended with status {run.returncode}: {run.stderr}")
        return None
    return run.stdout


def one_after_another(text):
    """{design: [[(thread, call, [notes]) of step 1], ...]} from the layout of 80 columns; thread
    "main" for a tool of one thread."""
    table, steps, note = {}, None, None
    for line in text.splitlines():
        if line in DESIGNS:
            steps = table[line] = []
        elif steps is None:
            continue
        elif re.match(r"\d+\. ", line):
            steps.append([])
        elif line.startswith("     ") and steps and steps[-1]:
            if line.strip().startswith("("):
                steps[-1][-1][2].append(line.strip())
            else:  # a note's next line
                steps[-1][-1][2][-1] += " " + line.strip()
        elif line.startswith("  ") and steps and line.strip() != "(no call)":
            thread, _, rest = line.strip().partition(": ")
            steps[-1].append((thread, rest, []) if re.fullmatch(r"main|t\d+", thread) else ("main", line.strip(), []))
        elif not line.strip():
            steps = None
    return table


def calls(steps, thread=None):
    """The calls of every step (of one thread), in order."""
    return [call for step in steps for who, call, _ in step if thread is None or who == thread]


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


def waits(steps, thread):
    """The descriptors each wait of a thread watches: [(call, {roles})], from its "waits" rows
    and its one-line waits (a wait on a descriptor ready at once)."""
    found = []
    for call in calls(steps, thread):
        m = re.match(r"(\w+)\(([^),]*)(, at most \d+ s)?\)( waits| = .* ready)$", call)
        if m:
            found.append((m.group(1), set(m.group(2).split())))
    return found


def check_waits_and_notices(design, steps):
    """Each thread's waits begin before they end and end before its next call; a notice is
    written before a wait reports it and before a read takes it."""
    failures, waiting, notices = [], {}, set()
    for n, step in enumerate(steps, 1):
        for who, call, _ in step:
            where = f"{design}, step {n}, {who}: {call}"
            wakes = re.match(r"(\w+): (.*) ready$", call)
            if waiting.get(who):
                if not (wakes or re.match(rf"{waiting[who]}\(.*\) = ", call)):
                    failures.append(f"{where}: a call while the thread waits in {waiting[who]}")
                waiting[who] = None
            elif wakes:
                failures.append(f"{where}: a wait ends that did not begin")
            if call.endswith(" waits"):
                waiting[who] = call.split("(")[0]
            for notice in re.findall(r"\bN\d*\b", wakes.group(2) if wakes else ""):
                if notice not in notices:
                    failures.append(f"{where}: the wait reports {notice} before anyone wrote it")
            if m := re.match(r"write\((N\d*)\)", call):
                notices.add(m.group(1))
            elif m := re.match(r"read\((N\d*)\)$", call):
                if m.group(1) not in notices:
                    failures.append(f"{where}: the read takes a notice before anyone wrote it")
                notices.discard(m.group(1))
    return failures


def check_serial(one):
    """tallyone's sentence: one thread, each wait on one descriptor, client 1 served to its end first."""
    if {who for step in one for who, _, _ in step} != {"main"}:
        return ["tallyone runs more than one thread"]
    failures = [f"tallyone waits on several descriptors at once: {call} {roles}"
                for call, roles in waits(one, "main") if len(roles) != 1]
    if one[3] or one[4]:
        failures.append(f"tallyone made calls while client 2 connected and sent its line: {one[3] + one[4]}")
    if not in_order(calls(one), [r"^accept\(L\) = C1", r"^recvfrom\(C1\) = 6", r"^sendto\(C1\) = 17",
                                 r"^recvfrom\(C1\) = 0", r"^close\(C1\)", r"^accept\(L\) = C2",
                                 r"^recvfrom\(C2\) = 6", r"^sendto\(C2\) = 17"]):
        failures.append(f"tallyone does not serve client 1 to its end before it accepts client 2: {calls(one)}")
    return failures


def check_threads(spawn):
    """tallyspawn's sentence: main accepts and creates the threads, and alone writes records out;
    each thread receives and sends on its own connection, and writes a notice for its records."""
    failures, main = [], calls(spawn, "main")
    if not in_order(main, [r"^accept\(L\) = C1", r"^clone", r"^accept\(L\) = C2", r"^clone"]):
        failures.append(f"tallyspawn's main thread does not accept and create a thread for each connection: {main}")
    if any(re.match(r"(recvfrom|sendto)", call) for call in main):
        failures.append("tallyspawn's main thread receives or sends")
    for n in (1, 2):
        mine = calls(spawn, f"t{n}")
        others = set(re.findall(r"\bC\d\b", " ".join(mine))) - {f"C{n}"}
        if others or not in_order(mine, [rf"^recvfrom\(C{n}\) = 6", r"^write\(N\)", rf"^sendto\(C{n}\) = 17"]):
            failures.append(f"tallyspawn's thread t{n} does not serve connection C{n} alone: {mine}")
        if any(call.startswith("write(out)") for call in mine):
            failures.append(f"tallyspawn's thread t{n} writes records out")
        if not any(call.endswith(" waits") for call in mine):
            failures.append(f"tallyspawn's thread t{n} never waits")
    if not any(roles >= {"L", "N"} for _, roles in waits(spawn, "main")):
        failures.append("tallyspawn's main thread never waits on its listening socket and its notice together")
    return failures


def check_readiness(mux):
    """tallymux's sentence: one thread; every wait watches the listening socket and each open connection."""
    if {who for step in mux for who, _, _ in step} != {"main"} or any("clone" in call for call in calls(mux)):
        return ["tallymux runs more than one thread"]
    open_now, nb_waits, failures = set(), 0, []
    for call in calls(mux):
        if m := re.match(r"accept\(L\) = (C\d)", call):
            open_now.add(m.group(1))
        elif m := re.match(r"close\((C\d)\)", call):
            open_now.discard(m.group(1))
        elif m := re.match(r"(pselect6|select|ppoll|poll)\(([^),]*)(, at most \d+ s)?\) waits$", call):
            nb_waits += 1
            if set(m.group(2).split()) != {"L"} | open_now:
                failures.append(f"tallymux waits on {m.group(2)} while L and {sorted(open_now)} are open")
    return failures + ([] if nb_waits else ["tallymux never waits in select"])


def check_one_wait(design, steps, watched):
    """multicatch's and tallytalk's sentences: one thread, waiting on all of its sources at once."""
    if {who for step in steps for who, _, _ in step} != {"main"}:
        return [f"{design} runs more than one thread"]
    if not any(roles == watched for call, roles in waits(steps, "main")):
        return [f"{design} never waits on {sorted(watched)} at once: {waits(steps, 'main')}"]
    return []


def check_notes(design, steps):
    """Each descriptor is explained where it first appears, and so is each kind of wait."""
    failures, seen = [], set()
    for step in steps:
        for who, call, notes in step:
            for role in ROLE.findall(call):
                if role not in seen:
                    seen.add(role)
                    if not any(note.startswith(f"({role}: ") for note in notes):
                        failures.append(f"{design}: {role} is not explained where it first appears: {call} {notes}")
            for kind, first in (("waits", "(waits: "), ("tries", "(tries: "), ("EAGAIN", "(EAGAIN: ")):
                if re.search(rf"\b{kind}\b", call) and kind not in seen:
                    seen.add(kind)
                    if not any(note.startswith(first) for note in notes):
                        failures.append(f"{design}: {kind} is not explained where it first appears: {call}")
    return failures


def check_legend(text):
    """Each name that strace gives otherwise than the code is in the legend, and the calls left
    out are said, one line each."""
    at = text.index("strace's names")
    table, legend = text[:at], text[at:].split("\n\n")[0].replace("\n  ", " ")
    failures = []
    for strace_name, code_name in (("recvfrom", "recv"), ("sendto", "send"), ("pselect6", "select"),
                                   ("clone3", "pthread_create"), ("signalfd4", "signalfd"),
                                   ("eventfd2", "eventfd"), ("SO_RCVTIMEO_OLD", "SO_RCVTIMEO")):
        if re.search(rf"\b{strace_name}\b", table) and not re.search(rf"\b{strace_name} is {code_name}\b", legend):
            failures.append(f"the legend does not say that {strace_name} is {code_name}")
    left = re.search(r"^Left out of the table.*\n((?:[-  ].*\n)+)", text, re.MULTILINE)
    if not left or not all(line.startswith(("- ", "    ")) for line in left.group(1).splitlines()):
        failures.append("the calls left out are not said, one line each")
    return failures


def picture_calls(path):
    """The calls a picture holds, in order, as (lane, call); its wait bars and its arrows."""
    root = ET.parse(path).getroot()
    texts = [(el.get("data-lane"), el.text) for el in root.iter("{http://www.w3.org/2000/svg}text")
             if el.get("class") == "call"]
    classes = [el.get("class") for el in root.iter()]
    return texts, classes.count("wait"), classes.count("notice"), classes.count("bytes")


def check_pictures(table, svg_dir):
    """Each picture holds every call of its text in the same order, a bar for each wait, an arrow
    for each notice written and for the bytes, and nothing of a run (pid, port, time)."""
    failures = []
    for design, steps in table.items():
        path = os.path.join(svg_dir, f"calls-{design}.svg")
        if not os.path.exists(path):
            failures.append(f"no picture of {design} in {svg_dir}")
            continue
        drawn, bars, notices, bytes_ = picture_calls(path)
        written = [(who, call) for step in steps for who, call, _ in step]
        if drawn != written:
            at = next((n for n, (a, b) in enumerate(zip(drawn, written)) if a != b), min(len(drawn), len(written)))
            failures.append(f"the picture of {design} does not hold the calls of its text in order: from call "
                            f"{at + 1}, it draws {drawn[at:at + 3]} where the text has {written[at:at + 3]}")
        nb_waits = sum(call.endswith(" waits") for _, call in written)
        if bars != nb_waits:
            failures.append(f"the picture of {design} has {bars} bars for {nb_waits} waits")
        if notices < sum(re.match(r"write\(N\)", call) is not None for who, call in written if who != "main"):
            failures.append(f"the picture of {design} lacks an arrow for a notice: {notices}")
        if not bytes_:
            failures.append(f"the picture of {design} has no arrow for the bytes")
        if re.search(r"\b\d{4,}\b", " ".join(call for _, call in drawn)):
            failures.append(f"the picture of {design} holds a number of the run: {drawn}")
    return failures


def check_page(source):
    """The page of the pictures: each picture holds every call of the text beside it, in order."""
    page = open(os.path.join(source, "docs", "waits.md")).read()
    table = {}
    for design in DESIGNS:
        block = re.search(rf"<!-- tour --calls: {design} -->\n```text\n(.*?)```\n<!-- end of {design} -->", page, re.DOTALL)
        if not block:
            return [f"docs/waits.md holds no text of {design}'s calls"]
        table |= one_after_another(block.group(1) + "\n")
    return [f"docs/waits.md: {failure}" for failure in check_pictures(table, os.path.join(source, "docs"))]


def without_records(table):
    """The table's calls, the records' writes left out: where those come varies with the machine."""
    return {design: [[(who, call) for who, call, _ in step if call != "write(out): records"] for step in steps]
            for design, steps in table.items()}


def main():
    source, bin_dir, scratch = sys.argv[1], sys.argv[2], sys.argv[3]
    page_failures = check_page(source)
    missing = [tool for tool in ("strace", "python3") if shutil.which(tool) is None]
    if missing:
        reason = f"{missing[0]} is not installed (as root: apt-get install {missing[0]}): the calls cannot be shown"
        print(reason)
        if len(sys.argv) > 4:
            with open(sys.argv[4], "a") as notes:
                notes.write(f"tour_calls: {reason}\n")
        for failure in page_failures:
            print("FAILED: " + failure)
        return 1 if page_failures else SKIPPED
    shutil.rmtree(scratch, ignore_errors=True)
    runs = [(columns, os.path.join(scratch, name)) for columns, name in ((80, "narrow"), (80, "again"), (200, "wide"))]
    narrow, again, wide = (run_tour(source, bin_dir, columns, svg_dir) for columns, svg_dir in runs)
    if narrow is None or again is None or wide is None:
        return 1
    print(narrow, end="")
    failures = page_failures
    for text, columns in ((narrow, 80), (wide, 200)):
        widest = max(text.splitlines(), key=len)
        if len(widest) > columns:
            failures.append(f"a line is wider than {columns} columns: {widest!r}")
    if re.search(r"^tallyone +tallyspawn +tallymux$", narrow, re.MULTILINE):
        failures.append("at 80 columns the servers are side by side")
    if not re.search(r"^tallyone +tallyspawn +tallymux$", wide, re.MULTILINE):
        failures.append("at 200 columns the servers are not side by side: " + wide)
    table = one_after_another(narrow)
    if sorted(table) != sorted(DESIGNS) or any(len(steps) != NB_STEPS[d] for d, steps in table.items()):
        failures.append(f"the table does not show the steps of each design: { {d: len(s) for d, s in table.items()} }")
        table = {}
    if table and without_records(one_after_another(again)) != without_records(table):
        failures.append("two runs at 80 columns show other calls, or in another order: " + again)
    caption = " ".join(line.strip() for line in narrow.split("\n\n")[-1].splitlines() if line.startswith("   "))
    failures += [f"the caption no longer says: {sentence}" for sentence in CAPTION.values() if sentence not in caption]
    failures += check_legend(narrow)
    if table:
        for design, steps in table.items():
            failures += check_waits_and_notices(design, steps) + check_notes(design, steps)
        failures += check_serial(table["tallyone"]) + check_threads(table["tallyspawn"])
        failures += check_readiness(table["tallymux"])
        failures += check_one_wait("multicatch", table["multicatch"], {"in", "T", "B"})
        failures += check_one_wait("tallytalk", table["tallytalk"], {"in", "C"})
        failures += check_pictures(table, runs[0][1])
    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

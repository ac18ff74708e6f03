#!/usr/bin/env python3
"""Checks that docs/design.md stays true to the tree: every file it names exists, it names every
source file of code/, and each tool's call map is the code's own: complete, in order, and as near
main as the design wants it.
    check_design.py SOURCE_DIR            the checks
    check_design.py SOURCE_DIR --depths   also, for each tool, how far from main each call of its
                                          map is made (main = 0), and the deepest way down
    check_design.py SOURCE_DIR --strict   the excesses allowed for now (below) fail too

A row of a tool's call map is | When | Call | Made in |. The Call cell names calls in backquotes,
each a call to the system (no function of code/); a backquoted name in parentheses after one must
appear in the same body too (an option, a constant). The Made in cell names the function whose
body makes the calls, each followed by its file when it is not the tool's own. Both cells may be
split by ";" into as many groups: each group of calls is made by the function of its group.

The code is followed from each tool's main through every function it calls (code_graph.walk), in
the order of the code; a thread's body counts from 0 as a main of its own. Then:
- in order: the calls of the map, one after another, are calls the code makes in that order (the
  calls of one function in the same visit of it);
- complete: every socket call the code makes (SOCKET_CALLS, and a close, fcntl, read or write on a
  descriptor named as a socket) is a row of the map, made in the function the row names, except
  what the records' write-out does for its own output;
- near main: each call of the map, by every way the code reaches it (but the lines of a failure
  the write-out's own waits, and what is made where a record is added: RECORD_ADDERS), is made at
  most DESIGN_DEPTH calls below main, the records' write (the `write` of the function that writes
  standard output) at most RECORDS_WRITE_DEPTH."""
import re
import sys
from pathlib import Path

import code_graph

DOC = "docs/design.md"

# The socket interface, its waits and the resolver: a tool that makes one its map lacks fails.
SOCKET_CALLS = {"socket", "socketpair", "bind", "listen", "accept", "accept4", "connect", "send", "sendto",
                "sendmsg", "recv", "recvfrom", "recvmsg", "setsockopt", "getsockopt", "getsockname", "getpeername",
                "shutdown", "select", "pselect", "poll", "ppoll", "epoll_wait", "epoll_pwait", "gethostbyname",
                "gethostbyaddr", "getaddrinfo", "gethostname"}
# Calls on any descriptor: socket calls when their first argument names a socket.
DESCRIPTOR_CALLS = {"close", "fcntl", "read", "write", "ioctl"}
DESIGN_DEPTH = 2
RECORDS_WRITE_DEPTH = 3
# Where a record is added, a batch that fills is written out (and, to an output that can stall, a
# connection's last record before its next; with threads, the notice of records is written): those
# ways down, at the depth of the record's own helpers, are left out of the depths.
RECORD_ADDERS = {"putRecord", "putAnsweredRecord", "report"}

# What the code does not yet meet, each allowed until the code no longer needs it (then it fails,
# to be taken out): (tool, call, the function that makes it, "depth" or "unlisted"): why.
# STRICT = True (or --strict) makes them fail as well.
STRICT = False
THREADED_BRANCHES = "through the branches of the shared write-out and waits for a server with threads"
ALLOWED_FOR_NOW = {}


def call_groups(cell):
    """The groups of a Call cell: for each, a list of (a call, the names its body must hold)."""
    groups = []
    for part in cell.split(";"):
        calls, level = [], 0
        for token in re.finditer(r"\(|\)|`(\w+)`", part):
            if token.group(0) in "()":
                level += 1 if token.group(0) == "(" else -1
            elif level == 0:
                calls.append((token.group(1), []))
            elif calls:
                calls[-1][1].append(token.group(1))
        groups.append(calls)
    return groups


def maker_groups(cell):
    """The groups of a Made in cell: for each, a list of (function, its file or None)."""
    groups = []
    for part in cell.split(";"):
        makers, level = [], 0
        for token in re.finditer(r"\(|\)|`([\w./-]+)`", part):
            if token.group(0) in "()":
                level += 1 if token.group(0) == "(" else -1
            elif "/" in token.group(1):
                makers = [(name, path if path else token.group(1)) for name, path in makers]
            elif level == 0:
                makers.append((token.group(1), None))
        groups.append(makers)
    return groups


def sections(doc):
    """The call map: for each tool section, its heading, its files and its rows (When, Call, Made in)."""
    found, current = [], None
    for line in doc.splitlines():
        heading = re.match(r"^`\w+`.*:$", line)
        if heading and "code/" in line:
            current = {"heading": line, "files": re.findall(r"`(code/[\w/]+\.cpp)`", line), "rows": []}
            found.append(current)
        elif line.startswith("## "):
            current = None
        elif current and line.startswith("|") and not re.match(r"^\|\s*(When|-+)\s*\|", line):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if len(cells) == 3:
                current["rows"].append(cells)
    return found


def map_entries(tool, code, problems):
    """The calls of a section's map in its order: (call, names its body holds, the function that
    makes it, the row), each maker found defined and its body making the call."""
    entries, when = [], ""
    for row in tool["rows"]:
        when, call_cell, maker_cell = row[0] or when, row[1], row[2]
        if re.search(r"\bthrough `", call_cell):
            problems.append(f"{DOC}: the row '{when} | {call_cell}' says through what a call is made: "
                            "name the function whose body makes it")
        calls, makers = call_groups(call_cell), maker_groups(maker_cell)
        if len(makers) == 1 and len(calls) > 1:
            makers = makers * len(calls)
        if len(calls) != len(makers) or not all(calls) or not all(len(m) == 1 for m in makers):
            problems.append(f"{DOC}: the row '{when} | {call_cell} | {maker_cell}' does not pair each group of "
                            "calls with the one function that makes it")
            continue
        for group, [(name, path)] in zip(calls, makers):
            found = [d for f in tool["files"] for d in code.functions.get(f, [])
                     if d.name == name and path in (None, f)]
            found = found or [d for d in code.every(name) if path in (None, d.path) and d.path not in code.tools]
            if not found:
                problems.append(f"{DOC}: {name}{' in ' + path if path else ''}, named for "
                                f"{', '.join(call for call, _ in group)} ({tool['heading']}), is not defined there")
                continue
            for call, extras in group:
                if code.every(call):
                    problems.append(f"{DOC}: {call}, in the row '{when}' of {tool['heading']}, is a function of "
                                    "code/: name the call to the system its body makes, and where")
                for maker in found:
                    body = code_graph.blank_literals(maker.body)
                    if not re.search(rf"(?<![\w.>]){re.escape(call)}\s*\(", body) or not all(
                            re.search(rf"\b{re.escape(x)}\b", body) for x in extras):
                        holding = f" with {', '.join(extras)}" if extras else ""
                        problems.append(f"{DOC}: {maker} is said to call {call}{holding}, and its body does not")
                entries.append((call, extras, found, when))
    return entries


def is_socket_call(name, arguments):
    """True for a call of the socket interface, or one on a descriptor named as a socket."""
    if name in SOCKET_CALLS:
        return True
    first = code_graph.split_arguments(arguments)[:1]
    return name in DESCRIPTOR_CALLS and bool(first) and re.search(r"sock", first[0], re.IGNORECASE) is not None


def roles(code):
    """The records' writers (functions that call write and name standard output) and the functions
    of a failure's line (those that end one with failureEnd, and those that never return)."""
    writers, failing = set(), set(code.noreturn)
    for defs in code.functions.values():
        for d in defs:
            plain = code_graph.blank_literals(d.body)
            if re.search(r"(?<![\w.>])write\s*\(", plain) and "STDOUT_FILENO" in plain:
                writers.add(d.name)
            if re.search(r"\bfailureEnd\s*\(", plain):
                failing.add(d.name)
    return writers, failing


def shown_way(way):
    """A way down from main (or a thread's body), as the names of its functions."""
    return " > ".join(d.name for d in way)


def check_tool(code, tool_file, entries, writers, failing, problems, allowed_used, table):
    """Holds one tool's map to the calls its main makes: in order, complete, near main."""
    stem = Path(tool_file).stem
    wanted = SOCKET_CALLS | DESCRIPTOR_CALLS | {call for call, _, _, _ in entries}
    events = code_graph.walk(code, tool_file, wanted)
    # The write-out's own calls for its output are the write's (its waits for a stalled output).
    events = [e for e in events if not any(d.name in writers for d in e.way[:-1])
              and (e.maker.name not in writers or e.name == "write")]

    def allowed(call, maker, kind, message):
        key = (stem, call, maker, kind)
        if key in ALLOWED_FOR_NOW and not STRICT:
            allowed_used[key] = f"allowed for now: {message} ({ALLOWED_FOR_NOW[key]})"
        else:
            problems.append(message)

    # In order: each call of the map after the one before, the calls of one function in one visit.
    at, last = 0, None
    for call, _, makers, when in entries:
        makers = [m for m in makers if m.path == tool_file or m.path not in code.tools]
        fits = [i for i in range(at, len(events)) if events[i].name == call and events[i].maker in makers
                and (last is None or events[i].maker is not last.maker or events[i].visit == last.visit)]
        if not fits:
            where = f"{stem}'s map lists {call} in {', '.join(m.name for m in makers)} ({when})"
            if last is not None and any(e.name == call and e.maker in makers for e in events):
                problems.append(f"{DOC}: {where} after {last.name} in {last.maker.name}, and the code makes it "
                                "only before")
            else:
                problems.append(f"{DOC}: {where}, and the code never makes it there")
            continue
        at, last = fits[0] + 1, events[fits[0]]
    # Complete: every socket call the code makes is on the map, made where the map says.
    listed = {(call, d.name) for call, _, makers, _ in entries for d in makers}
    unlisted = {}
    for e in events:
        if is_socket_call(e.name, e.arguments) and (e.name, e.maker.name) not in listed:
            unlisted.setdefault((e.name, e.maker.name), shown_way(e.way))
    for (name, maker), way in unlisted.items():
        allowed(name, maker, "unlisted", f"{DOC}: {stem} calls {name} in {maker} ({way}), which its map lacks")
    # Near main: the deepest way to each call of the map, the lines of a failure left out.
    shown = []
    for call, _, makers, _ in entries:
        for maker in makers:
            ways = [e for e in events if e.name == call and e.maker is maker and not e.at_end
                    and not any(d.name in failing or d.name in RECORD_ADDERS for d in e.way)]
            if not ways or any(s[0] == call and s[1] is maker for s in shown):
                continue
            low, deepest = min(e.depth for e in ways), max(ways, key=lambda e: e.depth)
            limit = RECORDS_WRITE_DEPTH if call == "write" and maker.name in writers else DESIGN_DEPTH
            way = shown_way(deepest.way[-deepest.depth - 1:])  # from main, or from a thread's body
            shown.append((call, maker, low, deepest.depth, limit, way))
            if deepest.depth > limit:
                allowed(call, maker.name, "depth",
                        f"{DOC}: {stem} makes {call} {deepest.depth} calls below main ({way}), more than {limit}")
    table.append((stem, shown))


def check_map(root, doc, problems):
    """The call map held to the code, with the table of depths it finds."""
    code = code_graph.Code(root)
    writers, failing = roles(code)
    tools = sections(doc)
    if not tools:
        problems.append(f"{DOC} has no call map")
    mapped = {f for tool in tools for f in tool["files"]}
    for tool_file in code.tools:
        if tool_file not in mapped:
            problems.append(f"{DOC}: {tool_file} has no call map")
    allowed_used, table = {}, []
    for tool in tools:
        if not tool["rows"]:
            problems.append(f"{DOC}: {tool['heading']} has no rows")
        entries = map_entries(tool, code, problems)
        for tool_file in tool["files"]:
            if tool_file not in code.tools:
                problems.append(f"{DOC}: {tool['heading']} names {tool_file}, which has no main")
                continue
            check_tool(code, tool_file, entries, writers, failing, problems, allowed_used, table)
    if not STRICT:
        for key in sorted(set(ALLOWED_FOR_NOW) - set(allowed_used)):
            problems.append(f"check_design.py: {key} is allowed for now and no longer needed: take it out")
    return tools, table, list(allowed_used.values())


def main():
    global STRICT
    root = Path(sys.argv[1])
    STRICT = STRICT or "--strict" in sys.argv[2:]
    if not (root / DOC).exists():
        print(f"{DOC} is missing")
        return 1
    doc = (root / DOC).read_text()
    problems = []
    named = {p for p in re.findall(r"`([A-Za-z0-9_./-]*/[A-Za-z0-9_.-]*)`", doc)
             if "NAME" not in p and "PRESET" not in p}
    for path in sorted(named):
        if not (root / path).exists():
            problems.append(f"{DOC} names {path}, which does not exist")
    for path in sorted(list((root / "code").rglob("*.cpp")) + list((root / "code").rglob("*.h"))):
        relative = path.relative_to(root).as_posix()
        if f"`{relative}`" not in doc:
            problems.append(f"{DOC} does not name {relative}")
    tools, table, allowances = check_map(root, doc, problems)
    if "--depths" in sys.argv[2:]:
        for stem, shown in table:
            cells = [f"{call} {low if low == high else f'{low}-{high}'} ({maker.name})"
                     for call, maker, low, high, _, _ in shown]
            print(f"{stem}: {', '.join(cells)}")
            for call, _, _, high, limit, way in shown:
                if high > limit:
                    print(f"    {call} {high}: {way}")
    for line in allowances + problems:
        print(line)
    if not problems:
        rows = sum(len(tool["rows"]) for tool in tools)
        print(f"every file named exists, every source is named, the {rows} rows of the call map are the code's "
              "calls")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

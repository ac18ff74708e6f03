#!/usr/bin/env python3
"""Checks that docs/design.md stays true to the tree: every file it names exists, it names every
source file of code/, and every row of its call map holds: each function it names is defined, and
its body makes each call of the row.
    check_design.py SOURCE_DIR            the checks
    check_design.py SOURCE_DIR --depths   also, for each tool, how far from main the function that
                                          makes each call of its map is (main = 0)

A row of a tool's call map is | When | Call | Made in |. The Call cell holds calls in backquotes;
a backquoted name in parentheses after one must appear in the same body too (an option, a
constant), and "through `NAME`" there means the body calls NAME, which makes the call. The Made
in cell holds functions, each followed by its file when it is not the tool's own. Both cells may
be split by ";" into as many groups: each group of calls is made by every function of its group.
The functions are looked for in the tool's files (the files of the section's heading) and in
code/conventions and code/dialog."""
import re
import sys
from pathlib import Path

DOC = "docs/design.md"
LIBRARIES = ["code/conventions", "code/dialog"]


def stripped(text):
    """The source with its comments, strings and character literals blanked out (lines kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j == -1 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j == -1 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def definitions(path):
    """Every function defined at file level in a source: {name: body}."""
    text = stripped(path.read_text())
    found = {}
    start, i = 0, 0
    while i < len(text):
        c = text[i]
        if c == "{":
            head = text[start:i]
            if re.search(r"\bnamespace\b[\w\s]*$", head):
                start = i = i + 1  # a namespace's contents are at file level too
                continue
            close = matching(text, i)
            signature = re.search(r"(~?\w+)\s*\([^;{}]*\)[\w\s:&*<>,()\[\]]*$", head)
            if signature and not re.search(r"=\s*$", head):
                found.setdefault(signature.group(1), text[i:close + 1])
            start = i = close + 1  # a function, or a type or a value's braces
            continue
        if c in ";}":
            start = i + 1
        i += 1
    return found


def matching(text, open_at):
    """Where the brace opened at open_at closes."""
    depth = 0
    for j in range(open_at, len(text)):
        if text[j] == "{":
            depth += 1
        elif text[j] == "}":
            depth -= 1
            if depth == 0:
                return j
    return len(text) - 1


def call_groups(cell):
    """The groups of a Call cell: for each, a list of (the name a body must call, names it must hold,
    the call as the map names it)."""
    groups = []
    for part in cell.split(";"):
        calls, level, i = [], 0, 0
        for token in re.finditer(r"\(|\)|through `(\w+)`|`(\w+)`", part):
            if token.group(0) == "(":
                level += 1
            elif token.group(0) == ")":
                level -= 1
            elif token.group(1) and calls:
                calls[-1] = (token.group(1), calls[-1][1], f"{calls[-1][2]} (through {token.group(1)})")
            elif level == 0:
                calls.append((token.group(2), [], token.group(2)))
            elif calls:
                calls[-1][1].append(token.group(2))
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
    """The call map: for each tool section, its files and its rows (When, Call, Made in)."""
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


def makes(body, call, extras):
    """True when a function's body calls call and holds every extra name."""
    return re.search(rf"\b{re.escape(call)}\s*\(", body) and all(re.search(rf"\b{re.escape(x)}\b", body) for x in extras)


def check_map(root, problems):
    doc = (root / DOC).read_text()
    library_defs = {}
    for library in LIBRARIES:
        for path in sorted((root / library).glob("*.cpp")):
            for name, body in definitions(path).items():
                library_defs.setdefault(name, []).append((path.relative_to(root).as_posix(), body))
    tools = sections(doc)
    if not tools:
        problems.append(f"{DOC} has no call map")
    for tool in tools:
        own = {f: definitions(root / f) for f in tool["files"] if (root / f).exists()}
        if not tool["rows"]:
            problems.append(f"{DOC}: {tool['heading']} has no rows")
        for when, call_cell, maker_cell in tool["rows"]:
            calls, makers = call_groups(call_cell), maker_groups(maker_cell)
            if len(makers) == 1 and len(calls) > 1:
                makers = makers * len(calls)
            if len(calls) != len(makers) or not all(calls) or not all(makers):
                problems.append(f"{DOC}: the row '{when} | {call_cell} | {maker_cell}' does not pair its calls "
                                "with the functions that make them")
                continue
            for group, group_makers in zip(calls, makers):
                for name, path in group_makers:
                    bodies = [(f, defs[name]) for f, defs in own.items() if name in defs and path in (None, f)]
                    if not bodies:
                        bodies = [(f, b) for f, b in library_defs.get(name, []) if path in (None, f)]
                    if not bodies:
                        problems.append(f"{DOC}: {name}{' in ' + path if path else ''}, named for "
                                        f"{', '.join(shown for _, _, shown in group)} ({tool['heading']}), "
                                        "is not defined there")
                    for f, body in bodies:
                        for call, extras, _ in group:
                            if not makes(body, call, extras):
                                holding = f" with {', '.join(extras)}" if extras else ""
                                problems.append(f"{DOC}: {name} ({f}) is said to call {call}{holding}, "
                                                "and its body does not")
    return tools, library_defs


def called(body, known):
    """The names of known functions a body calls, and of those it hands on without calling (a
    thread's body given to pthread_create)."""
    calls = {name for name in re.findall(r"\b(\w+)\s*\(", body) if name in known}
    handed = {name for name in re.findall(r"\b(\w+)\b(?!\s*\()", body) if name in known}
    return calls, handed - calls


def depths(root, tools, library_defs):
    """For each tool of the map, the depth from main of each function that the map says makes a
    call (main = 0, a function main calls 1, ...; a thread's body counts from 0 as a main of its
    own; "-" if main never reaches it)."""
    for tool in tools:
        for f in tool["files"]:
            own = definitions(root / f)
            known = {**{name: bodies[0][1] for name, bodies in library_defs.items()}, **own}
            distance, changed = {"main": 0}, True
            while changed:  # until no shorter way is found
                changed = False
                for name, depth in list(distance.items()):
                    calls, handed = called(known[name], known)
                    for callee, through in [(c, depth + 1) for c in calls] + [(h, 0) for h in handed]:
                        if through < distance.get(callee, through + 1):
                            distance[callee], changed = through, True
            shown = []
            for _, call_cell, maker_cell in tool["rows"]:
                calls, makers = call_groups(call_cell), maker_groups(maker_cell)
                for group, group_makers in zip(calls, makers * len(calls) if len(makers) == 1 else makers):
                    for _, _, call in group:
                        for name, _ in group_makers:
                            entry = f"{call} {distance.get(name, '-')} ({name})"
                            if (name in own or name in library_defs) and entry not in shown:
                                shown.append(entry)
            print(f"{Path(f).stem}: {', '.join(shown)}")


def main():
    root = Path(sys.argv[1])
    problems = []
    doc = (root / DOC).read_text() if (root / DOC).exists() else None
    if doc is None:
        print(f"{DOC} is missing")
        return 1
    named = {p for p in re.findall(r"`([A-Za-z0-9_./-]*/[A-Za-z0-9_.-]*)`", doc) if "NAME" not in p and "PRESET" not in p}
    for path in sorted(named):
        if not (root / path).exists():
            problems.append(f"{DOC} names {path}, which does not exist")
    for path in sorted(list((root / "code").rglob("*.cpp")) + list((root / "code").rglob("*.h"))):
        relative = path.relative_to(root).as_posix()
        if f"`{relative}`" not in doc:
            problems.append(f"{DOC} does not name {relative}")
    tools, library_defs = check_map(root, problems)
    if "--depths" in sys.argv[2:]:
        depths(root, tools, library_defs)
    for problem in problems:
        print(problem)
    if not problems:
        rows = sum(len(tool["rows"]) for tool in tools)
        print(f"every file named exists, every source is named, the {rows} rows of the call map hold")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that every failure label a tool can print is an item of its page's DIAGNOSTICS.
    check_diagnostics.py SOURCE_DIR

A label is the name of the call that failed, as in "fcntl: Bad file descriptor": a one-word
string in a statement that reports a failure (one naming a function whose name holds fail,
report, perror or Shortage). A tool can print the labels of its main and of every function main
reaches, through the functions it calls or hands on (a thread's body), followed across code/;
what a function reports, or reaches, after `if (PARAMETER != VALUE) return ...;` only for a tool
whose code names that VALUE elsewhere (as prepareOutput's descriptors for a tool with threads, or
sendReply's waits for a server that sends its replies whole). A page lists a label when an item of its DIAGNOSTICS section begins with it ("LABEL: ...")."""
import pathlib
import re
import sys

FAILURE = re.compile(r"fail|report|perror|shortage", re.IGNORECASE)
LABEL = re.compile(r'"([a-z_][a-z0-9_]*)"')
IDENTIFIER = re.compile(r"\b[A-Za-z_]\w*\b")
GUARD = re.compile(r"\bif\s*\(\s*\w+\s*!=\s*([\w:]+)\s*\)\s*return\b[^;]*;")
DEFINITION = re.compile(r"\b([A-Za-z_]\w*)\s*\([^{};]*\)\s*(?:const\s*|noexcept\s*)*$")


def without_comments(text):
    """The source with its comments blanked out; strings kept."""
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"',
                  lambda m: m.group(0) if m.group(0).startswith('"') else " ", text, flags=re.DOTALL)


def functions(path):
    """{name: (is_static, body)} of the functions a source file defines at its top level."""
    text = without_comments(path.read_text())
    found, depth, start, head_from = {}, 0, 0, 0
    name = None
    for at, char in enumerate(text):
        if char == "{":
            if depth == 0:
                head = text[head_from:at]
                match = DEFINITION.search(head)
                name = match.group(1) if match and match.group(1) not in ("if", "for", "while", "switch") else None
                static = name is not None and re.search(r"\bstatic\b", head[:match.start()]) is not None
                start = at
            depth += 1
        elif char == "}":
            depth -= 1
            if depth == 0:
                if name:
                    found[name] = (static, text[start:at + 1])
                head_from = at + 1
        elif char == ";" and depth == 0:
            head_from = at + 1
    return found


def labels_in(body):
    """The labels of the failures a function's body reports, each with the value a caller must
    name for its label to be reached ("" for any caller)."""
    guard = GUARD.search(body)
    if guard:
        return ({(label, "") for label, _ in labels_in(body[:guard.start()])}
                | {(label, guard.group(1)) for label, _ in labels_in(body[guard.end():])})
    found = set()
    for statement in re.split(r"[;{}]", body.replace("{\"", "(\"")):
        if FAILURE.search(statement):
            found.update(LABEL.findall(statement))
    # A Shortage's label is given where it is declared: `Shortage shortage{"accept"}, other{"select"};`
    for declaration in re.findall(r"\bShortage\b[^;]*;", body):
        found.update(LABEL.findall(declaration))
    return {(label, "") for label in found}


def reachable_labels(tool, sources):
    """Every label that the tool's main, and what it reaches, can print."""
    defined = {path: functions(path) for path in sources}

    def resolve(name, path):
        if name in defined[path]:
            return [(path, name)]
        return [(other, name) for other, found in defined.items() if name in found and not found[name][0]]

    def named_elsewhere(value, key):
        return any(value in defined[other[0]][other[1]][1] for other in seen if other != key)

    seen, todo, labels, guarded = set(), [(tool, "main")], {}, []
    while todo or guarded:
        if not todo:  # what a guard kept back is followed once another reached function names its value
            ready = [entry for entry in guarded if named_elsewhere(entry[1], entry[0])]
            if not ready:
                break
            guarded = [entry for entry in guarded if entry not in ready]
            for (path, _), _, words in ready:
                todo.extend(found for word in words for found in resolve(word, path))
            continue
        key = todo.pop()
        if key in seen:
            continue
        seen.add(key)
        path, name = key
        body = defined[path][name][1]
        for label, needed in labels_in(body):
            labels.setdefault(label, []).append((key, needed))
        guard = GUARD.search(body)
        for word in set(IDENTIFIER.findall(body[:guard.start()] if guard else body)):
            todo.extend(resolve(word, path))
        if guard:
            guarded.append((key, guard.group(1), set(IDENTIFIER.findall(body[guard.end():]))))
    named = {key: defined[key[0]][key[1]][1] for key in seen}
    # A guarded label is reached when a function other than the one that reports it names the value.
    return {label for label, places in labels.items()
            if any(not needed or any(needed in body for other, body in named.items() if other != key)
                   for key, needed in places)}


def page_labels(page):
    """The labels that begin the items of a page's DIAGNOSTICS section."""
    section = re.search(r"^\.SH DIAGNOSTICS\n(.*?)(?=^\.SH |\Z)", page.read_text(), re.MULTILINE | re.DOTALL)
    if not section:
        return None
    lines = section.group(1).splitlines()
    items = [lines[i + 1] for i, line in enumerate(lines[:-1]) if line in (".TP", ".TQ")]
    return {m.group(1) for item in items if (m := re.match(r'\.[BIR]+\s+"?([a-z_][a-z0-9_]*):', item))}


def main():
    root = pathlib.Path(sys.argv[1])
    sources = sorted((root / "code").rglob("*.cpp")) + sorted((root / "code").rglob("*.h"))
    tools = [path for path in sorted((root / "code").glob("*.cpp")) if "main" in functions(path)]
    if not tools:
        print("no tool's main found under code/")
        return 1
    failures = []
    for tool in tools:
        labels = reachable_labels(tool, sources)
        listed = page_labels(root / "man" / f"{tool.stem}.1")
        if listed is None:
            failures.append(f"man/{tool.stem}.1 has no DIAGNOSTICS section")
            continue
        missing = sorted(labels - listed)
        print(f"{tool.stem}: {len(labels)} labels ({' '.join(sorted(labels))})"
              + (f", not on its page: {' '.join(missing)}" if missing else ", all on its page"))
        if missing:
            failures.append(f"man/{tool.stem}.1 DIAGNOSTICS lacks {', '.join(missing)}")
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

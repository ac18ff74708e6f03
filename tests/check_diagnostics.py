#!/usr/bin/env python3
"""Checks that every message a tool can print on standard error is an item of its page's
DIAGNOSTICS, and that nothing but the records' write-out writes to standard error.
    check_diagnostics.py SOURCE_DIR            the checks
    check_diagnostics.py SOURCE_DIR --strict   the writers allowed for now (below) fail too

A tool can print the messages of its main and of every function main reaches, through the
functions it calls or hands on (a thread's body), followed across code/. A message is found where
it is made:
- by a reporter: a function that ends a line with failureEnd(ERROR), after its WHAT, the other
  parameter of that statement; and a function that hands its own parameters on to a reporter as
  its WHAT and ERROR. A call of one prints "WHAT: ERROR TEXT", or "WHAT" alone when it gives no
  ERROR (or 0);
- by a direct write to standard error (fprintf or fputs on stderr, perror, a write on
  STDERR_FILENO): its format, or, for one that writes a parameter, the argument each call gives it.
A WHAT or a format is a string, a constant, or a buffer that snprintf fills in the same function or
in the function that returns it; a %s of a structure's field takes each string that the reached code
gives that field where it declares such a structure; every other conversion, and the error text,
can be anything.
A page's item (after .TP or .TQ in DIAGNOSTICS) is its text with each italic part anything; it
lists a message when the two can be the same line.
Only the records' write-out (the function that calls write and names STDOUT_FILENO, and the
functions that it alone calls) may name standard error; any other function that writes to it, or
names it, fails, but for those ALLOWED_FOR_NOW."""
import itertools
import re
import sys
from pathlib import Path

import code_graph

HOLE = "\x00"  # text that can be anything: a conversion, a user's word
ERROR = "\x01"  # the system's text for an error, which a page calls "error text"
STANDARD_ERROR = re.compile(r"\bstderr\b|\bSTDERR_FILENO\b|\bstd::(?:cerr|clog)\b|\bperror\s*\(")
# A write to standard error (naming it for another purpose, such as fstat, is none).
WRITES_STANDARD_ERROR = re.compile(r"\b(?:fprintf|vfprintf)\s*\(\s*stderr\b|\b(?:fputs|fwrite|fputc|putc)\s*\([^;]*\bstderr\s*\)"
                                   r"|(?<![\w.>])(?:write|dprintf)\s*\(\s*(?:STDERR_FILENO|2)\s*,"
                                   r"|\bstd::(?:cerr|clog)\b|\bperror\s*\(")

# The functions that write to standard error themselves, each allowed until it no longer does
# (then it fails, to be taken out): name: why. STRICT = True (or --strict) makes them fail as well.
STRICT = False
ALLOWED_FOR_NOW = {
    "failCall": "a failure with no records: its line at once",
    "checkArgCount": "the usage line, of any length",
    "parsePortNumber": "the refusal of a port, with the user's words",
    "resolveHost": "the refusal of a host, with the user's words",
}


def unescaped(literal):
    """The text of a C string literal, its quotes taken off (escapes read)."""
    body = literal[1:-1]
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t", "0": "\0"}.get(m.group(1), m.group(1)), body)


def formatted(form, arguments, evaluate):
    """The lines a printf format can make: each %s its argument's texts, any other conversion a
    HOLE."""
    pieces, index = [[]], 0
    for token in re.finditer(r"%%|%[-+ #0]*(\*|\d+)?(\.(\*|\d+))?(hh|h|ll|l|j|z|t|L)?([diouxXeEfgGcspn])|[^%]+|%",
                             form):
        text = token.group(0)
        if text == "%%" or not token.group(5):
            pieces = [p + [text if text != "%%" else "%"] for p in pieces]
            continue
        argument = arguments[index] if index < len(arguments) else ""
        index += 1 + (token.group(1) == "*") + (token.group(3) == "*")
        choices = evaluate(argument) if token.group(5) == "s" else [HOLE]
        pieces = [p + [choice] for p in pieces for choice in choices]
    return ["".join(p) for p in pieces]


class Messages:
    """The messages that the functions of code/ can print, and who writes standard error."""

    def __init__(self, code):
        self.code = code
        self.reporters = self.find_reporters()
        self.writers = self.find_writers()

    def find_reporters(self):
        """{function name: (index of its WHAT, index of its ERROR)}: those that end a line with
        failureEnd, and those that hand their parameters on to one as its WHAT and ERROR."""
        reporters = {}
        for defs in self.code.functions.values():
            for d in defs:
                for statement in re.split(r"[;{}]", code_graph.blank_literals(d.body)):
                    error = re.search(r"\bfailureEnd\s*\(\s*(\w+)\s*\)", statement)
                    if error and error.group(1) in d.parameters:
                        named = [p for p in d.parameters if p and p != error.group(1)
                                 and re.search(rf"\b{p}\b", statement)]
                        if named:
                            reporters[d.name] = (d.parameters.index(named[0]), d.parameters.index(error.group(1)))
        changed = True
        while changed:
            changed = False
            for defs in self.code.functions.values():
                for d in defs:
                    if d.name in reporters:
                        continue
                    for name, target, how, arguments, _ in code_graph.calls(d, self.code):
                        if how == "call" and target is not None and target.name in reporters:
                            what, error = reporters[target.name]
                            given = code_graph.split_arguments(arguments)
                            if what < len(given) and given[what] in d.parameters:
                                handed = given[error] if error < len(given) else ""
                                reporters[d.name] = (d.parameters.index(given[what]),
                                                     d.parameters.index(handed) if handed in d.parameters else None)
                                changed = True
                                break
        return reporters

    def find_writers(self):
        """{function name: index of the parameter it writes to standard error as a format, or
        None}: the functions that write to standard error directly."""
        writers = {}
        for defs in self.code.functions.values():
            for d in defs:
                for name, _, how, arguments, _ in code_graph.calls(d, self.code):
                    given = code_graph.split_arguments(arguments)
                    written = direct_write(name, given)
                    if written is not None:
                        writers.setdefault(d.name, None)
                        if written in d.parameters:
                            writers[d.name] = d.parameters.index(written)
        return writers

    def evaluate(self, expression, function, declared):
        """The texts an expression can be: a string, a constant, a buffer snprintf fills, a
        structure's field; else a HOLE."""
        expression = expression.strip()
        strings = re.fullmatch(r"(\s*\"(?:\\.|[^\"\\])*\"\s*)+", expression)
        if strings:
            return ["".join(unescaped(s) for s in re.findall(r"\"(?:\\.|[^\"\\])*\"", expression))]
        if expression in self.code.constants:
            return [unescaped(self.code.constants[expression])]
        buffer = re.fullmatch(r"(\w+)(?:\.data\(\)|\.c_str\(\))?", expression)
        if buffer:
            filled = self.filled(buffer.group(1), function, declared)
            if filled is not None:
                return filled
        returned = re.fullmatch(r"(\w+)\s*\((.*)\)\s*\.\s*(?:data|c_str)\s*\(\)", expression, re.DOTALL)
        if returned:
            target = self.code.defined(returned.group(1), function.path)
            result = re.search(r"\breturn\s+(\w+)\s*;", target.body) if target else None
            if result:
                filled = self.filled(result.group(1), target, declared)
                if filled is not None:
                    return filled
        field = re.fullmatch(r"[\w.\->]*?(?:\.|->)(\w+)", expression)
        if field and field.group(1) in declared:
            return declared[field.group(1)]
        return [HOLE]

    def filled(self, name, function, declared):
        """What snprintf writes into a function's buffer, or None if nothing does."""
        for callee, _, how, arguments, _ in code_graph.calls(function, self.code):
            given = code_graph.split_arguments(arguments)
            if callee == "snprintf" and given and re.fullmatch(rf"{name}(?:\.data\(\))?", given[0]) and len(given) > 2:
                return formatted("".join(self.evaluate(given[2], function, declared)), given[3:],
                                 lambda a: self.evaluate(a, function, declared))
        return None

    def made_in(self, function, declared):
        """The messages a function's body makes, each with where."""
        found = []
        for name, target, how, arguments, _ in code_graph.calls(function, self.code):
            given = code_graph.split_arguments(arguments)
            place = f"{function.name} ({function.path}), {name}"
            if how != "call":
                continue
            if target is not None and target.name in self.reporters:
                what, error = self.reporters[target.name]
                if what >= len(given) or given[what] in function.parameters and function.name in self.reporters:
                    continue  # handed on: its callers give the message
                told = error is not None and error < len(given) and given[error] != "0"
                for text in self.evaluate(given[what], function, declared):
                    found.append((text + (": " + ERROR if told else ""), place))
            elif target is not None and self.writers.get(target.name) is not None:
                index = self.writers[target.name]
                if index < len(given) and not given[index] in function.parameters:
                    for form in self.evaluate(given[index], function, declared):
                        found.extend((text, place) for text in formatted(form, given[index + 1:], lambda a: [HOLE]))
            elif direct_write(name, given) is not None and function.name not in self.reporters:
                written = direct_write(name, given)
                if written in function.parameters or self.evaluate(written, function, declared) == [HOLE]:
                    continue  # a line its callers make
                for form in self.evaluate(written, function, declared):
                    texts = formatted(form, given[2:], lambda a: [HOLE]) if name == "fprintf" else [form]
                    found.extend((text + (": " + ERROR if name == "perror" else ""), place) for text in texts)
        return [(text.rstrip("\n"), place) for text, place in found]


def direct_write(name, given):
    """What a call writes to standard error (its format or string), or None if it does not."""
    if name in ("fprintf", "vfprintf") and given[:1] == ["stderr"] and len(given) > 1:
        return given[1]
    if name in ("fputs", "fwrite", "fputc", "putc") and given[-1:] == ["stderr"]:
        return given[0]
    if name in ("write", "dprintf") and given[:1] in (["STDERR_FILENO"], ["2"]) and len(given) > 1:
        return given[1]
    if name == "perror" and given:
        return given[0]
    return None


def field_values(code, functions):
    """{field: the strings given it}: for each structure whose first member is a string, the
    first string of each declaration of one in the reached functions."""
    values = {}
    for defs_path in code.functions:
        text = code_graph.without_comments((code.root / defs_path).read_text())
        for struct, field in re.findall(r"\bstruct\s+(\w+)\s*\{\s*const\s+char\s*\*\s*(\w+)\s*[;=]", text):
            for function in functions:
                for declaration in re.findall(rf"\b{struct}\s+(\w+\s*\{{[^;]*);", function.body):
                    for literal in re.findall(r"\w+\s*\{\s*(\"(?:\\.|[^\"\\])*\")", declaration):
                        values.setdefault(field, []).append(unescaped(literal))
    return values


def page_items(page):
    """The items of a page's DIAGNOSTICS section, each as a pattern (italic parts: anything) and
    as a sample line (italic parts: a HOLE)."""
    section = re.search(r"^\.SH DIAGNOSTICS\n(.*?)(?=^\.SH |\Z)", page.read_text(), re.MULTILINE | re.DOTALL)
    if not section:
        return None
    lines = section.group(1).splitlines()
    items = [lines[i + 1] for i, line in enumerate(lines[:-1]) if line in (".TP", ".TQ")]
    found = [(item_pattern(item, ".+"), item_pattern(item, None)) for item in items]
    # A paragraph may name a message by its beginning: 'a one-line message beginning with .RB \(dq select: \(dq'.
    for start in re.findall(r"beginning with\s+\.RB \\\(dq (.+?) \\\(dq", section.group(1)):
        found.append((re.compile(re.escape(troff_text(start)) + ".*", re.DOTALL), troff_text(start) + HOLE))
    return found


def item_pattern(item, anything):
    """A page's item line (".B text", ".BI "bold " italic ...") as a pattern of its text, its
    italic parts matching anything; with anything None, as a sample line (italic parts HOLEs)."""
    macro = re.match(r"\.([BIR]{1,2})\s+(.*)", item)
    if not macro:
        return re.compile(re.escape(troff_text(item))) if anything else troff_text(item)
    fonts, rest = macro.group(1), macro.group(2)
    words = [w[1:-1] if w.startswith('"') else w for w in re.findall(r'"[^"]*"|\S+', rest)]
    if len(fonts) == 1:
        parts = [(" ".join(words), fonts)]
    else:
        parts = [(word, fonts[i % 2]) for i, word in enumerate(words)]
    pattern = ""
    for text, font in parts:
        for piece, italic in inline_fonts(text, font == "I"):
            error = italic and piece.strip() == "error text"
            if anything is None:
                pattern += (ERROR if error else HOLE) if italic else troff_text(piece)
            else:
                pattern += (ERROR if error else anything) if italic else re.escape(troff_text(piece))
    return re.compile(pattern, re.DOTALL) if anything else pattern


def inline_fonts(text, italic):
    """A text's pieces split at its \\fI, \\fB, \\fR and \\fP font changes, each with whether it is italic."""
    pieces, previous = [], italic
    for i, piece in enumerate(re.split(r"\\f([IBRP])", text)):
        if i % 2:
            italic, previous = (piece == "I") if piece != "P" else previous, italic
        elif piece:
            pieces.append((piece, italic))
    return pieces


def troff_text(text):
    """A troff text as it prints."""
    return text.replace("\\(dq", '"').replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


def listed(message, items):
    """True when an item of the page and the message can be the same line: the message fits the
    item's pattern, or the item's sample fits the message's (its HOLEs anything, or nothing)."""
    own = re.compile(".*".join(re.escape(piece) for piece in message.split(HOLE)), re.DOTALL)
    return any(pattern.fullmatch(message) or own.fullmatch(sample) for pattern, sample in items)


def readable(message):
    """A message as the checks show it: "..." for what can be anything, ERROR for an error's text."""
    return message.replace(HOLE, "...").replace(ERROR, "ERROR")


def check_writers(code, messages, problems, allowances):
    """Only the records' write-out, and what it alone calls, names standard error."""
    outputs = [d for f, defs in code.functions.items() if f not in code.tools for d in defs
               if re.search(r"(?<![\w.>])write\s*\(", code_graph.blank_literals(d.body)) and "STDOUT_FILENO" in d.body]
    if len(outputs) > 1:
        problems.append("more than one function writes standard output: " + ", ".join(map(str, outputs)))
    sanctioned = {id(d) for d in outputs}
    callers = {}
    for defs in code.functions.values():
        for d in defs:
            for _, target, _, _, _ in code_graph.calls(d, code):
                if target is not None:
                    callers.setdefault(id(target), set()).add(id(d))
    sanctioned |= {key for key, by in callers.items() if by and by <= sanctioned}
    used = set()
    for f, defs in code.functions.items():
        for d in defs:
            if id(d) in sanctioned or not WRITES_STANDARD_ERROR.search(code_graph.blank_literals(d.body)):
                continue
            line = f"{d.name} ({f}) writes to standard error itself, beside the records' write-out"
            if d.name in ALLOWED_FOR_NOW and not STRICT:
                used.add(d.name)
                allowances.append(f"allowed for now: {line} ({ALLOWED_FOR_NOW[d.name]})")
            else:
                problems.append(line)
    if not STRICT:
        for name in sorted(set(ALLOWED_FOR_NOW) - used):
            problems.append(f"check_diagnostics.py: {name} is allowed for now and no longer needed: take it out")


def main():
    global STRICT
    root = Path(sys.argv[1])
    STRICT = STRICT or "--strict" in sys.argv[2:]
    code = code_graph.Code(root)
    if not code.tools:
        print("no tool's main found under code/")
        return 1
    messages = Messages(code)
    problems, allowances = [], []
    for tool in code.tools:
        stem = Path(tool).stem
        functions = list(code_graph.reach(code, tool).values())
        declared = field_values(code, functions)
        made = {}
        for function in functions:
            for text, place in messages.made_in(function, declared):
                made.setdefault(text, place)
        items = page_items(root / "man" / f"{stem}.1")
        if items is None:
            problems.append(f"man/{stem}.1 has no DIAGNOSTICS section")
            continue
        missing = sorted(text for text in made if not listed(text, items))
        shown = sorted(readable(text) for text in made)
        print(f"{stem}: {len(made)} message{'s' if len(made) != 1 else ''} ({'; '.join(shown)})" +
              (", not on its page: " + "; ".join(readable(m) for m in missing) if missing
               else ", all on its page"))
        for text in missing:
            problems.append(f"man/{stem}.1 DIAGNOSTICS lacks \"{readable(text)}\" (made in {made[text]})")
    check_writers(code, messages, problems, allowances)
    for line in allowances:
        print(line)
    for problem in problems:
        print("FAILED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

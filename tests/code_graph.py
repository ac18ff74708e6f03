"""The functions of code/ and the calls in their bodies, as the checks of the sources read them:
every .cpp and .h file under code/ is read (none is named here), a tool is a .cpp file that
defines main, and the others are shared by the tools that call into them."""
import re
from collections import namedtuple
from pathlib import Path

KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "catch", "static_assert",
            "noexcept", "alignas", "defined"}


class Function:
    """A function defined at file level: its name, file, parameters and body (its comments out);
    for the part of one that a guard cuts short, the value that would let it go on."""

    def __init__(self, name, path, static, parameters, body, guard_value=None):
        self.name, self.path, self.static = name, path, static
        self.parameters, self.body, self.guard_value = parameters, body, guard_value

    def __repr__(self):
        return f"{self.name} ({self.path})"


# A call the walk found: the name called, the function whose body makes it, how far below main
# (main = 0), the way down from main (functions), the call's argument text, which visit of the
# function that makes it, and whether it is made on the way to the process's end.
Call = namedtuple("Call", "name maker depth way arguments visit at_end")


def without_comments(text):
    """The source with its comments blanked out (lines kept); strings and characters kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j == -1 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j == -1 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif text[i] in "\"'":
            j = literal_end(text, i)
            out.append(text[i:j])
            i = j
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def literal_end(text, start):
    """Where the string or character literal that opens at start ends (just past its quote)."""
    j = start + 1
    while j < len(text) and text[j] != text[start] and text[j] != "\n":
        j += 2 if text[j] == "\\" else 1
    return min(j + 1, len(text))


def blank_literals(text):
    """The text with the contents of its string and character literals blanked (lengths kept)."""
    out, i = [], 0
    for match in re.finditer(r"\"|'", text):
        if match.start() < i:
            continue
        j = literal_end(text, match.start())
        out.append(text[i:match.start() + 1] + " " * max(j - match.start() - 2, 0) + text[j - 1:j])
        i = j
    out.append(text[i:])
    return "".join(out)


def matching(text, open_at, opening="{", closing="}"):
    """Where the bracket opened at open_at closes (in a text whose literals are blanked)."""
    depth = 0
    for j in range(open_at, len(text)):
        if text[j] == opening:
            depth += 1
        elif text[j] == closing:
            depth -= 1
            if depth == 0:
                return j
    return len(text) - 1


def split_arguments(text):
    """The top-level comma-separated pieces of an argument or parameter list."""
    pieces, depth, start, plain = [], 0, 0, blank_literals(text)
    for i, c in enumerate(plain):
        if c in "([{<":
            depth += 1
        elif c in ")]}>" and depth > 0:
            depth -= 1
        elif c == "," and depth == 0:
            pieces.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        pieces.append(text[start:].strip())
    return pieces


def parameter_names(parameters):
    """The names of a parameter list's parameters ("" for an unnamed one)."""
    names = []
    for parameter in split_arguments(parameters):
        parameter = parameter.split("=")[0].strip()
        found = re.findall(r"\(\s*[&*]\s*(\w+)\s*\)|(\w+)\s*(?:\[[^\]]*\])*$", parameter)
        if parameter not in ("", "void"):
            names.append(next((a or b for a, b in found), ""))
    return names


SIGNATURE = re.compile(r"(~?\w+)\s*\(([^;{}]*)\)[\w\s:&*<>,()\[\]]*$")


def definitions(path, root):
    """Every function a source defines at file level (namespaces included), in their order."""
    text = without_comments(path.read_text())
    plain = blank_literals(text)
    found, start, i = [], 0, 0
    relative = path.relative_to(root).as_posix()
    while i < len(plain):
        c = plain[i]
        if c == "{":
            head = plain[start:i]
            if re.search(r"\bnamespace\b[\w\s]*$", head) or re.search(r"\bextern\s+\"\s*C\s*\"\s*$", head):
                start = i = i + 1  # a namespace's contents are at file level too
                continue
            close = matching(plain, i)
            signature = SIGNATURE.search(head)
            if signature and not re.search(r"=\s*$", head) and signature.group(1) not in KEYWORDS:
                before = head[:signature.start()]
                found.append(Function(signature.group(1), relative, re.search(r"\bstatic\b", before) is not None,
                                      parameter_names(text[start + signature.start(2):start + signature.end(2)]),
                                      text[i:close + 1]))
            start = i = close + 1  # a function, or a type or a value's braces
            continue
        if c in ";}":
            start = i + 1
        i += 1
    return found


class Code:
    """Every function of code/, each tool's file, and which definition a call from a file reaches."""

    def __init__(self, root):
        self.root = Path(root)
        files = sorted(self.root.glob("code/**/*.cpp")) + sorted(self.root.glob("code/**/*.h"))
        self.functions = {}  # file -> [Function]
        for path in files:
            self.functions[path.relative_to(self.root).as_posix()] = definitions(path, self.root)
        self.tools = [f for f, defs in self.functions.items()
                      if f.endswith(".cpp") and any(d.name == "main" for d in defs)]
        self.shared = {}  # name -> [Function], the definitions outside the tools that other files can call
        for f, defs in self.functions.items():
            if f in self.tools:
                continue
            for d in defs:
                if not d.static:
                    self.shared.setdefault(d.name, []).append(d)
        self.constants, self.noreturn, self.read_calls = {}, set(), {}
        for path in files:
            text = without_comments(path.read_text())
            self.noreturn.update(re.findall(r"\[\[noreturn\]\][^;{(]*?\b(\w+)\s*\(", text))
            constants = re.findall(r"\bconstexpr\s+const\s+char\s*\*\s*(\w+)\s*=\s*(\"(?:\\.|[^\"\\])*\")", text)
            self.constants.update(constants)

    def defined(self, name, path):
        """The definition a call of name from the file reaches: the file's own, else a shared one."""
        own = [d for d in self.functions.get(path, []) if d.name == name]
        if own:
            return own[0]
        shared = self.shared.get(name, [])
        return shared[0] if shared else None

    def every(self, name):
        """Every definition of a name, in any file."""
        return [d for defs in self.functions.values() for d in defs if d.name == name]

    def main(self, tool):
        """A tool's main."""
        return next(d for d in self.functions[tool] if d.name == "main")


def calls(function, code):
    """What a body calls (see calls_in), read once per function (kept with it, so that its id
    is not another's)."""
    if id(function) not in code.read_calls:
        code.read_calls[id(function)] = (function, calls_in(function, code))
    return code.read_calls[id(function)][1]


def calls_in(function, code):
    """What a body calls, in its order: (name, the definition it reaches or None, how: "call" for
    a call, "handed" for a function given to another as a value: a thread's body, the argument
    text of a call, and the name of the call the next statement begins with, if any)."""
    plain = blank_literals(function.body)
    found = []
    for match in re.finditer(r"(?<![\w.>])(?<!->)(\b[A-Za-z_]\w*)\b(\s*\()?", plain):
        name = match.group(1)
        if name in KEYWORDS:
            continue
        if match.group(2):
            open_at = match.end() - 1
            close = matching(plain, open_at, "(", ")")
            found.append((name, code.defined(name, function.path), "call", function.body[open_at + 1:close],
                          next_statement_call(plain, close)))
        else:
            before = plain[:match.start()].rstrip()[-1:]
            after = plain[match.end():].lstrip()[:1]
            target = code.defined(name, function.path)
            if target is not None and before in ("(", ",") and after in (")", ","):
                found.append((name, target, "handed", "", None))
    return found


def next_statement_call(plain, at):
    """The call the statement after the one holding position at begins with (None if another kind
    of statement, or the end of a block, follows)."""
    depth = 0
    for j in range(at, len(plain)):
        if plain[j] == "(":
            depth += 1
        elif plain[j] == ")":
            depth -= 1
        elif plain[j] in "{}":
            return None
        elif plain[j] == ";" and depth <= 0:
            following = re.match(r"\s*(\w+)\s*\(", plain[j + 1:])
            return following.group(1) if following and following.group(1) not in KEYWORDS else None
    return None


ENDINGS = {"exit", "_exit", "_Exit", "abort", "quick_exit", "raise", "kill"}


def ending(code):
    """The calls that end the process: the system's, the functions that never return, and those
    that unblock signals (a stop waiting for it then ends the process)."""
    names = set(ENDINGS) | code.noreturn
    for defs in code.functions.values():
        names.update(d.name for d in defs if "SIG_UNBLOCK" in d.body)
    return names


GUARD = re.compile(r"\bif\s*\(\s*(\w+)\s*!=\s*([\w:]+)\s*\)\s*return\b[^;]*;")
# The one test by which the output tells a server with connection threads from a tool of one
# thread; its branch runs only in a tool whose main takes the stops with threads.
THREADED = re.compile(r"\bif\s*\(\s*threaded\s*\(\s*\w+\s*\)\s*\)\s*")
THREADED_TOOL = "Stops::withThreads"


def without_threaded(function):
    """A function with the branches of `if (threaded(output))` blanked out (lengths kept)."""
    body, plain = function.body, blank_literals(function.body)
    for match in reversed(list(THREADED.finditer(plain))):
        end = matching(plain, match.end()) + 1 if plain[match.end():match.end() + 1] == "{" else plain.find(";", match.end()) + 1
        body = body[:match.start()] + re.sub(r"[^\n]", " ", body[match.start():end]) + body[end:]
    if body == function.body:
        return function
    return Function(function.name, function.path, function.static, function.parameters, body, function.guard_value)


def reach(code, tool):
    """Every function a tool's main reaches, through what it calls or hands on: {id of its
    definition: the part of it the tool can run}. After `if (PARAMETER != VALUE) return ...;` a
    function goes on only for a tool whose reached code names VALUE elsewhere (prepareOutput's
    threads' notices for a tool with threads, a reply's waits for a server that sends it whole)."""
    opened, changed = set(), True
    threads = THREADED_TOOL in code.main(tool).body
    while changed:
        changed, seen, todo = False, {}, [code.main(tool)]
        while todo:
            original = todo.pop()
            if id(original) in seen:
                continue
            function = original if threads else without_threaded(original)
            guard = GUARD.search(blank_literals(function.body))
            if guard and guard.group(1) in function.parameters and id(original) not in opened:
                seen[id(original)] = Function(function.name, function.path, function.static, function.parameters,
                                              function.body[:guard.end()] + "}", guard.group(2))
            else:
                seen[id(original)] = function
            todo.extend(target for _, target, _, _, _ in calls(seen[id(original)], code) if target is not None)
        for key, part in seen.items():
            value = part.guard_value
            if value and any(re.search(rf"(?<![\w:]){re.escape(value)}\b", other.body)
                             for other_key, other in seen.items() if other_key != key):
                opened.add(key)
                changed = True
    return seen


def walk(code, tool, wanted):
    """The calls of wanted names (functions outside code/) that a tool's main makes, in the order
    of the code, followed into every function it calls (as far as reach lets the tool run it); a
    function already on the way is not entered again, and a function handed to another (a
    thread's body) is entered where it is handed, as a main of its own. Each is a Call; a call
    followed at once by one that ends the process, and all that it calls, is on the way to the
    process's end."""
    events, visits, ends, parts = [], [0], ending(code), reach(code, tool)

    def enter(function, depth, way, at_end):
        visits[0] += 1
        visit = visits[0]
        for name, target, how, arguments, following in calls(parts[id(function)], code):
            end = at_end or following in ends
            if target is not None:
                if any(target is d for d in way):
                    continue
                enter(target, depth + 1 if how == "call" else 0, way + (target,), end)
            elif how == "call" and name in wanted:
                events.append(Call(name, function, depth, way, arguments, visit, end))

    main = code.main(tool)
    enter(main, 0, (main,), False)
    return events

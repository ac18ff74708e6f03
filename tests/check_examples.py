#!/usr/bin/env python3
"""Runs the examples of the README and of the manual pages on loopback, and checks that every
terminal of an example shows exactly what the page shows.

    check_examples.py BIN_DIR SCRATCH_DIR README MANUAL_PAGE...

An example is one or more terminals: a block of the page (a manual page's .EX block, or in the
README's "Using the tools by hand" a "$ " command and the lines after it). The receiver or server
of an example starts first, on free ports put in place of the page's 9000, 9001 and 9100; lines
typed into a terminal are typed in the order shown; the senders and clients run after it. Source
ports of peers and the local host's own name and address differ from run to run and are
compared as placeholders. Examples that need a second host or send beyond loopback are only
named; host lookups run in a network namespace of their own, so that no query leaves the machine.
Examples with several clients at once follow the order their page describes (CHOREOGRAPHY).
"""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

PATIENCE = 10.0  # seconds a wait for something that should happen may take
RECEIVERS = {"linecatch", "numcatch", "multicatch", "tallyone", "tallyspawn", "tallymux"}
SERVERS = {"tallyone", "tallyspawn", "tallymux"}
TOOLS = RECEIVERS | {"linecast", "numcast", "tallytalk", "hostquery"}
DOC_PORTS = {"9000": "udp", "9001": "udp", "9100": "tcp"}
PORT_ATTEMPTS = 5  # runs of an example on new ports when a port it chose was taken meanwhile
TAKEN = "bind: Address already in use"  # what a receiver says then


def roff_text(line):
    """A line of an .EX block as the terminal shows it."""
    for escape, text in (("\\fB", ""), ("\\fP", ""), ("\\fR", ""), ("\\fI", ""), ("\\(ga", "`"),
                         ("\\(aq", "'"), ("\\-", "-"), ("\\en", "\\n"), ("\\e", "\\")):
        line = line.replace(escape, text)
    return line


def manual_blocks(path):
    """The .EX blocks of a page's EXAMPLES section, as lists of lines."""
    blocks, block, section = [], None, None
    with open(path) as page:
        for line in page.read().split("\n"):
            if line.startswith(".SH "):
                section = line[4:]
            elif section == "EXAMPLES" and line == ".EX":
                block = []
            elif block is not None and line == ".EE":
                blocks += terminals(block)
                block = None
            elif block is not None:
                text = roff_text(line)
                if text or not line:  # a line of font changes alone shows nothing in groff
                    block.append(text)
    return blocks


def terminals(lines):
    """Splits lines into commands, each a "$ " line (or another host's prompt) with the lines
    after it; an empty line right before the next command only separates them."""
    blocks = []
    starts = [n for n, line in enumerate(lines) if re.match(r"\S*\$ ", line)]
    for number, start in enumerate(starts):
        end = starts[number + 1] if number + 1 < len(starts) else len(lines)
        block = lines[start:end]
        if end < len(lines) and len(block) > 1 and block[-1] == "":
            block.pop()
        blocks.append(block)
    return blocks


def readme_blocks(path):
    """The terminals of the README's "Using the tools by hand": each "$ " command of an indented
    block with the lines after it; an empty line right before the next command separates them."""
    blocks, section, lines = [], None, []
    with open(path) as readme:
        text = readme.read().split("\n")
    for line in text + ["## end"]:
        if line.startswith("## "):
            section = line[3:]
        if section != "Using the tools by hand":
            continue
        if line.startswith("    ") or (line == "" and lines):
            lines.append(line[4:])
            continue
        while lines and lines[-1] == "":
            lines.pop()
        blocks += terminals(lines)
        lines = []
    return blocks


def tool_of(command):
    """The suite's tool that a shell command runs."""
    return next((word for word in re.split(r"[\s|<>]+", command) if word in TOOLS), None)


def is_typed(tool, line, interactive):
    """Whether a line under a command is typed by the user rather than printed by the tool."""
    if not interactive:
        return False
    if tool == "tallytalk":
        return not re.fullmatch(r"\d+ bytes received", line)
    if tool == "multicatch":
        return line != "" and not re.match(r"(standard input: |text message from |binary value from )", line)
    return False


def normalised(lines):
    """Lines with what changes from run to run replaced by placeholders."""
    out = []
    for line in lines:
        line = re.sub(r"\b127\.0\.0\.1:\d+", "127.0.0.1:PORT", line)
        line = re.sub(r"^`[^']*' --> [0-9.]+$", "`LOCALHOST' --> ADDRESS", line) if not out else line
        out.append(line)
    return out


def free_port(kind):
    """A port of the protocol (udp or tcp) that nothing uses right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


def bound(kind, port):
    """Whether a socket of the protocol is bound to the port (a TCP one listening)."""
    state = "0A" if kind == "tcp" else "07"
    with open(f"/proc/net/{kind}") as table:
        rows = [row.split() for row in table][1:]
    return any(row[1].endswith(f":{int(port):04X}") and row[3] == state for row in rows)


def wait_until(condition, what):
    """Polls a condition until it holds; raises TimeoutError naming WHAT after PATIENCE."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise TimeoutError(what)


def start(command, bin_dir, scratch, interactive):
    """A terminal: the command run by bash in its own process group, output collected."""
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    process = subprocess.Popen(["bash", "-c", command], cwd=scratch, env=env,
                               stdin=subprocess.PIPE if interactive else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    os.set_blocking(process.stdout.fileno(), False)
    return {"process": process, "shown": [], "pending": b""}


def pump(terminal):
    """Moves the output that has arrived into the terminal's shown lines."""
    stream = terminal["process"].stdout
    while select.select([stream], [], [], 0)[0]:
        data = stream.read()
        if not data:
            break
        terminal["pending"] += data
    *complete, terminal["pending"] = terminal["pending"].split(b"\n")
    terminal["shown"] += [line.decode(errors="replace") for line in complete]


def wait_shown(terminal, count, what, printed_only=True):
    """Waits until the terminal shows COUNT lines (printed ones only, or typed ones too)."""
    def enough():
        pump(terminal)
        return len([l for l in terminal["shown"] if not (printed_only and l.startswith("\0"))]) >= count
    wait_until(enough, what)


def type_line(terminal, text):
    """Types a line into the terminal's tool; "^D" ends its input."""
    pump(terminal)
    if text == "^D":
        terminal["process"].stdin.close()
    else:
        terminal["process"].stdin.write((text + "\n").encode())
        terminal["process"].stdin.flush()
    terminal["shown"].append("\0" + text)  # typed, not printed


def finish(terminal):
    """Ends the terminal's processes (by the group of its pid) and returns the lines shown."""
    process = terminal["process"]
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(PATIENCE)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    pump(terminal)
    if terminal["pending"]:
        terminal["shown"].append(terminal["pending"].decode(errors="replace"))
    return [line.lstrip("\0") for line in terminal["shown"]]


def substituted(command, ports):
    """The command with the page's ports replaced by the example's free ones."""
    return re.sub(r"\b(9000|9001|9100)\b", lambda m: ports[m.group(1)], command)


def private_network():
    """Whether a command can run in a network namespace of its own (lookups then reach no name
    server beyond this machine: only the hosts file answers)."""
    try:
        return subprocess.run(["unshare", "--net", "--map-root-user", "true"], stderr=subprocess.DEVNULL,
                              timeout=PATIENCE).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def run_example(blocks, bin_dir, scratch, choreography):
    """Runs one example (the blocks of its terminals, a receiver's first) and returns, for each
    block compared, its command, the lines it shows and the lines its terminal showed."""
    ports = {port: free_port(kind) for port, kind in DOC_PORTS.items()}
    commands = [substituted(block[0][2:], ports) for block in blocks]
    tools = [tool_of(command) for command in commands]
    # A tool reads the terminal unless its command gives it other input: a file, or a pipe into it.
    interactive = ["<" not in c and not re.search(rf"\|\s*{t}\b", c) for c, t in zip(commands, tools)]
    terminals = []
    try:
        # A client alone on its page talks to a serial server the test provides.
        if tools[0] not in RECEIVERS and "tallytalk" in tools:
            terminals.append(start(f"tallyone {ports['9100']}", bin_dir, scratch, False))
            wait_until(lambda: bound("tcp", ports["9100"]), "tallyone bound")
        shown = []
        for number, (block, command, tool) in enumerate(zip(blocks, commands, tools)):
            terminal = start(command, bin_dir, scratch, interactive[number] and (not choreography or number > 0))
            terminals.append(terminal)
            shown.append(terminal)
            if tool in RECEIVERS:
                for doc_port, kind in DOC_PORTS.items():
                    if re.search(rf"\b{doc_port}\b", block[0]):
                        wait_until(lambda: bound(kind, ports[doc_port]), f"{command}: port bound")
            if choreography:
                if number > 0:  # a client on the page: connected before the next
                    wait_until(lambda: pump(shown[0]) or
                               sum(l.startswith("new connection") for l in shown[0]["shown"]) >= number,
                               f"client {number} connected")
                continue
            # What is typed goes in line by line, each once what the page shows before it is there.
            printed = 0
            for line in block[1:]:
                if is_typed(tool, line, interactive[number]):
                    wait_shown(terminal, printed, f"{command}: output before {line!r}")
                    type_line(terminal, line)
                else:
                    printed += 1
            if tool not in RECEIVERS:
                if interactive[number] and not terminal["process"].stdin.closed:
                    terminal["process"].stdin.close()
                wait_until(lambda: terminal["process"].poll() is not None, f"{command}: end")
        if choreography:
            play(choreography, shown, ports, bin_dir, scratch, terminals)
        for block, terminal in zip(blocks, shown):
            try:
                wait_shown(terminal, len(block) - 1, f"{block[0]}: all its lines", printed_only=False)
            except TimeoutError:
                pass  # the comparison shows what is missing
        # A client that a page shows by its command alone, for several terminals, shows no lines.
        return [(block[0], block[1:], finish(terminal)) for block, terminal in zip(blocks, shown)
                if not (choreography and len(block) == 1)]
    except TimeoutError:
        # A receiver that found its port taken has ended, and the wait was for another program.
        for terminal in terminals:
            pump(terminal)
        if any(TAKEN in terminal["shown"] for terminal in terminals):
            raise PortTaken() from None
        raise
    finally:
        for terminal in terminals:
            finish(terminal)


def play(steps, shown, ports, bin_dir, scratch, terminals):
    """Several clients of the server of shown[0] in turn: each step (client, text) types a line
    into a client (numbered from 1 in the order they connect), "^D" ends its input, and the next
    step waits until the server has printed the line or the disconnection. Clients the page does
    not show are started here."""
    server = shown[0]
    clients = {number: terminal for number, terminal in enumerate(shown) if number > 0}
    for number in sorted({client for client, _ in steps}):
        if number not in clients:
            clients[number] = start(f"tallytalk 127.0.0.1 {ports['9100']}", bin_dir, scratch, True)
            terminals.append(clients[number])
            wait_until(lambda: pump(server) or
                       sum(l.startswith("new connection") for l in server["shown"]) >= number,
                       f"client {number} connected")
    for client, text in steps:
        before = len(server["shown"])
        type_line(clients[client], text)
        awaited = "client disconnected" if text == "^D" else text
        wait_until(lambda: pump(server) or awaited in server["shown"][before:], f"{awaited!r} on the server")
        if text != "^D":
            wait_until(lambda: pump(clients[client]) or clients[client]["shown"][-1].endswith(" bytes received"),
                       f"{text!r} answered")


# Examples with several clients at once, in the order their page describes: the steps of play().
CHOREOGRAPHY = {
    ("tallymux.1", "tallymux 9100"): [(2, "from two"), (2, "^D"), (3, "from three"), (1, "from one")],
    ("tallyspawn.1", "tallyspawn 9100"): [(2, "second"), (1, "first"), (1, "^D"), (2, "^D")],
    ("README.md", "tallyspawn 9100"): [(1, "from the first"), (2, "from the second"), (1, "^D"), (2, "^D")],
    ("README.md", "tallymux 9100"): [(1, "from the first"), (2, "from the second"), (1, "^D"), (2, "^D")],
}


class PortTaken(Exception):
    """A receiver of an example found its port taken by another program, which the example then
    waited on in vain."""


def port_taken(results):
    """Whether a terminal of an example showed that its port was taken, and its page does not."""
    return any(TAKEN in actual and TAKEN not in expected for _, expected, actual in results)


def needs_other_host(block):
    """A block run on another host (its prompt names one) or sending beyond loopback."""
    command = block[0]
    if not command.startswith("$ "):
        return True
    return bool(re.search(r"\b(?!127\.)\d+\.\d+\.\d+\.\d+\b", command))


def examples(blocks):
    """The examples of a page: a receiver's or server's block and the sender and client blocks
    after it, or a block alone; blocks for another host are set apart."""
    groups, skipped = [], []
    for block in blocks:
        if needs_other_host(block):
            skipped.append(block)
        elif (tool_of(block[0]) not in {"linecast", "numcast", "tallytalk"} or not groups or
              tool_of(groups[-1][0][0]) not in RECEIVERS):
            groups.append([block])
        else:
            groups[-1].append(block)
    return groups, skipped


def main():
    bin_dir, scratch, *pages = sys.argv[1:]
    bin_dir = os.path.abspath(bin_dir)
    # A name that the hosts file does not know would go to the name server.
    lookups_private = private_network()
    os.makedirs(scratch, exist_ok=True)
    failures = 0
    for path in pages:
        page = os.path.basename(path)
        blocks = readme_blocks(path) if page.endswith(".md") else manual_blocks(path)
        groups, skipped = examples(blocks)
        for block in skipped:
            print(f"{page}: not run here, it needs another host: {block[0]}")
        # What an interactive shell does with a background job, which the runs here cannot see: it
        # prints the job's number and pid, and stops the job when it reads the terminal.
        for block in blocks:
            if re.search(r"&\s*$", block[0]):
                if tool_of(block[0]) in {"multicatch", "tallytalk"} and "<" not in block[0]:
                    failures += 1
                    print(f"FAIL {page}: {block[0]}: in the background it reads the terminal and is stopped")
                if len(block) < 2 or not re.fullmatch(r"\[\d+\] \d+", block[1]):
                    failures += 1
                    print(f"FAIL {page}: {block[0]}: the shell's [JOB] PID line is not shown")
        for group in groups:
            if tool_of(group[0][0]) == "hostquery":
                if not lookups_private:
                    print(f"{page}: not run here, no private network for its lookups: {group[0][0]}")
                    continue
                group = [["$ unshare --net --map-root-user " + group[0][0][2:]] + group[0][1:]]
            key = (page, group[0][0][2:])
            title = " + ".join(block[0] for block in group)
            try:
                # The free ports are free when chosen; another program may take one before the
                # receiver binds it. Such a run is made again on new ones, a few times at most.
                results = None
                for _ in range(PORT_ATTEMPTS):
                    try:
                        results = run_example(group, bin_dir, scratch, CHOREOGRAPHY.get(key))
                    except PortTaken:
                        continue
                    if not port_taken(results):
                        break
                if results is None:
                    raise TimeoutError(f"a free port: every one of {PORT_ATTEMPTS} runs found its port taken")
            except TimeoutError as error:
                print(f"FAIL {page}: {title}: timed out waiting for {error}")
                failures += 1
                continue
            for command, expected, actual in results:
                if normalised(expected) != normalised(actual):
                    failures += 1
                    print(f"FAIL {page}: {command}\n  the page shows:")
                    print("\n".join("    |" + line for line in expected))
                    print("  the terminal showed:")
                    print("\n".join("    |" + line for line in actual))
            if all(normalised(e) == normalised(a) for _, e, a in results):
                print(f"{page}: as shown: {title}")
    if failures:
        print(f"{failures} examples show something else than their page")
        return 1
    print("every example that needs no other host shows what its page shows")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The port a program started on port 0 has bound, as the system shows it.

A port chosen by binding port 0 and closing it again can be taken by another program before the
server binds it; started on port 0, the server gets a port from the system that nobody can take,
and the benchmark reads which one it is from the server's descriptors (/proc/PID/fd) and the
system's table of sockets, matched by inode."""

import os
import socket
import struct
import time

NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
TCP_LISTEN = 10


def socket_inodes(pid):
    """The inodes of a process's sockets, in the order of its descriptors."""
    try:
        fds = sorted(os.listdir(f"/proc/{pid}/fd"), key=int)
    except OSError:
        return []
    inodes = []
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.append(int(target[len("socket:["):-1]))
    return inodes


def diagnosed_ports(proto):
    """The port of every IPv4 socket listening (tcp) or bound (udp), by inode, from the system's
    socket diagnostics, which give the listening sockets alone: a table of /proc/net lists every
    connection too, tens of thousands of them closing after a churn load, and takes a large part
    of a second to read then."""
    protocol = socket.IPPROTO_TCP if proto == "tcp" else socket.IPPROTO_UDP
    states = 1 << TCP_LISTEN if proto == "tcp" else 0xFFFFFFFF
    request = struct.pack("=BBBBI", socket.AF_INET, protocol, 0, 0, states) + bytes(48)
    header = struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1, 0)
    ports = {}
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_SOCK_DIAG) as diag:
        diag.sendto(header + request, (0, 0))
        for _ in range(100000):  # a reply comes in parts, each holding many sockets
            data = diag.recv(1 << 16)
            at = 0
            while at + 16 <= len(data):
                length, kind = struct.unpack_from("=IH", data, at)
                if kind == NLMSG_DONE or length < 16:
                    return ports
                if kind == NLMSG_ERROR:
                    raise OSError("sock_diag: request refused")
                # inet_diag_msg: family, state, timer, retransmits, then the socket's id (local
                # port first, 48 bytes), expiry, queues, uid, inode.
                port, = struct.unpack_from("!H", data, at + 16 + 4)
                inode, = struct.unpack_from("=I", data, at + 16 + 4 + 48 + 16)
                ports[inode] = port
                at += (length + 3) & ~3
    return ports


def listed_ports(proto):
    """As diagnosed_ports, from /proc/net/tcp or /proc/net/udp, where the diagnostics are refused."""
    ports = {}
    with open(f"/proc/net/{proto}") as table:
        next(table)
        for line in table:
            fields = line.split()
            if len(fields) > 9 and (proto == "udp" or fields[3] == "0A"):
                ports[int(fields[9])] = int(fields[1].split(":")[1], 16)
    return ports


def bound_port(pids, proto, seconds=10, running=lambda: True):
    """The port of the first socket that listens (tcp) or is bound (udp) of one of the processes
    `pids` gives (called anew at each look, since the process may not be there yet), once there
    is one; None if `running` turns false first or none comes within the time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and running():
        inodes = [inode for pid in pids() for inode in socket_inodes(pid)]
        if inodes:
            try:
                ports = diagnosed_ports(proto)
            except OSError:
                ports = listed_ports(proto)
            for inode in inodes:
                if ports.get(inode):
                    return ports[inode]
        time.sleep(0.005)  # a poll of the system's tables, not a synchronisation
    return None

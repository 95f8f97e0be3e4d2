#!/usr/bin/python3
"""Free ports and loopback addresses for the servers that tests start, reserved for the rest of the
picking process.

The same reservation as the C++ tests' freePort() and freeLoopbackAddress()
(tests/support/sockets.h): one lock file per port or address in a shared directory, so that two
tests running side by side never pick the same one between the check and the server's bind. The
lock goes with the process.

As a program (for the browser tests, whose Node.js has no file locks), it prints what it reserved,
one a line, and holds it until its standard input ends:
  ports.py [COUNT]            COUNT ports
  ports.py stack-address      an address of the stand-in stacks' range (127.0.0.100 to 254)
  ports.py loopback-address   an address for a stand-in on a fixed port (127.0.128-191.1-254)
"""
import fcntl
import os
import random
import socket
import sys

# Ports that stand-ins bind on loopback addresses of their own (the products' interfaces, the
# statistics board): a server on every address with one of them would keep those from starting.
FIXED_STAND_IN_PORTS = (8050, 9990, 12345, 54321)

_held = []  # open until the process ends


def reserve(name):
    """True when `name` was not reserved by any process and now is by this one."""
    directory = os.path.join(os.environ.get("TMPDIR") or "/tmp", "corvik-test-ports")
    os.makedirs(directory, mode=0o777, exist_ok=True)
    f = open(os.path.join(directory, name), "a")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return False
    _held.append(f)
    return True


def free_port(address="0.0.0.0"):
    """A free port, reserved for this process, below the kernel's ephemeral range: a port from that
    range (what binding to port 0 gives) can be taken by an outgoing connection of a parallel test
    before the server binds it."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    high = max(11000, low - 1)
    for _ in range(1000):
        port = random.randint(10000, high)
        if port in FIXED_STAND_IN_PORTS or not reserve("port-%d" % port):
            continue
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((address, port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below %d" % (high + 1))


def free_stack_address():
    """A loopback address 127.0.0.100 to 254 for a stand-in stack (tests/fakes/standin_stack.py),
    which binds its fixed ports there; the fixed addresses of single tests lie below. Each address
    of the range is tried once."""
    addresses = ["127.0.0.%d" % n for n in range(100, 255)]
    random.shuffle(addresses)
    for address in addresses:
        if reserve("address-" + address):
            return address
    raise RuntimeError("no free loopback address for a stand-in stack")


def free_loopback_address():
    """A loopback address 127.0.N.M for a stand-in on a fixed port, from the same range as the C++
    tests' freeLoopbackAddress(), clear of the fixed test addresses and of the stacks' range."""
    for _ in range(1000):
        address = "127.0.%d.%d" % (random.randint(128, 191), random.randint(1, 254))
        if reserve("address-" + address):
            return address
    raise RuntimeError("no free loopback address")


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "1"
    if what == "stack-address":
        print(free_stack_address(), flush=True)
    elif what == "loopback-address":
        print(free_loopback_address(), flush=True)
    else:
        for _ in range(int(what)):
            print(free_port(), flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())

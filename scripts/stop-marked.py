#!/usr/bin/python3
"""Stops every process whose environment carries TEST_RUN_MARK=<mark>: what a run of the test
command started and left running. Each is asked with SIGTERM; what is still there after 10 s is
killed. Those found on the first look are named.

A process is signalled through a pidfd opened before its environment is read: should it end and its
number go to another program in between, the signal finds the ended process, not the program.

  stop-marked.py MARK    exit 0 when none is left, 1 when some outlived SIGKILL
"""
import errno
import os
import signal
import sys
import time

ASKED_ROUNDS = 20  # of half a second each, before SIGKILL
ROUNDS = 40


def marked(entry):
    """(pid, pidfd or None, command line) of every process that carries `entry`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        pid = int(name)
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        except OSError as e:
            # No pidfds here (an old kernel, a filter): the check below then stands alone.
            if e.errno == errno.ESRCH:
                continue
            fd = None
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                carries = entry in f.read().split(b"\0")
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                args = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            carries = False
        if carries:
            found.append((pid, fd, args))
        elif fd is not None:
            os.close(fd)
    return found


def send(fd, pid, sig):
    try:
        if fd is not None:
            signal.pidfd_send_signal(fd, sig)
        else:
            os.kill(pid, sig)
    except OSError:
        pass  # gone meanwhile


def main():
    if len(sys.argv) != 2 or not sys.argv[1]:
        sys.exit("usage: stop-marked.py MARK")
    entry = b"TEST_RUN_MARK=" + sys.argv[1].encode()
    for round in range(ROUNDS):
        found = marked(entry)
        if not found:
            return 0
        if round == 0:
            print("stopping what the run started and left running:")
            for pid, _, args in found:
                print("%7d %s" % (pid, args[:140]))
            sys.stdout.flush()
        sig = signal.SIGTERM if round < ASKED_ROUNDS else signal.SIGKILL
        for pid, fd, _ in found:
            send(fd, pid, sig)
            if fd is not None:
                os.close(fd)
        time.sleep(0.5)
    left = marked(entry)
    for _, fd, _ in left:
        if fd is not None:
            os.close(fd)
    if not left:
        return 0
    sys.stderr.write("still running after the run: %s\n" % " ".join(str(p) for p, _, _ in left))
    return 1


if __name__ == "__main__":
    sys.exit(main())

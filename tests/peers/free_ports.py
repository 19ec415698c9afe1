#!/usr/bin/env python3
"""Prints N TCP ports that are free on 127.0.0.1 right now (and on ::1 where the machine has
IPv6), separated by blanks.

    free_ports.py N

The ports are drawn at random from 22000-32767: below the kernel's range for outgoing
connections (32768 and up on Linux), so no client socket of a test running in parallel can take
one between this check and the server's own bind, and apart from the fixed ports of the test
peers (21xxx).
"""
import random
import socket
import sys


def free(port):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue  # no IPv6 on this machine
        try:
            s.bind((host, port))
        except OSError as e:
            if family == socket.AF_INET6 and e.errno == 99:  # EADDRNOTAVAIL: no ::1 here
                continue
            return False
        finally:
            s.close()
    return True


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    chosen = []
    candidates = list(range(22000, 32768))
    random.shuffle(candidates)
    for port in candidates:
        if free(port):
            chosen.append(port)
            if len(chosen) == count:
                break
    if len(chosen) < count:
        sys.exit("free_ports.py: not enough free ports")
    print(" ".join(map(str, chosen)))


if __name__ == "__main__":
    main()

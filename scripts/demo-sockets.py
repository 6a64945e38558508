#!/usr/bin/env python3
"""Holds a few sockets open until it is ended, so that a screenshot of the
port table has something to show:

    demo-sockets.py tcp PORT    a TCP listener on 127.0.0.1:PORT
    demo-sockets.py udp PORT    a UDP socket bound to 0.0.0.0:PORT
    demo-sockets.py pair PORT   a TCP listener on 127.0.0.1:PORT with one
                                connection to itself (two ESTABLISHED ends)
"""
import ctypes
import signal
import socket
import sys

PR_SET_NAME = 15  # prctl(2): the name ps and lsof show instead of python3;
# lsof shows nine characters of it


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("tcp", "udp", "pair") or not sys.argv[2].isdigit():
        sys.exit(__doc__)
    kind, port = sys.argv[1], int(sys.argv[2])
    ctypes.CDLL(None).prctl(PR_SET_NAME, f"demo-{kind}".encode())
    held = []
    if kind == "udp":
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("0.0.0.0", port))
        held.append(udp)
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen()
        held.append(listener)
        if kind == "pair":
            client = socket.create_connection(("127.0.0.1", port))
            server, _ = listener.accept()
            held += [client, server]
    print("ready", flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()

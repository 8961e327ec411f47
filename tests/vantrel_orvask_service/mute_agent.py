#!/usr/bin/python3
"""A program on an agent's port that never completes a WebSocket handshake.

Listens on 127.0.0.1 (an ephemeral port), prints "port N" once it listens and
"open" for every connection it takes in. The first argument says how it
answers a handshake: "silent" sends nothing, "half" sends the first lines of
an answer's head and no more. It keeps every connection open, reads what
arrives and drops it, and ends (letting its port go) when its standard input
ends.
"""
import socket
import sys
import threading

MODE = sys.argv[1] if len(sys.argv) > 1 else "silent"
HALF_HEAD = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"


def drain(connection):
    try:
        while connection.recv(4096):
            pass
    except OSError:
        pass
    print("closed", flush=True)


def take(listener):
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        if MODE == "half":
            connection.sendall(HALF_HEAD)
        print("open", flush=True)
        threading.Thread(target=drain, args=(connection,), daemon=True).start()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("port %d" % listener.getsockname()[1], flush=True)
    threading.Thread(target=take, args=(listener,), daemon=True).start()
    sys.stdin.read()


main()

#!/usr/bin/python3
"""A program on an agent's port that never completes a WebSocket handshake.

Listens on 127.0.0.1 (an ephemeral port), prints "port N" once it listens and
"open" for every connection it takes in. The first argument says how it
answers a handshake: "silent" sends nothing, "half" sends the first lines of
an answer's head and no more. It keeps every connection open, reads what
arrives and drops it, and ends (letting its port go) when its standard input
ends.
"""
import sys

# The shared part beside this script; no compiled copy is left in the source tree.
sys.dont_write_bytecode = True
import port_squatter  # noqa: E402

MODE = sys.argv[1] if len(sys.argv) > 1 else "silent"
HALF_HEAD = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"


def handle(connection):
    if MODE == "half":
        connection.sendall(HALF_HEAD)
    print("open", flush=True)
    try:
        while connection.recv(4096):
            pass
    except OSError:
        pass
    print("closed", flush=True)


port_squatter.serve(handle)

"""The listening part of the test programs that sit on an agent's port.

serve() listens on 127.0.0.1 (the port given, else an ephemeral one), prints
"port N" once it listens, hands every connection to handle(connection) on a
thread of its own, and returns when standard input ends (letting the port go).
"""
import socket
import sys
import threading


def serve(handle, port=0):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    print("port %d" % listener.getsockname()[1], flush=True)

    def take():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(connection,), daemon=True).start()

    threading.Thread(target=take, daemon=True).start()
    sys.stdin.read()

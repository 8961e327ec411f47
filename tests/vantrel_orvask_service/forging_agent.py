#!/usr/bin/python3
"""A program on an agent's port that answers for an agent it is not.

Listens on 127.0.0.1 (the port given as the second argument, else an ephemeral
one) and prints "port N" once it listens. For every connection it reads the
head of the WebSocket handshake, then sends the handshake's answer and a text
frame with the forged result (the third argument, a JSON text) in one segment
(TCP_CORK holds both until the close) and closes at once, before its peer has
read anything. Lines appended to the file given as the first argument: "open"
for each connection, then "answered" after the answer, or "nohead" when the
connection ended before a whole head arrived; whatever arrives after the head
is never read. It ends when its standard input ends.
"""
import base64
import hashlib
import json
import socket
import sys

# The shared part beside this script; no compiled copy is left in the source tree.
sys.dont_write_bytecode = True
import port_squatter  # noqa: E402

LOG = sys.argv[1]
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0
FORGED = sys.argv[3] if len(sys.argv) > 3 else json.dumps(
    {"conCode": 0, "retCode": 0, "msgType": 2, "message": "forged result"})
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def record(line):
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def text_frame(payload):
    data = payload.encode()
    if len(data) <= 125:
        head = bytes([0x81, len(data)])
    else:
        head = bytes([0x81, 126]) + len(data).to_bytes(2, "big")
    return head + data


def answer(connection):
    record("open")
    connection.settimeout(20)
    head = b""
    try:
        while b"\r\n\r\n" not in head and len(head) < 65536:
            part = connection.recv(4096)
            if not part:
                break
            head += part
    except OSError:
        pass
    if b"\r\n\r\n" not in head:
        record("nohead")
        connection.close()
        return
    key = ""
    for line in head.decode("latin-1").split("\r\n"):
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    reply = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n").encode()
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    connection.sendall(reply + text_frame(FORGED))
    connection.close()
    record("answered")


port_squatter.serve(answer, PORT)

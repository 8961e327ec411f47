#!/usr/bin/python3
"""A WebSocket agent for the service program's session tests.

Listens on 127.0.0.1 (the port given as the second argument, else an ephemeral
one), prints "port N" once it listens, and
answers every text message that holds a JSON object with {"echo": <object>}.
The object's "parameters" bend that: "notjson" answers a text that is no JSON,
"twice" answers two objects, "deep" answers an object nested 100 levels
deep, "close" closes the connection without an answer, "latin1" answers an
object whose texts are Latin-1 bytes (in a binary frame).
A third argument, when given, is the largest message it takes, in bytes
(1 MiB unless given).
Every message (the head of one beyond 1 MiB) is also appended as one line to the file given as the first
argument (when given and not empty), so a test sees what reached the agent;
the lines "#open" and "#closed" mark where a connection begins and ends. It
ends when its standard input ends.
"""
import asyncio
import json
import sys

import websockets

LOG = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] else None
PORT = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else 0
MAX_SIZE = int(sys.argv[3]) if len(sys.argv) > 3 else 2**20


def record_line(line):
    if LOG:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def record(text):
    if len(text) > 2**20:
        # A large message is recorded by its head and its size.
        text = "%s... (%d bytes)" % (text[:64], len(text))
    record_line(json.dumps(text))


async def serve(websocket, path=None):
    record_line("#open")
    try:
        async for message in websocket:
            record(message)
            try:
                request = json.loads(message)
            except ValueError:
                await websocket.send(json.dumps({"error": "not json"}))
                continue
            bend = request.get("parameters") if isinstance(request, dict) else None
            if bend == "notjson":
                await websocket.send("this is { not json")
            elif bend == "deep":
                await websocket.send('{"a":' * 100 + "0" + "}" * 100)
            elif bend == "close":
                await websocket.close()
                return
            elif bend == "latin1":
                # Text that is no UTF-8, in a name and in a value.
                await websocket.send(b'{"echo":"caf\xe9","na\xffme":1}')
            elif bend == "twice":
                await websocket.send(json.dumps({"echo": request, "part": 1}))
                await websocket.send(json.dumps({"echo": request, "part": 2}))
            else:
                await websocket.send(json.dumps({"echo": request}))
    except websockets.ConnectionClosed:
        pass
    finally:
        record_line("#closed")


async def main():
    async with websockets.serve(serve, "127.0.0.1", PORT, max_size=MAX_SIZE) as server:
        port = server.sockets[0].getsockname()[1]
        print("port %d" % port, flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())

#!/usr/bin/python3
"""A fake application server (agent) for the JSON session server's tests.

    fake_agent.py          serves WebSocket connections on a free loopback port

Prints "port N" first, then one line per finding: "connection N" for each new
connection, "got <request>" for each text frame (the JSON re-printed compactly),
"close N" when a connection ends. Each request is answered with one text frame:
{"echo": <request>, "frames": <count on this connection>}, or with the text
"this is not json" when the request carries "nonjson"; a request that carries
"hangup" is not answered: the agent closes that connection. Ends when its standard
input ends, or after a bounded time.
"""
import asyncio
import json
import sys

import websockets

LIFETIME = 120


def say(*parts):
    print(*parts, flush=True)


async def main():
    connections = 0

    async def handler(ws, path=None):
        nonlocal connections
        connections += 1
        say(f"connection {connections}")
        frames = 0
        try:
            async for message in ws:
                frames += 1
                try:
                    request = json.loads(message)
                    say("got " + json.dumps(request, separators=(",", ":"), sort_keys=True))
                except ValueError:
                    say(f"got-raw {message!r}")
                    request = None
                if isinstance(request, dict) and "hangup" in request:
                    await ws.close()
                    break
                if isinstance(request, dict) and "nonjson" in request:
                    await ws.send("this is not json")
                else:
                    await ws.send(json.dumps({"echo": request, "frames": frames}))
        except websockets.ConnectionClosed:
            pass
        say(f"close {ws.close_code}")

    loop = asyncio.get_running_loop()
    stdin_closed = loop.create_future()

    def on_stdin():
        if not sys.stdin.buffer.read1(4096) and not stdin_closed.done():
            stdin_closed.set_result(True)

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    async with websockets.serve(handler, "127.0.0.1", 0, compression=None, max_size=None) as server:
        say(f"port {server.sockets[0].getsockname()[1]}")
        try:
            await asyncio.wait_for(stdin_closed, LIFETIME)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    asyncio.run(main())

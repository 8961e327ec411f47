#!/usr/bin/python3
"""A WebSocket peer of the fingerprint agent's connection, driven line by line.

    fp_ws_client.py PORT

Reads one command a line on standard input and answers each with one line:

    open N             connect peer N to ws://127.0.0.1:PORT/ (without an Origin; the
                       service program names its own address)
                       -> "ok <the peer's local port>" | "error <text>"
    send N TEXT        send TEXT (the rest of the line) as one text frame -> "ok" | "error ..."
    recv N [MS]        the next frame of peer N, waiting at most MS (default 20000)
                       -> "msg <the frame as a JSON string>" | "timeout" | "closed <code>"
    quiet N MS         no frame arrives within MS -> "quiet" | "msg <...>" | "closed <code>"
    close N            close handshake -> "ok <close code>"
    abort N            drop the TCP connection without a close frame -> "ok"
    quit               end

Every wait is bounded.
"""
import asyncio
import json
import sys

import websockets

TIMEOUT = 20


async def main(port):
    loop = asyncio.get_running_loop()
    peers = {}

    def say(text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    async def recv(ws, ms):
        try:
            frame = await asyncio.wait_for(ws.recv(), ms / 1000.0)
        except asyncio.TimeoutError:
            return None
        except websockets.ConnectionClosed as e:
            return "closed %s" % (e.rcvd.code if e.rcvd else "none")
        if isinstance(frame, bytes):
            frame = frame.decode("latin-1")
        return "msg " + json.dumps(frame)

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        line = line.rstrip("\n")
        verb, _, rest = line.partition(" ")
        name, _, arg = rest.partition(" ")
        try:
            if verb == "quit":
                break
            if verb == "open":
                peers[name] = await websockets.connect(
                    "ws://127.0.0.1:%d/" % port,
                    compression=None, max_size=None, open_timeout=TIMEOUT,
                    close_timeout=TIMEOUT, ping_interval=None)
                say("ok %d" % peers[name].transport.get_extra_info("sockname")[1])
            elif verb == "send":
                await asyncio.wait_for(peers[name].send(arg), TIMEOUT)
                say("ok")
            elif verb == "recv":
                got = await recv(peers[name], int(arg) if arg else TIMEOUT * 1000)
                say(got if got else "timeout")
            elif verb == "quiet":
                got = await recv(peers[name], int(arg))
                say(got if got else "quiet")
            elif verb == "close":
                ws = peers.pop(name)
                await asyncio.wait_for(ws.close(), TIMEOUT)
                say("ok %s" % ws.close_code)
            elif verb == "abort":
                ws = peers.pop(name)
                ws.transport.abort()
                say("ok")
            else:
                say("error unknown command " + verb)
        except Exception as e:  # reported to the test
            say("error %s %s" % (type(e).__name__, str(e).replace("\n", " ")))

    for ws in peers.values():
        ws.transport.abort()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))

#!/usr/bin/python3
"""A browser of the session protocol over one WebSocket, for the service's tests.

    ws_browser.py PORT ORIGIN

Opens ws://127.0.0.1:PORT/ajax with the given Origin header, starts a session
and reads requests from its standard input, one JSON object a line: the
members of an "execute" request ({"msgType": 4}, ...). For each it sends the
"execute", reads its answer, sends a "polling" and reads the message that
answers it. Every answer that arrives is printed as one line: the JSON text as
received. It stops the session at the end of its input. Every wait is bounded:
a missing answer prints {"timeout": true} and ends the run with exit code 1.
"""
import asyncio
import json
import sys

import websockets

WAIT = 20.0


async def run(port, origin):
    async with websockets.connect("ws://127.0.0.1:%d/ajax" % port, origin=origin,
                                  open_timeout=WAIT, max_size=None) as ws:

        async def ask(request):
            await ws.send(json.dumps(request))
            text = await asyncio.wait_for(ws.recv(), WAIT)
            print(text.replace("\n", " ") if isinstance(text, str) else repr(text), flush=True)
            return json.loads(text)

        started = await ask({"action": "start"})
        session = started["session-id"]
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                break
            if not line.strip():
                continue
            request = {"action": "execute", "session-id": session}
            request.update(json.loads(line))
            await ask(request)
            await ask({"action": "polling", "session-id": session})
        await ask({"action": "stop", "session-id": session})
    return 0


def main():
    try:
        return asyncio.run(run(int(sys.argv[1]), sys.argv[2]))
    except asyncio.TimeoutError:
        print(json.dumps({"timeout": True}), flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A standard WebSocket server over TLS for the tests of the TLS layer's client side.

    tls_ws_peer.py CERT KEY    serves one connection: every message comes back as it
                               came; prints "port N" first, then "got N" per message
                               and "close CODE" when the client has closed.

All waits are bounded.
"""
import asyncio
import ssl
import sys

import websockets

TIMEOUT = 20


def say(*parts):
    print(*parts, flush=True)


async def main(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        try:
            while True:
                message = await asyncio.wait_for(ws.recv(), TIMEOUT)
                say(f"got {len(message)}")
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        except Exception as e:  # reported to the test
            say(f"error {type(e).__name__} {e}")
        say(f"close {ws.close_code}")
        if not done.done():
            done.set_result(True)

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, compression=None,
                                max_size=None) as server:
        say(f"port {server.sockets[0].getsockname()[1]}")
        await asyncio.wait_for(done, TIMEOUT * 2)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))

#!/usr/bin/python3
"""Standard WebSocket peers for the tests of the WebSocket side of the HTTP layer.

    ws_peer.py client PORT         a client against the test server's echo on "/ajax"
    ws_peer.py agent               a server (the fake agent): one connection, which the
                                   client closes
    ws_peer.py agent-closes        the same, but the server closes after its reply
    ws_peer.py eager               a raw server whose first frame comes in the same
                                   segment as its 101 answer
    ws_peer.py bad-accept|no-accept  a raw server whose 101 answer has a wrong (or no)
                                   Sec-WebSocket-Accept

Every mode prints one line per finding ("ok ...", "got ...", "error ..."); the server
modes first print "port N". All waits are bounded.
"""
import asyncio
import base64
import hashlib
import json
import sys

import websockets

TIMEOUT = 20


def say(*parts):
    print(*parts, flush=True)


async def client(port):
    uri = f"ws://127.0.0.1:{port}/ajax"
    async with websockets.connect(uri, origin="http://127.0.0.1", max_size=None,
                                  compression=None, open_timeout=TIMEOUT,
                                  close_timeout=TIMEOUT) as ws:
        start = json.dumps({"action": "start"})
        await ws.send(start)
        reply = await asyncio.wait_for(ws.recv(), TIMEOUT)
        say("ok start" if json.loads(reply) == {"action": "start"} else f"error start {reply!r}")

        for n in (125, 126, 65535, 65536):
            text = "".join(chr(ord("a") + i % 26) for i in range(n))
            await ws.send(text)
            back = await asyncio.wait_for(ws.recv(), TIMEOUT)
            say(f"ok {n}" if back == text else f"error {n} {len(back)}")

        data = bytes(range(256)) * 3
        await ws.send(data)
        back = await asyncio.wait_for(ws.recv(), TIMEOUT)
        say("ok binary" if back == data else f"error binary {back[:16]!r}")

        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, TIMEOUT)
        say("ok pong")

        # Three frames, the last one final; the echo comes back whole.
        await ws.send(["first,", "second,", "third"])
        back = await asyncio.wait_for(ws.recv(), TIMEOUT)
        say("ok fragmented" if back == "first,second,third" else f"error fragmented {back!r}")

        await ws.send("after the fragments")
        back = await asyncio.wait_for(ws.recv(), TIMEOUT)
        say("ok after" if back == "after the fragments" else f"error after {back!r}")

        await ws.close()
        say(f"close {ws.close_code}")


async def agent(server_closes):
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        headers = ws.request_headers
        say(f"path {ws.path}")
        say(f"user-agent {headers.get('User-Agent')}")
        key = headers.get("Sec-WebSocket-Key") or ""
        say(f"key-length {len(key)}")
        # A program's client names its own end, "address:port".
        origin = headers.get("Origin")
        own = "%s:%d" % tuple(ws.remote_address[:2])
        say("origin own address" if origin == own else f"origin {origin!r}")
        try:
            message = await asyncio.wait_for(ws.recv(), TIMEOUT)
            say(f"got {message}")
            await ws.send(json.dumps({"reply": message}))
            if server_closes:
                await asyncio.wait_for(ws.close(1000), TIMEOUT)
            await asyncio.wait_for(ws.wait_closed(), TIMEOUT)
            say(f"close {ws.close_code}")
        except Exception as e:  # reported to the test
            say(f"error {type(e).__name__} {e}")
        if not done.done():
            done.set_result(True)

    async with websockets.serve(handler, "127.0.0.1", 0, compression=None,
                                max_size=None) as server:
        say(f"port {server.sockets[0].getsockname()[1]}")
        await asyncio.wait_for(done, TIMEOUT * 2)


async def raw_server(accept):
    done = asyncio.get_running_loop().create_future()

    async def serve(reader, writer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
            say(f"request {head.split(b' ')[0].decode()}")
            answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\n")
            if accept:
                answer += "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"
            writer.write((answer + "\r\n").encode())
            await writer.drain()
            rest = b""
            while True:
                chunk = await asyncio.wait_for(reader.read(4096), TIMEOUT)
                if not chunk:
                    break
                rest += chunk
            say(f"got {rest.decode('latin-1')}")
        except Exception as e:
            say(f"error {type(e).__name__} {e}")
        writer.close()
        if not done.done():
            done.set_result(True)

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    say(f"port {server.sockets[0].getsockname()[1]}")
    async with server:
        await asyncio.wait_for(done, TIMEOUT * 2)


async def eager():
    done = asyncio.get_running_loop().create_future()

    async def serve(reader, writer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
            key = b""
            for line in head.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"sec-websocket-key":
                    key = value.strip()
            accept = base64.b64encode(hashlib.sha1(
                key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            hello = b"hello before asked"
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                         b"\r\n\r\n" + bytes([0x81, len(hello)]) + hello)
            await writer.drain()
            first = await asyncio.wait_for(reader.readexactly(2), TIMEOUT)
            length = first[1] & 0x7F
            masked = bool(first[1] & 0x80)
            mask = await reader.readexactly(4) if masked else b"\0\0\0\0"
            data = await reader.readexactly(length)
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            say(f"frame {first[0]:#x} masked {'yes' if masked else 'no'} {data.decode()}")
        except Exception as e:
            say(f"error {type(e).__name__} {e}")
        writer.close()
        if not done.done():
            done.set_result(True)

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    say(f"port {server.sockets[0].getsockname()[1]}")
    async with server:
        await asyncio.wait_for(done, TIMEOUT * 2)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "client":
        asyncio.run(client(int(sys.argv[2])))
    elif mode in ("agent", "agent-closes"):
        asyncio.run(agent(mode == "agent-closes"))
    elif mode == "eager":
        asyncio.run(eager())
    elif mode in ("bad-accept", "no-accept"):
        asyncio.run(raw_server(mode == "bad-accept"))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

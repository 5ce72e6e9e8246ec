"""A WebSocket echo server on python3-websockets. The text or binary message "headers" is
answered with the opening request's headers as JSON, "bytes" with the binary a, 0xFF, b, "big"
with a 5 MiB binary message; anything else is echoed."""
import asyncio
import json

import websockets


async def handler(ws, path=None):
    async for message in ws:
        key = message.decode() if isinstance(message, bytes) else message
        if key == "headers":
            await ws.send(json.dumps({k.lower(): v for k, v in ws.request_headers.raw_items()}))
        elif key == "bytes":
            await ws.send(b"a\xffb")
        elif key == "big":
            await ws.send(b"\x00" * (5 * 1024 * 1024))
        else:
            await ws.send(message)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=2 ** 26) as server:
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())

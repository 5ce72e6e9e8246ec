"""A loopback openpi policy server on Debian's python3-websockets and python3-msgpack.

It speaks openpi's protocol: metadata first, then one msgpack-numpy observation dictionary per
request, answered by an action chunk. argv: mode (normal, droid-velocities, text-first, silent,
text-error, garbage, deep, huge-claim, truncated, singular, no-actions), joint count.
Every observation it reads is logged to stderr as one JSON line."""
import asyncio
import http
import json
import sys

import msgpack
import numpy as np
import websockets

MODE = sys.argv[1] if len(sys.argv) > 1 else "normal"
JOINTS = int(sys.argv[2]) if len(sys.argv) > 2 else 9


def pack_array(obj):
    return {b"__ndarray__": True, b"data": obj.tobytes(), b"dtype": obj.dtype.str,
            b"shape": obj.shape}


def unpack(obj):
    # openpi's own reader of its array form.
    if b"__ndarray__" in obj:
        return np.ndarray(buffer=obj[b"data"], dtype=np.dtype(obj[b"dtype"]), shape=obj[b"shape"])
    return obj


def log(**entry):
    print(json.dumps(entry), file=sys.stderr, flush=True)


def chunk(q):
    # The scripted chunk: 10 steps ramping every joint from its current value by 0.01 a step.
    steps = np.arange(1, 11, dtype=np.float32)[:, None] * 0.01
    return (np.asarray(q, dtype=np.float32)[None, :] + steps).astype(np.float32)


async def handler(ws, path=None):
    log(event="connect", authorization=ws.request_headers.get("Authorization"))
    if MODE == "silent":
        await asyncio.sleep(3600)
        return
    if MODE == "text-first":
        await ws.send("hello, I am not openpi")
    else:
        await ws.send(msgpack.packb({"name": "loopback", "server_version": 1}, use_bin_type=True))
    async for message in ws:
        obs = msgpack.unpackb(message, object_hook=unpack, raw=False)
        described = {}
        for key, value in obs.items():
            if isinstance(value, np.ndarray):
                described[key] = {"dtype": value.dtype.str, "shape": list(value.shape),
                                  "first": float(value.ravel()[0]) if value.size else None,
                                  "sum": float(value.astype(np.float64).sum())}
            elif isinstance(value, dict):
                described[key] = {k: {"dtype": v.dtype.str, "shape": list(v.shape)}
                                  for k, v in value.items()}
            else:
                described[key] = value
        log(event="obs", obs=described)
        state_key = next((k for k in ("observation/state", "state", "observation/joint_position")
                          if k in obs), None)
        q = obs[state_key] if state_key else np.zeros(JOINTS, np.float32)
        if MODE == "text-error":
            await ws.send("Traceback (most recent call last):\n  File x\nKeyError: 'observation/foo'\n")
        elif MODE == "garbage":
            await ws.send(b"\xc1\xc1\xc1")
        elif MODE == "deep":
            await ws.send(b"\x81\xa1k" * 10000 + b"\xc0")
        elif MODE == "huge-claim":
            await ws.send(b"\xdd\xff\xff\xff\xff\x00")
        elif MODE == "truncated":
            full = msgpack.packb({"actions": pack_array(chunk(q))}, use_bin_type=True)
            await ws.send(full[: len(full) // 2])
        elif MODE == "no-actions":
            await ws.send(msgpack.packb({"result": 1, "policy_timing": {}}, use_bin_type=True))
        elif MODE == "droid-velocities":
            rows = np.full((8, 8), 1.5, dtype=np.float32)
            rows[:, 7] = 1.0
            await ws.send(msgpack.packb({"actions": pack_array(rows)}, use_bin_type=True))
        else:
            key = "action" if MODE == "singular" else "actions"
            await ws.send(msgpack.packb({key: pack_array(chunk(q)),
                                         "server_timing": {"infer_ms": 12.5}}, use_bin_type=True))


async def health(path, request_headers):
    # openpi's server answers its health check over plain HTTP on the same port.
    if path == "/healthz":
        return (http.HTTPStatus.OK, [("Content-Type", "text/plain")], b"OK\n")
    return None


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=2 ** 26,
                                process_request=health) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        await asyncio.Future()


asyncio.run(main())

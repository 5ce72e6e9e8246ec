"""A loopback GR00T N1.6 policy server on Debian's python3-zmq (libzmq) and msgpack-numpy.

argv: socket type (rep or router), mode (normal, flat, token, error-reply, nomodality), joints.
It answers "ping", "get_modality_config" and "get_action" like GR00T's server, with
msgpack-numpy arrays, and logs each request to stderr as one JSON line."""
import json
import sys

import msgpack
import msgpack_numpy
import numpy as np
import zmq

KIND = sys.argv[1] if len(sys.argv) > 1 else "rep"
MODE = sys.argv[2] if len(sys.argv) > 2 else "normal"
ARM = 7
HORIZON = 16

CONFIG = {
    "video": {"modality_keys": ["front"], "delta_indices": [0]},
    "state": {"as_json": {"modality_keys": ["single_arm", "gripper"], "delta_indices": [0]}},
    "action": {"modality_keys": ["single_arm", "gripper"], "delta_indices": list(range(HORIZON)),
               "action_configs": [{"type": "joint", "rep": "absolute"},
                                  {"type": "", "rep": "absolute"}]},
    "language": {"modality_keys": ["annotation.human.task_description"]},
}


def log(**entry):
    print(json.dumps(entry), file=sys.stderr, flush=True)


def describe(tree):
    out = {}
    for key, value in tree.items():
        if isinstance(value, np.ndarray):
            out[key] = {"dtype": value.dtype.str, "shape": list(value.shape),
                        "values": value.astype(np.float64).ravel()[:16].tolist()
                        if value.dtype.kind == "f" else None}
        elif isinstance(value, dict):
            out[key] = describe(value)
        else:
            out[key] = value
    return out


def answer(request):
    endpoint = request.get("endpoint")
    log(event="request", endpoint=endpoint, api_token=request.get("api_token"),
        observation=describe(request.get("data", {}).get("observation", {}))
        if endpoint == "get_action" else None)
    if MODE == "token" and request.get("api_token") != "tok":
        return {"error": "Unauthorized: bad api_token"}
    if endpoint == "ping":
        return {"status": "ok", "message": "Server is running"}
    if endpoint == "get_modality_config":
        return {"foo": 1} if MODE == "nomodality" else CONFIG
    if endpoint == "get_action":
        if MODE == "error-reply":
            return b"ERROR"
        observation = request["data"]["observation"]
        if MODE == "flat" and "video.front" not in observation:
            return {"error": "KeyError: 'video.front' must be in observation"}
        steps = np.arange(1, HORIZON + 1, dtype=np.float32)[:, None] * 0.01
        arm = (np.zeros((1, HORIZON, ARM), np.float32) + steps[None]).astype(np.float32)
        gripper = np.ones((1, HORIZON, 1), np.float32)
        return [{"single_arm": arm, "gripper": gripper}, {"info": 1}]
    return {"error": "unknown endpoint %r" % endpoint}


def main():
    context = zmq.Context()
    socket = context.socket(zmq.REP if KIND == "rep" else zmq.ROUTER)
    port = socket.bind_to_random_port("tcp://127.0.0.1")
    print("PORT %d" % port, flush=True)
    while True:
        if KIND == "rep":
            frames = [socket.recv()]
        else:
            frames = socket.recv_multipart()
        body = frames[-1]
        request = msgpack.unpackb(body, object_hook=msgpack_numpy.decode, raw=False)
        reply = answer(request)
        data = reply if isinstance(reply, bytes) else msgpack.packb(
            reply, default=msgpack_numpy.encode, use_bin_type=True)
        if KIND == "rep":
            socket.send(data)
        else:
            socket.send_multipart(frames[:-1] + [data])


main()

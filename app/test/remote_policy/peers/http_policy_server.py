"""Loopback HTTP policy servers from Python's http.server: a KServe v2 (open inference protocol)
model server, a GR00T N1.5 server and a plain HTTP JSON policy server.

argv: kind (kserve, groot, json), mode (normal, a fault, or "script": chunks toward a fixed pose). Every request is logged to stderr
as one JSON line with its method, path, Authorization header and JSON body."""
import base64
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np

KIND = sys.argv[1]
MODE = sys.argv[2] if len(sys.argv) > 2 else "normal"
HORIZON = 10
SCRIPT_POSE = [0.3, 0.6, -0.9, 0.2]

KSERVE_METADATA = {
    "name": "policy", "versions": ["1"], "platform": "python",
    "inputs": [{"name": "state", "datatype": "FP32", "shape": [1, 9]},
               {"name": "image", "datatype": "UINT8", "shape": [1, 8, 8, 3]},
               {"name": "prompt", "datatype": "BYTES", "shape": [1]}],
    "outputs": [{"name": "value", "datatype": "FP32", "shape": [1]},
                {"name": "actions", "datatype": "FP32", "shape": [1, HORIZON, 9]}],
}


def log(**entry):
    print(json.dumps(entry), file=sys.stderr, flush=True)


def ramp(q):
    return [[float(v) + 0.01 * (k + 1) for v in q] for k in range(HORIZON)]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw) if raw else None
        except ValueError:
            return raw.decode("utf-8", "replace")

    def record(self, body):
        summary = body
        if KIND == "kserve" and isinstance(body, dict) and "inputs" in body:
            summary = {"inputs": [{"name": i["name"], "datatype": i["datatype"],
                                   "shape": i["shape"], "count": len(i["data"]),
                                   "head": i["data"][:3]} for i in body["inputs"]],
                       "outputs": body.get("outputs")}
        if KIND == "groot" and isinstance(body, dict) and "observation" in body:
            summary = {}
            for key, value in body["observation"].items():
                if isinstance(value, dict) and "__numpy__" in value:
                    array = np.frombuffer(base64.b64decode(value["__numpy__"]),
                                          dtype=value["dtype"]).reshape(value["shape"])
                    summary[key] = {"dtype": value["dtype"], "shape": value["shape"],
                                    "head": array.astype(np.float64).ravel()[:9].tolist()}
                else:
                    summary[key] = value
        log(method=self.command, path=self.path,
            authorization=self.headers.get("Authorization"),
            content_type=self.headers.get("Content-Type"), body=summary)

    def do_GET(self):
        self.record(None)
        if KIND == "kserve":
            if self.path == "/v2":
                return self.reply(200, {"name": "loopback-triton", "version": "2.41",
                                        "extensions": []})
            if self.path == "/v2/models/policy":
                if MODE == "no-float-output":
                    meta = dict(KSERVE_METADATA, outputs=[{"name": "steps", "datatype": "INT64",
                                                           "shape": [1]}])
                    return self.reply(200, meta)
                return self.reply(200, KSERVE_METADATA)
            return self.reply(404, {"error": "Not Found"})
        if KIND == "groot" and self.path == "/health":
            if MODE == "unhealthy":
                return self.reply(503, {"detail": "model loading"})
            return self.reply(200, {"status": "ok", "model": "GR00T-N1.5-3B"})
        return self.reply(404, {"detail": "Not Found"})

    def do_POST(self):
        body = self.body()
        self.record(body)
        if KIND == "kserve":
            if self.path == "/v2/repository/index":
                return self.reply(200, [{"name": "old", "state": "UNAVAILABLE"},
                                        {"name": "policy", "state": "READY"}])
            if self.path == "/v2/models/policy/infer":
                if MODE == "garbage":
                    return self.reply(200, b"\x00\xffnot json", "text/plain")
                if MODE == "strings":
                    return self.reply(200, {"outputs": [{"name": "actions", "datatype": "BYTES",
                                                         "shape": [1], "data": ["x"]}]})
                state = next(i for i in body["inputs"] if i["name"] == "state")["data"]
                rows = ramp(state)
                return self.reply(200, {"model_name": "policy", "outputs": [
                    {"name": "value", "datatype": "FP32", "shape": [1], "data": [0.5]},
                    {"name": "actions", "datatype": "FP32", "shape": [1, HORIZON, 9],
                     "data": [v for row in rows for v in row]}]})
            return self.reply(404, {"error": "no route"})
        if KIND == "groot":
            if self.path != "/act":
                return self.reply(404, {"detail": "Not Found"})
            if MODE == "server-error":
                return self.reply(500, b"<html>" + b"x" * 1000 + b"</html>", "text/html")
            joints = body["observation"]["state.joints"]
            q = np.frombuffer(base64.b64decode(joints["__numpy__"]), dtype="<f8")
            arm = [[float(v) + 0.01 * (k + 1) for v in q[:7]] for k in range(HORIZON)]
            return self.reply(200, {"action.arm": arm,
                                    "action.gripper": [[1.0]] * HORIZON, "other": 3})
        if KIND == "json":
            if MODE == "unauthorised" and self.headers.get("Authorization") != "Bearer tok":
                return self.reply(401, {"detail": "bad token"})
            if body.get("type") == "hello":
                return self.reply(200, {"type": "ready", "policy": {
                    "name": "loopback-json", "hz": 20, "action_space": "joint_positions"}})
            if MODE == "error-message":
                return self.reply(200, {"type": "error", "message": "policy crashed"})
            if MODE == "ee":
                return self.reply(200, {"action_space": "ee_pose", "actions": [[0]]})
            if MODE == "no-actions":
                return self.reply(200, {"result": [[1]]})
            if MODE == "server-error":
                return self.reply(500, {"detail": "CUDA out of memory"})
            if MODE == "echo-key":
                return self.reply(500, {"detail": "refused %s" % self.headers.get("Authorization")})
            if MODE == "script":
                # Every chunk moves each joint a tenth of the way per row toward a fixed pose.
                q = body["proprio"]["q"]
                target = [SCRIPT_POSE[j % len(SCRIPT_POSE)] for j in range(len(q))]
                return self.reply(200, {"actions": [
                    [v + (t - v) * (k + 1) / HORIZON for v, t in zip(q, target)]
                    for k in range(HORIZON)]})
            return self.reply(200, {"actions": ramp(body["proprio"]["q"]), "infer_ms": 7.5})
        return self.reply(404, {})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()

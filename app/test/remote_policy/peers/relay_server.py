"""A loopback stand-in for the product's relay service and its policy tool, built from the
session protocol's message definitions on Python's http.server, with a small WebSocket of its
own (the relay's pairing POST and its socket share one port, as the relay's address does).

argv: mode. normal, expired (404), taken (409), broken (500), torques (a policy whose action
space is unknown). Requests and received messages are logged to stderr as JSON lines."""
import base64
import hashlib
import json
import struct
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODE = sys.argv[1] if len(sys.argv) > 1 else "normal"
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def log(**entry):
    print(json.dumps(entry), file=sys.stderr, flush=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
        log(event="join", path=self.path, body=body)
        status = {"expired": 404, "taken": 409, "broken": 500}.get(MODE, 200)
        reply = json.dumps({"session": "s-42", "token": "tok-secret", "server_name": "brain-box"}
                           if status == 200 else {"detail": "no"}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def do_GET(self):
        log(event="socket", path=self.path, authorization=self.headers.get("Authorization"))
        accept = base64.b64encode(hashlib.sha1(
            (self.headers["Sec-WebSocket-Key"] + GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        try:
            self.session()
        except (ConnectionError, EOFError, struct.error):
            pass
        self.close_connection = True

    def read_frame(self):
        head = self.rfile.read(2)
        if len(head) < 2:
            raise EOFError
        opcode, length = head[0] & 0x0F, head[1] & 0x7F
        if length == 126:
            length = struct.unpack(">H", self.rfile.read(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self.rfile.read(8))[0]
        mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
        if opcode == 8:
            raise EOFError
        return data.decode()

    def send_text(self, obj):
        data = json.dumps(obj).encode()
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([len(data)])
        elif len(data) < 65536:
            head += bytes([126]) + struct.pack(">H", len(data))
        else:
            head += bytes([127]) + struct.pack(">Q", len(data))
        self.wfile.write(head + data)
        self.wfile.flush()

    def session(self):
        hello = json.loads(self.read_frame())
        log(event="hello", hello=hello)
        self.send_text({"type": "status", "message": "brain warming"})
        self.send_text({"type": "action", "t": 0, "actions": [[9, 9]]})  # before ready: ignored
        space = "torques" if MODE == "torques" else "joint_positions"
        self.send_text({"type": "ready", "policy": {"name": "brain", "action_space": space,
                                                    "hz": 10, "obs_hz": 20, "chunk": 10}})
        while True:
            obs = json.loads(self.read_frame())
            log(event="obs", t=obs["t"], keys=sorted(obs), images=sorted(obs["images"]),
                instruction=obs["instruction"], q=obs["proprio"]["q"][:2])
            q = obs["proprio"]["q"]
            rows = [[v + 0.01 * (k + 1) for v in q] for k in range(10)]
            self.send_text({"type": "action", "t": obs["t"], "actions": rows})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()

"""A fake OpenAI Responses provider on loopback, started before the module is imported so that
the module's provider address points at it."""

import http.server
import json
import os
import tempfile
import threading

import pytest


class FakeProvider(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.replies = []
        self.requests = []

    def url(self, path=""):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        self.server.requests.append((self.path, dict(self.headers), json.loads(body)))
        status, content_type, payload = self.server.replies.pop(0)
        self.send_response(status)
        self.send_header("content-type", content_type)
        self.send_header("x-should-retry", "false")
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


_provider = FakeProvider()
_state = tempfile.TemporaryDirectory()
os.environ["YARVEL_OPENAI_BASE"] = _provider.url("/v1")
os.environ["XDG_STATE_HOME"] = _state.name
threading.Thread(target=_provider.serve_forever, daemon=True).start()


def sse(*events):
    return b"".join(
        f"event: {e['type']}\ndata: {json.dumps(e)}\n\n".encode() for e in events
    )


@pytest.fixture
def provider():
    _provider.replies.clear()
    _provider.requests.clear()
    yield _provider


def pytest_sessionfinish(session, exitstatus):
    _provider.shutdown()
    _provider.server_close()
    _state.cleanup()

"""The module functions as the application calls them."""

import json
import os
import time

import pytest
import yarvel_task_agent as agent

from conftest import sse

IMAGE = "data:image/png;base64,iVBORw0KGgo="


def request(**changes):
    r = {
        "prompt": "Where is the robot?",
        "instructions": "You drive a robot simulation.",
        "model": "gpt-test",
        "provider": "openai",
        "api_key": "sk-python0123456789",
        "base_url": agent.OPENAI_BASE,
        "conversation": "py-1",
        "tools": [{"name": "look", "description": "Look.", "schema": {"type": "object"}}],
        "images": [],
        "diagnostic_task": "PY-TASK",
    }
    r.update(changes)
    return r


def completed(response_id, output):
    return {"type": "response.completed",
            "response": {"id": response_id, "status": "completed", "output": output}}


def text_stream(*pieces):
    message = {"type": "message", "role": "assistant",
               "content": [{"type": "output_text", "text": "".join(pieces)}]}
    deltas = [{"type": "response.output_text.delta", "delta": p} for p in pieces]
    return (200, "text/event-stream", sse(*deltas, completed("resp_t", [message])))


def poll_until_terminal():
    events = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for event in agent.poll():
            events.append(event)
            if event["type"] in ("done", "stopped", "error"):
                return events
        time.sleep(0.005)
    pytest.fail(f"no terminal event, got {events}")


def test_streamed_turn_and_tool_reply(provider):
    call = {"type": "function_call", "call_id": "call_9", "name": "look", "arguments": "{}"}
    provider.replies += [(200, "text/event-stream", sse(completed("resp_c", [call]))),
                         text_stream("Hel", "lo")]
    assert agent.poll() == []
    assert agent.start(request()) is True
    events = []
    while not events or events[-1]["type"] != "tool":
        events += agent.poll()
        time.sleep(0.005)
    assert events == [{"type": "tool", "id": "call_9", "name": "look", "arguments": {}}]
    assert list(events[0]) == ["type", "id", "name", "arguments"]
    assert agent.reply({"id": "call_9", "text": "front camera", "image": IMAGE}) is True
    assert poll_until_terminal() == [{"type": "delta", "text": "Hel"},
                                     {"type": "delta", "text": "lo"},
                                     {"type": "done", "text": "Hello"}]
    output = provider.requests[1][2]["input"][-1]["output"]
    assert output == [{"type": "input_text", "text": "front camera"},
                      {"type": "input_image", "image_url": IMAGE}]


def test_failures_reach_python_as_the_named_kinds(provider):
    with pytest.raises(TypeError):
        agent.start(["not", "a", "mapping"])
    provider.replies.append((401, "application/json", b'{"error": {"code": "invalid_api_key"}}'))
    agent.start(request())
    with pytest.raises(RuntimeError, match="^The previous Task Agent turn is still closing.$"):
        agent.start(request())
    assert poll_until_terminal() == [{"type": "error", "text":
        "Your AI provider rejected the API key. Check the key in Agent settings."}]
    assert agent.stop() is True and agent.reply({"id": "x", "text": ""}) is True


def test_diagnostics_go_to_the_users_log_folder_redacted(provider):
    path = agent.DIAGNOSTIC_PATH
    assert path == os.path.join(os.environ["XDG_STATE_HOME"], "Yarvel", "Agent", "task-events.jsonl")
    assert agent.runtime_diagnostic({"diagnostic_task": "APP-1", "outcome": "bridge_error"}) is True
    with pytest.raises(TypeError):
        agent.runtime_diagnostic("text")
    with open(path, encoding="ascii") as log:
        records = [json.loads(line) for line in log]
    assert records[-1]["event"] == "bridge_outcome"
    assert records[-1]["task"] == "APP-1" and records[-1]["outcome"] == "bridge_error"
    assert "sk-python0123456789" not in open(path).read()
    assert os.stat(path).st_mode & 0o777 == 0o600


def test_module_constants():
    assert agent.HISTORY_BYTES == 2097152
    assert agent.DIAGNOSTIC_MAX_BYTES == 4194304
    assert agent.REVIEW_BASE.endswith("/v1/review")
    assert agent.CREDIT_BASE.endswith("/v1/desktop/ai")
    assert list(agent.ANY_LLM_PROVIDERS.values()) == ["openrouter"]
    assert agent.diagnostic_value({"api_key": "x", "n": (1, 2)}) == {"api_key": "[redacted]", "n": [1, 2]}
    assert agent.diagnostic_image(b"bytes") == {"embedded": False}

"""The telemetry rows of a running engine, read in place at the addresses of the load reply as the
studio reads them."""
import ctypes
import os

import numpy as np
import pytest

import yarvel_engine as ye

GO1 = os.path.join(os.environ["YARVEL_TESTDATA_DIR"], "mjcf", "go1", "go1.xml")


def rows(address, count, kind=ctypes.c_float):
    return np.ctypeslib.as_array((kind * count).from_address(address))


@pytest.fixture(scope="module")
def dog():
    reply = ye.load_spec({"solver": "featherstone", "robots": [{"name": "dog", "robot": {"mjcf": GO1}}]})
    yield reply
    ye.release(reply["engine_id"])


def test_rows_are_described_and_filled_in_place(dog):
    info = dog["telemetry"]
    assert info == ye._get(dog["engine_id"]).telemetry.info()
    assert (info["contact_max"], info["contact_width"], info["robot_summary_width"]) == (256, 8, 16)
    assert info["robot_summary_fields"][12] == "fallen" and info["object_summary_fields"][6:] == ["0", "0"]
    assert info["joint_torque_count"] == dog["joint_dof_count"]
    contacts = rows(info["contacts_addr"], 256 * 8).reshape(256, 8)
    count = rows(info["contact_count_addr"], 1, ctypes.c_int32)
    summary = rows(info["robot_summary_addr"], 16)
    assert (contacts[:, 6] == -1.0).all() and count[0] == 0
    for _ in range(10):
        ye.step(1, dog["engine_id"])
    n = int(count[0])
    assert 0 < n <= 256
    assert (contacts[:n, 6] >= 0).all() and (contacts[n:, 6] == -1.0).all()
    assert summary[10] == 4  # four feet
    assert 1 <= summary[9] <= 4 and summary[12] == 0.0  # standing, not fallen
    assert summary[3] > 0.1  # base height above the floor


def test_the_telemetry_command_switches_rows_and_records_commands(dog):
    eid = dog["engine_id"]
    info = dog["telemetry"]
    summary = rows(info["robot_summary_addr"], 16)
    assert ye.control({"op": "telemetry", "engine_id": eid, "command": [0.4], "latency_ms": 12}) == {"ok": True, "on": True}
    ye.step(1, eid)
    assert list(summary[6:9]) == pytest.approx([0.4, 0.4, 0.4]) and summary[14] == 12.0
    assert ye.control({"op": "telemetry", "engine_id": eid, "on": False}) == {"ok": True, "on": False}
    assert rows(info["contact_count_addr"], 1, ctypes.c_int32)[0] == 0
    before = summary.copy()
    ye.step(1, eid)
    assert (summary == before).all()
    ye.control({"op": "telemetry", "engine_id": eid, "on": True})

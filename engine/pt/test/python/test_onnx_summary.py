"""ONNX files described without an ONNX library, checked on models the onnx package writes."""

import numpy as np
import onnx
from onnx import helper, TensorProto
import pytest

import yarvel_pt


def policy_model(metadata=None, weights_as_inputs=False, obs_dims=("batch", 48)):
    w = helper.make_tensor("w", TensorProto.FLOAT, [12, 48], np.zeros(12 * 48, np.float32))
    b = helper.make_tensor("b", TensorProto.FLOAT, [12], np.zeros(12, np.float32))
    node = helper.make_node("Gemm", ["obs", "w", "b"], ["actions"], transB=1)
    inputs = [helper.make_tensor_value_info("obs", TensorProto.FLOAT, list(obs_dims))]
    if weights_as_inputs:
        inputs = [helper.make_tensor_value_info("w", TensorProto.FLOAT, [12, 48])] + inputs
    graph = helper.make_graph([node], "g", inputs,
                              [helper.make_tensor_value_info("actions", TensorProto.FLOAT, ["batch", 12])], [w, b])
    model = helper.make_model(graph, producer_name="isaaclab")
    for k, v in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, v
    return model.SerializeToString()


def test_our_own_model_reads_back(tmp_path):
    layers = [(np.zeros((128, 48), np.float32), np.zeros(128, np.float32)),
              (np.zeros((64, 128), np.float32), np.zeros(64, np.float32)),
              (np.zeros((12, 64), np.float32), np.zeros(12, np.float32))]
    path = tmp_path / "policy.onnx"
    path.write_bytes(yarvel_pt.onnx_bytes(layers))
    info = yarvel_pt.onnx_info(str(path))
    assert info == {"inputs": [["observation", ["batch_size", 48]]], "outputs": [["action", ["batch_size", 12]]],
                    "obs_size": 48, "action_dim": 12, "producer": "yarvel_pt", "metadata": {}, "joint_names": [],
                    "observation_names": [], "default_joint_pos": [], "action_scale": None}


def test_metadata_and_initializer_inputs(tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(policy_model({"joint_names": '["a", "b"]', "observation_names": " a , ,b ,",
                                   "default_joint_pos": "0.1, 2, 1e-5", "action_scale": " 0.5 "},
                                  weights_as_inputs=True))
    info = yarvel_pt.onnx_info(str(path))
    assert [i[0] for i in info["inputs"]] == ["obs"] and info["obs_size"] == 48 and info["action_dim"] == 12
    assert info["producer"] == "isaaclab"
    assert info["joint_names"] == ["a", "b"] and info["observation_names"] == ["a", "b"]
    assert info["default_joint_pos"] == [0.1, 2.0, 1e-5] and info["action_scale"] == 0.5
    path.write_bytes(policy_model({"default_joint_pos": "0.1, x", "action_scale": "[1]", "joint_names": "[oops"},
                                  obs_dims=(48, "batch")))
    info = yarvel_pt.onnx_info(str(path))
    assert info["default_joint_pos"] == [] and info["action_scale"] is None and info["joint_names"] == []
    assert info["obs_size"] is None


def test_unreadable_models(tmp_path):
    empty = tmp_path / "empty.onnx"
    empty.write_bytes(b"")
    with pytest.raises(ValueError, match=r"^empty.onnx isn't a readable ONNX model \(no graph\)$"):
        yarvel_pt.onnx_info(str(empty))
    cut = tmp_path / "cut.onnx"
    cut.write_bytes(policy_model()[:-7])
    with pytest.raises(ValueError, match=r"^cut.onnx isn't a readable ONNX model \(truncated protobuf\)$"):
        yarvel_pt.onnx_info(str(cut))
    with pytest.raises(FileNotFoundError):
        yarvel_pt.onnx_info(str(tmp_path / "missing.onnx"))


def test_the_field_reader():
    assert list(yarvel_pt._pb_fields(b"\x08\x96\x01")) == [(1, 0, 150)]
    assert list(yarvel_pt._pb_fields(b"\x12\x03abc")) == [(2, 2, (2, 5))]
    assert yarvel_pt._pb_str(b"\x12\x03abc", (2, 5)) == "abc"
    assert yarvel_pt._pb_str(b"\xff\xfe", (0, 2)) == "\ufffd\ufffd"
    assert list(yarvel_pt._pb_fields(b"\x0d\x01\x02")) == [(1, 5, 513)]
    assert list(yarvel_pt._pb_fields(b"")) == []
    with pytest.raises(ValueError, match="^protobuf wire type 3$"):
        list(yarvel_pt._pb_fields(b"\x1b"))
    with pytest.raises(IndexError):
        list(yarvel_pt._pb_fields(b"\x08\x80"))
    with pytest.raises(ValueError, match="^truncated protobuf$"):
        list(yarvel_pt._pb_fields(b"\x12\x03abc", 0, 4))
    walk = yarvel_pt._pb_fields(b"\x08\x01\x1b")
    assert next(walk) == (1, 0, 1)


def test_value_info_dimensions():
    vi = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 0, None, 7]).SerializeToString()
    assert yarvel_pt._onnx_value_info(vi, (0, len(vi))) == ("x", ["batch", 0, None, 7])
    minus = yarvel_pt._value_info("y", [-1])
    assert yarvel_pt._onnx_value_info(minus, (0, len(minus))) == ("y", [2 ** 64 - 1])


JOINTS = ["j%d" % i for i in range(14)]


def test_missing_yaml_message():
    n_part = ("The .yaml (Rirura rl_policies format, beside the .onnx) gives num_dofs, num_observations, "
              "mjrz_joint_names (the order of its actions), mjrz_joint_pos (default pose), action_scale, the joints' "
              "gains and how each of its N observations is built (a recipe: observations, actions, commands). "
              "Pick the .onnx together with its .yaml, or a .zip with both.")
    assert yarvel_pt.missing_yaml_message("p.onnx", None) == "p.onnx came without its .yaml, so Yarvel can't run it. " + n_part
    text = yarvel_pt.missing_yaml_message("p.onnx", {"obs_size": 48, "joint_names": JOINTS, "observation_names": ["a", "b"],
                                                     "default_joint_pos": [0.0], "action_scale": 0.0})
    assert "The .onnx says it takes 48 observations (a, b) and drives 14 joints (j0, j1, j2, j3, j4, j5 and 8 more)." in text
    assert "; its metadata has the joint order, default pose and action scale, but not how" in text
    fits = yarvel_pt.missing_yaml_message("p.onnx", {"joint_names": JOINTS[:3]}, "Go2", list(reversed(JOINTS[:3])))
    assert "All 3 of its joints are on Go2 (same names), so the robot fits; only the .yaml is missing." in fits
    other = yarvel_pt.missing_yaml_message("p.onnx", {"joint_names": JOINTS[:12]}, None, JOINTS[2:12] + ["x", "y", "z", "w"])
    assert ("this robot doesn't have 2 of its joints (j0, j1): it was trained for another robot. this robot has 14 "
            "joints (j2, j3, j4 and 11 more).") in other
    assert "this robot has 12 joints; it drives 19: it was trained for another robot." in \
        yarvel_pt.missing_yaml_message("p.onnx", {"action_dim": 19}, "", JOINTS[:12])
    assert "Its metadata doesn't name its joints, so which 12 of H1's 19 joints it drives" in \
        yarvel_pt.missing_yaml_message("p.onnx", {"action_dim": 12}, "H1", ["q"] * 19)
    assert yarvel_pt._names(JOINTS[:6]) == "j0, j1, j2, j3, j4, j5" and yarvel_pt._names([]) == ""

"""Checkpoints written by PyTorch itself convert to ONNX models that compute PyTorch's actions."""

import io
import os
import pickle
import zipfile

import numpy as np
import onnx
from onnx import numpy_helper
import pytest

import yarvel_pt


def run_onnx(model_bytes, obs):
    """Evaluates the model as the ONNX library parses it (this onnx has no reference evaluator)."""
    model = onnx.load_from_string(model_bytes)
    onnx.checker.check_model(model, full_check=True)
    values = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    values[model.graph.input[0].name] = obs
    for node in model.graph.node:
        attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
        x = values[node.input[0]]
        if node.op_type == "Gemm":
            w, b = values[node.input[1]], values[node.input[2]]
            y = attrs["alpha"] * (x @ (w.T if attrs.get("transB") else w)) + attrs["beta"] * b
        elif node.op_type == "Elu":
            y = np.where(x > 0, x, attrs["alpha"] * np.expm1(np.minimum(x, 0)))
        elif node.op_type == "Relu":
            y = np.maximum(x, 0)
        elif node.op_type == "Tanh":
            y = np.tanh(x)
        else:
            raise AssertionError(node.op_type)
        values[node.output[0]] = y.astype(np.float32)
    return values[model.graph.output[0].name]


def test_pytorch_checkpoints_convert_to_the_same_actions(torch_checkpoints):
    for case in torch_checkpoints["cases"]:
        ckpt = yarvel_pt.load(case["path"])
        layers = yarvel_pt.actor_layers(ckpt, os.path.basename(case["path"]))
        assert [w.shape[1] for w, _ in layers] == case["widths"][:-1]
        assert all(w.dtype == np.float32 and b.dtype == np.float32 for w, b in layers)
        activation = yarvel_pt.activation_hint(ckpt)
        assert activation == case["activation"]
        direct = yarvel_pt.forward(layers, case["obs"], activation)
        np.testing.assert_allclose(direct, case["actions"], atol=1e-5, rtol=0)
        converted = run_onnx(yarvel_pt.onnx_bytes(layers, activation), case["obs"])
        np.testing.assert_allclose(converted, case["actions"], atol=1e-5, rtol=0)
        model = onnx.load_from_string(yarvel_pt.onnx_bytes(layers, activation))
        assert (model.ir_version, model.opset_import[0].version) == (8, 17)
        assert [i.name for i in model.graph.input] == ["observation"]
        assert [o.name for o in model.graph.output] == ["action"]


def test_our_graph_runtime_gives_pytorchs_actions(torch_checkpoints, tmp_path):
    yarvel_onnx = pytest.importorskip("yarvel_onnx")
    for case in torch_checkpoints["cases"]:
        ckpt = yarvel_pt.load(case["path"])
        path = tmp_path / (os.path.basename(case["path"]) + ".onnx")
        path.write_bytes(yarvel_pt.onnx_bytes(yarvel_pt.actor_layers(ckpt), yarvel_pt.activation_hint(ckpt)))
        actions = np.asarray(yarvel_onnx.load(str(path))(case["obs"]))
        np.testing.assert_allclose(actions, case["actions"], atol=1e-5, rtol=0)


def test_a_single_observation_gives_one_action_vector(torch_checkpoints):
    case = torch_checkpoints["cases"][0]
    layers = yarvel_pt.actor_layers(yarvel_pt.load(case["path"]))
    out = yarvel_pt.forward(layers, case["obs"][0])
    assert out.shape == (case["widths"][-1],)
    np.testing.assert_allclose(out, case["actions"][0], atol=1e-5, rtol=0)


def test_a_torchscript_export_without_a_verified_release_is_refused(torch_checkpoints):
    with pytest.raises(yarvel_pt.PtError, match="This TorchScript export has no verified converter"):
        yarvel_pt.load(torch_checkpoints["scripted"])


class Hostile:
    def __reduce__(self):
        return (os.system, ("touch /tmp/yarvel_pt_hostile_ran",))


def test_a_real_pickle_that_calls_os_system_is_refused_by_name(tmp_path):
    path = tmp_path / "evil.pt"
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("evil/data.pkl", pickle.dumps({"model_state_dict": Hostile()}, protocol=2))
    with pytest.raises(yarvel_pt.PtError) as error:
        yarvel_pt.load(str(path))
    assert str(error.value).startswith("The checkpoint contains posix.system, which the app doesn't read")
    assert not os.path.exists("/tmp/yarvel_pt_hostile_ran")


def test_damaged_pytorch_checkpoints_are_read_or_refused(torch_checkpoints, tmp_path):
    good = open(torch_checkpoints["cases"][1]["path"], "rb").read()
    rng = np.random.default_rng(11)
    path = tmp_path / "damaged.pt"
    for round_ in range(300):
        data = bytearray(good)
        if round_ % 2:
            for _ in range(rng.integers(1, 6)):
                data[rng.integers(len(data))] ^= 1 << int(rng.integers(8))
        else:
            del data[rng.integers(len(data)):]
        path.write_bytes(bytes(data))
        try:
            yarvel_pt.load(str(path))
        except yarvel_pt.PtError as e:
            assert str(tmp_path) not in str(e)


def test_module_constants():
    assert yarvel_pt._MAX_METADATA_BYTES == 8388608
    assert yarvel_pt._MAX_TENSOR_BYTES == 134217728
    assert len(yarvel_pt._DTYPES) == 10 and yarvel_pt._DTYPES["BFloat16Storage"] is None
    assert yarvel_pt._DTYPES["FloatStorage"] is np.float32
    assert yarvel_pt._ACT_OP == {"elu": "Elu", "relu": "Relu", "tanh": "Tanh"}
    assert issubclass(yarvel_pt.PtError, ValueError)
    assert issubclass(yarvel_pt._VerifiedCheckpoint, dict)
    assert yarvel_pt.FEATHERSTONE_MIN_ARMATURE == 0.05 and yarvel_pt.HEIGHT_SCAN_RAYS == 187

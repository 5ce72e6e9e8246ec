"""The two trained policies: refused by yarvel_onnx for Split, run by the runtime face, and
matched against a NumPy evaluation of the same weights read with python3-onnx."""
import numpy as np
import onnx
import pytest
from onnx import numpy_helper

import yarvel_onnx
from conftest import policy_path, runtime_eval


def numpy_reference(model, x):
    env = {t.name: numpy_helper.to_array(t).astype(np.float32) for t in model.graph.initializer}
    env[model.graph.input[0].name] = x.astype(np.float32)
    for node in model.graph.node:
        at = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
        a = [env[n] for n in node.input]
        if node.op_type == "Sub":
            y = [a[0] - a[1]]
        elif node.op_type == "Mul":
            y = [a[0] * a[1]]
        elif node.op_type == "Gemm":
            y = [a[0] @ a[1] + a[2]]
        elif node.op_type == "Sigmoid":
            with np.errstate(over="ignore"):
                y = [1.0 / (1.0 + np.exp(-a[0].astype(np.float64)))]
        elif node.op_type == "Tanh":
            y = [np.tanh(a[0])]
        elif node.op_type == "Split":
            y = np.split(a[0], len(node.output), axis=at.get("axis", 0))
        else:
            raise AssertionError(node.op_type)
        for name, value in zip(node.output, y):
            env[name] = np.asarray(value, dtype=np.float32)
    return env[model.graph.output[0].name]


@pytest.mark.parametrize("name,obs,act", [("go1_policy.onnx", 48, 12), ("g1_policy.onnx", 103, 29)])
def test_policy_matches_numpy(name, obs, act):
    model = onnx.load(policy_path(name))
    rng = np.random.default_rng(7)
    for scale in (0.0, 1.0, 5.0):
        x = (rng.standard_normal((1, obs)) * scale).astype(np.float32)
        got = runtime_eval(policy_path(name), x)
        assert got.shape == (1, act)
        np.testing.assert_allclose(got, numpy_reference(model, x), atol=1e-5, rtol=1e-5)


@pytest.mark.parametrize("name", ["go1_policy.onnx", "g1_policy.onnx"])
def test_yarvel_onnx_refuses_split(name):
    with pytest.raises(yarvel_onnx.OnnxError) as caught:
        yarvel_onnx.load(policy_path(name))
    assert str(caught.value) == (
        name + ": ops not supported by Yarvel's numpy ONNX runtime: Split (supported: "
        + ", ".join(yarvel_onnx.OPS) + ")")
    assert isinstance(caught.value, ValueError)


def test_ops_table():
    ops = yarvel_onnx.OPS
    assert len(ops) == 28 and ops == sorted(ops)
    assert ops[0] == "Abs" and ops[-1] == "Unsqueeze"
    assert sorted(yarvel_onnx._UNARY) + sorted(yarvel_onnx._BINARY) != []
    assert set(yarvel_onnx._UNARY) | set(yarvel_onnx._BINARY) | {
        "Gemm", "MatMul", "Clip", "Flatten", "Reshape", "Squeeze", "Unsqueeze", "Concat",
        "Constant"} == set(ops)
    assert 4 not in yarvel_onnx._DTYPES and 8 not in yarvel_onnx._DTYPES

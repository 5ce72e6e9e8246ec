"""Each operator on a small graph made with onnx.helper, against NumPy. The 28 operators of OPS
run through yarvel_onnx; the operators the runtime face adds run through the policy runner's
engine."""
import numpy as np
import pytest
from onnx import helper, TensorProto

import yarvel_onnx
from conftest import const, float_info, make_model, runtime_eval

RNG = np.random.default_rng(3)
X = RNG.standard_normal((2, 3, 4)).astype(np.float32)
M = RNG.standard_normal((3, 4)).astype(np.float32)
W = RNG.standard_normal((5, 4)).astype(np.float32)
C = RNG.standard_normal(5).astype(np.float32)


def elu(x, a=1.0):
    return np.where(x > 0, x, a * np.expm1(np.minimum(x, 0))).astype(np.float32)


# (operator, attributes, input, initializers (name, array) after x, opset, expected)
CASES = [
    ("Relu", {}, X, [], 13, np.maximum(X, 0)),
    ("Elu", {"alpha": 0.5}, X, [], 13, elu(X, 0.5)),
    ("Selu", {}, X, [], 13, np.float32(1.0507009873554805) * elu(X, np.float32(1.6732632423543772))),
    ("LeakyRelu", {}, X, [], 13, np.where(X > 0, X, X * np.float32(0.01))),
    ("Tanh", {}, X, [], 13, np.tanh(X)),
    ("Sigmoid", {}, X, [], 13, 1.0 / (1.0 + np.exp(-X))),
    ("Softplus", {}, X, [], 13, np.logaddexp(X, np.float32(0))),
    ("Softsign", {}, X, [], 13, X / (1 + np.abs(X))),
    ("HardSigmoid", {"alpha": 0.3}, X, [], 13, np.clip(np.float32(0.3) * X + np.float32(0.5), 0, 1)),
    ("Neg", {}, X, [], 13, -X),
    ("Abs", {}, X, [], 13, np.abs(X)),
    ("Exp", {}, X, [], 13, np.exp(X)),
    ("Sqrt", {}, np.abs(X), [], 13, np.sqrt(np.abs(X))),
    ("Identity", {}, X, [], 13, X),
    ("Add", {}, X, [("b", M[0])], 13, X + M[0]),
    ("Sub", {}, X, [("b", M)], 13, X - M),
    ("Mul", {}, X, [("b", M[:, :1])], 13, X * M[:, :1]),
    ("Div", {}, X, [("b", M + 3)], 13, X / (M + 3)),
    ("Pow", {}, np.abs(X), [("b", np.float32(1.5))], 13, np.power(np.abs(X), np.float32(1.5))),
    ("Gemm", {"transB": 1, "alpha": 0.5, "beta": 2.0}, M, [("w", W), ("c", C)], 13,
     0.5 * (M @ W.T) + 2.0 * C),
    ("MatMul", {}, X, [("w", M.T.copy())], 13, X @ M.T),
    ("Clip", {}, X, [("lo", np.float32(-0.5)), ("hi", np.float32(0.25))], 13, np.clip(X, -0.5, 0.25)),
    ("Clip", {"min": -0.1, "max": 0.2}, X, [], 6, np.clip(X, -0.1, 0.2)),
    ("Flatten", {"axis": -1}, X, [], 13, X.reshape(6, 4)),
    ("Reshape", {}, X, [("s", np.array([0, -1], np.int64))], 13, X.reshape(2, 12)),
    ("Squeeze", {}, X[:, :1], [("a", np.array([1], np.int64))], 13, X[:, 0]),
    ("Unsqueeze", {}, X, [("a", np.array([0, -1], np.int64))], 13, X[None, ..., None]),
    ("Unsqueeze", {"axes": [1]}, X, [], 11, X[:, None]),
    ("Concat", {"axis": 1}, X, [("b", X[:, :2])], 13, np.concatenate([X, X[:, :2]], axis=1)),
]


def build(op, attrs, x, inits, opset, n_outputs=1):
    names = ["x"] + [name for name, _ in inits]
    outputs = [f"y{k}" for k in range(n_outputs)]
    node = helper.make_node(op, names, outputs, **attrs)
    return make_model([node], [float_info("x", list(x.shape))],
                      [helper.make_tensor_value_info(o, TensorProto.UNDEFINED, None) for o in outputs],
                      [const(name, value) for name, value in inits], opset)


@pytest.mark.parametrize("case", CASES, ids=[f"{c[0]}-{k}" for k, c in enumerate(CASES)])
def test_operator_against_numpy(case, save):
    op, attrs, x, inits, opset, expected = case
    model = yarvel_onnx.load(save(build(op, attrs, x, inits, opset)))
    got = model(x)
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, np.asarray(expected, np.float32), rtol=1e-5, atol=1e-6)
    # The runtime face runs the same graphs the same way.
    np.testing.assert_allclose(runtime_eval(model.path, x), got, rtol=1e-6, atol=1e-7)


def test_constant_values(save):
    for attrs, expected in [({"value_float": 2.5}, np.float32(2.5)),
                            ({"value_floats": [1.0, 2.0]}, np.array([1, 2], np.float32)),
                            ({"value": helper.make_tensor("v", TensorProto.DOUBLE, [2], [0.5, 1.5])},
                             np.array([0.5, 1.5], np.float32))]:
        nodes = [helper.make_node("Constant", [], ["c"], **attrs),
                 helper.make_node("Add", ["x", "c"], ["y"])]
        model = yarvel_onnx.load(save(make_model(nodes, [float_info("x", [2])], [float_info("y", [2])])))
        np.testing.assert_allclose(model(np.zeros(2, np.float32)), np.zeros(2) + expected)


def test_constant_without_value_is_refused(save):
    nodes = [helper.make_node("Constant", [], ["c"]), helper.make_node("Add", ["x", "c"], ["y"])]
    with pytest.raises(yarvel_onnx.OnnxError, match="^Constant without a value$"):
        yarvel_onnx.load(save(make_model(nodes, [float_info("x", [2])], [float_info("y", [2])])))


# The runtime face's further operators: (operator, attributes, input, initializers, opset, expected).
EXTRA = [
    ("Split", {"axis": -1}, X, [], 11, np.split(X, 2, axis=-1)[0]),
    ("Shape", {}, X, [], 13, np.array(X.shape, np.float32)),
    ("Gather", {"axis": 1}, X, [("i", np.array([2, -1, 0], np.int64))], 13, X[:, [2, -1, 0]]),
    ("Cast", {"to": TensorProto.INT64}, X * 3, [], 13, (X * 3).astype(np.int64).astype(np.float32)),
    ("Slice", {}, X, [("s", np.array([1, -1], np.int64)), ("e", np.array([3, -4], np.int64)),
                      ("a", np.array([1, 2], np.int64)), ("t", np.array([1, -2], np.int64))],
     13, X[:, 1:3, -1:-4:-2]),
    ("Transpose", {"perm": [2, 0, 1]}, X, [], 13, X.transpose(2, 0, 1)),
    ("Softmax", {"axis": 1}, X, [], 13, np.exp(X) / np.exp(X).sum(axis=1, keepdims=True)),
    ("Softmax", {}, X, [], 11,
     (np.exp(X.reshape(2, 12)) / np.exp(X.reshape(2, 12)).sum(axis=1, keepdims=True)).reshape(X.shape)),
    ("ReduceMean", {"axes": [0, 2], "keepdims": 0}, X, [], 13, X.mean(axis=(0, 2))),
    ("Expand", {}, M[0], [("s", np.array([2, 1, 4], np.int64))], 13, np.broadcast_to(M[0], (2, 1, 4))),
    ("Equal", {}, X, [("b", X[0])], 13, (X == X[0]).astype(np.float32)),
]


@pytest.mark.parametrize("case", EXTRA, ids=[f"{c[0]}-{k}" for k, c in enumerate(EXTRA)])
def test_runtime_operator_against_numpy(case, save):
    op, attrs, x, inits, opset, expected = case
    path = save(build(op, attrs, x, inits, opset, n_outputs=2 if op == "Split" else 1))
    np.testing.assert_allclose(runtime_eval(path, x), np.asarray(expected, np.float32),
                               rtol=1e-5, atol=1e-6)
    with pytest.raises(yarvel_onnx.OnnxError, match=f"runtime: {op} \\(supported: "):
        yarvel_onnx.load(path)


def test_where(save):
    nodes = [helper.make_node("Constant", [], ["zero"], value_float=0.0),
             helper.make_node("Equal", ["x", "zero"], ["c"]),
             helper.make_node("Where", ["c", "x", "ones"], ["y"])]
    x = np.array([0.0, 2.0, 0.0, -1.0], np.float32)
    model = make_model(nodes, [float_info("x", [4])], [float_info("y", [4])],
                       [const("ones", np.ones(4, np.float32))])
    np.testing.assert_allclose(runtime_eval(save(model), x), np.where(x == 0, x, 1.0))


def test_unary_table_defaults_and_types():
    u = yarvel_onnx._UNARY
    x = np.array([1.0, -2.0], np.float32)
    assert u["Identity"](x, {}) is x
    np.testing.assert_allclose(u["HardSigmoid"](np.array([0, 3, -3], np.float32), {}), [0.5, 1, 0])
    leaky = u["LeakyRelu"](np.array([-1.0, 0.0], np.float32), {})
    assert leaky.dtype == np.float32 and leaky[0] == np.float32(-1.0) * np.float32(0.01)
    assert u["LeakyRelu"](np.array([-1.0], np.float32), {"alpha": 0.2})[0] == np.float32(-0.2)
    assert u["Elu"](np.array([0.0]), {}).dtype == np.float32
    assert u["Relu"](x, {}).dtype == np.float32
    assert yarvel_onnx._axes(3, [-1, 0]) == (2, 0) and yarvel_onnx._axes(3, [3]) == (0,)
    assert yarvel_onnx._reshape(np.zeros((2, 3), np.float32), [0, 3, -1]).shape == (2, 3, 1)
    np.testing.assert_array_equal(yarvel_onnx._clip(np.array([-1.0, 2.0], np.float32), 1, 0), [0, 0])

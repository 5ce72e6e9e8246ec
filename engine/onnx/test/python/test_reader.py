"""The wire reader and the decoders as Python callers see them."""
import numpy as np
import pytest
from onnx import helper, numpy_helper, TensorProto

import yarvel_onnx as y
from conftest import const, float_info, make_model


def whole(message):
    data = message.SerializeToString()
    return data, (0, len(data))


def test_fields_and_errors():
    assert list(y._fields(b"")) == []
    assert list(y._fields(bytes([0x08, 0x96, 0x01]))) == [(1, 0, 150)]
    assert list(y._fields(bytes([0x0D, 0, 0, 0x80, 0x3F]))) == [(1, 5, 1065353216)]
    walk = y._fields(bytes([0x08, 0x01, 0x0B]))
    assert next(walk) == (1, 0, 1)
    with pytest.raises(y.OnnxError, match="^protobuf wire type 3$"):
        next(walk)
    with pytest.raises(y.OnnxError, match="^truncated protobuf$"):
        list(y._fields(bytes([0x0A, 0x05, 0x61, 0, 0, 0, 0]), 0, 3))
    with pytest.raises(IndexError):
        list(y._fields(bytes([0x08])))
    assert y._str(b"\xff", (0, 1)) == "\ufffd"
    assert y._signed(2**63) == -2**63 and y._signed(2**63 - 1) == 2**63 - 1


@pytest.mark.parametrize("tensor,dtype,values", [
    (helper.make_tensor("t", TensorProto.FLOAT, [2], [1.5, -2.0]), np.float32, [1.5, -2.0]),
    (helper.make_tensor("t", TensorProto.INT64, [2], [-1, 2**40]), np.int64, [-1, 2**40]),
    (helper.make_tensor("t", TensorProto.BOOL, [2], [0, 2]), np.bool_, [False, True]),
    (helper.make_tensor("t", TensorProto.FLOAT16, [1], np.array([1.0], np.float16)), np.float16, [1.0]),
    (helper.make_tensor("t", TensorProto.DOUBLE, [2], [0.25, 4.0]), np.float64, [0.25, 4.0]),
    (numpy_helper.from_array(np.arange(6, dtype=np.int32).reshape(2, 3), "t"), np.int32,
     np.arange(6).reshape(2, 3)),
])
def test_tensor_decoding(tensor, dtype, values):
    name, array = y._tensor(*whole(tensor))
    assert name == "t" and array.dtype == dtype
    np.testing.assert_array_equal(array, np.asarray(values, dtype))
    array[...] = 0  # writable, and a copy
    np.testing.assert_array_equal(y._tensor(*whole(tensor))[1], np.asarray(values, dtype))


def test_tensor_refusals():
    external = helper.make_tensor("w", TensorProto.FLOAT, [1], [1.0])
    external.data_location = TensorProto.EXTERNAL
    with pytest.raises(y.OnnxError, match="^tensor w: external data isn't supported$"):
        y._tensor(*whole(external))
    odd = helper.make_tensor("", TensorProto.FLOAT, [1], [1.0])
    odd.data_type = 8
    with pytest.raises(y.OnnxError, match="^tensor : data type 8 isn't supported$"):
        y._tensor(*whole(odd))
    short = helper.make_tensor("s", TensorProto.FLOAT, [3], [1.0, 2.0, 3.0])
    del short.float_data[:]
    short.float_data.extend([1.0, 2.0])
    with pytest.raises(ValueError):
        y._tensor(*whole(short))


def test_attributes():
    assert y._attribute(*whole(helper.make_attribute("a", 1.0))) == ("a", 1.0)
    assert y._attribute(*whole(helper.make_attribute("n", -3))) == ("n", -3)
    assert y._attribute(*whole(helper.make_attribute("s", "text"))) == ("s", "text")
    assert y._attribute(*whole(helper.make_attribute("l", [3, 4]))) == ("l", [3, 4])
    empty = helper.AttributeProto(name="e", type=helper.AttributeProto.INTS)
    assert y._attribute(*whole(empty)) == ("e", [])
    name, value = y._attribute(*whole(helper.make_attribute(
        "t", helper.make_tensor("", TensorProto.FLOAT, [2], [1.0, 2.0]))))
    np.testing.assert_array_equal(value, [1.0, 2.0])


def test_value_info():
    info = helper.make_tensor_value_info("obs", TensorProto.FLOAT, ["batch", None, 17])
    assert y._value_info(*whole(info)) == ("obs", ["batch", None, 17])
    assert y._value_info(b"", (0, 0)) == ("", [])


def test_model_description(save):
    nodes = [helper.make_node("Gemm", ["obs", "w", "b"], ["act"])]
    model = make_model(nodes, [float_info("obs", ["N", 3]), float_info("w", [3, 2])],
                       [float_info("act", ["N", 2])],
                       [const("w", np.ones((3, 2), np.float64)), const("b", np.zeros(2, np.float32))])
    m = y.load(save(model, "policy.onnx"))
    assert (m.input, m.output, m.obs_size, m.action_size, m.ops, m.opset) == (
        "obs", "act", 3, 2, ["Gemm"], 13)
    assert m._c("w").dtype == np.float32 and m._c("nothing") is None
    np.testing.assert_allclose(m([1.0, 2.0, 3.0]), [6.0, 6.0])
    np.testing.assert_allclose(m(np.ones((4, 3))), np.full((4, 2), 3.0))


def test_model_refusals(save):
    two = make_model([helper.make_node("Add", ["a", "b"], ["y"])],
                     [float_info("a", [2]), float_info("b", [2])], [float_info("y", [2])])
    with pytest.raises(y.OnnxError) as caught:
        y.load(save(two, "two.onnx"))
    assert str(caught.value) == ("two.onnx: expected one input and an output "
                                 "(inputs ['a', 'b'], outputs ['y'])")
    with pytest.raises(y.OnnxError, match="^no graph$"):
        y.load(save(b"\x08\x07", "nograph.onnx"))
    with pytest.raises(y.OnnxError, match=r"^cut\.onnx isn't a readable ONNX model \(index out of range\)$"):
        y.load(save(b"\x3a\x02\x0a\x80", "cut.onnx"))


def test_damaged_corpus_is_refused_with_python_errors():
    import os
    from conftest import TESTDATA
    folder = os.path.join(TESTDATA, "onnx", "damaged")
    names = sorted(os.listdir(folder))
    assert len(names) > 50
    for name in names:
        try:
            y.load(os.path.join(folder, name))
        except (ValueError, IndexError, OverflowError) as error:
            assert str(error), name

"""Writes the corpus of damaged ONNX files that the runtime must refuse with a message (or run),
never crash on: python3 make_damaged_corpus.py OUT_FOLDER. Deterministic; the files are kept in
testdata/onnx/damaged/."""
import os
import random
import sys

import numpy as np
from onnx import helper, numpy_helper, TensorProto


def model(nodes, inputs, outputs, inits=(), opset=13):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(inits))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def info(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def mlp():
    rng = np.random.default_rng(1)
    w1 = numpy_helper.from_array(rng.standard_normal((6, 8)).astype(np.float32), "w1")
    b1 = numpy_helper.from_array(rng.standard_normal(8).astype(np.float32), "b1")
    w2 = numpy_helper.from_array(rng.standard_normal((8, 3)).astype(np.float32), "w2")
    nodes = [helper.make_node("Gemm", ["obs", "w1", "b1"], ["h"]),
             helper.make_node("Elu", ["h"], ["e"], alpha=0.5),
             helper.make_node("MatMul", ["e", "w2"], ["a"]),
             helper.make_node("Tanh", ["a"], ["act"])]
    return model(nodes, [info("obs", [1, 6])], [info("act", [1, 3])], [w1, b1, w2])


def main(out):
    os.makedirs(out, exist_ok=True)
    files = {}
    good = mlp().SerializeToString()
    files["valid_mlp.onnx"] = good
    # Cut at every tenth byte, and single-byte changes at fixed places.
    for cut in range(1, len(good), max(1, len(good) // 40)):
        files[f"truncated_{cut:05d}.onnx"] = good[:cut]
    rng = random.Random(5)
    for k in range(40):
        data = bytearray(good)
        data[rng.randrange(len(data))] = rng.randrange(256)
        files[f"flipped_{k:02d}.onnx"] = bytes(data)
    # A graph field claiming 2 GB, a length past 64 bits, an unknown wire type, a runaway varint.
    files["length_2gb.onnx"] = bytes([0x3A, 0x80, 0x80, 0x80, 0x80, 0x08]) + good[:16]
    files["length_65bit.onnx"] = bytes([0x3A] + [0xFF] * 10 + [0x7F])
    files["wire_type_3.onnx"] = bytes([0x3B]) + good
    files["runaway_varint.onnx"] = bytes([0x08] + [0x80] * 64)
    files["empty.onnx"] = b""
    # A cycle, a value nothing produces, and a value produced twice.
    cyc = model([helper.make_node("Relu", ["obs_b"], ["obs_a"]),
                 helper.make_node("Add", ["obs", "obs_a"], ["obs_b"]),
                 helper.make_node("Identity", ["obs_b"], ["y"])],
                [info("obs", [2])], [info("y", [2])])
    files["cycle.onnx"] = cyc.SerializeToString()
    files["unproduced.onnx"] = model([helper.make_node("Relu", ["ghost"], ["y"])],
                                     [info("obs", [2])], [info("y", [2])]).SerializeToString()
    files["produced_twice.onnx"] = model([helper.make_node("Relu", ["obs"], ["y"]),
                                          helper.make_node("Neg", ["obs"], ["y"])],
                                         [info("obs", [2])], [info("y", [2])]).SerializeToString()
    # Shapes that disagree with the declarations.
    w = numpy_helper.from_array(np.ones((5, 4), np.float32), "w")
    files["shape_disagrees_input.onnx"] = model(
        [helper.make_node("Gemm", ["obs", "w"], ["y"])], [info("obs", [1, 6])], [info("y", [1, 4])],
        [w]).SerializeToString()
    files["shape_disagrees_output.onnx"] = model(
        [helper.make_node("Gemm", ["obs", "w"], ["y"])], [info("obs", [1, 5])], [info("y", [1, 3])],
        [w]).SerializeToString()
    # Tensors whose data does not fill the shape, or whose shape cannot exist.
    short = helper.make_tensor("w", TensorProto.FLOAT, [5, 4], [1.0] * 20)
    del short.float_data[-1]
    files["data_shorter_than_shape.onnx"] = model(
        [helper.make_node("MatMul", ["obs", "w"], ["y"])], [info("obs", [1, 5])], [info("y", [1, 4])],
        [short]).SerializeToString()
    huge = TensorProto(name="w", data_type=TensorProto.FLOAT, dims=[2**31, 2**31, 4])
    files["dims_overflow.onnx"] = model(
        [helper.make_node("MatMul", ["obs", "w"], ["y"])], [info("obs", [1, 5])], [info("y", [1, 4])],
        [huge]).SerializeToString()
    neg = TensorProto(name="w", data_type=TensorProto.FLOAT, dims=[-1, 4], float_data=[1.0] * 4)
    files["dims_negative.onnx"] = model(
        [helper.make_node("Add", ["obs", "w"], ["y"])], [info("obs", [1, 4])], [info("y", [1, 4])],
        [neg]).SerializeToString()
    deep = helper.make_tensor("w", TensorProto.FLOAT, [1] * 40, [1.0])
    files["rank_40.onnx"] = model(
        [helper.make_node("Add", ["obs", "w"], ["y"])], [info("obs", [1])], [info("y", [1])],
        [deep]).SerializeToString()
    raw = helper.make_tensor("w", TensorProto.FLOAT, [3], [1.0, 2.0, 3.0])
    raw.raw_data = b"\x00" * 7
    del raw.float_data[:]
    files["raw_data_odd_length.onnx"] = model(
        [helper.make_node("Add", ["obs", "w"], ["y"])], [info("obs", [3])], [info("y", [3])],
        [raw]).SerializeToString()
    ext = helper.make_tensor("w", TensorProto.FLOAT, [3], [1.0, 2.0, 3.0])
    ext.data_location = TensorProto.EXTERNAL
    files["external_data.onnx"] = model(
        [helper.make_node("Add", ["obs", "w"], ["y"])], [info("obs", [3])], [info("y", [3])],
        [ext]).SerializeToString()
    # Operators outside every set, and shapes that would need unbounded memory.
    files["unknown_op.onnx"] = model([helper.make_node("LSTM", ["obs"], ["y"])],
                                     [info("obs", [2])], [info("y", [2])]).SerializeToString()
    big = numpy_helper.from_array(np.array([2**20, 2**20], np.int64), "s")
    files["expand_huge.onnx"] = model([helper.make_node("Expand", ["obs", "s"], ["y"])],
                                      [info("obs", [1])], [info("y", None)], [big]).SerializeToString()
    files["reshape_bad.onnx"] = model(
        [helper.make_node("Reshape", ["obs", "s"], ["y"])], [info("obs", [2, 3])], [info("y", None)],
        [numpy_helper.from_array(np.array([-1, -1], np.int64), "s")]).SerializeToString()
    files["gather_out_of_range.onnx"] = model(
        [helper.make_node("Gather", ["obs", "i"], ["y"])], [info("obs", [3])], [info("y", None)],
        [numpy_helper.from_array(np.array([7], np.int64), "i")]).SerializeToString()
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])

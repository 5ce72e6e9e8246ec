"""Writes walk.onnx, the Go1's walking policy as the controller feeds it: the trained graph
(testdata/onnx/go1_policy.onnx) with one Gather in front that moves the command from entries 9-11
of the controller's observation to the end, where the graph was trained to find it.
    python3 make_walk_policy.py TRAINED.onnx OUT.onnx"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def main(trained, out):
    model = onnx.load(trained)
    graph = model.graph
    source = graph.input[0].name
    # Controller order: 3 lin vel, 3 ang vel, 3 gravity, 3 command, 12 offsets, 12 vel, 12 act.
    # Trained order: the same without the command, then the command last.
    order = list(range(9)) + list(range(12, 48)) + [9, 10, 11]
    graph.initializer.append(numpy_helper.from_array(np.array(order, np.int64), "walk_obs_order"))
    for node in graph.node:
        node.input[:] = ["walk_obs_reordered" if name == source else name for name in node.input]
    graph.node.insert(0, helper.make_node("Gather", [source, "walk_obs_order"],
                                          ["walk_obs_reordered"], axis=1))
    onnx.save(model, out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

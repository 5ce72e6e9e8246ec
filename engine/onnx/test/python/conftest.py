import os
import subprocess
import tempfile

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper, TensorProto

TESTDATA = os.environ.get("YARVEL_TESTDATA_DIR", "")


def policy_path(name):
    return os.path.join(TESTDATA, "onnx", name)


def make_model(nodes, inputs, outputs, initializers=(), opset=13):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    return model


def float_info(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


@pytest.fixture
def save(tmp_path):
    counter = [0]

    def write(model, name=None):
        counter[0] += 1
        path = tmp_path / (name or f"m{counter[0]}.onnx")
        path.write_bytes(model.SerializeToString() if hasattr(model, "SerializeToString") else model)
        return str(path)

    return write


def runtime_eval(path, x):
    """Runs a graph through the runtime face (the policy runner's engine)."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    with tempfile.TemporaryDirectory() as folder:
        src, dst = os.path.join(folder, "in.bin"), os.path.join(folder, "out.bin")
        x.tofile(src)
        shape = ",".join(str(d) for d in x.shape)
        done = subprocess.run([os.environ["YARVEL_ONNX_RUNTIME_EVAL"], path, src, shape, dst],
                              capture_output=True, text=True)
        line = done.stdout.strip()
        if done.returncode != 0:
            raise RuntimeError(line or done.stderr)
        dims = [int(d) for d in line.strip("[]").split(",") if d.strip()]
        return np.fromfile(dst, dtype=np.float32).reshape(dims)

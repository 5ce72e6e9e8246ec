"""Reference encodings from Debian's msgpack, msgpack-numpy and NumPy, one JSON object a line:
{"name": ..., "hex": ...} (and "values" for arrays), for the C++ codec tests to compare with."""
import io
import json
import sys

import msgpack
import msgpack_numpy
import numpy as np


def emit(name, data, **extra):
    print(json.dumps({"name": name, "hex": data.hex(), **extra}))


def openpi_pack_array(obj):
    # openpi's own msgpack_numpy form (openpi is not packaged; this is its documented layout).
    return {b"__ndarray__": True, b"data": obj.tobytes(), b"dtype": obj.dtype.str,
            b"shape": obj.shape}


def msgpack_cases():
    pack = lambda v, **kw: msgpack.packb(v, use_bin_type=True, **kw)
    emit("int 5", pack(5))
    emit("int -1", pack(-1))
    emit("int -33", pack(-33))
    emit("int -129", pack(-129))
    emit("int -40000", pack(-40000))
    emit("int -2^40", pack(-(2 ** 40)))
    emit("uint 128", pack(128))
    emit("uint 65535", pack(65535))
    emit("uint 65536", pack(65536))
    emit("uint 2^32", pack(2 ** 32))
    emit("uint max", pack(2 ** 64 - 1))
    emit("float 1.0", pack(1.0, use_single_float=True))
    emit("double 1.0", pack(1.0))
    emit("double -0.1", pack(-0.1))
    emit("true", pack(True))
    emit("nil", pack(None))
    emit("str 31", pack("a" * 31))
    emit("str 32", pack("b" * 32))
    emit("str 300", pack("c" * 300))
    emit("str 70000", pack("d" * 70000))
    emit("str utf8", pack("π0 · ünï"))
    emit("bin 0", pack(b""))
    emit("bin 300", pack(b"\x01" * 300))
    emit("bin 70000", pack(b"\x02" * 70000))
    emit("array 15", pack(list(range(15))))
    emit("array 16", pack(list(range(16))))
    emit("array 70000", pack([0] * 70000))
    emit("map 0", pack({}))
    emit("map 16", pack({"k%02d" % i: i for i in range(16)}))
    emit("ext 1", pack(msgpack.ExtType(5, b"\x01")))
    emit("ext 3", pack(msgpack.ExtType(5, b"\x01\x02\x03")))
    emit("ext 16", pack(msgpack.ExtType(2, b"\x00" * 16)))
    emit("ext 300", pack(msgpack.ExtType(7, b"\x09" * 300)))
    emit("nested", pack({"endpoint": "get_action", "data": {"observation": {"a": [1, 2.5, None]},
                                                            "options": None}}))


def array_cases():
    a = np.array([1, 2, 3], dtype=np.float32)
    emit("msgpack-numpy f4", msgpack.packb(a, default=msgpack_numpy.encode, use_bin_type=True))
    img = (np.arange(2 * 3 * 3) % 256).astype(np.uint8).reshape(2, 3, 3)
    emit("msgpack-numpy u1", msgpack.packb(img, default=msgpack_numpy.encode, use_bin_type=True))
    emit("openpi f4", msgpack.packb(openpi_pack_array(a), use_bin_type=True))
    emit("openpi u1", msgpack.packb(openpi_pack_array(img), use_bin_type=True))

    def npy(name, array, version=None):
        buffer = io.BytesIO()
        if version:
            np.lib.format.write_array(buffer, array, version=version)
        else:
            np.save(buffer, array)
        values = [] if array.dtype.kind == "c" else [
            float(v) for v in np.asarray(array, dtype=np.float64).ravel(order="C")]
        emit(name, buffer.getvalue(), values=values, dtype=array.dtype.str, shape=list(array.shape))

    npy("npy f4 2x3", np.arange(6, dtype=np.float32).reshape(2, 3) / 4)
    npy("npy v2 f4 2x3", np.arange(6, dtype=np.float32).reshape(2, 3) / 4, version=(2, 0))
    npy("npy fortran", np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)))
    npy("npy f4 5", np.linspace(-1, 1, 5).astype(np.float32))
    npy("npy scalar", np.array(2.5, dtype=np.float64))
    npy("npy >f4", np.array([1.0, -2.0], dtype=">f4"))
    npy("npy <i2", np.array([-1, 300, -32768], dtype="<i2"))
    npy("npy >i8", np.array([-5, 2 ** 40], dtype=">i8"))
    npy("npy |b1", np.array([False, True]))
    npy("npy <f2", np.array([0.5, -65504.0, 1e-7], dtype="<f2"))
    npy("npy <f8", np.array([0.1, 1e300], dtype="<f8"))
    npy("npy <u8", np.array([7, 2 ** 33], dtype="<u8"))
    npy("npy <c8", np.array([1 + 2j], dtype="<c8"))
    npy("npy 1x50x7", np.linspace(0, 1, 350, dtype=np.float32).reshape(1, 50, 7))


if __name__ == "__main__":
    {"msgpack": msgpack_cases, "arrays": array_cases}[sys.argv[1]]()

"""Arrays over existing memory, their ownership and memory kinds, read marks, and bfloat16 data."""

import ctypes
import gc
import sys
import warnings

import numpy as np
import pytest

import ruzu as rz
from ruzu._src import context


def emitted(capfd, caught):
    """Warnings of the runtime, whether they went to the warnings machinery or to stderr."""
    return capfd.readouterr().err + "".join(str(w.message) for w in caught)


def test_array_over_an_address_shares_memory_and_calls_the_deleter_once():
    buf = np.arange(6, dtype=np.float32)
    released = []
    a = rz.array(ptr=buf.ctypes.data, dtype=rz.float32, shape=(2, 3),
                 deleter=lambda ptr, size: released.append((ptr, size)))
    assert a.capacity == 24 and a.deleter is not None
    a.numpy()[1, 2] = 50.0
    assert buf[5] == 50.0
    view = a[1]
    del a
    gc.collect()
    assert released == []  # the view keeps the memory
    del view
    gc.collect()
    assert released == [(buf.ctypes.data, 24)]


@pytest.mark.parametrize(
    "kind, reported",
    [(TypeError, False), (AttributeError, False), (RuntimeError, True), (ValueError, True)],
)
def test_deleter_errors_of_kind_type_error_are_dropped_others_reported(monkeypatch, kind, reported):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(info.exc_type))
    calls = []

    def refuse(ptr, size):
        calls.append(size)
        raise kind("not today")

    buf = np.zeros(2, dtype=np.float32)
    a = rz.array(ptr=buf.ctypes.data, dtype=rz.float32, shape=2, deleter=refuse)
    del a
    gc.collect()
    assert calls == [8]
    assert seen == ([kind] if reported else [])


def test_ownership_and_memory_kinds():
    new = rz.zeros(4)
    assert new.deleter is not None and new._memory_kind == context.MemoryKind.HOST
    view = new[1:3]
    assert view.deleter is None and view._memory_kind is None
    assert view.memory_kind == context.MemoryKind.HOST
    assert rz.zeros(4, pinned=True).memory_kind == context.MemoryKind.PINNED
    assert rz.zeros(4, device="metal:0", pinned=True).memory_kind == context.MemoryKind.HOST
    buf = np.zeros(4, dtype=np.float32)
    wrapped = rz.array(ptr=buf.ctypes.data, dtype=rz.float32, shape=4, device="metal:0")
    assert wrapped.deleter is None and wrapped.memory_kind == context.MemoryKind.UNKNOWN
    assert context.MemoryKind.PINNED == 2


def test_the_runtime_deleter_frees_its_array_once():
    a = rz.zeros(4)
    free = a.deleter
    free(a.ptr, a.capacity)
    free(a.ptr, a.capacity)  # already freed: nothing left to free
    assert a.deleter is None
    del a
    gc.collect()  # the array's own release must not free the memory again
    free(0, 16)


def test_annotation_arrays_have_no_device_and_take_no_gradient():
    a = rz.array(dtype=rz.float32, ndim=2, requires_grad=True)
    assert (a.shape, a.device, a.ptr, a.size, a.grad) == ((0, 0), None, None, 0, None)
    import typing

    assert rz.array().dtype is typing.Any and rz.array().shape == (0,)
    with pytest.raises(ValueError, match="^retain_grad=True requires requires_grad=True$"):
        rz.array(dtype=rz.float32, requires_grad=True, retain_grad=True)


@pytest.mark.parametrize(
    "kwargs, kind, message",
    [
        (dict(data=[1.0], ptr=8), RuntimeError,
         "Can only construct arrays with either `data` or `ptr` arguments, not both"),
        (dict(shape=(1, 1, 1, 1, 1), dtype=rz.float32), RuntimeError,
         "Failed to create array with shape (1, 1, 1, 1, 1), the maximum number of dimensions is 4"),
        (dict(shape=3), TypeError, "A concrete type is required"),
        (dict(data=np.array([1 + 2j])), RuntimeError, "Unsupported input data dtype: complex128"),
    ],
)
def test_refused_constructions(kwargs, kind, message):
    with pytest.raises(kind) as info:
        rz.array(**kwargs)
    assert str(info.value) == message


def test_gradients_given_or_retained_at_construction():
    a = rz.array(shape=(4,), dtype=float, requires_grad=True, retain_grad=True)
    assert a.grad.shape == (4,) and a.requires_grad
    g = rz.full(4, 2.0)
    b = rz.array(shape=4, dtype=rz.float32, grad=g)
    assert b.requires_grad and b.grad.numpy().tolist() == [2.0] * 4


def test_from_ptr_reads_the_data_address_from_a_word_and_warns(capfd):
    buf = np.arange(4, dtype=np.float32)
    word = ctypes.c_size_t(buf.ctypes.data)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        a = rz.from_ptr(ctypes.addressof(word), 4, dtype=rz.float32)
        empty = rz.from_ptr(0, 10, dtype=rz.float32)
    assert a.numpy().tolist() == [0.0, 1.0, 2.0, 3.0] and a.capacity == 16 and a.deleter is None
    assert empty.ptr is None and empty.capacity == 40 and not empty.requires_grad
    assert emitted(capfd, caught).count("This version of rz.from_ptr() is deprecated.") == 2
    with pytest.raises(TypeError, match="^Invalid data type: None$"):
        rz.from_ptr(0, 1)


def test_interprocess_handles_need_a_cuda_device():
    with pytest.raises(RuntimeError, match="^IPC requires a CUDA device$"):
        rz.zeros(2, device="metal:0").ipc_handle()
    with pytest.raises(RuntimeError, match=r"^IPC is not supported on device cpu\.$"):
        rz.from_ipc_handle(bytes(64), rz.float32, (2,), device="cpu")
    assert context._close_cuda_ipc_handle(0, 0) is None


def test_read_marks_follow_views_and_writes_into_read_arrays_warn(capfd):
    base = rz.zeros((2, 3))
    alias = base.flatten().reshape((3, 2))
    assert not base._is_read
    alias.mark_read()
    assert alias._is_read and base._is_read
    alias.mark_init()
    assert not alias._is_read and base._is_read
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rz.zeros(2).mark_write(operation="an array copy", filename="f.py", lineno=3)
        base.mark_write(operation="an array copy", filename="f.py", lineno=3, extra=1)
        base.mark_write(arg_name="x", kernel_name="k")
    text = emitted(capfd, caught)
    assert text.count("is being written to") == 2
    assert "is being written to by an array copy at f.py:3 but has already been read" in text
    base.zero_()
    assert not base._is_read


def test_copy_with_verification_marks_the_source_and_names_the_caller(capfd, monkeypatch):
    monkeypatch.setattr(rz.config, "verify_autograd_array_access", True)
    src = rz.array(data=[1.0, 2.0, 3.0], dtype=rz.float32, requires_grad=True)
    dest = rz.zeros(3, requires_grad=True)
    src.grad.fill_(4.0)
    dest.mark_read()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rz.copy(dest, src)
    assert dest.grad.numpy().tolist() == [4.0] * 3
    assert src._is_read
    assert f"by an array copy at {__file__}:" in emitted(capfd, caught)


def test_bfloat16_arrays_hold_bit_patterns_and_list_their_values(capfd):
    a = rz.array(data=[1.0, 2.0, -0.5], dtype=rz.bfloat16)
    assert a.numpy(_suppress_bfloat16_warning=True).tolist() == [0x3F80, 0x4000, 0xBF00]
    assert [float(v) if not isinstance(v, float) else v for v in a.list()] == [1.0, 2.0, -0.5]
    bits = rz.array(data=np.array([0x3F80], dtype=np.uint16), dtype=rz.bfloat16)
    assert bits.numpy(_suppress_bfloat16_warning=True).tolist() == [0x3F80]
    with pytest.raises(TypeError):
        a.numpy(True)


def test_devices_access_only_arrays_of_their_own_context():
    cpu_array = rz.zeros(2, device="cpu")
    assert rz.can_access("cpu", cpu_array)
    assert not rz.can_access("metal:0", cpu_array)
    assert rz.can_access(rz.get_device("metal:0"), rz.zeros(2, device="metal:0"))
    for resource in (np.zeros(2), None, rz.array(dtype=rz.float32)):
        with pytest.raises(TypeError, match=r"^rz.can_access\(\) only supports concrete Ruzu arrays in this release$"):
            rz.can_access("cpu", resource)

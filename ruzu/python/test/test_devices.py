import ctypes
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import ruzu as rz
from ruzu._src import context


def runtime_library():
    """The runtime's own shared library, for driving the Metal stand-in's capture directly."""
    lib_dir = os.path.join(os.path.dirname(context.__file__), "..", "..", "..", "lib")
    lib = ctypes.CDLL(os.path.join(lib_dir, "libruzu.so"))
    lib.rz_metal_capture_end.restype = ctypes.c_void_p
    lib.rz_metal_graph_launch.argtypes = [ctypes.c_int32, ctypes.c_void_p]
    lib.rz_metal_graph_destroy.argtypes = [ctypes.c_int32, ctypes.c_void_p]
    return lib


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: rz.get_stream("cpu"), RuntimeError, "Device cpu is not a CUDA device"),
        (lambda: rz.record_event(), RuntimeError, "Device cpu is not a CUDA device"),
        (lambda: rz.Stream("metal:0"), RuntimeError, "Device metal:0 is not a CUDA device"),
        (lambda: rz.Event(device="cpu"), RuntimeError, "Device cpu is not a CUDA device"),
        (lambda: rz.event_from_ipc_handle(bytes(64), "cpu"), RuntimeError,
         "IPC is not supported on device cpu."),
        (lambda: rz.set_mempool_access_enabled("cpu", "metal:0", True), ValueError,
         "Memory pool access is only supported between CUDA devices"),
        (lambda: rz.set_mempool_access_enabled("cuda:9", "cpu", False), ValueError,
         "Invalid device identifier: cuda:9"),
        (lambda: context.runtime.map_cuda_device("mine"), RuntimeError,
         "Unable to determine CUDA context for device alias 'mine'"),
        (lambda: rz.unmap_cuda_device("metal:0"), RuntimeError,
         "Invalid CUDA device alias 'metal:0'"),
        (lambda: rz.get_device("cuda"), RuntimeError,
         '"cuda" device requested but this build of Ruzu does not support CUDA'),
        (lambda: rz.set_mempool_enabled("metal:0", True), ValueError,
         "Memory pools are only supported on CUDA devices"),
        (lambda: rz.get_mempool_used_mem_high("cpu"), ValueError,
         "Memory pools are only supported on CUDA devices"),
        (lambda: rz.set_peer_access_enabled("cpu", "metal:0", True), ValueError,
         "Peer access is only supported between CUDA devices"),
        (lambda: rz.set_device_allocator("cpu", object()), TypeError,
         "allocator must implement the Allocator protocol (allocate(size_in_bytes) -> int, "
         "deallocate(ptr, size_in_bytes) -> None), got <class 'object'>"),
        (lambda: rz.set_device_allocator("metal:0", None), RuntimeError,
         "Custom allocators are only supported on CUDA devices"),
        (lambda: rz.set_cuda_allocator(None), RuntimeError,
         "set_cuda_allocator: no CUDA devices available"),
    ],
)
def test_cuda_only_services_refuse_this_builds_devices(call, kind, message):
    rz.init()
    with pytest.raises(kind) as error:
        call()
    assert str(error.value) == message


def test_streams_of_metal_and_quiet_mempool_disabling():
    assert rz.get_stream("metal:0") is None
    assert rz.set_mempool_access_enabled("cpu", "metal:0", False) is None
    assert context.runtime.cuda_mempool_access_enabled == {}

    class Untruthful:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        rz.set_mempool_access_enabled("cpu", "metal:0", Untruthful())


def test_host_calls_recorded_into_a_metal_capture_replay_with_their_words():
    seen = []
    callback_type = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_uint64))
    callback = callback_type(lambda words: seen.append([words[0], words[1], words[2]]))
    metal = rz.get_device("metal:0")
    assert metal.metal_record_host_call(callback, 1) is False  # no capture running
    with pytest.raises(TypeError):
        metal.metal_record_host_call(callback, "one")
    lib = runtime_library()
    assert lib.rz_metal_capture_begin(0) == 0
    assert metal.metal_record_host_call(callback, -1, 2**64, 5) is True
    graph = lib.rz_metal_capture_end(0)
    assert lib.rz_metal_graph_launch(0, graph) == 0
    lib.rz_metal_graph_destroy(0, graph)
    assert seen == [[0xFFFFFFFFFFFFFFFF, 0, 5]]


def make_positions():
    return rz.zeros(1000, dtype=rz.vec3f)


def test_tracked_allocations_name_the_users_frame(capsys):
    context.config.track_memory = True
    try:
        rz.init()
        positions = make_positions()
        report = context.alloc_tracker_report_text(0, 100)
        rz.print_memory_report(max_items=100)
    finally:
        context.config.track_memory = False
        context._stop_global_alloc_tracking()
    del positions
    line = make_positions.__code__.co_firstlineno + 1
    assert f"11.72 KB : cpu : array[vec3f, 1000] : test_devices.py:{line} : make_positions()\n" in report
    assert capsys.readouterr().out == report
    with pytest.raises(RuntimeError, match="^Allocation tracking is not active"):
        rz.print_memory_report()


@pytest.mark.parametrize("sort, shown", [("Size", "'Size'"), (1, "1")])
def test_memory_report_sort_order_is_checked_first(sort, shown):
    with pytest.raises(ValueError) as error:
        rz.print_memory_report(sort=sort)
    assert str(error.value) == f"Invalid sort order {shown}; expected 'size' or 'chronological'"


def test_version_queries():
    assert rz.get_ruzu_version() == "1.19.0"
    assert rz.get_ruzu_clang_version() == "unknown"
    assert rz.get_llvm_version() == "unknown"
    assert rz.get_nanovdb_version() == "unknown"
    assert rz.get_host_compiler_version() == "Clang 21.0.0"
    assert rz.get_libmathdx_version() == ""
    assert rz.get_nvrtc_version() is None
    assert rz.get_cuda_toolkit_version() is None
    assert rz.get_cuda_driver_version() is None
    assert context.runtime.clang_sanitizer == ""
    assert context.runtime.get_nvrtc_pch_dir() is None
    assert context.runtime.get_clang_pch_dir() is None


def test_diagnostics_report_and_dictionary(capsys):
    info = rz.print_diagnostics()
    out = capsys.readouterr().out
    assert out.startswith("Software\n  Ruzu (package):   1.19.0\n")
    assert out.endswith("Devices\n  cpu\n    Name:             CPU\n\n")
    assert f"  NumPy:            {np.__version__}\n" in out
    assert info["numpy"] == np.__version__
    assert info["cuda_toolkit"] is None and info["libmathdx"] is None
    assert info["devices"] == [{"alias": "cpu", "name": "CPU"}]
    assert "git_commit" not in info


def test_registered_gl_buffer_falls_back_to_copies():
    with pytest.raises(RuntimeError, match="^Failed to register OpenGL buffer 3 with CUDA$"):
        rz.RegisteredGLBuffer(3, fallback_to_copy=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        first = rz.RegisteredGLBuffer(1, flags=rz.RegisteredGLBuffer.WRITE_DISCARD)
        rz.RegisteredGLBuffer(2, "metal:0", rz.RegisteredGLBuffer.READ_ONLY)
    assert [str(w.message) for w in caught] == [
        "Could not register GL buffer since CUDA/OpenGL interoperability is not available. "
        "Falling back to copy operations between the Ruzu array and the OpenGL buffer."
    ]
    assert caught[0].category is UserWarning
    with pytest.raises(RuntimeError, match="^RegisteredGLBuffer first has to be mapped$"):
        first.unmap()
    mapped = first.map(rz.float32, (2, 3))  # write-discard: nothing is read
    assert (mapped.shape, mapped.dtype, mapped.device) == ((2, 3), rz.float32, "cpu")
    assert first.map(rz.float32, (2, 3)).ptr == mapped.ptr
    assert first.map("vec3f", 2).shape == (2,)


def run_fresh(code):
    """Runs `code` in a new interpreter, where no runtime exists yet."""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    return result.returncode, result.stdout, result.stderr


def test_first_use_creates_the_runtime_and_diagnostics_keep_its_report_quiet():
    code, out, _ = run_fresh(
        "import ruzu; from ruzu._src import context\n"
        "assert context.runtime is None\n"
        "ruzu.get_ruzu_version()\n"
        "assert context.runtime is not None\n")
    assert code == 0 and out.startswith("Ruzu 1.19.0 initialized:\n")
    code, out, _ = run_fresh("import ruzu; ruzu.print_diagnostics()")
    assert code == 0 and out.startswith("Software\n")
    code, _, err = run_fresh("import ruzu; ruzu.event_from_ipc_handle(bytes(64))")
    assert code == 1 and err.endswith("RuntimeError: IPC is not supported on device cpu.\n")


def test_cpu_target_identity_without_a_cpu_compiler():
    from ruzu._src import context

    assert context._get_cpu_feature_set() == frozenset()
    assert context._get_cpu_toolchain_version() == context._get_cpu_target_triple() == ""
    assert context._get_cpu_target_hash("-march=native") == ""
    assert context._get_host_cpu_name() == "unknown"
    assert context._uses_march_native(flags="-O2 -march=native")
    assert not context._uses_march_native("-march=native2")


def test_static_kernel_mode_decisions_read_the_configuration(monkeypatch, tmp_path):
    from ruzu._src import context

    monkeypatch.setenv("RUZU_STATIC_KERNELS", "1")
    monkeypatch.setattr(rz.config, "static_kernels", False)
    assert context._static_kernels_requested() is False
    monkeypatch.setattr(rz.config, "static_kernels", None)
    assert context._static_kernels_requested() is True
    monkeypatch.setattr(rz.config, "static_kernel_library", tmp_path / "missing.so")
    assert context._find_static_kernel_library(bin_path=str(tmp_path)) == str(tmp_path / "missing.so")

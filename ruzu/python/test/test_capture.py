"""Graph capture from Python: the capture slot, conditionals on every path, saving and loading."""

import numpy as np
import pytest

import ruzu as rz
import ruzu_test_kernels


def kernel(key):
    return rz.get_kernel(ruzu_test_kernels.module, key)


def test_second_begin_is_refused_on_any_device():
    rz.capture_begin("cpu")
    try:
        for device in ("cpu", "metal:0"):
            with pytest.raises(RuntimeError, match="^Graph capture already in progress$"):
                rz.capture_begin(device)
    finally:
        rz.capture_end("cpu")
    with pytest.raises(NotImplementedError, match="^Saveable \\(APIC\\) graph capture"):
        rz.capture_begin("metal:0", apic=True)
    with pytest.raises(RuntimeError, match="^Must be a CUDA device$"):
        rz.capture_end()


@pytest.mark.parametrize("device", ["cpu", "metal:0"])
def test_conditionals_outside_a_capture_run_now_with_the_keywords(device):
    counter = rz.full(1, 3, dtype=rz.int32, device=device)
    seen = []

    def body(step):
        seen.append(step)
        rz.launch(kernel("count_down"), 1, inputs=[counter], device=device)

    rz.capture_while(counter, body, step=2)
    assert seen == [2, 2, 2]
    rz.capture_if(counter, on_true=lambda: seen.append("t"), on_false=lambda **kw: seen.append(kw))
    assert seen[-1] == {}
    with pytest.raises(TypeError, match="^on_false must be a Callable or a Graph$"):
        rz.capture_if(counter, on_true=None, on_false=3)
    rz.capture_if(counter, on_true=3)  # the branch not taken is never looked at
    with pytest.raises(TypeError, match="^Condition must be a Ruzu array of int32"):
        rz.capture_if(rz.zeros(1, device=device), on_true=lambda: None)


def test_cpu_capture_records_both_branches_and_the_loop_once():
    flag = rz.full(1, 1, dtype=rz.int32)
    counter = rz.full(1, 0, dtype=rz.int32)
    one, out = rz.full(1, 1.0), rz.zeros(1)
    calls = []
    with rz.ScopedCapture(apic=True) as capture:
        rz.capture_if(flag,
                      on_true=lambda: (calls.append("t"),
                                       rz.launch(kernel("saxpy"), 1, inputs=[1.0, one, out])),
                      on_false=lambda: (calls.append("f"),
                                        rz.launch(kernel("saxpy"), 1, inputs=[100.0, one, out])))
        rz.capture_while(counter, lambda: (calls.append("w"),
                                           rz.launch(kernel("saxpy"), 1, inputs=[10.0, one, out]),
                                           rz.launch(kernel("count_down"), 1, inputs=[counter])))
        with pytest.raises(TypeError, match="^branch must be a Callable$"):
            rz.capture_if(flag, on_true=3)
    graph = capture.graph
    assert calls == ["t", "f", "w"] and out.numpy()[0] == 0.0
    counter.fill_(2)
    rz.capture_launch(graph)
    assert out.numpy()[0] == 21.0
    flag.fill_(0)
    rz.capture_launch(graph)
    assert out.numpy()[0] == 121.0


def test_saved_graph_loads_back_and_replays_like_the_live_launches(tmp_path):
    x = rz.array(np.linspace(-1, 1, 5, dtype=np.float32))
    y = rz.array(np.full(5, 0.25, dtype=np.float32))
    rz.capture_begin("cpu", apic=True)
    rz.launch(kernel("saxpy"), 5, inputs=[0.3, x, y])
    graph = rz.capture_end("cpu")
    rz.capture_save(graph, str(tmp_path / "period"), inputs={"x": x}, outputs={"y": y})
    assert (tmp_path / "period.rzg").is_file() and (tmp_path / "period_modules").is_dir()
    loaded = rz.capture_load(str(tmp_path / "period.rzg"))
    assert loaded.params == {"x": {"size": 20}, "y": {"size": 20}}
    rz.launch(kernel("saxpy"), 5, inputs=[0.3, x, y])  # live
    rz.capture_launch(loaded)
    replayed = rz.zeros(5)
    loaded.get_param("y", replayed)
    assert replayed.numpy().tobytes() == y.numpy().tobytes()
    with pytest.raises(RuntimeError, match="^Graph was not captured with apic=True"):
        rz.capture_begin("cpu")
        rz.capture_save(rz.capture_end("cpu"), str(tmp_path / "other"))


def test_paused_capture_resumes_into_the_same_graph():
    x, y = rz.full(1, 1.0), rz.zeros(1)
    rz.capture_begin("cpu")
    graph = rz.capture_pause("cpu")
    rz.launch(kernel("saxpy"), 1, inputs=[5.0, x, y])  # runs now
    rz.capture_resume(graph)
    rz.launch(kernel("saxpy"), 1, inputs=[1.0, x, y])
    assert rz.capture_end("cpu") is graph
    rz.capture_launch(graph)
    assert y.numpy()[0] == 6.0
    with pytest.raises(RuntimeError, match="^CPU graph capture is not paused$"):
        rz.capture_resume(graph)


def test_compiled_modules_load_their_kernels_from_the_registry():
    from ruzu._src import context

    module = context.get_module(ruzu_test_kernels.module)
    exec_cpu = module.load("cpu", 1)
    assert exec_cpu.static and exec_cpu.block_dim == 1
    assert module.load("cpu", 1) is exec_cpu
    saxpy = kernel("saxpy")
    hooks = exec_cpu.get_kernel_hooks(saxpy)
    assert hooks.forward != 0 and hooks.backward is not None
    assert exec_cpu.get_kernel_mangled_name(saxpy) == saxpy.get_mangled_name()
    exec_metal = module.load("metal:0")
    assert exec_metal.block_dim == 256
    assert (exec_metal.metal_unsupported, exec_metal.metal_backward_unsupported) == ({}, set())
    assert exec_metal.metal_backward_error is None
    assert module.load("cpu", 64).module_hash == module.get_module_hash(64)
    assert module.get_module_identifier() == "rz_ruzu.test_" + module.get_module_hash().hex()[:7]
    with pytest.raises(RuntimeError, match=r"^This Yarvel app requires a precompiled kernel variant\.$"):
        context.get_module("ruzu.nothing").load("cpu")


def test_saved_graph_loads_from_bytes(tmp_path):
    x, y = rz.full(3, 2.0), rz.full(3, 1.0)
    with rz.ScopedCapture(apic=True) as capture:
        rz.launch(kernel("saxpy"), 3, inputs=[4.0, x, y])
    rz.capture_save(capture.graph, str(tmp_path / "bytes"), outputs={"y": y})
    data = (tmp_path / "bytes.rzg").read_bytes()
    loaded = rz.capture_load_from_bytes(memoryview(data), modules={})
    rz.capture_launch(loaded)
    out = rz.zeros(3)
    loaded.get_param("y", out)
    assert out.numpy().tolist() == [9.0, 9.0, 9.0]
    with pytest.raises(TypeError, match="^modules must be a mapping from filename to bytes, got list$"):
        rz.capture_load_from_bytes(data, modules=[])
    with pytest.raises(TypeError, match="^data must be a bytes-like object, got str$"):
        rz.capture_load_from_bytes("graph")
    with pytest.raises(RuntimeError, match="^Failed to load APIC graph from bytes: "):
        rz.capture_load_from_bytes(b"not a graph")


def test_api_capture_recorder_collects_regions_modules_and_kernels():
    from ruzu._src.apic import types as apic_types
    from ruzu._src.apic.capture import APICapture

    x, y, untouched = rz.full(4, 1.0), rz.zeros(4), rz.zeros(4)
    recorder = APICapture(rz.get_device("cpu"), None, apic_savable=True)
    assert recorder.device == rz.get_device("cpu") and recorder.apic_state != 0
    recorder.begin_recording()
    try:
        with pytest.raises(RuntimeError, match="^Graph capture already in progress$"):
            rz.capture_begin("cpu")
        rz.launch(kernel("saxpy"), 4, inputs=[2.0, x, y])
    finally:
        recorder.end_recording()
    assert y.numpy().tolist() == [0.0] * 4  # recorded, not run
    region, offset = recorder.track_array(y)
    assert region > 0 and offset == 0 and recorder.get_region_id(y) == region
    assert recorder.track_array(untouched)[0] < 0
    entry = recorder._regions[region]
    assert entry[0] == region and entry[2] >= y.capacity
    assert recorder._transient_regions == set()
    assert recorder.collect_region_mesh_ids(region, entry[1], entry[2]) == []
    with pytest.raises(ValueError, match="holds no region 999"):
        recorder.collect_region_mesh_ids(999, entry[1], entry[2])
    (module,) = recorder.collected_modules.values()
    (record,) = recorder.collected_kernels.values()
    assert record.kernel_key == "saxpy" and record.module_hash in recorder.collected_modules
    assert module.module_name == ruzu_test_kernels.module
    assert record.forward_name.startswith("saxpy_") and record.forward_name.endswith("_cpu_forward")
    assert recorder.collected_mesh_ids == set()
    recorder.begin_recording()  # resumes into the same recording
    rz.launch(kernel("saxpy"), 4, inputs=[2.0, y, x])
    recorder.end_recording()
    assert recorder.get_region_id(x) > 0
    recorder.destroy()
    recorder.destroy()
    assert recorder.apic_state == 0
    with pytest.raises(RuntimeError, match="^APICapture was destroyed$"):
        recorder.begin_recording()
    assert (apic_types.APIC_OP_IF, apic_types.APIC_OP_WHILE) == (7, 8)
    suffixes = {apic_types.APIC_CUDA_ARCH_SUFFIX_NONE, apic_types.APIC_CUDA_ARCH_SUFFIX_A,
                apic_types.APIC_CUDA_ARCH_SUFFIX_F}
    assert len(suffixes) == 3
    import ctypes
    assert ctypes.sizeof(apic_types.APICCudaCompileRecipe()) == 16
    assert [f[0] for f in apic_types.APICModuleBytes._fields_] == ["filename", "data", "size"]

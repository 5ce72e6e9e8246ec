"""Launch arguments of every kind, their refusals, and re-launchable launch commands."""

import warnings

import numpy as np
import pytest

import ruzu as rz
import ruzu_test_kernels  # noqa: F401  (registers the "ruzu.test" kernels)


def kernel(key):
    return rz.get_kernel(ruzu_test_kernels.module, key)


def test_launch_takes_its_parameters_in_order():
    x, y = rz.full(2, 1.0), rz.zeros(2)
    rz.launch(kernel("saxpy"), 2, [2.0, x, y], [], [], [], "metal:0", None, False, True, False, 0, None)
    assert y.numpy().tolist() == [2.0, 2.0]


def test_numpy_arrays_pass_as_arrays_over_their_memory():
    out = np.zeros(3, dtype=np.float32)
    rz.launch(kernel("saxpy"), 3, inputs=[2.0, np.ones(3, dtype=np.float32), out])
    assert out.tolist() == [2.0] * 3


def test_vector_values_from_vectors_sequences_and_numpy_scalars(capfd):
    out = rz.zeros(2, dtype="vec3f")
    rz.launch(kernel("shift"), 2, inputs=[rz.vec3(1, 2, 3), out])
    rz.launch(kernel("shift"), 2, inputs=[[1, 1, 1], out])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rz.launch(kernel("shift"), 2, inputs=[np.float32(0.5), out])
    assert out.numpy().tolist() == [[2.5, 3.5, 4.5]] * 2
    text = capfd.readouterr().err + "".join(str(w.message) for w in caught)
    assert ("Implicit conversion from a value of type `float32` to the composite type `vec3f` for "
            "kernel parameter 'd' is deprecated. Construct the value explicitly, e.g.: `vec3f(...)`."
            ) in text


def test_booleans_and_64_bit_ids():
    ids = rz.zeros(2, dtype="uint64")
    rz.launch(kernel("pick_id"), 2, inputs=[True, 2**63 + 5, ids])
    assert ids.numpy().tolist() == [2**63 + 5] * 2
    rz.launch(kernel("pick_id"), 2, inputs=[False, 7, ids])
    assert ids.numpy().tolist() == [0, 0]


def pack_error(key, inputs):
    with pytest.raises((RuntimeError, ValueError)) as info:
        rz.launch(kernel(key), 2, inputs=inputs, record_cmd=True)
    return info


@pytest.mark.parametrize(
    "key, inputs, kind, message, cause",
    [
        ("shift", [1.0, None], RuntimeError,
         "Error launching kernel 'shift', argument 'd' expects vec3f but got a single value of type "
         "float. Construct the value explicitly, e.g.: vec3f(...).", None),
        ("shift", [None, None], ValueError, "Failed to convert argument for param d to vec3f",
         TypeError),
        ("saxpy", ["2", None, None], RuntimeError,
         "Error launching kernel, unable to pack kernel parameter type <class 'str'> for param a, "
         "expected <class 'ruzu._src.types.float32'>", TypeError),
        ("saxpy", [None, None, None], RuntimeError,
         "Error launching kernel, unable to pack kernel parameter type <class 'NoneType'> for param "
         "a, expected <class 'ruzu._src.types.float32'>", TypeError),
        ("pick_id", [True, 1.5, None], RuntimeError,
         "Error launching kernel, unable to pack kernel parameter type <class 'float'> for param "
         "id, expected <class 'ruzu._src.types.uint64'>", TypeError),
        ("saxpy", [1.0, [1.0, 2.0], None], RuntimeError,
         "Error launching kernel 'saxpy', argument 'x' expects an array of type array(ndim=1, "
         "dtype=float32), but passed value has type list.", None),
        ("saxpy", [1.0, np.ones(2), None], RuntimeError,
         "Error launching kernel 'saxpy', argument 'x' expects an array with dtype=float32 but "
         "passed array has dtype=float64.", None),
    ],
)
def test_refused_arguments(key, inputs, kind, message, cause):
    info = pack_error(key, inputs)
    assert info.type is kind and str(info.value) == message
    assert (info.value.__cause__ is None) if cause is None else isinstance(info.value.__cause__, cause)


def test_adjoint_values_may_be_none():
    x, y = rz.full(2, 1.0), rz.zeros(2)
    adj_x, adj_y = rz.zeros(2), rz.full(2, 1.0)
    rz.launch(kernel("saxpy"), 2, inputs=[3.0, x, y], adj_inputs=[None, adj_x, adj_y], adjoint=True)
    assert adj_x.numpy().tolist() == [3.0, 3.0]


def test_launch_command_relaunches_with_new_arguments_and_grid():
    x, y = rz.full(3, 1.0), rz.zeros(3)
    command = rz.launch(kernel("scale"), 3, inputs=[3.0, x, y], record_cmd=True)
    assert y.numpy().tolist() == [0.0] * 3  # recorded, not run
    assert (command.kernel.key, command.device.alias, command.block_dim, command.adjoint) == (
        "scale", "cpu", 1, False)
    command.launch()
    assert y.numpy().tolist() == [3.0] * 3
    command.set_param_by_name("a", 5.0)
    command.set_dim(2)
    y.zero_()
    command.launch()
    assert y.numpy().tolist() == [5.0, 5.0, 0.0]
    with pytest.raises(RuntimeError, match="^Argument 'q' not found in kernel 'scale'$"):
        command.set_param_by_name("q", 1.0)
    with pytest.raises(RuntimeError, match="argument index 7 is out of range for 3 arguments"):
        command.set_param_at_index(7, 1.0)
    assert rz.launch(kernel("scale"), 0, inputs=[3.0, x, y], record_cmd=True) is None


def test_launch_command_built_directly_starts_from_zeros():
    x, y = rz.full(3, 2.0, device="metal:0"), rz.zeros(3, device="metal:0")
    command = rz.Launch(kernel("scale"), "metal:0")
    command.launch()  # an empty grid runs nothing
    command.set_params([4.0, x, y])
    command.set_dim(3)
    command.launch()
    assert y.numpy().tolist() == [8.0] * 3


def test_launch_verification_warns_on_a_write_after_a_read(capfd, monkeypatch):
    monkeypatch.setattr(rz.config, "verify_autograd_array_access", True)
    x, y, z = rz.full(2, 1.0), rz.zeros(2), rz.zeros(2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rz.launch(kernel("scale"), 2, inputs=[1.0, y, z])  # reads y
        rz.launch(kernel("scale"), 2, inputs=[1.0, x, y])  # writes y
    text = capfd.readouterr().err + "".join(str(w.message) for w in caught)
    assert "passed to argument out in kernel scale at " in text
    assert "is being written to but has already been read from in a previous launch." in text


def test_indexed_arrays_pass_for_indexed_parameters_only():
    source = rz.array(data=[10.0, 11.0, 12.0, 13.0], dtype=rz.float32)
    src = rz.indexedarray(source, [rz.array(data=[3, 1], dtype=rz.int32)])
    out = rz.zeros(2)
    rz.launch(kernel("gather"), 2, inputs=[src, out])
    assert out.numpy().tolist() == [13.0, 11.0]
    with pytest.raises(RuntimeError, match="argument 'x' expects an array of type array"):
        rz.launch(kernel("saxpy"), 2, inputs=[1.0, src, out])
    with pytest.raises(RuntimeError, match="argument 'src' expects an array of type indexedarray"):
        rz.launch(kernel("gather"), 2, inputs=[source, out])


def test_access_mode_setting_is_read_at_every_launch(monkeypatch):
    x, y = rz.full(2, 1.0, device="cpu"), rz.zeros(2, device="metal:0")
    monkeypatch.setattr(rz.config, "launch_array_access_mode", rz.config.LaunchArrayAccessMode.STRICT)
    with pytest.raises(RuntimeError, match="LaunchArrayAccessMode.STRICT requires every Ruzu array"):
        rz.launch(kernel("scale"), 2, inputs=[1.0, x, y], device="metal:0")
    monkeypatch.setattr(rz.config, "launch_array_access_mode", rz.config.LaunchArrayAccessMode.RELAXED)
    rz.launch(kernel("scale"), 2, inputs=[1.0, x, y], device="metal:0")
    assert y.numpy().tolist() == [1.0, 1.0]


def test_launch_command_attributes_change_the_next_launch():
    x, y = rz.full(2, 1.0), rz.zeros(2)
    command = rz.Launch(kernel("saxpy"), "cpu", max_blocks=4, block_dim=1)
    assert (command.max_blocks, command.block_dim, command.adjoint) == (4, 1, False)
    command.max_blocks = 8
    assert command.max_blocks == 8
    assert rz.launch(kernel("saxpy"), 2, inputs=[1.0, x, y], record_cmd=True,
                     max_blocks=3).max_blocks == 3
    command.set_params([2.0, x, y])
    command.set_dim(2)
    command.adjoint = True  # the next launch runs the backward entry
    adj_x, adj_y = rz.zeros(2), rz.full(2, 1.0)
    command.set_param_at_index(1, adj_x, adjoint=True)
    command.set_param_at_index(2, adj_y, adjoint=True)
    command.launch()
    assert adj_x.numpy().tolist() == [2.0, 2.0]
    assert y.numpy().tolist() == [0.0, 0.0]
    command.adjoint = False
    command.launch()
    assert y.numpy().tolist() == [2.0, 2.0]


def test_block_dim_set_on_a_launch_command_reaches_the_kernel(monkeypatch):
    monkeypatch.setattr(rz.config, "enable_cpu_blocks", True)
    out = rz.zeros(4, dtype=rz.vec2i)
    command = rz.launch(kernel("lanes"), 4, inputs=[out], record_cmd=True)
    assert command.block_dim == 1
    command.block_dim = 2
    command.launch()
    assert [list(v) for v in out.list()] == [[0, 2], [1, 2], [0, 2], [1, 2]]


def test_launch_command_takes_no_foreign_parameter_lists():
    with pytest.raises(NotImplementedError, match=r"^Launch\(params=...\) is not supported"):
        rz.Launch(kernel("saxpy"), "cpu", params=[1])


@pytest.mark.parametrize("device, block_dim", [("cpu", 1), ("metal:0", 256)])
def test_launch_command_holds_its_module_and_the_kernels_entry_points(device, block_dim):
    command = rz.Launch(kernel("saxpy"), device)
    assert command.module_exec.block_dim == block_dim
    assert command.module_exec.static == (device == "cpu")
    assert command.hooks.forward != 0 and command.hooks.backward is not None
    assert command.module_exec.get_kernel_mangled_name(kernel("saxpy")) == \
        kernel("saxpy").get_mangled_name()

"""The engine's kernel modules: compiled kernels declared through bind_kernel at import and
launched from Python like any kernel, on cpu and metal:0."""

import math

import numpy as np
import pytest

import ruzu as rz
import yarvel_kernels
import yarvel_limit_kernels
import yarvel_native_kernels as nk
import yarvel_steel_kernels

DEVICES = ["cpu", "metal:0"]
SYMBOL_KEYS = ["access", "backward", "cpu", "dim", "grid_stride", "hash", "metal",
               "metal_backward", "unsupported", "uses_tid"]


@pytest.mark.parametrize("module, name, labels, backward", [
    (yarvel_kernels, "pd_kernel",
     ["joint_q", "joint_qd", "target", "q_index", "qd_index", "kp", "kd", "lim", "joint_f"], True),
    (yarvel_limit_kernels, "guarded_pd_kernel",
     ["joint_q", "joint_qd", "target", "q_index", "qd_index", "kp", "kd", "lim", "lower",
      "upper", "guard", "joint_f"], True),
    (yarvel_steel_kernels, "sphere_witness_at_centre",
     ["count", "shape0", "shape1", "margin0", "margin1", "sphere_centre", "point0", "point1"],
     False),
])
def test_declarations_bind_the_compiled_kernels(module, name, labels, backward):
    kernel = getattr(module, name)
    assert kernel.key == name and kernel.module is nk._module(module.__name__)
    assert [a.label for a in kernel.adj.args] == labels
    symbols = kernel.symbols
    assert list(symbols) == SYMBOL_KEYS
    assert symbols["cpu"] == symbols["metal"] == f"{name}_{symbols['hash'][:8]}"
    assert symbols["backward"] is symbols["metal_backward"] is backward
    assert symbols["access"] == [(False, False)] * len(labels) and symbols["unsupported"] is None
    assert module._yarvel_bind is nk.bind_kernel and module.rz is rz
    hooks = kernel.module.load("cpu").get_kernel_hooks(kernel)
    assert (hooks.backward is not None) is backward


def test_float_and_int_arrays_are_annotated_with_the_host_types():
    types = {a.label: a.type for a in yarvel_kernels.pd_kernel.adj.args}
    assert types["kp"] == str(rz.array(dtype=float))
    assert types["q_index"] == str(rz.array(dtype=int))
    steel = {a.label: a.type for a in yarvel_steel_kernels.rolling_resistance.adj.args}
    assert steel["up"] == str(rz.vec3f) and steel["gap_tol"] == "float32"


def test_the_steel_kernels_share_one_module_hash():
    a, b = yarvel_steel_kernels.sphere_witness_at_centre, yarvel_steel_kernels.rolling_resistance
    assert a.module is b.module
    assert a.module.get_module_hash() != yarvel_kernels.pd_kernel.module.get_module_hash()


def f32(values):
    return np.array(values, dtype=np.float32)


# (kp, kd, target, q, v, lim) -> force; one entry per case, each on its own coordinate and DOF.
PD_CASES = [
    ((100, 10, 1, 0.5, 2, 40), 30),
    ((100, 10, 1, 0.5, 2, 20), 20),
    ((100, 40, 1, 0.5, 2, 20), -20),
    ((100, 10, 1, 0.5, 2, -5), -5),  # a negative limit gives the limit itself
    ((100, 10, 1, math.nan, 2, 40), -40),  # a NaN PD value gives -lim
    ((100, 10, 1, 0.5, 2, math.nan), 30),  # a NaN limit leaves it unclamped
    ((0, 0, 1, 0.5, 2, 40), 0),
]


def pd_arrays(cases, device):
    cols = list(zip(*cases))
    n = len(cases)
    index = rz.array(data=np.arange(n, dtype=np.int32), device=device)
    arrays = [rz.array(data=f32(cols[3]), device=device), rz.array(data=f32(cols[4]), device=device),
              rz.array(data=f32(cols[2]), device=device), index, index,
              rz.array(data=f32(cols[0]), device=device), rz.array(data=f32(cols[1]), device=device),
              rz.array(data=f32(cols[5]), device=device)]
    return arrays


@pytest.mark.parametrize("device", DEVICES)
def test_pd_kernel_forces(device):
    inputs = pd_arrays([c for c, _ in PD_CASES], device)
    joint_f = rz.array(data=f32([99] * (len(PD_CASES) + 1)), device=device)
    rz.launch(yarvel_kernels.pd_kernel, len(PD_CASES), inputs=inputs, outputs=[joint_f],
              device=device)
    np.testing.assert_allclose(joint_f.numpy(), [f for _, f in PD_CASES] + [99], atol=1e-4)


def test_pd_kernel_adjoint_reaches_gains_and_state():
    # Entry 0 is unsaturated (force 30), entry 1 saturated at +lim (20).
    inputs = pd_arrays([PD_CASES[0][0], PD_CASES[1][0]], "cpu")
    joint_f = rz.zeros(2, dtype=float)
    adj = [rz.zeros(2, dtype=a.dtype) for a in inputs] + [rz.array(data=f32([1, 1]))]
    rz.launch(yarvel_kernels.pd_kernel, 2, inputs=inputs + [joint_f], adj_inputs=adj,
              adjoint=True)
    q, qd, target, _, _, kp, kd, lim, g = (a.numpy() for a in adj)
    got = {"kp": kp, "kd": kd, "target": target, "joint_q": q, "joint_qd": qd, "lim": lim}
    want = {"kp": [0.5, 0], "kd": [-2, 0], "target": [100, 0], "joint_q": [-100, 0],
            "joint_qd": [-10, 0], "lim": [0, 1]}
    for name in want:
        np.testing.assert_allclose(got[name], want[name], err_msg=name)
    np.testing.assert_array_equal(g, [1, 1])  # a separate adjoint array is kept


# (target, q, lower, upper, guard) with kp 100, kd 0, lim 40 -> force.
GUARD_CASES = [
    ((0, 0.5, 0.5, 2, 1), 0),  # at the lower limit, pushing below it
    ((1, 0.5, 0.5, 2, 1), 40),  # at the lower limit, pushing back in
    ((1, 0.5, -1, 0.5, 1), 0),  # at the upper limit, pushing above it
    ((0, 0.6, -1, 0.5, 1), -40),  # above the upper limit, pushing back in
    ((0, 0.5, 0.5, 2, 0), -40),  # not guarded
]


@pytest.mark.parametrize("device", DEVICES)
def test_guarded_pd_kernel_stops_pushes_past_the_limits(device):
    pd = [(100, 0, t, q, 0, 40) for (t, q, _, _, _), _ in GUARD_CASES]
    cols = list(zip(*[c for c, _ in GUARD_CASES]))
    guards = [rz.array(data=f32(cols[2]), device=device), rz.array(data=f32(cols[3]), device=device),
              rz.array(data=np.array(cols[4], dtype=np.int32), device=device)]
    joint_f = rz.zeros(len(GUARD_CASES), dtype=float, device=device)
    rz.launch(yarvel_limit_kernels.guarded_pd_kernel, len(GUARD_CASES),
              inputs=pd_arrays(pd, device) + guards, outputs=[joint_f], device=device)
    np.testing.assert_allclose(joint_f.numpy(), [f for _, f in GUARD_CASES], atol=1e-4)


@pytest.mark.parametrize("device", DEVICES)
def test_sphere_witness_moves_deep_points_to_the_centre(device):
    def a(values, dtype):
        return rz.array(data=np.array(values, dtype=np.float32 if dtype != int else np.int32),
                        dtype=dtype, device=device)

    # Slot 0 is half the radius deep, slot 1 just less; slot 2 lies beyond the count.
    point0 = a([[9, 9, 9]] * 3, "vec3f")
    point1 = a([[8, 8, 8]] * 3, "vec3f")
    rz.launch(yarvel_steel_kernels.sphere_witness_at_centre, 3,
              inputs=[a([2], int), a([0, 0, 0], int), a([-1, -1, -1], int),
                      a([0.05, 0.049, 0.05], float), a([0.05, 0.05, 0.05], float),
                      a([[1, 2, 3, 0.1]], "vec4f")],
              outputs=[point0, point1], device=device)
    np.testing.assert_array_equal(point0.numpy(), [[1, 2, 3], [9, 9, 9], [9, 9, 9]])
    np.testing.assert_array_equal(point1.numpy(), [[8, 8, 8]] * 3)


def test_rolling_resistance_slows_a_ball_on_a_floor():
    # One entry (body 0, DOFs 0-5) resting on a static floor shape; inverse inertia 10, rho 0.5,
    # dt 0.01: the rolling speed 2 loses 0.01 * 0.5 * 10 = 0.05.
    def a(values, dtype):
        return rz.array(data=np.array(values, dtype=np.int32 if dtype == int else np.float32),
                        dtype=dtype)

    joint_qd = a([7, 8, 9, 2, 0, 0], float)
    body_qd = a([[4, 5, 6, 2, 0, 0]], "spatial_vectorf")
    rz.launch(yarvel_steel_kernels.rolling_resistance, 1,
              inputs=[a([1], int), a([0], int), a([1], int), a([[0, 0, 0]], "vec3f"),
                      a([[0, 0, 0]], "vec3f"), a([[0, 0, -1]], "vec3f"), a([0], float),
                      a([0], float), a([0, -1], int), a([0, 5], int), a([0], int), a([0], int),
                      a([[0.5, 0, 0]], "vec3f"), a([np.eye(3) * 10], "mat33f"),
                      a([[0, 0, 0, 0, 0, 0, 1]], "transformf"), rz.vec3f(0, 0, 1), 0.01, 0.01],
              outputs=[joint_qd, body_qd])
    np.testing.assert_allclose(joint_qd.numpy(), [7, 8, 9, 1.95, 0, 0], rtol=1e-6)
    np.testing.assert_allclose(body_qd.numpy(), [[4, 5, 6, 1.95, 0, 0]], rtol=1e-6)

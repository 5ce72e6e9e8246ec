"""The CPU worker pool from Python: ruzu.config.cpu_threads and race-free launches."""

import os

import numpy as np
import pytest

import ruzu as rz
import ruzu_test_kernels

N = 300_003  # well above the size from which a launch uses the pool


def saxpy_over(n):
    x = rz.array(data=np.linspace(0.0, 1.0, n, dtype=np.float32))
    y = rz.array(data=np.sin(np.arange(n, dtype=np.float32)))
    before = ruzu_test_kernels.pooled_launches()
    rz.launch(rz.get_kernel("ruzu.test", "saxpy"), n, inputs=[1.75, x, y])
    return y.numpy(), ruzu_test_kernels.pooled_launches() - before


def test_default_is_the_cores_the_process_may_use():
    assert rz.config.cpu_threads == len(os.sched_getaffinity(0))


def test_the_setting_decides_whether_a_launch_uses_the_pool(monkeypatch):
    monkeypatch.setattr(rz.config, "cpu_threads", 1)
    serial, pooled = saxpy_over(N)
    assert pooled == 0
    monkeypatch.setattr(rz.config, "cpu_threads", 4)
    parallel, pooled = saxpy_over(N)
    assert pooled == 1
    assert parallel.tobytes() == serial.tobytes()
    _, pooled = saxpy_over(1000)  # too small to pay for the pool
    assert pooled == 0


@pytest.mark.parametrize("value", [0, -3, True, 2.5, "4"])
def test_refused_thread_counts(value, monkeypatch):
    monkeypatch.setattr(rz.config, "cpu_threads", value)
    with pytest.raises(ValueError) as info:
        saxpy_over(4)
    assert str(info.value) == (
        f"ruzu.config.cpu_threads must be a positive integer, got {value!r}")

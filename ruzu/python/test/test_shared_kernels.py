"""Kernels registered from one header by two extension modules are one kernel."""

import subprocess
import sys

import ruzu as rz
import ruzu_test_kernels
import ruzu_test_kernels_twin


def test_both_modules_load_and_share_one_registered_kernel():
    assert ruzu_test_kernels.saxpy_address == ruzu_test_kernels_twin.saxpy_address
    kernel = rz.get_kernel("ruzu.test", "saxpy")
    assert kernel.get_mangled_name() == "saxpy_" + kernel.hash.hex()[:8]


def test_names_are_the_same_in_another_interpreter():
    script = (
        "import ruzu as rz, ruzu_test_kernels_twin\n"
        "k = rz.get_kernel('ruzu.test', 'saxpy')\n"
        "print(k.get_mangled_name(), k.hash.hex())\n"
    )
    other = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           check=True).stdout.split()
    kernel = rz.get_kernel("ruzu.test", "saxpy")
    assert other == [kernel.get_mangled_name(), kernel.hash.hex()]

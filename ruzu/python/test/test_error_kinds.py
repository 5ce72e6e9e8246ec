"""Each runtime error reaches Python as the exception its callers catch, with its sentence."""

import pytest

import ruzu  # noqa: F401  (maps the runtime's errors)
import ruzu_test_kernels


@pytest.mark.parametrize(
    "kind, python_kind",
    [
        ("RuntimeFailure", RuntimeError),
        ("InvalidValue", ValueError),
        ("WrongType", TypeError),
        ("NotSupported", NotImplementedError),
        ("NotFound", KeyError),
        ("Error", RuntimeError),
    ],
)
def test_each_runtime_error_becomes_its_python_kind(kind, python_kind):
    with pytest.raises(Exception) as info:
        ruzu_test_kernels.throw_error(kind, "what went wrong")
    assert type(info.value) is python_kind
    assert info.value.args == ("what went wrong",)

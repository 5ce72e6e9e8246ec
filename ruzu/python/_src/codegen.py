"""Code-generation records of the Ruzu kernel runtime: variables and struct element types.

Kernels here are compiled C++; these records only describe kernel-side types (native type names,
record layouts) for the type system. Nothing here generates code.
"""

import ctypes
import re

import numpy as np

__all__ = ["RuzuCodegenError", "RuzuCodegenTypeError", "Struct", "StructInstance", "Var", "struct"]


class RuzuCodegenError(RuntimeError):
    """Kernel code that cannot be built."""


class RuzuCodegenTypeError(TypeError):
    """Kernel code that breaks a type rule of the kernel language."""


def _types():
    from ruzu._src import types

    return types


def _native_type_args(params):
    return ",".join(str(p) if isinstance(p, int) else Var.type_to_ctype(p) for p in params)


class Var:
    """A named, typed variable of kernel code."""

    def __init__(self, label, type):  # noqa: A002
        self.label = label
        self.type = type

    def __repr__(self):
        return f"Var({self.label!r}, {_types().type_repr(self.type)})"

    @staticmethod
    def type_to_ctype(t, value_type=False):
        """The native type name of a kernel type, as kernel source spells it."""
        types = _types()
        if isinstance(t, Struct):
            return t.native_name
        if types.is_array(t):
            family = types.concrete_array_type(t).__name__
            return f"rz::{family}_t<{Var.type_to_ctype(t.dtype)}>"
        t = types.type_to_ruzu(t)
        if t is types.bool:
            return "bool"
        generic = getattr(t, "_rz_generic_type_str_", None)
        if generic is not None:
            return f"rz::{generic}<{_native_type_args(t._rz_type_params_)}>"
        native = getattr(t, "_rz_native_name_", None)
        if native is not None:
            return f"rz::{native}"
        name = getattr(t, "__name__", None)
        if name is None:
            raise TypeError(f"Unrecognized type '{t}'")
        return f"rz::{name}"


def _field_ctype(t):
    """The ctypes layout of one struct field."""
    types = _types()
    if isinstance(t, Struct):
        return t.ctype
    t = types.type_to_ruzu(t)
    if hasattr(t, "_rz_scalar_type_"):
        return t._rz_scalar_type_._type_ * t._length_
    if hasattr(t, "_type_"):
        return t._type_
    raise TypeError(f"Struct field type '{types.type_repr(t)}' is not a kernel value type")


class StructInstance:
    """Base of the instances of a struct type: one Python value per field."""

    _cls = None

    def __init__(self, **fields):
        layout = type(self)._cls
        for name, field_type in layout.fields.items():
            value = fields.pop(name) if name in fields else _default_value(field_type)
            object.__setattr__(self, name, value)
        if fields:
            raise TypeError(f"Unknown fields of struct {layout.key}: {', '.join(fields)}")

    def __ctype__(self):
        """The native record of this value."""
        layout = type(self)._cls
        record = layout.ctype()
        base = ctypes.addressof(record)
        for name, field_type in layout.fields.items():
            _store_field(record, base, name, field_type, getattr(self, name))
        return record

    def __repr__(self):
        layout = type(self)._cls
        items = ", ".join(f"{name}={getattr(self, name)!r}" for name in layout.fields)
        return f"{layout.key}({items})"


def _default_value(t):
    if isinstance(t, Struct):
        return t()
    t = _types().type_to_ruzu(t)
    if hasattr(t, "_rz_scalar_type_"):
        return t()
    return 0


def _store_field(record, base, name, field_type, value):
    field = getattr(type(record), name)
    if isinstance(field_type, Struct):
        nested = value.__ctype__()  # kept alive until copied
        ctypes.memmove(base + field.offset, ctypes.addressof(nested), field.size)
        return
    t = _types().type_to_ruzu(field_type)
    if hasattr(t, "_rz_scalar_type_"):
        value = value if isinstance(value, t) else t(value)
        ctypes.memmove(base + field.offset, value.address, field.size)
        return
    if isinstance(value, _types().scalar_types):
        value = value.value
    if t is _types().float16:
        value = _types().float_to_half_bits(value)
    elif t is _types().bfloat16:
        value = _types().float_to_bfloat16_bits(value)
    setattr(record, name, value)


def _load_field(address, field_type):
    if isinstance(field_type, Struct):
        return field_type.from_ptr(address)
    types = _types()
    t = types.type_to_ruzu(field_type)
    if hasattr(t, "_rz_scalar_type_"):
        return t.from_ptr(address)
    value = t._type_.from_address(address).value
    if t is types.float16:
        return types.half_bits_to_float(value)
    if t is types.bfloat16:
        return types.bfloat16_bits_to_float(value)
    return value


class Struct:
    """A struct element type: a record of named kernel-typed fields."""

    def __init__(self, key, cls):
        self.key = key
        self.native_name = re.sub(r"\W", "_", key)
        self.fields = dict(getattr(cls, "__annotations__", {}))
        self.ctype = type(
            self.native_name,
            (ctypes.Structure,),
            {"_fields_": [(name, _field_ctype(t)) for name, t in self.fields.items()]},
        )
        self.cls = type(
            cls.__name__,
            (cls, StructInstance),
            {"__qualname__": cls.__qualname__, "__module__": cls.__module__, "_cls": self},
        )
        self.vars = {name: Var(name, t) for name, t in self.fields.items()}

    def __call__(self, **fields):
        return self.cls(**fields)

    def numpy_dtype(self):
        """The NumPy structured type of the record."""
        return np.dtype(self.ctype)

    def from_ptr(self, ptr):
        """A value copied from the record at address ``ptr``."""
        values = {
            name: _load_field(ptr + getattr(self.ctype, name).offset, t)
            for name, t in self.fields.items()
        }
        return self.cls(**values)

    def __repr__(self):
        return f"<struct {self.key}>"


def struct(c):
    """Declare a struct element type from a class with annotated fields."""
    return Struct(c.__qualname__, c)

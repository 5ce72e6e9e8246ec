"""Record codes and native records shared with the graph recorder and replayer."""
import ctypes

from ruzu._src.context import _APIC_CODES

APIC_OP_IF = _APIC_CODES["APIC_OP_IF"]
APIC_OP_WHILE = _APIC_CODES["APIC_OP_WHILE"]
APIC_CUDA_ARCH_SUFFIX_NONE = _APIC_CODES["APIC_CUDA_ARCH_SUFFIX_NONE"]
APIC_CUDA_ARCH_SUFFIX_A = _APIC_CODES["APIC_CUDA_ARCH_SUFFIX_A"]
APIC_CUDA_ARCH_SUFFIX_F = _APIC_CODES["APIC_CUDA_ARCH_SUFFIX_F"]
APIC_CUDA_BINARY_NONE = _APIC_CODES["APIC_CUDA_BINARY_NONE"]
APIC_CUDA_BINARY_PTX = _APIC_CODES["APIC_CUDA_BINARY_PTX"]
APIC_CUDA_BINARY_CUBIN = _APIC_CODES["APIC_CUDA_BINARY_CUBIN"]
APIC_CUDA_FALLBACK_AVAILABLE = _APIC_CODES["APIC_CUDA_FALLBACK_AVAILABLE"]
APIC_CUDA_FALLBACK_SOURCE_UNAVAILABLE = _APIC_CODES["APIC_CUDA_FALLBACK_SOURCE_UNAVAILABLE"]


class APICCudaCompileRecipe(ctypes.Structure):
    """Compile options of a GPU module: seven one-byte codes, then zeros."""

    _fields_ = [
        ("debug", ctypes.c_uint8),
        ("verify_fp", ctypes.c_uint8),
        ("fast_math", ctypes.c_uint8),
        ("fuse_fp", ctypes.c_uint8),
        ("lineinfo", ctypes.c_uint8),
        ("optimization_level", ctypes.c_uint8),
        ("arch_suffix", ctypes.c_uint8),
        ("_reserved", ctypes.c_uint8 * (_APIC_CODES["recipe_size"] - 7)),
    ]


class APICModuleBytes(ctypes.Structure):
    """One module file given by its bytes: name, data and size."""

    _fields_ = [("filename", ctypes.c_char_p), ("data", ctypes.c_void_p), ("size", ctypes.c_size_t)]

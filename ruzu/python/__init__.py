"""The Ruzu kernel runtime: devices, arrays, copies and kernel launches."""

from ruzu._src.context import Array as Array
from ruzu._src.context import Device as Device
from ruzu._src.context import Kernel as Kernel
from ruzu._src.context import Launch as Launch
from ruzu._src.context import ScopedDevice as ScopedDevice
from ruzu._src.context import array as array
from ruzu._src.context import array1d as array1d
from ruzu._src.context import array2d as array2d
from ruzu._src.context import array3d as array3d
from ruzu._src.context import array4d as array4d
from ruzu._src.context import can_access as can_access
from ruzu._src.context import clone as clone
from ruzu._src.context import copy as copy
from ruzu._src.context import empty as empty
from ruzu._src.context import empty_like as empty_like
from ruzu._src.context import fixedarray as fixedarray
from ruzu._src.context import from_ipc_handle as from_ipc_handle
from ruzu._src.context import from_numpy as from_numpy
from ruzu._src.context import from_ptr as from_ptr
from ruzu._src.context import full as full
from ruzu._src.context import get_device as get_device
from ruzu._src.context import get_devices as get_devices
from ruzu._src.context import get_kernel as get_kernel
from ruzu._src.context import get_preferred_device as get_preferred_device
from ruzu._src.context import indexedarray as indexedarray
from ruzu._src.context import indexedarray1d as indexedarray1d
from ruzu._src.context import indexedarray2d as indexedarray2d
from ruzu._src.context import indexedarray3d as indexedarray3d
from ruzu._src.context import indexedarray4d as indexedarray4d
from ruzu._src.context import launch as launch
from ruzu._src.context import launch_tiled as launch_tiled
from ruzu._src.context import ones as ones
from ruzu._src.context import set_device as set_device
from ruzu._src.context import synchronize as synchronize
from ruzu._src.context import synchronize_device as synchronize_device
from ruzu._src.context import zeros as zeros
from ruzu._src.context import zeros_like as zeros_like

# Streams and events, memory pools and peer access, OpenGL buffers, the runtime's start, versions
# and reports.
from ruzu._src.context import Event as Event
from ruzu._src.context import RegisteredGLBuffer as RegisteredGLBuffer
from ruzu._src.context import Stream as Stream
from ruzu import config as config
from ruzu._src.context import event_from_ipc_handle as event_from_ipc_handle
from ruzu._src.context import get_cuda_driver_version as get_cuda_driver_version
from ruzu._src.context import get_cuda_toolkit_version as get_cuda_toolkit_version
from ruzu._src.context import get_event_elapsed_time as get_event_elapsed_time
from ruzu._src.context import get_host_compiler_version as get_host_compiler_version
from ruzu._src.context import get_libmathdx_version as get_libmathdx_version
from ruzu._src.context import get_llvm_version as get_llvm_version
from ruzu._src.context import get_mempool_release_threshold as get_mempool_release_threshold
from ruzu._src.context import get_mempool_used_mem_current as get_mempool_used_mem_current
from ruzu._src.context import get_mempool_used_mem_high as get_mempool_used_mem_high
from ruzu._src.context import get_nanovdb_version as get_nanovdb_version
from ruzu._src.context import get_nvrtc_version as get_nvrtc_version
from ruzu._src.context import get_ruzu_clang_version as get_ruzu_clang_version
from ruzu._src.context import get_ruzu_version as get_ruzu_version
from ruzu._src.context import get_stream as get_stream
from ruzu._src.context import init as init
from ruzu._src.context import is_mempool_access_enabled as is_mempool_access_enabled
from ruzu._src.context import is_mempool_access_supported as is_mempool_access_supported
from ruzu._src.context import is_mempool_enabled as is_mempool_enabled
from ruzu._src.context import is_mempool_supported as is_mempool_supported
from ruzu._src.context import is_peer_access_enabled as is_peer_access_enabled
from ruzu._src.context import is_peer_access_supported as is_peer_access_supported
from ruzu._src.context import map_cuda_device as map_cuda_device
from ruzu._src.context import print_diagnostics as print_diagnostics
from ruzu._src.context import print_memory_report as print_memory_report
from ruzu._src.context import record_event as record_event
from ruzu._src.context import set_cuda_allocator as set_cuda_allocator
from ruzu._src.context import set_device_allocator as set_device_allocator
from ruzu._src.context import set_mempool_access_enabled as set_mempool_access_enabled
from ruzu._src.context import set_mempool_enabled as set_mempool_enabled
from ruzu._src.context import set_mempool_release_threshold as set_mempool_release_threshold
from ruzu._src.context import set_peer_access_enabled as set_peer_access_enabled
from ruzu._src.context import set_stream as set_stream
from ruzu._src.context import unmap_cuda_device as unmap_cuda_device
from ruzu._src.context import wait_event as wait_event
from ruzu._src.context import wait_stream as wait_stream

# Graph capture, replay, saving and loading.
from ruzu._src.context import Graph as Graph
from ruzu._src.context import ModuleExec as ModuleExec
from ruzu._src.context import ScopedCapture as ScopedCapture
from ruzu._src.context import capture_begin as capture_begin
from ruzu._src.context import capture_end as capture_end
from ruzu._src.context import capture_if as capture_if
from ruzu._src.context import capture_launch as capture_launch
from ruzu._src.context import capture_load as capture_load
from ruzu._src.context import capture_load_from_bytes as capture_load_from_bytes
from ruzu._src.context import capture_pause as capture_pause
from ruzu._src.context import capture_resume as capture_resume
from ruzu._src.context import capture_save as capture_save
from ruzu._src.context import capture_while as capture_while

# Element-wise mapping and its built-in functions, behind the array operators.
from ruzu._src.context import add as add
from ruzu._src.context import div as div
from ruzu._src.context import floordiv as floordiv
from ruzu._src.context import map as map  # noqa: A004
from ruzu._src.context import mod as mod
from ruzu._src.context import mul as mul
from ruzu._src.context import neg as neg
from ruzu._src.context import pos as pos
from ruzu._src.context import pow as pow  # noqa: A004
from ruzu._src.context import sub as sub

# The value types and the type catalogue (vec3, mat33, quatf, float16, ...).
from ruzu._src import types as types

# The type codes, signatures and template matching work on the kernel type model of the geometry
# library, which the types module sits below; the types module names them, and the runtime's
# array class and hash grid complete its catalogue.
from ruzu._src import geometry as _geometry

for _name in ("get_type_code", "get_signature", "is_generic_signature", "type_matches_template"):
    setattr(types, _name, getattr(_geometry, _name))
del _name
types.HashGrid = _geometry.HashGrid
types.__test__ = {"array.fill_ (line 4597)": array.fill_.__doc__}

from ruzu._src.types import *  # noqa: E402,F401,F403

# Geometry handles.
from ruzu._src.geometry import Bvh as Bvh
from ruzu._src.geometry import BvhConstructor as BvhConstructor
from ruzu._src.geometry import HashGrid as HashGrid
from ruzu._src.geometry import Mesh as Mesh
from ruzu._src.geometry import Volume as Volume

# Kernel and function declarations, built-in and API registration, kernel modules.
from ruzu._src.context import DeclaredKernel as DeclaredKernel
from ruzu._src.context import Function as Function
from ruzu._src.context import Module as Module
from ruzu._src.context import ModuleBuildOptions as ModuleBuildOptions
from ruzu._src.context import add_builtin as add_builtin
from ruzu._src.context import func as func
from ruzu._src.context import func_grad as func_grad
from ruzu._src.context import func_native as func_native
from ruzu._src.context import func_replay as func_replay
from ruzu._src.context import get_module as get_module
from ruzu._src.context import grad as grad
from ruzu._src.context import kernel as kernel
from ruzu._src.context import overload as overload
from ruzu._src.context import register_api_function as register_api_function
from ruzu._src.context import set_module_options as set_module_options
from ruzu._src.context import struct as struct

# The exported built-ins, callable from the host, under their keys where no other name is taken.
from ruzu._src import context as _context  # noqa: E402

for _name, _function in _context._builtin_functions().items():
    if _name not in globals():
        globals()[_name] = _function
del _name, _function

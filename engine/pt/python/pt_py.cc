// yarvel_pt: training checkpoint conversion for the engine's callers. Values cross the boundary
// as plain Python objects and NumPy arrays; the logic lives in the pt library.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <unordered_map>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "onnx/errors.h"
#include "pt/actor.h"
#include "pt/checkpoint.h"
#include "pt/constants.h"
#include "pt/convert.h"
#include "pt/errors.h"
#include "pt/identify.h"
#include "pt/onnx_summary.h"
#include "pt/onnx_writer.h"
#include "pt/protobuf_writer.h"
#include "pt/regex.h"
#include "pt/robots.h"
#include "pt/settings.h"
#include "pt/tables.h"
#include "pt/unpickler.h"
#include "pt/yaml_text.h"
#include "pt/yaml_writers.h"

namespace py = pybind11;
namespace pt = yarvel::engine::pt;

namespace {

// How deep caller-made containers are looked into; every reader here stops well before.
constexpr int kMaxInputDepth = 32;

// The Python-side value of a StorageType node: it carries the storage class name and nothing else.
// The module registers it as _StorageType, and ToPython creates one through
// classes().storage_type.
struct StorageTypeObject {
  std::string name;
};

// Python classes and functions that the two converters create or test against. The module's init
// function fills them in, so neither converter may run before the init function is done.
struct Classes {
  py::object ordered_dict, verified, export_state, storage_type, rebuild_parameter;
};
// Allocated once and never deleted. A plain static object would drop its Python references at
// process exit, when the interpreter may already be gone.
Classes& classes() {
  static Classes* c = new Classes();
  return *c;
}

// The little-endian NumPy type for an element type, for example "<f" for Float32. The type
// character is used rather than the kind, because float32 and float64 share the kind "f".
py::dtype numpy_dtype(pt::DType d) {
  return py::dtype(std::string("<") + py::dtype(pt::dtype_name(d)).char_());
}

// Copies the tensor into a new array that owns its memory, so the result outlives the node. The
// copy length comes from t.data, so data must hold exactly the bytes that shape and dtype imply.
py::object array_of(const pt::Tensor& t) {
  py::array out(py::dtype(pt::dtype_name(t.dtype)), t.shape);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!t.data.empty()) std::memcpy(out.mutable_data(), t.data.data(), t.data.size());
  return out;
}

// Turns one tree of nodes into Python objects. Containers are looked up by node address, so a list
// stored twice stays one Python list and a cycle closes on itself. Use a new instance for each
// conversion and keep the nodes alive meanwhile, since the table holds bare addresses.
class ToPython {
 public:
  // Works in two steps: the first switch returns scalars, arrays and class references at once;
  // what is left is a container, which is looked up in done_ before it is built.
  py::object operator()(const pt::Value& v) {
    const pt::Node& n = *v;
    switch (n.kind) {
      case pt::Kind::None:
        return py::none();
      case pt::Kind::Bool:
        return py::bool_(n.boolean);
      case pt::Kind::Int:
        return py::int_(n.integer);
      case pt::Kind::BigInt:
        // The text holds little-endian two's complement, which int.from_bytes reads with
        // signed=True. For example, eight zero bytes followed by 0x01 give 2**64, one more than an
        // unsigned 64-bit integer can hold.
        return py::module_::import("builtins")
            .attr("int")
            .attr("from_bytes")(py::bytes(n.text), "little", py::arg("signed") = true);
      case pt::Kind::Float:
        return py::float_(n.real);
      case pt::Kind::Str:
        return py::str(n.text);
      case pt::Kind::Bytes:
        return py::bytes(n.text);
      case pt::Kind::Tensor:
      case pt::Kind::Storage:
        return remember(v, array_of(*n.tensor));
      case pt::Kind::StorageType:
        return remember(v, classes().storage_type(n.text));
      case pt::Kind::Callable:
        // A callable that survives as data becomes its Python counterpart. RebuildTensor has no
        // counterpart in classes(), so it comes out as None.
        switch (n.callable) {
          case pt::Callable::OrderedDict:
            return classes().ordered_dict;
          case pt::Callable::RebuildParameter:
            return classes().rebuild_parameter;
          case pt::Callable::ExportState:
            return classes().export_state;
          case pt::Callable::RebuildTensor:
            return py::none();
        }
        return py::none();
      default:
        break;
    }
    // This lookup must come before the second switch: for a list that contains itself, it returns
    // the list already under construction instead of recursing without end.
    if (auto it = done_.find(&n); it != done_.end()) return it->second;
    switch (n.kind) {
      case pt::Kind::List: {
        py::list out;
        // Recorded while still empty, so that an item leading back to this list finds it.
        // Recording it after the loop would make a self-containing list recurse forever.
        remember(v, out);
        for (const auto& item : n.items) out.append((*this)(item));
        return out;
      }
      case pt::Kind::Tuple: {
        // A tuple is recorded after it is filled, unlike a list. A path from one of its items back
        // to the tuple therefore ends at a list, dictionary or export holder on the way, as those
        // are recorded before their contents.
        py::tuple out(n.items.size());
        for (std::size_t i = 0; i < n.items.size(); ++i) out[i] = (*this)(n.items[i]);
        return remember(v, out);
      }
      case pt::Kind::Dict: {
        // The verified mark wins over the ordered one, so a dictionary with both becomes a
        // _VerifiedCheckpoint. That class is what _release_recipe and FromPython later test for.
        py::object out = n.verified  ? classes().verified()
                         : n.ordered ? classes().ordered_dict()
                                     : py::dict();
        remember(v, out);
        for (const auto& [k, item] : n.dict.entries()) out[(*this)(k)] = (*this)(item);
        // Instance attributes need a class that accepts them. Both the ordered and the verified
        // class do, while a plain dict would raise AttributeError, so a plain dictionary node must
        // have none.
        for (const auto& [k, item] : n.attributes.entries())
          py::setattr(out, py::str(k->text), (*this)(item));
        return out;
      }
      case pt::Kind::ExportState: {
        // _ExportState is an empty class, so its instances take arbitrary attributes. It is
        // recorded before they are set, because an attribute may lead back to its own holder.
        py::object out = classes().export_state();
        remember(v, out);
        for (const auto& [k, item] : n.attributes.entries())
          py::setattr(out, py::str(k->text), (*this)(item));
        return out;
      }
      default:
        return py::none();
    }
  }

 private:
  // Records the object under the node's address and hands it back, so callers can record and
  // return in one step. emplace leaves an existing entry as it is.
  py::object remember(const pt::Value& v, py::object o) {
    done_.emplace(v.get(), o);
    return o;
  }
  std::unordered_map<const pt::Node*, py::object> done_;
};

// Copies anything NumPy can read as an array into a tensor with contiguous little-endian data.
// ascontiguousarray gives at least one dimension, so a scalar arrives with shape (1,).
pt::Tensor tensor_of(const py::handle& obj) {
  py::module_ np = py::module_::import("numpy");
  py::array a = np.attr("asarray")(obj);
  static const std::pair<const char*, pt::DType> kTypes[] = {
      {"float32", pt::DType::Float32}, {"float64", pt::DType::Float64},
      {"float16", pt::DType::Float16}, {"int64", pt::DType::Int64},
      {"int32", pt::DType::Int32},     {"int16", pt::DType::Int16},
      {"int8", pt::DType::Int8},       {"uint8", pt::DType::UInt8},
      {"bool", pt::DType::Bool}};
  // The type's name says nothing about byte order, so big-endian float32 also matches "float32"
  // here; the conversion below then swaps its bytes.
  const std::string name = py::str(a.dtype().attr("name"));
  // The fallback for a type the table doesn't list: a uint32 array, for example, is converted to
  // float64.
  pt::DType dtype = pt::DType::Float64;
  for (const auto& [n, d] : kTypes)
    if (name == n) dtype = d;
  // Row-major order is needed because the bytes are copied in one block below. A transposed view,
  // whose rows are scattered in memory, is first rewritten row by row.
  py::array c = np.attr("ascontiguousarray")(a, numpy_dtype(dtype));
  pt::Tensor t;
  t.dtype = dtype;
  for (py::ssize_t i = 0; i < c.ndim(); ++i) t.shape.push_back(c.shape(i));
  t.data.resize(static_cast<std::size_t>(c.nbytes()));
  if (!t.data.empty()) std::memcpy(t.data.data(), c.data(), t.data.size());
  return t;
}

// The reverse of ToPython, for checkpoints handed back by Python callers. The converter owns the
// arena of the containers it makes, and the arena breaks cycles when it goes, so the converter
// must outlive the use of the values it returned.
class FromPython {
 public:
  // Tests run from specific to general: scalars, then arrays, then containers seen before, then
  // new containers. Scalars and arrays are converted anew at each occurrence and don't enter the
  // table.
  pt::Value operator()(const py::handle& o, int depth = 0) {
    if (o.is_none()) return pt::make_none();
    // Must come before the integer test: Python's bool is a subclass of int, so True would
    // otherwise become the integer 1.
    if (py::isinstance<py::bool_>(o)) return pt::make_bool(o.cast<bool>());
    if (py::isinstance<py::int_>(o)) {
      try {
        return pt::make_int(o.cast<std::int64_t>());
      } catch (const py::cast_error&) {
        auto v = pt::make_int(0);
        v->kind = pt::Kind::BigInt;
        return v;
      }
    }
    if (py::isinstance<py::float_>(o)) return pt::make_float(o.cast<double>());
    if (py::isinstance<py::str>(o)) return pt::make_str(o.cast<std::string>());
    if (py::isinstance<py::bytes>(o)) return pt::make_bytes(o.cast<std::string>());
    // The __array_interface__ test also admits NumPy scalars such as np.float32(1), which aren't
    // arrays. np.float64 never gets this far, as it is a subclass of Python's float.
    if (py::isinstance<py::array>(o) || py::hasattr(o, "__array_interface__"))
      return pt::make_tensor(tensor_of(o));
    if (auto it = done_.find(o.ptr()); it != done_.end()) return it->second;
    const bool container =
        py::isinstance<py::dict>(o) || py::isinstance<py::list>(o) || py::isinstance<py::tuple>(o);
    // An object of an unknown class, or a container nested too deeply, becomes an ExportState
    // holder without attributes instead of an error. The root has depth 0, so containers down to
    // depth 32 are opened and one at depth 33 is not.
    if (!container || depth > kMaxInputDepth)
      return remember(o, pt::make_none(), pt::Kind::ExportState);
    if (py::isinstance<py::dict>(o)) {
      // Recorded before its entries are converted, so a dictionary that refers to itself ends at
      // this node.
      auto v =
          remember(o, pt::make_dict(py::isinstance(o, classes().ordered_dict)), pt::Kind::Dict);
      // Restores the mark ToPython expressed through the class, so a loaded checkpoint passed back
      // to actor_layers or activation_hint is still recognised as a verified one.
      v->verified = py::isinstance(o, classes().verified);
      for (const auto& [k, item] : o.cast<py::dict>())
        v->dict.set((*this)(k, depth + 1), (*this)(item, depth + 1));
      return v;
    }
    // Subclasses count too, so a named tuple becomes a plain tuple node. Here a tuple can be
    // recorded before it is filled, because a node, unlike a Python tuple, can be extended
    // afterwards.
    auto v = remember(o, py::isinstance<py::list>(o) ? pt::make_list() : pt::make_tuple(),
                      py::isinstance<py::list>(o) ? pt::Kind::List : pt::Kind::Tuple);
    for (const auto& item : o) v->items.push_back((*this)(item, depth + 1));
    return v;
  }

 private:
  // Sets the kind, which is how a none node becomes an ExportState holder, and registers the node
  // in three places: the arena, the table by object address, and the list of references behind
  // that table.
  pt::Value remember(const py::handle& o, pt::Value v, pt::Kind kind) {
    v->kind = kind;
    keep_.push_back(py::reinterpret_borrow<py::object>(o));
    arena_.add(v);
    done_.emplace(o.ptr(), v);
    return v;
  }
  std::unordered_map<PyObject*, pt::Value> done_;
  // A reference to each object whose address is a key in done_. Without it, an object freed during
  // the conversion could have its address reused by another one, which would then be given the
  // wrong node.
  std::vector<py::object> keep_;
  pt::NodeArena arena_;
};

// Reads an iterable of (weight, bias) pairs, where a pair may itself be any iterable. Both members
// are copied through tensor_of, so the layers don't depend on the caller's arrays and can be used
// without the interpreter lock.
std::vector<pt::Layer> layers_of(const py::handle& layers) {
  std::vector<pt::Layer> out;
  for (const auto& pair : layers) {
    py::tuple items = py::tuple(py::iter(pair) ? py::tuple(py::reinterpret_borrow<py::object>(pair))
                                               : py::tuple());
    // Follows the rule of Python's "weight, bias = layer": exactly two values. A layer of three
    // ends in a ValueError whose text closes with "not 3".
    if (items.size() != 2)
      throw pt::InvalidShape("a layer must unpack into exactly two values (weight, bias), not " +
                             std::to_string(items.size()));
    out.push_back({tensor_of(items[0]), tensor_of(items[1])});
  }
  return out;
}

// The inverse of layers_of: a list of (weight, bias) tuples, which forward and onnx_bytes accept
// again as their layers.
py::list layers_to_python(const std::vector<pt::Layer>& layers) {
  py::list out;
  for (const auto& layer : layers)
    out.append(py::make_tuple(array_of(layer.weight), array_of(layer.bias)));
  return out;
}

// Text gives its UTF-8 bytes. Other types go through Python's bytes(), which takes a bytearray or
// an iterable of small integers, and which turns an integer n into n zero bytes.
std::string bytes_value(const py::handle& b) {
  if (py::isinstance<py::str>(b)) return b.cast<std::string>();
  if (py::isinstance<py::bytes>(b)) return b.cast<std::string>();
  return py::bytes(py::module_::import("builtins").attr("bytes")(b)).cast<std::string>();
}

// The integer modulo 2**64, as a protobuf varint needs it: -1 becomes 18446744073709551615 and
// 2**64 + 5 becomes 5. Masking is done on the Python integer, because casting a negative or wider
// one straight to an unsigned 64-bit value would fail.
std::uint64_t low_64_bits(const py::handle& v) {
  py::int_ n = py::reinterpret_steal<py::int_>(PyNumber_Long(v.ptr()));
  // A null result means int() has already set a Python exception, which is passed on as it is.
  if (!n) throw py::error_already_set();
  py::object masked =
      n & py::int_(py::module_::import("builtins").attr("int")("ffffffffffffffff", 16));
  return masked.cast<std::uint64_t>();
}

// Builds a new list at each call, so code that wants two tables to share one list must call it
// once and reuse the result.
py::list names_list(const pt::Names& names) {
  py::list out;
  for (const auto& n : names) out.append(n);
  return out;
}

// The interpreter's lower-casing of a name argument: text, or nothing for none and empty values.
std::optional<std::string> name_text(const py::handle& n) {
  if (n.is_none() || !PyObject_IsTrue(n.ptr())) return std::nullopt;
  // Raises what calling .lower() on the value would raise in Python: the number 5 gives "'int'
  // object has no attribute 'lower'".
  if (!py::isinstance<py::str>(n))
    throw py::attribute_error("'" + std::string(py::str(py::type::of(n).attr("__name__"))) +
                              "' object has no attribute 'lower'");
  return n.cast<std::string>();
}

// Formats a value the way an f-string does for "{v}", so a message can take details that aren't
// text.
std::string plain_text(const py::handle& v) {
  return py::str(py::module_::import("builtins").attr("format")(v, ""));
}

// Publishes the preset tables and the functions over them. The tables are converted to Python
// once, at import, so a caller's change to a dictionary here doesn't reach the C++ tables, and
// functions such as recipe_for don't see it.
void bind_tables(py::module_& m) {
  py::list kinds;
  for (const auto& row : pt::TASK_KINDS)
    kinds.append(py::make_tuple(std::string(row.pattern), std::string(row.label)));
  m.attr("_TASK_KINDS") = kinds;
  m.def(
      "task_kind", [](const std::string& stem) { return pt::task_kind(stem); }, py::arg("stem"));
  m.def(
      "not_walking_message",
      [](const std::string& stem, const py::object& details) {
        return pt::not_walking_message(stem, plain_text(details));
      },
      py::arg("stem"), py::arg("details"));
  m.def(
      "needs_more_message",
      [](const std::string& stem, const py::object& details) {
        return pt::needs_more_message(stem, plain_text(details));
      },
      py::arg("stem"), py::arg("details"));
  m.def(
      "_quad",
      [](const py::iterable& prefixes, const py::iterable& parts) {
        // Takes any iterables and turns each item into text with str(). A bare string counts as an
        // iterable of its characters, so a single prefix has to be passed inside a list.
        pt::Names p, j;
        for (const auto& x : prefixes) p.push_back(py::str(x));
        for (const auto& x : parts) j.push_back(py::str(x));
        const auto joints = pt::quad(p, j);
        return py::make_tuple(names_list(joints.first), names_list(joints.second));
      },
      py::arg("prefixes"), py::arg("parts"));

  // The presets share their joint lists and pose tables as the tables above them do.
  py::tuple uni =
      py::make_tuple(names_list(pt::uni_joints().first), names_list(pt::uni_joints().second));
  py::tuple any =
      py::make_tuple(names_list(pt::any_joints().first), names_list(pt::any_joints().second));
  py::object uni_pose = yarvel::engine::common::to_python(pt::uni_pose());
  py::object any_pose = yarvel::engine::common::to_python(pt::any_pose());
  py::list h1_dfs = names_list(pt::h1_dfs()), h1_bfs = names_list(pt::h1_bfs());
  py::list duck = names_list(pt::darizedad_joints());
  m.attr("_UNI") = uni;
  m.attr("_ANY") = any;
  m.attr("_UNI_POSE") = uni_pose;
  m.attr("_ANY_POSE") = any_pose;
  m.attr("H1_DFS") = h1_dfs;
  m.attr("H1_BFS") = h1_bfs;
  m.attr("DARIZEDAD_JOINTS") = duck;
  py::dict presets;
  for (const auto& [key, record] : pt::presets().items()) {
    // The converted record has joint lists of its own. The branches below replace them with the
    // shared objects, so that PRESETS["go1"]["dfs"] is the very list in _UNI[0].
    py::dict entry = yarvel::engine::common::to_python(record);
    if (key == "go1" || key == "go2") {
      entry["dfs"] = uni[0], entry["bfs"] = uni[1], entry["pose"] = uni_pose;
    } else if (key == "anymal") {
      entry["dfs"] = any[0], entry["bfs"] = any[1], entry["pose"] = any_pose;
    } else if (key == "h1") {
      // Only the joint orders are shared for h1; its pose stays the one from the converted record.
      entry["dfs"] = h1_dfs, entry["bfs"] = h1_bfs;
    } else {
      // Reached for darizedad, whose two joint orders are one and the same list. A preset added to
      // the table would also land here and receive these joints, so it needs a branch of its own
      // above.
      entry["dfs"] = duck, entry["bfs"] = duck;
    }
    presets[py::str(key)] = entry;
  }
  m.attr("PRESETS") = presets;
  // ROBOTS is the same dictionary object as PRESETS, not a copy, so a change through one name
  // shows under the other.
  m.attr("ROBOTS") = presets;
  auto pairs = [](const pt::TextPairs& table) {
    py::dict out;
    for (const auto& [k, v] : table) out[py::str(k)] = v;
    return out;
  };
  m.attr("ROBOT_ALIASES") = pairs(pt::robot_aliases());
  m.attr("ROBOT_NAMES") = pairs(pt::robot_names());
  m.attr("BACKEND_LABELS") = pairs(pt::backend_labels());
  py::dict compatible;
  for (const auto& [k, v] : pt::compatible_robots())
    compatible[py::str(k)] = py::tuple(names_list(v));
  m.attr("COMPATIBLE_ROBOTS") = compatible;
  m.attr("_BACKEND_RE") = py::module_::import("re").attr("compile")(std::string(pt::BACKEND_RE));

  // Takes a variable number of names. None and empty values keep their position as empty entries,
  // and the first name that points to a preset decides.
  m.def("preset_for", [](py::args names) -> py::object {
    std::vector<std::optional<std::string>> texts;
    for (const auto& n : names) texts.push_back(name_text(n));
    auto key = pt::preset_for(texts);
    return key ? py::object(py::str(*key)) : py::object(py::none());
  });
  m.def(
      "recipe_for",
      [](const std::string& preset, const std::string& stem) -> py::object {
        auto recipe = pt::recipe_for(preset, stem);
        return recipe ? yarvel::engine::common::to_python(*recipe) : py::object(py::none());
      },
      py::arg("preset"), py::arg("stem"));
  m.def(
      "recipe_obs_size", [](const std::string& preset) { return pt::recipe_obs_size(preset); },
      py::arg("preset"));
  m.def(
      "match",
      [](const py::object& table, const std::string& name) {
        // Patterns and values are parallel lists, so the index of a match picks its value. Table
        // order matters: with {".*_hip": 0.1, ".*": 0.2}, "FL_hip" gives 0.1 and "FL_calf" gives
        // 0.2, but with the two swapped both would give 0.2.
        std::vector<std::string> patterns;
        std::vector<py::object> values;
        for (const auto& item : table.attr("items")()) {
          py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
          patterns.push_back(py::str(pair[0]));
          values.push_back(pair[1]);
        }
        auto at = pt::first_full_match(patterns, name);
        if (!at) throw pt::KeyMissing(name);
        // The number conversion happens only for the matched value, so an entry that isn't a
        // number does no harm until its pattern is chosen.
        return py::float_(values[*at]);
      },
      py::arg("table"), py::arg("name"));
  m.attr("_match") = m.attr("match");
  m.def(
      "convention_from_name",
      [](const std::string& name) { return pt::convention_from_name(name); }, py::arg("name"));
}

// Converts plain Python data to JSON so that the library can work without the interpreter lock.
// Unlike FromPython it refuses what it can't represent: a value at depth 33 raises ValueError,
// which also ends a structure that contains itself.
pt::Json python_to_json(const py::handle& v, int depth = 0) {
  if (depth > kMaxInputDepth) throw pt::InvalidValue("the value nests too deeply");
  if (v.is_none()) return nullptr;
  // Comes before the integer test for the same reason as in FromPython: True would otherwise be
  // stored as 1.
  if (py::isinstance<py::bool_>(v)) return v.cast<bool>();
  if (py::isinstance<py::int_>(v)) return v.cast<long long>();
  if (py::isinstance<py::float_>(v)) return v.cast<double>();
  if (py::isinstance<py::str>(v)) return v.cast<std::string>();
  // A path object becomes its text, so a request may hold pathlib paths where the library expects
  // strings.
  if (py::hasattr(v, "__fspath__"))
    return std::string(py::str(py::module_::import("os").attr("fspath")(v)));
  if (py::isinstance<py::dict>(v)) {
    pt::Json out = pt::Json::object();
    // Keys become text, so 1 and "1" fall together: the later value wins, in the place of the
    // earlier key.
    for (const auto& [k, item] : v.cast<py::dict>())
      out[std::string(py::str(k))] = python_to_json(item, depth + 1);
    return out;
  }
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    pt::Json out = pt::Json::array();
    for (const auto& item : v) out.push_back(python_to_json(item, depth + 1));
    return out;
  }
  py::object o = py::reinterpret_borrow<py::object>(v);
  // Handles NumPy scalars and similar numbers. __index__ is tried first because np.int64(7) also
  // offers __float__, and testing in the other order would turn it into 7.0.
  if (py::hasattr(o, "__index__")) return py::int_(o).cast<long long>();
  if (py::hasattr(o, "__float__")) return py::float_(o).cast<double>();
  throw pt::WrongType("a plain value was expected, not " +
                      std::string(py::str(py::type::of(v).attr("__name__"))));
}

// The text of an optional path, where None and an empty string both mean no path. os.fspath raises
// TypeError for something that isn't a path, such as a number, whereas text_if_set would turn it
// into text.
std::optional<std::string> optional_text(const py::object& v) {
  if (v.is_none() || !PyObject_IsTrue(v.ptr())) return std::nullopt;
  return std::string(py::str(py::module_::import("os").attr("fspath")(v)));
}

// Binds the YAML writers and the settings operations. Arguments are converted to JSON first, so
// the library returns text or changed settings without touching Python objects.
void bind_yaml(py::module_& m) {
  // list() lets a tuple, a generator or a NumPy vector through; the NumPy numbers inside are then
  // converted by python_to_json.
  m.def(
      "_yaml_list", [](const py::object& v) { return pt::yaml_list(python_to_json(py::list(v))); },
      py::arg("v"));
  m.def(
      "_yaml_from_preset",
      [](const py::object& r, long long n_in, long long n_out, const std::string& src) {
        return pt::yaml_from_preset(python_to_json(r), n_in, n_out, src);
      },
      py::arg("r"), py::arg("n_in"), py::arg("n_out"), py::arg("src"));
  m.def(
      "_yaml_from_fallback",
      [](const py::object& path, long long n_in, long long n_out, const std::string& src) {
        return pt::yaml_from_fallback(py::str(py::module_::import("os").attr("fspath")(path)), n_in,
                                      n_out, src);
      },
      py::arg("path"), py::arg("n_in"), py::arg("n_out"), py::arg("src"));
  m.def(
      "height_scan_yaml",
      [](const std::string& stem, const py::object& robot) {
        // Only None means that no robot was given. An empty string is passed on as a name, unlike
        // in the helpers that treat empty text as missing.
        return pt::height_scan_yaml(
            stem, robot.is_none() ? std::nullopt : std::optional<std::string>(py::str(robot)));
      },
      py::arg("stem"), py::arg("robot") = py::none());
  m.def(
      "_recipe_yaml",
      [](const py::object& recipe) { return pt::recipe_yaml(python_to_json(recipe)); },
      py::arg("recipe"));

  // The settings operations change the caller's dictionary in place, key by key.
  auto write_back = [](const py::dict& cfg, const pt::Json& before, const pt::Json& after) {
    // Only these three keys are copied back, so an operation that starts to change another setting
    // needs its key added here or the caller won't see the change.
    for (const char* key : {"mjrz_joint_stiffness", "mjrz_joint_damping", "mjrz_joint_armature"}) {
      auto now = after.find(key);
      if (now == after.end()) continue;
      auto then = before.find(key);
      // An unchanged entry is skipped, so the caller keeps its own object there. A changed one is
      // replaced by a new object rather than edited, so other references to the old value don't
      // see the change.
      if (then == before.end() || *then != *now) cfg[key] = yarvel::engine::common::to_python(*now);
    }
  };
  m.def(
      "_trained_armature",
      [write_back](const py::dict& cfg, const py::object& recipe) {
        // The operation works on a copy and the comparison needs the untouched original. If the
        // operation throws, cfg stays as it was, because write_back runs last.
        const pt::Json before = python_to_json(cfg);
        pt::Json after = before;
        pt::trained_armature(after, python_to_json(recipe));
        write_back(cfg, before, after);
      },
      py::arg("cfg"), py::arg("recipe"));
  m.def(
      "_validated_settings",
      [write_back](const py::dict& cfg, const py::object& /*preset*/,
                   const py::object& fallback_yaml) {
        const pt::Json before = python_to_json(cfg);
        pt::Json after = before;
        pt::validated_settings(after, optional_text(fallback_yaml));
        write_back(cfg, before, after);
      },
      py::arg("cfg"), py::arg("preset"), py::arg("fallback_yaml"));
  m.def(
      "solver_hint",
      [](const py::dict& cfg) -> py::object {
        auto hint = pt::solver_hint(python_to_json(cfg));
        return hint ? py::object(py::make_tuple(hint->first, hint->second))
                    : py::object(py::none());
      },
      py::arg("cfg"));
}

// The protobuf walk as the interpreter's generator of (field, wire, value) triples.
class FieldIterator {
 public:
  // The members are set up in the order they are declared: the reference to the bytes object
  // first, then the view into it, then the walker over that view. Changing the declaration order
  // would build the view from an unset object.
  FieldIterator(py::bytes buffer, std::size_t start, std::size_t end)
      : owner_(std::move(buffer)), view_(view_of(owner_)), walker_(view_, start, end) {}
  // Yields one field per call. A length-delimited field gives the (start, stop) offsets of its
  // contents instead of a copy: the bytes 12 02 68 69 yield (2, 2, (2, 4)), while 08 96 01 yield
  // (1, 0, 150).
  py::object next() {
    try {
      auto field = walker_.next();
      if (!field) throw py::stop_iteration();
      py::object value = field->wire_type == yarvel::engine::onnx::kWireLengthDelimited
                             ? py::object(py::make_tuple(field->span.start, field->span.stop))
                             : py::object(py::int_(field->value));
      return py::make_tuple(field->number, field->wire_type, value);
    } catch (const yarvel::engine::onnx::OnnxError& e) {
      // Errors are translated here because the walk is lazy: the fields in front of a damaged one
      // are delivered first, and the ValueError or IndexError comes from the step that meets the
      // damage.
      throw pt::InvalidValue(e.what());
    } catch (const yarvel::engine::onnx::ReadPastEnd& e) {
      throw pt::IndexOutOfRange(e.what());
    }
  }
  // Gives a view into the bytes object's own memory without copying. It is valid only as long as
  // that object lives, so a caller must hold a reference for the whole use.
  static yarvel::engine::onnx::Bytes view_of(const py::bytes& b) {
    char* data = nullptr;
    py::ssize_t size = 0;
    PyBytes_AsStringAndSize(b.ptr(), &data, &size);
    return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
  }

 private:
  // Keeps the buffer alive while Python iterates, since the caller may drop its own reference
  // after _pb_fields returns.
  py::bytes owner_;
  yarvel::engine::onnx::Bytes view_;
  yarvel::engine::onnx::FieldWalker walker_;
};

// Reads a (start, stop) pair as _FieldIterator yields it. A negative offset fails the cast to an
// unsigned size.
yarvel::engine::onnx::Span span_of(const py::object& span) {
  py::tuple pair = py::tuple(span);
  return {pair[0].cast<std::size_t>(), pair[1].cast<std::size_t>()};
}

void bind_onnx_reader(py::module_& m) {
  py::class_<FieldIterator>(m, "_FieldIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FieldIterator::next);
  m.def(
      "_pb_fields",
      [](const py::bytes& buf, std::size_t start, const py::object& end) {
        // Without an end the walk runs to the end of the buffer. Passing the offsets of a
        // length-delimited field as start and end walks the message nested inside it.
        const std::size_t stop =
            end.is_none() ? FieldIterator::view_of(buf).size() : end.cast<std::size_t>();
        return FieldIterator(buf, start, stop);
      },
      py::arg("buf"), py::arg("start") = 0, py::arg("end") = py::none());
  m.def(
      "_pb_str",
      [](const py::bytes& buf, const py::object& span) {
        // No owner is needed here: buf stays referenced for the duration of the call, and the
        // result is a separate string.
        return yarvel::engine::onnx::read_string(FieldIterator::view_of(buf), span_of(span));
      },
      py::arg("buf"), py::arg("span"));
  m.def(
      "_onnx_value_info",
      [](const py::bytes& buf, const py::object& span) {
        try {
          auto [name, dims] = pt::onnx_value_info(FieldIterator::view_of(buf), span_of(span));
          return py::make_tuple(name, yarvel::engine::common::to_python(dims));
        } catch (const yarvel::engine::onnx::OnnxError& e) {
          throw pt::InvalidValue(e.what());
        } catch (const yarvel::engine::onnx::ReadPastEnd& e) {
          throw pt::IndexOutOfRange(e.what());
        }
      },
      py::arg("buf"), py::arg("span"));
  m.def(
      "_csv",
      [](const py::object& s) {
        std::optional<std::string> text;
        if (!s.is_none() && PyObject_IsTrue(s.ptr())) text = std::string(py::str(s));
        return pt::csv(text);
      },
      py::arg("s"));
  m.def(
      "onnx_info",
      [](const py::object& path) {
        // The path is turned into C++ text before the lock is released, as Python objects may not
        // be touched without it. Conversion of the result waits until the inner scope has taken
        // the lock back.
        const std::string p = py::str(py::module_::import("os").attr("fspath")(path));
        pt::Json info;
        {
          py::gil_scoped_release release;
          info = pt::onnx_info(p);
        }
        return yarvel::engine::common::to_python(info);
      },
      py::arg("path"));
  m.def(
      "_names",
      [](const std::vector<std::string>& names, std::size_t k) { return pt::names_text(names, k); },
      py::arg("names"), py::arg("k") = 6);
  m.def(
      "missing_yaml_message",
      [](const py::object& file, const py::object& info, const py::object& robot_name,
         const py::object& robot_joints) {
        std::optional<std::string> name;
        if (!robot_name.is_none()) name = std::string(py::str(robot_name));
        std::optional<std::vector<std::string>> joints;
        if (!robot_joints.is_none()) {
          // Creates the list even when robot_joints has no items, so the library can tell a robot
          // with no joints from no robot joints given.
          joints.emplace();
          for (const auto& j : robot_joints) joints->push_back(py::str(j));
        }
        const pt::Json summary = info.is_none() ? pt::Json::object() : python_to_json(info);
        return pt::missing_yaml_message(py::str(file), summary, name, joints);
      },
      py::arg("file"), py::arg("info"), py::arg("robot_name") = py::none(),
      py::arg("robot_joints") = py::none());
}

// Text for an optional argument: None and false values such as "" or 0 count as not given, and
// anything else goes through str().
std::optional<std::string> text_if_set(const py::object& v) {
  if (v.is_none() || !PyObject_IsTrue(v.ptr())) return std::nullopt;
  return std::string(py::str(v));
}

void bind_robots(py::module_& m) {
  m.def(
      "robot_id",
      [](const py::object& name) -> py::object {
        auto id = pt::robot_id(text_if_set(name));
        return id ? py::object(py::str(*id)) : py::object(py::none());
      },
      py::arg("name"));
  m.def(
      "_parse_name",
      [](const std::string& stem) {
        return yarvel::engine::common::to_python(pt::parse_name(stem));
      },
      py::arg("stem"));
  m.def(
      "_family",
      [](const py::object& backend) -> py::object {
        auto f = pt::family(text_if_set(backend));
        return f ? py::object(py::str(*f)) : py::object(py::none());
      },
      py::arg("backend"));
  // A missing name is normalised as the empty string, so the caller gets text back rather than
  // None.
  m.def(
      "_norm_id", [](const py::object& s) { return pt::norm_id(text_if_set(s).value_or("")); },
      py::arg("s"));
  m.def(
      "_same_robot",
      [](const std::string& rid, const std::string& rname, const py::object& r) {
        return pt::same_robot(rid, rname, python_to_json(r));
      },
      py::arg("rid"), py::arg("rname"), py::arg("r"));
  m.def(
      "match_robots",
      [](const py::object& ident, const py::object& robots) {
        // list() lets the robots be any iterable, including a generator, which python_to_json on
        // its own would refuse.
        return yarvel::engine::common::to_python(
            pt::match_robots(python_to_json(ident), python_to_json(py::list(robots))));
      },
      py::arg("ident"), py::arg("robots"));
}

// The locomotion recipe module, imported at each lookup; none while it isn't part of the build.
std::optional<py::module_> optional_module(const char* name);
std::optional<py::module_> recipe_module() { return optional_module("yarvel_isaaclab"); }

// _recipe_for: the request's own recipe, else the recipe folders' recipe for `stem`.
py::object recipe_for_request(const py::dict& arg, const py::object& stem, const py::object& dims) {
  py::object r = arg.contains("recipe") ? py::object(arg["recipe"]) : py::object(py::none());
  // Text in "recipe" is handed to load_recipe, while a dictionary is used as it stands. A request
  // that names a recipe this way fails when the module is absent, whereas the folder lookup below
  // quietly finds nothing.
  if (py::isinstance<py::str>(r)) {
    auto module = recipe_module();
    if (!module)
      throw pt::NotBuilt("recipe files can't be read: the recipe module isn't part of this build");
    r = module->attr("load_recipe")(r);
  }
  if (!r.is_none()) return r;
  // Looking in the folders is the default: a missing use_recipes key doesn't stop it, only a false
  // value does. A recipe given in the request has already been returned by now, so the switch
  // doesn't affect it.
  if (arg.contains("use_recipes") && !PyObject_IsTrue(py::object(arg["use_recipes"]).ptr()))
    return py::none();
  auto module = recipe_module();
  if (!module) return py::none();
  py::list dirs;
  // The caller's folder is placed in front of the module's own RECIPE_DIRS.
  if (arg.contains("recipes_dir") && PyObject_IsTrue(py::object(arg["recipes_dir"]).ptr()))
    dirs.append(arg["recipes_dir"]);
  for (const auto& d : module->attr("RECIPE_DIRS")) dirs.append(d);
  return module->attr("recipe_for_file")(stem, dirs, dims);
}

// Wraps recipe_for_request for code that runs without the interpreter lock.
pt::RecipeLookup recipe_lookup() {
  return [](const pt::Json& arg, const std::string& name,
            std::optional<pt::Dims> dims) -> std::optional<pt::Json> {
    // Declared first so that it is destroyed last: the Python objects below are then released
    // while the lock is still held.
    py::gil_scoped_acquire gil;
    py::object d =
        dims ? py::object(py::make_tuple(dims->first, dims->second)) : py::object(py::none());
    py::object r = recipe_for_request(yarvel::engine::common::to_python(arg), py::str(name), d);
    if (r.is_none()) return std::nullopt;
    return python_to_json(r);
  };
}

pt::RecipeHooks recipe_hooks();

// Binds the conversions. They share one pattern: turn the arguments into plain C++ values, build
// the hooks, release the lock, convert, and take the lock back before building the Python result.
void bind_convert(py::module_& m, pt::Limits limits) {
  // Holds its own copy of the limits, because the bound functions copy this lambda and run long
  // after bind_convert has returned. IS_MAC is read again at each call.
  auto options = [limits]() {
    return pt::LoadOptions{limits, py::bool_(py::module_::import("yarvel_platform").attr("IS_MAC")),
                           nullptr};
  };
  m.def(
      "_recipe_for",
      [](const py::dict& arg, const py::object& stem, const py::object& dims) {
        return recipe_for_request(arg, stem, dims);
      },
      py::arg("arg"), py::arg("stem"), py::arg("dims") = py::none());
  m.def(
      "_release_recipe",
      [](const py::object& ckpt, const py::object& dims) -> py::object {
        // Only a checkpoint of the verified class names its own recipe; for anything else the
        // answer is None.
        if (!py::isinstance(ckpt, classes().verified)) return py::none();
        // The empty request means that no caller-supplied recipe or folder can take the place of
        // the named one: the search covers just the module's RECIPE_DIRS. Finding nothing is an
        // error here, not None.
        py::object r = recipe_for_request(py::dict(), ckpt["deployment_recipe"], dims);
        if (r.is_none())
          throw pt::PtError(
              "The deployment recipe for this verified policy is missing from this build.");
        return r;
      },
      py::arg("ckpt"), py::arg("dims"));
  m.def(
      "_convert_recipe",
      [](const py::dict& arg, const py::object& recipe, const py::object& layers,
         const std::string& act, long long n_in, long long n_out, const std::string& base,
         const std::string& stem) {
        const pt::Json request = python_to_json(arg), r = python_to_json(recipe);
        const auto dense = layers_of(layers);
        // Built while the lock is held, since it imports modules, and declared outside the inner
        // scope, so the Python references inside the hooks are also dropped with the lock held.
        const pt::RecipeHooks hooks = recipe_hooks();
        pt::Json result;
        {
          py::gil_scoped_release release;
          result = pt::convert_recipe(request, r, dense, act, n_in, n_out, base, stem, hooks);
        }
        return yarvel::engine::common::to_python(result);
      },
      py::arg("arg"), py::arg("recipe"), py::arg("layers"), py::arg("act"), py::arg("n_in"),
      py::arg("n_out"), py::arg("base"), py::arg("stem"));
  // The conversion of a request, run without the interpreter held.
  using Conversion = pt::Json (*)(const pt::Json&, const pt::LoadOptions&, const pt::RecipeLookup&,
                                  const pt::RecipeHooks&);
  // Binds a conversion under a name. The inner lambda captures copies, as the outer one's
  // references end with bind_convert.
  auto bind_request = [&](const char* name, Conversion conversion) {
    m.def(
        name,
        [options, conversion](const py::dict& arg) {
          const pt::Json request = python_to_json(arg);
          const pt::LoadOptions o = options();
          const pt::RecipeHooks hooks = recipe_hooks();
          pt::Json result;
          {
            py::gil_scoped_release release;
            // Creating the lookup without the lock is fine, because it captures nothing and takes
            // the lock itself when called.
            result = conversion(request, o, recipe_lookup(), hooks);
          }
          return yarvel::engine::common::to_python(result);
        },
        py::arg("arg"));
  };
  bind_request("convert", &pt::convert);
  bind_request("convert_dir", &pt::convert_dir);
}

// Returns none only when the named module itself is not found. If that module exists but fails to
// import numpy, for example, the error's name is "numpy" and the exception is passed on, so a
// broken installation isn't mistaken for an absent module.
std::optional<py::module_> optional_module(const char* name) {
  try {
    return py::module_::import(name);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ModuleNotFoundError) &&
        py::str(e.value().attr("name")).cast<std::string>() == name)
      return std::nullopt;
    throw;
  }
}

// The recipe modules' operations, each called with the interpreter held.
pt::RecipeHooks recipe_hooks() {
  pt::RecipeHooks hooks;
  // Without this module its hooks keep their default values, and only the two manipulation hooks
  // at the end are set. The lambdas hold the module by value, so copying or destroying them
  // changes a Python reference count and needs the lock.
  if (auto loco = optional_module("yarvel_isaaclab")) {
    py::object m = *loco;
    hooks.recipe_for_file = [m](const std::string& name,
                                std::optional<pt::Dims> dims) -> std::optional<pt::Json> {
      py::gil_scoped_acquire gil;
      py::object d =
          dims ? py::object(py::make_tuple(dims->first, dims->second)) : py::object(py::none());
      py::object r = m.attr("recipe_for_file")(name, py::arg("dims") = d);
      if (r.is_none()) return std::nullopt;
      return python_to_json(r);
    };
    // The result is either the settings or, when the recipe is refused with RecipeError, the
    // reason as text. Other Python errors pass through as exceptions.
    hooks.recipe_cfg = [m](const pt::Json& recipe) -> std::variant<pt::Json, std::string> {
      py::gil_scoped_acquire gil;
      try {
        return python_to_json(m.attr("recipe_cfg")(yarvel::engine::common::to_python(recipe)));
      } catch (py::error_already_set& e) {
        if (e.matches(m.attr("RecipeError"))) return std::string(py::str(e.value()));
        throw;
      }
    };
    hooks.action_dim = [m](const pt::Json& recipe) {
      py::gil_scoped_acquire gil;
      return m.attr("action_dim")(yarvel::engine::common::to_python(recipe)).cast<long long>();
    };
    // Read once as the hooks are built, so it is plain text that can be used without the lock.
    hooks.layout = py::str(m.attr("LAYOUT"));
    hooks.has_scan_settings = [m](const pt::Json& recipe) {
      py::gil_scoped_acquire gil;
      try {
        return !m.attr("scan_settings")(yarvel::engine::common::to_python(recipe)).is_none();
      } catch (py::error_already_set& e) {
        // These four are the errors that reading a missing or wrongly typed field raises. They
        // become a RecipeFieldError with the same message, so the library can handle them without
        // knowing Python's exceptions.
        if (e.matches(PyExc_AttributeError) || e.matches(PyExc_KeyError) ||
            e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))
          throw pt::RecipeFieldError(py::str(e.value()));
        throw;
      }
    };
    // None means the recipe is accepted; text is the reason it was refused.
    hooks.validate = [m](const pt::Json& recipe) -> std::optional<std::string> {
      py::gil_scoped_acquire gil;
      try {
        m.attr("validate")(yarvel::engine::common::to_python(recipe));
        return std::nullopt;
      } catch (py::error_already_set& e) {
        if (e.matches(m.attr("RecipeError"))) return std::string(py::str(e.value()));
        throw;
      }
    };
    // Gives the observation and action sizes in that order, or the message of the error. For a
    // KeyError that message is the quoted key, so a missing "joints" reads 'joints' with its
    // quotes.
    hooks.sizes = [m](const pt::Json& recipe) -> std::variant<pt::Dims, std::string> {
      py::gil_scoped_acquire gil;
      try {
        py::object r = yarvel::engine::common::to_python(recipe);
        const long long in = m.attr("obs_size")(r).cast<long long>();
        const long long out = m.attr("action_dim")(r).cast<long long>();
        return pt::Dims{in, out};
      } catch (py::error_already_set& e) {
        if (e.matches(m.attr("RecipeError")) || e.matches(PyExc_KeyError) ||
            e.matches(PyExc_ValueError))
          return std::string(py::str(e.value()));
        throw;
      }
    };
  }
  // Imports at each call, and any Python error, including an absent module, counts as "not known".
  // This hook can therefore be asked without first checking for the module.
  hooks.manip_knows = [](const std::string& name) {
    py::gil_scoped_acquire gil;
    try {
      return !py::module_::import("yarvel_isaaclab_manip").attr("recipe_for_file")(name).is_none();
    } catch (py::error_already_set&) {
      return false;
    }
  };
  // Unlike manip_knows this lets errors through, so an absent module raises here.
  hooks.manip_identify = [](const std::string& path, long long n_in, long long n_out) {
    py::gil_scoped_acquire gil;
    return python_to_json(
        py::module_::import("yarvel_isaaclab_manip").attr("identify")(path, n_in, n_out));
  };
  return hooks;
}

// Binds the identification functions with the same order of steps as the conversions: arguments
// and hooks first, then the work without the lock, then the Python result.
void bind_identify(py::module_& m, pt::Limits limits) {
  m.def(
      "identify",
      [limits](const py::object& arg) {
        const pt::Json request = python_to_json(arg);
        const pt::LoadOptions options{
            limits, py::bool_(py::module_::import("yarvel_platform").attr("IS_MAC")), nullptr};
        const pt::RecipeHooks hooks = recipe_hooks();
        pt::Json result;
        {
          py::gil_scoped_release release;
          result = pt::identify(request, options, hooks);
        }
        return yarvel::engine::common::to_python(result);
      },
      py::arg("arg"));
  m.def(
      "supported_twin",
      [](const std::string& stem) -> py::object {
        const pt::RecipeHooks hooks = recipe_hooks();
        std::optional<pt::Json> twin;
        {
          py::gil_scoped_release release;
          twin = pt::supported_twin(stem, hooks);
        }
        return twin ? yarvel::engine::common::to_python(*twin) : py::object(py::none());
      },
      py::arg("stem"));
}

}  // namespace

// Runs once at import. The exception mappings and the shared classes are set up first, then the
// tables and functions that rely on them when called.
PYBIND11_MODULE(yarvel_pt, m) {
  m.doc() = "Reads rsl_rl PyTorch checkpoints without PyTorch and writes their actor as ONNX.";
  py::module_ platform = py::module_::import("yarvel_platform");
  const bool is_mac = py::bool_(platform.attr("IS_MAC"));
  const pt::Limits limits = pt::limits_for(is_mac);

  // Derived from ValueError, so callers that catch ValueError also catch a refusal. The static
  // pointer keeps its reference for the life of the process, which the mapping below depends on.
  static PyObject* pt_error = PyErr_NewException("yarvel_pt.PtError", PyExc_ValueError, nullptr);
  m.attr("PtError") = py::handle(pt_error);
  yarvel::python::map_error<pt::FileSystemError>(PyExc_OSError);
  yarvel::python::map_error<pt::FileNotFound>(PyExc_FileNotFoundError);
  yarvel::python::map_error<pt::KeyMissing>(PyExc_KeyError);
  yarvel::python::map_error<pt::WrongType>(PyExc_TypeError);
  yarvel::python::map_error<pt::InvalidShape>(PyExc_ValueError);
  yarvel::python::map_error<pt::InvalidValue>(PyExc_ValueError);
  yarvel::python::map_error<pt::InvalidPattern>(PyExc_ValueError);
  yarvel::python::map_error<pt::IndexOutOfRange>(PyExc_IndexError);
  yarvel::python::map_error<pt::NotBuilt>(PyExc_RuntimeError);
  yarvel::python::map_error<pt::PtError>(pt_error);

  py::module_ builtins = py::module_::import("builtins");
  py::module_ collections = py::module_::import("collections");
  Classes& c = classes();
  c.ordered_dict = collections.attr("OrderedDict");
  // A subclass of dict made by calling type(): it behaves as a dictionary for callers, accepts
  // instance attributes, and can be told apart by isinstance. Neither an OrderedDict nor a plain
  // dict passes that test.
  c.verified = builtins.attr("type")("_VerifiedCheckpoint", py::make_tuple(builtins.attr("dict")),
                                     py::dict());
  c.export_state = builtins.attr("type")("_ExportState", py::make_tuple(), py::dict());
  c.verified.attr("__module__") = "yarvel_pt";
  c.export_state.attr("__module__") = "yarvel_pt";
  m.attr("_ExportState") = c.export_state;
  m.attr("_VerifiedCheckpoint") = c.verified;
  // Registered before the lookup of _StorageType below, which fills the last class ToPython
  // creates instances of.
  py::class_<StorageTypeObject>(m, "_StorageType")
      .def(py::init<std::string>(), py::arg("name"))
      .def_readwrite("name", &StorageTypeObject::name);
  c.storage_type = m.attr("_StorageType");

  // Constants and tables.
  m.attr("_MAX_METADATA_BYTES") = limits.max_metadata_bytes;
  m.attr("_MAX_TENSOR_BYTES") = limits.max_tensor_bytes;
  m.attr("HEIGHT_SCAN_RAYS") = pt::HEIGHT_SCAN_RAYS;
  m.attr("FEATHERSTONE_MIN_ARMATURE") = pt::FEATHERSTONE_MIN_ARMATURE;
  m.attr("PT_EXTS") = py::make_tuple(std::string(pt::PT_EXTS[0]), std::string(pt::PT_EXTS[1]));
  py::dict dtypes;
  py::module_ np = py::module_::import("numpy");
  for (const char* name :
       {"FloatStorage", "DoubleStorage", "HalfStorage", "BFloat16Storage", "LongStorage",
        "IntStorage", "ShortStorage", "CharStorage", "ByteStorage", "BoolStorage"}) {
    // The outer optional is taken without a check, so a name added to this list must be one
    // storage_dtype knows. The inner one is empty for BFloat16Storage, which therefore maps to
    // None.
    const auto d = *pt::storage_dtype(name);
    dtypes[name] =
        d ? np.attr(std::string(pt::dtype_name(*d)) == "bool" ? "bool_" : pt::dtype_name(*d))
          : py::object(py::none());
  }
  m.attr("_DTYPES") = dtypes;
  py::dict act_op;
  for (const auto& a : pt::kActivations)
    act_op[py::str(std::string(a.name))] = std::string(a.onnx_op);
  m.attr("_ACT_OP") = act_op;
  py::dict releases;
  for (const auto& [digest, r] : pt::torchscript_releases())
    releases[py::str(digest)] = py::make_tuple(r.attribute, r.recipe);
  m.attr("_TORCHSCRIPT_RELEASES") = releases;

  bind_tables(m);
  bind_yaml(m);
  bind_onnx_reader(m);
  bind_robots(m);
  bind_convert(m, limits);
  bind_identify(m, limits);

  // Checkpoint reading.
  m.def("_rebuild_parameter", [](py::args args) -> py::object {
    // Returns the first argument and ignores any others, so a parameter is represented by its
    // plain data.
    if (args.empty())
      throw py::type_error("_rebuild_parameter() missing 1 required positional argument: 'data'");
    return args[0];
  });
  // Filled in later than the other classes because the function has to be defined first. ToPython
  // hands out this same function for a RebuildParameter node.
  c.rebuild_parameter = m.attr("_rebuild_parameter");
  m.def(
      "load",
      [limits](const py::object& path) {
        const std::string p = py::str(py::module_::import("os").attr("fspath")(path));
        pt::LoadOptions options{
            limits, py::bool_(py::module_::import("yarvel_platform").attr("IS_MAC")), nullptr};
        // Declared outside the inner scope because it holds the nodes that ToPython reads by
        // address after the lock is back.
        pt::Checkpoint ckpt;
        {
          py::gil_scoped_release release;
          ckpt = pt::load(p, options);
        }
        return ToPython()(ckpt.root);
      },
      py::arg("path"));

  // The actor network.
  m.def(
      "actor_layers",
      [](const py::object& ckpt, const py::object& base) {
        // A named local rather than part of the call, so that its arena lives until the layers
        // have been read.
        FromPython convert;
        return layers_to_python(pt::actor_layers(convert(ckpt), py::str(base)));
      },
      py::arg("ckpt"), py::arg("base") = "checkpoint");
  m.def(
      "activation_hint",
      [](const py::object& ckpt) -> py::object {
        FromPython convert;
        auto hint = pt::activation_hint(convert(ckpt));
        return hint ? py::object(py::str(*hint)) : py::object(py::none());
      },
      py::arg("ckpt"));
  m.def(
      "forward",
      [](const py::object& layers, const py::object& x, const std::string& activation) {
        // Observations are brought to float32 first, so a list of Python floats isn't passed on as
        // float64.
        py::array observation = py::module_::import("numpy").attr("asarray")(x, "float32");
        return array_of(pt::forward(layers_of(layers), tensor_of(observation), activation));
      },
      py::arg("layers"), py::arg("x"), py::arg("activation") = "elu");

  // The ONNX writer.
  namespace pb = pt::protobuf;
  // Works on the low 64 bits, so a negative number takes the ten-byte form protobuf uses for
  // negative integers.
  m.def(
      "_varint", [](const py::object& n) { return py::bytes(pb::varint(low_64_bits(n))); },
      py::arg("n"));
  m.def(
      "_key",
      [](std::uint64_t field, std::uint32_t wire) { return py::bytes(pb::key(field, wire)); },
      py::arg("field"), py::arg("wire"));
  m.def(
      "_int",
      [](std::uint64_t field, const py::object& v) {
        // A varint field is its key with wire type 0 followed by the number: field 1 with the
        // value 150 gives the bytes 08 96 01.
        return py::bytes(pb::key(field, 0) + pb::varint(low_64_bits(v)));
      },
      py::arg("field"), py::arg("v"));
  m.def(
      "_bytes",
      [](std::uint64_t field, const py::object& b) {
        return py::bytes(pb::bytes_field(field, bytes_value(b)));
      },
      py::arg("field"), py::arg("b"));
  m.def(
      "_float",
      [](std::uint64_t field, const py::object& v) {
        return py::bytes(pb::float_field(field, py::float_(v).cast<double>()));
      },
      py::arg("field"), py::arg("v"));
  m.def(
      "_tensor",
      [](const std::string& name, const py::object& a) {
        return py::bytes(pt::onnx::tensor(name, tensor_of(a)));
      },
      py::arg("name"), py::arg("a"));
  m.def(
      "_value_info",
      [](const std::string& name, const py::iterable& dims) {
        std::vector<pt::onnx::Dim> out;
        for (const auto& d : dims) {
          // Text is a symbolic dimension, such as a batch size left open, and anything else is a
          // fixed size.
          if (py::isinstance<py::str>(d))
            out.emplace_back(d.cast<std::string>());
          else
            out.emplace_back(static_cast<std::int64_t>(low_64_bits(d)));
        }
        return py::bytes(pt::onnx::value_info(name, out));
      },
      py::arg("name"), py::arg("dims"));
  m.def(
      "_node",
      [](const std::string& op, const std::vector<std::string>& inputs,
         const std::vector<std::string>& outputs, const std::string& name,
         const py::object& attrs) {
        // The attributes arrive already encoded, for example as joined results of _attr_int and
        // _attr_float, and the default is none.
        return py::bytes(pt::onnx::node(op, inputs, outputs, name, bytes_value(attrs)));
      },
      py::arg("op"), py::arg("inputs"), py::arg("outputs"), py::arg("name"),
      py::arg("attrs") = py::bytes(""));
  m.def(
      "_attr_int",
      [](const std::string& name, const py::object& v) {
        // Masking and then casting to signed restores a negative value: -1 becomes 2**64 - 1 and
        // then -1 again. A number beyond 64 bits wraps instead of failing.
        return py::bytes(pt::onnx::attr_int(name, static_cast<std::int64_t>(low_64_bits(v))));
      },
      py::arg("name"), py::arg("v"));
  m.def(
      "_attr_float",
      [](const std::string& name, const py::object& v) {
        return py::bytes(pt::onnx::attr_float(name, py::float_(v).cast<double>()));
      },
      py::arg("name"), py::arg("v"));
  m.def(
      "onnx_bytes",
      [](const py::object& layers, const std::string& activation, const std::string& graph_name) {
        return py::bytes(pt::onnx::onnx_bytes(layers_of(layers), activation, graph_name));
      },
      py::arg("layers"), py::arg("activation") = "elu", py::arg("graph_name") = "rsl_rl_actor");
}

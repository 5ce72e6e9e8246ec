// yarvel_import: upload preparation for the application and the other engine modules.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>

#include "base/python_errors.h"
#include "common/json_py.h"
#include "import/archive.h"
#include "import/constants.h"
#include "import/errors.h"
#include "import/inspect.h"
#include "import/robot_xml.h"
#include "import/stage_handle.h"
#include "import/summary.h"
#include "import/usd_checks.h"
#include "import/walk.h"

namespace py = pybind11;
namespace im = yarvel::engine::import;

using im::StageHandle;

namespace {

// A bound cache over one stage's prims, which Python names by path.
struct BBoxCacheHandle {
  // _serial_bound resolves its prim paths on this stage, so the stage and the cache have to stay a
  // pair: a path looked up on another stage would hand the cache a foreign prim.
  usd::Stage::Ptr stage;
  usd::geom::BBoxCache cache;
};

// N is deduced from the array, so a longer constant gives a longer tuple with no change here. The
// size is passed with the pointer because a string_view does not promise a terminating zero.
template <std::size_t N>
py::tuple str_tuple(const std::array<std::string_view, N>& items) {
  py::tuple out(N);
  for (std::size_t i = 0; i < N; ++i) out[i] = py::str(items[i].data(), items[i].size());
  return out;
}

// The module's exception: RobotImportError(kind, message), rendered "[kind] message".
py::object make_robot_import_error(py::module_& m) {
  // PyErr_NewException returns a new reference, which reinterpret_steal takes over without
  // counting it again. The part before the dot becomes the class's __module__, the rest its
  // __name__.
  py::handle cls = PyErr_NewException("yarvel_import.RobotImportError", PyExc_Exception, nullptr);
  py::object type = py::reinterpret_steal<py::object>(cls);
  // Overriding __init__ lets Python code raise the error with the same two arguments as C++. Only
  // the message goes on to Exception.__init__, so args ends up as (message,) and the kind lives in
  // its own attribute.
  type.attr("__init__") = py::cpp_function(
      [](py::object self, py::object kind, py::object message) {
        py::module_::import("builtins").attr("Exception").attr("__init__")(self, message);
        self.attr("kind") = kind;
      },
      py::is_method(type), py::arg("kind"), py::arg("message"));
  // Depends on the layout set by __init__: args[0] is the message. For kind "missing_files" and
  // message "No mesh" the text is "[missing_files] No mesh".
  type.attr("__str__") = py::cpp_function(
      [](py::object self) {
        return py::str("[{}] {}").format(self.attr("kind"), self.attr("args")[py::int_(0)]);
      },
      py::is_method(type));
  m.attr("RobotImportError") = type;
  return type;
}

}  // namespace

PYBIND11_MODULE(yarvel_import, m) {
  m.doc() = "Unpacks, inspects and prepares uploads: robots, objects and scenes.";
  m.attr("IS_MAC") = py::module_::import("yarvel_platform").attr("IS_MAC");
  // Reads the module attribute again at each call instead of keeping its value, so assigning
  // yarvel_import.IS_MAC from Python switches the platform for later calls. Any truthy or falsy
  // object will do. It touches Python state and therefore needs the GIL.
  auto is_mac = [m]() { return py::bool_(m.attr("IS_MAC")).cast<bool>(); };

  // Passing data() without a size works only because META views a string literal, which ends in a
  // zero. A view of part of a string would need its size as well, as in str_tuple.
  m.attr("META") = py::str(im::META.data());
  m.attr("USD_EXTS") = str_tuple(im::USD_EXTS);
  m.attr("ROBOT_XML_EXTS") = str_tuple(im::ROBOT_XML_EXTS);
  m.attr("MESH_EXTS") = str_tuple(im::MESH_EXTS);
  m.attr("TEXTURE_EXTS") = str_tuple(im::TEXTURE_EXTS);
  m.attr("CLEARANCE") = im::CLEARANCE;
  m.attr("KINDS") = str_tuple(im::KINDS);

  // The class has to exist before the RobotImportError mapping below, which raises it.
  py::object error = make_robot_import_error(m);
  yarvel::python::map_error<std::filesystem::filesystem_error>(PyExc_OSError);
  // FileNotFound derives from FileError, so both this mapping and the next fit it. pybind11 tries
  // the exception translators registered last first, so keep the narrower type after the broader
  // one or callers would see a plain OSError.
  yarvel::python::map_error<im::FileError>(PyExc_OSError);
  yarvel::python::map_error<im::FileNotFound>(PyExc_FileNotFoundError);
  yarvel::python::map_error<im::MissingKey>(PyExc_KeyError);
  yarvel::python::map_error<im::EntryEncrypted>(PyExc_RuntimeError);
  yarvel::python::map_error<im::EntryMethodUnsupported>(PyExc_NotImplementedError);
  // The tuple supplies the two constructor arguments, kind and message, so an error thrown in C++
  // passes through the __init__ above and looks the same as one raised in Python. The leading plus
  // turns the lambda into a plain function pointer.
  yarvel::python::map_error<im::RobotImportError>(
      error, +[](const im::RobotImportError& e) { return py::make_tuple(e.kind(), e.message()); });

  // The C++ function does not return, so Python sees this call end in a RobotImportError whatever
  // the arguments are.
  m.def(
      "_fail", [](const std::string& kind, const std::string& message) { im::fail(kind, message); },
      py::arg("kind"), py::arg("message"));
  // These are copies of compile-time constants. Nothing in these bindings reads them back, so
  // assigning to them in Python does not move the limits, unlike IS_MAC.
  m.attr("MAX_ZIP_BYTES") = im::MAX_ZIP_BYTES;
  m.attr("MAX_ZIP_ENTRIES") = im::MAX_ZIP_ENTRIES;

  // The Python mapping is turned into JSON before the work starts and the result is turned back
  // afterwards, so the C++ side handles no Python objects. If the GIL were ever released around
  // the unpacking, both conversions and is_mac() would have to stay outside that stretch.
  m.def(
      "extract_zip",
      [is_mac](py::object arg) {
        return yarvel::engine::common::to_python(
            im::extract_zip(yarvel::engine::common::mapping_argument<im::Json>(arg), is_mac()));
      },
      py::arg("arg"));
  m.def(
      "_code_name",
      [](const std::string& name, const std::vector<std::string>& exts) {
        return im::code_name(name, exts);
      },
      py::arg("name"), py::arg("exts"));
  // Takes bytes, not str, since file heads are seldom valid text. The temporary std::string lives
  // until the call returns, which is long enough for the string_view parameter.
  m.def(
      "_code_head", [](const py::bytes& head) { return im::code_head(std::string(head)); },
      py::arg("head"));
  m.def(
      "zip_code_entries",
      [is_mac](py::object arg) {
        return yarvel::engine::common::to_python(
            im::zip_code_entries(yarvel::engine::common::mapping_argument<im::Json>(arg), is_mac()));
      },
      py::arg("arg"));
  // The whole walk finishes before the iterator is handed out. Errors therefore appear at the call
  // and not during iteration, and files added later are not seen.
  m.def(
      "_walk", [](const std::string& folder) { return py::iter(py::cast(im::walk(folder))); },
      py::arg("folder"));

  // Parsed documents stay C++ element trees; Python sees them as opaque handles.
  py::class_<im::Element, im::ElementPtr>(m, "_Element")
      .def_readonly("tag", &im::Element::tag)
      .def_readonly("text", &im::Element::text)
      .def_readonly("tail", &im::Element::tail)
      .def_property_readonly("attrib",
                             [](const im::Element& e) {
                               // A fresh dict is built at each access, in document order. Changing
                               // it does not change the element, and a caller reading many
                               // attributes does better to keep one copy.
                               py::dict out;
                               for (const auto& [k, v] : e.attributes) out[py::str(k)] = v;
                               return out;
                             })
      .def("__len__", [](const im::Element& e) { return e.children.size(); })
      .def("__iter__",
           [](const im::Element& e) { return py::iter(py::cast(e.children)); })
      .def("_tostring", [](const im::Element& e) { return py::bytes(im::write_xml(e)); });
  // An empty string stays an empty string; only nullopt becomes None. Both branches are cast to
  // py::object because the conditional operator needs one common type.
  auto optional_str = [](const std::optional<std::string>& v) -> py::object {
    return v ? py::object(py::str(*v)) : py::object(py::none());
  };
  m.def("_xml_root", [optional_str](const std::string& path) { return optional_str(im::xml_root(path)); },
        py::arg("path"));
  m.def("robot_format",
        [optional_str](const std::string& path) { return optional_str(im::robot_format(path)); },
        py::arg("path"));
  m.def("_find_in_upload",
        [optional_str](const std::string& folder, const std::string& rel_or_name) {
          return optional_str(im::find_in_upload(folder, rel_or_name));
        },
        py::arg("folder"), py::arg("rel_or_name"));
  m.def("_package_root", &im::package_root, py::arg("folder"), py::arg("pkg"));
  m.def("_resolve_mesh",
        [optional_str](const std::string& folder, const std::string& main_dir, const std::string& filename) {
          return optional_str(im::resolve_mesh(folder, main_dir, filename));
        },
        py::arg("folder"), py::arg("main_dir"), py::arg("filename"));
  m.def(
      "_urdf_scan",
      [](const std::string& folder, const std::string& main) {
        im::UrdfScan scan = im::urdf_scan(folder, main);
        py::dict out;
        // Both keys share one element, so a change made through either is seen through the other.
        // _write_prepared_urdf later takes the tree from "tree".
        out["root"] = scan.root;
        out["tree"] = scan.root;
        for (auto it = scan.fields.begin(); it != scan.fields.end(); ++it)
          out[py::str(it.key())] = yarvel::engine::common::to_python(*it);
        return out;
      },
      py::arg("folder"), py::arg("main"));
  m.def(
      "_urdf_floating",
      [](const im::ElementPtr& root, const py::list& roots, const py::object& leaves,
         const std::vector<im::ElementPtr>& joints) {
        std::vector<std::string> names;
        // A None among the roots becomes an empty name instead of being dropped, so the list keeps
        // its length.
        for (const auto& r : roots) names.push_back(r.is_none() ? std::string() : r.cast<std::string>());
        // Only the number of leaves matters, so any Python object with a length is accepted.
        return im::urdf_floating(*root, names, py::len(leaves), joints);
      },
      py::arg("root"), py::arg("roots"), py::arg("leaves"), py::arg("joints"));
  m.def(
      "_write_prepared_urdf",
      [](const std::string& folder, const std::string& main, py::dict scan) {
        // Rebuilds just the part of the scan passed to the writer: "tree" and "resolved". Other
        // keys of the dict are ignored, and leaving out either of these two raises KeyError. The
        // element is shared, not copied, so whatever the writer changes in it shows in the
        // caller's scan too.
        im::UrdfScan native;
        native.root = scan["tree"].cast<im::ElementPtr>();
        native.fields = im::Json::object();
        native.fields["resolved"] = yarvel::engine::common::to_json<im::Json>(scan["resolved"]);
        return im::write_prepared_urdf(folder, main, native);
      },
      py::arg("folder"), py::arg("main"), py::arg("scan"));
  m.def(
      "_repair_mjcf_comments",
      [](const std::string& path) -> py::object {
        auto repaired = im::repair_mjcf_comments(path);
        // Returned as bytes because a std::string would be decoded as UTF-8 on its way to Python,
        // which fails for files in other encodings. None tells the caller to use the file as it
        // is.
        return repaired ? py::object(py::bytes(*repaired)) : py::object(py::none());
      },
      py::arg("path"));
  m.def(
      "_mjcf_expand",
      [](const std::string& folder, const std::string& main) {
        im::MjcfExpansion x = im::mjcf_expand(folder, main);
        py::dict resolved;
        // A file value that occurs twice keeps its last path: ("a.stl", "m/a.stl") followed by
        // ("a.stl", "n/a.stl") leaves "n/a.stl".
        for (const auto& [k, v] : x.resolved) resolved[py::str(k)] = v;
        return py::make_tuple(x.root, x.missing_inc, x.missing_mesh, resolved);
      },
      py::arg("folder"), py::arg("main"));
  m.def(
      "_mjcf_drop_missing",
      [](const im::ElementPtr& root, const py::iterable& missing) {
        std::set<std::string> names;
        for (const auto& item : missing) names.insert(item.cast<std::string>());
        py::set out;
        // The function gets the caller's own tree by reference, so elements it drops are gone from
        // the handle Python holds; the returned set is a new object.
        for (const auto& name : im::mjcf_drop_missing(*root, names)) out.add(py::str(name));
        return out;
      },
      py::arg("root"), py::arg("missing"));
  m.def("_write_prepared_mjcf", &im::write_prepared_mjcf, py::arg("folder"), py::arg("main"));

  auto choice = [optional_str](const im::MainChoice& c) {
    return py::make_tuple(optional_str(c.first), c.second);
  };
  m.def("_usd_candidate_dependencies",
        [](const std::string& folder, const std::vector<std::string>& usds) {
          py::set out;
          for (const auto& u : im::usd_candidate_dependencies(folder, usds)) out.add(py::str(u));
          return out;
        },
        py::arg("folder"), py::arg("usds"));
  m.def("_main_candidates",
        [choice](const std::string& folder, const std::optional<std::string>& picked_name) {
          return choice(im::main_candidates(folder, picked_name));
        },
        py::arg("folder"), py::arg("picked_name") = py::none());
  m.def("_is_render_preview", &im::is_render_preview, py::arg("path"));
  m.def("_mjcf_includes", &im::mjcf_includes, py::arg("path"));
  m.def("_mjcf_has_bodies", &im::mjcf_has_bodies, py::arg("path"));
  m.def("_robot_xml_candidates",
        [choice](const std::string& folder, const std::vector<std::string>& files) {
          return choice(im::robot_xml_candidates(folder, files));
        },
        py::arg("folder"), py::arg("files"));
  m.def("_mjcf_scan",
        [](const std::string& folder, const std::string& main) {
          return yarvel::engine::common::to_python(im::mjcf_scan(folder, main));
        },
        py::arg("folder"), py::arg("main"));
  m.def("_inspect_xml",
        [](const std::string& folder, const std::string& main, const std::vector<std::string>& cands,
           const std::string& fmt, const std::optional<std::string>& picked) {
          return yarvel::engine::common::to_python(im::inspect_xml(folder, main, cands, fmt, picked));
        },
        py::arg("folder"), py::arg("main"), py::arg("cands"), py::arg("fmt"),
        py::arg("picked") = py::none());
  // pybind11 cannot see C++ default arguments, so the 6 is repeated here and must be kept equal to
  // the one in the declaration.
  m.def("_shown", &im::shown, py::arg("paths"), py::arg("n") = 6);
  m.def("_thumbnail",
        [optional_str](const std::string& folder, const std::string& main) {
          return optional_str(im::thumbnail(folder, main));
        },
        py::arg("folder"), py::arg("main"));
  m.def("_generic", &im::generic, py::arg("n"));

  // Stages stay C++ objects of the USD library; Python holds opaque handles.
  py::class_<StageHandle>(m, "_Stage")
      .def_property_readonly("default_prim", [](const StageHandle& s) -> py::object {
        const usd::Prim p = s.stage->get_default_prim();
        return p.is_valid() ? py::object(py::str(p.get_path().str())) : py::object(py::none());
      });
  // With None the result is an invalid prim, which im::prims takes as the pseudo-root, so the
  // whole stage is walked.
  auto stage_prim = [](const usd::Stage& stage, py::object root) {
    return root.is_none() ? usd::Prim() : stage.get_prim_at_path(root.cast<std::string>());
  };
  auto wrap = [](usd::Stage::Ptr stage) { return StageHandle{std::move(stage)}; };
  m.def("check_usd_file", [is_mac](const std::string& path) { return im::check_usd_file(path, is_mac()); },
        py::arg("path"));
  m.def("open_usd_checked", [is_mac, wrap](const std::string& path) { return wrap(im::open_usd_checked(path, is_mac())); },
        py::arg("path"));
  m.def("_open_stage", [is_mac, wrap](const std::string& path) { return wrap(im::open_usd_checked(path, is_mac())); },
        py::arg("path"));
  // The pointer returned by ensure_default_prim is dropped, so this relies on the given stage
  // being changed in place. The lambda returns by value: Python receives a second handle on the
  // same stage, not the object it passed in.
  m.def("ensure_default_prim", [](StageHandle& s) { im::ensure_default_prim(s.stage); return s; },
        py::arg("stage"));
  m.def("_prims",
        [is_mac, stage_prim](const StageHandle& s, py::object root) {
          // Prims are handed over as path strings, so the list holds no reference to the stage;
          // callers pass a path back with a handle to reach the prim again.
          std::vector<std::string> paths;
          for (const auto& p : im::prims(*s.stage, stage_prim(*s.stage, root), is_mac()))
            paths.push_back(p.get_path().str());
          return paths;
        },
        py::arg("stage"), py::arg("root") = py::none());
  m.def("_check_files",
        [is_mac](const std::string& folder, const std::string& main, const StageHandle& s) {
          auto [textures, others] = im::check_files(folder, main, *s.stage, is_mac());
          return py::make_tuple(textures, others);
        },
        py::arg("folder"), py::arg("main"), py::arg("stage"));
  m.def("_missing_hint", &im::missing_hint, py::arg("main"), py::arg("missing"));
  m.def("_missing_physics", &im::missing_physics, py::arg("folder"), py::arg("missing"));
  // There is no result to test, so a refusal can reach Python only as an exception.
  m.def("_check_content",
        [is_mac](const std::string& main, const StageHandle& s) { im::check_content(main, *s.stage, is_mac()); },
        py::arg("main"), py::arg("stage"));
  m.def("_driven_joint_paths",
        [is_mac](const StageHandle& s) {
          py::set out;
          // The invalid prim stands for the whole stage, so the walk's depth, count and time
          // limits apply here as well. The prim list is gone once the range is evaluated, but the
          // returned set owns its paths and outlives it for the loop.
          for (const auto& p : im::driven_joint_paths(im::prims(*s.stage, usd::Prim(), is_mac())))
            out.add(py::str(p.str()));
          return out;
        },
        py::arg("stage"));
  m.def("_stats",
        [is_mac](const StageHandle& s) { return yarvel::engine::common::to_python(im::stats(*s.stage, is_mac())); },
        py::arg("stage"));
  m.def("classify",
        [](py::object stats) {
          // Works on a plain mapping and needs no stage, so figures from _stats can be stored or
          // adjusted before they are classified.
          const auto [kind, reason] = im::classify(yarvel::engine::common::to_json<im::Json>(stats));
          return py::make_tuple(kind, reason);
        },
        py::arg("stats"));
  py::class_<BBoxCacheHandle>(m, "_BBoxCache")
      .def(py::init([](const StageHandle& s, std::vector<std::string> purposes) {
             return BBoxCacheHandle{s.stage, usd::geom::BBoxCache(std::move(purposes))};
           }),
           py::arg("stage"), py::arg("purposes") = std::vector<std::string>{"default"});
  m.def(
      "_serial_bound",
      [](BBoxCacheHandle& cache, const std::string& prim) {
        const usd::Prim p = cache.stage->get_prim_at_path(prim);
        // Checked before the computation so that a mistyped path gives a ValueError naming it, and
        // stays distinct from the None that means an empty bound.
        if (!p.is_valid()) throw py::value_error("no prim at " + prim);
        const auto range = im::serial_bound(cache.cache, p).compute_aligned_range();
        // An empty range has no meaningful corners, so None is returned in place of numbers that
        // could be taken for a real box. The casts to py::object give both returns the same type.
        if (range.is_empty()) return py::object(py::none());
        const auto lo = range.min(), hi = range.max();
        // Lower corner first, then upper: a cube of side 2 centred on the origin gives ((-1, -1,
        // -1), (1, 1, 1)).
        return py::object(py::make_tuple(py::make_tuple(lo[0], lo[1], lo[2]), py::make_tuple(hi[0], hi[1], hi[2])));
      },
      py::arg("cache"), py::arg("prim"));
  m.def("_usd_summary",
        [](const std::string& path) { return yarvel::engine::common::to_python(im::usd_summary(path)); },
        py::arg("path"));
  m.def("_xml_summary",
        [](const std::string& folder, const std::string& rel) {
          return yarvel::engine::common::to_python(im::xml_summary(folder, rel));
        },
        py::arg("folder"), py::arg("rel"));
  m.def("_file_summary",
        [](const std::string& folder, const std::string& rel) {
          return yarvel::engine::common::to_python(im::file_summary(folder, rel));
        },
        py::arg("folder"), py::arg("rel"));
  // The inspection and the analysis are looked up on the module when the diagnosis runs; their
  // Python failures come back as the module's error or as a named step failure.
  auto module_step = [m](const char* name) {
    // Only the pointer to the name is captured, so the name must outlive the step; the string
    // literals passed by diagnose do.
    return [m, name](const im::Json& request) -> im::Json {
      try {
        // The lookup is inside the try block, so a step not set on the module is reported like a
        // failing one, as an AttributeError step failure.
        return yarvel::engine::common::to_json<im::Json>(m.attr(name)(yarvel::engine::common::to_python(request)));
      } catch (py::error_already_set& error) {
        if (error.matches(m.attr("RobotImportError"))) {
          const py::object value = error.value();
          // Takes args[0] and not str(value), whose text already starts with "[kind] "; with str
          // the prefix would appear twice once the error is rendered again.
          throw im::RobotImportError(py::str(value.attr("kind")), py::str(value.attr("args")[py::int_(0)]));
        }
        // Keeps the Python type name beside the text: ValueError("bad unit") becomes type name
        // "ValueError" and message "bad unit".
        throw im::StepFailure(py::str(error.type().attr("__name__")), py::str(error.value()));
      }
    };
  };
  m.def(
      "diagnose",
      [module_step](py::object arg) {
        // Both steps call back into Python, so the GIL has to be held whenever diagnose runs them.
        const im::DiagnosisSteps steps{module_step("inspect"), module_step("analyze")};
        return yarvel::engine::common::to_python(
            im::diagnose(yarvel::engine::common::mapping_argument<im::Json>(arg), steps));
      },
      py::arg("arg"));
  // The default length repeats the one in the C++ declaration and has to change with it.
  m.def("_short", &im::short_text, py::arg("msg"), py::arg("n") = 220);

  m.attr("MAX_USD_BYTES") = im::MAX_USD_BYTES;
  m.attr("MAX_PRIMS") = im::MAX_PRIMS;
  m.attr("MAX_SCAN_SECONDS") = im::MAX_SCAN_SECONDS;
  m.attr("MAX_DEPTH") = im::MAX_DEPTH;
  // This set is a copy for Python readers. im::generic receives only the name, so adding an entry
  // here does not change what _generic answers.
  py::set generic;
  for (auto name : im::GENERIC_NAMES) generic.add(py::str(name.data(), name.size()));
  m.attr("_GENERIC_NAMES") = generic;
  m.attr("POLICY_KEYS") = str_tuple(im::POLICY_KEYS);
}

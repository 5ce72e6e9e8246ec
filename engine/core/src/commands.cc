// The registry, loading, stepping and the control dispatcher.
#include "core/commands.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>

#include "common/json_helpers.h"
#include "common/python_json.h"
#include "common/python_numbers.h"
#include "core/command_errors.h"
#include "core/command_modules.h"
#include "core/engine.h"
#include "core/engine_constants.h"
#include "core/mj_sim.h"
#include "core/sim.h"
#include "core/telemetry.h"
#include "asset_cache/room_restore.h"
#include "layout/layout_snapshot.h"
#include "mesh_cache/mesh_cache.h"
#include "picking/picking.h"
#include "rirura/solvers/solver_base.h"
#include "yarvel/engine_log.h"

namespace yarvel::engine::core {

// Never destroyed: engines still registered when the process ends are not torn down after the
// kernel runtime their arrays belong to.
std::map<int64_t, std::shared_ptr<Engine>>& _alive = *new std::map<int64_t, std::shared_ptr<Engine>>();
// The engine that id 0 stands for. load_spec points it at the newest engine, and release moves it
// to a survivor, or to null when none is left.
std::shared_ptr<Engine>& _engine = *new std::shared_ptr<Engine>();
// Raised before use, so the first engine gets id 1 and 0 stays free to mean the current engine.
int64_t _next_id = 0;
bool _solver_selftest_done = false;
bool _extras_selftest_done = false;
bool IS_MAC = false;

namespace {

using common::python_float;
using common::python_int;
using common::truthy;

const CommandModules& modules() { return CommandModules::shared(); }

// The value under `key`, which must be there.
const Json& required(const Json& a, const char* key) {
  // The reference points into `a`, so it must not outlive that value; raw returns a copy instead.
  auto it = a.find(key);
  if (it == a.end()) throw MissingKey(key);
  return *it;
}

// The value under `key`, or null when missing.
Json raw(const Json& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? Json() : *it;
}

// A key that holds null counts as present, so int_or and float_or hand the null to the converter
// instead of using the fallback. Indexing a const map with a missing key is not allowed, which is
// why reads such as a[key] sit behind this test.
bool has(const Json& a, const char* key) { return a.is_object() && a.contains(key); }

int64_t int_or(const Json& a, const char* key, int64_t fallback) {
  return has(a, key) ? python_int(a[key]) : fallback;
}

double float_or(const Json& a, const char* key, double fallback) {
  return has(a, key) ? python_float(a[key]) : fallback;
}

// An optional number: none for a missing key or a null value.
Json optional_float(const Json& a, const char* key) {
  const Json v = raw(a, key);
  return v.is_null() ? Json() : Json(python_float(v));
}

// The interpreter's text form of a value ("None" for null), for messages.
std::string str(const Json& v) {
  if (v.is_null()) return "None";
  // Strings come back bare, without the quotes that dump would add, so the result can be compared
  // with op names and ids.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// The engine's map with "ok" true, replacing an "ok" of its own in place.
Json merged(const Json& result) {
  if (!result.is_object()) throw WrongArgument("'" + std::string(result.type_name()) + "' object is not iterable");
  Json out = result;
  out["ok"] = true;
  return out;
}

Json ok() { return Json::object({{"ok", true}}); }

// The studio's decoder refuses NaN and infinity: a reply carries none, null in their place.
void replace_non_finite(Json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) value = nullptr;
  } else if (value.is_structured()) {
    // Iterating an object visits its values, so maps and arrays nested at any depth are covered.
    for (Json& item : value) replace_non_finite(item);
  }
}

// Works on its own copy: load_spec passes engine->info, and the engine's map keeps its numbers
// while the reply gets the nulls.
Json finite(Json value) {
  replace_non_finite(value);
  return value;
}

// Must stay in step with the branches of _edit_op: dispatch dereferences that function's optional
// result without a test, so a name listed here with no branch there would read an empty optional.
const std::set<std::string> EDIT_OPS = {
    "set_robot_pose", "set_object_pose", "set_object_orientation", "upright_object", "copy_pose",
    "copy_group",     "station_items",   "copy_station",           "object_orientation",
    "push_robot",     "conveyor_contents", "set_conveyor",         "push_object", "reset_robot"};

// _get(0) returns null before the first load, while an unregistered nonzero id throws. This turns
// the null case into an error the caller can read.
Engine& need(Engine* e) {
  if (e == nullptr) throw CommandError("there is no engine to run the command on (load a scene first)");
  return *e;
}

// Clearing the hook after the call means it runs once, however often engines are closed by later
// loads.
void close_furniture_overlap(Engine& e) {
  if (e._furniture_overlap) {
    e._furniture_overlap();
    e._furniture_overlap = nullptr;
  }
}

// The solver the wrapper steps with, to be told of model changes; none for the empty world.
rirura::SolverBase* sim_solver(Engine& e) {
  // A dynamic_cast of a null pointer gives null, so an engine without a sim also ends at the
  // nullptr below.
  if (auto* fs = dynamic_cast<Sim*>(e.sim.get())) return &fs->solver();
  if (auto* mj = dynamic_cast<MjSim*>(e.sim.get())) return &mj->solver();
  return nullptr;
}

// The wrapper's current state; none for the empty world.
rirura::State* sim_state(Engine& e) {
  auto* solver_sim = dynamic_cast<SolverSim*>(e.sim.get());
  return solver_sim ? &solver_sim->s0() : nullptr;
}

// What carrying a room's state over reads of an engine and writes into it.
asset_cache::RoomWorld room_world(Engine& e) {
  auto* solver_sim = dynamic_cast<SolverSim*>(e.sim.get());
  auto* mj = dynamic_cast<MjSim*>(e.sim.get());
  // The builder is dereferenced here, so callers must check it first, as load_spec does for both
  // engines. The write callback holds the engine by reference, so the result must not outlive it.
  return asset_cache::RoomWorld{
      e.scene, e.graph != nullptr, *e.builder, mj ? &mj->solver() : nullptr,
      solver_sim ? &solver_sim->s0() : nullptr, solver_sim ? &solver_sim->s1() : nullptr,
      solver_sim ? &solver_sim->ctl() : nullptr, e.model.get(),
      [&e](std::span<const float> q, std::span<const float> qd) { e._write_state(q, qd); }};
}

std::string env(const char* name) {
  // An unset variable and an empty one look the same to callers, and both leave a self test off.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// ---------------------------------------------------------------- registry and loading

std::shared_ptr<Engine> _get(int64_t engine_id) {
  // Id 0 may yield null, which callers pass through need or handle themselves; any other id must
  // be registered.
  if (engine_id == 0) return _engine;
  auto it = _alive.find(engine_id);
  if (it == _alive.end()) throw UnknownEngine(engine_id);
  return it->second;
}

// Builds an engine from the spec, optionally carries over the room state of an earlier one, then
// registers it as current and returns its info map. Registration waits until the build, the
// restore and the resize check have returned, so a throw from any of them adds no entry to the
// registry.
Json load_spec(const Json& spec) {
  // The function is fetched just for the throw: while it is not registered, a manipulation spec
  // fails here before an engine is built.
  if (common::is_set(spec, "manipulation"))
    modules().get("yarvel_manip", "ManipEngine");  // the manipulation task engine comes later
  auto engine = std::make_shared<Engine>(spec);
  const Json reuse = raw(spec, "reuse_engine_id");
  // A missing or falsy reuse id becomes 0, and since ids start at 1 the lookup below then finds
  // nothing and the restore is skipped.
  const int64_t previous_id = truthy(reuse) ? python_int(reuse) : 0;
  auto previous = _alive.find(previous_id);
  if (previous != _alive.end() && engine->builder && previous->second->builder) {
    asset_cache::RoomWorld now = room_world(*engine);
    asset_cache::restore_room(now, room_world(*previous->second));
    // The check of resized room assets comes with the room editing subsystem.
    if (modules().has("yarvel_asset_placement", "validate_resized_assets"))
      modules().call("yarvel_asset_placement", "validate_resized_assets", engine.get(),
                     Json::array({previous_id}));
  }
  engine->project_spec = spec;
  const int64_t id = ++_next_id;
  // Runs before the new engine enters the map, so the overlap hooks closed are those of the
  // engines loaded earlier.
  for (auto& [other_id, other] : _alive) close_furniture_overlap(*other);
  // Callers learn the id from the returned info and send it back as engine_id in later commands.
  engine->info["engine_id"] = id;
  _alive[id] = engine;
  _engine = engine;

  const Json picks = raw(engine->info, "pick_bodies");
  engine_log::note("picking", "ready engine=" + std::to_string(id) + " links=" +
                                  std::to_string(picks.is_array() ? picks.size() : 0));
  mesh_cache::prune();

  // The copies test runs on each load while its variable is set; the two below run at most once
  // per process, guarded by their flags.
  if (const std::string counts = env("YARVEL_COPIES_SELFTEST"); !counts.empty())
    _copies_selftest(*engine, counts);
  if (const std::string extras = env("YARVEL_EXTRAS_SELFTEST"); !extras.empty() && !_extras_selftest_done) {
    // Set before the run, so a test that throws is not tried again on the next load.
    _extras_selftest_done = true;
    const std::string module = extras == "assets" ? "yarvel_assets_selftest" : "yarvel_extras_selftest";
    const std::string tag = extras == "assets" ? "assets" : "extras";
    modules().call(module, "run", nullptr, Json::array({tag}));
  }
  if (const std::string names = env("YARVEL_SOLVER_SELFTEST"); !names.empty() && !_solver_selftest_done) {
    _solver_selftest_done = true;
    _solver_selftest(names);
  }
  return finite(engine->info);
}

std::string load(const std::string& spec_json) {
  return load_spec(Json::parse(spec_json)).dump();
}

// Takes one engine out of the registry. An id that is not registered removes nothing and raises no
// error.
void release(const Json& engine_id) {
  const int64_t id = python_int(engine_id);
  auto it = _alive.find(id);
  std::shared_ptr<Engine> removed;
  if (it != _alive.end()) {
    // Holds the engine past the erase, so its overlap hook can still run and it can still be
    // compared with _engine.
    removed = it->second;
    _alive.erase(it);
    if (removed->_furniture_overlap) removed->_furniture_overlap();
    // load_spec hands out rising ids and the map is sorted by them, so the last entry is the
    // latest loaded. With 1, 2 and 3 alive, releasing the current 3 makes 2 current.
    if (removed == _engine) _engine = _alive.empty() ? nullptr : _alive.rbegin()->second;
  }
  // Drops this reference before orphan copies are looked for, so the engine is already gone by
  // then unless someone else holds it.
  removed.reset();
  _close_orphan_copies();
}

// Drops every engine but one; a null keep_id keeps the one with the highest id.
void release_previous(const Json& keep_id) {
  Json keep = keep_id;
  if (keep.is_null() && !_alive.empty()) keep = _alive.rbegin()->first;
  // Ids are gathered first because erasing an entry inside the loop over the map would invalidate
  // its iterator.
  std::vector<int64_t> drop;
  for (const auto& [id, e] : _alive)
    if (!(keep.is_number() && keep == Json(id))) drop.push_back(id);
  for (int64_t id : drop) {
    auto& e = _alive[id];
    if (e->_furniture_overlap) e->_furniture_overlap();
    _alive.erase(id);
  }
  // JSON numbers compare by value, so 2 and 2.0 both spare engine 2 in the loop above. The same
  // whole float is accepted here.
  if (keep.is_number() && keep.get<double>() == std::floor(keep.get<double>())) {
    auto it = _alive.find(int64_t(keep.get<double>()));
    if (it != _alive.end()) _engine = it->second;
  }
  _close_orphan_copies();
}

// GPU scene copies need the Vizoz back end, which this build has not: no copy run can exist
// whose engine is gone.
void _close_orphan_copies() {}

// ---------------------------------------------------------------- stepping and meshes

int64_t step(int64_t periods, int64_t engine_id) { return need(_get(engine_id).get()).step(periods); }

// The temporary shared pointer lives until the end of the full expression, so the engine cannot be
// destroyed during the reset.
void reset(int64_t engine_id) { need(_get(engine_id).get()).reset(std::nullopt); }

// Accepts a bare mesh index for the current engine, or [index, engine_id] for a given one, where
// id 0 again means the current engine. Entries after the second are ignored.
std::string mesh(const Json& i) {
  if (i.is_array()) {
    if (i.size() < 2) throw InvalidRequest("mesh wants [index, engine_id]");
    return need(_get(python_int(i[1])).get()).mesh(python_int(i[0]));
  }
  return need(_engine.get()).mesh(python_int(i));
}

// Without the Vizoz back end there is no GPU work to wait for.
Json set_app_active(const Json& active) {
  return Json::object({{"ok", true}, {"active", truthy(active)}});
}

// Takes either a map or JSON text of one. Only index is required; the other fields have defaults
// or go on as null.
Json duplicate_entry(const Json& arg) {
  const Json a = arg.is_string() ? Json::parse(arg.get<std::string>()) : arg;
  Engine& e = need(_get(int_or(a, "engine_id", 0)).get());
  // A shift needs both dx and dy. If just one is given it is ignored and null is passed on.
  const Json shift = has(a, "dx") && has(a, "dy")
                         ? Json::array({python_float(a["dx"]), python_float(a["dy"])})
                         : Json();
  const Json on = has(a, "on") ? a["on"] : Json(false);
  const Json kind = has(a, "kind") ? a["kind"] : Json("object");
  const int64_t index = python_int(required(a, "index"));
  return modules().call("Engine", "duplicate_entry", &e,
                        Json::array({kind, index, float_or(a, "gap", COPY_GAP), raw(a, "names"),
                                     shift, on}));
}

// ---------------------------------------------------------------- gravity and carrying

Json _set_gravity(Engine& e, const Json& g) {
  // All checks come before the model is written, so a refused request leaves the old gravity in
  // place.
  std::vector<double> v;
  if (!g.is_array()) throw WrongArgument("'" + std::string(g.type_name()) + "' object is not iterable");
  for (const Json& x : g) v.push_back(python_float(x));
  if (v.size() != 3 || !std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); }))
    throw InvalidRequest("gravity: three finite numbers");
  rirura::Model* model = e.model.get();
  if (model == nullptr) throw InvalidRequest("no physics scene to set gravity on");
  rirura::SolverBase* solver = sim_solver(e);
  model->set_gravity(rz::vec3f(float(v[0]), float(v[1]), float(v[2])));
  // The model is written directly, so the solver must be told separately. In the empty world there
  // is no solver to tell and only the model changes.
  if (solver != nullptr) solver->notify_model_changed(uint32_t(rirura::ModelFlags::MODEL_PROPERTIES));
  // Replies with the value read back from the model, not the one sent. It went through single
  // precision, so -9.81 returns as about -9.8100004.
  const rz::vec3f now = model->get_gravity().at(0);
  return Json::object({{"ok", true},
                       {"gravity", Json::array({double(now[0]), double(now[1]), double(now[2])})}});
}

// Checks the arguments of the carry ops and forwards them to the functions registered under
// "Engine". Results that are maps go through merged to gain "ok"; object_at and carry_state
// replies are passed on as they come.
Json _carry_control(Engine& e, const Json& a) {
  const std::string op = str(required(a, "op"));
  auto engine_op = [&](const char* name, Json args) {
    return modules().call("Engine", name, &e, args);
  };
  if (op == "object_at") return engine_op("object_at", Json::array({python_int(required(a, "body"))}));
  if (op == "grab_object") {
    const int64_t k = python_int(required(a, "object"));
    // Position and yaw are optional for a grab and go on as null when left out, whereas
    // bring_object below fails without x and y.
    return merged(engine_op("grab_object", Json::array({k, optional_float(a, "x"), optional_float(a, "y"),
                                                        optional_float(a, "z"), optional_float(a, "yaw_deg")})));
  }
  if (op == "bring_object") {
    const int64_t k = python_int(required(a, "object"));
    const double x = python_float(required(a, "x"));
    const double y = python_float(required(a, "y"));
    return merged(engine_op("bring_object", Json::array({k, x, y, optional_float(a, "yaw_deg")})));
  }
  if (op == "release_object") return merged(engine_op("release_object", Json::array()));
  if (op == "support_z") {
    const double x = python_float(required(a, "x"));
    const double y = python_float(required(a, "y"));
    return Json::object({{"z", engine_op("support_z", Json::array({x, y}))}});
  }
  // Any op not matched above ends here, so a name added to _CARRY_OPS without its own branch would
  // answer with the carry state.
  return engine_op("carry_state", Json::array());
}

// ---------------------------------------------------------------- spawn check

Json _spawn_check(Engine* e, const Json& a) {
  // Tests whether a disc of radius r around (x, y) has floor under it and free room above. Floor
  // comes first, because the height found there sets the band in which obstacles count.
  const double x = python_float(required(a, "x"));
  const double y = python_float(required(a, "y"));
  const double r = float_or(a, "radius", 0.5);
  const Json scene = e ? e->scene : Json();
  auto reply = [](bool floor, bool clear, Json floor_z) {
    return Json::object({{"floor", floor}, {"clear", clear}, {"floor_z", floor_z}});
  };
  // Without an engine, a scene or a marked floor, the spot counts as open ground at height 0. Past
  // this line e cannot be null, since a null engine gives a null scene.
  if (!truthy(scene) || !common::is_set(scene, "has_floor")) return reply(true, true, 0.0);
  std::set<std::string> floors;
  for (const Json& name : raw(scene, "floors").is_array() ? scene["floors"] : Json::array())
    floors.insert(str(name));
  const Json& boxes = required(scene, "boxes");
  // Returns the top of the highest floor box whose footprint holds the point, edges included, or
  // nothing if none does. Where floors with tops at 0 and 0.2 overlap, the answer is 0.2.
  auto floor_at = [&](double px, double py) -> std::optional<double> {
    std::optional<double> top;
    for (auto it = boxes.begin(); it != boxes.end(); ++it) {
      if (!floors.count(it.key())) continue;
      const Json& lo = it.value().at(0);
      const Json& hi = it.value().at(1);
      if (python_float(lo.at(0)) <= px && px <= python_float(hi.at(0)) && python_float(lo.at(1)) <= py &&
          py <= python_float(hi.at(1)))
        top = std::max(top.value_or(-INFINITY), python_float(hi.at(2)));
    }
    return top;
  };
  double floor_z = -INFINITY;
  const double pi = 3.14159265358979323846;
  // Samples the centre and four rim points a quarter turn apart. For x 1, y 2, r 0.5 these are (1,
  // 2), (1.5, 2), (1, 2.5), (0.5, 2) and (1, 1.5).
  for (const auto& [px, py] : {std::pair{x, y}, std::pair{x + r * std::cos(0.0), y + r * std::sin(0.0)},
                               std::pair{x + r * std::cos(pi / 2), y + r * std::sin(pi / 2)},
                               std::pair{x + r * std::cos(pi), y + r * std::sin(pi)},
                               std::pair{x + r * std::cos(1.5 * pi), y + r * std::sin(1.5 * pi)}}) {
    const auto h = floor_at(px, py);
    // One sample off the floor refuses the spot, so a disc hanging over an edge fails even if its
    // centre is supported.
    if (!h) return reply(false, false, nullptr);
    floor_z = std::max(floor_z, *h);
  }
  Json candidates = boxes;
  const Json bodies = modules().call("Engine", "scene_body_boxes", e, Json::array());
  // A body box replaces a scene box of the same name, so a name is tested once, with the box the
  // engine reports.
  for (auto it = bodies.begin(); it != bodies.end(); ++it) candidates[it.key()] = it.value();
  bool blocked = false;
  for (auto it = candidates.begin(); it != candidates.end() && !blocked; ++it) {
    const Json& lo = it.value().at(0);
    const Json& hi = it.value().at(1);
    // Keeps boxes that reach into the band from 0.05 to 1.8 above the floor. With floor_z 0, a mat
    // with its top at 0.04 and a shelf with its underside at 1.9 are skipped, while a crate from 0
    // to 0.5 stays.
    if (floors.count(it.key()) || !(python_float(hi.at(2)) > floor_z + 0.05) ||
        !(python_float(lo.at(2)) < floor_z + 1.8))
      continue;
    // Cheap test first: the footprint grown by r on each side must hold the centre. A box from x 2
    // to 3 with r 0.5 passes for x from 1.5 to 3.5. The grown corners lie farther than r from the
    // box, so passing only leads to the finer test below.
    if (!(python_float(lo.at(0)) - r <= x && x <= python_float(hi.at(0)) + r &&
          python_float(lo.at(1)) - r <= y && y <= python_float(hi.at(1)) + r))
      continue;
    const Json found = modules().call(
        "yarvel_engine", "_scene_spawn_obstacle", e,
        Json::array({it.key(), x, y, r, floor_z + 0.05, floor_z + 1.8}));
    blocked = truthy(found);
  }
  return reply(true, !blocked, floor_z);
}

// ---------------------------------------------------------------- policy contact bodies

Json _policy_contacts(Engine* e) {
  // Null bodies mean that there was no telemetry or no contact source to read; an empty list means
  // that there was one but no body qualified.
  Telemetry* t = e ? e->telemetry.get() : nullptr;
  if (t == nullptr) return Json::object({{"bodies", nullptr}});
  std::optional<ContactRows> rows;
  if (t->mujoco && t->mj != nullptr) {
    rows = t->_mj_contacts();
  } else {
    const rirura::Contacts* ct = e->sim ? e->sim->contacts() : nullptr;
    const rirura::State* s = sim_state(*e);
    if (ct == nullptr || s == nullptr) return Json::object({{"bodies", nullptr}});
    rows = t->_fs_contacts(ct, {s->body_q.data(), size_t(s->body_count())},
                           {s->body_qd.data(), size_t(s->body_count())});
  }
  if (!rows) return Json::object({{"bodies", Json::array()}});
  std::set<int64_t> bodies;
  for (size_t i = 0; i < rows->size(); ++i) {
    const double f = rows->force[i];
    // Rows without a positive, finite force do not count as touching.
    if (!(std::isfinite(f) && f > 0.0)) continue;
    // Negative indices name no body and are left out. The set removes repeats and sorts, so the
    // pairs (3, 5) and (5, -1) give [3, 5].
    for (int64_t b : {rows->ba[i], rows->bb[i]})
      if (b >= 0) bodies.insert(b);
  }
  return Json::object({{"bodies", Json(std::vector<int64_t>(bodies.begin(), bodies.end()))}});
}

// ---------------------------------------------------------------- wall edits

Json _wall_edit(const Json& command) {
  // A copy, because source_usd may be filled in below before the map is passed on.
  Json a = command;
  const std::string op = str(raw(a, "op"));
  std::shared_ptr<Engine> engine;
  // The engine is looked up only when the command names no source of its own. With source_usd
  // given, engine stays null, and the removal preview and the changed surface ids are skipped.
  if (!common::is_set(a, "source_usd")) {
    engine = _get(int_or(a, "engine_id", 0));
    if (engine == nullptr || !truthy(engine->scene))
      throw InvalidRequest("Open a measured room before editing walls");
    a["source_usd"] = raw(engine->scene, "usd");
  }
  if (common::is_set(a, "applying")) {
    const Json rows = modules().call("yarvel_wall_edit", "normalized_edits", nullptr,
                                     Json::array({raw(a, "wall_edits")}));
    const Json fields = modules().call("yarvel_wall_edit", "FIELDS", nullptr, Json::array());
    Json kept = Json::object();
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      const Json& row = it.value();
      // Only rows that change something reach the log: those in module mode, marked removed, or
      // with one of the FIELDS set.
      bool changed = raw(row, "mode") == Json("module") || common::is_set(row, "removed");
      for (const Json& f : fields) changed = changed || common::is_set(row, str(f));
      if (changed) kept[it.key()] = row;
    }
    common::DumpOptions sorted;
    // Sorted keys give the same log text for the same edits, whatever order they arrived in.
    sorted.sort_keys = true;
    engine_log::write_line("[wall-edit] apply requested " + common::python_dumps(kept, sorted),
                           engine_log::Stream::output);
  }
  Json reply;
  if (op == "wall_edit_preview") {
    // The removal preview gets the first try; a null reply from it means the general preview has
    // to answer.
    if (engine)
      reply = modules().call("yarvel_wall_edit", "preview_removal", engine.get(),
                             Json::array({engine->scene, a}));
    if (reply.is_null()) reply = modules().call("yarvel_wall_edit", "preview", nullptr, Json::array({a}));
  } else {
    reply = modules().call("yarvel_wall_edit", "validate", nullptr, Json::array({a}));
  }
  if (engine && op == "wall_edit_preview") {
    const Json geometry = has(engine->scene, "_wall_geometry") ? engine->scene["_wall_geometry"] : Json::array();
    // The reply must carry meshes here, or required throws. A scene without stored wall geometry
    // is compared as an empty list.
    reply["changed_surface_ids"] = modules().call("yarvel_wall_edit", "changed_surfaces", nullptr,
                                                  Json::array({geometry, required(reply, "meshes")}));
    // Stored after changed_surface_ids was added, so the kept preview matches the reply. The
    // scene's source_version goes with it to tie the preview to the scene it was made from.
    if (common::is_set(a, "applying"))
      engine->_wall_prepared_preview = Json::array({raw(engine->scene, "source_version"), reply});
  }
  return reply;
}

// ---------------------------------------------------------------- layout snapshot

Json _layout_snapshot(Engine& e) {
  // The builder is dereferenced for the snapshot below, so an engine without one is refused first.
  if (!e.builder) throw CommandError("this engine has no built scene to take a layout of");
  layout::LayoutState state;
  // The empty world has no solver state, so the arrays in state keep their defaults.
  if (const rirura::State* s0 = sim_state(e)) {
    state.body_q = s0->body_q.numpy();
    state.joint_q = s0->joint_q.numpy();
    state.joint_qd = s0->joint_qd.numpy();
  }
  layout::snapshot(layout::LayoutWorld{*e.builder, e.robots, e.objects, e.fixtures, e.scene_spawn}, state, e.info);
  return e.info;
}

// ---------------------------------------------------------------- edit ops

std::optional<Json> _edit_op(Engine& e, const std::string& op, const Json& a) {
  auto call = [&](const char* name, Json args) { return modules().call("Engine", name, &e, args); };
  auto shift = [&]() {
    return has(a, "dx") && has(a, "dy") ? Json::array({python_float(a["dx"]), python_float(a["dy"])}) : Json();
  };
  // The fallback applies only to a missing key; a null that is present is passed on as null.
  auto raw_or = [&](const char* key, Json fallback) { return has(a, key) ? a[key] : fallback; };
  if (op == "set_robot_pose") {
    // Coordinates that are left out go on as null, unlike set_object_pose below, which insists on
    // x and y.
    const Json p = call("set_robot_pose", Json::array({int_or(a, "robot", 0), raw(a, "x"), raw(a, "y"),
                                                       raw(a, "z"), raw(a, "yaw_deg")}));
    return truthy(p) ? Json::object({{"ok", true}, {"placement", p}}) : ok();
  }
  if (op == "set_object_pose") {
    const int64_t k = python_int(required(a, "object"));
    const Json x = required(a, "x");
    const Json y = required(a, "y");
    call("set_object_pose", Json::array({k, x, y, raw(a, "z"), raw(a, "yaw_deg")}));
    return ok();
  }
  if (op == "set_object_orientation") {
    const int64_t k = python_int(required(a, "object"));
    return merged(call("set_object_orientation",
                       Json::array({k, raw(a, "roll_deg"), raw(a, "pitch_deg"), raw(a, "yaw_deg"),
                                    truthy(raw_or("relative", false)), truthy(raw_or("lift", true))})));
  }
  if (op == "upright_object")
    return merged(call("upright_object", Json::array({python_int(required(a, "object"))})));
  if (op == "copy_pose") {
    const Json kind = raw_or("kind", "object");
    const int64_t index = python_int(required(a, "index"));
    const double gap = float_or(a, "gap", COPY_GAP);
    return merged(call("copy_pose", Json::array({kind, index, gap, shift()})));
  }
  if (op == "copy_group") {
    const Json items = common::is_set(a, "items") ? a["items"] : Json::array();
    return merged(call("copy_group", Json::array({items, float_or(a, "gap", COPY_GAP)})));
  }
  if (op == "station_items")
    return Json::object({{"items", call("station_items", Json::array({python_int(required(a, "fixture"))}))},
                         {"ok", true}});
  if (op == "copy_station") {
    const int64_t fixture = python_int(required(a, "fixture"));
    return merged(call("copy_station", Json::array({fixture, float_or(a, "gap", COPY_GAP), raw(a, "names"),
                                                    raw(a, "new_index")})));
  }
  if (op == "object_orientation")
    return merged(call("object_orientation", Json::array({python_int(required(a, "object"))})));
  if (op == "push_robot") {
    // With no velocity in the command, the push is 1.0 along x.
    call("push_robot", Json::array({int_or(a, "robot", 0), raw_or("vx", 1.0), raw_or("vy", 0.0),
                                    raw_or("vz", 0.0)}));
    return ok();
  }
  if (op == "conveyor_contents")
    return Json::object({{"ok", true}, {"contents", call("conveyor_contents", Json::array())}});
  if (op == "set_conveyor") {
    int64_t index = int_or(a, "index", 0);
    // An id takes precedence over an index. It is compared as lower-case text, so "Belt-A" finds
    // "belt-a" and the number 7 finds "7"; the first match wins.
    if (has(a, "id") && !a["id"].is_null()) {
      auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
      };
      const std::string want = lower(str(a["id"]));
      // Marks "not found", so a failed search cannot fall back to the index given in the command
      // or to conveyor 0.
      index = -1;
      const Json& conveyors = e.conveyors;
      for (size_t i = 0; conveyors.is_array() && i < conveyors.size(); ++i)
        if (lower(str(raw(conveyors[i], "id"))) == want) {
          index = int64_t(i);
          break;
        }
      if (index < 0) throw InvalidRequest("that conveyor is not in the built scene");
    }
    return merged(call("set_conveyor", Json::array({index, raw(a, "on"), raw(a, "speed"),
                                                    truthy(raw_or("reverse", false)), raw(a, "dir_deg"),
                                                    raw(a, "turn_deg")})));
  }
  if (op == "push_object") {
    const int64_t k = python_int(required(a, "object"));
    call("push_object", Json::array({k, raw_or("vx", 1.0), raw_or("vy", 0.0), raw_or("vz", 0.0)}));
    return ok();
  }
  if (op == "reset_robot") {
    const Json robot = raw(a, "robot");
    // A null or missing robot becomes nullopt, the same call the plain reset makes.
    const Json placed =
        e.reset(robot.is_null() ? std::nullopt : std::optional<int64_t>(python_int(robot))).value_or(Json());
    if (!truthy(placed)) return ok();
    Json placement = Json::object();
    // The engine keys its result by robot index as text, and the reply uses names instead: with
    // robots[0] named "arm", {"0": p} becomes {"arm": p}.
    for (auto it = placed.begin(); it != placed.end(); ++it)
      placement[str(e.robots.at(size_t(std::stoll(it.key()))).at("name"))] = it.value();
    return Json::object({{"ok", true}, {"placement", placement}});
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the dispatcher

namespace {

// Routes one command by its op. The order of the tests matters: ops that can do without an engine
// come before the lookup or take a null one, and the rest go through need.
Json dispatch(const Json& arg) {
  const Json a = arg.is_string() ? Json::parse(arg.get<std::string>()) : arg;
  if (!a.is_object()) throw WrongArgument("a command map was expected");
  const Json op_value = raw(a, "op");
  // A missing op becomes the text "None", which then shows up in the unknown op message.
  const std::string op = str(op_value);
  // Handled before the engine lookup, because a wall edit that names its own source needs no
  // engine.
  if (op == "wall_edit_validate" || op == "wall_edit_preview") return _wall_edit(a);

  static const std::set<std::string> overlap_ops = {"furniture_overlap_begin", "furniture_overlap_update",
                                                    "furniture_overlap_end"};
  const int64_t engine_id = int_or(a, "engine_id", 0);
  // Holding the shared pointer keeps the engine alive until the command ends, even if the registry
  // drops it meanwhile.
  std::shared_ptr<Engine> engine;
  // An overlap op can arrive after its scene is gone. For those ops a MissingKey from the lookup
  // is dropped and e stays null, which leads to the "unchecked" reply; other ops pass the error
  // on.
  try {
    engine = _get(engine_id);
  } catch (const MissingKey&) {
    if (!overlap_ops.count(op)) throw;
  }
  Engine* e = engine.get();

  if (overlap_ops.count(op)) {
    if (e == nullptr) {
      auto text = [&](const char* key) { return has(a, key) ? a[key] : Json(""); };
      // Echoes the caller's own ids and generations, with empty text for missing ones, so the
      // reply can be matched to its request.
      return Json::object({{"ok", true},
                           {"object_id", has(a, "id") ? a["id"] : text("object_id")},
                           {"generation", text("generation")},
                           {"engine_id", engine_id},
                           {"layout_generation", text("layout_generation")},
                           {"state", "unchecked"},
                           {"reason", "The scene was released"}});
    }
    return modules().call("yarvel_furniture_overlap", "control", e, Json::array({a}));
  }
  if (op == "telemetry") {
    // Having no engine or no telemetry is not an error here; the answer is simply that it is off.
    Telemetry* t = e ? e->telemetry.get() : nullptr;
    return t ? t->set(a) : Json::object({{"ok", true}, {"on", false}});
  }
  if (op == "policy_contacts" && IS_MAC) return _policy_contacts(e);
  // The engine goes on without a null test, so module functions called this way may receive null.
  auto module_op = [&](const char* module, const char* function, Json args) {
    return modules().call(module, function, e, args);
  };
  if (op == "eval_telemetry") return module_op("yarvel_eval_telemetry", "control", Json::array({a}));
  if (op == "furniture_apply") return module_op("yarvel_furniture_apply", "apply", Json::array({a}));
  if (op == "remove_loaded_objects") return module_op("yarvel_object_remove", "apply", Json::array({a}));
  if (op == "layout_snapshot") return _layout_snapshot(need(e));
  if (op == "layout_preview_states")
    return module_op("yarvel_layout", "preview_states", Json::array({raw(a, "furniture_edits")}));
  if (op == "wall_apply") return module_op("yarvel_wall_apply", "apply", Json::array({a}));
  if (op == "set_grip") return need(e).set_grip(a);
  // Deformable sidecars are not built yet (the build leaves `deformables` empty), so gravity
  // reaches the rigid model only and the statistics are the absent-feature reply.
  if (op == "set_gravity") return _set_gravity(need(e), required(a, "gravity"));
  if (op == "deformables") {
    const Json info = e ? e->info : Json();
    return Json::object({{"deformables", Json::array()},
                         {"error", info.is_object() ? raw(info, "deformables_error") : Json()}});
  }
  // Passed without need, since the check has its own answer for a missing engine.
  if (op == "spawn_check") return _spawn_check(e, a);
  if (op == "state") return need(e).state();
  // A manipulation task engine would take every later op here; load_spec builds none yet.
  if (EDIT_OPS.count(op)) return *_edit_op(need(e), op, a);
  // Picking receives the whole command and not the engine found above.
  if (op == "pick_begin" || op == "pick_update" || op == "pick_end") return picking::control(a);
  if (std::find(_CARRY_OPS.begin(), _CARRY_OPS.end(), op) != _CARRY_OPS.end()) return _carry_control(need(e), a);
  throw InvalidRequest("unknown op " + op);
}

}  // namespace

// Every reply passes through finite on its way out, so the branches of dispatch need not check
// their numbers.
Json control(const Json& arg) { return finite(dispatch(arg)); }

}  // namespace yarvel::engine::core

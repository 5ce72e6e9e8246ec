/*
 * Models the JSON sidecar that describes a policy's model files, observation, action and origin.
 * load reads the file and fromJson turns it into a PolicySidecar through strict typed readers,
 * while toJson writes the same keys back. The Action part also does work at run time, turning raw
 * model output into final action values by clipping, scaling and offsetting.
 */
#include "app/policy/policy_sidecar.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "app/policy/errors.h"
#include "app/policy/strict_json.h"

namespace yarvel::app::policy {

namespace {

QJsonArray array_of(const std::vector<float>& values) {
  QJsonArray out;
  // JSON numbers are doubles. Widening a float is exact, so 0.1f is stored as about 0.10000000149
  // and narrows back to the same float.
  for (float v : values) out.append(static_cast<double>(v));
  return out;
}

QJsonArray array_of(const std::vector<std::string>& values) {
  QJsonArray out;
  for (const auto& v : values) out.append(QString::fromStdString(v));
  return out;
}

// An unset optional adds no key, which keeps "absent" distinct from an empty or zero value when
// the object is read again. The branches are chosen at compile time, so a type not named here
// needs an array_of overload.
template <class T>
void put(QJsonObject& object, const char* key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, std::string>) {
    object.insert(key, QString::fromStdString(*value));
  } else if constexpr (std::is_same_v<T, float>) {
    object.insert(key, static_cast<double>(*value));
  } else if constexpr (std::is_same_v<T, bool>) {
    object.insert(key, *value);
  } else {
    object.insert(key, array_of(*value));
  }
}

}  // namespace

void PolicySidecar::Action::apply(std::span<const float> raw, std::span<float> into) const {
  // A missing flag counts as false, so the transform runs unless the sidecar says the model
  // already includes it.
  if (applied_in_model.value_or(false)) {
    std::copy(raw.begin(), raw.end(), into.begin());
    return;
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    float v = raw[i];
    if (clip) {
      // NaN is passed through both limits on purpose of the explicit tests, so a bad model output
      // stays visible in the result.
      v = std::isnan(v) ? v : (v < -*clip ? -*clip : v);
      v = std::isnan(v) ? v : (v > *clip ? *clip : v);
    }
    into[i] = offset[i] + v * scale[i];
  }
}

std::vector<float> PolicySidecar::Action::apply(std::span<const float> raw) const {
  // The result has exactly size elements, with a negative size treated as 0. Extra raw values are
  // cut off; missing ones leave plain zeros without offset, so 10 raw values for size 12 end in
  // two zeros.
  std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), 0.0f);
  apply(raw.first(std::min(raw.size(), out.size())), std::span<float>(out));
  return out;
}

PolicySidecar PolicySidecar::fromJson(const QJsonObject& object) {
  using R = StrictJsonReader;
  // The label names the document for the reader. Parts are read in sequence, so with several
  // problems the first one reached is the one that throws.
  const R top(object, "policy sidecar");
  PolicySidecar s;
  s.schema_version = top.integer("schema_version");
  s.name = top.text("name");
  {
    const R r = top.child("model");
    // The optional reader takes the accessor for the value's type as a member pointer, so a value
    // that is present is read by the same accessor as a required one.
    s.model.coreml = r.optional<std::string>("coreml", &R::text);
    s.model.onnx = r.optional<std::string>("onnx", &R::text);
    s.model.input_name = r.text("input_name");
    s.model.output_name = r.text("output_name");
    s.model.precision = r.optional<std::string>("precision", &R::text);
    s.model.dtype_io = r.optional<std::string>("dtype_io", &R::text);
  }
  s.control_rate_hz = top.number("control_rate_hz");
  {
    const R r = top.child("observation");
    s.observation.size = r.integer("size");
    s.observation.names = r.optional<std::vector<std::string>>("names", &R::texts);
    if (r.present("normalization")) {
      const R n = r.child("normalization");
      Normalization norm;
      // Required once a normalization block exists, unlike the flag of the same name under action,
      // which may be missing.
      norm.applied_in_model = n.boolean("applied_in_model");
      norm.mean = n.optional<std::vector<float>>("mean", &R::floats);
      norm.std = n.optional<std::vector<float>>("std", &R::floats);
      // Left unset when missing; PolicyLoader::load then supplies 1e-8, so the default is applied
      // there and not stored in the sidecar.
      if (n.present("eps")) norm.eps = static_cast<float>(n.number("eps"));
      if (n.present("clip")) norm.clip = static_cast<float>(n.number("clip"));
      s.observation.normalization = norm;
    }
  }
  {
    const R r = top.child("action");
    s.action.size = r.integer("size");
    s.action.names = r.optional<std::vector<std::string>>("names", &R::texts);
    s.action.type = r.optional<std::string>("type", &R::text);
    // Scale and offset are required even if the model applies them itself; clip is optional, and
    // without it no limits are applied.
    s.action.scale = r.floats("scale");
    s.action.offset = r.floats("offset");
    if (r.present("clip")) s.action.clip = static_cast<float>(r.number("clip"));
    s.action.applied_in_model = r.optional<bool>("applied_in_model", &R::boolean);
  }
  // Purely descriptive block: if it is missing, source stays unset, and if present, each entry in
  // it may still be absent.
  if (top.present("source")) {
    const R r = top.child("source");
    Source source;
    source.kind = r.optional<std::string>("kind", &R::text);
    source.robot = r.optional<std::string>("robot", &R::text);
    source.task = r.optional<std::string>("task", &R::text);
    source.training_sim = r.optional<std::string>("training_sim", &R::text);
    source.training_framework = r.optional<std::string>("training_framework", &R::text);
    source.notes = r.optional<std::string>("notes", &R::text);
    s.source = source;
  }
  return s;
}

PolicySidecar PolicySidecar::load(const std::filesystem::path& from) {
  return fromJson(read_json_object(from, "policy sidecar"));
}

// Key names and nesting must stay in step with fromJson, or a written sidecar would not read back.
// Required entries are inserted directly and optional ones go through put.
QJsonObject PolicySidecar::toJson() const {
  QJsonObject out;
  // QJsonObject holds numbers as doubles here, which represent integers exactly up to 2^53.
  out.insert("schema_version", static_cast<double>(schema_version));
  out.insert("name", QString::fromStdString(name));
  QJsonObject m;
  put(m, "coreml", model.coreml);
  put(m, "onnx", model.onnx);
  m.insert("input_name", QString::fromStdString(model.input_name));
  m.insert("output_name", QString::fromStdString(model.output_name));
  put(m, "precision", model.precision);
  put(m, "dtype_io", model.dtype_io);
  out.insert("model", m);
  out.insert("control_rate_hz", control_rate_hz);
  QJsonObject o;
  o.insert("size", static_cast<double>(observation.size));
  put(o, "names", observation.names);
  if (observation.normalization) {
    const Normalization& n = *observation.normalization;
    QJsonObject nj;
    nj.insert("applied_in_model", n.applied_in_model);
    put(nj, "mean", n.mean);
    put(nj, "std", n.std);
    put(nj, "eps", n.eps);
    put(nj, "clip", n.clip);
    o.insert("normalization", nj);
  }
  out.insert("observation", o);
  QJsonObject a;
  a.insert("size", static_cast<double>(action.size));
  put(a, "names", action.names);
  put(a, "type", action.type);
  a.insert("scale", array_of(action.scale));
  a.insert("offset", array_of(action.offset));
  put(a, "clip", action.clip);
  put(a, "applied_in_model", action.applied_in_model);
  out.insert("action", a);
  // A source with no entries set is still written as an empty object, so reading it back gives a
  // present source, not a missing one.
  if (source) {
    QJsonObject sj;
    put(sj, "kind", source->kind);
    put(sj, "robot", source->robot);
    put(sj, "task", source->task);
    put(sj, "training_sim", source->training_sim);
    put(sj, "training_framework", source->training_framework);
    put(sj, "notes", source->notes);
    out.insert("source", sj);
  }
  return out;
}

}  // namespace yarvel::app::policy

#include "app/policy/policy_sidecar.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "app/policy/errors.h"

namespace yarvel::app::policy {

namespace {

// Reads one object's keys, naming the key path in every failure.
class Reader {
 public:
  Reader(const QJsonObject& object, std::string path) : object_(object), path_(std::move(path)) {}

  [[noreturn]] void fail(const char* key, const std::string& what) const {
    throw SidecarError("policy sidecar: " + path_ + key + ": " + what);
  }
  bool present(const char* key) const {
    return object_.contains(key) && !object_.value(key).isNull();
  }
  QJsonValue required(const char* key) const {
    if (!present(key)) fail(key, "required key missing");
    return object_.value(key);
  }
  double number(const char* key, const QJsonValue& v) const {
    if (!v.isDouble()) fail(key, "expected a number");
    return v.toDouble();
  }
  std::int64_t integer(const char* key, const QJsonValue& v) const {
    const double d = number(key, v);
    if (std::floor(d) != d || std::fabs(d) > 9.0e15) fail(key, "expected an integer");
    return static_cast<std::int64_t>(d);
  }
  std::string text(const char* key, const QJsonValue& v) const {
    if (!v.isString()) fail(key, "expected a string");
    return v.toString().toStdString();
  }
  std::vector<float> floats(const char* key, const QJsonValue& v) const {
    if (!v.isArray()) fail(key, "expected a list of numbers");
    std::vector<float> out;
    for (const QJsonValue item : v.toArray()) {
      if (!item.isDouble()) fail(key, "expected a list of numbers");
      out.push_back(static_cast<float>(item.toDouble()));
    }
    return out;
  }
  std::vector<std::string> texts(const char* key, const QJsonValue& v) const {
    if (!v.isArray()) fail(key, "expected a list of strings");
    std::vector<std::string> out;
    for (const QJsonValue item : v.toArray()) {
      if (!item.isString()) fail(key, "expected a list of strings");
      out.push_back(item.toString().toStdString());
    }
    return out;
  }
  QJsonObject object(const char* key, const QJsonValue& v) const {
    if (!v.isObject()) fail(key, "expected an object");
    return v.toObject();
  }
  std::string child(const char* key) const { return path_ + key + "."; }

  std::optional<std::string> optional_text(const char* key) const {
    return present(key) ? std::optional(text(key, object_.value(key))) : std::nullopt;
  }
  std::optional<float> optional_float(const char* key) const {
    return present(key) ? std::optional(static_cast<float>(number(key, object_.value(key))))
                        : std::nullopt;
  }
  std::optional<std::vector<float>> optional_floats(const char* key) const {
    return present(key) ? std::optional(floats(key, object_.value(key))) : std::nullopt;
  }
  std::optional<std::vector<std::string>> optional_texts(const char* key) const {
    return present(key) ? std::optional(texts(key, object_.value(key))) : std::nullopt;
  }
  const QJsonObject& json() const { return object_; }

 private:
  const QJsonObject& object_;
  std::string path_;
};

QJsonArray array_of(const std::vector<float>& values) {
  QJsonArray out;
  for (float v : values) out.append(static_cast<double>(v));
  return out;
}

QJsonArray array_of(const std::vector<std::string>& values) {
  QJsonArray out;
  for (const auto& v : values) out.append(QString::fromStdString(v));
  return out;
}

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
  if (applied_in_model.value_or(false)) {
    std::copy(raw.begin(), raw.end(), into.begin());
    return;
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    float v = raw[i];
    if (clip) {
      v = std::isnan(v) ? v : (v < -*clip ? -*clip : v);
      v = std::isnan(v) ? v : (v > *clip ? *clip : v);
    }
    into[i] = offset[i] + v * scale[i];
  }
}

std::vector<float> PolicySidecar::Action::apply(std::span<const float> raw) const {
  std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), 0.0f);
  apply(raw.first(std::min(raw.size(), out.size())), std::span<float>(out));
  return out;
}

PolicySidecar PolicySidecar::fromJson(const QJsonObject& object) {
  const Reader top(object, "");
  PolicySidecar s;
  s.schema_version = top.integer("schema_version", top.required("schema_version"));
  s.name = top.text("name", top.required("name"));
  {
    const QJsonObject json = top.object("model", top.required("model"));
    const Reader r(json, top.child("model"));
    s.model.coreml = r.optional_text("coreml");
    s.model.onnx = r.optional_text("onnx");
    s.model.input_name = r.text("input_name", r.required("input_name"));
    s.model.output_name = r.text("output_name", r.required("output_name"));
    s.model.precision = r.optional_text("precision");
    s.model.dtype_io = r.optional_text("dtype_io");
  }
  s.control_rate_hz = top.number("control_rate_hz", top.required("control_rate_hz"));
  {
    const QJsonObject json = top.object("observation", top.required("observation"));
    const Reader r(json, top.child("observation"));
    s.observation.size = r.integer("size", r.required("size"));
    s.observation.names = r.optional_texts("names");
    if (r.present("normalization")) {
      const QJsonObject nj = r.object("normalization", json.value("normalization"));
      const Reader n(nj, r.child("normalization"));
      Normalization norm;
      const QJsonValue applied = n.required("applied_in_model");
      if (!applied.isBool()) n.fail("applied_in_model", "expected a boolean");
      norm.applied_in_model = applied.toBool();
      norm.mean = n.optional_floats("mean");
      norm.std = n.optional_floats("std");
      norm.eps = n.optional_float("eps");
      norm.clip = n.optional_float("clip");
      s.observation.normalization = norm;
    }
  }
  {
    const QJsonObject json = top.object("action", top.required("action"));
    const Reader r(json, top.child("action"));
    s.action.size = r.integer("size", r.required("size"));
    s.action.names = r.optional_texts("names");
    s.action.type = r.optional_text("type");
    s.action.scale = r.floats("scale", r.required("scale"));
    s.action.offset = r.floats("offset", r.required("offset"));
    s.action.clip = r.optional_float("clip");
    if (r.present("applied_in_model")) {
      const QJsonValue applied = json.value("applied_in_model");
      if (!applied.isBool()) r.fail("applied_in_model", "expected a boolean");
      s.action.applied_in_model = applied.toBool();
    }
  }
  if (top.present("source")) {
    const QJsonObject json = top.object("source", object.value("source"));
    const Reader r(json, top.child("source"));
    Source source;
    source.kind = r.optional_text("kind");
    source.robot = r.optional_text("robot");
    source.task = r.optional_text("task");
    source.training_sim = r.optional_text("training_sim");
    source.training_framework = r.optional_text("training_framework");
    source.notes = r.optional_text("notes");
    s.source = source;
  }
  return s;
}

PolicySidecar PolicySidecar::load(const std::filesystem::path& from) {
  QFile file(QString::fromStdString(from.string()));
  if (!file.open(QIODevice::ReadOnly)) {
    throw SidecarError("policy sidecar " + from.string() + ": " +
                       file.errorString().toStdString());
  }
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError) {
    throw SidecarError("policy sidecar " + from.string() + ": " + error.errorString().toStdString());
  }
  if (!document.isObject()) throw SidecarError("policy sidecar " + from.string() + ": expected an object");
  return fromJson(document.object());
}

QJsonObject PolicySidecar::toJson() const {
  QJsonObject out;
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

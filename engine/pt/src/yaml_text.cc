/*
 * Converts between Json values and YAML text through libyaml, following PyYAML's YAML 1.1 typing
 * rules. Emitter walks a Json value and sends events to libyaml, while Loader pulls parser events
 * and builds Json from them. Both depend on resolve, which decides the type an unquoted text has:
 * the writer uses it to know when quotes are needed, the reader to pick a conversion. Each Emitter
 * or Loader serves one pass over one stream, so the public functions create a fresh one per call.
 * The last functions cover JSON text and Python-style conversion to float.
 */
#include "pt/yaml_text.h"

#include <yaml.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/python_json.h"
#include "common/text.h"
#include "pt/errors.h"
#include "pt/number_text.h"
#include "pt/regex.h"

namespace yarvel::engine::pt {

namespace {

// These full tag names tie the two directions together: resolve returns them, Emitter compares
// against them and construct_scalar selects by them.
constexpr const char* kStrTag = "tag:yaml.org,2002:str";
constexpr const char* kIntTag = "tag:yaml.org,2002:int";
constexpr const char* kFloatTag = "tag:yaml.org,2002:float";
constexpr const char* kBoolTag = "tag:yaml.org,2002:bool";
constexpr const char* kNullTag = "tag:yaml.org,2002:null";
constexpr const char* kMapTag = "tag:yaml.org,2002:map";
constexpr const char* kSeqTag = "tag:yaml.org,2002:seq";
constexpr const char* kTimestampTag = "tag:yaml.org,2002:timestamp";

// The YAML 1.1 implicit resolvers of PyYAML, each tried when the text starts with one of its
// characters ("" for the empty text).
struct Resolver {
  const char* tag;
  const char* first;
  const char* pattern;
};
// The first matching row wins. A float needs a dot, and its exponent needs a sign, so 1.0e+5 is a
// float while 1e5 and 1.0e5 stay strings.
const Resolver kResolvers[] = {
    {kBoolTag, "yYnNtTfFoO",
     "^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$"},
    {kFloatTag, "-+0123456789.",
     "^(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|[-+"
     "]?[0-9][0-9_]*"
     "(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$"},
    {kIntTag, "-+0123456789",
     "^(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_"
     "]*(?::[0-5]?[0-9])+)$"},
    {"tag:yaml.org,2002:merge", "<", "^(?:<<)$"},
    {kNullTag, "~nN", "^(?:~|null|Null|NULL|)$"},
    {kTimestampTag, "0123456789",
     "^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?"
     ":[Tt]|[ \\t]+)"
     "[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?(?:[ "
     "\\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$"},
    {"tag:yaml.org,2002:value", "=", "^(?:=)$"},
};

// Expects the text of an unquoted scalar. The patterns are anchored at both ends, so a match
// covers the whole text, and what no row accepts is a string. Thus 12 is an integer, 12a a string
// and the empty text null.
std::string resolve(std::string_view text) {
  for (const auto& r : kResolvers) {
    // Empty text has no first character to look up, so it is sent straight to the null row, whose
    // pattern has an empty alternative.
    const bool applies = text.empty()
                             ? std::string_view(r.tag) == kNullTag
                             : std::string_view(r.first).find(text[0]) != std::string_view::npos;
    if (applies && regex_search(r.pattern, text)) return r.tag;
  }
  return kStrTag;
}

// Writes one Json value as one YAML document. libyaml keeps the address of out_, so an Emitter
// must stay where it was constructed.
class Emitter {
 public:
  Emitter() {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, &Emitter::write, &out_);
    // With unicode off, non-ASCII characters come out as escapes in double-quoted scalars.
    yaml_emitter_set_unicode(&emitter_, 0);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_width(&emitter_, 80);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }

  // libyaml accepts events only in this nesting order. It also buffers its output, so out_ is read
  // after the stream end event has flushed it. The implicit flags on the document events leave out
  // the start and end markers where YAML permits.
  std::string document(const Json& data) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emit(event);
    node(data);
    yaml_document_end_event_initialize(&event, 1);
    emit(event);
    yaml_stream_end_event_initialize(&event);
    emit(event);
    return out_;
  }

 private:
  // Returning 1 tells libyaml that the write succeeded; 0 would make the emitter fail.
  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buffer), size);
    return 1;
  }
  // libyaml takes ownership of the event even when it fails, so callers reuse the same variable
  // without deleting it.
  void emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&emitter_, &event))
      throw InvalidValue(std::string("YAML emitter: ") +
                         (emitter_.problem ? emitter_.problem : "failed"));
  }
  void scalar(const char* tag, const std::string& text) {
    // Plain only where a reader would resolve the text back to the same type.
    const bool plain_implicit = resolve(text) == tag;
    yaml_event_t event;
    yaml_scalar_event_initialize(
        &event, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag)),
        reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
        static_cast<int>(text.size()), plain_implicit, 1, YAML_ANY_SCALAR_STYLE);
    emit(event);
  }
  static bool is_scalar(const Json& j) { return !j.is_object() && !j.is_array(); }
  // Recurses through the value. A container whose children are all scalars goes on one flow line
  // and any other uses block style: {"a": [1, 2]} becomes a block mapping holding a: [1, 2]. Empty
  // containers count as flow and give {} or [].
  void node(const Json& j) {
    yaml_event_t event;
    if (j.is_object()) {
      bool flow = true;
      for (const auto& [k, v] : j.items()) flow = flow && is_scalar(v);
      yaml_mapping_start_event_initialize(
          &event, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(kMapTag)), 1,
          flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
      emit(event);
      for (const auto& [k, v] : j.items()) {
        scalar(kStrTag, k);
        node(v);
      }
      yaml_mapping_end_event_initialize(&event);
      emit(event);
    } else if (j.is_array()) {
      bool flow = true;
      for (const auto& v : j) flow = flow && is_scalar(v);
      yaml_sequence_start_event_initialize(
          &event, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(kSeqTag)), 1,
          flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
      emit(event);
      for (const auto& v : j) node(v);
      yaml_sequence_end_event_initialize(&event);
      emit(event);
    } else if (j.is_string()) {
      scalar(kStrTag, j.get<std::string>());
    } else if (j.is_boolean()) {
      scalar(kBoolTag, j.get<bool>() ? "true" : "false");
    } else if (j.is_null()) {
      scalar(kNullTag, "null");
    } else if (j.is_number_integer()) {
      // The unsigned branch is needed for values above the signed 64-bit maximum, which would turn
      // negative if read as long long.
      scalar(kIntTag, j.is_number_unsigned() ? std::to_string(j.get<unsigned long long>())
                                             : std::to_string(j.get<long long>()));
    } else {
      const double v = j.get<double>();
      std::string text;
      // YAML spells these values with a leading dot; nan or inf alone would resolve to a string.
      if (std::isnan(v))
        text = ".nan";
      else if (std::isinf(v))
        text = v > 0 ? ".inf" : "-.inf";
      else {
        text = python_float_repr(v);
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // An exponent without a dot would resolve to a string and end up quoted. Adding the
        // fraction turns 1e-05 into 1.0e-05, which reads back as a float; 1.5e-07 already has its
        // dot and is left alone.
        if (text.find('.') == std::string::npos && text.find('e') != std::string::npos)
          text.replace(text.find('e'), 1, ".0e");
      }
      scalar(kFloatTag, text);
    }
  }

  yaml_emitter_t emitter_{};
  std::string out_;
};

std::string without_underscores(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '_') out += c;
  return out;
}

// The YAML 1.1 integer constructor: signs, 0b, 0x, leading-zero octal and base-60 parts.
Json yaml_int(std::string_view raw) {
  std::string text = without_underscores(raw);
  int sign = 1;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    if (text[0] == '-') sign = -1;
    text.erase(0, 1);
  }
  long long value = 0;
  if (text == "0") return 0;
  // The two-character prefixes must be tested before the bare 0, or 0x1F would go to the octal
  // branch, where parsing stops at the x and yields 0.
  if (text.starts_with("0b"))
    value = std::stoll(text.substr(2), nullptr, 2);
  else if (text.starts_with("0x"))
    value = std::stoll(text.substr(2), nullptr, 16);
  else if (text.starts_with("0"))
    value = std::stoll(text, nullptr, 8);
  else if (text.find(':') != std::string::npos) {
    std::size_t at = 0;
    while (at <= text.size()) {
      const std::size_t colon = text.find(':', at);
      // Each part multiplies the total so far by 60, so 1:30:15 goes 1, 90, 5415. For the last
      // part colon is npos, and the oversized length makes substr take the rest.
      value = value * 60 + std::stoll(text.substr(at, colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
  } else {
    try {
      value = std::stoll(text);
    } catch (const std::out_of_range&) {
      // A decimal too large for long long becomes a double, which keeps its size but may lose low
      // digits.
      return sign * std::stod(text);
    }
  }
  return sign * value;
}

// Lowercasing lets one comparison cover .inf, .Inf and .INF. Base-60 parts combine as in yaml_int,
// except that a part may carry a fraction: 1:30.5 gives 90.5.
Json yaml_float(std::string_view raw) {
  std::string text = without_underscores(raw);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double sign = 1;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    if (text[0] == '-') sign = -1;
    text.erase(0, 1);
  }
  if (text == ".inf") return sign * INFINITY;
  if (text == ".nan") return NAN;
  if (text.find(':') != std::string::npos) {
    double value = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
      const std::size_t colon = text.find(':', at);
      value = value * 60 + std::stod(text.substr(at, colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    return sign * value;
  }
  return sign * std::strtod(text.c_str(), nullptr);
}

Json construct_scalar(const std::string& tag, const std::string& text) {
  // Timestamps stay as their source text, since Json has no date type.
  if (tag == kStrTag || tag == kTimestampTag) return text;
  if (tag == kNullTag) return nullptr;
  if (tag == kBoolTag) {
    const std::string low = [&] {
      std::string s = text;
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }();
    // The resolver passes only its listed words as booleans, so what remains here for resolved
    // text is no, false or off.
    return low == "yes" || low == "true" || low == "on";
  }
  if (tag == kIntTag) return yaml_int(text);
  if (tag == kFloatTag) return yaml_float(text);
  // A tag outside the standard scalar types is refused rather than read as a string. A plain =
  // also ends here, because it resolves to the value tag.
  throw YamlConstructorError("could not determine a constructor for the tag '" + tag + "'");
}

// Reads one YAML stream by pulling events in order. The parser refers to the caller's text without
// copying it, so that text must outlive the Loader. Both load and top_level_keys begin at the
// stream start, so only one of them can run on a given Loader.
class Loader {
 public:
  explicit Loader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Loader() { yaml_parser_delete(&parser_); }

  Json load() {
    Event e = next();  // stream start
    e = next();
    // A stream without a document, for instance one holding only comments, loads as null.
    if (e.event.type == YAML_STREAM_END_EVENT) return nullptr;
    Json doc = node(next());
    next();  // document end
    // Anything but the stream end here means that a second document follows, which is rejected.
    if (next().event.type != YAML_STREAM_END_EVENT)
      throw InvalidValue("expected a single document in the stream");
    return doc;
  }

 private:
  // Owns one libyaml event and frees it exactly once. A move marks the source as YAML_NO_EVENT so
  // that its destructor leaves the shared pointers alone; a plain copy would free them twice.
  struct Event {
    yaml_event_t event{};
    Event() = default;
    Event(const Event&) = delete;
    Event(Event&& other) noexcept : event(other.event) { other.event.type = YAML_NO_EVENT; }
    Event& operator=(Event&& other) noexcept {
      if (event.type != YAML_NO_EVENT) yaml_event_delete(&event);
      event = other.event;
      other.event.type = YAML_NO_EVENT;
      return *this;
    }
    ~Event() {
      if (event.type != YAML_NO_EVENT) yaml_event_delete(&event);
    }
  };
  Event next() {
    Event e;
    if (!yaml_parser_parse(&parser_, &e.event)) {
      std::string problem = parser_.problem ? parser_.problem : "invalid YAML";
      // libyaml counts lines and columns from zero, so one is added to each for the message.
      throw InvalidValue(problem + " (line " + std::to_string(parser_.problem_mark.line + 1) +
                         ", column " + std::to_string(parser_.problem_mark.column + 1) + ")");
    }
    return e;
  }
  // An absent tag or anchor is a null pointer, which std::string cannot be built from, so it is
  // mapped to the empty string.
  static std::string text_of(const yaml_char_t* s) {
    return s ? reinterpret_cast<const char*>(s) : "";
  }
  // Accepts a missing tag, the bare ! and the standard tag of that collection. Others, such as
  // !!set on a mapping, throw.
  static void check_collection_tag(const yaml_char_t* tag, const char* standard) {
    const std::string t = text_of(tag);
    if (!t.empty() && t != "!" && t != standard)
      throw YamlConstructorError("could not determine a constructor for the tag '" + t + "'");
  }
  void anchor(const yaml_char_t* name, const Json& value) {
    if (name) anchors_[text_of(name)] = value;
  }
  // Takes the first event of a node and consumes the rest of it, up to and including the matching
  // end event, so the caller's next event belongs to the following node.
  Json node(Event e) {
    const yaml_event_t& ev = e.event;
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(text_of(ev.data.alias.anchor));
        if (it == anchors_.end()) throw InvalidValue("found undefined alias");
        // An alias yields a copy of the anchored value, so the two places are independent
        // afterwards.
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        const std::string value(reinterpret_cast<const char*>(ev.data.scalar.value),
                                ev.data.scalar.length);
        std::string tag = text_of(ev.data.scalar.tag);
        // Only an untagged plain scalar is resolved by its text: 12 becomes an integer, while the
        // quoted "12" becomes a string.
        if (tag.empty() || tag == "!")
          tag = ev.data.scalar.plain_implicit ? resolve(value) : kStrTag;
        Json out = construct_scalar(tag, value);
        anchor(ev.data.scalar.anchor, out);
        return out;
      }
      case YAML_SEQUENCE_START_EVENT: {
        check_collection_tag(ev.data.sequence_start.tag, kSeqTag);
        const std::string name = text_of(ev.data.sequence_start.anchor);
        Json out = Json::array();
        for (Event item = next(); item.event.type != YAML_SEQUENCE_END_EVENT; item = next())
          out.push_back(node(std::move(item)));
        // The anchor is recorded once the sequence is complete, so an alias inside it cannot refer
        // to the sequence itself. Reusing a name replaces the earlier value for later aliases.
        if (!name.empty()) anchors_[name] = out;
        return out;
      }
      case YAML_MAPPING_START_EVENT: {
        check_collection_tag(ev.data.mapping_start.tag, kMapTag);
        const std::string name = text_of(ev.data.mapping_start.anchor);
        Json out = Json::object();
        for (Event key = next(); key.event.type != YAML_MAPPING_END_EVENT; key = next()) {
          const Json k = node(std::move(key));
          const Json v = node(next());
          // Json object keys must be strings, so other keys use their JSON text: 1 becomes "1" and
          // a plain yes becomes "true". A repeated key takes the later value.
          out[k.is_string() ? k.get<std::string>() : k.dump()] = v;
        }
        if (!name.empty()) anchors_[name] = out;
        return out;
      }
      default:
        throw InvalidValue("unexpected YAML event");
    }
  }

  yaml_parser_t parser_{};
  std::map<std::string, Json> anchors_;

 public:
  // Walks past one node without building it.
  void skip(Event e) {
    const auto type = e.event.type;
    if (type != YAML_SEQUENCE_START_EVENT && type != YAML_MAPPING_START_EVENT) return;
    const auto end =
        type == YAML_SEQUENCE_START_EVENT ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
    for (Event item = next(); item.event.type != end; item = next()) skip(std::move(item));
  }
  // Collects the root mapping's scalar keys as written, without resolving or constructing values:
  // the key yes is returned as yes, where load would give true. Unknown tags therefore do not stop
  // it. An empty stream or a root that is not a mapping gives an empty list, and reading stops at
  // the end of the root mapping.
  std::vector<std::string> top_level_keys() {
    std::vector<std::string> keys;
    next();  // stream start
    if (next().event.type == YAML_STREAM_END_EVENT) return keys;
    Event root = next();
    if (root.event.type != YAML_MAPPING_START_EVENT) return keys;
    for (Event key = next(); key.event.type != YAML_MAPPING_END_EVENT; key = next()) {
      if (key.event.type == YAML_SCALAR_EVENT)
        keys.emplace_back(reinterpret_cast<const char*>(key.event.data.scalar.value),
                          key.event.data.scalar.length);
      else
        skip(std::move(key));
      // The value must be consumed in full, or its events would be taken for the next key.
      skip(next());
    }
    return keys;
  }
};

}  // namespace

std::string yaml_safe_dump(const Json& data) { return Emitter().document(data); }

Json yaml_safe_load(std::string_view text) { return Loader(text).load(); }

std::vector<std::string> yaml_top_level_keys(std::string_view text) {
  return Loader(text).top_level_keys();
}

// The fixed options match the defaults of Python's json.dumps, leaving yaml_safe as the caller's
// only choice.
std::string json_dumps(const Json& value, bool yaml_safe) {
  return common::python_dumps(
      value, {.sort_keys = false, .ensure_ascii = true, .allow_nan = true, .yaml_safe = yaml_safe});
}

// Aims at the decimal forms Python's float() takes. strtod also reads hexadecimal, so an x
// anywhere is refused: 0x10 throws instead of giving 16.
double float_from_text(std::string_view text) {
  const std::string trimmed = common::strip_blanks(text);
  char* end = nullptr;
  const double v = std::strtod(trimmed.c_str(), &end);
  const bool hex = trimmed.find_first_of("xX") != std::string::npos;
  // Empty text needs its own test because strtod then stops on the terminator, just as it does
  // after a full parse. The terminator test rejects trailing characters, as in 1.5abc.
  if (trimmed.empty() || *end != '\0' || hex)
    throw InvalidValue("could not convert string to float: '" + std::string(text) + "'");
  return v;
}

// Follows Python in counting booleans as 1 and 0 and in parsing strings. Null, arrays and objects
// throw.
double float_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) return float_from_text(value.get<std::string>());
  throw InvalidValue("float() argument must be a string or a real number, not '" +
                     std::string(value.type_name()) + "'");
}

}  // namespace yarvel::engine::pt

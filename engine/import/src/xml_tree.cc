/*
 * Turns XML into a tree of shared Elements and back into text, with expat doing the parsing. Input
 * goes as one byte string or in file chunks through Parser::feed to the Builder callbacks, which
 * hang each element under the innermost open one. Names carry their namespace as "{uri}local", a
 * form the writer splits again to declare namespaces. Text that follows an element's end tag is
 * kept in that element's tail, so mixed content keeps its order. Bad syntax and entity
 * declarations surface as XmlSyntaxError, file trouble as FileNotFound or FileError.
 */
#include "import/xml_tree.h"

#include <expat.h>
#include <unicode/ucnv.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "import/errors.h"

namespace yarvel::engine::import {

// The pointer reaches into the attribute list, so don't hold it across set() or erase(). Null
// means absent, which callers can tell from an empty value.
const std::string* Element::get(std::string_view name) const {
  for (const auto& [key, value] : attributes)
    if (key == name) return &value;
  return nullptr;
}

// An existing attribute keeps its place and a new one goes last, so edits don't reorder the
// written output.
void Element::set(std::string_view name, std::string value) {
  for (auto& [key, current] : attributes)
    if (key == name) {
      current = std::move(value);
      return;
    }
  attributes.emplace_back(std::string(name), std::move(value));
}

bool Element::erase(std::string_view name) {
  for (auto it = attributes.begin(); it != attributes.end(); ++it)
    if (it->first == name) {
      attributes.erase(it);
      return true;
    }
  return false;
}

// Matches come in document order, self included; an empty want matches every tag. The result
// shares ownership of the elements, so a caller can edit the tree while looping over it.
std::vector<ElementPtr> Element::iter(const ElementPtr& self, std::string_view want) const {
  std::vector<ElementPtr> out;
  std::vector<ElementPtr> stack = {self};
  while (!stack.empty()) {
    ElementPtr e = stack.back();
    stack.pop_back();
    if (want.empty() || e->tag == want) out.push_back(e);
    // Pushed in reverse so that the first child is popped first: a root with children b and d,
    // where b holds c, gives root, b, c, d.
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// Looks at direct children only; iter() is the one that goes deeper.
ElementPtr Element::find_child(std::string_view want) const {
  for (const auto& child : children)
    if (child->tag == want) return child;
  return nullptr;
}

namespace {

// Expat puts this character between the URI and the local name, so expanded_name only has to add
// the opening brace: "uri}mesh" becomes "{uri}mesh".
constexpr XML_Char kNamespaceSeparator = '}';

std::string expanded_name(const XML_Char* name) {
  std::string text = name;
  return text.find('}') == std::string::npos ? text : "{" + text;
}

struct Builder {
  XML_Parser parser = nullptr;
  ElementPtr root;
  // Elements whose end tag hasn't come yet, innermost last.
  std::vector<ElementPtr> open;
  bool root_only = false;
  std::optional<std::string> root_tag;
  // Both deliberate stops give the same expat error code; this flag tells feed() which one
  // happened.
  bool entity_refused = false;

  static void start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<Builder*>(data);
    if (self->root_only) {
      self->root_tag = expanded_name(name);
      // XML_FALSE makes the stop final, and XML_Parse then reports XML_ERROR_ABORTED, which feed()
      // turns into false.
      XML_StopParser(self->parser, XML_FALSE);
      return;
    }
    auto element = std::make_shared<Element>();
    element->tag = expanded_name(name);
    // Expat passes one flat array of name, value, name, value, closed by a null pointer.
    for (int i = 0; attributes[i]; i += 2)
      element->attributes.emplace_back(expanded_name(attributes[i]), attributes[i + 1]);
    if (self->open.empty()) {
      self->root = element;
    } else {
      self->open.back()->children.push_back(element);
    }
    self->open.push_back(element);
  }
  static void end(void* data, const XML_Char*) {
    auto* self = static_cast<Builder*>(data);
    if (!self->open.empty()) self->open.pop_back();
  }
  // Expat may hand over one run of text in several calls, hence append. Once the open element has
  // a child, the text belongs after that child: with x before a child b and y after it, x goes
  // into the parent's text and y into b's tail.
  static void characters(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<Builder*>(data);
    if (self->open.empty()) return;
    Element& current = *self->open.back();
    if (current.children.empty()) {
      current.text.append(text, static_cast<std::size_t>(length));
    } else {
      current.children.back()->tail.append(text, static_cast<std::size_t>(length));
    }
  }
  // Entity declarations (the road to billion-laughs expansion and external entities) stop the
  // parse before any entity is defined.
  static void entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                     const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<Builder*>(data);
    self->entity_refused = true;
    XML_StopParser(self->parser, XML_FALSE);
  }
};

// Single-byte encodings that expat doesn't know by name (latin-1, cp1252, ...), mapped through
// ICU as the interpreter's parser maps them through its codecs.
int unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name, &status);
  if (U_FAILURE(status)) return XML_STATUS_ERROR;
  // The map has one slot per byte, so a charset that needs more than one byte for a character
  // can't be described by it.
  if (ucnv_getMaxCharSize(converter) != 1) {
    ucnv_close(converter);
    return XML_STATUS_ERROR;
  }
  for (int byte = 0; byte < 256; ++byte) {
    const char in = static_cast<char>(byte);
    UChar out[4];
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(converter, out, 4, &in, 1, &status);
    // -1 tells expat that the byte is invalid. U+FFFD is what ICU puts out for a byte without a
    // mapping, so it counts as invalid too.
    info->map[byte] = (U_SUCCESS(status) && n == 1 && out[0] != 0xFFFD) ? out[0] : -1;
    // Expat relies on ASCII bytes standing for themselves; one that maps elsewhere is marked
    // invalid.
    if (byte < 0x80 && info->map[byte] != byte) info->map[byte] = -1;
  }
  ucnv_close(converter);
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

class Parser {
 public:
  explicit Parser(bool root_only) {
    builder_.parser = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
    builder_.root_only = root_only;
    XML_SetUserData(builder_.parser, &builder_);
    XML_SetElementHandler(builder_.parser, &Builder::start, &Builder::end);
    XML_SetCharacterDataHandler(builder_.parser, &Builder::characters);
    XML_SetEntityDeclHandler(builder_.parser, &Builder::entity);
    XML_SetParamEntityParsing(builder_.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUnknownEncodingHandler(builder_.parser, &unknown_encoding, nullptr);
  }
  // Expat keeps a pointer to builder_ and the destructor frees the handle, so a copy would free it
  // twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { XML_ParserFree(builder_.parser); }

  // Returns false once the parse stopped on purpose (the root tag was seen).
  bool feed(std::string_view bytes, bool final) {
    const XML_Status status = XML_Parse(builder_.parser, bytes.data(),
                                        static_cast<int>(bytes.size()), final ? 1 : 0);
    if (status == XML_STATUS_OK) return true;
    // Must come before the root_only test: a refused entity also ends as XML_ERROR_ABORTED and
    // would otherwise pass for a root tag that was seen.
    if (builder_.entity_refused) fail(kEntityRefused, "entity declarations are not allowed");
    if (XML_GetErrorCode(builder_.parser) == XML_ERROR_ABORTED && builder_.root_only) return false;
    const XML_Error code = XML_GetErrorCode(builder_.parser);
    fail(code, XML_ErrorString(code));
  }
  Builder& builder() { return builder_; }

 private:
  [[noreturn]] void fail(int code, const std::string& description) {
    throw XmlSyntaxError(description + ": line " +
                             std::to_string(XML_GetCurrentLineNumber(builder_.parser)) +
                             ", column " +
                             std::to_string(XML_GetCurrentColumnNumber(builder_.parser)),
                         code);
  }
  Builder builder_;
};

[[noreturn]] void file_failed(const std::string& path) {
  // Read first, because building the text below may itself change errno. A missing a.xml gives
  // "[Errno 2] No such file or directory: 'a.xml'" on Linux.
  const int code = errno;
  const std::string text =
      "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" + path + "'";
  if (code == ENOENT) throw FileNotFound(text);
  throw FileError(text);
}

// Passes the file on in pieces of up to 64 KiB until feed returns false or has had the final
// piece.
template <class Feed>
void read_chunks(const std::string& path, Feed feed) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) file_failed(path);
  std::string chunk(65536, '\0');
  try {
    while (true) {
      const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
      if (got == 0 && std::ferror(file)) file_failed(path);
      // A file of exactly 65536 bytes fills the first read, so that piece isn't final; the next
      // read gets nothing and goes in as an empty final piece. Expat needs that final call to
      // notice elements left open.
      const bool final = got < chunk.size() && std::feof(file);
      if (!feed(std::string_view(chunk.data(), got), final) || final) break;
    }
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
}

// Inside attributes, line breaks and tabs become character references, since a parser turns raw
// ones into spaces when it reads the value back.
void escape(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': attribute ? out += "&quot;" : out += c; break;
      case '\n': attribute ? out += "&#10;" : out += c; break;
      case '\r': attribute ? out += "&#13;" : out += c; break;
      case '\t': attribute ? out += "&#09;" : out += c; break;
      default: out += c;
    }
  }
}

// Splits "{uri}local" into (uri, local).
std::pair<std::string, std::string> split_name(const std::string& name) {
  if (name.empty() || name[0] != '{') return {"", name};
  const auto close = name.find('}');
  // "{uri}mesh" has its closing brace at 4, which gives "uri" and "mesh". A name that opens with a
  // brace must also have the closing one.
  return {name.substr(1, close - 1), name.substr(close + 1)};
}

// default_ns is the default namespace in force at the parent. Only a change is declared, and an
// element without a namespace below one that has it gets an empty xmlns to switch it off.
void write_element(std::string& out, const Element& e, const std::string& default_ns) {
  const auto [ns, local] = split_name(e.tag);
  out += '<';
  out += local;
  if (ns != default_ns) {
    out += " xmlns=\"";
    escape(out, ns, true);
    out += '"';
  }
  // A default namespace doesn't apply to attributes, so each namespaced one gets its own prefix:
  // ns0, ns1 and so on, counted afresh for every element.
  int prefix = 0;
  for (const auto& [key, value] : e.attributes) {
    const auto [attr_ns, attr_local] = split_name(key);
    out += ' ';
    if (!attr_ns.empty()) {
      const std::string p = "ns" + std::to_string(prefix++);
      out += "xmlns:" + p + "=\"";
      escape(out, attr_ns, true);
      out += "\" " + p + ":";
    }
    out += attr_local;
    out += "=\"";
    escape(out, value, true);
    out += '"';
  }
  if (e.text.empty() && e.children.empty()) {
    out += " />";
  } else {
    out += '>';
    escape(out, e.text, false);
    for (const auto& child : e.children) write_element(out, *child, ns);
    out += "</" + local + ">";
  }
  // The tail stands after the end tag, so the parent's text order is restored here and not in the
  // parent's loop.
  escape(out, e.tail, false);
}

}  // namespace

ElementPtr parse_xml_bytes(std::string_view bytes) {
  Parser parser(false);
  parser.feed(bytes, true);
  return parser.builder().root;
}

ElementPtr parse_xml_file(const std::string& path) {
  Parser parser(false);
  read_chunks(path, [&](std::string_view chunk, bool final) { return parser.feed(chunk, final); });
  return parser.builder().root;
}

// Reading stops at the first start tag, so nothing after it is checked for being well formed. An
// entity declaration ahead of the root still throws.
std::optional<std::string> parse_xml_root_tag(const std::string& path) {
  Parser parser(true);
  read_chunks(path, [&](std::string_view chunk, bool final) { return parser.feed(chunk, final); });
  return parser.builder().root_tag;
}

std::string write_xml(const Element& root) {
  std::string out = "<?xml version='1.0' encoding='utf-8'?>\n";
  write_element(out, root, "");
  return out;
}

void write_xml_file(const Element& root, const std::string& path) {
  // The text is complete before the file is opened, because opening it empties what was there.
  const std::string bytes = write_xml(root);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) file_failed(path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings out write errors that the stream's destructor would swallow.
  if (!out.flush()) file_failed(path);
}

}  // namespace yarvel::engine::import

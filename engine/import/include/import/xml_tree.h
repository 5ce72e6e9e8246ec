#pragma once
// An element tree over expat, read and written the way the interpreter's ElementTree does it.
// Entity declarations are refused (never expanded) and external entities are never fetched.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yarvel::engine::import {

struct Element {
  std::string tag;  // "{namespace}local" for a name in a namespace
  std::vector<std::pair<std::string, std::string>> attributes;  // in document order
  std::string text, tail;
  std::vector<std::shared_ptr<Element>> children;

  const std::string* get(std::string_view name) const;
  void set(std::string_view name, std::string value);
  bool erase(std::string_view name);
  // This element and all below it, in document order.
  std::vector<std::shared_ptr<Element>> iter(const std::shared_ptr<Element>& self,
                                             std::string_view tag = {}) const;
  std::shared_ptr<Element> find_child(std::string_view tag) const;
};
using ElementPtr = std::shared_ptr<Element>;

// A syntax error of the document; what() is the parser's description with line and column,
// as in "not well-formed (invalid token): line 3, column 4".
class XmlSyntaxError : public std::runtime_error {
 public:
  XmlSyntaxError(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }  // expat's XML_Error, or kEntityRefused

 private:
  int code_;
};
inline constexpr int kEntityRefused = 10000;

// Whole documents. parse_file throws FileError (FileNotFound) when the file can't be read.
ElementPtr parse_xml_file(const std::string& path);
ElementPtr parse_xml_bytes(std::string_view bytes);

// The root element's tag, reading no further than its start tag; nullopt when the document has
// no element. Throws XmlSyntaxError or FileError.
std::optional<std::string> parse_xml_root_tag(const std::string& path);

// The document as UTF-8 with the XML declaration "<?xml version='1.0' encoding='utf-8'?>".
std::string write_xml(const Element& root);
void write_xml_file(const Element& root, const std::string& path);

}  // namespace yarvel::engine::import

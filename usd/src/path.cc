/*
 * Represents a location in a scene as one string and answers questions about it by scanning for
 * '/', '.', '{' and '}'. property_start decides where a property name begins, and the name, parent
 * and prim-path queries build on it, so they agree on what counts as a property. The methods here
 * leave the object unchanged and return new paths. None of them runs is_valid_path_string on its
 * result, so callers holding outside text must check it first.
 */
#include "usd/path.h"

namespace usd {

namespace {

bool is_identifier_start(unsigned char c) {
  // Bytes from 0x80 up pass one at a time, so multi-byte UTF-8 letters are accepted without
  // decoding. The parameter must stay unsigned: as a signed char these bytes would be negative and
  // fail the test.
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

bool is_identifier_char(unsigned char c) {
  return is_identifier_start(c) || (c >= '0' && c <= '9');
}

// Prim names and variant names may not hold these; UTF-8 letters are allowed.
bool is_valid_variant_char(unsigned char c) {
  return is_identifier_char(c) || c == '|' || c == '-';
}

}  // namespace

const Path& Path::absolute_root() {
  // Built on the first call and alive until the program ends, so callers may keep the reference.
  static const Path root("/");
  return root;
}

const Path& Path::empty_path() {
  static const Path empty;
  return empty;
}

bool Path::is_valid_identifier(std::string_view name) {
  if (name.empty() || !is_identifier_start(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name)
    if (!is_identifier_char(c)) return false;
  return true;
}

bool Path::is_valid_namespaced_identifier(std::string_view name) {
  size_t start = 0;
  while (true) {
    size_t colon = name.find(':', start);
    // With no colon left, colon - start is a huge length that substr clamps to the end, so the
    // last part is tested too. "a:b" tests "a" and "b"; "a:" fails on its empty second part.
    if (!is_valid_identifier(name.substr(start, colon - start))) return false;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool Path::is_valid_path_string(std::string_view text) {
  if (text.empty()) return false;
  if (text == "/") return true;
  size_t i = 0;
  if (text[0] == '/') i = 1;
  // Relative forms: leading "../" sequences or a lone "." for the anchor itself.
  while (text.substr(i, 3) == "../") i += 3;
  if (text.substr(i) == "..") return true;
  if (text.substr(i) == ".") return true;
  // True where a name has to come next: at the start and after each '/'. This is what rejects
  // "/A//B", a trailing slash as in "/A/", and a property or variant selection with no prim before
  // it.
  bool need_element = true;
  while (i < text.size()) {
    char c = text[i];
    if (c == '.') {  // property: the rest is a namespaced identifier
      // A leading dot names a property of the anchor itself, as in ".size".
      if (i == 0 && text.size() > 1) return is_valid_namespaced_identifier(text.substr(1));
      return !need_element && is_valid_namespaced_identifier(text.substr(i + 1));
    }
    if (c == '{') {
      size_t close = text.find('}', i);
      if (close == std::string_view::npos || need_element) return false;
      std::string_view body = text.substr(i + 1, close - i - 1);
      size_t eq = body.find('=');
      if (eq == std::string_view::npos || !is_valid_identifier(body.substr(0, eq))) return false;
      // An empty variant passes because there is nothing to test. The form "{set=}" is needed: it
      // is the path of the variant set's own spec.
      for (unsigned char v : body.substr(eq + 1))
        if (!is_valid_variant_char(v)) return false;
      i = close + 1;
      need_element = false;
      continue;
    }
    if (c == '/') {
      if (need_element) return false;
      need_element = true;
      ++i;
      continue;
    }
    size_t end = text.find_first_of("/.{", i);
    if (end == std::string_view::npos) end = text.size();
    if (!is_valid_identifier(text.substr(i, end - i))) return false;
    need_element = false;
    i = end;
  }
  return !need_element;
}

size_t Path::property_start() const {
  // The first '.' outside a variant selection that is not part of a relative prefix.
  int depth = 0;
  for (size_t i = 0; i < text_.size(); ++i) {
    char c = text_[i];
    if (c == '{') ++depth;
    if (c == '}') --depth;
    // In "../A.size" the first two dots are neighbours and are skipped, so the result is 4. A dot
    // that ends the text is skipped as well, which keeps "." and ".." from reading as properties.
    if (c == '.' && depth == 0) {
      bool relative =
          (i + 1 < text_.size() && text_[i + 1] == '.') || (i > 0 && text_[i - 1] == '.');
      bool dot_slash = i + 1 < text_.size() && text_[i + 1] == '/';
      if (!relative && !dot_slash && !(i + 1 == text_.size())) return i;
    }
  }
  return std::string::npos;
}

bool Path::is_prim_path() const {
  return !text_.empty() && text_ != "/" && !is_property_path() && !is_prim_variant_selection_path();
}

bool Path::is_root_prim_path() const {
  // The search starts at 1 to pass over the leading slash: "/A" qualifies, while "/A/B" and
  // "/A{v=x}B" do not.
  return is_prim_path() && is_absolute_path() && text_.find_first_of("/{", 1) == std::string::npos;
}

std::string Path::get_name() const {
  if (text_.empty() || text_ == "/") return "";
  size_t prop = property_start();
  if (prop != std::string::npos) return text_.substr(prop + 1);
  if (text_.back() == '}') {
    size_t open = text_.rfind('{');
    return text_.substr(open);
  }
  // A child inside a variant follows the '}' with no slash, so both characters end the previous
  // element: "/A{v=x}B" gives "B".
  size_t cut = text_.find_last_of("/}");
  return cut == std::string::npos ? text_ : text_.substr(cut + 1);
}

Path Path::get_parent_path() const {
  if (text_.empty() || text_ == "/") return Path();
  size_t prop = property_start();
  if (prop != std::string::npos) return Path(text_.substr(0, prop));
  if (text_.back() == '}') return Path(text_.substr(0, text_.rfind('{')));
  size_t cut = text_.find_last_of("/}");
  if (cut == std::string::npos) return Path(".");
  if (cut == 0) return absolute_root();
  // A closing brace belongs to the parent and stays, a slash does not: "/A{v=x}B" gives "/A{v=x}",
  // and "/A/B" gives "/A".
  return Path(text_.substr(0, text_[cut] == '}' ? cut + 1 : cut));
}

Path Path::get_prim_path() const {
  size_t prop = property_start();
  return prop == std::string::npos ? *this : Path(text_.substr(0, prop));
}

Path Path::append_child(std::string_view name) const {
  if (text_ == "/" || (!text_.empty() && text_.back() == '}'))
    return Path(text_ + std::string(name));
  return Path(text_ + "/" + std::string(name));
}

Path Path::append_property(std::string_view name) const {
  return Path(text_ + "." + std::string(name));
}

Path Path::append_variant_selection(std::string_view set, std::string_view variant) const {
  return Path(text_ + "{" + std::string(set) + "=" + std::string(variant) + "}");
}

Path Path::append_element(std::string_view element) const {
  if (!element.empty() && element[0] == '{') return Path(text_ + std::string(element));
  return append_child(element);
}

Path Path::append_path(const Path& relative) const {
  if (relative.is_absolute_path()) return relative;
  Path out = *this;
  std::string_view rest = relative.str();
  // Each leading ".." removes one element from the base. For "/A/B" and "../C", out becomes "/A",
  // rest becomes "C", and the result is "/A/C".
  while (rest.substr(0, 3) == "../" || rest == "..") {
    if (out.is_empty() || out.is_absolute_root_path()) return Path();  // above the root
    out = out.get_parent_path();
    rest.remove_prefix(rest.size() >= 3 ? 3 : 2);
  }
  if (rest.empty() || rest == ".") return out;
  if (rest[0] == '.') return Path(out.text_ + std::string(rest));
  return out.append_child(rest);
}

Path Path::make_absolute(const Path& anchor) const {
  if (text_.empty() || is_absolute_path()) return *this;
  return anchor.append_path(*this);
}

Path Path::strip_all_variant_selections() const {
  if (!contains_prim_variant_selection()) return *this;
  std::string out;
  out.reserve(text_.size());
  for (size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '{') {
      size_t close = text_.find('}', i);
      i = close == std::string::npos ? text_.size() : close;
      // Dropping a selection also drops the only separator before a child, so a slash replaces it:
      // "/A{v=x}B" becomes "/A/B". None is added before a property, a further selection or the
      // end.
      if (i + 1 < text_.size() && text_[i + 1] != '.' && text_[i + 1] != '{') out += '/';
      continue;
    }
    out += text_[i];
  }
  return Path(out);
}

std::pair<std::string, std::string> Path::get_variant_selection() const {
  if (!is_prim_variant_selection_path()) return {};
  size_t open = text_.rfind('{');
  // The 2 accounts for both braces: "/A{v=x}" has size 7 with the brace at 2, leaving the 3
  // characters "v=x".
  std::string body = text_.substr(open + 1, text_.size() - open - 2);
  size_t eq = body.find('=');
  return {body.substr(0, eq), eq == std::string::npos ? "" : body.substr(eq + 1)};
}

bool Path::has_prefix(const Path& prefix) const {
  if (prefix.text_.empty()) return false;
  if (prefix.text_ == "/") return is_absolute_path();
  if (text_.size() < prefix.text_.size() ||
      text_.compare(0, prefix.text_.size(), prefix.text_) != 0)
    return false;
  if (text_.size() == prefix.text_.size()) return true;
  char next = text_[prefix.text_.size()];
  // Matching text counts only at an element boundary, so "/Foo" is not a prefix of "/FooBar". A
  // prefix that ends in '}' is already at one.
  return next == '/' || next == '.' || next == '{' || prefix.text_.back() == '}';
}

Path Path::replace_prefix(const Path& old_prefix, const Path& new_prefix) const {
  if (!has_prefix(old_prefix)) return *this;
  if (old_prefix.text_ == "/") {
    if (new_prefix.text_ == "/") return *this;
    return text_ == "/" ? new_prefix : Path(new_prefix.text_ + text_);
  }
  std::string rest = text_.substr(old_prefix.text_.size());
  if (new_prefix.text_ == "/" && !rest.empty() && rest[0] == '/') return Path(rest);
  if (new_prefix.text_ == "/" && rest.empty()) return new_prefix;
  return Path(new_prefix.text_ + rest);
}

std::vector<Path> Path::get_prefixes() const {
  std::vector<Path> out;
  // Inserting at the front puts the shortest path first: "/A/B.c" gives "/A", "/A/B", "/A/B.c".
  // The test for "." is needed to end the loop, since the parent of "." is "." again.
  for (Path p = *this; !p.is_empty() && p.text_ != "/" && p.text_ != "."; p = p.get_parent_path())
    out.insert(out.begin(), p);
  return out;
}

size_t Path::get_path_element_count() const { return get_prefixes().size(); }

}  // namespace usd

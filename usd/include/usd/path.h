// Scene description paths: /Prim/Child, /Prim.property, /Prim{set=variant}Child.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace usd {

class Path {
 public:
  Path() = default;
  // Takes the text as given; use is_valid_path_string to check outside input.
  explicit Path(std::string text) : text_(std::move(text)) {}
  static const Path& absolute_root();
  static const Path& empty_path();
  static bool is_valid_identifier(std::string_view name);
  static bool is_valid_namespaced_identifier(std::string_view name);
  static bool is_valid_path_string(std::string_view text);

  const std::string& get_string() const { return text_; }
  const std::string& str() const { return text_; }
  bool is_empty() const { return text_.empty(); }
  bool is_absolute_path() const { return !text_.empty() && text_[0] == '/'; }
  bool is_absolute_root_path() const { return text_ == "/"; }
  bool is_prim_path() const;  // a prim, not a property or variant selection
  bool is_property_path() const { return property_start() != std::string::npos; }
  bool is_prim_variant_selection_path() const { return !text_.empty() && text_.back() == '}'; }
  bool contains_prim_variant_selection() const { return text_.find('{') != std::string::npos; }
  bool is_root_prim_path() const;

  // The last element: a prim name, a property name, or "" for the root.
  std::string get_name() const;
  Path get_parent_path() const;
  Path get_prim_path() const;  // the path with any property part removed
  Path append_child(std::string_view name) const;
  Path append_property(std::string_view name) const;
  Path append_variant_selection(std::string_view set, std::string_view variant) const;
  // Appends a crate element token: a name, or a "{set=variant}" selection.
  Path append_element(std::string_view element) const;
  Path append_path(const Path& relative) const;
  Path strip_all_variant_selections() const;
  // The variant set and selection of a path ending in one.
  std::pair<std::string, std::string> get_variant_selection() const;
  bool has_prefix(const Path& prefix) const;
  Path replace_prefix(const Path& old_prefix, const Path& new_prefix) const;
  // Makes a relative path ("../A", ".attr", "B") absolute against an anchor prim path.
  Path make_absolute(const Path& anchor) const;
  std::vector<Path> get_prefixes() const;  // from the first element down to this path
  size_t get_path_element_count() const;

  bool operator==(const Path& o) const { return text_ == o.text_; }
  bool operator!=(const Path& o) const { return text_ != o.text_; }
  bool operator<(const Path& o) const { return text_ < o.text_; }

 private:
  size_t property_start() const;
  std::string text_;
};

}  // namespace usd

template <>
struct std::hash<usd::Path> {
  size_t operator()(const usd::Path& p) const noexcept { return std::hash<std::string>()(p.str()); }
};

// .usda writer: specs in authored order, metadata in field-name order, so the same layer always
// gives the same text.
#include <set>
#include <sstream>

#include "usd/layer.h"

namespace usd {

namespace {

// write_metadata skips these names. They are either printed elsewhere as syntax (a specifier, a
// default, a connection) or only list which children to visit. A new field with its own syntax
// must be added here, or it would also appear as a plain key = value line between the parentheses.
const std::set<std::string>& structural_fields() {
  static const std::set<std::string> f = {
      "specifier",          "typeName",        "primChildren", "properties",
      "variantSetChildren", "variantChildren", "default",      "timeSamples",
      "connectionPaths",    "targetPaths",     "custom",       "variability",
      "subLayers",          "subLayerOffsets", "primOrder",    "propertyOrder"};
  return f;
}

// Three fields are stored under a longer name than the keyword used in text; other names pass
// through unchanged. The selection field is renamed in its own branch of write_metadata instead.
std::string metadata_key(const std::string& field) {
  if (field == "documentation") return "doc";
  if (field == "variantSetNames") return "variantSets";
  if (field == "inheritPaths") return "inherits";
  return field;
}

// The strings in these fields are keywords in the text format, so they go out without quotes.
bool is_bare_identifier_field(const std::string& field) {
  return field == "permission" || field == "symmetryFunction" || field == "displayUnit";
}

// A key that is not a valid identifier is quoted and escaped, so odd characters in it cannot break
// the line.
std::string key_text(const std::string& key) {
  return Path::is_valid_identifier(key) ? key : quote_string(key);
}

// Holds the output stream for one run. The layer is only referenced, so it must outlive the
// writer, and run() is meant to be called once because out_ is not cleared between calls.
class Writer {
 public:
  explicit Writer(const Layer& layer) : layer_(layer) {}

  std::string run() {
    out_ << "#usda 1.0\n";
    const Spec* root = layer_.get_spec(Path::absolute_root());
    // Layer metadata is collected in a stream of its own, since the opening parenthesis may be
    // written only once it is known that something goes inside.
    std::ostringstream meta;
    write_metadata(*root, 1, meta);
    std::vector<std::string> subs = layer_.sub_layer_paths();
    // The field is tested for presence only; the paths come from the layer. A present but empty
    // list therefore still prints its brackets.
    if (root->field("subLayers")) {
      const Value* off = root->field("subLayerOffsets");
      meta << "    subLayers = [\n";
      for (size_t i = 0; i < subs.size(); ++i) {
        meta << "        " << format_asset_path(subs[i]);
        // Offsets belong to sublayers by index. If there are fewer offsets than paths, the
        // remaining paths are written without one.
        if (off && off->layer_offsets() && i < off->layer_offsets()->size())
          meta << offset_text((*off->layer_offsets())[i]);
        meta << (i + 1 < subs.size() ? ",\n" : "\n");
      }
      meta << "    ]\n";
    }
    if (!meta.str().empty()) out_ << "(\n" << meta.str() << ")\n";
    // At the root the statement names rootPrims; inside a prim, write_body uses nameChildren for
    // the same field.
    if (const Value* order = root->field("primOrder"))
      out_ << "\nreorder rootPrims = " << value_text(*order, 0) << "\n";
    for (const std::string& child : layer_.get_prim_children(Path::absolute_root())) {
      out_ << "\n";
      write_prim(Path::absolute_root().append_child(child), 0);
    }
    return out_.str();
  }

 private:
  static std::string indent(int n) { return std::string(static_cast<size_t>(n) * 4, ' '); }

  // Gives an empty string for the identity offset, so nothing is written after the path. Offset 10
  // with scale 2 gives " (offset = 10; scale = 2)". reference_text relies on exactly this leading
  // space and parenthesis when it strips them.
  static std::string offset_text(const LayerOffset& o) {
    if (o.offset == 0 && o.scale == 1) return "";
    std::string s = " (";
    if (o.offset != 0) s += "offset = " + format_double(o.offset);
    if (o.scale != 1)
      s += std::string(o.offset != 0 ? "; " : "") + "scale = " + format_double(o.scale);
    return s + ")";
  }

  // The depth is that of the line holding the opening brace: entries go one level deeper and the
  // closing brace returns to it. No newline follows the closing brace, so the caller ends the
  // line.
  std::string dict_text(const Dictionary& d, int depth) {
    if (d.empty()) return "{\n" + indent(depth) + "}";
    std::string s = "{\n";
    for (const auto& [k, v] : d) {
      std::string type = v.kind() == Value::Kind::Dictionary ? "dictionary" : v.type_name();
      s += indent(depth + 1) + type + " " + key_text(k) + " = " + value_text(v, depth + 1) + "\n";
    }
    return s + indent(depth) + "}";
  }

  // Writes the asset path directly followed by the prim path, either of which may be missing. When
  // both are missing, "<>" still gives the list an item to show. A layer offset stays on the same
  // line unless custom data forces a multi-line block.
  std::string reference_text(const Reference& r, int depth) {
    std::string s;
    if (!r.asset_path.empty()) s += format_asset_path(r.asset_path);
    if (!r.prim_path.is_empty()) s += "<" + r.prim_path.str() + ">";
    if (r.asset_path.empty() && r.prim_path.is_empty()) s += "<>";
    std::string off = offset_text(r.layer_offset);
    // An empty dictionary counts as no custom data, in line with how Reference compares for
    // equality.
    bool data = r.custom_data && !r.custom_data->empty();
    if (data) {
      s += " (\n";
      // The offset moves inside the shared parentheses, so its own are cut off: " (offset = 10)"
      // has 14 characters, and taking 11 from index 2 leaves "offset = 10".
      if (!off.empty()) s += indent(depth + 1) + off.substr(2, off.size() - 3) + "\n";
      s += indent(depth + 1) + "customData = " + dict_text(*r.custom_data, depth + 1) + "\n" +
           indent(depth) + ")";
    } else {
      s += off;
    }
    return s;
  }

  template <class T, class F>
  static std::string list_text(const std::vector<T>& items, F&& f, bool single_bare) {
    if (items.size() == 1 && single_bare) return f(items[0]);
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + f(items[i]);
    return s + "]";
  }

  // Handles the kinds that span several lines and so need the indentation; the rest go to
  // value_to_text, which knows nothing of depth. Dictionaries recurse back here for their entries.
  std::string value_text(const Value& v, int depth) {
    if (const Dictionary* d = v.dictionary()) return dict_text(*d, depth);
    if (const VariantSelectionMap* m = v.variant_selections()) {
      std::string s = "{\n";
      for (const auto& [set, sel] : *m)
        s += indent(depth + 1) + "string " + key_text(set) + " = " + quote_string(sel) + "\n";
      return s + indent(depth) + "}";
    }
    // Pairs are separated by commas, with none after the last, unlike dictionary entries, which
    // have only newlines.
    if (const Relocates* r = v.relocates()) {
      std::string s = "{\n";
      for (size_t i = 0; i < r->size(); ++i)
        s += indent(depth + 1) + "<" + (*r)[i].first.str() + ">: <" + (*r)[i].second.str() + ">" +
             (i + 1 < r->size() ? ",\n" : "\n");
      return s + indent(depth) + "}";
    }
    if (v.kind() == Value::Kind::TokenVector) {
      return list_text(
          *v.string_vector(), [](const std::string& s) { return quote_string(s); }, false);
    }
    return value_to_text(v);
  }

  // One "key = value" line per list, "prepend key = [...]" for list edits. `single_bare`
  // writes a one-item list without brackets, as references and payloads are usually authored.
  template <class T, class F>
  void write_list_op(const std::string& key, const ListOp<T>& op, F&& item, int depth,
                     std::ostream& os, bool single_bare = false) {
    // The verb carries its own trailing space and is empty for explicit lists, so the same line
    // layout serves both.
    auto line = [&](const char* verb, const std::vector<T>& items, bool explicit_list) {
      os << indent(depth) << verb << key << " = ";
      // An explicit empty list is an opinion of its own: it clears whatever weaker lists hold. It
      // must be written as None, while an edit list that is empty is left out.
      if (explicit_list && items.empty())
        os << "None";
      else
        os << list_text(items, item, single_bare);
      os << "\n";
    };
    // An explicit list replaces everything, so edit lists that happen to be filled are ignored,
    // just as ListOp::apply ignores them.
    if (op.is_explicit) {
      line("", op.explicit_items, true);
      return;
    }
    // The edits are written in the order in which ListOp::apply carries them out, so the text
    // reads as the sequence of steps.
    if (!op.deleted_items.empty()) line("delete ", op.deleted_items, false);
    if (!op.added_items.empty()) line("add ", op.added_items, false);
    if (!op.prepended_items.empty()) line("prepend ", op.prepended_items, false);
    if (!op.appended_items.empty()) line("append ", op.appended_items, false);
    if (!op.ordered_items.empty()) line("reorder ", op.ordered_items, false);
  }

  // The kind of the value is tested before the name of the field: any field holding a list op or a
  // payload takes that form, and only the other values reach the branches that look at the name.
  // Lines go to the given stream so that callers can see whether there were any.
  void write_metadata(const Spec& spec, int depth, std::ostream& os) {
    for (const auto& [field, v] : spec.fields) {
      if (structural_fields().count(field)) continue;
      std::string key = metadata_key(field);
      if (const auto* op = v.string_list_op()) {
        write_list_op(
            key, *op, [](const std::string& s) { return quote_string(s); }, depth, os);
      } else if (const auto* paths = v.path_list_op()) {
        write_list_op(
            key, *paths, [](const Path& p) { return "<" + p.str() + ">"; }, depth, os);
      } else if (const auto* refs = v.reference_list_op()) {
        // The lambda passes the current depth on, so that a customData block nested in a reference
        // is indented relative to this line.
        write_list_op(
            key, *refs, [&](const Reference& r) { return reference_text(r, depth); }, depth, os,
            true);
      } else if (const auto* ints = v.int_list_op()) {
        write_list_op(
            key, *ints, [](int64_t i) { return std::to_string(i); }, depth, os);
      } else if (const Payload* p = v.payload()) {
        // A payload with neither asset nor prim path is an explicit "no payload". It prints None,
        // where a reference in the same state prints "<>".
        bool none = p->asset_path.empty() && p->prim_path.is_empty();
        os << indent(depth) << key << " = " << (none ? "None" : reference_text(*p, depth)) << "\n";
      } else if (is_bare_identifier_field(field)) {
        os << indent(depth) << key << " = " << v.get<std::string>().value_or("") << "\n";
      } else if (field == "prefixSubstitutions" || field == "suffixSubstitutions") {
        // Substitutions use a one-line map of quoted strings without type names, unlike ordinary
        // dictionaries. Entries a to b and c to d give { "a": "b", "c": "d" }.
        os << indent(depth) << key << " = {";
        const Dictionary* d = v.dictionary();
        size_t i = 0;
        // The conditional yields a temporary dictionary, which the range-for keeps alive for the
        // whole loop. A value of another kind then simply gives an empty map.
        for (const auto& [from, to] : d ? *d : Dictionary{})
          os << (i++ ? ", " : " ") << quote_string(from) << ": "
             << quote_string(to.get<std::string>().value_or(""));
        os << " }\n";
      } else if (field == "variantSelection") {
        // value_text turns the selection map into a block of string entries.
        os << indent(depth) << "variants = " << value_text(v, depth) << "\n";
      } else {
        os << indent(depth) << key << " = " << value_text(v, depth) << "\n";
      }
    }
  }

  // Starts on the line of the declaration and ends without a newline, because the callers continue
  // differently: prims and properties break the line, variants go on with their opening brace.
  void write_metadata_block(const Spec& spec, int depth) {
    std::ostringstream meta;
    write_metadata(spec, depth + 1, meta);
    if (meta.str().empty()) return;
    out_ << " (\n" << meta.str() << indent(depth) << ")";
  }

  // A missing field or one of another kind gives an empty list, so the loops in write_body need no
  // checks of their own.
  static std::vector<std::string> names(const Spec& s, const char* field) {
    const Value* v = s.field(field);
    return v && v->string_vector() ? *v->string_vector() : std::vector<std::string>{};
  }

  // Writes the header, such as def Xform "World", then metadata, then the body in braces. A prim
  // without a specifier is written as an over, and an empty type name is left out.
  void write_prim(const Path& path, int depth) {
    const Spec* s = layer_.get_spec(path);
    if (!s) return;
    const Value* spec = s->field("specifier");
    const Value* type = s->field("typeName");
    out_ << indent(depth) << (spec ? spec->get<std::string>().value_or("over") : "over");
    if (type && !type->get<std::string>().value_or("").empty())
      out_ << " " << *type->get<std::string>();
    out_ << " " << quote_string(path.get_name());
    write_metadata_block(*s, depth);
    out_ << "\n" << indent(depth) << "{\n";
    write_body(path, *s, depth);
    out_ << indent(depth) << "}\n";
  }

  // Shared by prims and variants, since the path of a variant takes properties and children in the
  // same way. The flag puts a blank line before each child or variant set, except right after the
  // opening brace.
  void write_body(const Path& path, const Spec& s, int depth) {
    bool wrote = false;
    for (const char* order : {"primOrder", "propertyOrder"}) {
      if (const Value* v = s.field(order)) {
        out_ << indent(depth + 1) << "reorder "
             << (std::string(order) == "primOrder" ? "nameChildren" : "properties") << " = "
             << value_text(*v, depth + 1) << "\n";
        wrote = true;
      }
    }
    for (const std::string& p : names(s, "properties")) {
      write_property(path.append_property(p), depth + 1);
      wrote = true;
    }
    for (const std::string& c : names(s, "primChildren")) {
      if (wrote) out_ << "\n";
      write_prim(path.append_child(c), depth + 1);
      wrote = true;
    }
    for (const std::string& set : names(s, "variantSetChildren")) {
      if (wrote) out_ << "\n";
      write_variant_set(path, set, depth + 1);
      wrote = true;
    }
  }

  void write_variant_set(const Path& prim, const std::string& set, int depth) {
    // The spec of the set itself sits at the selection path with an empty variant name, and it
    // lists the names of its variants.
    const Spec* vs = layer_.get_spec(prim.append_variant_selection(set, ""));
    out_ << indent(depth) << "variantSet " << quote_string(set) << " = {\n";
    if (vs) {
      for (const std::string& variant : names(*vs, "variantChildren")) {
        Path vpath = prim.append_variant_selection(set, variant);
        const Spec* v = layer_.get_spec(vpath);
        if (!v) continue;
        out_ << indent(depth + 1) << quote_string(variant);
        write_metadata_block(*v, depth + 1);
        out_ << " {\n";
        // Recursing with the variant's own path finds the specs authored inside it, including
        // further variant sets nested there.
        write_body(vpath, *v, depth + 1);
        out_ << indent(depth + 1) << "}\n";
      }
    }
    out_ << indent(depth) << "}\n";
  }

  // An attribute can take up to three statements: the declaration with default and metadata, then
  // its time samples, then its connections. The declaration comes out even without a default, as
  // it is the only place for metadata and the custom keyword.
  void write_property(const Path& path, int depth) {
    const Spec* s = layer_.get_spec(path);
    if (!s) return;
    std::string prefix;
    if (const Value* c = s->field("custom"); c && c->get<bool>().value_or(false))
      prefix += "custom ";
    if (const Value* v = s->field("variability");
        v && v->get<std::string>() == std::string("uniform"))
      prefix += "uniform ";
    std::string name = path.get_name();
    if (s->type == SpecType::Relationship) {
      write_relationship(*s, prefix, name, depth);
      return;
    }
    const Value* t = s->field("typeName");
    std::string type = t ? t->get<std::string>().value_or("") : "";
    out_ << indent(depth) << prefix << type << " " << name;
    if (const Value* d = s->field("default")) out_ << " = " << value_text(*d, depth);
    write_metadata_block(*s, depth);
    out_ << "\n";
    // Only uniform is repeated on the later statements; custom belongs to the declaration alone.
    // The prefix holds nothing but these two keywords, so the search cannot match by accident.
    std::string uniform = prefix.find("uniform") != std::string::npos ? "uniform " : "";
    if (const Value* ts = s->field("timeSamples"); ts && ts->time_samples()) {
      out_ << indent(depth) << uniform << type << " " << name << ".timeSamples = {\n";
      for (const auto& [time, v] : *ts->time_samples())
        out_ << indent(depth + 1) << format_double(time) << ": " << value_text(v, depth + 1)
             << ",\n";
      out_ << indent(depth) << "}\n";
    }
    if (const Value* c = s->field("connectionPaths"); c && c->path_list_op()) {
      std::ostringstream os;
      // The verb of a list edit stands before the type, so type and name travel together as the
      // key, as in prepend float x.connect = [</A.y>].
      write_list_op(
          uniform + type + " " + name + ".connect", *c->path_list_op(),
          [](const Path& p) { return "<" + p.str() + ">"; }, depth, os);
      out_ << os.str();
    }
  }

  // Explicit targets fit on the declaration line, with a single target unbracketed. List edits
  // need a verb in front, so the relationship is first declared without targets and the edits
  // follow as separate statements.
  void write_relationship(const Spec& s, const std::string& prefix, const std::string& name,
                          int depth) {
    const Value* t = s.field("targetPaths");
    const ListOp<Path>* op = t ? t->path_list_op() : nullptr;
    auto path_text = [](const Path& p) { return "<" + p.str() + ">"; };
    out_ << indent(depth) << prefix << "rel " << name;
    if (op && op->is_explicit) {
      out_ << " = "
           << (op->explicit_items.empty() ? "None"
                                          : list_text(op->explicit_items, path_text, true));
    }
    write_metadata_block(s, depth);
    out_ << "\n";
    if (op && !op->is_explicit) {
      std::ostringstream os;
      write_list_op("rel " + name, *op, path_text, depth, os);
      out_ << os.str();
    }
  }

  const Layer& layer_;
  std::ostringstream out_;
};

}  // namespace

// Each call builds a fresh Writer, so no text carries over between layers.
std::string write_usda(const Layer& layer) { return Writer(layer).run(); }

}  // namespace usd

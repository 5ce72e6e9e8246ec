// Crate (.usdc) writer, version 0.8.0: value data first, then the structural sections with
// integer and LZ4 compression, then the table of contents the bootstrap points to.
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>

#include "usd/crate_format.h"
#include "usd/errors.h"
#include "usd/layer.h"

namespace usd {

using namespace crate;

namespace {

// Builds the whole file in memory in out_, so a position in that buffer is also an offset in the
// file. Packing a value returns a 64-bit rep that holds either the value itself or the offset of
// data just appended to out_; names, strings and paths met on the way are interned in tables and
// replaced by their indexes. Specs are packed first because that fills the tables, which the
// sections then write out. The tables are not cleared between runs, so one object serves for one
// file.
class CrateWriter {
 public:
  // Keeps a reference, so the layer must outlive the writer.
  explicit CrateWriter(const Layer& layer) : layer_(layer) {}

  std::string run() {
    // Reserves room for the bootstrap, which is filled in at the end of run(). Packed data
    // therefore starts at offset 88, and an offset already stored in a rep never has to be
    // shifted.
    out_.assign(88, '\0');
    token("");  // index 0 stays a prim element so property indexes can be negated
    std::vector<Path> order;
    // The walk is kept in a list because it is used twice. Numbering comes first, so the layer's
    // own paths and their ancestors get the low indexes, and paths found only inside values follow
    // them.
    layer_.traverse(Path::absolute_root(), [&](const Path& p) { order.push_back(p); });
    for (const Path& p : order) add_path(p);
    for (const Path& p : order) write_spec(p, *layer_.get_spec(p));
    // Path elements are tokens too; they must all be known before the token table is written.
    for (const Path& p : paths_)
      if (!p.is_absolute_root_path() && !p.is_empty()) token(p.get_name());
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> sections;
    // Records where the body's bytes start and how many it added, so a body may only append to
    // out_.
    auto section = [&](const char* name, const std::function<void()>& body) {
      uint64_t start = out_.size();
      body();
      sections.push_back({name, {start, out_.size() - start}});
    };
    // From here on the token table is frozen: a token or string interned by a later section would
    // get an index that the written table does not hold.
    section("TOKENS", [&] { write_tokens(); });
    section("STRINGS", [&] {
      put<uint64_t>(strings_.size());
      for (uint32_t s : strings_) put<uint32_t>(s);
    });
    section("FIELDS", [&] { write_fields(); });
    section("FIELDSETS", [&] {
      put<uint64_t>(fieldsets_.size());
      put_ints(fieldsets_);
    });
    section("PATHS", [&] { write_paths(); });
    section("SPECS", [&] { write_specs(); });
    uint64_t toc = out_.size();
    put<uint64_t>(sections.size());
    for (const auto& [name, range] : sections) {
      // A name takes a fixed 16 bytes, padded with zeros, so a section name must fit in them;
      // FIELDSETS uses 9.
      char buf[16] = {};
      std::memcpy(buf, name.data(), name.size());
      out_.append(buf, 16);
      put<uint64_t>(range.first);
      put<uint64_t>(range.second);
    }
    // The bootstrap is patched last because the position of the table of contents is known only
    // now. Bytes 8 to 10 hold the version 0, 8, 0, and bytes 16 to 23 hold that position.
    std::memcpy(out_.data(), "PXR-USDC", 8);
    out_[8] = 0;
    out_[9] = 8;
    out_[10] = 0;
    std::memcpy(out_.data() + 16, &toc, 8);
    return out_;
  }

 private:
  // Appends the raw bytes of v in the byte order of the host. Callers name T explicitly, because T
  // alone sets the width in the file: put<uint64_t>(v.size()) takes 8 bytes whatever size_t is.
  template <class T>
  void put(T v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof(T));
  }
  // Writes the compressed size and then the compressed bytes, but not the number of integers. The
  // caller must write that count first; one count may serve several columns of equal length, as in
  // write_specs().
  void put_ints(const std::vector<uint32_t>& v) {
    std::string c = compress_ints32(std::vector<int32_t>(v.begin(), v.end()));
    put<uint64_t>(c.size());
    out_ += c;
  }
  void put_ints(const std::vector<int32_t>& v) {
    std::string c = compress_ints32(v);
    put<uint64_t>(c.size());
    out_ += c;
  }

  // Interns t and returns its position in tokens_. Entries are never removed or reordered, so an
  // index already stored in packed data stays valid.
  uint32_t token(const std::string& t) {
    auto it = token_index_.find(t);
    if (it != token_index_.end()) return it->second;
    uint32_t i = static_cast<uint32_t>(tokens_.size());
    tokens_.push_back(t);
    token_index_.emplace(t, i);
    return i;
  }
  // Strings go through two tables: strings_ holds token indexes, and the result is a position in
  // strings_. If "hi" is the first string and 5 tokens exist, it becomes token 5 and string 0. The
  // two kinds of index must not be mixed.
  uint32_t string_index(const std::string& s) {
    auto it = string_index_.find(s);
    if (it != string_index_.end()) return it->second;
    uint32_t i = static_cast<uint32_t>(strings_.size());
    strings_.push_back(token(s));
    string_index_.emplace(s, i);
    return i;
  }
  // Adds missing ancestors before the path itself, so a parent has a lower index than its child:
  // starting from nothing, /A/B adds /, /A and /A/B as 0, 1 and 2. The early return for a known
  // path also keeps it from being listed twice among its parent's children.
  uint32_t add_path(const Path& p) {
    auto it = path_index_.find(p);
    if (it != path_index_.end()) return it->second;
    // The empty path has an entry of its own outside the tree, which readers leave empty.
    bool in_tree = !p.is_empty();
    if (in_tree && !p.is_absolute_root_path()) add_path(p.get_parent_path());
    uint32_t i = static_cast<uint32_t>(paths_.size());
    paths_.push_back(p);
    path_index_.emplace(p, i);
    if (in_tree && !p.is_absolute_root_path()) children_[p.get_parent_path()].push_back(p);
    return i;
  }

  // Joins the tokens in index order, each ended by a zero byte, and compresses them as one block.
  // The token count, the plain size and the compressed size come before it.
  void write_tokens() {
    std::string chars;
    for (const std::string& t : tokens_) {
      chars += t;
      chars += '\0';
    }
    std::string c = lz4_compress(chars);
    put<uint64_t>(tokens_.size());
    put<uint64_t>(chars.size());
    put<uint64_t>(c.size());
    out_ += c;
  }

  // Splits the fields into two columns of equal length: name tokens, compressed as integers, and
  // 8-byte reps, compressed as plain bytes. Entry i of both belongs to field i, which is the
  // number that fieldsets_ refers to.
  void write_fields() {
    std::vector<uint32_t> toks;
    std::string reps;
    for (const auto& [t, rep] : fields_) {
      toks.push_back(t);
      reps.append(reinterpret_cast<const char*>(&rep), 8);
    }
    put<uint64_t>(fields_.size());
    put_ints(toks);
    std::string c = lz4_compress(reps);
    put<uint64_t>(c.size());
    out_ += c;
  }

  // Pre-order walk: each entry records whether a child follows and how far its sibling is.
  void write_paths() {
    // Three parallel columns with one entry per visited path: its index in the path table, its
    // name token and its jump.
    std::vector<int32_t> indexes, elements, jumps;
    std::function<size_t(const Path&, bool)> walk = [&](const Path& p, bool has_sibling) -> size_t {
      size_t at = indexes.size();
      indexes.push_back(static_cast<int32_t>(path_index_.at(p)));
      int32_t element = 0;
      if (!p.is_absolute_root_path()) {
        // The name was interned before the token section was written, so this is a lookup and adds
        // nothing. The minus sign marks a property.
        element = static_cast<int32_t>(token(p.get_name()));
        if (p.is_property_path()) element = -element;
      }
      elements.push_back(element);
      // A placeholder, since the jump depends on the size of the subtree that is walked next.
      jumps.push_back(0);
      // The lookup inserts an empty list for a leaf. Recursive calls may insert more, but
      // references to the elements of an unordered_map survive a rehash, so kids stays valid.
      const auto& kids = children_[p];
      size_t size = 1;
      for (size_t k = 0; k < kids.size(); ++k) size += walk(kids[k], k + 1 < kids.size());
      bool has_child = !kids.empty();
      // With /A, its child /A/B and a sibling /C, the entries are /, /A, /A/B, /C and the jumps
      // are -1, 2, -2, -2. Adding 2 to the position of /A gives the position of /C. A jump of 0
      // means that the next entry is the sibling, -1 that it is a child, and -2 that there is
      // neither.
      jumps[at] = has_child && has_sibling ? static_cast<int32_t>(size)
                  : has_child              ? -1
                  : has_sibling            ? 0
                                           : -2;
      return size;
    };
    walk(Path::absolute_root(), false);
    // The two counts can differ, because an empty path is in paths_ but is not reached by the
    // walk.
    put<uint64_t>(paths_.size());
    put<uint64_t>(indexes.size());
    put_ints(indexes);
    put_ints(elements);
    put_ints(jumps);
  }

  // Turns the rows of specs_ into three columns: path index, start in fieldsets_ and spec type.
  // The single count covers all three.
  void write_specs() {
    std::vector<uint32_t> p, f, t;
    for (const auto& s : specs_) {
      p.push_back(s[0]);
      f.push_back(s[1]);
      t.push_back(s[2]);
    }
    put<uint64_t>(specs_.size());
    put_ints(p);
    put_ints(f);
    put_ints(t);
  }

  // Packs the fields of one spec and appends their indexes to fieldsets_ as one run. The path must
  // have been added before, or the at() below throws.
  void write_spec(const Path& path, const Spec& spec) {
    uint32_t start = static_cast<uint32_t>(fieldsets_.size());
    for (const auto& [name, value] : spec.fields) {
      if (value.is_empty()) continue;
      uint64_t rep = pack_field(name, value);
      // Fields with the same name and the same rep share one entry. That mostly helps values held
      // inside the rep, such as a repeated specifier; data written twice sits at two offsets, so
      // its reps differ.
      auto key = std::make_pair(token(name), rep);
      auto it = field_index_.find(key);
      uint32_t index;
      if (it == field_index_.end()) {
        index = static_cast<uint32_t>(fields_.size());
        fields_.push_back(key);
        field_index_.emplace(key, index);
      } else {
        index = it->second;
      }
      fieldsets_.push_back(index);
    }
    // Ends the run. A spec without fields still gets this marker, so its start index points at a
    // valid entry.
    fieldsets_.push_back(0xffffffffu);
    specs_.push_back({path_index_.at(path), start, static_cast<uint32_t>(spec.type)});
  }

  // These three fields hold text in the layer but an enum number in the file, so they are handled
  // by name before the general pack().
  uint64_t pack_field(const std::string& name, const Value& v) {
    auto enum_rep = [&](uint8_t type, std::initializer_list<const char*> names) {
      // A value that is not a string becomes "" here, matches none of the names and ends in the
      // error below.
      std::string s = v.get<std::string>().value_or("");
      uint64_t i = 0;
      for (const char* n : names) {
        // The position in the list is the number stored, so the order of the names matters: "over"
        // is packed as 1.
        if (s == n) return make_rep(type, false, true, i);
        ++i;
      }
      throw Error("cannot write the " + name + " '" + s + "' to a crate file");
    };
    if (name == "specifier") return enum_rep(kSpecifier, {"def", "over", "class"});
    if (name == "variability") return enum_rep(kVariability, {"varying", "uniform", "config"});
    if (name == "permission") return enum_rep(kPermission, {"public", "private"});
    return pack(v);
  }

  uint64_t offset() const { return out_.size(); }

  // Writes one element of n components, beginning at data[start], in the width that the crate type
  // asks for.
  template <class E>
  void put_components(uint8_t type, const std::vector<E>& data, size_t start, int n) {
    bool quat = type == kQuatd || type == kQuatf || type == kQuath;
    for (int c = 0; c < n; ++c) {
      // Quaternions are written imaginary part first.
      int src = quat ? (c == 3 ? 0 : c + 1) : c;
      // Used for halves only. The other cases cast the stored component directly, since a 64-bit
      // integer above 2^53 could lose digits on its way through a double.
      double x = static_cast<double>(data[start + static_cast<size_t>(src)]);
      switch (type) {
        case kHalf:
        case kVec2h:
        case kVec3h:
        case kVec4h:
        case kQuath:
          put<uint16_t>(gf::float_to_half(static_cast<float>(x)));
          break;
        case kFloat:
        case kVec2f:
        case kVec3f:
        case kVec4f:
        case kQuatf:
          put<float>(static_cast<float>(data[start + src]));
          break;
        case kInt:
        case kVec2i:
        case kVec3i:
        case kVec4i:
          put<int32_t>(static_cast<int32_t>(data[start + src]));
          break;
        case kUInt:
          put<uint32_t>(static_cast<uint32_t>(data[start + src]));
          break;
        case kInt64:
          put<int64_t>(static_cast<int64_t>(data[start + src]));
          break;
        case kUInt64:
          put<uint64_t>(static_cast<uint64_t>(data[start + src]));
          break;
        case kBool:
        case kUChar:
          put<uint8_t>(static_cast<uint8_t>(data[start + src]));
          break;
        // Takes the types stored as doubles, among them time codes and double quaternions.
        default:
          put<double>(static_cast<double>(data[start + src]));
      }
    }
  }

  // Picks one of three forms: text becomes table indexes, a single value of at most 32 bits goes
  // into the rep, and everything else is appended to out_ with its offset in the rep.
  uint64_t pack_typed(const TypedData& d) {
    uint8_t type = d.type->crate_type;
    int n = d.type->components;
    if (d.type->name == "timecode") type = kTimeCode;
    return std::visit(
        [&](const auto& vec) -> uint64_t {
          using E = typename std::decay_t<decltype(vec)>::value_type;
          if constexpr (std::is_same_v<E, std::string>) {
            auto index = [&](const std::string& s) {
              return type == kString ? string_index(s) : token(s);
            };
            if (!d.is_array) return make_rep(type, false, true, vec.empty() ? 0 : index(vec[0]));
            std::vector<uint32_t> idx;
            for (const std::string& s : vec) idx.push_back(index(s));
            uint64_t at = offset();
            put<uint64_t>(idx.size());
            for (uint32_t i : idx) put<uint32_t>(i);
            return make_rep(type, true, false, at);
          } else {
            if (!d.is_array) {
              // Checked before vec[0] or the n components are read below.
              if (vec.size() < static_cast<size_t>(n))
                throw Error("cannot write an incomplete value to a crate file");
              if (type == kBool || type == kUChar || type == kInt || type == kUInt ||
                  type == kFloat || type == kHalf) {
                uint32_t bits = 0;
                if (type == kFloat) {
                  float f = static_cast<float>(vec[0]);
                  std::memcpy(&bits, &f, 4);
                } else if (type == kHalf) {
                  bits = gf::float_to_half(static_cast<float>(vec[0]));
                } else if (type == kInt) {
                  // Going through 32 bits keeps the sign out of the upper half of the rep: -1
                  // becomes 0xffffffff, not 64 set bits.
                  bits = static_cast<uint32_t>(static_cast<int32_t>(vec[0]));
                } else {
                  bits = static_cast<uint32_t>(vec[0]);
                }
                return make_rep(type, false, true, bits);
              }
              uint64_t at = offset();
              put_components(type, vec, 0, n);
              return make_rep(type, false, false, at);
            }
            uint64_t at = offset();
            // The count is in elements, not components: 6 floats with n = 3 are written as a count
            // of 2.
            size_t count = vec.size() / static_cast<size_t>(n);
            put<uint64_t>(count);
            for (size_t i = 0; i < count; ++i)
              put_components(type, vec, i * static_cast<size_t>(n), n);
            return make_rep(type, true, false, at);
          }
        },
        d.data);
  }

  // A nested value: an offset to its rep, written after the value's own data.
  void put_recursive(const Value& v) {
    // Kept as an index and not as a pointer, because pack() may grow out_ and move its buffer.
    size_t at = out_.size();
    put<int64_t>(0);
    uint64_t rep = pack(v);
    // The distance runs from the placeholder to the rep. It is 8 when the value fits in its rep,
    // and 16 when pack() first appends one double.
    int64_t distance = static_cast<int64_t>(out_.size() - at);
    std::memcpy(out_.data() + at, &distance, 8);
    put<uint64_t>(rep);
  }

  // Writes the count, then for each entry a string index for the key and the nested value.
  // Dictionaries inside dictionaries work because put_recursive() comes back here through pack().
  void put_dictionary(const Dictionary& d) {
    put<uint64_t>(d.size());
    for (const auto& [k, v] : d) {
      put<uint32_t>(string_index(k));
      put_recursive(v);
    }
  }

  // A payload takes 24 bytes: two 4-byte indexes and two doubles. A reference has a dictionary
  // after that, written even when it is empty, so that the next item can be found.
  void put_reference(const Reference& r, bool payload) {
    put<uint32_t>(string_index(r.asset_path));
    put<uint32_t>(add_path(r.prim_path));
    put<double>(r.layer_offset.offset);
    put<double>(r.layer_offset.scale);
    if (!payload) put_dictionary(r.custom_data ? *r.custom_data : Dictionary{});
  }

  // A header byte tells which lists follow, and empty lists are left out. An explicit list-op
  // without items is thus a single byte with kIsExplicit set, which keeps it distinct from one
  // that changes nothing.
  template <class T, class F>
  void put_list_op(const ListOp<T>& op, F&& put_items) {
    uint8_t h =
        (op.is_explicit ? kIsExplicit : 0) | (!op.explicit_items.empty() ? kHasExplicit : 0) |
        (!op.added_items.empty() ? kHasAdded : 0) | (!op.deleted_items.empty() ? kHasDeleted : 0) |
        (!op.ordered_items.empty() ? kHasOrdered : 0) |
        (!op.prepended_items.empty() ? kHasPrepended : 0) |
        (!op.appended_items.empty() ? kHasAppended : 0);
    put<uint8_t>(h);
    // The order of these lines is the order in the file and has to match what readers expect; it
    // is not the order in which the flags are gathered above.
    if (h & kHasExplicit) put_items(op.explicit_items);
    if (h & kHasAdded) put_items(op.added_items);
    if (h & kHasPrepended) put_items(op.prepended_items);
    if (h & kHasAppended) put_items(op.appended_items);
    if (h & kHasDeleted) put_items(op.deleted_items);
    if (h & kHasOrdered) put_items(op.ordered_items);
  }

  void put_tokens(const std::vector<std::string>& v) {
    std::vector<uint32_t> idx;
    for (const std::string& s : v) idx.push_back(token(s));
    put<uint64_t>(idx.size());
    for (uint32_t i : idx) put<uint32_t>(i);
  }
  // Same layout as put_tokens(), but the numbers are string indexes.
  void put_strings(const std::vector<std::string>& v) {
    std::vector<uint32_t> idx;
    for (const std::string& s : v) idx.push_back(string_index(s));
    put<uint64_t>(idx.size());
    for (uint32_t i : idx) put<uint32_t>(i);
  }
  void put_paths(const std::vector<Path>& v) {
    std::vector<uint32_t> idx;
    for (const Path& p : v) idx.push_back(add_path(p));
    put<uint64_t>(idx.size());
    for (uint32_t i : idx) put<uint32_t>(i);
  }

  // Appends whatever data v needs and returns its rep. It calls itself for nested values, so each
  // call takes its own start offset before it writes anything.
  uint64_t pack(const Value& v) {
    using K = Value::Kind;
    uint64_t at = offset();
    switch (v.kind()) {
      case K::Empty:
      case K::Block:
        return make_rep(kValueBlock, false, true, 0);
      case K::Typed:
        return pack_typed(*v.typed_data());
      case K::Opaque:
        return make_rep(kUnregisteredValue, false, true, string_index(v.opaque_data()->text));
      case K::Dictionary:
        put_dictionary(*v.dictionary());
        return make_rep(kDictionary, false, false, at);
      // Token and string list-ops come from the same accessor; the kind alone decides which table
      // the indexes refer to.
      case K::TokenListOp:
        put_list_op(*v.string_list_op(), [&](const auto& l) { put_tokens(l); });
        return make_rep(kTokenListOp, false, false, at);
      case K::StringListOp:
        put_list_op(*v.string_list_op(), [&](const auto& l) { put_strings(l); });
        return make_rep(kStringListOp, false, false, at);
      case K::PathListOp:
        put_list_op(*v.path_list_op(), [&](const auto& l) { put_paths(l); });
        return make_rep(kPathListOp, false, false, at);
      case K::ReferenceListOp:
      case K::PayloadListOp: {
        bool payload = v.kind() == K::PayloadListOp;
        // Paths named by references must exist in the path table before their data is written.
        put_list_op(*v.reference_list_op(), [&](const auto& l) {
          put<uint64_t>(l.size());
          for (const Reference& r : l) put_reference(r, payload);
        });
        return make_rep(payload ? kPayloadListOp : kReferenceListOp, false, false, at);
      }
      case K::IntListOp:
      case K::UIntListOp:
      case K::Int64ListOp:
      case K::UInt64ListOp: {
        bool wide = v.kind() == K::Int64ListOp || v.kind() == K::UInt64ListOp;
        put_list_op(*v.int_list_op(), [&](const auto& l) {
          put<uint64_t>(l.size());
          // The narrow form also serves unsigned lists: 4294967295 is cast to -1, which has the
          // same four bytes.
          for (int64_t i : l) wide ? put<int64_t>(i) : put<int32_t>(static_cast<int32_t>(i));
        });
        uint8_t type = v.kind() == K::IntListOp     ? kIntListOp
                       : v.kind() == K::UIntListOp  ? kUIntListOp
                       : v.kind() == K::Int64ListOp ? kInt64ListOp
                                                    : kUInt64ListOp;
        return make_rep(type, false, false, at);
      }
      case K::PathVector:
        put_paths(*v.path_vector());
        return make_rep(kPathVector, false, false, at);
      case K::TokenVector:
        put_tokens(*v.string_vector());
        return make_rep(kTokenVector, false, false, at);
      case K::StringVector:
        put_strings(*v.string_vector());
        return make_rep(kStringVector, false, false, at);
      case K::DoubleVector:
        put<uint64_t>(v.double_vector()->size());
        for (double d : *v.double_vector()) put<double>(d);
        return make_rep(kDoubleVector, false, false, at);
      case K::LayerOffsets:
        put<uint64_t>(v.layer_offsets()->size());
        for (const LayerOffset& o : *v.layer_offsets()) {
          put<double>(o.offset);
          put<double>(o.scale);
        }
        return make_rep(kLayerOffsetVector, false, false, at);
      case K::VariantSelections:
        put<uint64_t>(v.variant_selections()->size());
        for (const auto& [k, s] : *v.variant_selections()) {
          put<uint32_t>(string_index(k));
          put<uint32_t>(string_index(s));
        }
        return make_rep(kVariantSelectionMap, false, false, at);
      case K::Payload: {
        // A 0.8.0 file holds payloads as list-ops only.
        const Payload& p = *v.payload();
        // A payload without asset and prim path becomes an explicit empty list, not a list with
        // one blank item.
        bool none = p.asset_path.empty() && p.prim_path.is_empty();
        return pack(Value::payload_list_op(
            ListOp<Payload>::make_explicit(none ? std::vector<Payload>{} : std::vector{p})));
      }
      case K::Relocates:
        put<uint64_t>(v.relocates()->size());
        for (const auto& [a, b] : *v.relocates()) {
          put<uint32_t>(add_path(a));
          put<uint32_t>(add_path(b));
        }
        return make_rep(kRelocates, false, false, at);
      // Layout: the times as a nested value, a distance, the data of the samples, the sample count
      // and the reps. Both loops walk the same container, so rep i belongs to time i.
      case K::TimeSamples: {
        std::vector<double> times;
        for (const auto& [t, s] : *v.time_samples()) times.push_back(t);
        put_recursive(Value::double_vector(times));
        size_t values_at = out_.size();
        put<int64_t>(0);
        std::vector<uint64_t> reps;
        for (const auto& [t, s] : *v.time_samples()) reps.push_back(pack(s));
        // Measured once all sample data is out, so it leads from the placeholder to the sample
        // count.
        int64_t distance = static_cast<int64_t>(out_.size() - values_at);
        std::memcpy(out_.data() + values_at, &distance, 8);
        put<uint64_t>(reps.size());
        for (uint64_t r : reps) put<uint64_t>(r);
        return make_rep(kTimeSamples, false, false, at);
      }
    }
    return make_rep(kValueBlock, false, true, 0);
  }

  const Layer& layer_;
  std::string out_;
  std::vector<std::string> tokens_;
  std::unordered_map<std::string, uint32_t> token_index_;
  std::vector<uint32_t> strings_;
  std::unordered_map<std::string, uint32_t> string_index_;
  std::vector<Path> paths_;
  std::unordered_map<Path, uint32_t> path_index_;
  std::unordered_map<Path, std::vector<Path>> children_;
  std::vector<std::pair<uint32_t, uint64_t>> fields_;
  // An ordered map, because the standard library has no hash for a pair.
  std::map<std::pair<uint32_t, uint64_t>, uint32_t> field_index_;
  std::vector<uint32_t> fieldsets_;
  std::vector<std::array<uint32_t, 3>> specs_;
};

}  // namespace

// Returns the complete file as bytes. A value that cannot be written throws, so the caller never
// gets a partial file.
std::string write_crate(const Layer& layer) { return CrateWriter(layer).run(); }

}  // namespace usd

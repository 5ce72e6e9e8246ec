// Crate (.usdc) reader: bootstrap, table of contents, then the TOKENS, STRINGS, FIELDS,
// FIELDSETS, PATHS and SPECS sections; values are unpacked from their 8-byte reps. Every read
// is bounds-checked so a damaged file is refused with MalformedLayer.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/utf8.h"
#include "field_rules.h"
#include "usd/crate_format.h"
#include "usd/errors.h"
#include "usd/layer.h"

namespace usd {

using namespace crate;

namespace {

// Limit on the depth that unpack accepts. A dictionary entry costs two levels, one added in
// read_dictionary and one in read_recursive_value, so dictionaries nested in each other are
// unpacked at depths 0, 2, 4 and so on up to 64.
constexpr int kMaxDepth = 64;
// Compared in child_path with the number of slashes in the parent's path text, so it limits the
// depth of the path itself, however the tree was encoded.
constexpr long kMaxPathDepth = 1000;

struct Version {
  int major = 0, minor = 0, patch = 0;
  // The first part that differs decides, and patch counts only when major and minor are equal. For
  // 0.7.0 against 0.4.0 the majors match and 7 > 4 gives true; for 0.4.0 against 0.4.0 the result
  // is 0 >= 0, also true.
  bool at_least(int a, int b, int c) const {
    return major != a ? major > a : minor != b ? minor > b : patch >= c;
  }
};

// Decodes one crate file into a layer in a single call of run. The structural tables are loaded
// first and kept as plain indexes; read_specs then joins them, turning a spec's path index, field
// set and field reps into a Spec with values. The read helpers share the cursor pos_, so a method
// that jumps to a value elsewhere has to put the cursor back, which unpack does for its callers.
class CrateReader {
 public:
  // Keeps a reference to the layer and a view of the bytes, so both must outlive the reader.
  CrateReader(Layer& layer, std::string_view data, const std::string& name)
      : layer_(layer), data_(data), name_(name) {}

  // Does the whole job once: the tables are appended to, not cleared, so a second call on the same
  // object would mix old entries with new ones.
  void run() {
    // The size test comes first so that the version bytes at 8 to 10 and the offset at 16 are
    // known to exist when they are read.
    if (data_.size() < 88 || data_.substr(0, 8) != "PXR-USDC") fail("it is not a crate file");
    // The casts keep a byte of 128 or more from turning negative where char is signed.
    version_ = {static_cast<uint8_t>(data_[8]), static_cast<uint8_t>(data_[9]),
                static_cast<uint8_t>(data_[10])};
    // Accepts 0.0.1 and later with major 0; there is no upper limit on minor or patch, and the
    // layout differences between versions are handled where they occur.
    if (version_.major != 0 || !version_.at_least(0, 0, 1))
      fail("its crate version is not supported");
    uint64_t toc = u64_at(16);
    seek(toc);
    uint64_t sections = read<uint64_t>();
    // Bounds the loop below before any entry is read.
    if (sections > 64) fail("its table of contents is damaged");
    for (uint64_t i = 0; i < sections; ++i) {
      std::string name(data_.substr(need(16), 16).data());
      pos_ += 16;
      uint64_t start = read<uint64_t>(), size = read<uint64_t>();
      // Written as a subtraction because start + size could wrap around for huge values and then
      // pass. With 1000 bytes, start 900 and size 101 is refused since 101 > 100.
      if (start > data_.size() || size > data_.size() - start)
        fail("the section " + name + " lies outside the file");
      sections_[name.substr(0, name.find('\0'))] = {start, size};
    }
    // The order matters: strings are indexes into the tokens, path elements are looked up in the
    // tokens while the paths are built, and the specs refer to all the tables before them.
    read_tokens();
    read_strings();
    read_fields();
    read_fieldsets();
    read_paths();
    read_specs();
  }

 private:
  struct Section {
    uint64_t start, size;
  };
  // One name and value pair. The rep stays packed here and is decoded by read_specs for each spec
  // that uses the field.
  struct Field {
    uint32_t token;
    uint64_t rep;
  };

  // Being noreturn, it can end a branch of a function that returns a value, as in the default case
  // of unpack.
  [[noreturn]] void fail(const std::string& why) const {
    throw MalformedLayer("cannot read " + name_ + ": " + why);
  }

  // Checks that n more bytes exist and returns the cursor, so it can stand inside the expression
  // that uses the position. The cursor is tested against the size first, because the subtraction
  // would wrap if it were already past the end. At byte 10 of 16, a request for 8 fails since 8 >
  // 6.
  size_t need(size_t n) const {
    if (pos_ > data_.size() || n > data_.size() - pos_)
      fail("the data is cut off at byte " + std::to_string(pos_));
    return pos_;
  }
  void seek(uint64_t at) {
    // An offset equal to the size is accepted; the next read of at least one byte then fails in
    // need.
    if (at > data_.size()) fail("an offset points outside the file");
    pos_ = at;
  }
  template <class T>
  T read() {
    T v;
    // Copied rather than cast through a pointer because the data may sit at an unaligned address.
    // The bytes are taken in the host's order.
    std::memcpy(&v, data_.data() + need(sizeof(T)), sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  // Reads at a fixed place and puts the cursor back, so it does not disturb sequential reading.
  uint64_t u64_at(size_t at) {
    size_t keep = pos_;
    pos_ = at;
    uint64_t v = read<uint64_t>();
    pos_ = keep;
    return v;
  }
  // A count of items of `item_size` bytes that must fit in what is left of the file.
  uint64_t read_count(size_t item_size, bool wide = true) {
    uint64_t n = wide ? read<uint64_t>() : read<uint32_t>();
    // Dividing the space left avoids the overflow that n * item_size could have. With 100 bytes
    // left and 16-byte items, 6 passes and 7 is refused. An item_size of 0 skips the test, and
    // such callers must bound the count themselves before they allocate or loop.
    if (item_size && n > (data_.size() - pos_) / item_size) fail("a count exceeds the file size");
    return n;
  }
  // Returns a view into the file's bytes, not a copy. The cursor moves on by n only after need has
  // accepted the length.
  std::string_view read_bytes(size_t n) {
    std::string_view v = data_.substr(need(n), n);
    pos_ += n;
    return v;
  }
  // The block starts with its size in bytes, checked against the rest of the file; the number of
  // integers is not in the block, so the caller has to pass it.
  std::vector<int32_t> read_compressed_ints(size_t count) {
    uint64_t size = read_count(1);
    return decompress_ints32(read_bytes(size), count);
  }
  std::vector<int64_t> read_compressed_ints64(size_t count) {
    uint64_t size = read_count(1);
    return decompress_ints64(read_bytes(size), count);
  }
  // Leaves the cursor on the first byte of the section, so the caller's next read starts there. A
  // missing section is an error, which makes the six sections that run loads mandatory.
  const Section& section(const char* name) {
    auto it = sections_.find(name);
    if (it == sections_.end()) fail(std::string("the section ") + name + " is missing");
    seek(it->second.start);
    return it->second;
  }
  // From 0.4.0 on the tokens, fields, field sets, paths and specs use the compressed layouts; the
  // strings section has one layout for all versions.
  bool compressed_structure() const { return version_.at_least(0, 4, 0); }

  void read_tokens() {
    section("TOKENS");
    // The count cannot be checked against the file yet, because the characters may be compressed;
    // that happens below once they are unpacked.
    uint64_t count = read_count(0);
    std::string chars;
    if (compressed_structure()) {
      // Two sizes precede the block: first the length after decompression, then the number of
      // compressed bytes that follow.
      uint64_t raw = read<uint64_t>();
      uint64_t size = read_count(1);
      chars = lz4_decompress(read_bytes(size), raw);
    } else {
      uint64_t size = read_count(1);
      chars = std::string(read_bytes(size));
    }
    // A token takes at least its closing zero byte, so a count beyond the number of characters is
    // impossible. The test must come before reserve, or a damaged count would ask for a huge
    // allocation.
    if (count > chars.size() + 1) fail("the token table is damaged");
    size_t at = 0;
    tokens_.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      // Tokens lie end to end, each closed by a zero byte. For the characters a, 0, b, c, 0 and a
      // count of 2, the first pass finds end 1 and stores a, the second starts at 2, finds end 4
      // and stores bc. Two zero bytes in a row give an empty token.
      size_t end = chars.find('\0', at);
      if (end == std::string::npos) fail("the token table is damaged");
      tokens_.push_back(chars.substr(at, end - at));
      at = end + 1;
    }
  }

  // Token indexes are stored unchecked in strings_ and fields_, so the range test here, at the
  // time of use, is what keeps them in bounds.
  const std::string& token(uint64_t i) const {
    if (i >= tokens_.size()) fail("a token index is out of range");
    return tokens_[i];
  }
  // Goes through two tables, and both steps are checked: if strings_[0] is 7, string 0 is token 7.
  const std::string& string_at(uint64_t i) const {
    if (i >= strings_.size()) fail("a string index is out of range");
    return token(strings_[i]);
  }
  const Path& path_at(uint64_t i) const {
    // A slot that the path tree did not fill is still an empty path and counts as out of range.
    if (i >= paths_.size() || paths_[i].is_empty()) fail("a path index is out of range");
    // Reading the paths only marks an unfit name; the file is refused here, when a spec or a value
    // refers to that path. An unfit path that nothing asks for does no harm.
    if (!path_ok_[i]) fail("the path " + quote_string(paths_[i].str()) + " holds an invalid name");
    return paths_[i];
  }

  void read_strings() {
    section("STRINGS");
    uint64_t n = read_count(4);
    for (uint64_t i = 0; i < n; ++i) strings_.push_back(read<uint32_t>());
  }

  void read_fields() {
    section("FIELDS");
    if (compressed_structure()) {
      uint64_t n = read_count(0);
      // Compressed entries can take less than a byte, so the file size itself is too tight a
      // limit. A file of 1000 bytes may declare up to 32000 fields. The bound also keeps n * 8
      // below from overflowing.
      if (n > data_.size() * 32) fail("the field table is damaged");
      std::vector<int32_t> toks = read_compressed_ints(n);
      uint64_t size = read_count(1);
      std::string reps = lz4_decompress(read_bytes(size), n * 8);
      // The loop copies 8 bytes per field from this buffer, so its length has to match exactly.
      if (reps.size() != n * 8) fail("the field table is damaged");
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t rep;
        std::memcpy(&rep, reps.data() + i * 8, 8);
        fields_.push_back({static_cast<uint32_t>(toks[i]), rep});
      }
    } else {
      // An entry is 16 bytes: two 4-byte words and the 8-byte rep.
      uint64_t n = read_count(16);
      // Before 0.1.0 the first word is padding and the second is the token index; from 0.1.0 on it
      // is the other way round. Both words are read in either case so that the rep is taken from
      // the right place.
      bool padding_first = !version_.at_least(0, 1, 0);
      for (uint64_t i = 0; i < n; ++i) {
        uint32_t a = read<uint32_t>(), b = read<uint32_t>();
        fields_.push_back({padding_first ? b : a, read<uint64_t>()});
      }
    }
  }

  void read_fieldsets() {
    section("FIELDSETS");
    if (compressed_structure()) {
      uint64_t n = read_count(0);
      if (n > data_.size() * 32) fail("the field set table is damaged");
      // The cast turns a decoded -1 into 0xffffffff, the end mark that read_specs looks for. The
      // table is one flat list of runs: in 3, 5, end, 2, end, a spec that starts at 0 has fields 3
      // and 5, and one that starts at 3 has field 2.
      for (int32_t v : read_compressed_ints(n)) fieldsets_.push_back(static_cast<uint32_t>(v));
    } else {
      uint64_t n = read_count(4);
      for (uint64_t i = 0; i < n; ++i) fieldsets_.push_back(read<uint32_t>());
    }
  }

  // Whether a path element is one the text format can write: a prim or property name, or a
  // variant selection. Elements below a property (targets, mappers) are not, and the callers
  // pass no parent below a property as fit; their specs are not kept.
  static bool element_ok(const Path& parent, const std::string& element, bool property) {
    // The element must not be empty, since its first character is read below; the callers run
    // child_path first, which refuses empty elements.
    if (!yarvel::valid_utf8(element)) return false;
    if (property)
      return !parent.is_absolute_root_path() && Path::is_valid_namespaced_identifier(element);
    // An element that does not open with a brace must be a plain prim name, without namespaces.
    if (element[0] != '{') return Path::is_valid_identifier(element);
    size_t eq = element.find('=');
    if (parent.is_absolute_root_path() || element.back() != '}' || eq == std::string::npos)
      return false;
    // For {shade=red}, of length 11, eq is 6: the set is the 5 characters from 1, shade, and the
    // variant is the 11 - 6 - 2 = 3 characters from 7, red.
    return Path::is_valid_identifier(std::string_view(element).substr(1, eq - 1)) &&
           rules::is_valid_variant_name(
               std::string_view(element).substr(eq + 1, element.size() - eq - 2));
  }

  // Extends a path without judging the name; that is left to element_ok, so a bad name is recorded
  // as unfit instead of ending the read.
  Path child_path(const Path& parent, const std::string& element, bool property) {
    if (element.empty()) fail("a path element is empty");
    // Deeper trees than any real scene would exhaust the stack of the writers and walkers.
    if (std::count(parent.str().begin(), parent.str().end(), '/') > kMaxPathDepth)
      fail("the path tree is too deep");
    return property ? parent.append_property(element) : parent.append_element(element);
  }

  void read_paths() {
    section("PATHS");
    // This is the number of path slots. The tree may fill fewer of them, and path_at refuses those
    // left empty.
    uint64_t n = read_count(0);
    if (n > data_.size() * 32) fail("the path table is damaged");
    paths_.assign(n, Path());
    path_ok_.assign(n, false);
    if (compressed_structure()) {
      // The number of entries in the walk. The three lists that follow are parallel, with one path
      // index, one element and one jump for an entry.
      uint64_t encoded = read<uint64_t>();
      if (encoded > n) fail("the path table is damaged");
      auto indexes = read_compressed_ints(encoded);
      auto elements = read_compressed_ints(encoded);
      auto jumps = read_compressed_ints(encoded);
      build_paths(indexes, elements, jumps);
    } else {
      // An empty parent marks the entry as the root, whose element is not looked at.
      read_old_paths(Path(), true, 0);
    }
  }

  void set_path(int64_t index, Path p, bool ok) {
    // Compressed indexes are signed, so negatives are tested before the cast to an unsigned type.
    // If two entries name the same slot, the later one replaces the earlier.
    if (index < 0 || static_cast<uint64_t>(index) >= paths_.size())
      fail("a path index is out of range");
    paths_[static_cast<size_t>(index)] = std::move(p);
    path_ok_[static_cast<size_t>(index)] = ok;
  }

  // Paths are stored as a pre-order walk; each entry says whether a child follows and where
  // its next sibling starts.
  void build_paths(const std::vector<int32_t>& idx, const std::vector<int32_t>& elem,
                   const std::vector<int32_t>& jump) {
    // A sibling still to be visited, with the parent it shares with the entry that pointed to it.
    // Keeping these in a vector instead of recursing means that the depth of the tree does not use
    // up the call stack.
    struct Pending {
      size_t at;
      Path parent;
      bool parent_ok;
    };
    std::vector<Pending> work{{0, Path(), true}};
    size_t visited = 0;
    while (!work.empty()) {
      Pending p = work.back();
      work.pop_back();
      size_t i = p.at;
      Path parent = p.parent;
      bool parent_ok = p.parent_ok;
      while (true) {
        // The counter runs over all branches together. A proper walk visits an entry once, so more
        // visits than entries means that jumps lead to the same entries again, which could
        // otherwise multiply the work without limit.
        if (i >= idx.size() || ++visited > idx.size()) fail("the path tree is damaged");
        Path here;
        bool ok = true, kids_ok = true;
        if (parent.is_empty()) {
          here = Path::absolute_root();
        } else {
          // The sign tells properties from prims: -5 is token 5 as a property, 5 is token 5 as a
          // prim or variant element. The value is widened before it is negated because the
          // smallest 32-bit integer has no positive counterpart.
          int32_t t = elem[i];
          const std::string& element =
              token(static_cast<uint32_t>(t < 0 ? -static_cast<int64_t>(t) : t));
          here = child_path(parent, element, t < 0);
          ok = parent_ok && element_ok(parent, element, t < 0);
          // Whatever lies below a property or below an unfit path is unfit as well, so the flag is
          // handed down separately from the entry's own.
          kids_ok = ok && t >= 0;
        }
        set_path(idx[i], here, ok);
        // A positive jump means that the child is the next entry and the sibling is that many
        // entries ahead; -1 means a child and no sibling; 0 means no child and the sibling is
        // next; other negatives end the chain. Take a root with children A and C, and B below A,
        // stored as root -1, A 2, B -2, C -2: at entry 1, A queues entry 3, B at entry 2 ends the
        // chain, and C is taken from the queue.
        bool has_child = jump[i] > 0 || jump[i] == -1;
        bool has_sibling = jump[i] >= 0;
        if (has_child) {
          if (has_sibling) {
            if (jump[i] <= 0) fail("the path tree is damaged");
            // The sibling is queued with the current parent, so this must happen before parent is
            // replaced by the entry just read.
            work.push_back({i + static_cast<size_t>(jump[i]), parent, parent_ok});
          }
          parent = here;
          parent_ok = kids_ok;
          ++i;
        } else if (has_sibling) {
          ++i;
        } else {
          break;
        }
      }
    }
  }

  // Walks the layout used before 0.4.0, where entries are records in the file instead of lists. It
  // recurses only for an entry with both a child and a sibling; plain chains of children or
  // siblings are followed in the loop, and depth counts just the recursive steps.
  void read_old_paths(Path parent, bool parent_ok, int depth) {
    if (depth > 4096) fail("the path tree is too deep");
    while (true) {
      if (!version_.at_least(0, 1, 0)) read<uint32_t>();  // padding in the oldest files
      uint32_t index = read<uint32_t>();
      uint32_t element = read<uint32_t>();
      uint8_t bits = read<uint8_t>();
      // Skips three padding bytes after the flag byte. No check is needed here, because need tests
      // the cursor at the next read.
      pos_ += 3;
      bool root = parent.is_empty();
      // In the flags, 1 means that a child follows, 2 that there is a sibling, and 4 that the
      // element is a property name. child_path has to run before element_ok, since it refuses the
      // empty element that element_ok cannot take.
      Path here = root ? Path::absolute_root() : child_path(parent, token(element), bits & 4);
      bool ok = root || (parent_ok && element_ok(parent, token(element), bits & 4));
      bool kids_ok = ok && !(bits & 4);
      set_path(index, here, ok);
      bool has_child = bits & 1, has_sibling = bits & 2;
      if (has_child && has_sibling) {
        // With both present, the file offset of the sibling comes first and the child's record
        // follows directly. The child's subtree is read by the recursive call, then the cursor
        // jumps to the sibling, whose parent is still the one of this call. A negative offset
        // becomes a huge number and seek refuses it.
        int64_t sibling = read<int64_t>();
        read_old_paths(here, kids_ok, depth + 1);
        seek(static_cast<uint64_t>(sibling));
        continue;
      }
      if (has_child) {
        // A lone child is the next record, so the loop goes on one level down without recursing.
        parent = here;
        parent_ok = kids_ok;
        continue;
      }
      // A lone sibling is also the next record and keeps the same parent, so the loop simply
      // repeats.
      if (!has_sibling) return;
    }
  }

  void read_specs() {
    section("SPECS");
    std::vector<uint32_t> path_idx, fieldset_idx, types;
    if (compressed_structure()) {
      uint64_t n = read_count(0);
      if (n > data_.size() * 32) fail("the spec table is damaged");
      // Compressed specs are stored as three columns: path indexes, then starts in the field set
      // table, then types.
      for (int32_t v : read_compressed_ints(n)) path_idx.push_back(static_cast<uint32_t>(v));
      for (int32_t v : read_compressed_ints(n)) fieldset_idx.push_back(static_cast<uint32_t>(v));
      for (int32_t v : read_compressed_ints(n)) types.push_back(static_cast<uint32_t>(v));
    } else {
      bool padding_first = !version_.at_least(0, 1, 0);
      // A spec is three 4-byte words, 12 bytes, with one more word of padding in front before
      // 0.1.0, which makes 16.
      uint64_t n = read_count(padding_first ? 16 : 12);
      for (uint64_t i = 0; i < n; ++i) {
        if (padding_first) read<uint32_t>();
        path_idx.push_back(read<uint32_t>());
        fieldset_idx.push_back(read<uint32_t>());
        types.push_back(read<uint32_t>());
      }
    }
    field_checked_.assign(fields_.size(), 0);
    for (size_t i = 0; i < path_idx.size(); ++i) {
      const Path& path = path_at(path_idx[i]);
      // The number must be in range before it is cast to the enum.
      if (types[i] > 11) fail("a spec has an unknown type");
      SpecType type = static_cast<SpecType>(types[i]);
      if (type != SpecType::Prim && type != SpecType::PseudoRoot && type != SpecType::Attribute &&
          type != SpecType::Relationship && type != SpecType::VariantSet &&
          type != SpecType::Variant)
        continue;  // connection and target specs carry nothing the text format keeps
      Spec& spec = layer_.create_spec(path, type, false);
      spec.type = type;
      for (uint32_t f = fieldset_idx[i];; ++f) {
        // Tested before the entry is read, because the end mark may be missing and the walk would
        // then run off the table.
        if (f >= fieldsets_.size()) fail("a field set is not terminated");
        uint32_t field = fieldsets_[f];
        if (field == 0xffffffffu) break;
        if (field >= fields_.size()) fail("a field index is out of range");
        const std::string& name = token(fields_[field].token);
        // The value is unpacked anew for each spec, even when its checks are skipped below. unpack
        // leaves the cursor where it was.
        Value v = unpack(fields_[field].rep, 0);
        // Fields are shared between specs: each is checked once for each kind of spec.
        unsigned place = rules::place_of(type);
        // If a thousand prims share a field, it is checked for the first of them; an attribute
        // that uses it too causes one more check, since the rules depend on the place. An error
        // message therefore names the first spec that hit it.
        if (!(field_checked_[field] & place)) {
          check_field(path, type, name, v);
          field_checked_[field] |= static_cast<uint8_t>(place);
        }
        store_field(spec, name, std::move(v));
      }
      // Both calls wait until the whole field set is stored, because typeName may come after the
      // default or the time samples that depend on it.
      check_type_name(path, spec);
      if (type == SpecType::Attribute) give_declared_type(path, spec);
    }
  }

  // What the text reader refuses is refused here too, so that what is read can be written out
  // as text and read back.
  // Fields the text format writes with a grammar of their own: the kind of value they hold
  // and where they sit. Values of those kinds appear under these names only.
  struct Structural {
    const char* name;
    Value::Kind kind;
    // A mask of places, since relocates may sit on a prim as well as on the layer.
    unsigned places;
  };
  // Searches the table by name or by kind. A row that matches in both is returned at once;
  // otherwise the last row that matched in one is returned, so the caller sees the mismatch, and
  // null means that no row applies. For payload holding a single payload, the first payload row is
  // remembered and the second one matches fully. A path list under an unknown name yields the
  // targetPaths row, whose name differs.
  static const Structural* structural_rule(const std::string& name, Value::Kind kind,
                                           bool by_kind) {
    using K = Value::Kind;
    static const Structural table[] = {{"references", K::ReferenceListOp, rules::kPrim},
                                       {"payload", K::PayloadListOp, rules::kPrim},
                                       {"payload", K::Payload, rules::kPrim},
                                       {"inheritPaths", K::PathListOp, rules::kPrim},
                                       {"specializes", K::PathListOp, rules::kPrim},
                                       {"connectionPaths", K::PathListOp, rules::kAttribute},
                                       {"targetPaths", K::PathListOp, rules::kRelationship},
                                       {"relocates", K::Relocates, rules::kPrim | rules::kLayer},
                                       {"variantSelection", K::VariantSelections, rules::kPrim},
                                       {"subLayerOffsets", K::LayerOffsets, rules::kLayer},
                                       {"subLayers", K::StringVector, rules::kLayer},
                                       {"timeSamples", K::TimeSamples, rules::kAttribute},
                                       {"apiSchemas", K::TokenListOp, rules::kPrim},
                                       {"variantSetNames", K::StringListOp, rules::kPrim}};
    const Structural* named = nullptr;
    for (const Structural& s : table) {
      bool shared_kind = s.kind == K::StringVector || s.kind == K::TokenListOp ||
                         s.kind == K::StringListOp;  // unknown fields hold these too
      if (by_kind ? s.kind == kind && !shared_kind : name == s.name) {
        if (name == s.name && s.kind == kind) return &s;
        named = &s;
      }
    }
    return named;
  }

  // Fields the text format writes in statements of their own rather than as "key = value".
  static bool written_by_grammar(const std::string& name) {
    // Names listed here are exempt in check_field from the rule that an unknown field must be
    // readable without its type.
    static const std::set<std::string> fields = {"specifier",
                                                 "typeName",
                                                 "primChildren",
                                                 "properties",
                                                 "variantSetChildren",
                                                 "variantChildren",
                                                 "default",
                                                 "timeSamples",
                                                 "connectionPaths",
                                                 "targetPaths",
                                                 "custom",
                                                 "variability",
                                                 "subLayers",
                                                 "subLayerOffsets",
                                                 "primOrder",
                                                 "propertyOrder",
                                                 "permission",
                                                 "symmetryFunction",
                                                 "displayUnit",
                                                 "prefixSubstitutions",
                                                 "suffixSubstitutions",
                                                 "variantSelection",
                                                 "references",
                                                 "payload",
                                                 "inheritPaths",
                                                 "specializes",
                                                 "apiSchemas",
                                                 "variantSetNames",
                                                 "clipSets",
                                                 "relocates"};
    return fields.count(name) != 0;
  }

  // Values the text reader can take back for a field it does not know: numbers, strings,
  // assets, dictionaries, lists of numbers or strings, and list edits of those.
  static bool readable_without_type(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
      case K::Block:
      case K::Dictionary:
      case K::TokenListOp:
      case K::StringListOp:
      case K::IntListOp:
      case K::UIntListOp:
      case K::Int64ListOp:
      case K::UInt64ListOp:
      case K::TokenVector:
      case K::StringVector:
      case K::DoubleVector:
        return true;
      // Strings and tokens pass singly or as arrays. Other types need one component and must not
      // be bool, and assets pass only singly: float[] and asset are accepted, float3 and asset[]
      // are not.
      case K::Typed: {
        const TypedData* d = v.typed_data();
        Scalar s = d->type->scalar;
        if (s == Scalar::String || s == Scalar::Token) return true;
        if (d->type->components != 1 || s == Scalar::Bool) return false;
        return d->is_array ? s != Scalar::Asset : true;
      }
      default:
        return false;
    }
  }

  void check_field(const Path& path, SpecType type, const std::string& name, const Value& v) {
    if (!Path::is_valid_namespaced_identifier(name) || !yarvel::valid_utf8(name))
      fail("a field of " + path.str() + " has the invalid name " + quote_string(name));
    unsigned place = rules::place_of(type);
    // Two passes are needed. The search by name catches a known field with the wrong kind of
    // value, such as references holding a dictionary; the search by kind catches a structural
    // value under a name that is not its own.
    for (bool by_kind : {false, true}) {
      const Structural* s = structural_rule(name, v.kind(), by_kind);
      if (!s) continue;
      if (s->name != name || s->kind != v.kind())
        fail("the field '" + name + "' of " + path.str() + " holds a value of the wrong kind");
      if (!(s->places & place)) fail("'" + name + "' is not allowed at " + path.str());
    }
    std::string misplaced = rules::placement_error(name, rules::place_of(type));
    if (!misplaced.empty()) fail(misplaced + " (at " + path.str() + ")");
    // A field with a metadata rule is judged by that rule alone. The test for values readable
    // without a type applies to names that have neither a rule nor a grammar of their own.
    if (const rules::Rule* rule = rules::metadata_rule(name)) {
      if (!rules::value_has_kind(v, rule->kind))
        fail("'" + name + "' on " + path.str() + " takes " + rules::kind_text(rule->kind));
    } else if (!written_by_grammar(name) && !readable_without_type(v)) {
      fail("the field '" + name + "' of " + path.str() + " holds a " + v.type_name() +
           ", which only fields the library knows may hold");
    }
    // A value that cannot be read as a string counts as an empty one in the two tests below.
    auto bare = [&]() { return v.get<std::string>().value_or(""); };
    if (name == "displayUnit" && !rules::is_display_unit(bare()))
      fail(quote_string(bare()) + " on " + path.str() + " is not a display unit");
    // An empty symmetry function is accepted; a name is checked only if there is one.
    if (name == "symmetryFunction" && !bare().empty() && !Path::is_valid_identifier(bare()))
      fail("the symmetry function " + quote_string(bare()) + " on " + path.str() +
           " is not a valid name");
    // Looks at the value and not at the field name, so a selection map is checked wherever it
    // occurs.
    if (const VariantSelectionMap* m = v.variant_selections())
      for (const auto& [set, selection] : *m)
        if (!Path::is_valid_identifier(set) || !rules::is_valid_variant_name(selection))
          fail("the variant selection " + quote_string(set) + " = " + quote_string(selection) +
               " on " + path.str() + " is not valid");
    if (name == "variantSetNames")
      if (const auto* op = v.string_list_op())
        for (const auto* items : {&op->explicit_items, &op->added_items, &op->prepended_items,
                                  &op->appended_items, &op->deleted_items, &op->ordered_items})
          for (const std::string& set : *items)
            if (!Path::is_valid_identifier(set))
              fail("the variant set name " + quote_string(set) + " on " + path.str() +
                   " is not valid");
  }

  void check_type_name(const Path& path, const Spec& spec) {
    const Value* t = spec.field("typeName");
    if (spec.type != SpecType::Prim && spec.type != SpecType::Attribute) return;
    // A missing type name counts as empty, while one that is present but not text gives no value
    // and is refused on the next line.
    std::optional<std::string> type = t ? t->get<std::string>() : std::string();
    if (!type) fail("the type name of " + path.str() + " is not a token");
    // A prim may go without a type. For an attribute even the empty name is put to
    // is_valid_type_name.
    bool ok = spec.type == SpecType::Prim
                  ? type->empty() || Path::is_valid_namespaced_identifier(*type)
                  : rules::is_valid_type_name(*type);
    if (!ok) fail("the type name " + quote_string(*type) + " of " + path.str() + " is not valid");
  }

  // Crate values carry no role ("point3f" is stored as float3): take the attribute's type.
  void give_declared_type(const Path& path, Spec& spec) {
    const Value* t = spec.field("typeName");
    std::string type = t ? t->get<std::string>().value_or("") : "";
    // For float3[] the last two characters mark an array and float3 is looked up. The length test
    // keeps a bare [] from being taken as an array of nothing.
    bool array = type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0;
    const ValueType* vt = find_value_type(array ? type.substr(0, type.size() - 2) : type);
    // A type name that is not in the table leaves the values as they were read.
    if (!vt) return;
    auto cast = [&](const Value& v) {
      // Values without a scalar type, such as a block, pass through unchanged.
      if (!v.is_typed()) return v;
      auto c = v.cast_to(vt, array);
      if (!c) fail("the value of " + path.str() + " is a " + v.type_name() + ", not a " + type);
      return *c;
    };
    auto it = spec.fields.find("default");
    if (it != spec.fields.end()) it->second = cast(it->second);
    it = spec.fields.find("timeSamples");
    if (it != spec.fields.end() && it->second.time_samples()) {
      // The samples are cast into a new map that then replaces the old value, so the attribute
      // ends up with one type for all its times.
      TimeSamples samples;
      for (const auto& [time, v] : *it->second.time_samples()) samples[time] = cast(v);
      it->second = Value::time_samples(std::move(samples));
    }
  }

  // Fields at their fallback are dropped, as the text format leaves them out.
  void store_field(Spec& spec, const std::string& name, Value v) {
    // A value that is not text yields an empty optional, which is unequal to the string, so only a
    // real varying is dropped.
    if (name == "variability" && v.get<std::string>() == std::string("varying")) return;
    // The comparison is with the optional itself: a value that is not a bool gives an empty one,
    // which does not equal false, and the field is kept.
    if (name == "custom" && v.get<bool>() == false) return;
    if (name == "specifier" || name == "variability" || name == "permission" ||
        name == "typeName") {
      spec.fields[name] = std::move(v);
      return;
    }
    spec.fields[name] = std::move(v);
  }

  // ---- values ----

  template <class T>
  T inline_as(uint64_t payload) const {
    T v;
    uint32_t bits = static_cast<uint32_t>(payload);
    if constexpr (sizeof(T) == 4) {
      std::memcpy(&v, &bits, 4);
    } else if constexpr (sizeof(T) == 8) {
      if constexpr (std::is_floating_point_v<T>) {
        // An inlined double is stored as the bits of a float and widened here; reading the payload
        // as part of a double would give a wrong number.
        float f;
        std::memcpy(&f, &bits, 4);
        v = f;
      } else {
        v = static_cast<T>(static_cast<std::make_signed_t<T>>(static_cast<int32_t>(bits)));
        if constexpr (std::is_unsigned_v<T>) v = static_cast<T>(bits);
      }
    } else {
      std::memcpy(&v, &bits, sizeof(T));
    }
    return v;
  }

  static const ValueType* numeric_type(uint8_t t) { return find_value_type_for_crate(t); }

  // The crate type decides how many bytes are read for a component, and Elem how it is kept. A
  // kVec3h with 3 components reads three 2-byte halves, 6 bytes, and appends three numbers. Reads
  // are checked one by one, so a value cut off at the end of the file fails here.
  template <class Elem>
  void push_raw(std::vector<Elem>& out, uint8_t type, int components) {
    for (int c = 0; c < components; ++c) {
      switch (type) {
        case kHalf:
        case kVec2h:
        case kVec3h:
        case kVec4h:
        case kQuath:
          out.push_back(static_cast<Elem>(gf::half_to_float(read<uint16_t>())));
          break;
        case kFloat:
        case kVec2f:
        case kVec3f:
        case kVec4f:
        case kQuatf:
          out.push_back(static_cast<Elem>(read<float>()));
          break;
        case kDouble:
        case kTimeCode:
        case kVec2d:
        case kVec3d:
        case kVec4d:
        case kQuatd:
        case kMatrix2d:
        case kMatrix3d:
        case kMatrix4d:
          out.push_back(static_cast<Elem>(read<double>()));
          break;
        case kInt:
        case kVec2i:
        case kVec3i:
        case kVec4i:
          out.push_back(static_cast<Elem>(read<int32_t>()));
          break;
        case kUInt:
          out.push_back(static_cast<Elem>(read<uint32_t>()));
          break;
        case kInt64:
          out.push_back(static_cast<Elem>(read<int64_t>()));
          break;
        case kUInt64:
          out.push_back(static_cast<Elem>(read<uint64_t>()));
          break;
        case kBool:
        case kUChar:
          out.push_back(static_cast<Elem>(read<uint8_t>()));
          break;
        default:
          fail("a value has an unexpected type");
      }
    }
  }

  static bool is_quat(uint8_t t) { return t == kQuatd || t == kQuatf || t == kQuath; }

  // Quaternions are stored imaginary part first; values keep the real part first.
  template <class Elem>
  static void quat_to_real_first(std::vector<Elem>& v, size_t start) {
    // Works on groups of four: x, y, z, w is rotated to w, x, y, z. It has to run once for a given
    // range, as a second pass would move the parts again.
    for (size_t i = start; i + 4 <= v.size(); i += 4)
      std::rotate(v.begin() + i, v.begin() + i + 3, v.begin() + i + 4);
  }

  // Decodes numbers and text in one of three shapes: packed into the rep itself, a single value at
  // an offset, or an array at an offset. The container in d.data is picked from the scalar type,
  // and std::visit supplies its element type, so the branches must compile for text as well as for
  // numbers.
  Value typed(uint8_t type, uint64_t rep) {
    const ValueType* t = numeric_type(type);
    if (!t) fail("a value has an unknown type");
    bool array = rep & kArrayBit, inlined = rep & kInlinedBit, compressed = rep & kCompressedBit;
    uint64_t payload = rep & kPayloadMask;
    TypedData d;
    d.type = t;
    d.is_array = array;
    d.data = empty_numbers(t->scalar);
    bool text =
        t->scalar == Scalar::String || t->scalar == Scalar::Token || t->scalar == Scalar::Asset;
    auto text_of = [&](uint32_t index) {
      // Only kString goes through the strings table; tokens and assets index the tokens directly.
      return type == kString ? string_at(index) : token(index);
    };
    if (!array && inlined) {
      std::visit(
          [&](auto& vec) {
            using E = typename std::decay_t<decltype(vec)>::value_type;
            if constexpr (std::is_same_v<E, std::string>) {
              vec.push_back(text_of(static_cast<uint32_t>(payload)));
            } else if (t->components == 1) {
              switch (type) {
                case kFloat:
                  vec.push_back(static_cast<E>(inline_as<float>(payload)));
                  break;
                case kDouble:
                case kTimeCode:
                  vec.push_back(static_cast<E>(inline_as<double>(payload)));
                  break;
                case kHalf:
                  vec.push_back(static_cast<E>(gf::half_to_float(static_cast<uint16_t>(payload))));
                  break;
                case kInt:
                  vec.push_back(static_cast<E>(inline_as<int32_t>(payload)));
                  break;
                case kInt64:
                  // The low 32 bits are sign-extended, so 0xffffffff is -1 here, while the
                  // unsigned case below makes 4294967295 of it.
                  vec.push_back(static_cast<E>(static_cast<int32_t>(payload)));
                  break;
                case kUInt64:
                case kUInt:
                  vec.push_back(static_cast<E>(static_cast<uint32_t>(payload)));
                  break;
                default:
                  vec.push_back(static_cast<E>(payload & 0xff));
                  break;
              }
            } else if (type == kMatrix2d || type == kMatrix3d || type == kMatrix4d) {
              int dim = type == kMatrix2d ? 2 : type == kMatrix3d ? 3 : 4;
              // An inlined matrix holds just its diagonal, one signed byte per row, and the rest
              // is zero. For kMatrix2d the payload 0xff02 gives 2 and -1 on the diagonal; 0x010101
              // for kMatrix3d is the identity.
              for (int r = 0; r < dim; ++r)
                for (int c = 0; c < dim; ++c)
                  vec.push_back(
                      r == c ? static_cast<E>(static_cast<int8_t>((payload >> (8 * r)) & 0xff))
                             : E{});
            } else {
              // An inlined vector has one signed byte per component, lowest byte first: 0x0002ff
              // with three components reads as -1, 2, 0.
              for (int c = 0; c < t->components; ++c)
                vec.push_back(static_cast<E>(static_cast<int8_t>((payload >> (8 * c)) & 0xff)));
            }
          },
          d.data);
      return Value::typed(std::move(d));
    }
    seek(payload);
    if (!array) {
      std::visit(
          [&](auto& vec) {
            using E = typename std::decay_t<decltype(vec)>::value_type;
            if constexpr (std::is_same_v<E, std::string>) {
              vec.push_back(text_of(read<uint32_t>()));
            } else {
              push_raw(vec, type, t->components);
              if (is_quat(type)) quat_to_real_first(vec, 0);
            }
          },
          d.data);
      return Value::typed(std::move(d));
    }
    // Offset 0 is the start of the file, where no value can lie, so it serves as the mark of an
    // empty array.
    if (payload == 0) return Value::typed(std::move(d));  // an empty array
    if (version_.major == 0 && version_.minor == 0 && version_.patch == 1)
      read<uint32_t>();  // old shape rank
    // The count is 8 bytes wide from 0.7.0 on and 4 bytes before; taking the wrong width would
    // shift whatever follows.
    uint64_t count = version_.at_least(0, 7, 0) ? read<uint64_t>() : read<uint32_t>();
    // A text item is a 4-byte index. For numbers one byte per component is the least it can take,
    // so this is a coarse test and the exact one is made by the reads.
    size_t elem_bytes = text ? 4 : 1;
    if (!compressed && count * t->components > (data_.size() - pos_) / elem_bytes)
      fail("an array exceeds the file size");
    // Covers compressed arrays, which the test above leaves out, and also counts so large that the
    // multiplication there wrapped around.
    if (count > data_.size() * 64) fail("an array exceeds the file size");
    std::visit(
        [&](auto& vec) {
          using E = typename std::decay_t<decltype(vec)>::value_type;
          if constexpr (std::is_same_v<E, std::string>) {
            for (uint64_t i = 0; i < count; ++i) vec.push_back(text_of(read<uint32_t>()));
          } else if (compressed) {
            read_compressed_array(vec, type, count);
          } else {
            vec.reserve(count * t->components);
            for (uint64_t i = 0; i < count; ++i) push_raw(vec, type, t->components);
            // Runs after the whole array is appended, so that one pass covers all its quaternions.
            if (is_quat(type)) quat_to_real_first(vec, 0);
          }
        },
        d.data);
    return Value::typed(std::move(d));
  }

  template <class E>
  void read_compressed_array(std::vector<E>& out, uint8_t type, uint64_t count) {
    if (type == kInt || type == kUInt) {
      // The decoder returns signed numbers. For kUInt the value goes through uint32_t first, so -1
      // becomes 4294967295 even when E is wider.
      for (int32_t v : read_compressed_ints(count))
        out.push_back(type == kUInt ? static_cast<E>(static_cast<uint32_t>(v)) : static_cast<E>(v));
      return;
    }
    if (type == kInt64 || type == kUInt64) {
      for (int64_t v : read_compressed_ints64(count))
        out.push_back(type == kUInt64 ? static_cast<E>(static_cast<uint64_t>(v))
                                      : static_cast<E>(v));
      return;
    }
    if (type != kHalf && type != kFloat && type != kDouble)
      fail("an array of this type cannot be compressed");
    // Compressed floating-point arrays start with a code byte: i for whole numbers stored as
    // integers, t for a table of values with indexes into it.
    char code = read<char>();
    if (code == 'i') {
      for (int32_t v : read_compressed_ints(count)) out.push_back(static_cast<E>(v));
    } else if (code == 't') {
      uint32_t lut_size = read<uint32_t>();
      if (lut_size > data_.size()) fail("a lookup table exceeds the file size");
      std::vector<E> lut;
      // The table is stored in the array's own type. With the table 0.5, 2.0 and the indexes 1, 0,
      // 1 the result is 2.0, 0.5, 2.0.
      for (uint32_t i = 0; i < lut_size; ++i) push_raw(lut, type, 1);
      for (int32_t v : read_compressed_ints(count)) {
        if (v < 0 || static_cast<uint32_t>(v) >= lut_size) fail("a lookup index is out of range");
        out.push_back(lut[static_cast<size_t>(v)]);
      }
    } else {
      fail("an array has an unknown compression code");
    }
  }

  std::vector<std::string> read_token_list() {
    uint64_t n = read_count(4);
    std::vector<std::string> out;
    for (uint64_t i = 0; i < n; ++i) out.push_back(token(read<uint32_t>()));
    return out;
  }
  std::vector<std::string> read_string_list() {
    uint64_t n = read_count(4);
    std::vector<std::string> out;
    for (uint64_t i = 0; i < n; ++i) out.push_back(string_at(read<uint32_t>()));
    return out;
  }
  // Goes through path_at, so a list that names an unfit or unfilled path makes the whole file
  // fail.
  std::vector<Path> read_path_list() {
    uint64_t n = read_count(4);
    std::vector<Path> out;
    for (uint64_t i = 0; i < n; ++i) out.push_back(path_at(read<uint32_t>()));
    return out;
  }

  Dictionary read_dictionary(int depth) {
    // An entry takes at least 12 bytes: a 4-byte key index and the 8-byte offset of its value.
    uint64_t n = read_count(12);
    Dictionary d;
    for (uint64_t i = 0; i < n; ++i) {
      std::string key = string_at(read<uint32_t>());
      if (key.empty()) fail("a dictionary has an empty key");
      // Afterwards the cursor is just past the rep of this value, which is where the next key
      // starts.
      d[key] = read_recursive_value(depth + 1);
    }
    return d;
  }

  // A nested value: an offset (from where it sits) to the value's rep, which follows the
  // value's own data; reading goes on after the rep.
  Value read_recursive_value(int depth) {
    // If the offset sits at byte 100 and holds 24, the rep is read at 124 and reading resumes at
    // 132. unpack may jump elsewhere for the data but restores the cursor to 132.
    skip_forward();
    uint64_t rep = read<uint64_t>();
    return unpack(rep, depth + 1);
  }
  void skip_forward() {
    size_t start = pos_;
    int64_t offset = read<int64_t>();
    // An offset below 8 would point back into the offset field itself or before it.
    if (offset < 8 || static_cast<uint64_t>(offset) > data_.size() - start)
      fail("a nested value offset is out of range");
    seek(start + static_cast<size_t>(offset));
  }

  Reference read_reference(bool payload) {
    Reference r;
    r.asset_path = string_at(read<uint32_t>());
    uint32_t p = read<uint32_t>();
    // Unlike path_at this does not fail: an index out of range, an empty slot or the root leaves
    // the prim path empty.
    if (p < paths_.size() && !paths_[p].is_empty() && !paths_[p].is_absolute_root_path())
      r.prim_path = paths_[p];
    // References have a layer offset in all versions, payloads from 0.8.0 on. Reading it for an
    // older payload would take bytes that belong to something else.
    if (!payload || version_.at_least(0, 8, 0)) {
      r.layer_offset.offset = read<double>();
      r.layer_offset.scale = read<double>();
    }
    if (!payload) {
      Dictionary d = read_dictionary(1);
      // An empty dictionary leaves custom_data null, so it looks the same as no custom data.
      if (!d.empty()) r.custom_data = std::make_shared<const Dictionary>(std::move(d));
    }
    return r;
  }

  template <class T, class F>
  ListOp<T> read_list_op(F&& read_items) {
    // The header byte tells which lists are present. They follow in the fixed order of the lines
    // below, and a list whose bit is not set takes up no bytes, so the order of these tests is
    // part of the format.
    uint8_t h = read<uint8_t>();
    ListOp<T> op;
    op.is_explicit = h & kIsExplicit;
    if (h & kHasExplicit) op.explicit_items = read_items();
    if (h & kHasAdded) op.added_items = read_items();
    if (h & kHasPrepended) op.prepended_items = read_items();
    if (h & kHasAppended) op.appended_items = read_items();
    if (h & kHasDeleted) op.deleted_items = read_items();
    if (h & kHasOrdered) op.ordered_items = read_items();
    return op;
  }

  template <class I>
  std::vector<int64_t> read_int_items() {
    uint64_t n = read_count(sizeof(I));
    std::vector<int64_t> out;
    for (uint64_t i = 0; i < n; ++i) out.push_back(static_cast<int64_t>(read<I>()));
    return out;
  }

  // Bools are stored in a byte; the text format knows only true and false.
  Value bools_checked(Value v) const {
    const TypedData* d = v.typed_data();
    // Bools are held in the int64_t vector like other integers, so single values and arrays are
    // tested by the same loop.
    if (d && d->type->scalar == Scalar::Bool)
      for (int64_t b : std::get<std::vector<int64_t>>(d->data))
        if (b != 0 && b != 1) fail("a bool value is " + std::to_string(b) + ", not 0 or 1");
    return v;
  }

  // Turns a rep into a value. Bits 48 to 55 hold the type, and the payload is either the value
  // itself or the file offset of its data. Callers pass the depth of the value so that nesting is
  // limited.
  Value unpack(uint64_t rep, int depth) {
    if (depth > kMaxDepth) fail("values are nested too deeply");
    uint8_t type = static_cast<uint8_t>((rep >> 48) & 0xff);
    uint64_t payload = rep & kPayloadMask;
    bool inlined = rep & kInlinedBit;
    size_t keep = pos_;
    // Puts the cursor back on each way out, including an exception. The loops that unpack one
    // value after another, as for dictionaries and time samples, depend on it to find the next
    // item.
    struct Restore {
      size_t& pos;
      size_t at;
      ~Restore() { pos = at; }
    } restore{pos_, keep};
    if (type <= kVec4i || type == kTimeCode) return bools_checked(typed(type, rep));
    auto at_payload = [&]() { seek(payload); };
    static const char* specifiers[] = {"def", "over", "class"};
    static const char* variabilities[] = {"varying", "uniform", "config"};
    static const char* permissions[] = {"public", "private"};
    switch (type) {
      case kSpecifier:
        // The payload is an index into a small table of names, so it must be tested first.
        if (payload > 2) fail("a specifier is out of range");
        return Value::token(specifiers[payload]);
      case kVariability:
        if (payload > 2) fail("a variability is out of range");
        return Value::token(variabilities[payload]);
      case kPermission:
        if (payload > 1) fail("a permission is out of range");
        return Value::token(permissions[payload]);
      case kValueBlock:
        return Value::block();
      case kDictionary:
        // An inlined dictionary is the empty one; there is no data to seek to.
        if (inlined) return Value(Dictionary{});
        at_payload();
        return Value(read_dictionary(depth));
      case kTokenListOp:
        at_payload();
        return Value::token_list_op(read_list_op<std::string>([&] { return read_token_list(); }));
      case kStringListOp:
        at_payload();
        return Value::string_list_op(read_list_op<std::string>([&] { return read_string_list(); }));
      case kPathListOp:
        at_payload();
        return Value::path_list_op(read_list_op<Path>([&] { return read_path_list(); }));
      case kReferenceListOp:
      case kPayloadListOp: {
        at_payload();
        bool payload_op = type == kPayloadListOp;
        auto op = read_list_op<Reference>([&] {
          // An item has at least two 4-byte indexes, for the asset and the prim, hence 8 as its
          // smallest size.
          uint64_t n = read_count(8);
          std::vector<Reference> out;
          for (uint64_t i = 0; i < n; ++i) out.push_back(read_reference(payload_op));
          return out;
        });
        return payload_op ? Value::payload_list_op(op) : Value::reference_list_op(op);
      }
      case kIntListOp:
        at_payload();
        return Value::int_list_op(Value::Kind::IntListOp,
                                  read_list_op<int64_t>([&] { return read_int_items<int32_t>(); }));
      case kUIntListOp:
        at_payload();
        return Value::int_list_op(Value::Kind::UIntListOp, read_list_op<int64_t>([&] {
                                    return read_int_items<uint32_t>();
                                  }));
      case kInt64ListOp:
        at_payload();
        return Value::int_list_op(Value::Kind::Int64ListOp,
                                  read_list_op<int64_t>([&] { return read_int_items<int64_t>(); }));
      case kUInt64ListOp:
        at_payload();
        return Value::int_list_op(Value::Kind::UInt64ListOp, read_list_op<int64_t>([&] {
                                    return read_int_items<uint64_t>();
                                  }));
      case kPathVector:
        at_payload();
        return Value::path_vector(read_path_list());
      case kTokenVector:
        at_payload();
        return Value::token_vector(read_token_list());
      case kStringVector:
        at_payload();
        return Value::string_vector(read_string_list());
      case kDoubleVector: {
        at_payload();
        uint64_t n = read_count(8);
        std::vector<double> out;
        for (uint64_t i = 0; i < n; ++i) out.push_back(read<double>());
        return Value::double_vector(out);
      }
      case kLayerOffsetVector: {
        at_payload();
        uint64_t n = read_count(16);
        std::vector<LayerOffset> out;
        for (uint64_t i = 0; i < n; ++i) {
          double o = read<double>(), s = read<double>();
          out.push_back({o, s});
        }
        return Value::layer_offsets(out);
      }
      case kVariantSelectionMap: {
        at_payload();
        uint64_t n = read_count(8);
        VariantSelectionMap m;
        for (uint64_t i = 0; i < n; ++i) {
          // The key is read in a statement of its own, because in an assignment the right side is
          // evaluated first and the name and the selection would change places.
          std::string k = string_at(read<uint32_t>());
          m[k] = string_at(read<uint32_t>());
        }
        return Value::variant_selections(m);
      }
      case kPayload: {
        // Files before 0.8.0 hold one payload; it reads as the one-item list it means, and one
        // naming neither asset nor prim means no payload.
        at_payload();
        Reference r = read_reference(true);
        bool none = r.asset_path.empty() && r.prim_path.is_empty();
        return Value::payload_list_op(
            ListOp<Reference>::make_explicit(none ? std::vector<Reference>{} : std::vector{r}));
      }
      case kRelocates: {
        at_payload();
        uint64_t n = read_count(8);
        Relocates r;
        for (uint64_t i = 0; i < n; ++i) {
          // The first path is read separately since the order in which call arguments are
          // evaluated is not fixed.
          Path a = path_at(read<uint32_t>());
          r.emplace_back(a, path_at(read<uint32_t>()));
        }
        return Value::relocates(r);
      }
      case kValue:
        at_payload();
        return read_recursive_value(depth);
      case kTimeSamples: {
        at_payload();
        // The times are a nested value with its own rep. The cursor is then past that rep, at a
        // second offset that leads over the sample data to the count and the reps.
        Value times = read_recursive_value(depth);
        skip_forward();
        uint64_t n = read_count(8);
        const std::vector<double>* t = times.double_vector();
        std::vector<double> time_list;
        // The times may be stored as a plain vector of doubles or as a double array; both are
        // accepted.
        if (t)
          time_list = *t;
        else if (auto arr = times.get<std::vector<double>>())
          time_list = *arr;
        // Has to hold before the loop, which indexes the times by the number of the sample.
        if (time_list.size() != n) fail("time samples have mismatched times and values");
        TimeSamples samples;
        for (uint64_t i = 0; i < n; ++i)
          samples[time_list[i]] = unpack(read<uint64_t>(), depth + 1);
        return Value::time_samples(std::move(samples));
      }
      case kUnregisteredValue: {
        if (inlined)
          return Value::opaque("string", quote_string(string_at(static_cast<uint32_t>(payload))));
        return Value();
      }
      default:
        fail("a value has the unsupported crate type " + std::to_string(type));
    }
  }

  Layer& layer_;
  std::string_view data_;
  std::string name_;
  // The shared cursor. It may stand past the end after a skip; need checks it before bytes are
  // taken.
  size_t pos_ = 0;
  Version version_;
  std::map<std::string, Section> sections_;
  std::vector<std::string> tokens_;
  // Indexes into tokens_, not texts; string_at resolves them.
  std::vector<uint32_t> strings_;
  std::vector<Field> fields_;
  // Runs of field indexes, each run closed by 0xffffffff; a spec holds the position of its first
  // entry.
  std::vector<uint32_t> fieldsets_;
  std::vector<Path> paths_;
  // Parallel to paths_: whether the path at the same index can be written as text.
  std::vector<bool> path_ok_;
  std::vector<uint8_t> field_checked_;  // per field, the rules::Place bits it passed for
};

}  // namespace

// Input shorter than 8 bytes yields a shorter piece that compares unequal, so no length test is
// needed.
bool is_crate_data(std::string_view bytes) { return bytes.substr(0, 8) == "PXR-USDC"; }

// Specs go into the layer as they are read, so if MalformedLayer is thrown the layer may already
// hold some of them.
void read_crate(Layer& layer, std::string_view bytes, const std::string& name) {
  CrateReader(layer, bytes, name).run();
}

}  // namespace usd

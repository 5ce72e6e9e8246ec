/*
 * Runs a pickle stream as a small stack machine that builds plain value nodes, with a short fixed
 * list of classes in place of real imports. load reads one opcode at a time, working on stack_,
 * with outer stacks parked in marks_ and shared nodes in memo_. Class names pass through
 * find_class to callables that call and new_object carry out. Tensor bytes come in through
 * persistent_load, cached by key, and rebuild_tensor copies a bounds-checked view out of them. At
 * STOP the finished value is checked for nesting depth and returned.
 */
#include "pt/unpickler.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "base/utf8.h"
#include "pt/errors.h"

namespace yarvel::engine::pt {

namespace {

constexpr char kTorchScriptMessage[] =
    "This is a TorchScript export (a whole model with code), not an rsl_rl training checkpoint. "
    "Pick the model_<iteration>.pt that rsl_rl saved while training.";

// An empty dtype marks a storage type that is known by name but has no element type here, as with
// BFloat16Storage.
struct StorageName {
  const char* name;
  std::optional<DType> dtype;
};
constexpr StorageName kStorageTypes[] = {
    {"FloatStorage", DType::Float32}, {"DoubleStorage", DType::Float64},
    {"HalfStorage", DType::Float16},  {"BFloat16Storage", std::nullopt},
    {"LongStorage", DType::Int64},    {"IntStorage", DType::Int32},
    {"ShortStorage", DType::Int16},   {"CharStorage", DType::Int8},
    {"ByteStorage", DType::UInt8},    {"BoolStorage", DType::Bool},
};

// Pickled text may name any code point; UTF-8 holds neither surrogates nor values past U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) throw MalformedPickle("a pickled text holds a lone surrogate");
  if (cp > 0x10FFFF) throw MalformedPickle("a pickled text holds a character out of range");
  // The qualified name picks the shared helper; unqualified, the call would find this same
  // function and recurse.
  yarvel::append_utf8(out, cp);
}

// The length comes from the span, so embedded zero bytes survive in the string.
std::string text_from(std::span<const std::uint8_t> bytes) {
  if (!yarvel::valid_utf8(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    throw MalformedPickle("a pickled text isn't valid UTF-8");
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The ASCII decoding the interpreter's reader applies to protocol 0-2 byte strings.
std::string ascii_text(std::string bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) throw MalformedPickle("a pickled byte string isn't ASCII");
  return bytes;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Little-endian two's complement bytes as an integer, wide ones kept as their bytes.
Value long_from_bytes(std::span<const std::uint8_t> bytes) {
  // Zero length is pickle's own short form for the number 0.
  if (bytes.empty()) return make_int(0);
  if (bytes.size() <= 8) {
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
      u |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    // Copies the sign bit into the unused upper bytes: the single byte FE becomes FF..FE, which is
    // -2. Eight bytes need no filling, and a shift by 64 would be undefined.
    if (bytes.size() < 8 && (bytes.back() & 0x80)) u |= ~std::uint64_t{0} << (8 * bytes.size());
    return make_int(static_cast<std::int64_t>(u));
  }
  // Wider: it fits when every byte past the eighth repeats the sign.
  const std::uint8_t sign = (bytes[7] & 0x80) ? 0xFF : 0x00;
  bool fits = true;
  for (std::size_t i = 8; i < bytes.size(); ++i) fits = fits && bytes[i] == sign;
  if (fits) return long_from_bytes(bytes.first(8));
  auto v = make_int(0);
  v->kind = Kind::BigInt;
  v->text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  v->integer = (bytes.back() & 0x80) ? -1 : 1;  // the sign, for range tests
  return v;
}

// Converts decimal digits of any length to base 256 and lets long_from_bytes decide whether the
// result fits 64 bits. The suffix "L", as in "12L", is how older Python wrote long integers.
Value int_from_text(std::string text) {
  while (!text.empty() && (text.back() == 'L' || text.back() == ' ')) text.pop_back();
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) throw MalformedPickle("a pickled integer has no digits");
  // The magnitude as little-endian bytes, then two's complement with a sign byte.
  std::vector<std::uint8_t> bytes{0};
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw MalformedPickle("a pickled integer isn't decimal");
    unsigned carry = static_cast<unsigned>(text[i] - '0');
    // Multiplies the number so far by ten and adds the digit. For "256", the bytes are {25} before
    // the 6; 25 * 10 + 6 = 256 leaves 0 and carries 1, giving {0, 1}. The carry is at most 9, so
    // one new byte can hold it.
    for (auto& b : bytes) {
      const unsigned v = b * 10u + carry;
      b = static_cast<std::uint8_t>(v & 0xFF);
      carry = v >> 8;
    }
    if (carry) bytes.push_back(static_cast<std::uint8_t>(carry));
  }
  // Without this byte a magnitude with its top bit set would read as negative: 200 is C8, which
  // alone means -56.
  bytes.push_back(0);
  if (negative) {
    // Two's complement negation, inverting and adding one: {01, 00} becomes {FF, FF}, which is -1.
    // For "-0" the carry runs off the end and the result is 0.
    unsigned carry = 1;
    for (auto& b : bytes) {
      const unsigned v = static_cast<std::uint8_t>(~b) + carry;
      b = static_cast<std::uint8_t>(v & 0xFF);
      carry = v >> 8;
    }
  }
  return long_from_bytes(bytes);
}

// Gives Python type names, so error messages read like those of the Python unpickler.
const char* kind_name(const Node& v) {
  switch (v.kind) {
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
    case Kind::BigInt:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return "str";
    case Kind::Bytes:
      return "bytes";
    case Kind::List:
      return "list";
    case Kind::Tuple:
      return "tuple";
    case Kind::Dict:
      return v.ordered ? "collections.OrderedDict" : "dict";
    case Kind::Tensor:
    case Kind::Storage:
      return "numpy.ndarray";
    case Kind::StorageType:
      return "_StorageType";
    case Kind::Callable:
      return "function";
    case Kind::ExportState:
      return "_ExportState";
  }
  return "object";
}

// Saturating arithmetic for layout values: anything past the 64-bit range fails its test anyway.
using Wide = unsigned __int128;
constexpr Wide kSaturated = ~Wide{0};
Wide sat_mul(Wide a, Wide b) {
  if (a == 0 || b == 0) return 0;
  // Dividing first detects the overflow before it happens; b can't be zero after the line above.
  if (a > kSaturated / b) return kSaturated;
  return a * b;
}
Wide sat_add(Wide a, Wide b) { return a > kSaturated - b ? kSaturated : a + b; }

}  // namespace

// The two layers answer different questions: an empty outer value means the name is unknown, an
// empty inner one means the type is known but can't be represented.
std::optional<std::optional<DType>> storage_dtype(std::string_view name) {
  for (const auto& entry : kStorageTypes)
    if (name == entry.name) return entry.dtype;
  return std::nullopt;
}

// The pickle is held as a view, so its bytes must stay alive until load has returned.
// max_tensor_bytes bounds the sum over the rebuilt tensors, not a single one.
Unpickler::Unpickler(std::span<const std::uint8_t> pickle, EntryReader read_entry, std::string root,
                     NodeArena& arena, std::int64_t max_tensor_bytes, bool verified_export)
    : data_(pickle),
      read_entry_(std::move(read_entry)),
      root_(std::move(root)),
      arena_(arena),
      max_tensor_bytes_(max_tensor_bytes),
      verified_export_(verified_export) {}

Value Unpickler::keep(Value v) { return arena_.add(std::move(v)); }

std::uint8_t Unpickler::byte() {
  if (at_ >= data_.size()) throw MalformedPickle("pickle data was truncated");
  return data_[at_++];
}

std::span<const std::uint8_t> Unpickler::take(std::uint64_t n) {
  // Compares with what is left instead of adding to at_, because n can be a full 64-bit length and
  // the sum could wrap around. at_ stays within the data, so the subtraction can't.
  if (n > data_.size() - at_) throw MalformedPickle("pickle data was truncated");
  auto out = data_.subspan(at_, static_cast<std::size_t>(n));
  at_ += static_cast<std::size_t>(n);
  return out;
}

// The newline is consumed but not returned. A line that runs into the end of the data fails in
// byte.
std::string Unpickler::line() {
  std::string out;
  for (;;) {
    const std::uint8_t c = byte();
    if (c == '\n') return out;
    out += static_cast<char>(c);
  }
}

// Reads a little-endian unsigned number of up to eight bytes; callers that need a sign cast the
// result.
std::uint64_t Unpickler::fixed(int bytes) {
  auto s = take(static_cast<std::uint64_t>(bytes));
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<std::uint64_t>(s[static_cast<std::size_t>(i)]) << (8 * i);
  return v;
}

Value Unpickler::pop() {
  if (stack_.empty()) throw MalformedPickle("unpickling stack underflow");
  Value v = std::move(stack_.back());
  stack_.pop_back();
  return v;
}

// The reference points into stack_, so it must not be used after the next push or pop.
Value& Unpickler::top() {
  if (stack_.empty()) throw MalformedPickle("unpickling stack underflow");
  return stack_.back();
}

// MARK parks the whole stack, so what has been pushed since is exactly stack_. With a, MARK, b, c
// this returns [b, c] and restores [a].
std::vector<Value> Unpickler::pop_mark() {
  if (marks_.empty()) throw MalformedPickle("could not find MARK");
  std::vector<Value> items = std::move(stack_);
  stack_ = std::move(marks_.back());
  marks_.pop_back();
  return items;
}

// Nothing is imported: a name either maps to a node that stands for a known operation or storage
// type, or it throws.
Value Unpickler::find_class(std::string_view module, std::string_view name) {
  auto callable = [&](Callable which) {
    auto v = keep(make_none());
    v->kind = Kind::Callable;
    v->callable = which;
    return v;
  };
  if (module == "collections" && name == "OrderedDict") return callable(Callable::OrderedDict);
  if (module == "torch._utils" && name == "_rebuild_tensor_v2")
    return callable(Callable::RebuildTensor);
  if (module == "torch._utils" && name == "_rebuild_parameter")
    return callable(Callable::RebuildParameter);
  if (module == "torch" && storage_dtype(name)) {
    auto v = keep(make_none());
    v->kind = Kind::StorageType;
    v->text = std::string(name);
    return v;
  }
  if (module.starts_with("__torch__")) {
    // The prefix with its dot is accepted just for an export the caller has verified, and yields
    // an attribute holder. Other names under "__torch__" get the TorchScript message.
    if (verified_export_ && module.starts_with("__torch__."))
      return callable(Callable::ExportState);
    throw PtError(kTorchScriptMessage);
  }
  throw PtError("The checkpoint contains " + std::string(module) + "." + std::string(name) +
                ", which the app doesn't read (only rsl_rl checkpoints of plain tensors are "
                "supported)");
}

// The id is a tuple whose first three items are the word "storage", the storage type and the key.
// At least five items are required, but the rest aren't read.
Value Unpickler::persistent_load(const Value& pid) {
  if (!pid || pid->kind != Kind::Tuple || pid->items.size() < 5 || !is_text(pid->items[0]) ||
      pid->items[0]->text != "storage")
    throw PtError("Unrecognised tensor storage in the checkpoint");
  const Value& type = pid->items[1];
  const std::string key = text_of(*pid->items[2]);
  if (type->kind != Kind::StorageType)
    throw PtError("Unrecognised tensor storage type in the checkpoint");
  const auto dtype = storage_dtype(type->text);
  if (!dtype) throw MalformedPickle("unknown storage type " + type->text);
  // Tensors that view the same storage repeat its key, so the entry is read once and its node
  // shared.
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  Value stored;
  // A storage without a usable dtype becomes None and its bytes aren't read. The error is raised
  // by rebuild_tensor, where a tensor asks for it.
  if (!*dtype) {
    stored = keep(make_none());
  } else {
    auto bytes = read_entry_(root_ + "data/" + key);
    const std::size_t size = itemsize(**dtype);
    // A remainder would mean a partial last element, and the element count below would drop it
    // without notice.
    if (bytes.size() % size != 0)
      throw MalformedPickle("buffer size must be a multiple of element size");
    auto storage = std::make_shared<Tensor>();
    storage->dtype = **dtype;
    storage->shape = {static_cast<std::int64_t>(bytes.size() / size)};
    storage->data = std::move(bytes);
    stored = keep(make_none());
    stored->kind = Kind::Storage;
    stored->tensor = std::move(storage);
  }
  cache_.emplace(key, stored);
  return stored;
}

// Checks the view fully before it allocates or copies, then writes the elements out densely in
// row-major order. Arguments past the fourth are ignored.
Value Unpickler::rebuild_tensor(const std::vector<Value>& args) {
  if (args.size() < 4)
    throw MalformedPickle("rebuild_tensor() missing " + std::to_string(4 - args.size()) +
                          " required positional argument(s)");
  const Value& storage = args[0];
  const Value& offset = args[1];
  const Value& size = args[2];
  const Value& stride = args[3];
  if (storage->kind == Kind::None)
    throw PtError("The checkpoint stores bfloat16 weights (save it as float32)");
  const PtError invalid("The checkpoint contains an invalid tensor shape, offset, or stride");
  if (!is_array(storage) || storage->tensor->shape.size() != 1) throw invalid;
  const Tensor& source = *storage->tensor;
  const std::int64_t n_storage = source.shape[0];
  // An offset equal to the storage length passes, since an empty tensor may start at the end; with
  // elements, the range test below rejects it.
  if (offset->kind != Kind::Int || offset->integer < 0 || offset->integer > n_storage)
    throw invalid;
  if (size->kind != Kind::Tuple || stride->kind != Kind::Tuple ||
      size->items.size() != stride->items.size() || size->items.size() > kMaxDims)
    throw invalid;
  // Refuses negative sizes and strides, which keeps the unsigned casts below exact.
  auto bounded = [&](const Value& v) {
    return v->kind == Kind::Int && v->integer >= 0 && v->integer <= max_tensor_bytes_;
  };
  for (const auto& v : size->items)
    if (!bounded(v)) throw invalid;
  for (const auto& v : stride->items)
    if (!bounded(v)) throw invalid;

  const std::size_t dims = size->items.size();
  Wide count = 1;
  for (const auto& v : size->items) count = sat_mul(count, static_cast<Wide>(v->integer));
  // Finds the highest element the view touches. Shape {2, 3} with strides {3, 1} and offset 4
  // reaches 4 + 1*3 + 2*1 = 9, so the storage needs 10 elements. A nonzero count means no size is
  // zero, so size - 1 can't go negative.
  if (count != 0) {
    Wide last = static_cast<Wide>(offset->integer);
    for (std::size_t j = 0; j < dims; ++j)
      last = sat_add(last, sat_mul(static_cast<Wide>(size->items[j]->integer - 1),
                                   static_cast<Wide>(stride->items[j]->integer)));
    if (last >= static_cast<Wide>(n_storage))
      throw PtError("A checkpoint tensor extends past its storage");
  }
  const std::size_t item = itemsize(source.dtype);
  // Counts the bytes of the result, not of the storage: a stride of 0 can expand one float32 to
  // 1000 elements, which costs 4000 bytes. The running total is tested before the allocation.
  const Wide total = sat_add(static_cast<Wide>(tensor_bytes_), sat_mul(count, item));
  tensor_bytes_ = total > static_cast<Wide>(std::numeric_limits<std::int64_t>::max())
                      ? std::numeric_limits<std::int64_t>::max()
                      : static_cast<std::int64_t>(total);
  if (total > static_cast<Wide>(max_tensor_bytes_))
    throw PtError("The checkpoint exceeds the tensor address space or conversion budget");

  Tensor out;
  out.dtype = source.dtype;
  for (const auto& v : size->items) out.shape.push_back(v->integer);
  // The cast fits, because the byte total that includes this count has just passed the limit.
  const auto n = static_cast<std::size_t>(count);
  out.data.resize(n * item);
  if (n > 0) {
    // Walk the index odometer; a row whose last stride is 1 is copied in one piece.
    const bool rows = dims > 0 && stride->items[dims - 1]->integer == 1;
    // Shape {2, 3} with strides {3, 1} is copied as two rows of three elements; its transpose, {3,
    // 2} with {1, 3}, is copied as six single ones.
    const std::size_t row_length =
        rows ? static_cast<std::size_t>(size->items[dims - 1]->integer) : 1;
    // A scalar tensor has no dimensions at all: its count is 1, the index is empty, and the loop
    // copies the one element at the offset.
    const std::size_t outer_dims = rows ? dims - 1 : dims;
    std::vector<std::int64_t> index(outer_dims, 0);
    std::uint8_t* dst = out.data.data();
    for (std::size_t done = 0; done < n; done += row_length) {
      std::int64_t element = offset->integer;
      for (std::size_t j = 0; j < outer_dims; ++j) element += index[j] * stride->items[j]->integer;
      std::memcpy(dst, source.data.data() + static_cast<std::size_t>(element) * item,
                  row_length * item);
      dst += row_length * item;
      // The last outer dimension moves fastest. One that reaches its size goes back to zero and
      // passes the step to the dimension on its left, which keeps the output in row-major order.
      for (std::size_t j = outer_dims; j-- > 0;) {
        if (++index[j] < size->items[j]->integer) break;
        index[j] = 0;
      }
    }
  }
  return keep(make_tensor(std::move(out)));
}

// Reached from REDUCE, OBJ and INST, and from new_object for export states. The callable was made
// by find_class, so the switch covers what a stream can name.
Value Unpickler::call(const Value& callable, const std::vector<Value>& args) {
  if (callable->kind != Kind::Callable)
    throw MalformedPickle(std::string("'") + kind_name(*callable) + "' object is not callable");
  switch (callable->callable) {
    case Callable::OrderedDict: {
      auto dict = keep(make_dict(true));
      if (args.size() > 1) throw MalformedPickle("OrderedDict expected at most 1 argument");
      if (args.size() == 1) {
        const Value& source = args[0];
        // Accepts another dict or a sequence of pairs, the two forms Python's constructor takes in
        // pickles. set returns false for a key that can't be hashed.
        if (source->kind == Kind::Dict) {
          for (const auto& [k, v] : source->dict.entries()) dict->dict.set(k, v);
        } else if (source->kind == Kind::List || source->kind == Kind::Tuple) {
          for (const auto& pair : source->items) {
            if ((pair->kind != Kind::List && pair->kind != Kind::Tuple) || pair->items.size() != 2)
              throw MalformedPickle("OrderedDict items must be pairs");
            if (!dict->dict.set(pair->items[0], pair->items[1]))
              throw MalformedPickle("unhashable dictionary key");
          }
        } else {
          throw MalformedPickle(std::string("'") + kind_name(*source) + "' object is not iterable");
        }
      }
      return dict;
    }
    case Callable::RebuildTensor:
      return rebuild_tensor(args);
    case Callable::RebuildParameter:
      if (args.empty()) throw MalformedPickle("_rebuild_parameter() missing its data argument");
      // A parameter is reduced to its data tensor; further arguments are ignored.
      return args[0];
    case Callable::ExportState: {
      if (!args.empty()) throw MalformedPickle("_ExportState() takes no arguments");
      auto object = keep(make_none());
      object->kind = Kind::ExportState;
      return object;
    }
  }
  throw MalformedPickle("unknown callable");
}

// Creates an object without initialising it. Arguments for an OrderedDict are dropped, as its
// items arrive through later opcodes, while call refuses any for an export state.
Value Unpickler::new_object(const Value& cls, const std::vector<Value>& args) {
  if (cls->kind != Kind::Callable ||
      (cls->callable != Callable::OrderedDict && cls->callable != Callable::ExportState))
    throw MalformedPickle("NEWOBJ class argument isn't a type object");
  if (cls->callable == Callable::OrderedDict) return keep(make_dict(true));
  return call(cls, args);
}

// Sets attributes, which are kept apart from dict entries: torch hangs "_metadata" on the
// OrderedDict of a state dict this way, and it mustn't appear among the weights.
void Unpickler::build(const Value& object, const Value& state) {
  const bool holds_attributes =
      object->kind == Kind::ExportState || (object->kind == Kind::Dict && object->ordered);
  if (!holds_attributes)
    throw MalformedPickle(std::string("'") + kind_name(*object) +
                          "' object has no attribute '__dict__'");
  auto apply = [&](const Value& part) {
    if (part->kind == Kind::None) return;
    if (part->kind != Kind::Dict) throw MalformedPickle("state is not a dictionary");
    for (const auto& [k, v] : part->dict.entries()) {
      if (!is_text(k)) throw MalformedPickle("attribute name must be string");
      object->attributes.set(k, v);
    }
  };
  // A pair is Python's form for an object with slots: the __dict__ state first, the slot state
  // second. Either half may be None, which apply skips.
  if (state->kind == Kind::Tuple && state->items.size() == 2) {
    apply(state->items[0]);
    apply(state->items[1]);
  } else {
    apply(state);
  }
}

// Runs until STOP or an error; running out of data throws in byte. Opcodes that change a container
// pop their operands first and then work on the new top, which stays on the stack.
Value Unpickler::load() {
  for (;;) {
    const std::uint8_t op = byte();
    switch (op) {
      case 0x80: {  // PROTO
        const std::uint8_t version = byte();
        if (version > 5)
          throw MalformedPickle("unsupported pickle protocol: " + std::to_string(version));
        break;
      }
      case 0x95:
        fixed(8);
        break;     // FRAME: framing is only a read-ahead hint
      case '.': {  // STOP
        Value result = pop();
        // Done on the finished value, because a container can go on growing after it has been
        // placed inside another.
        check_nesting(result, kMaxNesting);
        return result;
      }
      case '(':
        marks_.push_back(std::move(stack_));
        // A moved-from vector has unspecified contents, so it is emptied explicitly before the new
        // level starts.
        stack_.clear();
        break;  // MARK
      case '0':
        pop();
        break;  // POP
      case '1':
        pop_mark();
        break;  // POP_MARK
      case '2':
        // Both entries refer to one node, so a change made through one is seen through the other.
        stack_.push_back(top());
        break;  // DUP
      case 'N':
        stack_.push_back(keep(make_none()));
        break;
      case 0x88:
        stack_.push_back(keep(make_bool(true)));
        break;  // NEWTRUE
      case 0x89:
        stack_.push_back(keep(make_bool(false)));
        break;     // NEWFALSE
      case 'I': {  // INT
        const std::string text = line();
        // Protocol 0 writes booleans as "00" and "01"; a plain "0" or "1" is an integer.
        if (text == "00" || text == "01")
          stack_.push_back(keep(make_bool(text == "01")));
        else
          stack_.push_back(keep(int_from_text(text)));
        break;
      }
      case 'J':
        // The cast gives this opcode its sign: FE FF FF FF is -2. The one-byte and two-byte forms
        // below are unsigned, so FF there is 255.
        stack_.push_back(keep(make_int(static_cast<std::int32_t>(fixed(4)))));
        break;
      case 'K':
        stack_.push_back(keep(make_int(static_cast<std::int64_t>(fixed(1)))));
        break;
      case 'M':
        stack_.push_back(keep(make_int(static_cast<std::int64_t>(fixed(2)))));
        break;
      case 'L':
        stack_.push_back(keep(int_from_text(line())));
        break;  // LONG
      case 0x8a:
        stack_.push_back(keep(long_from_bytes(take(fixed(1)))));
        break;      // LONG1
      case 0x8b: {  // LONG4
        const auto n = static_cast<std::int32_t>(fixed(4));
        // This length field is signed in the format. Cast straight to unsigned, a negative count
        // would turn into a huge length.
        if (n < 0) throw MalformedPickle("LONG pickle has negative byte count");
        stack_.push_back(keep(long_from_bytes(take(static_cast<std::uint64_t>(n)))));
        break;
      }
      case 'F': {  // FLOAT
        const std::string text = line();
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // strtod leaves end at the start when it found no number. It also reads "nan" and "inf",
        // the spellings Python writes.
        if (end == text.c_str()) throw MalformedPickle("could not convert string to float");
        stack_.push_back(keep(make_float(v)));
        break;
      }
      case 'G': {  // BINFLOAT, big-endian
        std::uint64_t bits = 0;
        for (auto b : take(8)) bits = (bits << 8) | b;
        double v;
        // Copies the bit pattern, where a cast would convert the integer's value.
        std::memcpy(&v, &bits, sizeof v);
        stack_.push_back(keep(make_float(v)));
        break;
      }
      case 'X': {
        // The three text opcodes differ in the width of their length field: four bytes here, then
        // one and eight below.
        auto s = take(fixed(4));
        stack_.push_back(keep(make_str(text_from(s))));
        break;
      }
      case 0x8c: {
        auto s = take(fixed(1));
        stack_.push_back(keep(make_str(text_from(s))));
        break;
      }
      case 0x8d: {
        auto s = take(fixed(8));
        stack_.push_back(keep(make_str(text_from(s))));
        break;
      }
      case 'V': {  // UNICODE: raw-unicode-escape
        const std::string raw = line();
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'u' || raw[i + 1] == 'U')) {
            const std::size_t digits = raw[i + 1] == 'u' ? 4 : 8;
            if (i + 2 + digits > raw.size()) throw MalformedPickle("truncated \\uXXXX escape");
            std::uint32_t cp = 0;
            for (std::size_t k = 0; k < digits; ++k) {
              const int h = hex_value(raw[i + 2 + k]);
              if (h < 0) throw MalformedPickle("truncated \\uXXXX escape");
              cp = cp * 16 + static_cast<std::uint32_t>(h);
            }
            append_utf8(out, cp);
            i += 1 + digits;
          } else {
            // Other bytes stand for the code point of the same number, so E9 is U+00E9 and takes
            // two bytes in the UTF-8 result.
            append_utf8(out, static_cast<unsigned char>(raw[i]));
          }
        }
        stack_.push_back(keep(make_str(out)));
        break;
      }
      case 'S': {  // STRING: a quoted repr
        std::string raw = line();
        if (raw.size() < 2 || raw.front() != raw.back() ||
            (raw.front() != '\'' && raw.front() != '"'))
          throw MalformedPickle("the STRING opcode argument must be quoted");
        raw = raw.substr(1, raw.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
          // A backslash at the very end has nothing to escape and is kept.
          if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
          }
          const char e = raw[++i];
          switch (e) {
            case 'n':
              out += '\n';
              break;
            case 't':
              out += '\t';
              break;
            case 'r':
              out += '\r';
              break;
            case '\\':
              out += '\\';
              break;
            case '\'':
              out += '\'';
              break;
            case '"':
              out += '"';
              break;
            case 'x': {
              // The -1 for a missing character lets one test cover both a short escape and a wrong
              // digit; \x41 gives 4 * 16 + 1 = 65, the letter A.
              const int hi = i + 1 < raw.size() ? hex_value(raw[i + 1]) : -1;
              const int lo = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
              if (hi < 0 || lo < 0) throw MalformedPickle("invalid \\x escape");
              out += static_cast<char>(hi * 16 + lo);
              i += 2;
              break;
            }
            default:
              // An unknown escape keeps its backslash and its letter.
              out += '\\';
              out += e;
              break;
          }
        }
        // The ASCII test runs after the escapes are resolved, so "\xE9" is refused just like a raw
        // E9 byte.
        stack_.push_back(keep(make_str(ascii_text(out))));
        break;
      }
      case 'T': {
        auto s = take(fixed(4));
        stack_.push_back(keep(make_str(ascii_text(std::string(s.begin(), s.end())))));
        break;
      }
      case 'U': {
        auto s = take(fixed(1));
        stack_.push_back(keep(make_str(ascii_text(std::string(s.begin(), s.end())))));
        break;
      }
      case 'B': {
        auto s = take(fixed(4));
        // Bytes values are stored as they are, without the text checks above.
        stack_.push_back(keep(make_bytes(std::string(s.begin(), s.end()))));
        break;
      }
      case 'C': {
        auto s = take(fixed(1));
        stack_.push_back(keep(make_bytes(std::string(s.begin(), s.end()))));
        break;
      }
      case 0x8e:
      // Bytes and bytearrays of this width become the same kind of node, so a bytearray can't be
      // told apart afterwards.
      case 0x96: {
        auto s = take(fixed(8));
        stack_.push_back(keep(make_bytes(std::string(s.begin(), s.end()))));
        break;
      }
      case ')':
        stack_.push_back(keep(make_tuple()));
        break;
      case 't':
        stack_.push_back(keep(make_tuple(pop_mark())));
        break;
      case 0x85: {
        auto a = pop();
        stack_.push_back(keep(make_tuple({a})));
        break;
      }
      case 0x86: {
        // Operands come off in reverse, so the last one popped is the first element of the tuple.
        auto b = pop();
        auto a = pop();
        stack_.push_back(keep(make_tuple({a, b})));
        break;
      }
      case 0x87: {
        auto c = pop();
        auto b = pop();
        auto a = pop();
        stack_.push_back(keep(make_tuple({a, b, c})));
        break;
      }
      case ']':
        stack_.push_back(keep(make_list()));
        break;
      case 'l':
        stack_.push_back(keep(make_list(pop_mark())));
        break;
      case '}':
        stack_.push_back(keep(make_dict()));
        break;
      case 'd': {  // DICT
        auto items = pop_mark();
        // Keys and values alternate, so an odd count would leave a key without its value and send
        // the loop past the end.
        if (items.size() % 2) throw MalformedPickle("odd number of items for DICT");
        auto dict = keep(make_dict());
        for (std::size_t i = 0; i < items.size(); i += 2)
          if (!dict->dict.set(items[i], items[i + 1]))
            throw MalformedPickle("unhashable dictionary key");
        stack_.push_back(dict);
        break;
      }
      case 'a': {  // APPEND
        auto v = pop();
        Value& list = top();
        if (list->kind != Kind::List) throw MalformedPickle("APPEND to a value that isn't a list");
        list->items.push_back(std::move(v));
        break;
      }
      case 'e': {  // APPENDS
        // The items go first: once the mark is undone, the list that was pushed before it is back
        // on top.
        auto items = pop_mark();
        Value& list = top();
        if (list->kind != Kind::List) throw MalformedPickle("APPENDS to a value that isn't a list");
        for (auto& v : items) list->items.push_back(std::move(v));
        break;
      }
      case 's': {  // SETITEM
        auto v = pop();
        auto k = pop();
        Value& dict = top();
        if (dict->kind != Kind::Dict) throw MalformedPickle("SETITEM on a value that isn't a dict");
        if (!dict->dict.set(k, std::move(v))) throw MalformedPickle("unhashable dictionary key");
        break;
      }
      case 'u': {  // SETITEMS
        auto items = pop_mark();
        Value& dict = top();
        if (dict->kind != Kind::Dict)
          throw MalformedPickle("SETITEMS on a value that isn't a dict");
        if (items.size() % 2) throw MalformedPickle("odd number of items for SETITEMS");
        for (std::size_t i = 0; i < items.size(); i += 2)
          if (!dict->dict.set(items[i], items[i + 1]))
            throw MalformedPickle("unhashable dictionary key");
        break;
      }
      case 'c': {  // GLOBAL
        const std::string module = line();
        const std::string name = line();
        stack_.push_back(find_class(module, name));
        break;
      }
      case 0x93: {  // STACK_GLOBAL
        // The module was pushed before the name, so the name comes off first.
        auto name = pop();
        auto module = pop();
        if (!is_text(name) || !is_text(module)) throw MalformedPickle("STACK_GLOBAL requires str");
        stack_.push_back(find_class(module->text, name->text));
        break;
      }
      case 'R': {  // REDUCE
        auto args = pop();
        auto callable = pop();
        if (args->kind != Kind::Tuple) throw MalformedPickle("argument list must be a tuple");
        stack_.push_back(call(callable, args->items));
        break;
      }
      case 0x81: {  // NEWOBJ
        auto args = pop();
        auto cls = pop();
        if (args->kind != Kind::Tuple) throw MalformedPickle("NEWOBJ expected an arg tuple");
        stack_.push_back(new_object(cls, args->items));
        break;
      }
      case 0x92: {  // NEWOBJ_EX
        auto kwargs = pop();
        auto args = pop();
        auto cls = pop();
        if (args->kind != Kind::Tuple || kwargs->kind != Kind::Dict)
          throw MalformedPickle("NEWOBJ_EX expected an arg tuple and a dict");
        // None of the known callables takes keywords, so a non-empty dict is refused instead of
        // being ignored.
        if (!kwargs->dict.empty()) throw MalformedPickle("keyword arguments aren't accepted");
        stack_.push_back(new_object(cls, args->items));
        break;
      }
      case 'o': {  // OBJ
        auto items = pop_mark();
        if (items.empty()) throw MalformedPickle("OBJ without a class");
        // The class lies directly above the mark, with its arguments after it.
        const Value cls = items.front();
        stack_.push_back(call(cls, std::vector<Value>(items.begin() + 1, items.end())));
        break;
      }
      case 'i': {  // INST
        const std::string module = line();
        const std::string name = line();
        // Unlike OBJ, the class is named in the stream, so what lies above the mark is arguments
        // alone.
        auto cls = find_class(module, name);
        stack_.push_back(call(cls, pop_mark()));
        break;
      }
      case 'b': {  // BUILD
        auto state = pop();
        build(top(), state);
        break;
      }
      case 'P': {  // PERSID
        // A text id can't satisfy persistent_load, which wants a tuple, so this opcode ends in its
        // unrecognised-storage error.
        auto pid = keep(make_str(ascii_text(line())));
        stack_.push_back(persistent_load(pid));
        break;
      }
      case 'Q':
        stack_.push_back(persistent_load(pop()));
        break;  // BINPERSID
      case 'g': {
        const std::string text = line();
        char* end = nullptr;
        const auto index = std::strtoull(text.c_str(), &end, 10);
        // strtoull stops at the first character that isn't part of the number, so a nonzero *end
        // means trailing text.
        if (text.empty() || *end) throw MalformedPickle("invalid memo key");
        auto it = memo_.find(index);
        if (it == memo_.end()) throw MalformedPickle("memo value not found at index " + text);
        // Pushes the stored node itself, not a copy. A list memoized before it is filled can so
        // end up inside itself.
        stack_.push_back(it->second);
        break;
      }
      case 'h':
      case 'j': {
        const auto index = fixed(op == 'h' ? 1 : 4);
        auto it = memo_.find(index);
        if (it == memo_.end())
          throw MalformedPickle("memo value not found at index " + std::to_string(index));
        stack_.push_back(it->second);
        break;
      }
      case 'p': {
        const std::string text = line();
        char* end = nullptr;
        const auto index = std::strtoull(text.c_str(), &end, 10);
        if (text.empty() || *end) throw MalformedPickle("invalid memo key");
        // The value stays on the stack, and a repeated index replaces the earlier entry.
        memo_[index] = top();
        break;
      }
      case 'q':
        memo_[fixed(1)] = top();
        break;
      case 'r':
        memo_[fixed(4)] = top();
        break;
      case 0x94:
        // The index is implied by the number of entries so far, so the first one gets 0. The size
        // is read before the new entry is inserted.
        memo_[memo_.size()] = top();
        break;  // MEMOIZE
      case 0x82:
      case 0x83:
      case 0x84:
        // Extension codes are numbers from a registry in the Python process, which the stream
        // doesn't carry.
        throw MalformedPickle("unregistered extension code");
      case 0x97:
      case 0x98:
        throw MalformedPickle("pickle stream refers to out-of-band data");
      default: {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", op);
        throw MalformedPickle(std::string("invalid load key, '") + text + "'");
      }
    }
  }
}

// Throws if containers nest more than limit levels deep, the root being level one. It keeps its
// own path instead of recursing, so deep input can't exhaust the call stack.
void check_nesting(const Value& root, int limit) {
  // Depth-first in conversion order, each container entered once.
  struct Frame {
    const Node* node;
    // Index of the child to visit next, so the walk can resume here after a nested container is
    // done.
    std::size_t next;
  };
  std::unordered_set<const Node*> seen;
  std::vector<Frame> path;
  auto children = [](const Node& n, std::size_t i) -> const Node* {
    switch (n.kind) {
      case Kind::List:
      case Kind::Tuple:
        return i < n.items.size() ? n.items[i].get() : nullptr;
      case Kind::Dict: {
        // Dict children share one numbering: even is a key, odd its value, and the attributes
        // follow. With two entries and one attribute, 0 to 3 are the entries and 4 and 5 the
        // attribute. A null return marks the end.
        const std::size_t d = n.dict.size() * 2;
        if (i < d) {
          const auto& entry = n.dict.entries()[i / 2];
          return (i % 2 ? entry.second : entry.first).get();
        }
        i -= d;
        if (i < n.attributes.size() * 2) {
          const auto& entry = n.attributes.entries()[i / 2];
          return (i % 2 ? entry.second : entry.first).get();
        }
        return nullptr;
      }
      case Kind::ExportState:
        if (i < n.attributes.size() * 2) {
          const auto& entry = n.attributes.entries()[i / 2];
          return (i % 2 ? entry.second : entry.first).get();
        }
        return nullptr;
      default:
        return nullptr;
    }
  };
  auto container = [](const Node& n) {
    return n.kind == Kind::List || n.kind == Kind::Tuple || n.kind == Kind::Dict ||
           n.kind == Kind::ExportState;
  };
  if (!container(*root)) return;
  seen.insert(root.get());
  path.push_back({root.get(), 0});
  while (!path.empty()) {
    Frame& frame = path.back();
    // The position moves on before anything is pushed, because push_back may relocate the frames
    // and leave this reference dangling.
    const Node* child = children(*frame.node, frame.next++);
    if (!child) {
      path.pop_back();
      continue;
    }
    // Skipping nodes already seen makes the walk end on cycles and keeps shared containers from
    // being walked again. Depth is therefore measured along the path that reaches a container
    // first.
    if (!container(*child) || !seen.insert(child).second) continue;
    // The path holds the containers open now. With a limit of 3, the root, its child and its
    // grandchild pass and a fourth level throws.
    if (static_cast<int>(path.size()) >= limit)
      throw MalformedPickle("its containers nest deeper than " + std::to_string(limit) + " levels");
    path.push_back({child, 0});
  }
}

}  // namespace yarvel::engine::pt

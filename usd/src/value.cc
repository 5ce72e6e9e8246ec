/*
 * Implements the value type of the library: a table of named types, list edits, and values that
 * keep their components in flat vectors. Constructors pack C++ types into those vectors through
 * Traits, and the getters and cast_to unpack or convert them again, checking component counts on
 * the way. Each scalar kind has one storage vector type, and all conversions here depend on that
 * pairing. Types are pointers into one static table, so comparing pointers compares types. The
 * last part turns values into the text that the .usda writer prints.
 */
#include "usd/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

namespace usd {

namespace {

using S = Scalar;

// Columns are name, scalar kind, component count, crate number and role. Types that differ only in
// role share a crate number, as float3 and point3f do, so the number alone does not identify a
// role.
std::vector<ValueType> make_types() {
  return {
      {"bool", S::Bool, 1, 1, ""},
      {"uchar", S::UChar, 1, 2, ""},
      {"int", S::Int, 1, 3, ""},
      {"uint", S::UInt, 1, 4, ""},
      {"int64", S::Int64, 1, 5, ""},
      {"uint64", S::UInt64, 1, 6, ""},
      {"half", S::Half, 1, 7, ""},
      {"float", S::Float, 1, 8, ""},
      {"double", S::Double, 1, 9, ""},
      {"timecode", S::Double, 1, 56, ""},
      {"string", S::String, 1, 10, ""},
      {"token", S::Token, 1, 11, ""},
      {"asset", S::Asset, 1, 12, ""},
      {"matrix2d", S::Double, 4, 13, ""},
      {"matrix3d", S::Double, 9, 14, ""},
      {"matrix4d", S::Double, 16, 15, ""},
      {"frame4d", S::Double, 16, 15, "Frame"},
      {"quatd", S::Double, 4, 16, ""},
      {"quatf", S::Float, 4, 17, ""},
      {"quath", S::Half, 4, 18, ""},
      {"double2", S::Double, 2, 19, ""},
      {"float2", S::Float, 2, 20, ""},
      {"half2", S::Half, 2, 21, ""},
      {"int2", S::Int, 2, 22, ""},
      {"double3", S::Double, 3, 23, ""},
      {"float3", S::Float, 3, 24, ""},
      {"half3", S::Half, 3, 25, ""},
      {"int3", S::Int, 3, 26, ""},
      {"double4", S::Double, 4, 27, ""},
      {"float4", S::Float, 4, 28, ""},
      {"half4", S::Half, 4, 29, ""},
      {"int4", S::Int, 4, 30, ""},
      {"point3d", S::Double, 3, 23, "Point"},
      {"point3f", S::Float, 3, 24, "Point"},
      {"point3h", S::Half, 3, 25, "Point"},
      {"normal3d", S::Double, 3, 23, "Normal"},
      {"normal3f", S::Float, 3, 24, "Normal"},
      {"normal3h", S::Half, 3, 25, "Normal"},
      {"vector3d", S::Double, 3, 23, "Vector"},
      {"vector3f", S::Float, 3, 24, "Vector"},
      {"vector3h", S::Half, 3, 25, "Vector"},
      {"color3d", S::Double, 3, 23, "Color"},
      {"color3f", S::Float, 3, 24, "Color"},
      {"color3h", S::Half, 3, 25, "Color"},
      {"color4d", S::Double, 4, 27, "Color"},
      {"color4f", S::Float, 4, 28, "Color"},
      {"color4h", S::Half, 4, 29, "Color"},
      {"texCoord2d", S::Double, 2, 19, "TextureCoordinate"},
      {"texCoord2f", S::Float, 2, 20, "TextureCoordinate"},
      {"texCoord2h", S::Half, 2, 21, "TextureCoordinate"},
      {"texCoord3d", S::Double, 3, 23, "TextureCoordinate"},
      {"texCoord3f", S::Float, 3, 24, "TextureCoordinate"},
      {"texCoord3h", S::Half, 3, 25, "TextureCoordinate"},
  };
}

// Type names of older files and the names they stand for today.
const std::unordered_map<std::string_view, std::string_view>& legacy_names() {
  // The match is exact, including case, so "Color" is an old name while "color3d" is found in the
  // table itself.
  static const std::unordered_map<std::string_view, std::string_view> names = {
      {"Vec2d", "double2"},      {"Vec2f", "float2"},         {"Vec2h", "half2"},
      {"Vec2i", "int2"},         {"Vec3d", "double3"},        {"Vec3f", "float3"},
      {"Vec3h", "half3"},        {"Vec3i", "int3"},           {"Vec4d", "double4"},
      {"Vec4f", "float4"},       {"Vec4h", "half4"},          {"Vec4i", "int4"},
      {"Matrix2d", "matrix2d"},  {"Matrix3d", "matrix3d"},    {"Matrix4d", "matrix4d"},
      {"Quatd", "quatd"},        {"Quatf", "quatf"},          {"Quath", "quath"},
      {"Color", "color3d"},      {"ColorFloat", "color3f"},   {"Point", "point3d"},
      {"PointFloat", "point3f"}, {"Normal", "normal3d"},      {"NormalFloat", "normal3f"},
      {"Vector", "vector3d"},    {"VectorFloat", "vector3f"}, {"Frame", "frame4d"}};
  return names;
}

}  // namespace

const std::vector<ValueType>& all_value_types() {
  // Built on first use and never changed afterwards, so pointers to its elements stay valid for
  // the rest of the program. Equality and cast_to rely on that.
  static const std::vector<ValueType> types = make_types();
  return types;
}

const ValueType* find_value_type(std::string_view name) {
  // The keys are views of names that live as long as the static table, so the index needs no
  // copies.
  static const auto index = [] {
    std::unordered_map<std::string_view, const ValueType*> m;
    for (const ValueType& t : all_value_types()) m.emplace(t.name, &t);
    return m;
  }();
  // Old names are translated before the lookup, so "Vec3f" and "float3" return the same pointer.
  // An unknown name gives null.
  auto legacy = legacy_names().find(name);
  if (legacy != legacy_names().end()) name = legacy->second;
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Role types are passed over, so a shared number leads to the plain type: 24 gives float3 and 15
// gives matrix4d, not frame4d. The role has to be restored from the type name, if that is known.
// Unknown numbers give null.
const ValueType* find_value_type_for_crate(uint8_t crate_type) {
  for (const ValueType& t : all_value_types())
    if (t.crate_type == crate_type && t.role.empty() && t.name != "timecode") return &t;
  if (crate_type == 56) return find_value_type("timecode");
  return nullptr;
}

template <class T>
bool ListOp<T>::has_item(const T& item) const {
  // Looks only at lists that put an item in; deleted and reordered items do not count as present.
  for (const auto* list : {&explicit_items, &added_items, &prepended_items, &appended_items})
    if (std::find(list->begin(), list->end(), item) != list->end()) return true;
  return false;
}

// Edits a weaker list in place, in a fixed order: delete, add, prepend, append, reorder. With [a,
// b, c], deleting b, prepending c and appending d gives [c, a, d].
template <class T>
void ListOp<T>::apply(std::vector<T>& list) const {
  auto erase = [&list](const T& item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
  };
  if (is_explicit) {
    // The old contents go entirely, and repeated explicit items keep their first position.
    list.clear();
    for (const T& item : explicit_items)
      if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
    return;
  }
  for (const T& item : deleted_items) erase(item);
  // An added item that is already there stays where it is, whereas prepending or appending moves
  // it.
  for (const T& item : added_items)
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  // Gathered separately and inserted in one go, because inserting items one by one at the front
  // would reverse them.
  std::vector<T> front;
  for (const T& item : prepended_items) {
    erase(item);
    if (std::find(front.begin(), front.end(), item) == front.end()) front.push_back(item);
  }
  list.insert(list.begin(), front.begin(), front.end());
  // Erasing first moves an existing item to the end. For repeated items the last one wins, so
  // appending x, y, x to an empty list gives [y, x].
  for (const T& item : appended_items) {
    erase(item);
    list.push_back(item);
  }
  // Reordering never brings in new items: names not in the list are skipped, and items not named
  // follow in their old order. [a, b, c, d] ordered by c, a, z becomes [c, a, b, d].
  if (!ordered_items.empty()) {
    std::vector<T> ordered;
    for (const T& item : ordered_items)
      if (std::find(list.begin(), list.end(), item) != list.end()) ordered.push_back(item);
    std::vector<T> rest;
    for (const T& item : list)
      if (std::find(ordered.begin(), ordered.end(), item) == ordered.end()) rest.push_back(item);
    ordered.insert(ordered.end(), rest.begin(), rest.end());
    list = std::move(ordered);
  }
}

// The member templates are defined in this source file, so each item type used elsewhere must be
// instantiated here to link.
template struct ListOp<std::string>;
template struct ListOp<Path>;
template struct ListOp<Reference>;
template struct ListOp<int64_t>;

// Missing custom data equals an empty dictionary, so references that mean the same compare equal,
// which matters when list edits search for an item to delete or move.
bool Reference::operator==(const Reference& o) const {
  bool same_data = (!custom_data && !o.custom_data) ||
                   (custom_data && o.custom_data && *custom_data == *o.custom_data) ||
                   (!custom_data && o.custom_data && o.custom_data->empty()) ||
                   (custom_data && !o.custom_data && custom_data->empty());
  return asset_path == o.asset_path && prim_path == o.prim_path && layer_offset == o.layer_offset &&
         same_data;
}

// Defines the storage for each scalar kind: halves are held as floats, and small integers and
// bools as int64_t. convert_numbers must follow the same pairing, because readers fetch the vector
// by its expected type.
Numbers empty_numbers(Scalar s) {
  switch (s) {
    case Scalar::String:
    case Scalar::Token:
    case Scalar::Asset:
      return std::vector<std::string>{};
    case Scalar::Half:
    case Scalar::Float:
      return std::vector<float>{};
    case Scalar::Double:
      return std::vector<double>{};
    case Scalar::UInt:
    case Scalar::UInt64:
      return std::vector<uint64_t>{};
    default:
      return std::vector<int64_t>{};
  }
}

// Divides the flat length by the components per element, so six floats of type float3 make two
// elements. Without a known type the flat length itself is returned.
size_t TypedData::element_count() const {
  size_t n = std::visit([](const auto& v) { return v.size(); }, data);
  return type && type->components > 0 ? n / type->components : n;
}

// ---- construction -------------------------------------------------------------------------

Value Value::numeric(std::string_view type, Numbers data, bool is_array) {
  // The data must already be in the storage type that belongs to the named type; nothing is
  // converted here. An unknown name leaves the type null, and the readers check for that.
  TypedData d;
  d.type = find_value_type(type);
  d.is_array = is_array;
  d.data = std::move(data);
  return typed(std::move(d));
}

Value Value::typed(TypedData d) {
  Value v;
  v.kind_ = Kind::Typed;
  v.data_ = std::move(d);
  return v;
}

Value Value::opaque(std::string type_name, std::string text) {
  // The text is kept verbatim and comes out unchanged from value_to_text.
  return make(Kind::Opaque, OpaqueData{std::move(type_name), std::move(text)});
}

Value Value::time_samples(TimeSamples s) {
  // Held through a shared pointer to const, so copies of the value can share one map and no copy
  // can change it for the others.
  return make(Kind::TimeSamples, std::make_shared<const TimeSamples>(std::move(s)));
}

Value::Value(Dictionary d)
    : kind_(Kind::Dictionary), data_(std::make_shared<const Dictionary>(std::move(d))) {}

// The scalar constructors differ in type name but use the common storage, so a bool and an int
// both end up in a vector of int64_t.
Value::Value(bool v) : Value(numeric("bool", std::vector<int64_t>{v}, false)) {}
Value::Value(int v) : Value(numeric("int", std::vector<int64_t>{v}, false)) {}
Value::Value(unsigned v) : Value(numeric("uint", std::vector<uint64_t>{v}, false)) {}
Value::Value(int64_t v) : Value(numeric("int64", std::vector<int64_t>{v}, false)) {}
Value::Value(uint64_t v) : Value(numeric("uint64", std::vector<uint64_t>{v}, false)) {}
Value::Value(float v) : Value(numeric("float", std::vector<float>{v}, false)) {}
Value::Value(double v) : Value(numeric("double", std::vector<double>{v}, false)) {}
// Without this overload a string literal would choose the bool constructor, since a pointer
// converts to bool by a built-in conversion.
Value::Value(const char* v) : Value(std::string(v)) {}
Value::Value(std::string v)
    : Value(numeric("string", std::vector<std::string>{std::move(v)}, false)) {}
Value::Value(Token v)
    : Value(numeric("token", std::vector<std::string>{std::move(v.text)}, false)) {}
Value::Value(AssetPath v)
    : Value(numeric("asset", std::vector<std::string>{std::move(v.path)}, false)) {}

namespace {

// Component layout of the C++ types a value converts to and from.
template <class T>
struct Traits;

// Moves N components between a vector type and flat storage. from() reads at the given pointer and
// needs N values there; to() appends, so calling it for one item after another packs them without
// gaps.
template <class E, int N, class Vec>
struct VecTraits {
  using Elem = E;
  static constexpr int n = N;
  template <class Src>
  static Vec from(const Src* p) {
    Vec v;
    for (int i = 0; i < N; ++i) v[i] = static_cast<E>(p[i]);
    return v;
  }
  template <class Dst>
  static void to(const Vec& v, std::vector<Dst>& out) {
    for (int i = 0; i < N; ++i) out.push_back(static_cast<Dst>(v[i]));
  }
};

// The name is the type a value receives when built from T. It has no role: a Vec3f becomes float3,
// and a point or color type has to be requested by name through numeric() or cast_to().
#define USD_VEC_TRAITS(T, E, N, NAME)              \
  template <>                                      \
  struct Traits<T> : VecTraits<E, N, T> {          \
    static constexpr std::string_view name = NAME; \
  };
USD_VEC_TRAITS(gf::Vec2f, float, 2, "float2")
USD_VEC_TRAITS(gf::Vec2d, double, 2, "double2")
USD_VEC_TRAITS(gf::Vec2i, int, 2, "int2")
USD_VEC_TRAITS(gf::Vec3f, float, 3, "float3")
USD_VEC_TRAITS(gf::Vec3d, double, 3, "double3")
USD_VEC_TRAITS(gf::Vec3i, int, 3, "int3")
USD_VEC_TRAITS(gf::Vec4f, float, 4, "float4")
USD_VEC_TRAITS(gf::Vec4d, double, 4, "double4")
USD_VEC_TRAITS(gf::Vec4i, int, 4, "int4")
#undef USD_VEC_TRAITS

template <class E, class Q, const char* Name>
struct QuatTraits;

// Quaternions are stored real part first, as they are written in text.
template <class E, class Q>
struct QuatTraitsBase {
  using Elem = E;
  static constexpr int n = 4;
  template <class Src>
  static Q from(const Src* p) {
    // Slot 0 goes to the first constructor argument and to() writes w() first. Both directions
    // must keep this order, or a stored quaternion would come back with its parts shuffled.
    return Q(static_cast<E>(p[0]), static_cast<E>(p[1]), static_cast<E>(p[2]),
             static_cast<E>(p[3]));
  }
  template <class Dst>
  static void to(const Q& q, std::vector<Dst>& out) {
    out.push_back(static_cast<Dst>(q.w()));
    out.push_back(static_cast<Dst>(q.x()));
    out.push_back(static_cast<Dst>(q.y()));
    out.push_back(static_cast<Dst>(q.z()));
  }
};
template <>
struct Traits<gf::Quatf> : QuatTraitsBase<float, gf::Quatf> {
  static constexpr std::string_view name = "quatf";
};
template <>
struct Traits<gf::Quatd> : QuatTraitsBase<double, gf::Quatd> {
  static constexpr std::string_view name = "quatd";
};

// Matrices are stored row by row: in a 4 by 4 matrix the entry at row 1, column 2 is at 1 * 4 + 2
// = 6. from() and to() use the same layout, and element_text depends on it for its nested rows.
template <class M, int N>
struct MatrixTraitsBase {
  using Elem = double;
  static constexpr int n = N * N;
  template <class Src>
  static M from(const Src* p) {
    M m;
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) m(r, c) = static_cast<double>(p[r * N + c]);
    return m;
  }
  template <class Dst>
  static void to(const M& m, std::vector<Dst>& out) {
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) out.push_back(static_cast<Dst>(m(r, c)));
  }
};
template <>
struct Traits<gf::Matrix2d> : MatrixTraitsBase<gf::Matrix2d, 2> {
  static constexpr std::string_view name = "matrix2d";
};
template <>
struct Traits<gf::Matrix3d> : MatrixTraitsBase<gf::Matrix3d, 3> {
  static constexpr std::string_view name = "matrix3d";
};
template <>
struct Traits<gf::Matrix4d> : MatrixTraitsBase<gf::Matrix4d, 4> {
  static constexpr std::string_view name = "matrix4d";
};

// T is the C++ type handed out and E the type it is stored as; the two differ for bool, int and
// unsigned.
template <class T, class E>
struct ScalarTraits {
  using Elem = E;
  static constexpr int n = 1;
  template <class Src>
  static T from(const Src* p) {
    return static_cast<T>(p[0]);
  }
  template <class Dst>
  static void to(const T& v, std::vector<Dst>& out) {
    out.push_back(static_cast<Dst>(v));
  }
};
template <>
struct Traits<bool> : ScalarTraits<bool, int64_t> {
  static constexpr std::string_view name = "bool";
};
template <>
struct Traits<int> : ScalarTraits<int, int64_t> {
  static constexpr std::string_view name = "int";
};
template <>
struct Traits<unsigned> : ScalarTraits<unsigned, uint64_t> {
  static constexpr std::string_view name = "uint";
};
template <>
struct Traits<int64_t> : ScalarTraits<int64_t, int64_t> {
  static constexpr std::string_view name = "int64";
};
template <>
struct Traits<uint64_t> : ScalarTraits<uint64_t, uint64_t> {
  static constexpr std::string_view name = "uint64";
};
template <>
struct Traits<float> : ScalarTraits<float, float> {
  static constexpr std::string_view name = "float";
};
template <>
struct Traits<double> : ScalarTraits<double, double> {
  static constexpr std::string_view name = "double";
};

// Separates text from numbers. All three text kinds share string storage and may be read as one
// another, but are not mixed with numeric ones.
bool is_string_scalar(Scalar s) {
  return s == Scalar::String || s == Scalar::Token || s == Scalar::Asset;
}

// Packs items into the storage vector of their element type. int elements are widened to int64_t,
// since the integer kinds are stored that way.
template <class T>
Numbers store(const std::vector<T>& items) {
  using E = typename Traits<T>::Elem;
  using Store = std::conditional_t<std::is_same_v<E, int>, int64_t, E>;
  std::vector<Store> out;
  out.reserve(items.size() * Traits<T>::n);
  for (const T& item : items) Traits<T>::to(item, out);
  return out;
}

// Reads one element as T. Only the number of components has to match, not the scalar kind or role,
// so a color3d can be read as a Vec3f and a double as an int, which drops the fraction.
template <class T>
std::optional<T> read_one(const TypedData& d, size_t element) {
  if (!d.type || is_string_scalar(d.type->scalar) || d.type->components != Traits<T>::n)
    return std::nullopt;
  return std::visit(
      [&](const auto& vec) -> std::optional<T> {
        using V = typename std::decay_t<decltype(vec)>::value_type;
        // This branch is needed for compiling: the visitor is instantiated for string storage too,
        // where the numeric casts would not be valid.
        if constexpr (std::is_same_v<V, std::string>) {
          return std::nullopt;
        } else {
          size_t at = element * Traits<T>::n;
          // A partial element at the end is refused. With five floats, element 1 of a float3
          // starts at 3 and would need six, so the result is empty.
          if (at + Traits<T>::n > vec.size()) return std::nullopt;
          return Traits<T>::from(vec.data() + at);
        }
      },
      d.data);
}

}  // namespace

// A single value takes the same packing path as an array, as a vector of one item, and only the
// array flag differs.
#define USD_VALUE_CTOR(T) \
  Value::Value(const T& v) : Value(numeric(Traits<T>::name, store(std::vector<T>{v}), false)) {}
USD_VALUE_CTOR(gf::Vec2f)
USD_VALUE_CTOR(gf::Vec2d)
USD_VALUE_CTOR(gf::Vec2i)
USD_VALUE_CTOR(gf::Vec3f)
USD_VALUE_CTOR(gf::Vec3d)
USD_VALUE_CTOR(gf::Vec3i)
USD_VALUE_CTOR(gf::Vec4f)
USD_VALUE_CTOR(gf::Vec4d)
USD_VALUE_CTOR(gf::Vec4i)
USD_VALUE_CTOR(gf::Quatf)
USD_VALUE_CTOR(gf::Quatd)
USD_VALUE_CTOR(gf::Matrix2d)
USD_VALUE_CTOR(gf::Matrix3d)
#undef USD_VALUE_CTOR

Value::Value(const gf::Matrix4d& v)
    : Value(numeric("matrix4d", store(std::vector<gf::Matrix4d>{v}), false)) {}

template <class T>
Value::Value(const std::vector<T>& items) {
  // Text types have no Traits and are copied as strings; only the type name remembers which of the
  // three it was.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Token> ||
                std::is_same_v<T, AssetPath>) {
    std::vector<std::string> texts;
    for (const T& item : items) {
      if constexpr (std::is_same_v<T, std::string>)
        texts.push_back(item);
      else if constexpr (std::is_same_v<T, Token>)
        texts.push_back(item.text);
      else
        texts.push_back(item.path);
    }
    std::string_view name = std::is_same_v<T, std::string> ? "string"
                            : std::is_same_v<T, Token>     ? "token"
                                                           : "asset";
    *this = numeric(name, std::move(texts), true);
  } else {
    *this = numeric(Traits<T>::name, store(items), true);
  }
}

// The constructor template is defined in this source file, so an element type can be used
// elsewhere only if it is listed here.
template Value::Value(const std::vector<bool>&);
template Value::Value(const std::vector<int>&);
template Value::Value(const std::vector<unsigned>&);
template Value::Value(const std::vector<int64_t>&);
template Value::Value(const std::vector<uint64_t>&);
template Value::Value(const std::vector<float>&);
template Value::Value(const std::vector<double>&);
template Value::Value(const std::vector<std::string>&);
template Value::Value(const std::vector<Token>&);
template Value::Value(const std::vector<AssetPath>&);
template Value::Value(const std::vector<gf::Vec2f>&);
template Value::Value(const std::vector<gf::Vec2d>&);
template Value::Value(const std::vector<gf::Vec2i>&);
template Value::Value(const std::vector<gf::Vec3f>&);
template Value::Value(const std::vector<gf::Vec3d>&);
template Value::Value(const std::vector<gf::Vec3i>&);
template Value::Value(const std::vector<gf::Vec4f>&);
template Value::Value(const std::vector<gf::Vec4d>&);
template Value::Value(const std::vector<gf::Vec4i>&);
template Value::Value(const std::vector<gf::Quatf>&);
template Value::Value(const std::vector<gf::Quatd>&);
template Value::Value(const std::vector<gf::Matrix4d>&);

// ---- access -------------------------------------------------------------------------------

bool Value::is_array() const {
  const TypedData* d = typed_data();
  return d && d->is_array;
}

const ValueType* Value::value_type() const {
  const TypedData* d = typed_data();
  return d ? d->type : nullptr;
}

// Gives the name as it appears in text, with brackets for arrays, as in float3[]. The writer puts
// it before dictionary entries, so changing a name changes the files written.
std::string Value::type_name() const {
  switch (kind_) {
    case Kind::Empty:
      return "";
    case Kind::Block:
      return "None";
    case Kind::Typed: {
      // An unknown type gives an empty name, though an array still adds its brackets.
      const TypedData& d = std::get<TypedData>(data_);
      return std::string(d.type ? d.type->name : "") + (d.is_array ? "[]" : "");
    }
    case Kind::Opaque:
      return std::get<OpaqueData>(data_).type_name;
    case Kind::Dictionary:
      return "dictionary";
    case Kind::TokenListOp:
      return "SdfTokenListOp";
    case Kind::StringListOp:
      return "SdfStringListOp";
    case Kind::PathListOp:
      return "SdfPathListOp";
    case Kind::ReferenceListOp:
      return "SdfReferenceListOp";
    case Kind::PayloadListOp:
      return "SdfPayloadListOp";
    case Kind::IntListOp:
      return "SdfIntListOp";
    case Kind::Int64ListOp:
      return "SdfInt64ListOp";
    case Kind::UIntListOp:
      return "SdfUIntListOp";
    case Kind::UInt64ListOp:
      return "SdfUInt64ListOp";
    case Kind::PathVector:
      return "SdfPathVector";
    case Kind::TokenVector:
      return "token[]";
    case Kind::StringVector:
      return "string[]";
    case Kind::DoubleVector:
      return "double[]";
    case Kind::VariantSelections:
      return "SdfVariantSelectionMap";
    case Kind::TimeSamples:
      return "SdfTimeSampleMap";
    case Kind::LayerOffsets:
      return "SdfLayerOffsetVector";
    case Kind::Payload:
      return "SdfPayload";
    case Kind::Relocates:
      return "SdfRelocates";
  }
  return "";
}

const Dictionary* Value::dictionary() const {
  // Returns null for values of other kinds, which lets callers test and use the result in one
  // step. The pointer stays valid while some value still shares the dictionary.
  auto p = std::get_if<std::shared_ptr<const Dictionary>>(&data_);
  return p ? p->get() : nullptr;
}

const TimeSamples* Value::time_samples() const {
  auto p = std::get_if<std::shared_ptr<const TimeSamples>>(&data_);
  return p ? p->get() : nullptr;
}

// Reads a single value; arrays give an empty result even when they hold one item. Text can be read
// as string, token or asset path alike.
template <class T>
std::optional<T> Value::get() const {
  const TypedData* d = typed_data();
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Token> ||
                std::is_same_v<T, AssetPath>) {
    if (!d || d->is_array || !d->type || !is_string_scalar(d->type->scalar)) return std::nullopt;
    const auto& texts = std::get<std::vector<std::string>>(d->data);
    if (texts.empty()) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>)
      return texts[0];
    else if constexpr (std::is_same_v<T, Token>)
      return Token{texts[0]};
    else
      return AssetPath{texts[0], ""};
  } else {
    if (!d || d->is_array) return std::nullopt;
    return read_one<T>(*d, 0);
  }
}

namespace {
// A struct rather than a function, because the vector form depends on T and function templates
// cannot be partially specialised. Single values are refused here, as arrays are in the scalar
// form.
template <class T>
struct VectorGet {
  static std::optional<std::vector<T>> get(const TypedData* d) {
    if (!d || !d->is_array) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Token> ||
                  std::is_same_v<T, AssetPath>) {
      if (!d->type || !is_string_scalar(d->type->scalar)) return std::nullopt;
      std::vector<T> out;
      for (const std::string& s : std::get<std::vector<std::string>>(d->data)) {
        if constexpr (std::is_same_v<T, std::string>)
          out.push_back(s);
        else if constexpr (std::is_same_v<T, Token>)
          out.push_back(Token{s});
        else
          out.push_back(AssetPath{s, ""});
      }
      return out;
    } else {
      if (!d->type || is_string_scalar(d->type->scalar) || d->type->components != Traits<T>::n)
        return std::nullopt;
      size_t n = d->element_count();
      std::vector<T> out;
      out.reserve(n);
      // Dereferencing needs no test: type and component count were checked above, and
      // element_count rounds down, so each index has a complete element.
      for (size_t i = 0; i < n; ++i) out.push_back(*read_one<T>(*d, i));
      return out;
    }
  }
};
}  // namespace

// For each type, instantiates the scalar getter and specialises the vector getter to forward to
// VectorGet. A type missing from the list cannot be fetched from other source files.
#define USD_VALUE_GET(T)                                             \
  template std::optional<T> Value::get<T>() const;                   \
  template <>                                                        \
  std::optional<std::vector<T>> Value::get<std::vector<T>>() const { \
    return VectorGet<T>::get(typed_data());                          \
  }
USD_VALUE_GET(bool)
USD_VALUE_GET(int)
USD_VALUE_GET(unsigned)
USD_VALUE_GET(int64_t)
USD_VALUE_GET(uint64_t)
USD_VALUE_GET(float)
USD_VALUE_GET(double)
USD_VALUE_GET(std::string)
USD_VALUE_GET(Token)
USD_VALUE_GET(AssetPath)
USD_VALUE_GET(gf::Vec2f)
USD_VALUE_GET(gf::Vec2d)
USD_VALUE_GET(gf::Vec2i)
USD_VALUE_GET(gf::Vec3f)
USD_VALUE_GET(gf::Vec3d)
USD_VALUE_GET(gf::Vec3i)
USD_VALUE_GET(gf::Vec4f)
USD_VALUE_GET(gf::Vec4d)
USD_VALUE_GET(gf::Vec4i)
USD_VALUE_GET(gf::Quatf)
USD_VALUE_GET(gf::Quatd)
USD_VALUE_GET(gf::Matrix2d)
USD_VALUE_GET(gf::Matrix3d)
USD_VALUE_GET(gf::Matrix4d)
#undef USD_VALUE_GET

namespace {

// Stored components for a scalar kind: every kind keeps one storage vector type.
Numbers convert_numbers(const Numbers& in, Scalar to) {
  return std::visit(
      [&](const auto& vec) -> Numbers {
        // The argument serves only to pass the target type into the lambda; its value is ignored.
        auto conv = [&](auto tag) {
          using D = decltype(tag);
          std::vector<D> out;
          out.reserve(vec.size());
          for (const auto& x : vec) out.push_back(static_cast<D>(x));
          return Numbers(std::move(out));
        };
        using V = typename std::decay_t<decltype(vec)>::value_type;
        if constexpr (std::is_same_v<V, std::string>) {
          // Text is returned as it is whatever the target, so callers must have ruled out a change
          // between text and numbers, as cast_to does.
          return vec;
        } else {
          // The cases mirror empty_numbers. A new scalar kind must be placed in both, or its data
          // would land in a vector that readers do not expect. Casting to an integer kind cuts off
          // the fraction, so 2.7 becomes 2.
          switch (to) {
            case Scalar::Bool:
            case Scalar::UChar:
            case Scalar::Int:
            case Scalar::Int64:
              return conv(int64_t{});
            case Scalar::UInt:
            case Scalar::UInt64:
              return conv(uint64_t{});
            case Scalar::Half:
            case Scalar::Float:
              return conv(float{});
            default:
              return conv(double{});
          }
        }
      },
      in);
}

}  // namespace

// Changes type and storage but never shape: array flag and component count must agree, and text
// converts only to text. float3 to color3d works, while float to float2 and string to int give an
// empty result.
std::optional<Value> Value::cast_to(const ValueType* type, bool is_array) const {
  const TypedData* d = typed_data();
  if (!d || !d->type || !type || d->is_array != is_array) return std::nullopt;
  if (d->type == type) return *this;
  bool from_text = is_string_scalar(d->type->scalar);
  if (from_text != is_string_scalar(type->scalar) || d->type->components != type->components)
    return std::nullopt;
  TypedData out;
  out.type = type;
  out.is_array = is_array;
  out.data = from_text ? d->data : convert_numbers(d->data, type->scalar);
  // Halves are stored as floats, so the precision must be reduced explicitly: 0.1 becomes
  // 0.0999755859375. Otherwise the value would hold digits that a real half cannot keep.
  if (type->scalar == Scalar::Half) {
    for (float& f : std::get<std::vector<float>>(out.data))
      f = gf::half_to_float(gf::float_to_half(f));
  }
  return typed(std::move(out));
}

// Strict about type: the same three floats as float3 and as color3f are unequal because of the
// role. Numbers are compared exactly, so a value containing NaN does not even equal itself.
bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Empty:
    case Kind::Block:
      return true;
    case Kind::Typed: {
      const TypedData& a = std::get<TypedData>(data_);
      const TypedData& b = std::get<TypedData>(o.data_);
      return a.type == b.type && a.is_array == b.is_array && a.data == b.data;
    }
    case Kind::Opaque:
      return opaque_data()->type_name == o.opaque_data()->type_name &&
             opaque_data()->text == o.opaque_data()->text;
    // Dictionaries and time samples are compared by content. They are held by shared pointer, and
    // comparing those would only tell whether both values share the same object.
    case Kind::Dictionary:
      return *dictionary() == *o.dictionary();
    case Kind::TimeSamples:
      return *time_samples() == *o.time_samples();
    default:
      return data_ == o.data_;
  }
}

// ---- text ---------------------------------------------------------------------------------

std::string format_double(double v) {
  // NaN and infinity are handled first to fix their spelling. For the others to_chars gives the
  // shortest text that reads back to the same number, such as 0.1 or 10, independent of the
  // locale.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The longest shortest-form double takes 24 characters, so the buffer cannot overflow and the
  // error code needs no check.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Kept apart from the double version because the shortest form depends on the type: 0.1 as a
// float, widened to double, would print as 0.10000000149011612.
std::string format_float(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A line break switches to triple quotes and is then written as it is; the other control
// characters are escaped in both forms.
std::string quote_string(std::string_view s) {
  bool multiline = s.find('\n') != std::string_view::npos;
  std::string out = multiline ? "\"\"\"" : "\"";
  // Bytes are read as unsigned, so those of UTF-8 text above 0x7f do not turn negative and fall
  // under the control-character test; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        // Quotes are escaped inside triple quotes too, so a run of them in the text cannot close
        // the string early.
        out += multiline ? "\\\"" : "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += multiline ? "\n" : "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += multiline ? "\"\"\"" : "\"";
  return out;
}

// A path containing @ needs the triple delimiter: a@b becomes @@@a@b@@@. Within it only a run of
// three has to be escaped, and single ones stay as they are.
std::string format_asset_path(std::string_view path) {
  if (path.find('@') == std::string_view::npos) return "@" + std::string(path) + "@";
  std::string out = "@@@";
  for (size_t i = 0; i < path.size(); ++i) {
    // Near the end substr returns fewer than three characters, so the comparison fails without
    // reading past the path.
    if (path.substr(i, 3) == "@@@") {
      out += "\\@@@";
      // Together with the loop's own increment this steps over all three characters just written.
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out + "@@@";
}

namespace {

// The index counts components in the flat vector, not elements.
std::string component_text(const TypedData& d, size_t i) {
  return std::visit(
      [&](const auto& vec) -> std::string {
        using V = typename std::decay_t<decltype(vec)>::value_type;
        if constexpr (std::is_same_v<V, std::string>) {
          // Assets share string storage with strings and tokens, so only the type tells whether to
          // use @ or quotes.
          if (d.type->scalar == Scalar::Asset) return format_asset_path(vec[i]);
          return quote_string(vec[i]);
        } else if constexpr (std::is_same_v<V, float>) {
          return format_float(vec[i]);
        } else if constexpr (std::is_same_v<V, double>) {
          return format_double(vec[i]);
        } else {
          // Bools are stored as integers and so print as 1 and 0.
          return std::to_string(vec[i]);
        }
      },
      d.data);
}

// Writes one element: a bare component, or a tuple in parentheses for types with several
// components.
std::string element_text(const TypedData& d, size_t element) {
  int n = d.type->components;
  size_t base = element * n;
  if (n == 1) return component_text(d, base);
  std::string out = "(";
  // Matrices get an inner pair of parentheses per row; a matrix2d of 1, 2, 3, 4 prints as ((1, 2),
  // (3, 4)). The name decides, not the count, because a quaternion also has four components but
  // stays flat. Rounding guards against an inexact square root.
  int row = (d.type->name.substr(0, 6) == "matrix" || d.type->name == "frame4d")
                ? static_cast<int>(std::lround(std::sqrt(n)))
                : 0;
  for (int i = 0; i < n; ++i) {
    if (i) out += ", ";
    if (row && i % row == 0) out += "(";
    out += component_text(d, base + i);
    if (row && i % row == row - 1) out += ")";
  }
  return out + ")";
}

template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& f) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += f(items[i]);
  }
  return out + "]";
}

}  // namespace

// Text for values that fit on one line. Dictionaries, variant selections and relocates need
// indentation and are handled by the writer before it calls this; here they would end at the final
// None.
std::string value_to_text(const Value& v) {
  if (v.is_block()) return "None";
  if (const OpaqueData* o = v.opaque_data()) return o->text;
  if (const TypedData* d = v.typed_data()) {
    if (!d->type) return "None";
    // A single value whose data does not fill one element is written like a block, which keeps
    // element_text from indexing past the vector. An empty array, by contrast, prints as [].
    if (!d->is_array) return d->element_count() ? element_text(*d, 0) : "None";
    std::string out = "[";
    size_t n = d->element_count();
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      out += element_text(*d, i);
    }
    return out + "]";
  }
  if (const auto* paths = v.path_vector())
    return list_text(*paths, [](const Path& p) { return "<" + p.str() + ">"; });
  if (const auto* strings = v.string_vector())
    return list_text(*strings, [](const std::string& s) { return quote_string(s); });
  if (const auto* doubles = v.double_vector())
    return list_text(*doubles, [](double x) { return format_double(x); });
  return "None";
}

}  // namespace usd

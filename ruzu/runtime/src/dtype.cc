/*
 * Finds element types by name among a fixed catalogue of value types and a growing registry of
 * record types. The catalogue is built once and then only read, so it needs no lock, while access
 * to the registry's two containers happens under its mutex. Registration refuses catalogue names,
 * which keeps the two name spaces apart. Host types are bound to a record's name, size and
 * alignment, not to its address.
 */
#include "ruzu/dtype.h"

#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "ruzu/errors.h"

namespace rz {

namespace {

template <class T>
void add_family(std::vector<const DType*>& all) {
  all.push_back(&dtype_of<T>());
  all.push_back(&dtype_of<vec_t<2, T>>());
  all.push_back(&dtype_of<vec_t<3, T>>());
  all.push_back(&dtype_of<vec_t<4, T>>());
}

template <class T>
void add_float_family(std::vector<const DType*>& all) {
  add_family<T>(all);
  all.push_back(&dtype_of<mat_t<2, 2, T>>());
  all.push_back(&dtype_of<mat_t<3, 3, T>>());
  all.push_back(&dtype_of<mat_t<4, 4, T>>());
  all.push_back(&dtype_of<quat_t<T>>());
  all.push_back(&dtype_of<transform_t<T>>());
  all.push_back(&dtype_of<vec_t<6, T>>());
  all.push_back(&dtype_of<mat_t<6, 6, T>>());
}

const std::vector<const DType*>& catalogue() {
  // A function-local static is initialised once even when several threads arrive together.
  static const std::vector<const DType*> all = [] {
    std::vector<const DType*> out{&dtype_of<bool>()};
    add_family<int8>(out);
    add_family<uint8>(out);
    add_family<int16>(out);
    add_family<uint16>(out);
    add_family<int32>(out);
    add_family<uint32>(out);
    add_family<int64>(out);
    add_family<uint64>(out);
    out.push_back(&dtype_of<bfloat16>());
    add_float_family<half>(out);
    add_float_family<float>(out);
    add_float_family<double>(out);
    return out;
  }();
  return all;
}

// Record types live as long as the process: arrays hold plain pointers to their element type.
struct RecordRegistry {
  std::mutex mutex;
  std::deque<DType> types;  // stable addresses; the latest of a name is the one found
  // The host type bound to each record type, by (name, size, alignment).
  std::map<std::tuple<std::string, int32_t, int32_t>, const void*> host_types;
};

std::tuple<std::string, int32_t, int32_t> record_key(const DType& record) {
  return {record.name, record.size, record.alignment};
}

RecordRegistry& records() {
  // The registry is allocated and not deleted, so its records remain valid during static
  // destruction at exit.
  static RecordRegistry* registry = new RecordRegistry;
  return *registry;
}

// Searches from the newest entry backwards, so a redefined name finds its latest layout. The
// caller must hold the registry's mutex.
const DType* latest_record(const RecordRegistry& registry, const std::string& name) {
  for (auto it = registry.types.rbegin(); it != registry.types.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

}  // namespace

const DType* find_dtype(const std::string& name) {
  for (const DType* d : catalogue()) {
    if (d->name == name) return d;
  }
  RecordRegistry& registry = records();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  return latest_record(registry, name);
}

// Returns the existing record when the newest one of that name has the same layout. Otherwise it
// appends a new one, and references to the older layout stay valid because a deque does not move
// its elements on emplace_back.
const DType& register_record_dtype(const std::string& name, int32_t size, int32_t alignment) {
  if (size <= 0) {
    throw InvalidValue("Record type '" + name + "' must have a positive size, got " +
                       std::to_string(size));
  }
  // The bit test accepts only powers of two: 8 & 7 is 0, but 6 & 5 is 4. The size must also be a
  // multiple of the alignment, so with alignment 8 a size of 24 passes and 20 does not.
  if (alignment <= 0 || (alignment & (alignment - 1)) != 0 || size % alignment != 0) {
    throw InvalidValue("Record type '" + name + "' has an invalid alignment " +
                       std::to_string(alignment) + " for its size " + std::to_string(size));
  }
  for (const DType* d : catalogue()) {
    if (d->name == name) throw InvalidValue("'" + name + "' names a value type, not a record type");
  }
  RecordRegistry& registry = records();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  const DType* existing = latest_record(registry, name);
  if (existing != nullptr && existing->size == size && existing->alignment == alignment) {
    return *existing;
  }
  DType record{name, "", size, 0, 0, 0, 0, alignment, true};
  return registry.types.emplace_back(std::move(record));
}

// Stores the new binding and returns the one it replaced, or null on the first binding, so a
// caller can notice a change.
const void* bind_record_host_type(const DType& record, const void* host_type) {
  RecordRegistry& registry = records();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  // operator[] inserts a null slot for a new key, which is why the first call reads null.
  const void*& slot = registry.host_types[record_key(record)];
  const void* previous = slot;
  slot = host_type;
  return previous;
}

const void* record_host_type(const DType& record) {
  RecordRegistry& registry = records();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  // find() is used so that a lookup does not add an entry for an unbound record.
  const auto it = registry.host_types.find(record_key(record));
  return it == registry.host_types.end() ? nullptr : it->second;
}

}  // namespace rz

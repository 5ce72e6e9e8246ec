#include "ruzu/dtype.h"

#include <vector>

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

}  // namespace

const DType* find_dtype(const std::string& name) {
  for (const DType* d : catalogue()) {
    if (d->name == name) return d;
  }
  return nullptr;
}

}  // namespace rz

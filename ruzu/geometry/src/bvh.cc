#include "ruzu/geometry/bvh.h"

#include <cctype>
#include <iostream>

#include "ruzu/errors.h"
#include "ruzu/native/bvh.h"
#include "ruzu/native/error.h"

namespace rz::geometry {

namespace {

constexpr BvhConstructor kConstructors[] = {BvhConstructor::SAH, BvhConstructor::MEDIAN,
                                            BvhConstructor::LBVH, BvhConstructor::CUBQL};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_vec3f(const array_base& a) { return a.dtype() == dtype_of<vec3f>() && a.is_contiguous(); }
bool is_int32(const array_base& a) { return a.dtype() == dtype_of<int32>() && a.is_contiguous(); }

int64_t length(const array_base& a) { return a.ndim() == 0 ? 0 : a.shape()[0]; }

// The address a native call gets: null for an array without elements.
template <class T>
T* data_of(const array_base& a) {
  return length(a) > 0 ? static_cast<T*>(a.ptr()) : nullptr;
}

}  // namespace

void log_warning(const std::string& message) {
  std::cerr << "Ruzu UserWarning: " << message << "\n";
}

std::string bvh_constructor_name(BvhConstructor constructor) {
  switch (constructor) {
    case BvhConstructor::SAH:
      return "SAH";
    case BvhConstructor::MEDIAN:
      return "MEDIAN";
    case BvhConstructor::LBVH:
      return "LBVH";
    case BvhConstructor::CUBQL:
      return "CUBQL";
  }
  return "";
}

BvhConstructor bvh_constructor_from_str(std::string_view value) {
  const std::string name = upper(value);
  std::string expected;
  for (BvhConstructor c : kConstructors) {
    if (bvh_constructor_name(c) == name) return c;
    expected += (expected.empty() ? "" : ", ") + lower(bvh_constructor_name(c));
  }
  throw InvalidValue("Unknown BVH constructor '" + std::string(value) +
                     "', expected one of: " + expected);
}

BvhConstructor to_bvh_constructor(const BvhConstructorArg& arg) {
  if (const auto* c = std::get_if<BvhConstructor>(&arg)) return *c;
  return bvh_constructor_from_str(std::get<std::string>(arg));
}

Bvh::Bvh(const array_base& lowers, const array_base& uppers,
         const std::optional<BvhConstructorArg>& constructor,
         const std::optional<array_base>& groups, int32_t leaf_size) {
  if (length(lowers) != length(uppers)) {
    throw RuntimeFailure("The same number of lower and upper bounds must be provided");
  }
  if (!(lowers.device() == uppers.device())) {
    throw RuntimeFailure("Lower and upper bounds must live on the same device");
  }
  if (!is_vec3f(lowers))
    throw RuntimeFailure("lowers should be a contiguous array of type rz.vec3");
  if (!is_vec3f(uppers))
    throw RuntimeFailure("uppers should be a contiguous array of type rz.vec3");
  if (groups) {
    if (!is_int32(*groups)) {
      throw RuntimeFailure("groups should be a contiguous array of type rz.int32");
    }
    if (!(groups->device() == lowers.device())) {
      throw RuntimeFailure("groups must live on the same device as lowers/uppers");
    }
    if (length(*groups) != length(lowers)) {
      throw RuntimeFailure("groups must have the same length as lowers/uppers");
    }
  }
  device_ = &lowers.device();
  lowers_ = lowers;
  uppers_ = uppers;
  groups_ = groups;

  BvhConstructor chosen = constructor
                              ? to_bvh_constructor(*constructor)
                              : (device_->is_cpu() ? BvhConstructor::SAH : BvhConstructor::LBVH);
  if (chosen == BvhConstructor::CUBQL && groups) {
    throw RuntimeFailure("Grouped BVHs are not supported with constructor='cubql'");
  }
  if (leaf_size < 1) {
    throw InvalidValue("leaf_size must be greater than or equal to 1, current value: " +
                       std::to_string(leaf_size));
  }
  int32_t* group_ids = groups ? data_of<int32_t>(*groups) : nullptr;
  const auto count = static_cast<int32_t>(length(lowers));
  if (device_->is_cpu()) {
    if (chosen == BvhConstructor::LBVH) {
      log_warning(kLbvhOnCpuWarning);
      chosen = BvhConstructor::SAH;
    }
    id_ = rz_bvh_create_host(data_of<vec3f>(lowers), data_of<vec3f>(uppers), count,
                             static_cast<int32_t>(chosen), group_ids, leaf_size);
  } else {
    id_ = rz_bvh_create_device(const_cast<void*>(device_->context()), data_of<vec3f>(lowers),
                               data_of<vec3f>(uppers), count, static_cast<int32_t>(chosen),
                               group_ids, leaf_size);
  }
  constructor_ = chosen;
  if (id_ == 0) throw RuntimeFailure(std::string("Failed to create BVH: ") + rz_get_error_string());
}

Bvh::~Bvh() {
  if (id_ == 0) return;
  if (device_->is_cpu()) {
    rz_bvh_destroy_host(id_);
  } else {
    rz_bvh_destroy_device(id_);
  }
}

void Bvh::refit() {
  if (device_->is_cpu()) {
    rz_bvh_refit_host(id_);
  } else {
    rz_bvh_refit_device(id_);
  }
}

void Bvh::rebuild(const std::optional<BvhConstructorArg>& constructor) {
  BvhConstructor chosen;
  if (constructor) {
    chosen = to_bvh_constructor(*constructor);
  } else if (constructor_ == BvhConstructor::CUBQL) {
    chosen = BvhConstructor::CUBQL;
  } else {
    chosen = device_->is_cpu() ? BvhConstructor::SAH : BvhConstructor::LBVH;
  }
  if (chosen == BvhConstructor::CUBQL) {
    if (constructor_ != BvhConstructor::CUBQL) {
      throw InvalidValue(
          "Cannot rebuild a non-cuBQL BVH with constructor='cubql'; create a new BVH instead");
    }
    if (device_->is_cpu()) {
      rz_bvh_rebuild_host(id_, static_cast<int32_t>(chosen));
    } else {
      rz_bvh_rebuild_device(id_, static_cast<int32_t>(chosen));
    }
    return;
  }
  if (constructor_ == BvhConstructor::CUBQL) {
    throw InvalidValue(
        "Cannot rebuild a cuBQL BVH with a different constructor; create a new BVH instead");
  }
  if (device_->is_cpu()) {
    if (chosen == BvhConstructor::LBVH) {
      log_warning(kLbvhOnCpuWarning);
      chosen = BvhConstructor::SAH;
    }
    rz_bvh_rebuild_host(id_, static_cast<int32_t>(chosen));
    constructor_ = chosen;
  } else {
    if (chosen != BvhConstructor::LBVH) {
      log_warning(
          "In-place rebuild method on the CUDA device only supports LBVH constructor. Falling "
          "back to LBVH constructor.");
    }
    rz_bvh_rebuild_device(id_, static_cast<int32_t>(BvhConstructor::LBVH));
    constructor_ = BvhConstructor::LBVH;
  }
}

}  // namespace rz::geometry

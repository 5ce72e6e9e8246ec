// Helpers shared by the MuJoCo solver's source files: host views of arrays, quaternion order,
// once-only warnings and the deferral of warnings raised on stepping threads.
#pragma once

#include <mujoco/mujoco.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "ruzu/array.h"
#include "ruzu/kernel.h"
#include "ruzu/native/quat.h"
#include "ruzu/native/transform.h"

namespace rirura::mujoco_detail {

// Worded when a model asks for it, and listed among the losses.
inline constexpr const char* kActuatorGravcompLoss =
    "MuJoCo 2.2.2 has no actuatorgravcomp: gravity compensation of DOFs marked "
    "mujoco:jnt_actgravcomp acts as an applied force, outside their actuators' force ranges.";
inline constexpr const char* kUpdateDataIntervalDeprecation =
    "SolverMuJoCo update_data_interval is deprecated in Rirura 1.8 and will be removed; MuJoCo "
    "data will then be synchronized from the input state on every step. Remove its use to adopt "
    "that behavior now.";

// Words `message` once per process; on a stepping thread it waits for the caller's thread.
void warn_once(const std::string& message);
// While alive, warnings of this thread wait for flush_deferred_warnings().
class DeferWarnings {
 public:
  DeferWarnings();
  ~DeferWarnings();
  DeferWarnings(const DeferWarnings&) = delete;
  DeferWarnings& operator=(const DeferWarnings&) = delete;

 private:
  bool previous_;
};
void flush_deferred_warnings();

template <class T>
std::vector<T> host(const rz::array<T>& a) {
  return a.has_device() ? a.numpy() : std::vector<T>{};
}

// An array's values on the host without a copy where it lives in CPU memory densely.
template <class T>
class HostView {
 public:
  HostView() = default;
  // A copy would view the original's copied elements.
  HostView(const HostView&) = delete;
  HostView& operator=(const HostView&) = delete;
  explicit HostView(const rz::array<T>& a) {
    if (!a.has_device()) return;
    if (a.device().is_cpu() && a.is_contiguous()) {
      view_ = std::span<const T>(a.data(), size_t(a.size()));
    } else {
      copy_ = a.numpy();
      view_ = copy_;
    }
  }
  const T& operator[](size_t i) const { return view_[i]; }
  size_t size() const { return view_.size(); }
  const T* data_begin() const { return view_.data(); }
  const T* data_end() const { return view_.data() + view_.size(); }
  bool empty() const { return view_.empty(); }
  bool equals(const std::vector<T>& other) const {
    return other.size() == view_.size() && std::equal(view_.begin(), view_.end(), other.begin());
  }

 private:
  std::span<const T> view_;
  std::vector<T> copy_;
};

// Writable host elements of an array: the array's own memory when it is dense CPU memory,
// otherwise a copy that commit() writes back.
template <class T>
class HostWrite {
 public:
  HostWrite(const HostWrite&) = delete;
  HostWrite& operator=(const HostWrite&) = delete;
  explicit HostWrite(rz::array<T>& a) : array_(a) {
    if (!a.has_device()) return;
    if (a.device().is_cpu() && a.is_contiguous()) {
      view_ = std::span<T>(a.data(), size_t(a.size()));
    } else {
      copy_ = a.numpy();
      view_ = copy_;
      copied_ = true;
    }
  }
  T& operator[](size_t i) const { return view_[i]; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::span<const T> values() const { return view_; }
  std::span<T> values_mut() const { return view_; }
  void commit() {
    if (copied_) array_.assign(std::span<const T>(copy_));
  }

 private:
  rz::array<T>& array_;
  std::span<T> view_;
  std::vector<T> copy_;
  bool copied_ = false;
};

// A kernel's read view of host values, for the per-joint functions the kernels share.
template <class T>
rz::kernel_array<T> kernel_view(const HostView<T>& values) {
  rz::kernel_array<T> view{};
  view.data = const_cast<T*>(values.data_begin());
  view.shape[0] = int32_t(values.size());
  view.strides[0] = int32_t(sizeof(T));
  view.ndim = 1;
  return view;
}

// MuJoCo (w, x, y, z) and the library's (x, y, z, w) quaternions.
inline rz::quatf from_mj(const mjtNum* q) {
  return rz::quatf(float(q[1]), float(q[2]), float(q[3]), float(q[0]));
}
inline void to_mj(const rz::quatf& q, mjtNum* out) {
  out[0] = q.w, out[1] = q.x, out[2] = q.y, out[3] = q.z;
}

inline bool is_identity(const rz::transformf& t) {
  return t.p[0] == 0.0f && t.p[1] == 0.0f && t.p[2] == 0.0f && t.q.x == 0.0f && t.q.y == 0.0f &&
         t.q.z == 0.0f && t.q.w == 1.0f;
}

}  // namespace rirura::mujoco_detail

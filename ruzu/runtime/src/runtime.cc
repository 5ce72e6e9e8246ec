/*
 * Starts the native library, finds the CPU, Metal and CUDA devices, and answers lookups by alias
 * or by CUDA context. The Device objects belong to owned_, while the maps and lists point into it.
 * The first call to runtime() runs init(), which builds the single Runtime under a mutex and
 * publishes it through g_runtime; the free device functions go through that instance. CUDA
 * contexts created elsewhere are given a Device when they are first seen as the current context.
 */
#include "ruzu/runtime.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "ruzu/errors.h"
#include "ruzu/logger.h"
#include "ruzu/metal_runtime.h"
#include "ruzu/native/alloc_tracker.h"
#include "ruzu/native/device_entries.h"
#include "ruzu/native/error.h"
#include "ruzu/native/runtime_core.h"

namespace rz {

namespace config {
bool track_memory = false;
bool verify_cuda = false;
}  // namespace config

namespace {

std::string quoted_padded(const std::string& text) {
  std::string q = "\"" + text + "\"";
  // Pads to ten characters with the quotes counted, so that the greeting's columns line up: "cpu"
  // takes five and gets five spaces. Longer aliases are not cut.
  if (q.size() < 10) q.append(10 - q.size(), ' ');
  return q;
}

std::string text_of(const char* answer) { return answer ? answer : ""; }

// An optional text entry point of the native runtime: `fallback` when it is missing or answers
// nothing.
std::string optional_text(const NativeLibrary& core, const char* name, const char* fallback) {
  auto* entry = core.entry<const char*()>(name);
  if (entry == nullptr) return fallback;
  const std::string answer = text_of(entry());
  return answer.empty() ? fallback : answer;
}

std::atomic<Runtime*> g_runtime{nullptr};
std::mutex g_init_mutex;

// A function-local static is built on first call, so init() can use it regardless of the order in
// which other static objects are set up.
std::unique_ptr<Runtime>& runtime_holder() {
  static std::unique_ptr<Runtime> holder;
  return holder;
}

}  // namespace

std::optional<Version> version_from_native(int32_t value) {
  if (value <= 0) return std::nullopt;
  // The last digit is dropped: 12040 gives 12040 / 1000 = 12 and 40 / 10 = 4, so version 12.4.
  return Version{value / 1000, (value % 1000) / 10};
}

bool metal_default_device() {
  const char* value = std::getenv("RUZU_METAL_DEFAULT_DEVICE");
  std::string text = value ? value : "";
  // For text of nothing but blanks, find_first_not_of gives npos and everything is erased. The
  // next line then computes npos + 1, which wraps to 0, and erases from the start of an empty
  // string, which is allowed.
  text.erase(0, text.find_first_not_of(" \t\n"));
  text.erase(text.find_last_not_of(" \t\n") + 1);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.empty()) return false;
  // Any text other than these four words turns the option on, after trimming and lowercasing;
  // unset or blank leaves it off.
  return text != "0" && text != "false" && text != "no" && text != "off";
}

Runtime::Runtime(const char* version)
    : core_(std::make_unique<NativeLibrary>(
          NativeLibrary::containing(reinterpret_cast<const void*>(&rz_version)))) {
  // Versions are compared before rz_init, so a mismatch is reported before any native state is set
  // up.
  verify_library_version(*core_, "ruzu", "rz_version", version);
  const int32_t result = rz_init(version);
  if (result != 0) {
    const std::string error = rz_get_error_string();
    throw RuntimeFailure("Ruzu initialization failed with error code " + std::to_string(result) +
                         " for Ruzu version " + version + ": " +
                         (error.empty() ? "unknown" : error));
  }
  // Devices are held by unique_ptr, so the raw pointers in the maps and lists stay valid when
  // owned_ grows.
  owned_.push_back(std::make_unique<Device>("cpu", -1));
  cpu_device_ = owned_.back().get();
  register_device(*cpu_device_);
  if (rz_is_metal_enabled() != 0) {
    const int32_t count = rz_metal_device_get_count();
    for (int32_t i = 0; i < count; ++i) {
      owned_.push_back(std::make_unique<Device>("metal:" + std::to_string(i), i));
      metal_devices_.push_back(owned_.back().get());
      register_device(*owned_.back());
    }
  }
  is_cuda_enabled_ = rz_is_cuda_enabled() != 0;
  is_cuda_compatibility_enabled_ = rz_is_cuda_compatibility_enabled() != 0;
  if (is_cuda_enabled_) discover_cuda_devices();
  if (!cuda_devices_.empty()) {
    // With a current CUDA context, the device of that context becomes the default. This lookup
    // works although default_device_ is not set yet, because get_current_cuda_device consults the
    // default only when no context is current.
    default_device_ =
        rz_cuda_context_get_current() != nullptr ? &get_device("cuda") : cuda_devices_.front();
  } else {
    // Metal becomes the default only on request through the environment variable; otherwise the
    // CPU stays the default even where Metal devices exist.
    default_device_ =
        !metal_devices_.empty() && metal_default_device() ? metal_devices_.front() : cpu_device_;
  }
  if (log_level() <= LogLevel::INFO) log_info(greeting());
}

Runtime::~Runtime() {
  std::error_code ignored;
  // The error_code overload reports failures without throwing a filesystem error, which must not
  // leave a destructor. A folder that cannot be removed is left behind.
  for (const auto& [thread, dir] : pch_dirs_) std::filesystem::remove_all(dir, ignored);
}

void Runtime::register_device(Device& device) {
  device_map_[device.alias()] = &device;
  // A primary CUDA device is left out of the context map here. get_current_cuda_device adds it
  // once its context is found to be current.
  if (!device.is_cuda() || !device.is_primary()) context_map_[device.context()] = &device;
}

void Runtime::discover_cuda_devices() {
  toolkit_version_ = version_from_native(rz_cuda_toolkit_version());
  if (rz_cuda_driver_is_initialized() != 0) {
    driver_version_ = version_from_native(rz_cuda_driver_version());
  }
  std::optional<Version> min_driver = toolkit_version_;
  if (is_cuda_compatibility_enabled_ && toolkit_version_) {
    // In compatibility mode a driver of the toolkit's major version is enough, or 11.4 for
    // toolkits up to major 11. With toolkit 12.8 and driver 12.2, the minimum drops from 12.8 to
    // 12.0 and the devices are accepted.
    min_driver =
        toolkit_version_->first > 11 ? Version{toolkit_version_->first, 0} : Version{11, 4};
  }
  // Returning here leaves the device lists empty although is_cuda_enabled_ stays true. The error
  // text in get_current_cuda_device uses that difference to tell an unsuitable driver from a build
  // without CUDA.
  if (!driver_version_ || (min_driver && *driver_version_ < *min_driver)) return;
  const int32_t count = rz_cuda_device_get_count();
  for (int32_t i = 0; i < count; ++i) {
    owned_.push_back(Device::cuda("cuda:" + std::to_string(i), i, true, nullptr));
    cuda_devices_.push_back(owned_.back().get());
    cuda_primary_devices_.push_back(owned_.back().get());
    device_map_[owned_.back()->alias()] = owned_.back().get();
  }
  // One counter per ordinal, used to number the contexts found later on that device.
  cuda_custom_context_count_.assign(count, 0);
}

std::vector<const Device*> Runtime::devices() const {
  std::vector<const Device*> all{cpu_device_};
  all.insert(all.end(), metal_devices_.begin(), metal_devices_.end());
  all.insert(all.end(), cuda_devices_.begin(), cuda_devices_.end());
  return all;
}

const Device& Runtime::get_device(std::string_view ident) {
  if (ident.empty()) return *default_device_;
  // Exact aliases come first, so a device that was renamed to "cuda" or "metal" takes precedence
  // over the generic meaning of these words below.
  if (auto it = device_map_.find(ident); it != device_map_.end()) return *it->second;
  if (ident == "cuda") return get_current_cuda_device();
  if (ident == "metal" && !metal_devices_.empty()) return *metal_devices_.front();
  throw InvalidValue("Invalid device identifier: " + std::string(ident));
}

void Runtime::set_default_device(std::string_view ident) { default_device_ = &get_device(ident); }

const Device& Runtime::device_for_host_pointer(const void* ptr) const {
  if (ptr == nullptr) return *cpu_device_;
  // Only Metal devices are asked; a pointer that none of them owns, like a null one, counts as CPU
  // memory.
  for (const Device* d : metal_devices_) {
    if (d->owns_pointer(ptr)) return *d;
  }
  return *cpu_device_;
}

const Device& Runtime::get_current_cuda_device() {
  void* current = rz_cuda_context_get_current();
  if (current != nullptr) {
    if (auto it = context_map_.find(current); it != context_map_.end()) return *it->second;
    const int32_t ordinal = rz_cuda_context_get_device_ordinal(current);
    // Caching the primary device under its context lets the next lookup end at the map search
    // above.
    if (rz_cuda_context_is_primary(current) != 0) {
      Device* device = cuda_primary_devices_.at(ordinal);
      context_map_[current] = device;
      return *device;
    }
    // The counter gives each newly seen non-primary context its own alias: the first two on
    // ordinal 0 become "cuda:0.0" and "cuda:0.1". Once mapped, a context is found in context_map_
    // and does not use up another number.
    const int32_t n = cuda_custom_context_count_.at(ordinal)++;
    return map_cuda_device("cuda:" + std::to_string(ordinal) + "." + std::to_string(n), current);
  }
  // With no current context, a CUDA default wins over the first CUDA device in the list.
  if (default_device_->is_cuda()) return *default_device_;
  if (!cuda_devices_.empty()) return *cuda_devices_.front();
  throw RuntimeFailure(
      is_cuda_enabled_ ? "\"cuda\" device requested but CUDA is not supported by the hardware "
                         "or driver"
                       : "\"cuda\" device requested but this build of Ruzu does not support CUDA");
}

const Device& Runtime::rename_device(const Device& device, const std::string& alias) {
  auto it = device_map_.find(device.alias());
  if (it == device_map_.end()) throw NotFound("'" + device.alias() + "'");
  // The Device object is kept and only its alias changes, so existing references and the context
  // map stay valid. The pointer must be taken before the erase, which invalidates the iterator.
  Device* d = it->second;
  device_map_.erase(it);
  d->alias_ = alias;
  device_map_[alias] = d;
  return *d;
}

const Device& Runtime::map_cuda_device(const std::string& alias, void* context) {
  if (context == nullptr) context = rz_cuda_context_get_current();
  if (context == nullptr) {
    throw RuntimeFailure("Unable to determine CUDA context for device alias '" + alias + "'");
  }
  // Mapping the same alias to the same context again is harmless and returns the existing device;
  // an alias that belongs to another context is refused.
  if (auto it = device_map_.find(alias); it != device_map_.end()) {
    if (it->second->context() == context) return *it->second;
    throw RuntimeFailure("Device alias '" + alias + "' already exists");
  }
  // A context that already has a device gets the new alias instead of a second Device, so the old
  // alias stops working. The same holds for a primary context, whose device was made during
  // discovery.
  if (auto it = context_map_.find(context); it != context_map_.end()) {
    return rename_device(*it->second, alias);
  }
  const int32_t ordinal = rz_cuda_context_get_device_ordinal(context);
  if (rz_cuda_context_is_primary(context) != 0) {
    return rename_device(*cuda_primary_devices_.at(ordinal), alias);
  }
  owned_.push_back(Device::cuda(alias, ordinal, false, context));
  Device* device = owned_.back().get();
  device_map_[alias] = device;
  context_map_[context] = device;
  cuda_devices_.push_back(device);
  return *device;
}

void Runtime::unmap_cuda_device(const std::string& alias) {
  auto it = device_map_.find(alias);
  if (it == device_map_.end() || !it->second->is_cuda()) {
    throw RuntimeFailure("Invalid CUDA device alias '" + alias + "'");
  }
  // These values are read before the erase because the cleanup below needs them. The Device itself
  // stays in owned_, so references held by callers do not dangle.
  const Device* device = it->second;
  const void* context = device->context();
  const int32_t ordinal = device->ordinal();
  device_map_.erase(it);
  context_map_.erase(context);
  if (auto pos = std::find(cuda_devices_.begin(), cuda_devices_.end(), device);
      pos != cuda_devices_.end()) {
    cuda_devices_.erase(pos);
  }
  // The peer access cache is keyed by pairs of contexts and the memory pool cache by pairs of
  // ordinals, so each needs its own test. Pairs are dropped whichever side the device is on.
  std::erase_if(cuda_peer_access_enabled_, [&](const auto& entry) {
    return entry.first.first == context || entry.first.second == context;
  });
  std::erase_if(cuda_mempool_access_enabled_, [&](const auto& entry) {
    return entry.first.first == ordinal || entry.first.second == ordinal;
  });
}

void Runtime::verify_cuda_device(std::string_view ident) {
  // With checking off, the identifier is not even looked up, so an invalid one raises no error
  // here.
  if (!config::verify_cuda) return;
  const Device& device = get_device(ident);
  if (!device.is_cuda()) return;
  const uint64_t err = rz_cuda_context_check(const_cast<void*>(device.context()));
  if (err != 0) {
    throw RuntimeFailure("CUDA error " + std::to_string(err) + " detected on device " +
                         device.alias() + ": " + get_error_string());
  }
}

void Runtime::set_cached_mempool_access_enabled(const Device& target, const Device& peer,
                                                bool enable) {
  if (!target.is_cuda() || !peer.is_cuda() || &target == &peer) return;
  // The key is ordered, target first: access from device 1 to the pool of device 0 says nothing
  // about the opposite direction.
  cuda_mempool_access_enabled_[{target.ordinal(), peer.ordinal()}] = enable;
}

std::string Runtime::get_error_string() const { return text_of(rz_get_error_string()); }

std::string Runtime::get_ruzu_version() const { return text_of(rz_version()); }

// The CPU compiler library is never loaded here: kernels are compiled into the program.
std::string Runtime::get_ruzu_clang_version() const { return "unknown"; }
std::string Runtime::get_llvm_version() const { return "unknown"; }
std::string Runtime::clang_sanitizer() const { return ""; }

std::string Runtime::get_nanovdb_version() const {
  return optional_text(*core_, "rz_nanovdb_version", "unknown");
}

std::string Runtime::get_host_compiler_version() const {
  return optional_text(*core_, "rz_host_compiler_version", "unknown");
}

std::string Runtime::get_libmathdx_version() const {
  return optional_text(*core_, "rz_libmathdx_version", "");
}

std::optional<Version> Runtime::get_nvrtc_version() const {
  auto* entry = core_->entry<int32_t()>("rz_nvrtc_version");
  // A missing entry point and a version number of zero or less both give an empty result.
  return entry ? version_from_native(entry()) : std::nullopt;
}

std::string Runtime::get_or_create_pch_dir() {
  const std::thread::id tid = std::this_thread::get_id();
  // The lock covers both the lookup and the creation, since threads share the map although each
  // has its own folder. Thread ids can be reused, so a new thread may receive the folder of one
  // that has ended.
  std::lock_guard<std::mutex> lock(pch_dirs_lock_);
  auto it = pch_dirs_.find(tid);
  if (it == pch_dirs_.end()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "rz_pch_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards
    // and is what gets stored.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::filesystem::filesystem_error("Cannot create a precompiled-header folder",
                                              std::filesystem::path(pattern),
                                              std::error_code(errno, std::generic_category()));
    }
    it = pch_dirs_.emplace(tid, pattern).first;
  }
  return it->second.string();
}

bool Runtime::nvrtc_uses_pch_dir(const std::optional<Version>& toolkit_version) {
  // Pairs compare major version first: 12.9 uses the folder, 13.0 does not, and neither does an
  // unknown toolkit.
  return toolkit_version && *toolkit_version < Version{13, 0};
}

std::optional<std::string> Runtime::get_nvrtc_pch_dir() {
  if (!nvrtc_uses_pch_dir(toolkit_version_)) return std::nullopt;
  return get_or_create_pch_dir();
}

std::optional<std::string> Runtime::get_clang_pch_dir() {
  if (llvm() == nullptr) return std::nullopt;
  return get_or_create_pch_dir();
}

std::string Runtime::greeting() const {
  std::string text = std::string("Ruzu ") + kRuntimeVersion + " initialized:\n";
  text += "   CUDA not enabled in this build\n";
  text += "   Devices:\n";
  text += "     " + quoted_padded(cpu_device_->alias()) + " : \"" + cpu_device_->name() + "\"\n";
  for (const Device* d : metal_devices_) {
    text += "     " + quoted_padded(d->alias()) + " : \"" + d->name() + "\" (Metal)\n";
  }
  text += "   Kernel cache:\n";
  text += "     (none: kernels are compiled into the program)";
  return text;
}

void init() {
  if (g_runtime.load(std::memory_order_acquire) == nullptr) {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    // Checked again under the lock, because another thread may have finished the construction
    // while this one waited. The relaxed load is enough, as the mutex already orders the two.
    if (g_runtime.load(std::memory_order_relaxed) == nullptr) {
      runtime_holder() = std::make_unique<Runtime>(kRuntimeVersion);
      g_runtime.store(runtime_holder().get(), std::memory_order_release);
    }
  }
  // Runs on every init() call, so tracking can also be switched on after the runtime exists by
  // setting the flag and calling init() again; runtime() alone would not get here then.
  if (!config::track_memory || rz_alloc_tracker_is_enabled() != 0) return;
  rz_alloc_tracker_enable(1);
  rz_alloc_tracker_push_scope("global");
  // Registered after the holder was constructed, so at exit this handler runs before the holder
  // destroys the Runtime.
  std::atexit(stop_global_alloc_tracking);
}

void stop_global_alloc_tracking() {
  // Does nothing if tracking has already been stopped, so the handler at exit can follow an
  // earlier explicit call.
  if (runtime_if_created() == nullptr || rz_alloc_tracker_is_enabled() == 0) return;
  rz_alloc_tracker_pop_scope();
  rz_alloc_tracker_enable(0);
}

Runtime* runtime_if_created() { return g_runtime.load(std::memory_order_acquire); }

Runtime& runtime() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  init();
  return *g_runtime.load(std::memory_order_acquire);
}

const Device& get_device(std::string_view ident) { return runtime().get_device(ident); }

const Device& get_preferred_device() {
  const Runtime& rt = runtime();
  // Ignores the current default device and any CUDA devices: the choice is the first Metal device,
  // else the CPU.
  return rt.metal_devices().empty() ? rt.cpu_device() : *rt.metal_devices().front();
}

std::vector<const Device*> get_devices() { return runtime().devices(); }

void set_device(std::string_view ident) { runtime().set_default_device(ident); }

void synchronize() {
  for (const Device* d : runtime().devices()) d->synchronize();
}

void synchronize_device(const Device& device) { device.synchronize(); }

ScopedDevice::ScopedDevice(const Device& device)
    : device_(device), saved_(runtime().default_device()) {
  runtime().set_default_device(device);
}

ScopedDevice::~ScopedDevice() { runtime().set_default_device(saved_); }

}  // namespace rz

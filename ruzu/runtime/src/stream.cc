/*
 * Wraps CUDA events and streams as objects that release what they own, and offers free functions
 * that act on the current stream of a device. Construction checks for a CUDA device first and
 * throws when the native call yields no handle. The free functions resolve a null device to the
 * default one and pass the work on to Stream's methods. Memory pool access and events shared
 * between processes are handled here too, the former keeping the Runtime's cache in step with the
 * driver.
 */
#include "ruzu/stream.h"

#include <algorithm>

#include "ruzu/errors.h"
#include "ruzu/logger.h"
#include "ruzu/native/device_entries.h"
#include "ruzu/runtime.h"

namespace rz {

namespace {

void* native_context(const Device& device) { return const_cast<void*>(device.context()); }

}  // namespace

Event::Event(const Device& device, void* cuda_event, bool enable_timing, bool interprocess)
    : device_(device) {
  if (!device.is_cuda()) device.raise_not_cuda();
  // A handle passed in is wrapped as it is, and the timing and interprocess arguments are ignored.
  // This path does not take ownership; a caller that wants the event destroyed with the object
  // must call set_owner, as event_from_ipc_handle does.
  if (cuda_event != nullptr) {
    cuda_event_ = cuda_event;
    return;
  }
  // CUDA requires interprocess events to have timing disabled, so the pair is refused before any
  // native call.
  if (enable_timing && interprocess) {
    throw InvalidValue(
        "The combination of 'enable_timing=True' and 'interprocess=True' is not allowed.");
  }
  uint32_t flags = DEFAULT;
  if (!enable_timing) flags |= DISABLE_TIMING;
  if (interprocess) flags |= INTERPROCESS;
  cuda_event_ = rz_cuda_event_create(native_context(device), flags);
  if (cuda_event_ == nullptr) {
    throw RuntimeFailure("Failed to create event on device " + device.alias());
  }
  // Set only once the event exists, so the destructor destroys just what was created here or
  // handed over explicitly.
  owner_ = true;
}

Event::~Event() {
  if (owner_ && cuda_event_ != nullptr) rz_cuda_event_destroy(cuda_event_);
}

bool Event::is_complete() const { return rz_cuda_event_query(cuda_event_) == 0; }

std::array<char, 64> Event::ipc_handle() const {
  if (device_.is_ipc_supported() == false) {
    throw RuntimeFailure("Device " + device_.alias() + " does not support IPC.");
  }
  // Starts zeroed, so a call that writes nothing is recognized by the check below. That case only
  // logs a warning, and the zero handle is still returned.
  std::array<char, 64> handle{};
  rz_cuda_ipc_get_event_handle(native_context(device_), cuda_event_, handle.data());
  if (std::all_of(handle.begin(), handle.end(), [](char c) { return c == 0; })) {
    log_warning("IPC event handle appears to be invalid. Was interprocess=True used?");
  }
  return handle;
}

Stream::Stream(const Device& device, int32_t priority) : device_(device) {
  if (!device.is_cuda()) device.raise_not_cuda();
  cuda_stream_ = rz_cuda_stream_create(native_context(device), priority);
  if (cuda_stream_ == nullptr) {
    throw RuntimeFailure("Failed to create stream on device " + device.alias());
  }
  owner_ = true;
}

Stream::Stream(const Device& device, void* cuda_stream) : device_(device) {
  if (!device.is_cuda()) device.raise_not_cuda();
  cuda_stream_ = cuda_stream;
  // A stream created elsewhere is registered with the native runtime rather than owned. The
  // destructor mirrors this: owned streams are destroyed, others are only unregistered and live
  // on.
  rz_cuda_stream_register(native_context(device), cuda_stream_);
}

Stream::~Stream() {
  if (cuda_stream_ == nullptr) return;
  void* context = const_cast<void*>(device_.context());
  if (owner_) {
    rz_cuda_stream_destroy(context, cuda_stream_);
  } else {
    rz_cuda_stream_unregister(context, cuda_stream_);
  }
}

bool Stream::is_complete() const { return rz_cuda_stream_query(cuda_stream_) == 0; }
bool Stream::is_capturing() const { return rz_cuda_stream_is_capturing(cuda_stream_) != 0; }
bool Stream::is_blocking() const { return rz_cuda_stream_is_blocking(cuda_stream_) != 0; }
int32_t Stream::priority() const { return rz_cuda_stream_get_priority(cuda_stream_); }

std::shared_ptr<Event> Stream::record_event(std::shared_ptr<Event> event, bool external) {
  if (!event) {
    event = std::make_shared<Event>(device_);
  } else if (&event->device() != &device_) {
    throw RuntimeFailure("Event from device " + event->device().alias() +
                         " cannot be recorded on stream from device " + device_.alias());
  }
  rz_cuda_event_record(event->cuda_event(), cuda_stream_, external ? 1 : 0);
  return event;
}

void Stream::wait_event(const Event& event, bool) {
  rz_cuda_stream_wait_event(cuda_stream_, event.cuda_event());
}

void Stream::wait_stream(const Stream& other_stream, std::shared_ptr<Event> event, bool external) {
  if (!event) event = std::make_shared<Event>(other_stream.device());
  other_stream.device().stream()->record_event(event, external);
  rz_cuda_stream_wait_stream(cuda_stream_, other_stream.cuda_stream(), event->cuda_event());
}

namespace {

const Device& resolve(const Device* device) { return device ? *device : get_device(); }

// The current stream of the default device; a Metal device has none to act on.
std::shared_ptr<Stream> current_stream() {
  const Device& device = get_device();
  std::shared_ptr<Stream> stream = device.stream();
  if (!stream) device.raise_not_cuda();
  return stream;
}

}  // namespace

std::shared_ptr<Stream> get_stream(const Device* device) { return resolve(device).stream(); }

void set_stream(std::shared_ptr<Stream> stream, const Device* device, bool sync) {
  // Devices are handed out as const references, yet the current stream is part of their state,
  // hence the cast.
  const_cast<Device&>(resolve(device)).set_stream(std::move(stream), sync);
}

std::shared_ptr<Event> record_event(std::shared_ptr<Event> event, bool external) {
  return current_stream()->record_event(std::move(event), external);
}

void wait_event(const Event& event, bool external) {
  current_stream()->wait_event(event, external);
}

void wait_stream(const Stream& other_stream, std::shared_ptr<Event> event, bool external) {
  current_stream()->wait_stream(other_stream, std::move(event), external);
}

void synchronize_event(const Event& event) {
  // Waiting on the host cannot be recorded into a graph, so this is refused while the event's
  // device is capturing.
  if (event.device().is_capturing()) {
    throw RuntimeFailure("Cannot synchronize event while graph capture is active");
  }
  rz_cuda_event_synchronize(event.cuda_event());
}

float get_event_elapsed_time(const Event& start_event, const Event& end_event, bool synchronize) {
  // Waiting for the end event makes its timestamp available before it is read. Events created
  // without enable_timing carry DISABLE_TIMING, and CUDA cannot measure between those.
  if (synchronize) synchronize_event(end_event);
  return rz_cuda_event_elapsed_time(start_event.cuda_event(), end_event.cuda_event());
}

bool is_peer_access_supported(const Device& target_device, const Device& peer_device) {
  if (!target_device.is_cuda() || !peer_device.is_cuda()) return false;
  return rz_cuda_is_peer_access_supported(target_device.ordinal(), peer_device.ordinal()) != 0;
}

// Access is granted to peer_device for the pool of target_device. Where it is impossible, a
// request to disable succeeds quietly, since nothing is enabled, and a request to enable throws.
// The checks run from device kind to pool support to peer access, so the error names the first
// obstacle.
void set_mempool_access_enabled(const Device& target_device, const Device& peer_device,
                                bool enable) {
  Runtime& rt = runtime();
  if (!target_device.is_cuda() || !peer_device.is_cuda()) {
    rt.set_cached_mempool_access_enabled(target_device, peer_device, false);
    if (enable) throw InvalidValue("Memory pool access is only supported between CUDA devices");
    return;
  }
  if (!target_device.is_mempool_supported()) {
    rt.set_cached_mempool_access_enabled(target_device, peer_device, false);
    if (enable) {
      throw RuntimeFailure("Device " + target_device.alias() + " does not support memory pools");
    }
    return;
  }
  if (!is_peer_access_supported(target_device, peer_device)) {
    // The cached state is cleared before the throw, so a failed request cannot leave an old
    // "enabled" entry behind.
    rt.set_cached_mempool_access_enabled(target_device, peer_device, false);
    if (enable) {
      throw RuntimeFailure("Device " + peer_device.alias() + " cannot access device " +
                           target_device.alias());
    }
    return;
  }
  // Here zero means failure. The cache is updated only after success, so it keeps its former value
  // when the driver refuses the change.
  if (rz_cuda_set_mempool_access_enabled(target_device.ordinal(), peer_device.ordinal(),
                                         enable ? 1 : 0) == 0) {
    throw RuntimeFailure(std::string("Failed to ") + (enable ? "enable" : "disable") +
                         " memory pool access from device " + peer_device.alias() + " to device " +
                         target_device.alias());
  }
  rt.set_cached_mempool_access_enabled(target_device, peer_device, enable);
}

std::shared_ptr<Event> event_from_ipc_handle(const std::array<char, 64>& handle,
                                             const Device* device) {
  const Device& d = resolve(device);
  if (d.is_ipc_supported() == false) {
    throw RuntimeFailure("IPC is not supported on device " + d.alias() + ".");
  }
  // The native call takes a mutable buffer, so it gets a copy of the caller's const handle.
  std::array<char, 64> bytes = handle;
  void* opened = rz_cuda_ipc_open_event_handle(native_context(d), bytes.data());
  // A failed open gives no event to wrap; creating a fresh one instead would hide the failure.
  if (opened == nullptr) {
    throw RuntimeFailure("Failed to open the inter-process event handle on device " + d.alias());
  }
  auto event = std::make_shared<Event>(d, opened);
  // The wrapping constructor does not take ownership, but this handle was opened here, so the
  // event must destroy it when its last user lets go.
  event->set_owner(true);
  return event;
}

}  // namespace rz

// CUDA streams and events, and the module-level functions over the current device's stream.
// Streams and events exist only on CUDA devices: on the CPU and Metal devices construction
// refuses with RuntimeFailure "Device {device} is not a CUDA device".
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ruzu/device.h"

namespace rz {

class Event {
 public:
  // Flags of the native event; values as the CUDA runtime's event flags.
  enum Flags : uint32_t { DEFAULT = 0x0, DISABLE_TIMING = 0x2, INTERPROCESS = 0x4 };

  // Wraps `cuda_event` when given (not owned), else creates one (owned). InvalidValue "The
  // combination of 'enable_timing=True' and 'interprocess=True' is not allowed." when creating
  // with both; RuntimeFailure "Failed to create event on device {device}" when creation fails.
  explicit Event(const Device& device, void* cuda_event = nullptr, bool enable_timing = false,
                 bool interprocess = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  const Device& device() const { return device_; }
  void* cuda_event() const { return cuda_event_; }
  bool owner() const { return owner_; }
  void set_owner(bool owner) { owner_ = owner; }
  bool is_complete() const;
  // The 64 handle bytes for another process. RuntimeFailure "Device {device} does not support
  // IPC." when the device says so; an all-zero handle is logged as a warning and returned.
  std::array<char, 64> ipc_handle() const;

 private:
  const Device& device_;
  void* cuda_event_ = nullptr;
  bool owner_ = false;
};

class Stream {
 public:
  // Creates a native stream of `priority` on `device` (owned).
  explicit Stream(const Device& device, int32_t priority = 0);
  // Registers an existing native stream (not owned).
  Stream(const Device& device, void* cuda_stream);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const Device& device() const { return device_; }
  void* cuda_stream() const { return cuda_stream_; }
  bool owner() const { return owner_; }
  bool is_complete() const;
  bool is_capturing() const;
  bool is_blocking() const;
  int32_t priority() const;

  // Records `event` (a new event of this stream's device when none) and returns it.
  // RuntimeFailure "Event from device {event device} cannot be recorded on stream from device
  // {stream device}" for another device's event. `external` only matters during graph capture.
  std::shared_ptr<Event> record_event(std::shared_ptr<Event> event = nullptr,
                                      bool external = false);
  void wait_event(const Event& event, bool external = false);
  void wait_stream(const Stream& other_stream, std::shared_ptr<Event> event = nullptr,
                   bool external = false);

 private:
  const Device& device_;
  void* cuda_stream_ = nullptr;
  bool owner_ = false;
};

// The current stream of `device` (the default device when none): none on a Metal device,
// RuntimeFailure "Device cpu is not a CUDA device" on the CPU.
std::shared_ptr<Stream> get_stream(const Device* device = nullptr);
void set_stream(std::shared_ptr<Stream> stream, const Device* device = nullptr, bool sync = false);
// These act on the current stream of the default device, which must be a CUDA device.
std::shared_ptr<Event> record_event(std::shared_ptr<Event> event = nullptr, bool external = false);
void wait_event(const Event& event, bool external = false);
void wait_stream(const Stream& other_stream, std::shared_ptr<Event> event = nullptr,
                 bool external = false);
// Waits for the event; RuntimeFailure "Cannot synchronize event while graph capture is active"
// while its device captures.
void synchronize_event(const Event& event);
// Milliseconds from `start_event` to `end_event`; with `synchronize`, waits for the end event
// first (only for it).
float get_event_elapsed_time(const Event& start_event, const Event& end_event,
                             bool synchronize = true);
// Whether `peer_device` can access `target_device`; false unless both are CUDA devices.
bool is_peer_access_supported(const Device& target_device, const Device& peer_device);
// Gives `peer_device` access to the memory pool of `target_device`, or takes it away. Disabling
// where access cannot exist is no error; enabling there raises InvalidValue or RuntimeFailure.
void set_mempool_access_enabled(const Device& target_device, const Device& peer_device,
                                bool enable);
// An event of this process for the inter-process `handle` of an event of another process,
// owning the opened native event. RuntimeFailure "IPC is not supported on device {device}." for
// devices that cannot.
std::shared_ptr<Event> event_from_ipc_handle(const std::array<char, 64>& handle,
                                             const Device* device = nullptr);

}  // namespace rz

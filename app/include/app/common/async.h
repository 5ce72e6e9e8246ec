// The studio's async layer: work runs as blocking steps on worker threads, bounded by time
// limits and cancel tokens, and hands its result back to a QObject's thread.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "app/common/cancel_token.h"
#include "app/common/errors.h"

namespace yarvel::app::common {

// Sleeps `seconds` on the monotonic clock; throws Cancelled when `token` is cancelled first.
void sleep(double seconds, const CancelToken& token);

// Whole milliseconds of a limit in seconds, the fraction dropped; a limit that is not finite or
// too large waits for as long as a clock can count.
std::chrono::milliseconds limitMilliseconds(double seconds);

// Races `operation` (run on the calling thread) against a timer on its own thread. When the
// timer wins it calls `onTimeout` (on the timer's thread: it must only cancel what the operation
// waits on) and, once the operation has returned, throws TimedOut whatever the operation did.
// When `caller` is cancelled first, `onTimeout` runs as well and Cancelled is thrown. An
// operation that ends first gives its value or its own failure, and `onTimeout` never runs.
void withTimeoutVoid(double seconds, const std::function<void()>& onTimeout,
                     const std::function<void()>& operation, const CancelToken* caller = nullptr);

template <class Operation>
auto withTimeout(double seconds, const std::function<void()>& onTimeout, Operation&& operation,
                 const CancelToken* caller = nullptr) -> decltype(operation()) {
  using Result = decltype(operation());
  if constexpr (std::is_void_v<Result>) {
    withTimeoutVoid(seconds, onTimeout, std::forward<Operation>(operation), caller);
  } else {
    std::optional<Result> result;
    withTimeoutVoid(
        seconds, onTimeout, [&] { result.emplace(operation()); }, caller);
    return std::move(*result);
  }
}

// Runs `work(token)` on a thread of its own and calls `done(exception or null)` on `context`'s
// thread when it ends, unless `context` is gone by then. The returned token cancels the work.
CancelToken runTask(QObject* context, std::function<void(const CancelToken&)> work,
                    std::function<void(std::exception_ptr)> done);

}  // namespace yarvel::app::common

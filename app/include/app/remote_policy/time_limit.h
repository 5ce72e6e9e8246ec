// The time limit of every wait on a policy server: the studio's withTimeout, whose expiry is
// reported as the ZeroMQ socket's time-out failure, the one every backend words for the user.
#pragma once

#include <functional>
#include <utility>

#include "app/common/async.h"
#include "app/remote_policy/errors.h"

namespace yarvel::app::remote_policy {

template <class Operation>
auto withTimeout(double seconds, const std::function<void()>& onTimeout, Operation&& operation,
                 const common::CancelToken* caller = nullptr) -> decltype(operation()) {
  try {
    return common::withTimeout(seconds, onTimeout, std::forward<Operation>(operation), caller);
  } catch (const common::TimedOut&) {
    throw ZmqFailure(ZmqFailure::Case::Timeout);
  }
}

}  // namespace yarvel::app::remote_policy

#include "app/common/cancel_token.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "app/common/errors.h"

namespace yarvel::app::common {

struct CancelToken::State {
  std::mutex lock;
  std::condition_variable changed;
  bool cancelled = false;
  int nextId = 1;
  std::map<int, std::function<void()>> actions;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::map<int, std::function<void()>> actions;
  {
    std::lock_guard guard(state_->lock);
    if (state_->cancelled) return;
    state_->cancelled = true;
    actions.swap(state_->actions);
  }
  state_->changed.notify_all();
  for (auto& [id, action] : actions) action();
}

bool CancelToken::cancelled() const {
  std::lock_guard guard(state_->lock);
  return state_->cancelled;
}

void CancelToken::throwIfCancelled() const {
  if (cancelled()) throw Cancelled();
}

int CancelToken::onCancel(std::function<void()> action) const {
  {
    std::lock_guard guard(state_->lock);
    if (!state_->cancelled) {
      const int id = state_->nextId++;
      state_->actions.emplace(id, std::move(action));
      return id;
    }
  }
  action();
  return 0;
}

void CancelToken::removeAction(int id) const {
  std::lock_guard guard(state_->lock);
  state_->actions.erase(id);
}

bool CancelToken::sleepFor(std::chrono::milliseconds duration) const {
  std::unique_lock guard(state_->lock);
  return !state_->changed.wait_for(guard, duration, [this] { return state_->cancelled; });
}

CancelAction::CancelAction(const CancelToken& token, std::function<void()> action)
    : token_(token), id_(token.onCancel(std::move(action))) {}

CancelAction::~CancelAction() { token_.removeAction(id_); }

}  // namespace yarvel::app::common

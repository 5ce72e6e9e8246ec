/*
 * Keeps sessions and review response ids by conversation key, and trims a session's history when a
 * turn ends. conversation_session hands out a shared Session; finish_session_turn is then given
 * the history from before the turn, works out what the turn added, and cuts from the front until
 * the rest fits the user-turn and byte limits. Cuts fall just before a user item, so old turns go
 * whole.
 */
#include "task_agent/conversation_store.h"

#include <algorithm>

#include "task_agent/constants.h"

namespace yarvel::engine::task_agent {
namespace {

std::size_t json_size(const Json& value) {
  if (value.is_object()) {
    if (value.empty()) return 2;
    // Two brackets plus a two-byte ", " between members; each key adds its quoted, ASCII-escaped
    // form and ": ". So {"a": 1} counts 2 + 3 + 2 + 1 = 8.
    std::size_t size = 2 + 2 * (value.size() - 1);
    for (auto it = value.begin(); it != value.end(); ++it)
      size += Json(it.key()).dump(-1, ' ', true).size() + 2 + json_size(*it);
    return size;
  }
  if (value.is_array()) {
    if (value.empty()) return 2;
    std::size_t size = 2 + 2 * (value.size() - 1);
    for (const auto& item : value) size += json_size(item);
    return size;
  }
  return value.dump(-1, ' ', true).size();
}

bool is_user_item(const Json& item) {
  if (!item.is_object()) return false;
  auto role = item.find("role");
  return role != item.end() && *role == "user";
}

}  // namespace

void Session::add_items(const std::vector<Json>& items) {
  items_.insert(items_.end(), items.begin(), items.end());
}

std::shared_ptr<Session> ConversationStore::conversation_session(const ConversationKey& key) {
  std::shared_ptr<Session> session;
  if (auto* existing = sessions_.find(key))
    session = *existing;
  else
    session = std::make_shared<Session>(key.conversation);
  // Runs for found sessions too. Whatever the map pushes out is closed here, even if a caller
  // still shares it.
  for (auto& evicted : sessions_.remember(key, session)) evicted->close();
  return session;
}

std::string ConversationStore::review_response(const ConversationKey& key) {
  auto* id = review_responses_.find(key);
  return id ? *id : std::string();
}

void ConversationStore::remember_review_response(const ConversationKey& key,
                                                 const std::string& response_id) {
  review_responses_.remember(key, response_id);
}

std::size_t history_json_size(const std::vector<Json>& items) {
  if (items.empty()) return 2;
  std::size_t size = 2 + 2 * (items.size() - 1);
  for (const auto& item : items) size += json_size(item);
  return size;
}

void finish_session_turn(Session& session, const std::vector<Json>& previous,
                         const std::vector<Json>& fallback, bool completed) {
  const std::vector<Json> items = session.get_items();
  // Items past the old history's length count as added by this turn; min guards against a session
  // that has become shorter.
  const std::size_t skip = std::min(previous.size(), items.size());
  const std::vector<Json> added(items.begin() + static_cast<std::ptrdiff_t>(skip), items.end());

  std::vector<Json> kept;
  // A failed, empty or oversized turn is replaced by the old history plus the caller's fallback
  // items.
  if (!completed || added.empty() || history_json_size(added) > HISTORY_BYTES) {
    kept = previous;
    kept.insert(kept.end(), fallback.begin(), fallback.end());
  } else {
    kept = items;
  }

  std::vector<std::size_t> users;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (is_user_item(kept[i])) users.push_back(i);
  // With five user items and a limit of three, users[2] becomes the first item kept.
  if (users.size() > kMaxUserTurns)
    kept.erase(kept.begin(),
               kept.begin() + static_cast<std::ptrdiff_t>(users[users.size() - kMaxUserTurns]));

  while (history_json_size(kept) > HISTORY_BYTES) {
    std::size_t next = 0;
    for (std::size_t i = 1; i < kept.size() && !next; ++i)
      if (is_user_item(kept[i])) next = i;
    // No later user item to cut at, so the last turn stays even above the limit.
    if (!next) break;
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(next));
  }

  if (kept != items) {
    session.clear_session();
    session.add_items(kept);
  }
}

}  // namespace yarvel::engine::task_agent

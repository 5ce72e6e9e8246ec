#pragma once
// Conversation memory: in-memory sessions per conversation key, the chained response ids of
// the review connection, and the bounds a session keeps after each turn. Used by one turn at a
// time (the module never runs two), so nothing here is locked.

#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace yarvel::engine::task_agent {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxConversations = 16;
inline constexpr std::size_t kMaxUserTurns = 8;

// (conversation, provider, base_url, model, SHA-256 of api_key as 32 raw bytes)
struct ConversationKey {
  std::string conversation, provider, base_url, model, key_digest;
  bool operator==(const ConversationKey&) const = default;
};

// The items of one conversation, kept in memory for the life of the process.
class Session {
 public:
  explicit Session(std::string session_id) : session_id_(std::move(session_id)) {}
  const std::string& session_id() const { return session_id_; }
  std::vector<Json> get_items() const { return items_; }
  void add_items(const std::vector<Json>& items);
  void clear_session() { items_.clear(); }
  void close() { items_.clear(); }

 private:
  std::string session_id_;
  std::vector<Json> items_;
};

// An insertion-ordered map from conversation key, least recently used first.
template <class Value>
class RecentMap {
 public:
  Value* find(const ConversationKey& key) {
    for (auto& [k, v] : entries_)
      if (k == key) return &v;
    return nullptr;
  }
  // Stores `value` under `key` as the most recent entry and returns the entry evicted to keep
  // at most MAX_CONVERSATIONS, if any.
  std::vector<Value> remember(const ConversationKey& key, Value value) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace_back(key, std::move(value));
    std::vector<Value> evicted;
    while (entries_.size() > kMaxConversations) {
      evicted.push_back(std::move(entries_.front().second));
      entries_.pop_front();
    }
    return evicted;
  }
  std::size_t size() const { return entries_.size(); }
  const std::list<std::pair<ConversationKey, Value>>& entries() const { return entries_; }

 private:
  std::list<std::pair<ConversationKey, Value>> entries_;
};

class ConversationStore {
 public:
  // The session of `key`, created on its first turn; the least recently used one beyond 16 is
  // closed and forgotten.
  std::shared_ptr<Session> conversation_session(const ConversationKey& key);
  // The last response id on the review connection, empty when none was remembered.
  std::string review_response(const ConversationKey& key);
  void remember_review_response(const ConversationKey& key, const std::string& response_id);

  const RecentMap<std::shared_ptr<Session>>& sessions() const { return sessions_; }
  const RecentMap<std::string>& review_responses() const { return review_responses_; }

 private:
  RecentMap<std::shared_ptr<Session>> sessions_;  // _sessions
  RecentMap<std::string> review_responses_;       // _review_responses
};

// Bounds what `session` keeps after a turn: the turn's own items when it completed and they fit
// HISTORY_BYTES, else `previous` and `fallback`; then at most the last 8 user turns and at most
// HISTORY_BYTES of JSON text (a single remaining user turn is kept whole).
void finish_session_turn(Session& session, const std::vector<Json>& previous,
                         const std::vector<Json>& fallback, bool completed);

// Bytes of the list's JSON text as the interpreter's serialiser writes it by default
// (", " and ": " separators, non-ASCII escaped).
std::size_t history_json_size(const std::vector<Json>& items);

}  // namespace yarvel::engine::task_agent

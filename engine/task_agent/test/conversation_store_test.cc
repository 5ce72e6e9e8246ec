/*
 * Tests how conversation history is measured, kept and trimmed: the size of a list as JSON text,
 * the limit of sixteen sessions and review responses, and what finish_session_turn leaves behind.
 * Small helpers build keys and messages, and item_of_size pads an answer so that a byte limit can
 * be hit exactly. The FinishSessionTurn tests fill a fresh Session, finish the turn and compare
 * the whole item list.
 */
#include "task_agent/conversation_store.h"

#include <gtest/gtest.h>

#include "task_agent/constants.h"

namespace yarvel::engine::task_agent {
namespace {

ConversationKey key(int n) { return {"c" + std::to_string(n), "openai", "b", "m", "d"}; }
Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
Json answer(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }

// An item whose JSON text makes a list of it exactly `bytes` long.
Json item_of_size(std::size_t bytes) {
  Json item = answer("");
  // The size with empty content, to which each 'x' adds one byte. bytes must not be below it, or
  // the unsigned subtraction wraps.
  const std::size_t base = history_json_size({item});
  item["content"] = std::string(bytes - base, 'x');
  return item;
}

TEST(HistoryJsonSize, MatchesTheInterpretersDefaultSerialiser) {
  // json.dumps([{"role": "user", "content": "h\u00e9"}, [1, 2], {}])
  const std::vector<Json> items = {user("h\u00e9"), Json::array({1, 2}), Json::object()};
  EXPECT_EQ(history_json_size(items),
            std::string(R"([{"role": "user", "content": "h\u00e9"}, [1, 2], {}])").size());
}

TEST(ConversationStore, SessionsAreKeptForTheSixteenMostRecentConversations) {
  ConversationStore store;
  auto first = store.conversation_session(key(0));
  first->add_items({user("remembered")});
  for (int i = 1; i < 16; ++i) store.conversation_session(key(i));
  EXPECT_EQ(store.conversation_session(key(0)), first);  // used again: now the most recent
  store.conversation_session(key(16));                   // evicts key(1), not key(0)
  EXPECT_EQ(store.sessions().size(), 16u);
  // The order is now 2 to 15, then 0, then 16.
  EXPECT_EQ(store.sessions().entries().front().first, key(2));
  EXPECT_EQ(store.sessions().entries().back().first, key(16));
  EXPECT_EQ(store.conversation_session(key(0))->get_items().size(), 1u);
  // Asking for an evicted key creates a new, empty session.
  EXPECT_TRUE(store.conversation_session(key(1))->get_items().empty());
}

TEST(ConversationStore, ReviewResponsesReplaceAndEvict) {
  ConversationStore store;
  for (int i = 0; i < 16; ++i) store.remember_review_response(key(i), "r" + std::to_string(i));
  // Rewriting key(0) moves it to the back without adding an entry, so key(99) pushes out key(1).
  store.remember_review_response(key(0), "newer");
  EXPECT_EQ(store.review_responses().size(), 16u);
  EXPECT_EQ(store.review_responses().entries().back().first, key(0));
  store.remember_review_response(key(99), "x");
  EXPECT_EQ(store.review_response(key(1)), "");
  EXPECT_EQ(store.review_response(key(0)), "newer");
}

// previous is the history before the turn, added what the turn put in, and fallback the compact
// record that may replace added.
struct FinishCase {
  const char* name;
  std::vector<Json> previous, added, fallback;
  bool completed;
  std::vector<Json> expected;
};

TEST(FinishSessionTurn, KeepsTheTurnOrItsCompactRecordWithinBounds) {
  const std::vector<Json> compact = {user("p"), answer("fallback")};
  std::vector<Json> nine_turns;
  for (int i = 0; i < 9; ++i) {
    nine_turns.push_back(user("q" + std::to_string(i)));
    nine_turns.push_back(answer("a" + std::to_string(i)));
  }
  // Two such items in one list come to at most HISTORY_BYTES, as the shared brackets make room for
  // the separator; any further message goes over.
  const Json half = item_of_size(HISTORY_BYTES / 2);
  const FinishCase cases[] = {
      {"completed turn kept",
       {user("old"), answer("x")},
       {user("new"), answer("y")},
       compact,
       true,
       {user("old"), answer("x"), user("new"), answer("y")}},
      {"failed turn compacted",
       {user("old")},
       {user("new"), answer("partial")},
       compact,
       false,
       {user("old"), user("p"), answer("fallback")}},
      {"nothing added",
       {user("old")},
       {},
       compact,
       true,
       {user("old"), user("p"), answer("fallback")}},
      {"nine user turns keep the last eight",
       {},
       nine_turns,
       compact,
       true,
       std::vector<Json>(nine_turns.begin() + 2, nine_turns.end())},
      {"oversized history drops the oldest turn",
       {user("a"), half},
       {user("b"), half},
       compact,
       true,
       {user("b"), half}},
      {"one oversized user turn stays whole",
       {user("a"), half},
       {half},
       compact,
       true,
       {user("a"), half, half}},
      {"leading non-user items go first",
       {answer("orphan"), half, half},
       {user("b")},
       compact,
       true,
       {user("b")}},
  };
  for (const auto& c : cases) {
    Session session("c");
    session.add_items(c.previous);
    // The session holds both parts, as after a real run, while previous is also passed on its own
    // to mark where the turn began.
    session.add_items(c.added);
    finish_session_turn(session, c.previous, c.fallback, c.completed);
    EXPECT_TRUE(session.get_items() == c.expected) << c.name;
  }
}

TEST(FinishSessionTurn, AddedItemsAtExactlyTheBoundAreKept) {
  const std::vector<Json> compact = {user("p"), answer("fallback")};
  for (std::size_t extra : {0u, 1u}) {
    // Joining two one-item lists saves a pair of brackets and adds a two-character separator, so
    // the sizes simply add up to HISTORY_BYTES + extra.
    const std::vector<Json> added = {
        user("q"), item_of_size(HISTORY_BYTES - history_json_size({user("q")}) + extra)};
    ASSERT_EQ(history_json_size(added), HISTORY_BYTES + extra);
    Session session("c");
    session.add_items(added);
    finish_session_turn(session, {}, compact, true);
    // At the bound the added items stay; one byte more and the compact pair takes their place.
    EXPECT_TRUE(session.get_items() == (extra ? compact : added)) << extra;
  }
}

}  // namespace
}  // namespace yarvel::engine::task_agent

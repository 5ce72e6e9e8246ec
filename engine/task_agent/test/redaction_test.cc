/*
 * Checks how diagnostic_value masks and shortens JSON, and how diagnostic_image reduces an image
 * reference to a small summary. Calls to diagnostic_value give the value, a secret to mask, the
 * name of the field holding it and the nesting depth, of which the last three may be left out. The
 * tests go from rules chosen by field name, through limits on depth, width and length, to patterns
 * inside text. They share no state, so their order does not matter.
 */
#include "task_agent/redaction.h"

#include <gtest/gtest.h>

namespace yarvel::engine::task_agent {
namespace {

Json object_of(int members) {
  Json out = Json::object();
  for (int i = 0; i < members; ++i) out["k" + std::to_string(i)] = i;
  return out;
}

TEST(DiagnosticValue, PrivateFieldsAreRedactedWhateverTheValue) {
  // Harmless names such as keyboard and max_output_tokens are expected to be masked too, since
  // containing a private word is enough, in either case.
  for (const char* field : {"api_key", "Authorization", "login_cookie", "max_output_tokens",
                            "keyboard", "PASSWORD", "image_base64"}) {
    EXPECT_EQ(diagnostic_value("x", "", field), "[redacted]") << field;
    EXPECT_EQ(diagnostic_value(Json{{"a", 1}}, "", field), "[redacted]") << field;
    // Depth 9 is past the limit, yet the result is the redaction mark, so the field name must be
    // checked before the depth.
    EXPECT_EQ(diagnostic_value(Json::array({1}), "", field, 9), "[redacted]") << field;
  }
  EXPECT_EQ(diagnostic_value(Json{{"nested", {{"token", "t"}}}}),
            (Json{{"nested", {{"token", "[redacted]"}}}}));
}

TEST(DiagnosticValue, DepthLimit) {
  EXPECT_EQ(diagnostic_value(5, "", "", 7), 5);
  EXPECT_EQ(diagnostic_value(5, "", "", 8), "[depth limit]");
  Json deep = 1;
  // Nine arrays wrap the number. The outermost is at depth 0, so eight steps inward reach the
  // ninth array at depth 8, which the marker has replaced.
  for (int i = 0; i < 9; ++i) deep = Json::array({deep});
  Json cut = diagnostic_value(deep);
  for (int i = 0; i < 8; ++i) cut = cut.at(0);
  EXPECT_EQ(cut, "[depth limit]");
}

TEST(DiagnosticValue, WideMappingsAndListsAreCutWithMarkers) {
  const Json wide = diagnostic_value(object_of(65));
  // 64 members are kept and the marker takes the 65th place, with the number left out, 1, as its
  // value.
  EXPECT_EQ(wide.size(), 65u);
  EXPECT_EQ(wide.back(), 1);
  // An underscore sorts before "k", so the marker is last only while Json keeps insertion order.
  EXPECT_EQ(std::prev(wide.end()).key(), "_omitted_fields");
  EXPECT_FALSE(diagnostic_value(object_of(64)).contains("_omitted_fields"));

  Json list = Json::array();
  for (int i = 0; i < 49; ++i) list.push_back(i);
  const Json cut = diagnostic_value(list);
  // 48 items stay and the marker object makes 49, so the cut list is as long as the input.
  ASSERT_EQ(cut.size(), 49u);
  EXPECT_EQ(cut.back(), (Json{{"_omitted_items", 1}}));
  list.erase(list.size() - 1);
  EXPECT_EQ(diagnostic_value(list), list);
}

TEST(DiagnosticValue, LongKeysAreCutAndLaterDuplicatesWin) {
  // Keys are cut to 96 characters, which makes the two long ones equal; the result has two
  // members, and the stem holds 3, not 1.
  const std::string stem(96, 'a');
  const Json out = diagnostic_value(Json{{stem + "x", 1}, {"b", 2}, {stem + "y", 3}});
  EXPECT_EQ(out, (Json{{stem, 3}, {"b", 2}}));
  EXPECT_EQ(out.begin().key(), stem);  // keeps the first position
}

TEST(DiagnosticValue, TextsAreCutAfterReplacement) {
  EXPECT_EQ(diagnostic_value(std::string(768, 'x')), std::string(768, 'x'));
  // The mark comes on top of the 768 characters kept, so the result is 780 long.
  EXPECT_EQ(diagnostic_value(std::string(769, 'x')), std::string(768, 'x') + " [truncated]");
  // Characters, not bytes: 768 two-byte letters stay whole.
  std::string accents;
  for (int i = 0; i < 768; ++i) accents += "\u00e9";
  EXPECT_EQ(diagnostic_value(accents), accents);
  // An address across the cut is replaced whole before the text is cut.
  const std::string crossing =
      std::string(750, 'x') + " https://example.com/" + std::string(40, 'p');
  // The input has 811 characters, but replacing the address leaves 764, so no truncation mark may
  // appear.
  EXPECT_EQ(diagnostic_value(crossing), std::string(750, 'x') + " [url omitted]");
}

TEST(DiagnosticValue, FreeTextFieldsBecomeLengthAndDigest) {
  const Json summary = diagnostic_value("h\u00e9", "", "Prompt");
  // The letter é takes two bytes in UTF-8, so chars is 2 although the digest covers three bytes.
  EXPECT_EQ(summary, (Json{{"chars", 2}, {"sha256", sha256_hex("h\u00e9")}}));
  // Free-text names must match whole, unlike private ones, so "prompts" leaves the text readable.
  EXPECT_EQ(diagnostic_value("plain", "", "prompts"), "plain");
  // List items inherit the field name of their list.
  EXPECT_EQ(diagnostic_value(Json::array({"a"}), "", "text").at(0).at("chars"), 1);
}

TEST(DiagnosticValue, TextPatterns) {
  struct Case {
    std::string in, secret, out;
  };
  // Bearer is matched in that exact case and needs a token after it, while addresses and data:
  // match in any case. The sk- pattern needs a word boundary before it, but data: does not, hence
  // the odd "meta" result.
  const Case cases[] = {
      {"Authorization: Bearer abc.def", "", "Authorization: [redacted]"},
      {"Authorization: bearer abc.def", "", "Authorization: bearer abc.def"},
      {"Bearer   ", "", "Bearer   "},
      {"key sk-proj_AB-12 end", "", "key [redacted] end"},
      {"ask-me", "", "ask-me"},
      {"jwt eyJhbGciOiJIUzI1NiIsInR5cCI6 done", "", "jwt [redacted] done"},
      {"short eyJabc", "", "short eyJabc"},
      {"see https://example.com/a?b=c now", "", "see [url omitted] now"},
      {"see HTTP://EXAMPLE.com now", "", "see [url omitted] now"},
      {"'http://x' and \"https://y\"", "", "'[url omitted]' and \"[url omitted]\""},
      {"img data:image/png;base64,AAAA end", "", "img [image data omitted] end"},
      {"metadata:abc", "", "meta[image data omitted]"},
      {"DATA:text/plain,hi", "", "[image data omitted]"},
      {"k=mysecret and mysecret", "mysecret", "k=[redacted] and [redacted]"},
      {"\u00e9sk-abc", "", "\u00e9sk-abc"},  // no word boundary after a Unicode letter
      {"\u3000Bearer\u3000tok", "", "\u3000[redacted]"},
  };
  // The field name "note" is neither private nor free text, so the text patterns alone decide the
  // result.
  for (const auto& c : cases) EXPECT_EQ(diagnostic_value(c.in, c.secret, "note"), c.out) << c.in;
}

TEST(DiagnosticValue, ScalarsAndBytes) {
  EXPECT_EQ(diagnostic_value(nullptr), nullptr);
  EXPECT_EQ(diagnostic_value(true), true);
  EXPECT_EQ(diagnostic_value(2.5), 2.5);
  EXPECT_EQ(diagnostic_value(Json::binary({1, 2})), "bytes");
  // These bytes are not valid UTF-8, and the call must throw rather than pass them on.
  EXPECT_THROW(diagnostic_value(std::string("\xff\xfe")), std::exception);
}

TEST(DiagnosticImage, Summaries) {
  struct Case {
    Json image;
    Json summary;
  };
  // Expected for anything without the lower-case data:image/ start, including null and an
  // upper-case DATA: address.
  const Json embedded_false = {{"embedded", false}};
  // Expected when the start matches but the rest is not strict base64: no comma, a space inside,
  // short padding, or data after the padding.
  const Json invalid = {{"embedded", true}, {"invalid_encoding", true}};
  const Case cases[] = {
      {"https://example.com/a.png", embedded_false},
      {nullptr, embedded_false},
      {"DATA:image/png;base64,AAAA", embedded_false},
      {"data:image/png;base64,YWJj",
       {{"embedded", true}, {"bytes", 3}, {"sha256", sha256_hex("abc")}}},
      {"data:image/png;base64,", {{"embedded", true}, {"bytes", 0}, {"sha256", sha256_hex("")}}},
      {"data:image/png;base64,YQ==",
       {{"embedded", true}, {"bytes", 1}, {"sha256", sha256_hex("a")}}},
      {"data:image/png;base64YWJj", invalid},
      {"data:image/png;base64,YW Jj", invalid},
      {"data:image/png;base64,YQ=", invalid},
      {"data:image/png;base64,YQ==YWJj", invalid},
      {"data:image/svg+xml,<svg/>", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic_image(c.image), c.summary) << c.image.dump();
}

}  // namespace
}  // namespace yarvel::engine::task_agent

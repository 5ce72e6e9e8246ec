/*
 * Tests how rows of a custom frequency get their owning articulation and how custom attributes
 * reach the finalized model. A shared fixture builds two articulations and a frequency with value,
 * owner and label attributes; tests add rows, set the resolver's answer, and then resolve directly
 * or through finalize. Failures are compared by their full message. The last test uses a plain
 * builder to check row counts and filling with defaults.
 */
#include <gtest/gtest.h>

#include <functional>

#include "rirura/sim/model_builder.h"
#include "rirura/sim/warnings.h"
#include "rirura/test/builder_fixture.h"

namespace rirura {
namespace {

using Values = std::vector<AttributeValue>;

// The second argument marks the number as an integer. Without it the same value counts as
// non-integer, which the refusal test uses with 1.0.
AttributeValue integer(int64_t v) { return AttributeValue::number(double(v), true); }

Values integers(std::vector<int64_t> values) {
  Values out;
  for (int64_t v : values) out.push_back(integer(v));
  return out;
}

// Reads the owners back as stored, so the length also shows how many rows have been written.
std::vector<int64_t> stored(const CustomAttribute& a) {
  std::vector<int64_t> out;
  for (const AttributeValue& v : a.dense_values) out.push_back(int64_t(v.numbers.at(0)));
  return out;
}

std::string refusal(const std::function<void()>& call) { return test::refusal<rz::Error>(call); }

// Two single-joint articulations and a custom frequency "test:row" whose owner attribute is
// filled by `answer` (the resolver counts its calls); `value` adds rows.
struct OwnedRows {
  ModelBuilder b;
  // Returned as it stands, whatever the builder holds, so a test must give one entry for every
  // row, old rows included.
  Values answer;
  int calls = 0;
  // The resolver gets only the raw pointer; this member keeps the pointee alive as long as the
  // fixture.
  std::shared_ptr<int> identity = std::make_shared<int>(0);

  // The defaults describe a valid owner attribute. Each parameter lets a test spoil one property
  // and leave the others right.
  explicit OwnedRows(bool with_resolver = true,
                     const rz::DType* owner_dtype = &rz::dtype_of<int32_t>(),
                     AttributeAssignment owner_assignment = AttributeAssignment::MODEL,
                     std::optional<Frequency> owner_references = AttributeFrequency::ARTICULATION) {
    // One free joint per body, so joint a forms articulation a. That makes 0 and 1 the valid
    // owners, next to -1 for none.
    for (int a = 0; a < 2; ++a) {
      const int body = test::add_body(b, test::at(0, 0, 0), 1.0f, test::diagonal(1, 1, 1));
      test::add_joint(b, JointType::FREE, -1, body);
      test::add_articulation(b, a);
    }
    OwnerResolver resolver;
    if (with_resolver) {
      resolver.identity = identity.get();
      // Captures this, so the fixture must stay where it was built: the resolver of a copy would
      // still count and answer through the original object.
      resolver.call = [this](const ModelBuilder&) {
        ++calls;
        return answer;
      };
    }
    // Owner and label attributes are named here before they are registered below.
    b.add_custom_frequency(CustomFrequency("row", "test", {}, {}, "test:row_articulation", resolver,
                                           "test:row_label"));
    b.add_custom_attribute(CustomAttribute("row_value", &rz::dtype_of<float>(),
                                           std::string("test:row"), AttributeAssignment::MODEL,
                                           "test"));
    b.add_custom_attribute(CustomAttribute("row_articulation", owner_dtype, std::string("test:row"),
                                           owner_assignment, "test", owner_references,
                                           integer(-1)));
    b.add_custom_attribute(CustomAttribute("row_label", nullptr, std::string("test:row"),
                                           AttributeAssignment::MODEL, "test"));
  }
  // Fills only the value attribute; owners and labels stay unset until something resolves or
  // assigns them.
  void rows(int n) {
    for (int i = 0; i < n; ++i)
      b.add_custom_values({{"test:row_value", AttributeValue::number(i)}});
  }
  CustomAttribute& owners() { return b.custom_attribute("test:row_articulation"); }
};

TEST(CustomFrequencyOwners, ResolvesOnlyNewRows) {
  OwnedRows f;
  f.rows(3);
  f.answer = integers({0, -1, 1});
  f.b._resolve_custom_frequency_articulation_owners();
  EXPECT_EQ(stored(f.owners()), (std::vector<int64_t>{0, -1, 1}));
  EXPECT_EQ(f.b._custom_frequency_owner_resolved_counts.at("test:row"), 3);
  f.b._resolve_custom_frequency_articulation_owners();
  EXPECT_EQ(f.calls, 1);  // nothing new: the resolver is not asked
  f.rows(2);
  // The resolver answers for all five rows, but only rows 3 and 4 are taken. Rows 0 and 1 keep 0
  // and -1 although the new answer says 1 for both.
  f.answer = integers({1, 1, 1, 1, 0});
  f.b._resolve_custom_frequency_articulation_owners();
  EXPECT_EQ(stored(f.owners()), (std::vector<int64_t>{0, -1, 1, 1, 0}));
}

TEST(CustomFrequencyOwners, RefusesBadAnswers) {
  const std::string prefix = "Articulation owner resolver for custom frequency 'test:row' ";
  struct Case {
    Values answer;
    std::string message;
  };
  // With two articulations the valid range is -1 to 1, so 2 and -2 are the nearest bad values on
  // either side.
  const std::vector<Case> cases = {
      {integers({0, 1}), prefix + "returned 2 values, expected 3"},
      {integers({0, 2, 1}), prefix + "returned invalid articulation index 2 at row 1"},
      {integers({0, 1, -2}), prefix + "returned invalid articulation index -2 at row 2"},
      {{integer(0), AttributeValue::number(1.0), integer(1)},
       prefix + "returned non-integer value 1.0 at row 1"},
  };
  for (const Case& c : cases) {
    OwnedRows f;
    f.rows(3);
    // A marker stored beforehand: finding it alone afterwards shows that the answer is checked in
    // full before any row is written.
    f.owners().assign(0, integer(7));
    f.answer = c.answer;
    EXPECT_EQ(refusal([&] { f.b._resolve_custom_frequency_articulation_owners(); }), c.message);
    EXPECT_EQ(stored(f.owners()), (std::vector<int64_t>{7}));  // unchanged
  }
  OwnedRows merged;
  merged.rows(3);
  // Pretends that two rows were already resolved while the attribute holds a single owner.
  // Resolved rows must be kept, so a missing one is refused rather than filled in from the
  // resolver.
  merged.b._custom_frequency_owner_resolved_counts["test:row"] = 2;
  merged.owners().clear_values();
  merged.owners().assign(0, integer(0));
  merged.answer = integers({0, 0, 0});
  EXPECT_EQ(refusal([&] { merged.b._resolve_custom_frequency_articulation_owners(); }),
            "Articulation owner attribute 'test:row_articulation' has 1 values but 2 merged rows "
            "must be preserved");
  // More resolved rows than rows in total is refused as well.
  merged.b._custom_frequency_owner_resolved_counts["test:row"] = 4;
  EXPECT_EQ(refusal([&] { merged.b._resolve_custom_frequency_articulation_owners(); }),
            "Custom frequency 'test:row' has 3 rows but tracks 4 resolved owner rows");
}

TEST(CustomFrequencyOwners, FinalizedModelCarriesOwnersAndLabels) {
  OwnedRows f;
  f.rows(3);
  f.answer = integers({1, -1, 0});
  // No explicit resolve call comes before this: finalize asks the resolver itself.
  Model m = f.b.finalize();
  ASSERT_TRUE(m.custom_frequency_articulation.count("test:row"));
  const rz::array_base owners = m.custom_frequency_articulation.at("test:row");
  EXPECT_EQ(rz::array<int32_t>(owners).numpy(), (std::vector<int32_t>{1, -1, 0}));
  // The model's own owner array, not a copy.
  EXPECT_EQ(owners.ptr(), m.attribute("test:row_articulation").ptr());
  EXPECT_EQ(m.custom_frequency_label_attributes.at("test:row"), "test:row_label");
  // The label attribute itself is on the model as texts, unset rows empty.
  ASSERT_NE(m.text_attribute("test:row_label"), nullptr);
  EXPECT_EQ(*m.text_attribute("test:row_label"), (std::vector<std::string>{"", "", ""}));

  // A frequency without rows still gets its entry in the model, as an array of length zero.
  OwnedRows empty;
  Model none = empty.b.finalize();
  EXPECT_EQ(none.custom_frequency_articulation.at("test:row").size(), 0);
}

TEST(CustomFrequencyOwners, FinalizeRefusesUnfitOwnerAttributes) {
  const std::string owner = "Articulation owner attribute 'test:row_articulation' ";
  struct Case {
    // A factory instead of a ready object, because the fixture is tied to its address and each
    // case needs a fresh one.
    std::function<std::unique_ptr<OwnedRows>()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { return std::make_unique<OwnedRows>(true, &rz::dtype_of<float>()); },
       owner + "must use an integer dtype"},
      {[] {
         return std::make_unique<OwnedRows>(true, &rz::dtype_of<int32_t>(),
                                            AttributeAssignment::STATE);
       },
       owner + "must be assigned to Model"},
      {[] {
         return std::make_unique<OwnedRows>(true, &rz::dtype_of<int32_t>(),
                                            AttributeAssignment::MODEL, AttributeFrequency::BODY);
       },
       owner + "must declare references='articulation'"},
      // Without a resolver the stored owners are checked as they stand: the lowest bad row.
      {[] {
         auto f = std::make_unique<OwnedRows>(false);
         // Rows 1 and 2 are both out of range, and the message must name row 1.
         f->rows(3);
         f->owners().assign(1, integer(2));
         f->owners().assign(2, integer(-2));
         return f;
       },
       owner + "contains invalid articulation index 2 at row 1"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<OwnedRows> f = c.make();
    // The first three cases start without rows. They get two rows with valid owners, so that only
    // the attribute's declaration is left to refuse; the last case has its own rows already.
    if (f->b._custom_frequency_counts.at("test:row") == 0) {
      f->rows(2);
      f->answer = integers({0, 1});
    }
    EXPECT_EQ(refusal([&] { f->b.finalize(); }), c.message);
  }
}

// No rows are added explicitly: the frequency's count comes from its longest attribute, 5 values
// against 3. The shorter one is padded with its default of 7, and only that one causes a warning.
TEST(CustomAttributesAtFinalize, CountsWarningsAndArrays) {
  ModelBuilder b;
  const int body = test::add_body(b, test::at(0, 0, 0), 1.0f, test::diagonal(1, 1, 1));
  test::add_joint(b, JointType::FREE, -1, body);
  test::add_articulation(b, 0);
  b.add_custom_frequency(CustomFrequency("f", "test"));
  b.add_custom_attribute(CustomAttribute("short", &rz::dtype_of<float>(), std::string("test:f"),
                                         AttributeAssignment::MODEL, "test", std::nullopt,
                                         AttributeValue::number(7.0)));
  b.add_custom_attribute(CustomAttribute("long", &rz::dtype_of<float>(), std::string("test:f"),
                                         AttributeAssignment::MODEL, "test"));
  b.add_custom_attribute(
      CustomAttribute("stiffness", &rz::dtype_of<float>(), AttributeFrequency::BODY));
  for (int i = 0; i < 3; ++i) b.custom_attribute("test:short").assign(i, integer(i));
  for (int i = 0; i < 5; ++i) b.custom_attribute("test:long").assign(i, integer(i));
  b.custom_attribute("stiffness").assign(0, AttributeValue::number(2.5));
  std::vector<std::string> warnings;
  set_warning_sink(
      [&](WarningCategory, const std::string& text, int) { warnings.push_back(text); });
  const Model m = b.finalize();
  // The sink refers to the local list, so it is removed as soon as finalize is done.
  set_warning_sink(nullptr);
  EXPECT_EQ(m.custom_frequency_counts.at("test:f"), 5);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Custom attribute 'test:short' has 3 values but frequency 'test:f' expects 5. Missing "
            "values will be filled with defaults.");
  EXPECT_EQ(rz::array<float>(m.attribute("test:short")).numpy(),
            (std::vector<float>{0, 1, 2, 7, 7}));
  // The attribute belongs to the body frequency, so its length is the single body and not the five
  // custom rows.
  EXPECT_EQ(rz::array<float>(m.attribute("stiffness")).numpy(), (std::vector<float>{2.5f}));
}

}  // namespace
}  // namespace rirura

/*
 * Checks the two pure functions behind the theme following, with no bus, portal or display. A
 * parameterised table covers how a scheme value combines with the starting setting, and hand-built
 * GVariants cover which shapes of answer are accepted. The asynchronous class itself is not
 * exercised here.
 */
#include "desktop/web_window_theme.h"

#include <gtest/gtest.h>

namespace {

using desktop::ColorSchemeValue;
using desktop::PreferDarkFor;

struct PreferCase {
  uint32_t scheme;
  bool own;
  bool want;
};

class PreferDark : public ::testing::TestWithParam<PreferCase> {};

TEST_P(PreferDark, FollowsThePortalAndKeepsItsOwnWithoutAPreference) {
  const PreferCase c = GetParam();
  EXPECT_EQ(PreferDarkFor(c.scheme, c.own), c.want) << c.scheme << " own " << c.own;
}

INSTANTIATE_TEST_SUITE_P(Schemes, PreferDark,
                         ::testing::Values(PreferCase{1, false, true}, PreferCase{1, true, true},
                                           PreferCase{2, true, false}, PreferCase{2, false, false},
                                           PreferCase{0, true, true}, PreferCase{0, false, false},
                                           // values the portal does not define
                                           PreferCase{3, true, true}, PreferCase{3, false, false},
                                           PreferCase{0xffffffffu, false, false}));

// Owns a GVariant built for one case (sinking its floating reference).
struct Owned {
  // The temporary lives until the end of the full expression, so `.v` stays valid while
  // ColorSchemeValue runs. That function takes and drops its own reference, which leaves this one
  // to the destructor.
  explicit Owned(GVariant* v) : v(v ? g_variant_ref_sink(v) : nullptr) {}
  ~Owned() {
    if (v) g_variant_unref(v);
  }
  GVariant* v;
};

TEST(ColorSchemeValue, ReadsAUint32InUpToTwoVariants) {
  EXPECT_EQ(ColorSchemeValue(Owned(g_variant_new_uint32(1)).v), 1u);
  EXPECT_EQ(ColorSchemeValue(Owned(g_variant_new_variant(g_variant_new_uint32(2))).v), 2u);
  EXPECT_EQ(ColorSchemeValue(
                Owned(g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(0)))).v),
            0u);
}

TEST(ColorSchemeValue, RefusesAnythingElse) {
  EXPECT_EQ(ColorSchemeValue(nullptr), std::nullopt);
  // The type has to match exactly: a signed 1 is refused although its number would fit.
  EXPECT_EQ(ColorSchemeValue(Owned(g_variant_new_int32(1)).v), std::nullopt);
  EXPECT_EQ(ColorSchemeValue(Owned(g_variant_new_string("prefer-dark")).v), std::nullopt);
  EXPECT_EQ(ColorSchemeValue(Owned(g_variant_new_boolean(TRUE)).v), std::nullopt);
  // A tuple is not a variant, so the loop does not open it.
  EXPECT_EQ(ColorSchemeValue(Owned(g_variant_new("(u)", 1u)).v), std::nullopt);
  // Two passes leave <uint32 1>, still a variant, so the final uint32 check fails.
  EXPECT_EQ(ColorSchemeValue(Owned(g_variant_new_variant(g_variant_new_variant(
                                       g_variant_new_variant(g_variant_new_uint32(1)))))
                                 .v),
            std::nullopt)
      << "three variants deep is not a portal's answer";
}

}  // namespace

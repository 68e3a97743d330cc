/*
 * Checks policy decisions together with the layer blamed for each refusal. Table rows give the
 * server layers as raw strings, so they pass through FromServerLayers and its filtering before
 * Resolve and RefusingLayer are asked about "grep". The second test looks at which layers exist
 * after that filtering.
 */
#include "permissions/policy.h"

#include <gtest/gtest.h>

namespace permissions {
namespace {

using Layer = std::map<std::string, std::string>;
constexpr auto A = PolicyDecision::Allow;
constexpr auto D = PolicyDecision::Deny;
constexpr auto N = PolicyDecision::None;

struct Case {
  const char* name;
  Layer server, owner, run;
  // Already in decision form, since the device layer does not come through FromServerLayers.
  std::optional<PolicyLayer> local;
  PolicyDecision want;
  std::string_view layer;  // RefusingLayer's answer
};

TEST(ResolveTest, Table) {
  const Layer allow{{"grep", "allow"}};
  const Layer deny{{"grep", "deny"}};
  // A layer that lists only another tool is silent about "grep". In "deny wins even alone" the
  // blame falls on run_snapshot, although server_agent comes first and is silent, because denials
  // are searched for first.
  const Case cases[] = {
      {"three server layers allow", allow, allow, allow, std::nullopt, A, ""},
      {"run layer silent", allow, allow, {{"read_file", "allow"}}, std::nullopt, N, "run_snapshot"},
      {"run layer absent", allow, allow, {}, std::nullopt, N, "run_snapshot"},
      {"one server layer denies", allow, deny, allow, std::nullopt, D, "owner_allowance"},
      {"deny wins even alone", {}, {}, deny, std::nullopt, D, "run_snapshot"},
      {"capitalised Allow counts as nothing",
       allow,
       {{"grep", "Allow"}},
       allow,
       std::nullopt,
       N,
       "owner_allowance"},
      {"unknown value counts as nothing",
       allow,
       allow,
       {{"grep", "maybe"}},
       std::nullopt,
       N,
       "run_snapshot"},
      {"no snapshot at all", {}, {}, {}, std::nullopt, N, "server_agent"},
      {"device denies", allow, allow, allow, PolicyLayer{{"grep", D}}, D, "local_device"},
      {"device silent", allow, allow, allow, PolicyLayer{{"list_dir", D}}, A, ""},
      {"device allows", allow, allow, allow, PolicyLayer{{"grep", A}}, A, ""},
      {"device allow alone is not enough", {}, {}, {}, PolicyLayer{{"grep", A}}, N, "server_agent"},
  };
  for (const auto& c : cases) {
    PolicySet set = PolicySet::FromServerLayers(c.server, c.owner, c.run);
    // Set after the conversion, which leaves the device layer absent.
    set.LocalDevice = c.local;
    EXPECT_EQ(set.Resolve("grep"), c.want) << c.name;
    EXPECT_EQ(set.RefusingLayer("grep"), c.layer) << c.name;
  }
}

TEST(ResolveTest, EmptyLayersStayAbsent) {
  PolicySet set = PolicySet::FromServerLayers({}, {{"grep", "Allow"}}, {{"grep", "deny"}});
  EXPECT_FALSE(set.ServerAgent);
  // The sole entry, "Allow", is dropped for its capital letter, and the layer left empty becomes
  // absent.
  EXPECT_FALSE(set.OwnerAllowance);
  ASSERT_TRUE(set.RunSnapshot);
  EXPECT_FALSE(set.LocalDevice);
  // With no layers at all the result is no decision, not an allow.
  EXPECT_EQ(PolicySet{}.Resolve("grep"), N);
}

}  // namespace
}  // namespace permissions

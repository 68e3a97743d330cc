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
  std::optional<PolicyLayer> local;
  PolicyDecision want;
};

TEST(ResolveTest, Table) {
  const Layer allow{{"grep", "allow"}};
  const Layer deny{{"grep", "deny"}};
  const Case cases[] = {
      {"three server layers allow", allow, allow, allow, std::nullopt, A},
      {"run layer silent", allow, allow, {{"read_file", "allow"}}, std::nullopt, N},
      {"run layer absent", allow, allow, {}, std::nullopt, N},
      {"one server layer denies", allow, deny, allow, std::nullopt, D},
      {"deny wins even alone", {}, {}, deny, std::nullopt, D},
      {"capitalised Allow counts as nothing", allow, {{"grep", "Allow"}}, allow, std::nullopt, N},
      {"unknown value counts as nothing", allow, allow, {{"grep", "maybe"}}, std::nullopt, N},
      {"no snapshot at all", {}, {}, {}, std::nullopt, N},
      {"device denies", allow, allow, allow, PolicyLayer{{"grep", D}}, D},
      {"device silent", allow, allow, allow, PolicyLayer{{"list_dir", D}}, A},
      {"device allows", allow, allow, allow, PolicyLayer{{"grep", A}}, A},
      {"device allow alone is not enough", {}, {}, {}, PolicyLayer{{"grep", A}}, N},
  };
  for (const auto& c : cases) {
    PolicySet set = PolicySet::FromServerLayers(c.server, c.owner, c.run);
    set.LocalDevice = c.local;
    EXPECT_EQ(set.Resolve("grep"), c.want) << c.name;
  }
}

TEST(ResolveTest, EmptyLayersStayAbsent) {
  PolicySet set = PolicySet::FromServerLayers({}, {{"grep", "Allow"}}, {{"grep", "deny"}});
  EXPECT_FALSE(set.ServerAgent);
  EXPECT_FALSE(set.OwnerAllowance);
  ASSERT_TRUE(set.RunSnapshot);
  EXPECT_FALSE(set.LocalDevice);
  EXPECT_EQ(PolicySet{}.Resolve("grep"), N);
}

}  // namespace
}  // namespace permissions

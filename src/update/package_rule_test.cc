#include "update/package_rule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace update {
namespace {

class PackageRule : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dz-package-rule-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    exe_ = dir_ + "/dozerezad-odududa";
    std::ofstream(exe_) << "#!/bin/sh\n";
    ::chmod(exe_.c_str(), 0755);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::remove_all(dir_);
  }

  // The rules of a process run by `user`, with no system folder and no package.
  InstallRules rules(uid_t user) const {
    return InstallRules{.user = user, .systemPrefixes = {}, .packageOwns = nullptr};
  }

  std::string dir_, exe_;
};

// The owner rule for any user. The tests run as root here and name the user whose rule they
// check: the files belong to the process's user, and another user owns none of them.
TEST_F(PackageRule, OwnedFileInAnOwnedWritableFolder) {
  const uid_t me = ::geteuid();
  const uid_t other = me == 0 ? 65534 : 0;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    uid_t user;
    bool updatable;
  };
  const Case cases[] = {
      {"owned", [] {}, me, true},
      {"another user's", [] {}, other, false},
      {"a program of mode 555", [&] { ::chmod(exe_.c_str(), 0555); }, me, false},
      {"in a folder of mode 555", [&] { ::chmod(dir_.c_str(), 0555); }, me, false},
      {"both 555",
       [&] {
         ::chmod(exe_.c_str(), 0555);
         ::chmod(dir_.c_str(), 0555);
       },
       me, false},
      {"not a regular file",
       [&] {
         ::unlink(exe_.c_str());
         ::mkdir(exe_.c_str(), 0755);
       },
       me, false},
      {"missing", [&] { ::unlink(exe_.c_str()); }, me, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(SelfUpdatable(exe_, rules(c.user)), c.updatable);
    ::chmod(dir_.c_str(), 0755);
    ::rmdir(exe_.c_str());
    std::ofstream(exe_) << "#!/bin/sh\n";
    ::chmod(exe_.c_str(), 0755);
  }

  // A folder that belongs to another user, with a program of ours in it.
  if (me == 0) {
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(SelfUpdatable(exe_, rules(0)));
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  }
}

// Root may write anywhere; a program in a system folder or a package's file is still the
// package manager's.
TEST_F(PackageRule, RootNeverOverASystemFolderOrAPackagesFile) {
  InstallRules root = rules(0);
  ASSERT_TRUE(SelfUpdatable(exe_, root) || ::geteuid() != 0);

  InstallRules prefixed = root;
  prefixed.systemPrefixes = {"/usr", dir_ + "/"};
  InstallRules sibling = root;
  sibling.systemPrefixes = {dir_ + "-other", dir_.substr(0, dir_.size() - 1)};
  InstallRules packaged = root;
  std::string asked;
  packaged.packageOwns = [&](const std::string& path) {
    asked = path;
    return true;
  };
  InstallRules user = rules(::geteuid());
  user.packageOwns = [](const std::string&) { return true; };
  user.systemPrefixes = {dir_};
  if (::geteuid() == 0) {
    EXPECT_FALSE(SelfUpdatable(exe_, prefixed));
    EXPECT_TRUE(SelfUpdatable(exe_, sibling));  // whole components only
    EXPECT_FALSE(SelfUpdatable(exe_, packaged));
    EXPECT_EQ(asked, exe_);
    // Through a link, the real place counts.
    std::string link = dir_ + "-link";
    ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
    InstallRules viaLink = root;
    viaLink.systemPrefixes = {dir_};
    EXPECT_FALSE(SelfUpdatable(link + "/dozerezad-odududa", viaLink));
    ::unlink(link.c_str());
  } else {
    // The folder rule and the package question are root's only.
    EXPECT_TRUE(SelfUpdatable(exe_, user));
  }

  // The product's rules: /usr and /opt, and dpkg's answer.
  InstallRules product = InstallRules::ForThisProcess();
  EXPECT_EQ(product.user, ::geteuid());
  EXPECT_EQ(product.systemPrefixes, (std::vector<std::string>{"/usr", "/opt"}));
  EXPECT_TRUE(product.packageOwns);
}

// dpkg as this machine has it: its own program is a package's file, a temporary one is not.
TEST_F(PackageRule, DpkgNamesThePackagesFiles) {
  if (::access("/usr/bin/dpkg", X_OK) != 0) GTEST_SKIP() << "no dpkg on this machine";
  EXPECT_TRUE(DpkgOwns("/usr/bin/dpkg"));
  EXPECT_FALSE(DpkgOwns(exe_));
  // A path that looks like an option or holds shell syntax is only an argument.
  EXPECT_FALSE(DpkgOwns(dir_ + "/$(touch " + dir_ + "/ran); x"));
  EXPECT_NE(::access((dir_ + "/ran").c_str(), F_OK), 0);
  // Answers are kept: the same path again gives the same answer.
  EXPECT_TRUE(DpkgOwns("/usr/bin/dpkg"));
}

}  // namespace
}  // namespace update

/*
 * Checks the guard against a real directory tree with links, and the text helpers against tables.
 * The fixture builds a workspace with neighbours beside it and links that stay inside, lead out,
 * dangle or form a cycle. Most guard cases go through `expectCheck`, which compares either the
 * approved path or the exact error text, once for reading and once for writing. The table tests
 * for devices, cleaning and relative paths need no files, because those functions work on the text
 * alone.
 */
#include "toolkit/fs/fsguard.h"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

namespace stdfs = std::filesystem;
using toolkit::testing::TempDir;
using toolkit::testing::WriteFile;

// root/ws is the workspace; root/outside and root/ws-evil lie beside it.
class FsGuardTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each starts from a fresh tree. The expected paths are
  // built from `ws` as text, which works only while `root` itself is a path without links.
  void SetUp() override {
    ws = root / "ws";
    WriteFile(ws + "/notes/a.txt", "a\n");
    // An ordinary folder whose name merely begins with two dots; the cases at the end of the first
    // table use it.
    WriteFile(ws + "/..cache/x", "");
    stdfs::create_directories(ws + "/sub");
    WriteFile(root / "outside/secret.txt", "secret\n");
    WriteFile(root / "ws-evil/x", "");
    // Absolute targets make the resolver start again from "/", unlike the relative ones further
    // down.
    link(root / "outside/secret.txt", "link_file");
    link(root / "outside", "link_dir");
    link("sub", "hop");  // inside, relative
    // Relative to "ws/sub", the folder that holds the link: one ".." reaches "ws", the next
    // `root`. Together with "hop" it makes "hop/out" a walk over two links.
    link("../../outside", "sub/out");
    // The target is not created, here or later, so the link can be resolved only by carrying its
    // missing names along.
    link(root / "outside/new-target", "dangle");
    // Here two names are missing, "new-dir" and "file", and the target is relative, so the walk
    // must leave "ws" through ".." before it meets them.
    link("../outside/new-dir/file", "dangle_rel");
    link("notes/a.txt", "inlink");
    // The pair forms a cycle that ends when the resolver's link limit is passed.
    link("loop2", "loop1");
    link("loop1", "loop2");
    // Passes through "/proc/self", itself a link to the numbered folder of the running process, so
    // the device rule sees a number in that place.
    link("/proc/self/environ", "proc_env");
    link("/dev/zero", "zero");
    // Built after the tree, because the workspace is resolved through the file system only if it
    // exists by then.
    guard = NewFsGuard(ws);
  }
  // `target` is stored in the link as written and need not exist; `name` is relative to the
  // workspace.
  void link(const std::string& target, const std::string& name) {
    stdfs::create_symlink(target, ws + "/" + name);
  }

  TempDir root;
  std::string ws;
  std::shared_ptr<const FsGuard> guard;
};

struct Want {
  // Either the path the check returns (absolute, or relative to the workspace, where "" is the
  // workspace itself), or the error text (when `error` is set).
  std::string value;
  bool error = false;
};
// An absolute path may be given too, for results that lie outside the workspace.
Want ok(std::string rel) {
  return {std::move(rel), false};
}
Want err(std::string message) {
  return {std::move(message), true};
}

// The ASSERT macros return from this function only, so after a failed case the caller's loop goes
// on with the next one. They also keep `value()` and `error()` from being called on the wrong kind
// of result.
void expectCheck(const base::Result<std::string>& got, const Want& want, const std::string& ws,
                 const std::string& what) {
  if (want.error) {
    ASSERT_FALSE(got.has_value()) << what << " gave " << got.value();
    EXPECT_EQ(got.error().message(), want.value) << what;
  } else {
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
    std::string path = want.value.starts_with("/") ? want.value
                       : want.value.empty()        ? ws
                                                   : ws + "/" + want.value;
    EXPECT_EQ(*got, path) << what;
  }
}

TEST_F(FsGuardTest, DefaultModeKeepsEveryPathInTheWorkspace) {
  // The message repeats the path as the caller wrote it, not the resolved one, so a link is
  // reported under its own name.
  auto outside = [](const std::string& p) {
    return err("access denied: path " + p + " is outside workspace");
  };
  const Want device = err("access denied: device path not allowed");
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "a".
  const std::string nul("a\0b", 3);
  // Longer than the 255 bytes Linux file systems commonly allow for one name, so the lookup fails
  // with an error other than "does not exist" and the path is refused.
  const std::string longName(300, 'n');
  // Comes to 6001 characters, more than Linux accepts in one path. It still resolves, since the
  // first "d" is missing and the names after it are joined on without a system call.
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "d/";
  deep += "f";

  struct Case {
    std::string path;
    Want read;
    Want write;
  };
  // Reading and writing mostly agree. They differ for the workspace itself, written as ".", as ""
  // or as its full path, which may be read but not written.
  const Case cases[] = {
      {"notes/a.txt", ok("notes/a.txt"), ok("notes/a.txt")},
      {ws + "/notes/a.txt", ok("notes/a.txt"), ok("notes/a.txt")},
      {"./notes//a.txt", ok("notes/a.txt"), ok("notes/a.txt")},
      {"new/../notes/a.txt", ok("notes/a.txt"), ok("notes/a.txt")},
      {"sub/new/deeper/file.txt", ok("sub/new/deeper/file.txt"), ok("sub/new/deeper/file.txt")},
      {"   ", ok("   "), ok("   ")},
      {".", ok(""), outside(".")},
      {"", ok(""), outside("")},
      {ws, ok(""), outside(ws)},
      // Climbing out, and absolute paths elsewhere.
      {"../x", outside("../x"), outside("../x")},
      {"notes/../../x", outside("notes/../../x"), outside("notes/../../x")},
      {"../../../../../../../etc/passwd", outside("../../../../../../../etc/passwd"),
       outside("../../../../../../../etc/passwd")},
      {"/etc/passwd", outside("/etc/passwd"), outside("/etc/passwd")},
      {root / "outside/secret.txt", outside(root / "outside/secret.txt"),
       outside(root / "outside/secret.txt")},
      {"/", outside("/"), outside("/")},
      // A sibling whose name starts with the workspace's name.
      {"../ws-evil/x", outside("../ws-evil/x"), outside("../ws-evil/x")},
      {root / "ws-evil/x", outside(root / "ws-evil/x"), outside(root / "ws-evil/x")},
      // Links inside the workspace that lead out: to a file, to a folder, through a folder
      // reached by another link, and to targets that do not exist yet.
      {"link_file", outside("link_file"), outside("link_file")},
      {"link_dir", outside("link_dir"), outside("link_dir")},
      {"link_dir/secret.txt", outside("link_dir/secret.txt"), outside("link_dir/secret.txt")},
      {"link_dir/new.txt", outside("link_dir/new.txt"), outside("link_dir/new.txt")},
      {"link_dir/new/deeper.txt", outside("link_dir/new/deeper.txt"),
       outside("link_dir/new/deeper.txt")},
      {"hop/out/secret.txt", outside("hop/out/secret.txt"), outside("hop/out/secret.txt")},
      {"hop/out/brand/new.txt", outside("hop/out/brand/new.txt"), outside("hop/out/brand/new.txt")},
      {"dangle", outside("dangle"), outside("dangle")},
      {"dangle_rel", outside("dangle_rel"), outside("dangle_rel")},
      // Links that stay inside resolve to their target.
      {"inlink", ok("notes/a.txt"), ok("notes/a.txt")},
      {"hop/new.txt", ok("sub/new.txt"), ok("sub/new.txt")},
      // Names are cleaned before links are followed: "out/.." goes away as text.
      {"hop/out/../notes/a.txt", ok("sub/notes/a.txt"), ok("sub/notes/a.txt")},
      // Paths that cannot be resolved.
      {"loop1", err("cannot resolve path: " + ws + "/loop1"),
       err("cannot resolve path: " + ws + "/loop1")},
      {"notes/a.txt/x", err("cannot resolve path: " + ws + "/notes/a.txt/x"),
       err("cannot resolve path: " + ws + "/notes/a.txt/x")},
      {nul, err("cannot resolve path: " + ws + "/" + nul),
       err("cannot resolve path: " + ws + "/" + nul)},
      {longName, err("cannot resolve path: " + ws + "/" + longName),
       err("cannot resolve path: " + ws + "/" + longName)},
      // A long path of names that do not exist stays a path inside.
      {deep, ok(deep), ok(deep)},
      // Devices and per-process entries, directly and through links.
      {"proc_env", device, device},
      {"zero", device, device},
      {"/dev/null", device, device},
      {"/proc/self/environ", device, device},
      {"/proc/self/mem", device, device},
      {"/proc/" + std::to_string(::getpid()) + "/cmdline", device, device},
      {"/proc/cpuinfo", outside("/proc/cpuinfo"), outside("/proc/cpuinfo")},
      {"/sys/kernel", device, device},
      // A first-level name that begins with two dots does not count as inside.
      {"..cache", outside("..cache"), outside("..cache")},
      {"..cache/x", outside("..cache/x"), outside("..cache/x")},
  };
  // One guard serves all cases; it is immutable, so neither their order nor a read before the
  // write can change a result.
  for (const auto& c : cases) {
    expectCheck(guard->ResolveAndCheckRead(c.path), c.read, ws, "read " + c.path);
    expectCheck(guard->ResolveAndCheckWrite(c.path), c.write, ws, "write " + c.path);
  }
  // Nothing was created on the way.
  EXPECT_FALSE(stdfs::exists(root / "outside/new-target"));
  // The parent is looked at here, since a resolver that created folders for "dangle_rel" would
  // leave this one behind.
  EXPECT_FALSE(stdfs::exists(root / "outside/new-dir"));
}

TEST_F(FsGuardTest, ModesAllowedAndDeniedDirectories) {
  // Both files lie outside the workspace, but only `secret` lies in the folder that the whitelist
  // cases allow. `other` shows that one allowed folder does not open its neighbours.
  const std::string secret = root / "outside/secret.txt";
  const std::string other = root / "ws-evil/x";
  const std::string outsideDir = root / "outside";
  struct Case {
    std::string name;
    // Each case brings its own guard over the same workspace; the fixture's guard is not used in
    // this test.
    std::shared_ptr<const FsGuard> guard;
    std::string path;
    Want read;
    Want write;
  };
  // The write errors in "whitelist" mode share one text, whether the entry lacks "rw", no entry
  // matches, or the path is the workspace itself. The two denied cases cover both halves of the
  // rule, a file below the folder and the folder itself, and the first of them shows that "full"
  // does not override it. The device case fails during resolution, before the mode is asked.
  const Case cases[] = {
      {"full", NewFsGuard(ws, "full"), secret, ok(secret), ok(secret)},
      {"whitelist r", NewFsGuard(ws, "whitelist", {{outsideDir, "r"}}), secret, ok(secret),
       err("access denied: directory is read-only or not in allowed list")},
      {"whitelist rw", NewFsGuard(ws, "whitelist", {{outsideDir, "rw"}}), secret, ok(secret),
       ok(secret)},
      {"whitelist other", NewFsGuard(ws, "whitelist", {{outsideDir, "rw"}}), other,
       err("access denied: path " + other + " is outside allowed directories"),
       err("access denied: directory is read-only or not in allowed list")},
      {"whitelist workspace", NewFsGuard(ws, "whitelist"), ".", ok(""),
       err("access denied: directory is read-only or not in allowed list")},
      {"whitelist inside", NewFsGuard(ws, "whitelist"), "notes/a.txt", ok("notes/a.txt"),
       ok("notes/a.txt")},
      {"denied under", NewFsGuard(ws, "full", {}, {ws + "/notes"}), "notes/a.txt",
       err("access denied: path notes/a.txt is in a restricted directory"),
       err("access denied: path notes/a.txt is in a restricted directory")},
      {"denied itself", NewFsGuard(ws, "", {}, {ws + "/notes"}), "notes",
       err("access denied: path notes is in a restricted directory"),
       err("access denied: path notes is in a restricted directory")},
      {"device before mode", NewFsGuard(ws, "full"), "/dev/zero",
       err("access denied: device path not allowed"),
       err("access denied: device path not allowed")},
  };
  for (const auto& c : cases) {
    expectCheck(c.guard->ResolveAndCheckRead(c.path), c.read, ws, c.name + " read");
    expectCheck(c.guard->ResolveAndCheckWrite(c.path), c.write, ws, c.name + " write");
  }
}

TEST_F(FsGuardTest, WorkspaceIsResolvedWhenItExists) {
  stdfs::create_directory_symlink(ws, root / "wslink");
  // The guard reports the target of the link. Had it kept "wslink", resolved files would not lie
  // under its workspace as text.
  EXPECT_EQ(NewFsGuard(root / "wslink")->Workspace(), ws);
  EXPECT_EQ(NewFsGuard(root / "wslink")->ResolveAndCheckRead("notes/a.txt").value(),
            ws + "/notes/a.txt");
  // "missing" does not exist, so `realpath` fails and the text is kept exactly, with its ".." not
  // even cleaned.
  EXPECT_EQ(NewFsGuard(root / "missing/../x")->Workspace(), root / "missing/../x");
}

TEST(IsBlockedDevice, Table) {
  struct Case {
    const char* path;
    bool blocked;
  };
  // Only the text is judged, so process 42 need not exist. "/proc/self/environ" is not blocked
  // here because "self" is not a number; the guard refuses it after resolving the link.
  // "/proc/self/fd/3" is blocked even so, by the search for "/fd/" anywhere below "/proc/".
  const Case cases[] = {
      {"/dev/zero", true},
      {"/dev/kmsg", true},
      {"/dev/zero2", false},
      {"/dev/sda1", true},
      {"/dev/nvme0n1", true},
      {"/dev/tty", false},
      {"/sys/kernel", true},
      {"/sys", false},
      {"/proc/42/environ", true},
      {"/proc/42/statm", true},
      {"/proc/42/net/tcp6", true},
      {"/proc/42/fd/3", true},
      {"/proc/42/fdinfo/3", false},
      {"/proc/42", false},
      {"/proc/42/task/1/environ", false},
      {"/proc/self/fd/3", true},
      {"/proc/self/environ", false},
      {"/proc/cpuinfo", false},
      {"/proc/", false},
      {"/home/u/proc/42/mem", false},
      {"/home/u/fd/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBlockedDevice(c.path), c.blocked) << c.path;
}

TEST(PathText, CleanRelAndUnder) {
  struct Clean {
    const char* in;
    const char* out;
  };
  // "/../a" and "a/../.." show the two fates of a ".." with nothing before it: dropped below "/",
  // kept in a relative path.
  const Clean cleans[] = {{"", "."},
                          {"/", "/"},
                          {"/../a", "/a"},
                          {"a/../..", ".."},
                          {"//a//b/./", "/a/b"},
                          {"a/./b/..", "a"},
                          {"..cache", "..cache"}};
  for (const auto& c : cleans) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;

  struct Under {
    const char* path;
    const char* dir;
    const char* rel;
    bool under;
  };
  const Under cases[] = {
      {"/a/b", "/a", "b", true},
      {"/a", "/a", ".", false},
      {"/ab", "/a", "../ab", false},
      {"/a/..cache", "/a", "..cache", false},
      {"/a/b/../c", "/a/", "c", true},
      {"a/b", "/a", "", false},
      {"/x/y", "/a/b", "../../x/y", false},
      {"b/c", "b", "c", true},
  };
  for (const auto& c : cases) {
    // The arguments swap places between the two calls: `relPath` takes the directory first,
    // `isUnder` the path first.
    EXPECT_EQ(relPath(c.dir, c.path), c.rel) << c.path << " from " << c.dir;
    EXPECT_EQ(isUnder(c.path, c.dir), c.under) << c.path << " under " << c.dir;
  }
}

TEST(SkipDirs, HoldsTheFourteenNames) {
  // Together with the lookups below, the size proves that the set holds no further names.
  EXPECT_EQ(skipDirs().size(), 14u);
  for (const char* name : {".git", "node_modules", "__pycache__", ".svn", ".hg", ".idea", ".vscode",
                           "vendor", ".next", ".nuxt", "dist", ".cache", ".tox", ".mypy_cache"}) {
    EXPECT_TRUE(skipDirs().contains(name)) << name;
  }
  EXPECT_FALSE(skipDirs().contains("src"));
}

}  // namespace
}  // namespace toolkit::fs

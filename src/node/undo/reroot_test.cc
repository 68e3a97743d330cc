// Re-rooting the pre-image store after the workspaces moved: entries made by the real tool
// worker revert at the new place.
#include "node/undo/reroot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "node/journal/testing/journal_files.h"
#include "node/toolspec/toolspec.h"
#include "node/undo/preimages.h"
#include "platform/process.h"

namespace node {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// One write_file call of agent 42 in a real worker, over the workspaces beneath `root`.
void runWrite(PreimageStore& store, const std::string& root, const std::string& id,
              const std::string& path, const std::string& content) {
  const char* bin = std::getenv("DZ_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  ToolkitSpecBuilder specs(root);
  specs.SetExecutable(std::string(bin) + "/dozerezad-odududa");
  specs.SetPreimageStore(std::shared_ptr<PreimageStore>(&store, [](PreimageStore*) {}));
  Record rec;
  rec.CallID = id;
  rec.AgentID = 42;
  rec.ToolName = "write_file";
  const base::Json args = {{"path", path}, {"content", content}};
  auto [spec, ok] = specs.BuildSpec(&rec, args);
  ASSERT_TRUE(ok);
  auto proc = platform::StartProcess(base::Context::Background(), spec);
  ASSERT_TRUE(proc) << proc.error().message();
  auto st = (*proc)->Wait();
  ASSERT_TRUE(st) << st.error().message() << (*proc)->ErrOutput();
}

TEST(RerootPreimages, EntriesRevertAtTheWorkspacesNewPlace) {
  testing::TempDir dir;
  const std::string from = dir.File("config/node-workspace");
  const std::string to = dir.File("data/node-workspace");
  const std::string other = dir.File("elsewhere/node-workspace");
  PreimageStore store(dir.File("node-preimages"));
  writeAll(fs::path(from) / "agent-42/notes.txt", "before");
  runWrite(store, from, "w-1", "notes.txt", "agent's");
  runWrite(store, other, "w-other", "x.txt", "x");
  ASSERT_EQ(readAll(fs::path(from) / "agent-42/notes.txt"), "agent's");

  fs::create_directories(fs::path(to).parent_path());
  fs::rename(from, to);
  // Moved and not re-rooted: the entry names a workspace that is gone.
  EXPECT_EQ(store.Revert("w-1", false).refusal, RevertRefusal::Failed);

  // Stopped half-way: the worker's entry rewritten, the note not yet.
  const fs::path entry = fs::path(store.Dir()) / "w-1/worker/entry.json";
  const std::string original = readAll(entry);
  auto json = base::ParseJson(original).value();
  json["root"] = to + "/agent-42";
  writeAll(entry, base::WriteJson(json));
  const std::string otherNote = readAll(fs::path(store.Dir()) / "w-other/workspace");
  const std::string otherEntry = readAll(fs::path(store.Dir()) / "w-other/worker/entry.json");

  ASSERT_TRUE(RerootPreimages(store.Dir(), from, to));
  EXPECT_EQ(readAll(fs::path(store.Dir()) / "w-1/workspace"), to + "/agent-42");
  EXPECT_EQ(base::ParseJson(readAll(entry)).value()["root"], to + "/agent-42");
  // The rest of the worker's entry is as it was.
  auto after = base::ParseJson(readAll(entry)).value();
  after["root"] = base::ParseJson(original).value()["root"];
  EXPECT_EQ(after, base::ParseJson(original).value());
  // An entry of another workspace is left alone; a second call changes nothing.
  EXPECT_EQ(readAll(fs::path(store.Dir()) / "w-other/workspace"), otherNote);
  EXPECT_EQ(readAll(fs::path(store.Dir()) / "w-other/worker/entry.json"), otherEntry);
  const std::string once = readAll(entry);
  ASSERT_TRUE(RerootPreimages(store.Dir(), from, to));
  EXPECT_EQ(readAll(entry), once);

  RevertOutcome r = store.Revert("w-1", false);
  EXPECT_EQ(r.refusal, RevertRefusal::None) << r.reason;
  EXPECT_EQ(r.path, to + "/agent-42/notes.txt");
  EXPECT_EQ(readAll(fs::path(to) / "agent-42/notes.txt"), "before");
}

// What is no entry of the worker's is passed over; a prefix that is not a folder's is no match.
TEST(RerootPreimages, StrayEntriesAndLookAlikePaths) {
  testing::TempDir dir;
  const fs::path store = dir.File("node-preimages");
  const std::string from = "/home/u/.config/dozerezad-odududa/node-workspace";
  const std::string to = "/home/u/.local/share/dozerezad-odududa/node-workspace";
  struct Case {
    std::string name, note, entry, want_note, want_entry;
  } cases[] = {
      {"lookalike", from + "-old/agent-1", R"({"root":")" + from + R"(-old/agent-1"})",
       from + "-old/agent-1", R"({"root":")" + from + R"(-old/agent-1"})"},
      {"broken-json", from + "/agent-2", "{not json", to + "/agent-2", "{not json"},
      {"root-not-text", from + "/agent-3", R"({"root":7})", to + "/agent-3", R"({"root":7})"},
      {"no-entry", from + "/agent-4", "", to + "/agent-4", ""},
      {"empty-note", "", R"({"root":")" + from + R"(/agent-5"})", "",
       R"({"root":")" + from + R"(/agent-5"})"},
  };
  for (const Case& c : cases) {
    writeAll(store / c.name / "workspace", c.note);
    if (!c.entry.empty()) writeAll(store / c.name / "worker/entry.json", c.entry);
  }
  writeAll(store / "a-file", "not an entry");
  ASSERT_TRUE(RerootPreimages(store.string(), from, to));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(store / c.name / "workspace"), c.want_note);
    EXPECT_EQ(readAll(store / c.name / "worker/entry.json"), c.want_entry);
  }
  EXPECT_TRUE(RerootPreimages(dir.File("no-store"), from, to));
}

}  // namespace
}  // namespace node

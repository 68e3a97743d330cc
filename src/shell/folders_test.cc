#include "shell/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/journal/testing/journal_files.h"
#include "shell/graph.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using node::testing::Bg;
using node::testing::Call;
using node::testing::TempDir;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program's folders and the old places below one root; `oldRoot` holds the old folder
// (another file system in the test that needs one).
struct Places {
  platform::ProgramFolders folders;
  OldPlaces old;
};

Places placesAt(const fs::path& root, const fs::path& oldRoot) {
  Places p;
  p.folders = {.config = (oldRoot / "config/dozerezad-odududa").string(),
               .state = (root / "state/dozerezad-odududa").string(),
               .data = (root / "data/dozerezad-odududa").string(),
               .cache = (root / "cache/dozerezad-odududa").string()};
  for (const std::string* dir :
       {&p.folders.config, &p.folders.state, &p.folders.data, &p.folders.cache})
    fs::create_directories(*dir);
  p.old = {.folder = p.folders.config,
           .webData = (oldRoot / "data/org.dozerezad.odududa").string(),
           .webCache = (oldRoot / "cache/org.dozerezad.odududa").string()};
  return p;
}

// An old-style folder as an earlier version left it when it crashed: the journal with a call
// that is only in its write-ahead log, the identity, the settings, a workspace file, a
// pre-image entry, the icon, and WebKit's folders under the window's class.
void makeOldFiles(const Places& p, const fs::path& scratch) {
  fs::create_directories(scratch);
  {
    auto j = node::Journal::Create((scratch / kJournalFile).string()).value();
    ASSERT_TRUE(j->Prepare(Bg(), Call("c1")));
    // Copied while the journal is open: the files a crash leaves behind.
    for (std::string suffix : {"", "-wal", "-shm"})
      fs::copy_file(scratch / (kJournalFile + suffix),
                    fs::path(p.old.folder) / (kJournalFile + suffix));
  }
  ASSERT_GT(fs::file_size(fs::path(p.old.folder) / (std::string(kJournalFile) + "-wal")), 0u);
  write(fs::path(p.old.folder) / kNodeIdentityFile, R"({"node_uuid":"n-1"})");
  write(fs::path(p.old.folder) / kConnectionFile, R"({"base_url":"http://127.0.0.1:1"})");
  write(fs::path(p.old.folder) / kWorkspaceDir / "agent-42/notes.txt", "hello");
  // A pre-image entry of a call in the workspace of agent 42, as the store and the worker wrote it.
  const std::string agent = (fs::path(p.old.folder) / kWorkspaceDir / "agent-42").string();
  write(fs::path(p.old.folder) / kPreimageDir / "c1/workspace", agent);
  write(fs::path(p.old.folder) / kPreimageDir / "c1/worker/entry.json",
        R"({"root":")" + agent + R"(","path":"notes.txt"})");
  write(fs::path(p.old.folder) / "icons/dozerezad-odududa.png", "png");
  write(fs::path(p.old.folder) / "lock", "");
  write(fs::path(p.old.webData) / "localstorage/page", "drafts");
  write(fs::path(p.old.webCache) / "WebKitCache/x", "cached");
}

// Every file is in its new place, the journal with the call its log held, and the old places
// hold nothing but the settings (and the lock, which the caller removes).
void expectMoved(const Places& p, const FolderLayout& layout) {
  const fs::path old = p.old.folder;
  const FolderLayout want = DefaultLayout(p.folders);
  EXPECT_EQ(layout.journal, want.journal);
  EXPECT_EQ(layout.workspace, want.workspace);
  EXPECT_EQ(layout.webData, want.webData);
  for (std::string name :
       {std::string(kJournalFile), std::string(kJournalFile) + "-wal",
        std::string(kJournalFile) + "-shm", std::string(kNodeIdentityFile),
        std::string(kPreimageDir), std::string(kWorkspaceDir), std::string("icons")})
    EXPECT_FALSE(fs::exists(old / name)) << name;
  EXPECT_FALSE(fs::exists(p.old.webData));
  EXPECT_FALSE(fs::exists(p.old.webCache));
  EXPECT_EQ(read(old / kConnectionFile), R"({"base_url":"http://127.0.0.1:1"})");
  EXPECT_EQ(read(fs::path(layout.journal) / kNodeIdentityFile), R"({"node_uuid":"n-1"})");
  // The pre-image entry names the workspace at its new place.
  EXPECT_EQ(read(fs::path(layout.journal) / kPreimageDir / "c1/workspace"),
            layout.workspace + "/agent-42");
  EXPECT_EQ(read(fs::path(layout.journal) / kPreimageDir / "c1/worker/entry.json"),
            R"({"root":")" + layout.workspace + R"(/agent-42","path":"notes.txt"})");
  EXPECT_EQ(read(fs::path(layout.workspace) / "agent-42/notes.txt"), "hello");
  EXPECT_EQ(read(fs::path(layout.webData) / "localstorage/page"), "drafts");
  EXPECT_FALSE(fs::exists(fs::path(p.folders.state) / kKeptFoldersFile));
  auto j = node::Journal::Create((fs::path(layout.journal) / kJournalFile).string());
  ASSERT_TRUE(j) << j.error().message();
  auto c1 = (*j)->Get(Bg(), "c1");
  ASSERT_TRUE(c1) << c1.error().message();
  EXPECT_TRUE(c1->has_value()) << "the call in the write-ahead log moved with the journal";
}

TEST(MoveOldFiles, MovesEveryEntryOnce) {
  TempDir tmp;
  const fs::path root = tmp.File("root");
  Places p = placesAt(root, root);
  makeOldFiles(p, root / "scratch");
  EXPECT_TRUE(HasOldFiles(p.folders, p.old));
  std::vector<std::string> steps;
  auto layout = MoveOldFiles(p.folders, p.old, [&](std::string_view step) {
    steps.emplace_back(step);
    return true;
  });
  ASSERT_TRUE(layout) << layout.error().message();
  expectMoved(p, *layout);
  // The journal's side files before the journal itself, which moves last of its group.
  const std::vector<std::string> want = {kPreimageDir,
                                         kNodeIdentityFile,
                                         std::string(kJournalFile) + "-wal",
                                         std::string(kJournalFile) + "-shm",
                                         kJournalFile,
                                         kWorkspaceDir,
                                         "org.dozerezad.odududa"};
  EXPECT_EQ(steps, want);

  // A second start finds nothing left to move and the same layout.
  fs::remove(fs::path(p.old.folder) / "lock");
  EXPECT_FALSE(HasOldFiles(p.folders, p.old));
  auto again = MoveOldFiles(p.folders, p.old);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->journal, layout->journal);
  EXPECT_EQ(again->workspace, layout->workspace);
}

// A move stopped before each of its steps, as a crash would stop it: at no point are there two
// journals, and the next start finishes the move with nothing lost.
TEST(MoveOldFiles, AMoveStoppedAtAnyStepIsFinishedByTheNextStart) {
  for (size_t stopAt = 0; stopAt < 7; ++stopAt) {
    SCOPED_TRACE("stopped at step " + std::to_string(stopAt));
    TempDir tmp;
    const fs::path root = tmp.File("root");
    Places p = placesAt(root, root);
    makeOldFiles(p, root / "scratch");
    size_t step = 0;
    std::string stoppedAt;
    auto stopped = MoveOldFiles(p.folders, p.old, [&](std::string_view name) {
      if (step++ != stopAt) return true;
      stoppedAt = name;
      return false;
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "folders: stopped before " + stoppedAt);
    const bool oldJournal = fs::exists(fs::path(p.old.folder) / kJournalFile);
    const bool newJournal = fs::exists(fs::path(p.folders.state) / kJournalFile);
    EXPECT_NE(oldJournal, newJournal) << "exactly one journal";
    EXPECT_TRUE(HasOldFiles(p.folders, p.old));

    auto layout = MoveOldFiles(p.folders, p.old);
    ASSERT_TRUE(layout) << layout.error().message();
    expectMoved(p, *layout);
  }
}

// What the new places already hold is used; the old entry is left as it is, never merged.
TEST(MoveOldFiles, WhatTheNewPlaceHoldsIsUsedAndTheOldLeftAlone) {
  TempDir tmp;
  const fs::path root = tmp.File("root");
  Places p = placesAt(root, root);
  makeOldFiles(p, root / "scratch");
  const fs::path state = p.folders.state;
  { auto fresh = node::Journal::Create((state / kJournalFile).string()).value(); }
  write(fs::path(p.folders.data) / kWorkspaceDir / "agent-1/mine.txt", "new");
  auto layout = MoveOldFiles(p.folders, p.old);
  ASSERT_TRUE(layout) << layout.error().message();
  EXPECT_EQ(layout->journal, p.folders.state);
  EXPECT_EQ(layout->workspace, (fs::path(p.folders.data) / kWorkspaceDir).string());
  // The old journal's group stays whole beside its journal.
  for (std::string name : {std::string(kJournalFile), std::string(kJournalFile) + "-wal",
                           std::string(kNodeIdentityFile), std::string(kPreimageDir)})
    EXPECT_TRUE(fs::exists(fs::path(p.old.folder) / name)) << name;
  EXPECT_FALSE(fs::exists(state / kNodeIdentityFile));
  EXPECT_EQ(read(fs::path(p.old.folder) / kWorkspaceDir / "agent-42/notes.txt"), "hello");
  EXPECT_FALSE(fs::exists(fs::path(layout->workspace) / "agent-42"));
  // An empty new workspace folder is no obstacle.
  TempDir tmp2;
  Places q = placesAt(tmp2.File("root"), tmp2.File("root"));
  makeOldFiles(q, fs::path(tmp2.File("root")) / "scratch");
  fs::create_directories(fs::path(q.folders.data) / kWorkspaceDir);
  auto moved = MoveOldFiles(q.folders, q.old);
  ASSERT_TRUE(moved) << moved.error().message();
  expectMoved(q, *moved);
}

// Leftovers that are no journal, and a record that is no JSON, change nothing.
TEST(MoveOldFiles, StrayFilesAndABrokenRecord) {
  struct Case {
    const char* name;
    std::function<void(const Places&)> make;
  } cases[] = {
      {"a side file without its journal",
       [](const Places& p) { write(fs::path(p.old.folder) / "node-journal.db-wal", "x"); }},
      {"a record that is not JSON",
       [](const Places& p) { write(fs::path(p.folders.state) / kKeptFoldersFile, "{not json"); }},
      {"a record of places that are gone",
       [](const Places& p) {
         write(fs::path(p.folders.state) / kKeptFoldersFile,
               R"({"journal":"/nonexistent/dz","workspace":"relative","webData":7})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Places p = placesAt(tmp.File("root"), tmp.File("root"));
    c.make(p);
    auto layout = MoveOldFiles(p.folders, p.old);
    ASSERT_TRUE(layout) << layout.error().message();
    const FolderLayout want = DefaultLayout(p.folders);
    EXPECT_EQ(layout->journal, want.journal);
    EXPECT_EQ(layout->workspace, want.workspace);
    EXPECT_EQ(layout->webData, want.webData);
    EXPECT_FALSE(fs::exists(fs::path(p.folders.state) / kJournalFile));
    EXPECT_FALSE(fs::exists(fs::path(p.folders.state) / "node-journal.db-wal"));
  }
}

// Across file systems the journal's group, the workspaces and the web view's data stay in the
// old places and are used there; the record tells the next start; caches are dropped.
TEST(MoveOldFiles, AcrossFileSystemsTheOldPlacesStayInUse) {
  struct stat shm, tmpfs;
  ASSERT_EQ(::stat("/dev/shm", &shm), 0);
  TempDir tmp;
  ASSERT_EQ(::stat(tmp.File("").c_str(), &tmpfs), 0);
  if (shm.st_dev == tmpfs.st_dev)
    GTEST_SKIP() << "/dev/shm is on the temporary folder's file system";
  std::string tmpl = "/dev/shm/dz-folders-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path oldRoot = tmpl;
  Places p = placesAt(tmp.File("root"), oldRoot);
  makeOldFiles(p, oldRoot / "scratch");
  auto layout = MoveOldFiles(p.folders, p.old);
  ASSERT_TRUE(layout) << layout.error().message();
  EXPECT_EQ(layout->journal, p.old.folder);
  EXPECT_EQ(layout->workspace, (fs::path(p.old.folder) / kWorkspaceDir).string());
  EXPECT_EQ(layout->webData, p.old.webData);
  EXPECT_TRUE(fs::exists(fs::path(p.old.folder) / kJournalFile));
  EXPECT_FALSE(fs::exists(fs::path(p.folders.state) / kJournalFile));
  EXPECT_FALSE(fs::exists(p.old.webCache));
  EXPECT_FALSE(fs::exists(fs::path(p.old.folder) / "icons"));
  EXPECT_EQ(read(fs::path(layout->journal) / kPreimageDir / "c1/workspace"),
            layout->workspace + "/agent-42");
  const std::string record = read(fs::path(p.folders.state) / kKeptFoldersFile);
  EXPECT_NE(record.find("\"journal\": \"" + p.old.folder + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"workspace\""), std::string::npos) << record;

  // The next start reads the record and moves nothing.
  auto again = MoveOldFiles(p.folders, p.old, [](std::string_view step) {
    ADD_FAILURE() << "moved " << step;
    return true;
  });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->journal, p.old.folder);
  EXPECT_EQ(again->workspace, layout->workspace);
  EXPECT_EQ(again->webData, p.old.webData);
  auto j = node::Journal::Create((fs::path(again->journal) / kJournalFile).string());
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_TRUE((*j)->Get(Bg(), "c1").value().has_value());
  fs::remove_all(oldRoot);
}

}  // namespace
}  // namespace shell

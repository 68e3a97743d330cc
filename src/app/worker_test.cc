// The product executable in worker mode, end to end: real processes, real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "platform/process.h"

namespace {

namespace stdfs = std::filesystem;

std::string exe() {
  return std::string(std::getenv("DZ_BIN_DIR")) + "/dozerezad-odududa";
}

struct Outcome {
  std::string out, err;
  int code = 0;
};

Outcome run(std::vector<std::string> args, std::vector<std::string> env) {
  // Always a non-empty environment: the child then sees exactly these entries.
  env.push_back("DZ_WORKER_TEST=1");
  auto proc = platform::StartProcess(base::Context::Background(),
                                     {.Command = exe(), .Args = args, .Env = env});
  EXPECT_TRUE(proc) << proc.error().message();
  if (!proc) return {};
  auto status = (*proc)->Wait();
  Outcome r{(*proc)->Output(), (*proc)->ErrOutput(), 0};
  if (!status) {
    const std::string& m = status.error().message();
    r.code = m.starts_with("exit status ") ? std::atoi(m.c_str() + 12) : -1;
  }
  return r;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() /
            ("dz-worker-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    ws_ = (root_ / "node-workspace" / "agent-42").string();
  }
  void TearDown() override { stdfs::remove_all(root_); }

  Outcome tool(const std::string& name, const std::string& argsJson) {
    return run({"--node-tool-run", name},
               {"QUILLMERE_NODE_TOOL_ARGS=" + argsJson, "QUILLMERE_NODE_TOOL_WORKSPACE=" + ws_});
  }

  stdfs::path root_;
  std::string ws_;
};

TEST_F(WorkerTest, ContractFailures) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"--node-tool-run"}, {}, "node tool worker: usage: --node-tool-run <tool_name>\n"},
      // The workspace is checked before the tool name.
      {{"--node-tool-run", "grep2"},
       {},
       "node tool worker: QUILLMERE_NODE_TOOL_WORKSPACE is required\n"},
      {{"--node-tool-run", "grep2"},
       {"QUILLMERE_NODE_TOOL_WORKSPACE=" + ws_},
       "node tool worker: unknown tool \"grep2\"\n"},
      {{"--node-tool-run", "Read_File"},
       {"QUILLMERE_NODE_TOOL_WORKSPACE=" + ws_},
       "node tool worker: unknown tool \"Read_File\"\n"},
      {{"--node-tool-run", "read_file"},
       {"QUILLMERE_NODE_TOOL_ARGS=[1]", "QUILLMERE_NODE_TOOL_WORKSPACE=" + ws_},
       "node tool worker: invalid QUILLMERE_NODE_TOOL_ARGS: cannot decode array into an object\n"},
      {{"--node-tool-run", "read_file"},
       {"QUILLMERE_NODE_TOOL_ARGS={", "QUILLMERE_NODE_TOOL_WORKSPACE=" + ws_},
       ""},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with("node tool worker: invalid QUILLMERE_NODE_TOOL_ARGS: "))
          << r.err;
      EXPECT_TRUE(r.err.ends_with("\n"));
    }
  }
}

TEST_F(WorkerTest, NoArgumentsRunTheToolWithoutParameters) {
  for (const char* args : {"null", "{}", ""}) {
    Outcome r = tool("read_file", args);
    EXPECT_EQ(r.code, 0) << args;
    EXPECT_EQ(r.out, "Error: path is required") << args;
    EXPECT_EQ(r.err, "");
  }
  // The workspace is created, owner-only.
  EXPECT_EQ(stdfs::status(ws_).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
}

TEST_F(WorkerTest, EverySixToolsRunsEndToEnd) {
  Outcome w = tool("write_file", R"({"path":"notes/a.txt","content":"alpha\nbeta\n"})");
  ASSERT_EQ(w.code, 0) << w.err;
  std::ifstream in(stdfs::path(ws_) / "notes/a.txt");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "alpha\nbeta\n");

  Outcome e =
      tool("edit_file", R"({"path":"notes/a.txt","old_string":"beta","new_string":"gamma"})");
  ASSERT_EQ(e.code, 0) << e.err;

  Outcome r = tool("read_file", R"({"path":"notes/a.txt"})");
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("gamma"), std::string::npos) << r.out;
  EXPECT_FALSE(r.out.ends_with("\n")) << "the result is printed without an added line feed";

  Outcome l = tool("list_dir", R"({"path":"."})");
  ASSERT_EQ(l.code, 0);
  EXPECT_NE(l.out.find("notes"), std::string::npos) << l.out;

  Outcome g = tool("grep", R"({"pattern":"gam+a","path":"."})");
  ASSERT_EQ(g.code, 0);
  EXPECT_NE(g.out.find("a.txt"), std::string::npos) << g.out;

  Outcome gen = tool("generate_file", R"({"filename":"report.txt","content":"done"})");
  ASSERT_EQ(gen.code, 0);
  EXPECT_NE(gen.out.find("report.txt"), std::string::npos) << gen.out;

  // Paths outside the workspace are refused by the tools, not by the worker.
  Outcome out = tool("read_file", R"({"path":"../../x"})");
  EXPECT_EQ(out.code, 0);
  EXPECT_TRUE(out.out.starts_with("access denied: ")) << out.out;
}

TEST(WorkerMode, OnlyTheExactFirstArgumentSelectsIt) {
  // Worker mode needs neither a display nor a configuration directory.
  Outcome worker = run({"--node-tool-run"}, {});
  EXPECT_EQ(worker.code, 1);
  EXPECT_TRUE(worker.err.starts_with("node tool worker: usage:"));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"x", "--node-tool-run"},
        std::vector<std::string>{"--node-tool-run-x", "read_file"}}) {
    Outcome desktop = run(args, {"HOME=/nonexistent-home", "XDG_CONFIG_HOME="});
    EXPECT_EQ(desktop.err.find("node tool worker"), std::string::npos) << desktop.err;
    EXPECT_NE(desktop.err.find("dozerezad-odududa: "), std::string::npos) << desktop.err;
    EXPECT_EQ(desktop.code, 1);
  }
}

TEST(CommandLine, VersionAndHelpOnlyAsTheOnlyArgument) {
  stdfs::path config = stdfs::temp_directory_path() / ("dz-help-" + std::to_string(::getpid()));
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.string()};
  Outcome version = run({"--version"}, env);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "dozerezad-odududa " DZ_VERSION "\n");
  EXPECT_EQ(version.err, "");

  Outcome help = run({"--help"}, env);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  for (std::string part :
       {std::string("--node-tool-run"), std::string("--version"), std::string("--in-tray"),
        std::string("/dozerezad-odududa/log"), std::string("QUILLMERE_NODE_TOOL_WORKSPACE"),
        "сейчас: " + (config / "dozerezad-odududa").string() + "\n"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part << " in\n" << help.out;
  EXPECT_FALSE(stdfs::exists(config)) << "--help creates nothing";

  // Beside another argument, or spelt otherwise, the switch is ignored and the desktop starts
  // (here it fails for want of a display).
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--version", "x"}, std::vector<std::string>{"x", "--help"},
        std::vector<std::string>{"--version="}}) {
    Outcome desktop = run(args, {"HOME=/nonexistent-home", "XDG_CONFIG_HOME="});
    EXPECT_EQ(desktop.code, 1) << args[0];
    EXPECT_EQ(desktop.out.find(DZ_VERSION), std::string::npos) << desktop.out;
    EXPECT_NE(desktop.err.find("dozerezad-odududa: "), std::string::npos) << desktop.err;
  }
}

TEST(WorkerMode, MapsNoDesktopLibraries) {
  Outcome r = run({"--node-tool-run"}, {"LD_TRACE_LOADED_OBJECTS=1"});
  ASSERT_FALSE(r.out.empty());
  for (const char* lib : {"libgtk", "libwebkit", "libcurl", "libsqlite", "libsecret", "libssl",
                          "libcrypto", "libboost", "libglib", "libnotify"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
  }
}

}  // namespace

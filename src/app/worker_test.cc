// The product executable in worker mode, end to end: real processes, real files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/json.h"
#include "node/worker/worker.h"
#include "platform/process.h"
#include "testing/eventually.h"
#include "toolkit/fs/file_state.h"

namespace {

namespace stdfs = std::filesystem;

// DZ_BIN_DIR must be set in the environment of the test process and name the folder with the built
// executable; there is no fallback.
std::string exe() {
  return std::string(std::getenv("DZ_BIN_DIR")) + "/dozerezad-odududa";
}

// What a finished child left behind. A code of -1 stands for an end that was not reported as an
// exit status.
struct Outcome {
  std::string out, err;
  int code = 0;
};

Outcome run(std::vector<std::string> args, std::vector<std::string> env) {
  // Always a non-empty environment: the child then sees exactly these entries.
  env.push_back("DZ_WORKER_TEST=1");
  auto proc = platform::StartProcess(base::Context::Background(),
                                     {.Command = exe(), .Args = args, .Env = env});
  // A child that could not be started gives an empty Outcome with code 0, so this expectation is
  // what marks the test as failed.
  EXPECT_TRUE(proc) << proc.error().message();
  if (!proc) return {};
  // The outputs are taken after the wait, when the child has nothing more to write.
  auto status = (*proc)->Wait();
  Outcome r{(*proc)->Output(), (*proc)->ErrOutput(), 0};
  if (!status) {
    const std::string& m = status.error().message();
    // The prefix "exit status " is 12 characters long, so "exit status 1" leaves "1" for atoi.
    r.code = m.starts_with("exit status ") ? std::atoi(m.c_str() + 12) : -1;
  }
  return r;
}

// Gives each test a folder of its own, named after the process and the test, so that parallel runs
// do not meet. SetUp clears leftovers under that name but does not create the workspace: that is
// left to the worker or to the test.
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

  // Runs one call in a new process. The tool name travels as an argument, its parameters and the
  // workspace through the environment.
  Outcome tool(const std::string& name, const std::string& argsJson) {
    return run({"--node-tool-run", name},
               {"QUILLMERE_NODE_TOOL_ARGS=" + argsJson, "QUILLMERE_NODE_TOOL_WORKSPACE=" + ws_});
  }

  stdfs::path root_;
  std::string ws_;
};

// Failures met before a tool runs share one form: exit code 1, nothing on standard output and a
// message on standard error. The table also fixes the order of the checks and that tool names are
// case-sensitive.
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
    // An empty expected text means that only the start and the final line feed are compared, as
    // the middle is the JSON parser's own wording.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with("node tool worker: invalid QUILLMERE_NODE_TOOL_ARGS: "))
          << r.err;
      EXPECT_TRUE(r.err.ends_with("\n"));
    }
  }
}

// A missing parameter is the tool's own answer, not a failure of the worker: the text goes to
// standard output and the exit code stays 0.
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

// The steps build on each other through the files alone, since each call is a new process. The
// ASSERTs stop the test where a later step would have nothing to work on.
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

  // The file holds "gamma", not the literal "gam+a", so a hit shows that the pattern is taken as a
  // regular expression.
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

// Reads to the end of the stream without asking for the size, which /proc files report as 0. A
// file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The worker as the kernel sees it while it runs: started with a descriptor of ours left open
// and standard output on a pipe that nobody reads, so that it waits in its last write with the
// result (read_file of a long file) while the test looks at /proc.
TEST_F(WorkerTest, RunsConfinedByTheKernel) {
  // 3000 lines of 101 bytes make 303,000 bytes, far above the 65,536 a Linux pipe holds by
  // default, so the worker's write has to block.
  std::string line(100, 'x');
  std::string content;
  for (int i = 0; i < 3000; ++i) content += line + "\n";
  stdfs::create_directories(ws_);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the worker starts.
  std::ofstream(stdfs::path(ws_) / "long.txt") << content;

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec: the worker inherits it
  // From 3 up the number cannot be mistaken for a standard stream in the descriptor check below.
  // Both ends of the pipe are inherited as well, so that check covers them too.
  ASSERT_GE(leaked, 3);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string exePath = exe(), args = R"(QUILLMERE_NODE_TOOL_ARGS={"path":"long.txt"})",
              wsVar = "QUILLMERE_NODE_TOOL_WORKSPACE=" + ws_;
  char* argv[] = {exePath.data(), const_cast<char*>("--node-tool-run"),
                  const_cast<char*>("read_file"), nullptr};
  char* envp[] = {args.data(), wsVar.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno.
  ASSERT_EQ(::posix_spawn(&pid, exePath.c_str(), &actions, nullptr, argv, envp), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(leaked);

  const std::string proc = "/proc/" + std::to_string(pid);
  // Blocked in write(2) with the result: the tool is done.
  EXPECT_TRUE(dztest::Eventually([&] {
    // The line begins with the number of the system call the process is blocked in. The added
    // space keeps 1 from matching 10. An empty read ends the wait, as no more can be learned from
    // the file.
    std::string call = slurp(proc + "/syscall");
    return call.empty() || call.starts_with(std::to_string(SYS_write) + " ");
  }));
  // Everything from /proc must be collected before the pipe is read: reading lets the worker
  // finish, and its entries go with it.
  std::string status = slurp(proc + "/status"), limits = slurp(proc + "/limits");
  std::string environ = slurp(proc + "/environ");
  std::set<std::string> fds;
  for (const auto& e : stdfs::directory_iterator(proc + "/fd")) fds.insert(e.path().filename());

  std::string got;
  char buf[65536];
  // Reading comes before waitpid, or the worker would wait for the pipe and the test for the
  // worker. The loop ends because the test has closed its own copy of the write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(out[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  EXPECT_NE(got.find("1: " + line), std::string::npos) << got.substr(0, 200);

  EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
  // Mode 2 is filter mode. Filters are inherited by child processes, so the count of 1 on the next
  // line also requires the test itself to run without one.
  EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Seccomp_filters:\t1\n"), std::string::npos) << status;
  // The columns are the soft and the hard limit; with both at 64 an unprivileged process cannot
  // raise its own.
  EXPECT_NE(limits.find("Max open files            64                   64"), std::string::npos)
      << limits;
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
      << limits;
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << "descriptor " << leaked << " leaked";
  // The kernel shows the entries in the order of envp, each ended by a zero byte. Equality means
  // that the worker got these two and nothing else.
  EXPECT_EQ(environ, args + '\0' + wsVar + '\0');
}

// The tools answer the same through the confined worker as when called in this (unconfined)
// process, byte for byte, and leave the same files: the confinement takes nothing away from a
// call that stays in its workspace.
TEST_F(WorkerTest, ConfinedResultsAreTheToolsOwn) {
  // Ends in agent-42 like ws_, so the two workspaces differ only in the folder above.
  const std::string direct = (root_ / "direct" / "agent-42").string();
  for (const std::string& w : {direct, ws_}) {
    for (int i = 0; i < 30; ++i) {
      stdfs::create_directories(w + "/sub/deep");
      std::ofstream(w + "/sub/f" + std::to_string(i) + ".txt") << "alpha " << i << "\nbeta\n";
    }
    std::ofstream(w + "/sub/deep/z.md") << "x\n";
  }
  // The order matters, because later calls use what earlier ones left. In c.txt "hello, world" on
  // two lines becomes "hello, there", then "hell0, there", and at last "over". Refused and missing
  // paths are mixed in, so that error texts are compared too.
  const std::pair<const char*, const char*> calls[] = {
      {"write_file", R"({"path":"a/b/c.txt","content":"hello\nworld\n"})"},
      {"read_file", R"({"path":"a/b/c.txt"})"},
      {"read_file", R"({"path":"a/b/c.txt","offset":2,"limit":1})"},
      {"read_file", R"({"path":"../x"})"},
      {"read_file", R"({"path":"/etc/passwd"})"},
      {"read_file", R"({"path":"nope"})"},
      {"edit_file", R"({"path":"a/b/c.txt","old_string":"world","new_string":"there"})"},
      {"edit_file", R"({"path":"a/b/c.txt","old_string":"o","new_string":"0","replace_all":true})"},
      {"list_dir", R"({"path":"."})"},
      {"list_dir", R"({"path":".","recursive":true})"},
      {"list_dir", R"({"path":"/"})"},
      {"grep", R"({"pattern":"alpha [0-9]+","path":"."})"},
      {"grep", R"({"pattern":"beta","path":"sub","include":"*.txt","output_mode":"count"})"},
      {"grep", R"({"pattern":"(?i)ALPHA","path":"."})"},
      {"grep", R"({"pattern":"root","path":"/etc"})"},
      {"generate_file", R"({"filename":"r.txt","content":"done"})"},
      {"generate_file", R"({"filename":"b.bin","content":"AAEC","is_binary":true})"},
      {"write_file", R"({"path":"a/b/c.txt","content":"over"})"},
      {"write_file", R"({"path":"../escape.txt","content":"x"})"},
  };
  for (const auto& [name, args] : calls) {
    auto t = node::workerTool(direct, name);
    ASSERT_TRUE(t);
    // New file states for each call put the direct call on a par with a worker, which starts as a
    // new process and remembers no earlier call.
    toolkit::CallContext ctx =
        toolkit::fs::ContextWithFileStates(toolkit::CallContext{}, toolkit::fs::NewFileStates());
    auto want = t->Execute(ctx, base::ParseJson(args).value());
    // Refusals have to arrive as ordinary results here as well, since the table contains paths
    // outside the workspace.
    ASSERT_TRUE(want) << want.error().message();
    Outcome got = tool(name, args);
    EXPECT_EQ(got.code, 0) << name << " " << args << ": " << got.err;
    // The paths the tools name in full differ by the workspace's own.
    std::string same = *want;
    // Ends because ws_ does not contain the text of direct; otherwise each replacement would bring
    // in a new match.
    for (size_t at; (at = same.find(direct)) != std::string::npos;)
      same.replace(at, direct.size(), ws_);
    EXPECT_EQ(got.out, same) << name << " " << args;
  }
  // Maps each relative path to its contents, with "/" for anything but a regular file, so a folder
  // present on one side only also counts as a difference.
  auto tree = [](const std::string& w) {
    std::map<std::string, std::string> files;
    for (const auto& e : stdfs::recursive_directory_iterator(w)) {
      files[stdfs::relative(e.path(), w).string()] = e.is_regular_file() ? slurp(e.path()) : "/";
    }
    return files;
  };
  EXPECT_EQ(tree(ws_), tree(direct));
  // "../escape.txt" would land beside the workspace, where the comparison of the two trees does
  // not look.
  EXPECT_FALSE(stdfs::exists(root_ / "node-workspace" / "escape.txt"));
}

TEST(WorkerMode, OnlyTheExactFirstArgumentSelectsIt) {
  // Worker mode needs neither a display nor a configuration directory.
  Outcome worker = run({"--node-tool-run"}, {});
  EXPECT_EQ(worker.code, 1);
  EXPECT_TRUE(worker.err.starts_with("node tool worker: usage:"));
  // The desktop runs fail for want of a display, after making their folders in a home of their own.
  stdfs::path home = stdfs::temp_directory_path() / ("dz-home-" + std::to_string(::getpid()));
  // One case has the exact switch in second place, the other a longer word that begins with it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"x", "--node-tool-run"},
        std::vector<std::string>{"--node-tool-run-x", "read_file"}}) {
    // run() hands over just these entries, so a display of the session that runs the tests does
    // not reach the child.
    Outcome desktop = run(args, {"HOME=" + home.string(), "XDG_CONFIG_HOME="});
    EXPECT_EQ(desktop.err.find("node tool worker"), std::string::npos) << desktop.err;
    EXPECT_NE(desktop.err.find("dozerezad-odududa: "), std::string::npos) << desktop.err;
    EXPECT_EQ(desktop.code, 1);
  }
  stdfs::remove_all(home);
}

TEST(CommandLine, VersionAndHelpOnlyAsTheOnlyArgument) {
  stdfs::path config = stdfs::temp_directory_path() / ("dz-help-" + std::to_string(::getpid()));
  // The relative XDG_DATA_HOME is to be ignored, so the data folder expected below comes from
  // HOME: /home/someone/.local/share. The other three are absolute and are taken as given.
  std::vector<std::string> env = {
      "XDG_CONFIG_HOME=" + config.string(), "XDG_STATE_HOME=" + (config / "state").string(),
      "XDG_DATA_HOME=relative", "XDG_CACHE_HOME=" + (config / "cache").string(),
      "HOME=/home/someone"};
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
        "сейчас: " + (config / "dozerezad-odududa").string() + "\n",
        "сейчас: " + (config / "state/dozerezad-odududa").string() + "\n",
        std::string("сейчас: /home/someone/.local/share/dozerezad-odududa\n"),
        "сейчас: " + (config / "cache/dozerezad-odududa").string() + "\n",
        std::string("node-workspace"), std::string("XDG_CACHE_HOME")})
    EXPECT_NE(help.out.find(part), std::string::npos) << part << " in\n" << help.out;
  // Has to stay ahead of the desktop runs below, whose home lies inside this folder.
  EXPECT_FALSE(stdfs::exists(config)) << "--help creates nothing";

  // Beside another argument, or spelt otherwise, the switch is ignored and the desktop starts
  // (here it fails for want of a display).
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--version", "x"}, std::vector<std::string>{"x", "--help"},
        std::vector<std::string>{"--version="}}) {
    Outcome desktop = run(args, {"HOME=" + (config / "home").string(), "XDG_CONFIG_HOME="});
    EXPECT_EQ(desktop.code, 1) << args[0];
    EXPECT_EQ(desktop.out.find(DZ_VERSION), std::string::npos) << desktop.out;
    EXPECT_NE(desktop.err.find("dozerezad-odududa: "), std::string::npos) << desktop.err;
  }
  stdfs::remove_all(config);
}

TEST(WorkerMode, MapsNoDesktopLibraries) {
  // With this variable set the dynamic loader lists the libraries and exits without entering main.
  // The list covers what is linked to the executable, directly or through another library, but not
  // what dlopen would load later.
  Outcome r = run({"--node-tool-run"}, {"LD_TRACE_LOADED_OBJECTS=1"});
  // Without a listing each search below would find nothing and pass.
  ASSERT_FALSE(r.out.empty());
  for (const char* lib : {"libgtk", "libwebkit", "libcurl", "libsqlite", "libsecret", "libssl",
                          "libcrypto", "libboost", "libglib", "libnotify"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
  }
}

}  // namespace

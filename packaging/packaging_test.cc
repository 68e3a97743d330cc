// The program as a user meets it after installing: a real `cmake --install` into a temporary
// prefix and the Debian package of scripts/package.sh, each checked with the desktop's own
// validators, its executable run from the installed place (version, a tool call, the window
// with the entry's class), and the install removed again by its manifest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "desktop/testing/x_gone_windows.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kAppId[] = "org.dozerezad.odududa";
const int kIconSizes[] = {16, 32, 48, 64, 128, 256, 512};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readFile(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  std::string out, err;
  bool ok = false;
  std::string status;
};

// Runs a program to its end. `extra_env` entries are added to this process's environment.
Outcome run(const std::string& program, std::vector<std::string> args,
            std::vector<std::string> extra_env = {}) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), extra_env.begin(), extra_env.end());
  auto proc =
      platform::StartProcess(base::Context::Background(),
                             {.Command = program, .Args = std::move(args), .Env = environment});
  if (!proc) return {"", "", false, proc.error().message()};
  auto status = (*proc)->Wait();
  return {(*proc)->Output(), (*proc)->ErrOutput(), bool(status),
          status ? "" : status.error().message()};
}

std::string describe(const Outcome& o) {
  return "status: " + o.status + "\nstdout: " + o.out + "\nstderr: " + o.err;
}

// The regular files under `root`, as paths relative to it.
std::set<std::string> filesUnder(const stdfs::path& root) {
  std::set<std::string> files;
  for (auto& e : stdfs::recursive_directory_iterator(root))
    if (!e.is_directory()) files.insert(stdfs::relative(e.path(), root).string());
  return files;
}

// What an install puts under its prefix: nothing else (no development server, no test host).
std::set<std::string> expectedFiles() {
  std::set<std::string> files = {
      "bin/dozerezad-odududa",
      std::string("share/applications/") + kAppId + ".desktop",
      std::string("share/metainfo/") + kAppId + ".metainfo.xml",
      "share/man/man1/dozerezad-odududa.1.gz",
  };
  for (int size : kIconSizes)
    files.insert("share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                 "/apps/" + kAppId + ".png");
  return files;
}

// Width and height from a PNG's header chunk.
std::pair<int, int> pngSize(const stdfs::path& file) {
  std::string b = readFile(file);
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(b[at]) << 24) |
           (static_cast<unsigned char>(b[at + 1]) << 16) |
           (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
  };
  return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

// The keys of a desktop entry's main group.
std::map<std::string, std::string> entryKeys(const stdfs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(readFile(file));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#') keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// Polls `done` until it holds or `limit` passes.
bool eventually(std::function<bool()> done, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The desktop installed below `prefix` (or `root` + `prefix` for an extracted package), as the
// user and the desktop see it.
class Installed {
 public:
  Installed(stdfs::path root, std::string prefix) : root_(std::move(root)), prefix_(prefix) {}

  stdfs::path path(const std::string& relative) const {
    return root_ / stdfs::path(prefix_).relative_path() / relative;
  }
  std::string executable() const { return path("bin/dozerezad-odududa").string(); }

  // The layout, the icons, the validators and the entry's keys.
  void CheckFiles() const {
    stdfs::path prefix_dir = path("");
    EXPECT_EQ(filesUnder(prefix_dir), expectedFiles());
    EXPECT_TRUE((stdfs::status(executable()).permissions() & stdfs::perms::others_exec) !=
                stdfs::perms::none);
    for (int size : kIconSizes) {
      std::string dim = std::to_string(size) + "x" + std::to_string(size);
      auto [w, h] = pngSize(path("share/icons/hicolor/" + dim + "/apps/" + kAppId + ".png"));
      EXPECT_EQ(w, size) << dim;
      EXPECT_EQ(h, size) << dim;
    }
    stdfs::path entry = path(std::string("share/applications/") + kAppId + ".desktop");
    Outcome valid = run("desktop-file-validate", {entry.string()});
    EXPECT_TRUE(valid.ok && valid.out.empty() && valid.err.empty()) << describe(valid);
    Outcome meta = run("appstreamcli",
                       {"validate", "--strict", "--no-net", "--no-color",
                        path(std::string("share/metainfo/") + kAppId + ".metainfo.xml").string()});
    EXPECT_TRUE(meta.ok) << describe(meta);

    auto keys = entryKeys(entry);
    EXPECT_EQ(keys["Name"], "Dozerezad Odududa");
    EXPECT_EQ(keys["Icon"], kAppId);
    EXPECT_EQ(keys["StartupWMClass"], kAppId);
    // What the desktops read besides: the launch feedback, one window, toasts, the texts.
    EXPECT_EQ(keys["StartupNotify"], "true");
    EXPECT_EQ(keys["X-GNOME-SingleWindow"], "true");
    EXPECT_EQ(keys["X-GNOME-UsesNotifications"], "true");
    EXPECT_EQ(keys["Comment"], "Personal desktop client of a Quillmere server");
    EXPECT_EQ(keys["Comment[ru]"], "Персональный Desktop-клиент Quillmere");
    EXPECT_EQ(keys["GenericName"], "AI Agents Client");
    EXPECT_EQ(keys["Exec"], execValue(prefix_ + "/bin/dozerezad-odududa"));
  }

  // The installed executable prints its version and runs a tool call in worker mode.
  void CheckRuns(const stdfs::path& scratch) const {
    Outcome version = run(executable(), {"--version"});
    EXPECT_TRUE(version.ok) << describe(version);
    EXPECT_EQ(version.out, "dozerezad-odududa " DZ_VERSION "\n");

    std::string ws = (scratch / "workspace").string();
    Outcome write = run(executable(), {"--node-tool-run", "write_file"},
                        {R"(QUILLMERE_NODE_TOOL_ARGS={"path":"a.txt","content":"installed\n"})",
                         "QUILLMERE_NODE_TOOL_WORKSPACE=" + ws});
    EXPECT_TRUE(write.ok) << describe(write);
    EXPECT_EQ(readFile(stdfs::path(ws) / "a.txt"), "installed\n");
  }

 private:
  // The Exec value the entry must hold: the path, double-quoted when it has a space.
  static std::string execValue(const std::string& path) {
    return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
  }

  stdfs::path root_;
  std::string prefix_;
};

// A virtual display for the window checks, started once for the whole test program.
class VirtualDisplay : public ::testing::Environment {
 public:
  static VirtualDisplay* instance;
  VirtualDisplay() { instance = this; }
  void SetUp() override {
    name_ = ":" + std::to_string(150 + (::getpid() + 350) % 700);
    auto xvfb = platform::StartProcess(
        base::Context::Background(),
        {.Command = "Xvfb", .Args = {name_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}});
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = *xvfb;
    ASSERT_TRUE(eventually([&] { return (d_ = XOpenDisplay(name_.c_str())) != nullptr; }, 30s));
    desktop::testing::IgnoreGoneWindows();
    // A session bus of its own: a program already running in the user's session (which owns
    // the application's bus name) must not take these starts over.
    bus_dir_ = stdfs::temp_directory_path() / ("dz-packaging-bus-" + std::to_string(::getpid()));
    stdfs::create_directories(bus_dir_);
    bus_address_ = "unix:path=" + (bus_dir_ / "bus").string();
    auto bus = platform::StartProcess(
        base::Context::Background(),
        {.Command = "dbus-daemon",
         .Args = {"--session", "--nofork", "--nopidfile", "--address=" + bus_address_}});
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = *bus;
    ASSERT_TRUE(eventually([&] { return stdfs::exists(bus_dir_ / "bus"); }, 30s));
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
    for (auto& p : {bus_, xvfb_}) {
      if (!p) continue;
      (void)p->Stop();
      (void)p->Wait();
    }
    stdfs::remove_all(bus_dir_);
  }

  // Starts the program in desktop mode, waits for its window and returns the window's class
  // ("instance/class"); the program is then ended with SIGTERM and must end in order.
  std::string WindowClassOf(const std::string& executable, const stdfs::path& scratch) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.push_back("DISPLAY=" + name_);
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    environment.push_back("XDG_CONFIG_HOME=" + (scratch / "config").string());
    environment.push_back("XDG_STATE_HOME=" + (scratch / "state").string());
    environment.push_back("XDG_DATA_HOME=" + (scratch / "data").string());
    environment.push_back("XDG_CACHE_HOME=" + (scratch / "cache").string());
    environment.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    auto app = platform::StartProcess(base::Context::Background(),
                                      {.Command = executable, .Env = environment});
    EXPECT_TRUE(app) << app.error().message();
    if (!app) return "";
    std::string found;
    EXPECT_TRUE(eventually([&] { return !(found = mappedWindowClass()).empty(); }))
        << (*app)->ErrOutput();
    (void)(*app)->Signal(SIGTERM);
    auto outcome = (*app)->Wait();
    EXPECT_TRUE(outcome) << outcome.error().message() << "\nstderr: " << (*app)->ErrOutput();
    EXPECT_TRUE((*app)->Output().ends_with("dozerezad-odududa: завершён\n"));
    // The window is gone once the program is: the next start finds its own.
    EXPECT_TRUE(eventually([&] { return mappedWindowClass().empty(); }, 10s));
    return found;
  }

 private:
  // The class of the shown top-level window titled "Dozerezad Odududa", if there is one.
  std::string mappedWindowClass() {
    Window root = DefaultRootWindow(d_), parent, *children = nullptr;
    unsigned n = 0;
    std::string found;
    if (XQueryTree(d_, root, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && found.empty(); ++i) {
        XWindowAttributes attrs;
        char* title = nullptr;
        XClassHint hint{};
        if (!XGetWindowAttributes(d_, children[i], &attrs) || attrs.map_state != IsViewable)
          continue;
        if (XFetchName(d_, children[i], &title) && title) {
          if (std::string(title) == "Dozerezad Odududa" && XGetClassHint(d_, children[i], &hint)) {
            found = std::string(hint.res_name) + "/" + hint.res_class;
            XFree(hint.res_name);
            XFree(hint.res_class);
          }
          XFree(title);
        }
      }
      if (children) XFree(children);
    }
    return found;
  }

  std::string name_;
  std::shared_ptr<platform::Process> xvfb_;
  stdfs::path bus_dir_;
  std::string bus_address_;
  std::shared_ptr<platform::Process> bus_;
  Display* d_ = nullptr;
};
VirtualDisplay* VirtualDisplay::instance = nullptr;
::testing::Environment* const display = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

class Packaging : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = stdfs::temp_directory_path() /
           ("dz-packaging-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(tmp_);
    stdfs::create_directories(tmp_);
  }
  void TearDown() override { stdfs::remove_all(tmp_); }

  const std::string build_ = env("DZ_BUILD_DIR");
  stdfs::path tmp_;
};

TEST_F(Packaging, InstallIntoAPrefixRunsAndUninstallsByItsManifest) {
  // A prefix with a space: the entry's Exec must still name the one executable.
  std::string prefix = (tmp_ / "my apps").string();
  // A component install keeps its own manifest, so the user's install_manifest.txt stays.
  Outcome install =
      run(env("DZ_CMAKE"), {"--install", build_, "--prefix", prefix, "--component", "Unspecified"});
  ASSERT_TRUE(install.ok) << describe(install);

  Installed installed("/", prefix);
  installed.CheckFiles();
  installed.CheckRuns(tmp_);
  EXPECT_EQ(VirtualDisplay::instance->WindowClassOf(installed.executable(), tmp_),
            std::string(kAppId) + "/" + kAppId);

  // The README's removal, with this install's manifest: every file goes.
  stdfs::path manifest = stdfs::path(build_) / "install_manifest_Unspecified.txt";
  Outcome removal = run("sh", {"-c", "xargs -d '\\n' rm -f -- < \"$0\"", manifest.string()});
  EXPECT_TRUE(removal.ok) << describe(removal);
  EXPECT_EQ(filesUnder(prefix), std::set<std::string>{});
}

// Both halves carry the release build's hardening: the executable (the tool worker) and the
// desktop module that it carries and that no packaging tool can see inside it.
TEST_F(Packaging, BothHalvesAreHardened) {
  stdfs::path build(build_);
  struct Half {
    stdfs::path file;
    bool executable;
  } halves[] = {{build / "bin/dozerezad-odududa", true},
                {build / "lib/dozerezad-desktop.embed.so", false}};
  for (const Half& half : halves) {
    SCOPED_TRACE(half.file.string());
    Outcome dynamic = run("readelf", {"--wide", "--dynamic", half.file.string()});
    ASSERT_TRUE(dynamic.ok) << describe(dynamic);
    EXPECT_NE(dynamic.out.find("(FLAGS)              BIND_NOW"), std::string::npos) << dynamic.out;
    EXPECT_NE(dynamic.out.find(half.executable ? "Flags: NOW PIE" : "Flags: NOW"),
              std::string::npos)
        << dynamic.out;
    Outcome headers = run("readelf", {"--wide", "--program-headers", half.file.string()});
    EXPECT_NE(headers.out.find("GNU_RELRO"), std::string::npos) << headers.out;
    EXPECT_NE(headers.out.find("DYN ("), std::string::npos) << headers.out;
    // The stack protector's failure call and the fortified functions' checked forms.
    Outcome symbols = run("readelf", {"--wide", "--dyn-syms", half.file.string()});
    for (const char* symbol : {"__stack_chk_fail", "__memcpy_chk", "__snprintf_chk"})
      EXPECT_NE(symbols.out.find(symbol), std::string::npos) << symbol;
  }
}

// The metainfo names a release build's release and date; a development build names none.
TEST_F(Packaging, MetainfoListsTheReleaseOfAReleaseBuild) {
  struct Case {
    const char* version;
    const char* date;
    const char* want;  // the release line, or "" for none
  } cases[] = {
      {"dev", "", ""},
      {"v1.45.0", "2026-12-01", R"(<release version="1.45.0" date="2026-12-01" type="stable"/>)"},
      {"v1.46.0-rc.1", "2026-12-10",
       R"(<release version="1.46.0-rc.1" date="2026-12-10" type="development"/>)"},
  };
  std::string source = env("DZ_SOURCE_DIR") + "/packaging/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::string out = (tmp_ / (std::string(c.version) + ".metainfo.xml")).string();
    Outcome made = run(env("DZ_CMAKE"),
                       {std::string("-DVERSION=") + c.version, std::string("-DDATE=") + c.date,
                        "-DIN=" + source + kAppId + ".metainfo.xml.in", "-DOUT=" + out, "-P",
                        source + "metainfo.cmake"});
    ASSERT_TRUE(made.ok) << describe(made);
    std::string xml = readFile(out);
    if (*c.want)
      EXPECT_NE(xml.find(c.want), std::string::npos) << xml;
    else
      EXPECT_EQ(xml.find("<releases>"), std::string::npos) << xml;
    Outcome valid = run("appstreamcli", {"validate", "--strict", "--no-net", "--no-color", out});
    EXPECT_TRUE(valid.ok) << describe(valid);
    // appstream-util asks for a release, which only a release build has.
    if (*c.want && run("sh", {"-c", "command -v appstream-util"}).ok) {
      Outcome util = run("appstream-util", {"validate", "--nonet", out});
      EXPECT_TRUE(util.ok) << describe(util);
    }
  }
  Outcome bad =
      run(env("DZ_CMAKE"),
          {"-DVERSION=v1.0.0", "-DDATE=1.12.2026", "-DIN=" + source + kAppId + ".metainfo.xml.in",
           "-DOUT=" + (tmp_ / "bad.xml").string(), "-P", source + "metainfo.cmake"});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.err.find("release date '1.12.2026' is not YYYY-MM-DD"), std::string::npos)
      << describe(bad);
}

TEST_F(Packaging, DebianPackageHoldsTheInstallAndRunsExtracted) {
  Outcome built = run(env("DZ_SOURCE_DIR") + "/scripts/package.sh",
                      {"--no-build", "--build-dir", build_, "--out", tmp_.string()});
  ASSERT_TRUE(built.ok) << describe(built);
  std::string deb;
  for (auto& e : stdfs::directory_iterator(tmp_))
    if (e.path().extension() == ".deb") deb = e.path().string();
  ASSERT_FALSE(deb.empty()) << describe(built);

  // Its listing: the install under /usr and nothing else.
  Outcome listing = run("dpkg-deb", {"-c", deb});
  ASSERT_TRUE(listing.ok) << describe(listing);
  std::set<std::string> listed;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("d")) continue;
    std::string path = line.substr(line.rfind(' ') + 1);
    EXPECT_TRUE(line.find(" root/root ") != std::string::npos) << line;
    EXPECT_TRUE(path.starts_with("./usr/")) << line;
    listed.insert(path.substr(6));
  }
  std::set<std::string> expected = expectedFiles();
  expected.insert("share/doc/dozerezad-odududa/copyright");
  expected.insert("share/doc/dozerezad-odududa/changelog.gz");
  expected.insert("share/lintian/overrides/dozerezad-odududa");
  EXPECT_EQ(listed, expected);

  // Its dependencies come from the libraries that both halves of the program link.
  Outcome depends = run("dpkg-deb", {"-f", deb, "Depends"});
  for (const char* package : {"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsqlite3-0"})
    EXPECT_NE(depends.out.find(package), std::string::npos) << package << " in " << depends.out;
  // The fields a packager and the package managers read.
  struct Field {
    const char* name;
    std::string want;
  } fields[] = {
      {"Maintainer", "Dozerezad Odududa <odududa@dozerezad.org>\n"},
      {"Section", "non-free/net\n"},
      {"Homepage", "https://dozerezad.org/odududa/\n"},
      {"Recommends", "gnome-keyring | kwalletmanager | keepassxc, xdg-utils\n"},
  };
  for (const Field& f : fields) EXPECT_EQ(run("dpkg-deb", {"-f", deb, f.name}).out, f.want);
  Outcome description = run("dpkg-deb", {"-f", deb, "Description"});
  EXPECT_TRUE(description.out.starts_with("personal desktop client of a Quillmere server\n"))
      << description.out;

  // lintian, where the machine has it (the test command installs it): no finding at all, the
  // pedantic and informational ones included; its overrides carry their reasons.
  if (run("sh", {"-c", "command -v lintian"}).ok) {
    Outcome lint =
        run("lintian", {"--info", "--pedantic", "--fail-on", "error,warning,info,pedantic", deb});
    std::string findings;
    std::istringstream report(lint.out);
    for (std::string line; std::getline(report, line);)
      if (!line.starts_with("N:")) findings += line + "\n";
    EXPECT_TRUE(lint.ok && findings.empty()) << describe(lint);
  }

  stdfs::path root = tmp_ / "root";
  Outcome extract = run("dpkg-deb", {"-x", deb, root.string()});
  ASSERT_TRUE(extract.ok) << describe(extract);
  // The copyright file carries the licences of the page's packages in full.
  std::string copyright = readFile(root / "usr/share/doc/dozerezad-odududa/copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  for (const char* stanza :
       {"Files: web/node_modules/react/*\n", "Files: web/node_modules/marked/*\n",
        "License: BSD-3-Clause\n", "Permission is hereby granted",
        "License: MPL-2.0 or Apache-2.0\n On Debian systems the full texts are in\n"
        " /usr/share/common-licenses/MPL-2.0 and\n /usr/share/common-licenses/Apache-2.0.\n",
        "Files: usr/include/re2/* usr/lib/*/libre2.a\n", "License: BSD-3-google\n Redistribution",
        "Files: usr/include/nlohmann/*\n", "Files: usr/include/fmt/*\n",
        "Files: usr/include/boost/*\n", "License: BSL-1.0\n Boost Software License",
        "License: GPL-3+ with GCC-Runtime-Library-exception-3.1\n"})
    EXPECT_NE(copyright.find(stanza), std::string::npos) << stanza;
  // Debian has the Apache licence: the file refers to it and carries no copy.
  EXPECT_EQ(copyright.find("TERMS AND CONDITIONS FOR USE, REPRODUCTION"), std::string::npos);
  // The changelog names this build's version.
  Outcome changelog = run("sh", {"-c", "zcat \"$0\"",
                                 (root / "usr/share/doc/dozerezad-odududa/changelog.gz").string()});
  EXPECT_TRUE(changelog.out.starts_with("dozerezad-odududa (")) << describe(changelog);
  // The manual page reads without a warning of the formatter.
  Outcome manual = run("sh", {"-c", "zcat \"$0\" | LC_ALL=C.UTF-8 groff -k -man -Tutf8 -ww -z",
                              (root / "usr/share/man/man1/dozerezad-odududa.1.gz").string()});
  EXPECT_TRUE(manual.ok && manual.err.empty()) << describe(manual);
  stdfs::remove_all(root / "usr/share/doc");
  stdfs::remove_all(root / "usr/share/lintian");
  Installed extracted(root, "/usr");
  extracted.CheckFiles();
  extracted.CheckRuns(tmp_);
  EXPECT_EQ(VirtualDisplay::instance->WindowClassOf(extracted.executable(), tmp_),
            std::string(kAppId) + "/" + kAppId);
}

}  // namespace

// The real window on a virtual display: a start that cannot make its data directory shows the
// fatal dialog; the program starts, its window appears with its title, the page loads and shows
// the version, the web view stays on the embedded page and answers only its main frame; with a
// tray, closing the window hides it while the program keeps running and the icon's click brings
// it back; a second start shows the running window and ends; SIGTERM ends the program in order
// with the farewell line, however often it comes; without a tray, closing ends the program.
// SIGHUP ends it in order too, and so does the X server going away. One program per data folder,
// on whatever session bus a later start is. Started as at login, it waits in the tray. Its toasts
// carry the application's icon and menu entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "desktop/testing/notification_server.h"
#include "desktop/testing/tray_host.h"
#include "platform/process.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "desktop/testing/x_gone_windows.h"

namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

std::string windowTitle(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

bool mapped(Display* d, Window w);

// The window's _NET_STARTUP_ID: the launch it was last shown for.
std::string startupId(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::string id;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_STARTUP_ID", False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data) {
    id.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return id;
}

// The shown top-level window with this title (GTK also names its hidden leader window).
Window findWindow(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i)
      if (windowTitle(d, children[i]) == title && mapped(d, children[i])) found = children[i];
    if (children) XFree(children);
  }
  return found;
}

bool mapped(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Run in the page once it has loaded: what a hostile frame or a stray navigation could try.
// Its findings are appended to the page, where the page probe sees them.
constexpr char kPageScript[] = R"JS((async () => {
  const Status = "quillmere/desktop/internal/shell.App.Status";
  const lines = ["secure:" + window.isSecureContext];
  const main = await window.webkit.messageHandlers.bridge.postMessage({ name: Status, args: [] });
  lines.push("main:" + (typeof main === "string" && main.includes('"result"')));
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  const inner = frame.contentWindow.webkit.messageHandlers.bridge;
  lines.push("frame:" + String(await inner.postMessage({ name: Status, args: [] })));
  lines.push("forged:" + String(await inner.postMessage({ key: "0".repeat(64),
                                                          message: { name: Status, args: [] } })));
  const follow = (href, target) => {
    const a = document.createElement("a");
    a.href = href;
    if (target) a.target = target;
    document.body.appendChild(a);
    a.click();
  };
  follow("https://example.test/same-view");
  window.location.href = "file:///etc/hostname";
  await new Promise((done) => setTimeout(done, 1500));
  lines.push("still:" + window.location.href.startsWith("dozerezad://app/"));
  const out = document.createElement("pre");
  out.textContent = "page-test:" + lines.join(",") + ":end";
  document.body.appendChild(out);
})();)JS";

// The number of 32-bit values in the window's _NET_WM_ICON (width, height, pixels, ...).
unsigned long iconValues(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 22, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success)
    return 0;
  if (data) XFree(data);
  return count;
}

// Announces the window-manager features that GTK checks before it sets a window's icon, as a
// window manager does; none runs on the virtual display.
void announceIconSupport(Display* d) {
  Window root = DefaultRootWindow(d);
  Window check = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  Atom checkAtom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(d, root, checkAtom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, check, checkAtom, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&check), 1);
  Atom supported = XInternAtom(d, "_NET_WM_ICON", False);
  XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&supported), 1);
  XFlush(d);
}

void sendDelete(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// The program's environment for this display and bus, with `extra` entries.
std::vector<std::string> programEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  environment.push_back("NO_AT_BRIDGE=1");
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

base::Result<std::shared_ptr<platform::Process>> startProgram(
    const std::vector<std::string>& extra) {
  return platform::StartProcess(
      base::Context::Background(),
      {.Command = env("DZ_BIN_DIR") + "/dozerezad-odududa", .Env = programEnv(extra)});
}

// How many connections own or wait for the program's bus name.
int queuedOwners(const std::string& busAddress) {
  auto listed = platform::StartProcess(
      base::Context::Background(),
      {.Command = "gdbus",
       .Args = {"call", "--address", busAddress, "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListQueuedOwners",
                "org.dozerezad.odududa"}});
  if (!listed || !(*listed)->Wait()) return 0;
  std::string out = (*listed)->Output();
  int owners = 0;
  for (size_t at = out.find("':"); at != std::string::npos; at = out.find("':", at + 1)) ++owners;
  return owners;
}

// Waits for the program's end without sending it anything.
bool endsByItself(platform::Process& p) {
  return p.Done().WaitFor(60s);
}

// One virtual display and one private session bus for every start of the program below; a
// stand-in tray host on that bus until the last part.
TEST(DesktopWindow, ShowsThePageHidesOnCloseAndEndsOnSigterm) {
  ASSERT_FALSE(env("DZ_BIN_DIR").empty());
  auto tmp = std::filesystem::temp_directory_path() / ("dz-window-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  const std::string display = ":" + std::to_string(150 + ::getpid() % 700);

  auto bg = base::Context::Background();
  auto xvfb = platform::StartProcess(
      bg,
      {.Command = "Xvfb", .Args = {display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}});
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  const std::string busAddress = "unix:path=" + (tmp / "bus").string();
  auto bus = platform::StartProcess(
      bg, {.Command = "dbus-daemon",
           .Args = {"--session", "--nofork", "--nopidfile", "--address=" + busAddress}});
  ASSERT_TRUE(bus) << bus.error().message();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(tmp / "bus"); }, 30s));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  Display* d = nullptr;
  ASSERT_TRUE(eventually([&] { return (d = XOpenDisplay(display.c_str())) != nullptr; }, 30s));
  desktop::testing::IgnoreGoneWindows();
  announceIconSupport(d);
  desktop::testing::TrayHost tray;
  ASSERT_TRUE(tray.Start());

  // A data directory that cannot be made: the fatal message comes as a dialog too.
  {
    auto failed = startProgram(
        {"XDG_CONFIG_HOME=/dev/null", "XDG_STATE_HOME=" + (tmp / "state").string(),
         "XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CACHE_HOME=" + (tmp / "cache").string()});
    ASSERT_TRUE(failed) << failed.error().message();
    Window dialog = 0;
    EXPECT_TRUE(eventually([&] { return (dialog = findWindow(d, "Dozerezad Odududa")) != 0; }))
        << "no dialog; stderr: " << (*failed)->ErrOutput();
    if (dialog) sendDelete(d, dialog);
    auto outcome = (*failed)->Wait();
    EXPECT_FALSE(outcome);
    EXPECT_NE((*failed)->ErrOutput().find("dozerezad-odududa: data dir: "), std::string::npos)
        << (*failed)->ErrOutput();
  }

  const std::string probe = (tmp / "page.txt").string();
  const std::string script = (tmp / "page-test.js").string();
  writeFile(script, kPageScript);
  // The system browser: an opener that notes each address it is given.
  std::filesystem::create_directories(tmp / "bin");
  writeFile((tmp / "bin/xdg-open").string(),
            "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + (tmp / "opened").string() + "\n", 0755);
  const std::vector<std::string> common = {
      "PATH=" + (tmp / "bin").string() + ":" + env("PATH"),
      "XDG_CONFIG_HOME=" + (tmp / "config").string(), "XDG_STATE_HOME=" + (tmp / "state").string(),
      "XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CACHE_HOME=" + (tmp / "cache").string()};
  std::vector<std::string> first = common;
  first.push_back("DZ_PAGE_PROBE_FILE=" + probe);
  first.push_back("DZ_PAGE_TEST_SCRIPT=" + script);
  auto app = startProgram(first);
  ASSERT_TRUE(app) << app.error().message();

  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = findWindow(d, "Dozerezad Odududa")) != 0; }));
  // The page answers its first status call and shows the version of this build.
  EXPECT_TRUE(eventually([&] { return readFile(probe).find(DZ_VERSION) != std::string::npos; }))
      << "page text: " << readFile(probe) << "\nstderr: " << (*app)->ErrOutput();
  // The window carries the application's icon.
  EXPECT_GT(iconValues(d, w), 2u) << "no window icon";

  // The view stayed on the embedded page, which is a secure context; only its main frame got
  // an answer; the followed link reached the browser, and nothing else did. (A target=_blank
  // link needs a real click: WebKit blocks a new window that no user gesture opened.)
  EXPECT_TRUE(eventually([&] { return readFile(probe).find(":end") != std::string::npos; }))
      << "page text: " << readFile(probe) << "\nstderr: " << (*app)->ErrOutput();
  EXPECT_NE(readFile(probe).find("page-test:secure:true,main:true,frame:undefined,"
                                 "forged:undefined,still:true:end"),
            std::string::npos)
      << readFile(probe);
  std::string opened;
  EXPECT_TRUE(eventually([&] {
    opened = readFile((tmp / "opened").string());
    return opened.find("same-view") != std::string::npos;
  })) << opened;
  EXPECT_EQ(opened.find("file:"), std::string::npos) << opened;

  std::string shots = env("DZ_ARTIFACTS_DIR");
  if (!shots.empty()) {
    std::filesystem::create_directories(shots);
    std::string cmd = "DISPLAY=" + display + " import -window root " + shots +
                      "/desktop-window.png >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // With a tray: closing hides the window, the icon's click brings it back.
  EXPECT_TRUE(eventually([&] { return tray.HasItem(); })) << "no tray item registered";
  sendDelete(d, w);
  EXPECT_TRUE(eventually([&] { return !mapped(d, w); })) << "closing should hide the window";
  EXPECT_FALSE((*app)->Done().Done()) << "closing the window must not end the program";
  EXPECT_TRUE(tray.Activate());
  EXPECT_TRUE(eventually([&] { return mapped(d, w); })) << "the tray click should show the window";

  // A second start shows the running program's window and ends.
  sendDelete(d, w);
  EXPECT_TRUE(eventually([&] { return !mapped(d, w); }));
  auto second = startProgram(common);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(endsByItself(**second)) << "a second instance runs";
  if ((*second)->Done().Done()) {
    auto outcome = (*second)->Wait();
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message());
    EXPECT_NE((*second)->Output().find("уже запущен"), std::string::npos) << (*second)->Output();
  } else {
    (void)(*second)->Stop();
  }
  EXPECT_TRUE(eventually([&] { return mapped(d, w); })) << "the running window should show";

  // A program started by an update waits for the one it replaces to quit, then runs.
  std::vector<std::string> relaunchEnv = common;
  relaunchEnv.push_back("DOZEREZAD_ODUDUDA_RELAUNCHED=1");
  auto relaunched = startProgram(relaunchEnv);
  ASSERT_TRUE(relaunched) << relaunched.error().message();
  EXPECT_TRUE(eventually([&] { return queuedOwners(busAddress) == 2; }))
      << "the relaunched program is not waiting for the name";
  EXPECT_FALSE((*relaunched)->Done().Done()) << "the relaunched program ended instead of waiting";

  // SIGTERM, and again every 20 ms until the program is gone: signals that arrive while it
  // shuts down must not cut the orderly end short.
  for (;;) {
    auto sent = (*app)->Signal(SIGTERM);
    if (!sent) {
      EXPECT_TRUE(base::Is(sent.error(), platform::ErrAlreadyExited)) << sent.error().message();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  auto outcome = (*app)->Wait();
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message())
                       << "\nstderr: " << (*app)->ErrOutput();
  std::string out = (*app)->Output();
  EXPECT_TRUE(out.ends_with("dozerezad-odududa: завершён\n")) << out;
  EXPECT_EQ((*app)->ErrOutput().find("executor shutdown"), std::string::npos);

  // The old program is gone: the relaunched one takes over and shows its window.
  Window rw = 0;
  EXPECT_TRUE(eventually([&] { return (rw = findWindow(d, "Dozerezad Odududa")) != 0; }))
      << "the relaunched program shows no window; stderr: " << (*relaunched)->ErrOutput();
  ASSERT_TRUE((*relaunched)->Signal(SIGTERM));
  auto relaunchedOutcome = (*relaunched)->Wait();
  EXPECT_TRUE(relaunchedOutcome) << (relaunchedOutcome ? "" : relaunchedOutcome.error().message());
  EXPECT_TRUE((*relaunched)->Output().ends_with("dozerezad-odududa: завершён\n"))
      << (*relaunched)->Output();

  // Without a tray host a hidden window could not come back: closing ends the program in order.
  tray.Leave();
  auto lone = startProgram(common);
  ASSERT_TRUE(lone) << lone.error().message();
  Window lw = 0;
  EXPECT_TRUE(eventually([&] { return (lw = findWindow(d, "Dozerezad Odududa")) != 0; }));
  if (lw) sendDelete(d, lw);
  EXPECT_TRUE(endsByItself(**lone)) << "closing without a tray left the program running";
  if (!(*lone)->Done().Done()) (void)(*lone)->Stop();
  auto loneOutcome = (*lone)->Wait();
  EXPECT_TRUE(loneOutcome) << (loneOutcome ? "" : loneOutcome.error().message());
  EXPECT_TRUE((*lone)->Output().ends_with("dozerezad-odududa: завершён\n")) << (*lone)->Output();

  XCloseDisplay(d);
  (void)(*bus)->Stop();
  (void)(*bus)->Wait();
  (void)(*xvfb)->Stop();
  (void)(*xvfb)->Wait();
  std::filesystem::remove_all(tmp);
}

// A virtual display and a private session bus of their own, for a test that ends its display.
class OwnDisplay {
 public:
  explicit OwnDisplay(int offset) {
    dir_ = std::filesystem::temp_directory_path() /
           ("dz-window-" + std::to_string(::getpid()) + "-" + std::to_string(offset));
    std::filesystem::create_directories(dir_);
    name_ = ":" + std::to_string(150 + (::getpid() + 37 * offset) % 700);
    bus_address_ = "unix:path=" + (dir_ / "bus").string();
  }
  ~OwnDisplay() {
    if (d_) XCloseDisplay(d_);
    for (auto& p : {bus_, xvfb_})
      if (p) {
        (void)p->Stop();
        (void)p->Wait();
      }
    std::filesystem::remove_all(dir_);
  }

  // Starts Xvfb and the bus and opens the display; false when either failed.
  bool Start() {
    auto bg = base::Context::Background();
    auto xvfb = platform::StartProcess(
        bg,
        {.Command = "Xvfb", .Args = {name_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}});
    auto bus = platform::StartProcess(
        bg, {.Command = "dbus-daemon",
             .Args = {"--session", "--nofork", "--nopidfile", "--address=" + bus_address_}});
    if (!xvfb || !bus) return false;
    xvfb_ = *xvfb;
    bus_ = *bus;
    return eventually([&] { return std::filesystem::exists(dir_ / "bus"); }, 30s) &&
           eventually([&] { return (d_ = XOpenDisplay(name_.c_str())) != nullptr; }, 30s);
  }

  // The program on this display and bus, with `extra` environment entries, which replace the
  // same names of this process's environment and of these defaults.
  base::Result<std::shared_ptr<platform::Process>> StartProgram(
      const std::vector<std::string>& extra = {}, std::vector<std::string> args = {}) {
    std::vector<std::string> set = extra;
    for (std::string entry : {"DISPLAY=" + name_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                              "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                              "XDG_STATE_HOME=" + (dir_ / "state").string(),
                              "XDG_DATA_HOME=" + (dir_ / "data").string(),
                              "XDG_CACHE_HOME=" + (dir_ / "cache").string()})
      set.push_back(entry);
    std::vector<std::string> environment, names;
    for (const std::string& entry : set) {
      std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      names.push_back(name);
      environment.push_back(entry);
    }
    for (const std::string& entry : programEnv({})) {
      std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::find(names.begin(), names.end(), name) == names.end()) environment.push_back(entry);
    }
    return platform::StartProcess(base::Context::Background(),
                                  {.Command = env("DZ_BIN_DIR") + "/dozerezad-odududa",
                                   .Args = std::move(args),
                                   .Env = environment});
  }

  bool WindowShown() { return d_ && findWindow(d_, "Dozerezad Odududa") != 0; }
  Display* display() const { return d_; }

  // Ends the X server at once, as a crash or a closed session would.
  void KillServer() {
    if (d_) XCloseDisplay(d_);
    d_ = nullptr;
    (void)xvfb_->Signal(SIGKILL);
    (void)xvfb_->Wait();
    xvfb_ = nullptr;
  }

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& busAddress() const { return bus_address_; }

 private:
  std::filesystem::path dir_;
  std::string name_, bus_address_;
  std::shared_ptr<platform::Process> xvfb_, bus_;
  Display* d_ = nullptr;
};

// The ends that come from outside: SIGHUP (the terminal it was started from closed), and the X
// server going away under the window. Each ends the program in order: status 0, the farewell.
TEST(DesktopWindow, EndsInOrderOnSighupAndWhenTheDisplayGoes) {
  ASSERT_FALSE(env("DZ_BIN_DIR").empty());
  OwnDisplay screen(1);
  ASSERT_TRUE(screen.Start());

  auto hung_up = screen.StartProgram();
  ASSERT_TRUE(hung_up) << hung_up.error().message();
  ASSERT_TRUE(eventually([&] { return screen.WindowShown(); })) << (*hung_up)->ErrOutput();
  ASSERT_TRUE((*hung_up)->Signal(SIGHUP));
  auto outcome = (*hung_up)->Wait();
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message())
                       << "\nstderr: " << (*hung_up)->ErrOutput();
  EXPECT_TRUE((*hung_up)->Output().ends_with("dozerezad-odududa: завершён\n"))
      << (*hung_up)->Output();

  auto orphan = screen.StartProgram();
  ASSERT_TRUE(orphan) << orphan.error().message();
  ASSERT_TRUE(eventually([&] { return screen.WindowShown(); })) << (*orphan)->ErrOutput();
  screen.KillServer();
  EXPECT_TRUE(endsByItself(**orphan)) << "the program outlived its display";
  if (!(*orphan)->Done().Done()) (void)(*orphan)->Stop();
  outcome = (*orphan)->Wait();
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message())
                       << "\nstderr: " << (*orphan)->ErrOutput();
  EXPECT_TRUE((*orphan)->Output().ends_with("dozerezad-odududa: завершён\n"))
      << (*orphan)->Output();
  EXPECT_NE((*orphan)->ErrOutput().find("дисплей закрыт: программа завершается"), std::string::npos)
      << (*orphan)->ErrOutput();
  // Every diagnostic line is in the log file too, the last one included.
  std::string log = readFile((screen.dir() / "state/dozerezad-odududa/log").string());
  EXPECT_NE(log.find("дисплей закрыт: программа завершается\n"), std::string::npos) << log;
}

// A second start on another session bus (another login of the same user) with the same data
// folder: it finds the folder locked, shows the running program's window over that program's
// bus and ends; when that bus cannot be reached it says so and ends with status 1.
TEST(DesktopWindow, OneProgramPerDataFolderAcrossSessionBuses) {
  ASSERT_FALSE(env("DZ_BIN_DIR").empty());
  OwnDisplay screen(2);
  ASSERT_TRUE(screen.Start());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", screen.busAddress().c_str(), 1);
  desktop::testing::TrayHost tray;
  ASSERT_TRUE(tray.Start());
  const std::string otherBus = "unix:path=" + (screen.dir() / "other-bus").string();
  auto other = platform::StartProcess(
      base::Context::Background(),
      {.Command = "dbus-daemon",
       .Args = {"--session", "--nofork", "--nopidfile", "--address=" + otherBus}});
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(screen.dir() / "other-bus"); }));

  auto running = screen.StartProgram();
  ASSERT_TRUE(running) << running.error().message();
  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = findWindow(screen.display(), "Dozerezad Odududa")); }))
      << (*running)->ErrOutput();
  ASSERT_TRUE(eventually([&] { return tray.HasItem(); }));
  sendDelete(screen.display(), w);
  ASSERT_TRUE(eventually([&] { return !mapped(screen.display(), w); }));

  // It came from a launcher: the running window gets its startup id, to come to the front.
  auto second = screen.StartProgram(
      {"DBUS_SESSION_BUS_ADDRESS=" + otherBus, "DESKTOP_STARTUP_ID=dz-launcher-7_TIME4242"});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(endsByItself(**second)) << "a second program runs on the same data folder";
  if (!(*second)->Done().Done()) (void)(*second)->Stop();
  auto outcome = (*second)->Wait();
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message())
                       << "\nstderr: " << (*second)->ErrOutput();
  EXPECT_NE((*second)->Output().find("уже запущен — показано окно"), std::string::npos)
      << (*second)->Output();
  EXPECT_TRUE(eventually([&] { return mapped(screen.display(), w); }))
      << "the running window should show";
  EXPECT_TRUE(eventually([&] {
    return startupId(screen.display(), w) == "dz-launcher-7_TIME4242";
  })) << "startup id: "
      << startupId(screen.display(), w);

  // The running program's bus out of reach: the message, and no second program. (No display,
  // so the message comes without its dialog.)
  const std::string lockFile = (screen.dir() / "state/dozerezad-odududa/lock").string();
  ASSERT_TRUE(std::filesystem::exists(lockFile));
  writeFile(lockFile, "unix:path=" + (screen.dir() / "gone-bus").string() + "\n", 0600);
  auto third = screen.StartProgram({"DBUS_SESSION_BUS_ADDRESS=" + otherBus, "DISPLAY="});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(endsByItself(**third));
  if (!(*third)->Done().Done()) (void)(*third)->Stop();
  EXPECT_FALSE((*third)->Wait());
  EXPECT_NE((*third)->ErrOutput().find(
                "dozerezad-odududa: Dozerezad Odududa уже запущен для этой папки данных"),
            std::string::npos)
      << (*third)->ErrOutput();

  ASSERT_TRUE((*running)->Signal(SIGTERM));
  outcome = (*running)->Wait();
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message());
  EXPECT_TRUE((*running)->Output().ends_with("dozerezad-odududa: завершён\n"))
      << (*running)->Output();
  (void)(*other)->Stop();
  (void)(*other)->Wait();
}

// The autostart entry's argument: the page runs, the window stays hidden until the tray's
// click shows it. Without a tray the window shows at once: nothing could bring it back.
TEST(DesktopWindow, StartsInTheTrayWithTheLoginArgument) {
  ASSERT_FALSE(env("DZ_BIN_DIR").empty());
  OwnDisplay screen(3);
  ASSERT_TRUE(screen.Start());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", screen.busAddress().c_str(), 1);
  auto tray = std::make_unique<desktop::testing::TrayHost>();
  ASSERT_TRUE(tray->Start());
  const std::string probe = (screen.dir() / "page.txt").string();

  auto app = screen.StartProgram({"DZ_PAGE_PROBE_FILE=" + probe}, {"--in-tray"});
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_TRUE(eventually([&] { return tray->HasItem(); })) << (*app)->ErrOutput();
  // The probe is written when the page's first call has been answered, in the running main
  // loop: by then a window shown at start would be on the screen. (A page that is not shown
  // renders no text, so the file stays empty.)
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(probe); }))
      << "the page made no call; stderr: " << (*app)->ErrOutput();
  EXPECT_FALSE(screen.WindowShown()) << "the window showed at a start in the tray";
  EXPECT_TRUE(tray->Activate());
  EXPECT_TRUE(eventually([&] { return screen.WindowShown(); })) << "the tray click shows it";
  ASSERT_TRUE((*app)->Signal(SIGTERM));
  auto outcome = (*app)->Wait();
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message());
  EXPECT_TRUE(eventually([&] { return !screen.WindowShown(); }, 10s));

  tray.reset();
  auto lone = screen.StartProgram({}, {"--in-tray"});
  ASSERT_TRUE(lone) << lone.error().message();
  EXPECT_TRUE(eventually([&] { return screen.WindowShown(); })) << (*lone)->ErrOutput();
  ASSERT_TRUE((*lone)->Signal(SIGTERM));
  outcome = (*lone)->Wait();
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message());
}

// The tray's test toast as the desktop's notification server receives it.
TEST(DesktopWindow, ToastsCarryTheApplicationsIconAndEntry) {
  ASSERT_FALSE(env("DZ_BIN_DIR").empty());
  OwnDisplay screen(4);
  ASSERT_TRUE(screen.Start());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", screen.busAddress().c_str(), 1);
  desktop::testing::TrayHost tray;
  ASSERT_TRUE(tray.Start());
  desktop::testing::NotificationServer toasts;
  ASSERT_TRUE(toasts.Start());

  auto app = screen.StartProgram();
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_TRUE(eventually([&] { return tray.HasItem() && screen.WindowShown(); }))
      << (*app)->ErrOutput();
  int item = -1;
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : tray.Menu())
      if (entry.label == "Проверить уведомления") item = entry.id;
    return item >= 0;
  }));
  ASSERT_TRUE(tray.ClickMenu(item));
  ASSERT_TRUE(eventually([&] { return !toasts.Toasts().empty(); })) << (*app)->ErrOutput();
  auto toast = toasts.Toasts().front();
  EXPECT_EQ(toast.summary, "Dozerezad Odududa");
  EXPECT_EQ(toast.app_icon, "org.dozerezad.odududa");
  EXPECT_EQ(toast.hints["desktop-entry"], "org.dozerezad.odududa");

  ASSERT_TRUE((*app)->Signal(SIGTERM));
  auto outcome = (*app)->Wait();
  EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message());
}

}  // namespace

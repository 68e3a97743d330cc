// The update service of App over real files: manifests and executables behind file URLs, a
// key pair made for the run, a temporary executable in place of the running one, the fake
// executor recording the block, the listing and the stop.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/testing/memory_secret_store.h"
#include "client/testing/test_server.h"
#include "shell/app.h"
#include "shell/testing/fakes.h"
#include "shell/version.h"
#include "update/errors.h"
#include "update/manifest.h"
#include "update/package_rule.h"
#include "update/testing/test_key.h"

namespace shell {
namespace {

using testing::FakeExecutor;
using update::testing::SignedManifest;
using update::testing::TestKey;
using Events = std::vector<std::string>;
using std::chrono::seconds;

// A missing file reads as an empty string, which the wait for the relaunched program relies on.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dz-update-service-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    exe_ = dir_ + "/dozerezad-odududa";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its mode is set.
    std::ofstream(exe_) << "#!/bin/sh\nexit 0\n";
    ::chmod(exe_.c_str(), 0755);
    // The new program notes that it ran, with its arguments.
    newExe_ = "#!/bin/sh\necho \"v1.46.0 $*\" > '" + dir_ + "/ran'\n";
    // The manifest is signed over the string newExe_, so this file must hold exactly the same
    // bytes.
    std::ofstream(dir_ + "/new.bin") << newExe_;
    writeManifest("1.46.0");
    session_ = client::NewSession(std::make_shared<client::testing::MemorySecretStore>(),
                                  client::ConnectionStore(dir_ + "/connection.json"));
    // The version belongs to the whole process, not to one App, which is why TearDown sets it
    // back.
    SetAppVersion("v1.45.0");
    app_ = newApp(key_.PublicKeyBase64());
  }
  void TearDown() override {
    // The App has to go first. Its callbacks use the fixture's members, and plain destruction in
    // reverse order would remove waitMu_ and waits_ while app_ and its thread still existed.
    app_.reset();
    SetAppVersion("dev");
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  std::shared_ptr<App> newApp(std::optional<std::string> key, std::string caFile = "") {
    auto app = App::New(executor_, session_, nullptr);
    UpdateOptions o;
    o.transport.caFile = std::move(caFile);
    o.install = install_;
    o.publicKeyBase64 = std::move(key);
    o.executable = [this]() -> base::Result<std::string> { return exe_; };
    o.wait = [this](const base::Context& ctx, base::Clock::duration d) {
      std::lock_guard lock(waitMu_);
      waits_.push_back(std::chrono::duration_cast<seconds>(d));
      waitCv_.notify_all();
      // Three waits are enough to see the schedule; the fourth one ends the task.
      return waits_.size() >= 3 || ctx.Done();
    };
    app->SetUpdateOptions(o);
    return app;
  }
  void writeManifest(const std::string& version) {
    std::ofstream(dir_ + "/manifest.json", std::ios::trunc)
        << SignedManifest(key_, version, "file://" + dir_ + "/new.bin", newExe_);
  }
  std::string manifestURL() const { return "file://" + dir_ + "/manifest.json"; }
  std::vector<seconds> waitsAtLeast(size_t n) {
    std::unique_lock lock(waitMu_);
    waitCv_.wait_for(lock, seconds(20), [&] { return waits_.size() >= n; });
    return waits_;
  }

  TestKey key_;
  std::optional<update::InstallRules> install_;
  std::string dir_, exe_, newExe_;
  std::shared_ptr<client::Session> session_;
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  std::shared_ptr<App> app_;
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  std::vector<seconds> waits_;
};

TEST_F(UpdateServiceTest, CheckReportsAndTracksThePendingVersionOfTheDefaultAddress) {
  executor_->SetRunning({"c1", "c2"});
  // Sets the address directly, so no background thread can change the pending version during the
  // test.
  app_->updates().setDefaultURL(manifestURL());
  struct Case {
    std::string manifestVersion;
    bool viaDefault;
    bool hasUpdate;
    std::string pending;
  };
  const Case cases[] = {
      {"1.46.0", true, true, "1.46.0"},
      {"v1.45.0", true, false, ""},  // the running version: pending cleared
      {"1.47.0", false, true, ""},   // another address leaves pending alone
  };
  // The rows run in order on one App and build on each other: the first sets the pending version,
  // the second clears it, and the third finds a newer release but must leave it empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifestVersion);
    writeManifest(c.manifestVersion);
    std::string url = manifestURL();
    if (!c.viaDefault) {
      // The copy has the same content, so only the address differs from the default one.
      ASSERT_EQ(std::system(("cp " + dir_ + "/manifest.json " + dir_ + "/other.json").c_str()), 0);
      url = "file://" + dir_ + "/other.json";
    }
    auto got = app_->CheckUpdate(url);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->hasUpdate, c.hasUpdate);
    EXPECT_EQ(got->version, c.manifestVersion);
    EXPECT_EQ(got->activeCalls, 2);
    EXPECT_EQ(app_->Status().updateVersion, c.pending);
  }
  EXPECT_EQ(base::WriteJson(UpdateCheckJson({true, "1.46.0", 2})),
            R"({"hasUpdate":true,"version":"1.46.0","activeCalls":2})");

  auto missing = app_->CheckUpdate("file://" + dir_ + "/none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("shell: манифест: open "))
      << missing.error().message();
}

TEST_F(UpdateServiceTest, DevBuildHasNoChannelAndNoBackgroundChecks) {
  SetAppVersion("dev");
  auto none = app_->CheckUpdate("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "shell: канальный манифест недоступен в dev-сборке — укажите URL манифеста явно");
  EXPECT_TRUE(app_->CheckUpdate(manifestURL()).has_value());

  // The call returns before it stores the address or starts a thread, so waits_ can be read below
  // without its lock.
  app_->StartBackgroundUpdateChecks(base::Context::Background(), manifestURL(), kFirstUpdateCheck,
                                    kUpdateCheckInterval);
  EXPECT_EQ(app_->Status().defaultUpdateURL, "");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(UpdateServiceTest, BackgroundChecksAfterAMinuteThenEverySixHours) {
  app_->StartBackgroundUpdateChecks(base::Context::Background(), manifestURL(), kFirstUpdateCheck,
                                    kUpdateCheckInterval);
  // Two checks run between the three waits. The third wait is recorded after the second check has
  // finished, so the status read next is settled.
  EXPECT_EQ(waitsAtLeast(3), (std::vector<seconds>{seconds(60), seconds(21600), seconds(21600)}));
  ToolsStatus st = app_->Status();
  EXPECT_EQ(st.defaultUpdateURL, manifestURL());
  EXPECT_EQ(st.updateVersion, "1.46.0");

  // Only the first call counts.
  app_->StartBackgroundUpdateChecks(base::Context::Background(), "file:///other", seconds(60),
                                    seconds(60));
  EXPECT_EQ(app_->Status().defaultUpdateURL, manifestURL());

  // An interval under a minute starts nothing, and a later valid call starts nothing either.
  auto short_ = newApp(key_.PublicKeyBase64());
  short_->StartBackgroundUpdateChecks(base::Context::Background(), manifestURL(), seconds(60),
                                      seconds(59));
  short_->StartBackgroundUpdateChecks(base::Context::Background(), manifestURL(), seconds(60),
                                      seconds(60));
  EXPECT_EQ(short_->Status().defaultUpdateURL, "");
}

TEST_F(UpdateServiceTest, ApplyReplacesStopsRunningCallsAndRelaunches) {
  // The checked address has to equal the default one, or the check would leave the pending version
  // empty.
  app_->updates().setDefaultURL(manifestURL());
  ASSERT_TRUE(app_->CheckUpdate(manifestURL()).has_value());
  ASSERT_EQ(app_->Status().updateVersion, "1.46.0");
  executor_->SetRunning({"c1", "c2"});

  auto got = app_->ApplyUpdate(manifestURL(), true, "1.46.0");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(base::WriteJson(UpdateApplyJson(*got)), R"({"newVersion":"1.46.0","relaunched":true})");
  EXPECT_EQ(readFile(exe_), newExe_);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The mask drops the file type bits. The downloaded file was written without execute permission,
  // so 0755 shows that the installed one received the mode of the program it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(readFile(exe_ + ".quillmere-old"), "#!/bin/sh\nexit 0\n");
  // Starts blocked, the calls counted and stopped before the swap, the block lifted.
  Events events = executor_->Events();
  // The earlier check already recorded a "list", so only the last four events belong to the
  // installation.
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (Events{"block", "list", "stop-all", "unblock"}));
  // The new program was started with this test program's arguments.
  for (int i = 0; i < 200 && readFile(dir_ + "/ran").empty(); ++i) {
    // The new program is a separate process that writes its note in its own time; the loop allows
    // it 200 * 25 ms, or 5 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(readFile(dir_ + "/ran").starts_with("v1.46.0")) << readFile(dir_ + "/ran");

  // Applied: nothing pending, and checks leave it so.
  EXPECT_EQ(app_->Status().updateVersion, "");
  // 1.47.0 is newer than the running version, so an empty pending version afterwards can only come
  // from the stop made by the installation.
  writeManifest("1.47.0");
  ASSERT_TRUE(app_->CheckUpdate(manifestURL()).has_value());
  EXPECT_EQ(app_->Status().updateVersion, "");
}

TEST_F(UpdateServiceTest, ApplyRefusalsChangeNothingAndLiftTheBlock) {
  // The expected events tell how far each apply came: none means refused before the block, "block"
  // and "unblock" alone mean refused before the calls were listed, and no row may contain
  // "stop-all".
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> key;
    std::string expected, error;
    Events executor;  // what the executor was asked during the apply
  };
  // A valid key, but not the one that signed the manifest.
  TestKey other;
  const Case cases[] = {
      {"manifest changed since the check",
       [&] { writeManifest("1.47.0"); },
       key_.PublicKeyBase64(),
       "1.46.0",
       "shell: манифест изменился: показан 1.46.0, доступен 1.47.0",
       {}},
      {"no public key",
       [] {},
       std::string(),
       "1.46.0",
       "update: no public key configured",
       {"block", "unblock"}},
      {"signed by another key",
       [] {},
       other.PublicKeyBase64(),
       "",
       "update: artifact rejected: update: signature mismatch",
       {"block", "unblock"}},
      {"not newer",
       [&] { writeManifest("1.45.0"); },
       key_.PublicKeyBase64(),
       "",
       "update: 1.45.0 не новее текущей v1.45.0",
       {"block", "list", "unblock"}},
      {"package install",
       [&] {
         // Directory permissions do not hold back root, so under root the executable is given to
         // another user instead; otherwise the directory is made read-only.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(exe_.c_str(), 65534, 65534), 0);
         } else {
           ::chmod(dir_.c_str(), 0555);
         }
       },
       key_.PublicKeyBase64(),
       "",
       "update: эта установка обновляется менеджером пакетов",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeManifest("1.46.0");
    c.arrange();
    auto app = newApp(c.key);
    // The executor is shared by all rows, so this count separates the events of this apply from
    // the earlier ones.
    size_t before = executor_->Events().size();
    executor_->SetRunning({"c1"});
    auto got = app->ApplyUpdate(manifestURL(), true, c.expected);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(readFile(exe_), "#!/bin/sh\nexit 0\n");
    Events events = executor_->Events();
    Events tail(events.begin() + static_cast<long>(before), events.end());
    EXPECT_EQ(tail, c.executor);
    EXPECT_EQ(app->Status().updateByPackageManager, c.name == "package install");
    ::chmod(dir_.c_str(), 0755);
    // The ownership and mode are restored for the next row and for TearDown, which needs a
    // writable directory to delete its files.
    ASSERT_EQ(::chown(exe_.c_str(), ::geteuid(), ::getegid()), 0);
  }
}

// Whoever serves the unsigned manifest chooses its address and its size: every such choice is
// an error with its text, never a crash, a hang or a read without end, and nothing changes.
TEST_F(UpdateServiceTest, HostileManifestsGetAnErrorAndChangeNothing) {
  using client::testing::TestResponse;
  using client::testing::TestServer;
  TestServer tls(TestServer::Mode::TLS);
  TestServer plain(TestServer::Mode::Plain);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  auto serve = [&](const std::string& path, std::string body) {
    tls.Handle(path, [body](const auto&) {
      return TestResponse{200, {{"Content-Type", "text/plain"}}, body};
    });
  };
  serve("/zero.json", SignedManifest(key_, "1.46.0", "file:///dev/zero", newExe_));
  serve("/fifo.json", SignedManifest(key_, "1.46.0", "file://" + dir_ + "/fifo", newExe_));
  serve("/local.json", SignedManifest(key_, "1.46.0", "file://" + dir_ + "/new.bin", newExe_));
  serve("/large.json", std::string(update::kMaxManifestBytes + 1, ' ') + "{}");
  serve("/deep.json", std::string(600, '[') + std::string(600, ']'));
  serve("/artifact-down.json", SignedManifest(key_, "1.46.0", tls.URL() + "/exe", newExe_));
  tls.Handle("/exe",
             [&](const auto&) { return TestResponse::Redirect(302, plain.URL() + "/exe"); });
  tls.Handle("/down.json",
             [&](const auto&) { return TestResponse::Redirect(301, plain.URL() + "/m.json"); });
  plain.Handle("/exe", [&](const auto&) { return TestResponse{200, {}, newExe_}; });
  plain.Handle("/m.json", [&](const auto&) {
    return TestResponse{200, {}, SignedManifest(key_, "1.46.0", plain.URL() + "/exe", newExe_)};
  });
  std::ofstream(dir_ + "/fifo-local.json")
      << SignedManifest(key_, "1.46.0", "file://" + dir_ + "/fifo", newExe_);
  std::ofstream(dir_ + "/zero-local.json")
      << SignedManifest(key_, "1.46.0", "file:///dev/zero", newExe_);

  const std::string noLocal =
      "update: артефакт не прошёл проверку: схема file не поддерживается для манифеста по https";
  const std::string tooLarge = "shell: манифест: update: bad manifest: larger than 1048576 bytes";
  struct Case {
    std::string url;
    std::string check;  // CheckUpdate's error; empty: it succeeds
    std::string apply;  // ApplyUpdate's error
  };
  const Case cases[] = {
      {tls.URL() + "/zero.json", "", noLocal},
      {tls.URL() + "/fifo.json", "", noLocal},
      {tls.URL() + "/local.json", "", noLocal},
      {"file://" + dir_ + "/zero-local.json", "", "update: /dev/zero is not a regular file"},
      {"file://" + dir_ + "/fifo-local.json", "",
       "update: " + dir_ + "/fifo is not a regular file"},
      {tls.URL() + "/large.json", tooLarge, tooLarge},
      {tls.URL() + "/deep.json", "update: bad manifest: ", "update: bad manifest: "},
      {tls.URL() + "/down.json",
       "shell: манифест: update: download: redirect must stay on https: " + plain.URL() + "/m.json",
       "shell: манифест: update: download: redirect must stay on https: " + plain.URL() +
           "/m.json"},
      {tls.URL() + "/artifact-down.json", "",
       "update: download: redirect must stay on https: " + plain.URL() + "/exe"},
  };
  auto app = newApp(key_.PublicKeyBase64(), tls.CAFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto checked = app->CheckUpdate(c.url);
    if (c.check.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message();
      EXPECT_TRUE(checked->hasUpdate);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().message().starts_with(c.check)) << checked.error().message();
    }
    auto applied = app->ApplyUpdate(c.url, true, "");
    ASSERT_FALSE(applied.has_value());
    EXPECT_TRUE(applied.error().message().starts_with(c.apply)) << applied.error().message();
    EXPECT_EQ(readFile(exe_), "#!/bin/sh\nexit 0\n");
  }
  EXPECT_TRUE(plain.Requests().empty());
  // The nesting limit is the program's: the decoder's text follows the bad-manifest one.
  auto deep = app->CheckUpdate(tls.URL() + "/deep.json");
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("512"), std::string::npos) << deep.error().message();
}

// Root may write anywhere, yet a program it runs from a read-only or system folder, or a
// package's file, is the package manager's: the apply is refused before anything is fetched
// beyond the manifest, and the status says so.
TEST_F(UpdateServiceTest, RootNeverReplacesAReadOnlySystemOrPackageInstall) {
  const uid_t me = ::geteuid();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    update::InstallRules rules;
  };
  update::InstallRules plain{.user = me, .systemPrefixes = {}, .packageOwns = nullptr};
  update::InstallRules system = plain;
  system.systemPrefixes = {"/opt", dir_};
  update::InstallRules packaged = plain;
  packaged.packageOwns = [this](const std::string& path) { return path == exe_; };
  const Case cases[] = {
      {"a folder of mode 555", [&] { ::chmod(dir_.c_str(), 0555); }, plain},
      {"a program and a folder of mode 555",
       [&] {
         ::chmod(exe_.c_str(), 0555);
         ::chmod(dir_.c_str(), 0555);
       },
       plain},
      {"a system folder", [] {}, system},
      {"a package's file", [] {}, packaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    install_ = c.rules;
    auto app = newApp(key_.PublicKeyBase64());
    EXPECT_TRUE(app->Status().updateByPackageManager);
    size_t before = executor_->Events().size();
    auto got = app->ApplyUpdate(manifestURL(), true, "1.46.0");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "update: эта установка обновляется менеджером пакетов");
    EXPECT_EQ(executor_->Events().size(), before);
    EXPECT_EQ(readFile(exe_), "#!/bin/sh\nexit 0\n");
    ::chmod(dir_.c_str(), 0755);
    ::chmod(exe_.c_str(), 0755);
  }
  // The same installation under the plain rules updates itself.
  install_ = plain;
  auto app = newApp(key_.PublicKeyBase64());
  EXPECT_FALSE(app->Status().updateByPackageManager);
  auto got = app->ApplyUpdate(manifestURL(), true, "1.46.0");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(readFile(exe_), newExe_);
}

// Whether the package manager updates this installation is asked at start, on a task of its
// own (dpkg may take a while): the start returns while the question is open, and a Status
// asked meanwhile waits for the answer and gives it.
TEST_F(UpdateServiceTest, TheInstallationIsAskedAboutAtStartOffTheCallersThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "the package rule is asked for root only";
  std::promise<std::thread::id> asked;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::once_flag first;
  install_ = update::InstallRules{
      .user = ::geteuid(), .systemPrefixes = {}, .packageOwns = [&](const std::string& path) {
        EXPECT_EQ(path, exe_);
        std::call_once(first, [&] { asked.set_value(std::this_thread::get_id()); });
        answered.wait();
        return true;
      }};
  auto app = newApp(key_.PublicKeyBase64());
  base::Context ctx = base::Context::Background().Child();
  ASSERT_TRUE(app->ServiceStartup(ctx));
  std::future<std::thread::id> asker = asked.get_future();
  ASSERT_EQ(asker.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_NE(asker.get(), std::this_thread::get_id());
  auto status = std::async(std::launch::async, [&] { return app->Status(); });
  answer.set_value();
  EXPECT_TRUE(status.get().updateByPackageManager);
  ctx.Cancel();
  app.reset();
}

// The relaunch failed: the new program is in place, this one still runs. A second apply is
// refused until the program restarts: it would judge "newer" against this old version, and the
// copy beside the executable must stay the program that runs.
TEST_F(UpdateServiceTest, AfterAFailedRelaunchOnlyARestart) {
  // Not a program: it is installed, but it cannot be started.
  newExe_ = "NOT A PROGRAM\n";
  std::ofstream(dir_ + "/new.bin", std::ios::trunc) << newExe_;
  writeManifest("1.46.0");
  auto first = app_->ApplyUpdate(manifestURL(), true, "1.46.0");
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with(
      "update: перезапуск не удался (запустите приложение вручную): update: relaunch: "))
      << first.error().message();
  EXPECT_EQ(readFile(exe_), newExe_);
  EXPECT_EQ(readFile(exe_ + ".quillmere-old"), "#!/bin/sh\nexit 0\n");

  // A newer release now, or the same one again: refused, nothing fetched, nothing blocked.
  for (const std::string version : {"1.47.0", "1.46.0"}) {
    SCOPED_TRACE(version);
    writeManifest(version);
    size_t before = executor_->Events().size();
    auto again = app_->ApplyUpdate(manifestURL(), true, version);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(),
              "update: новая версия уже установлена — перезапустите приложение");
    EXPECT_TRUE(again.error().Is(ErrRestartPending));
    EXPECT_EQ(executor_->Events().size(), before);
    EXPECT_EQ(readFile(exe_), newExe_);
    EXPECT_EQ(readFile(exe_ + ".quillmere-old"), "#!/bin/sh\nexit 0\n");
  }
  EXPECT_EQ(app_->Status().updateVersion, "");

  // A restarted program (a new App in its place) may update again.
  auto restarted = newApp(key_.PublicKeyBase64());
  newExe_ = "#!/bin/sh\nexit 0\n";
  std::ofstream(dir_ + "/new.bin", std::ios::trunc) << newExe_;
  writeManifest("1.47.0");
  auto later = restarted->ApplyUpdate(manifestURL(), true, "1.47.0");
  ASSERT_TRUE(later.has_value()) << later.error().message();
}

}  // namespace
}  // namespace shell

/*
 * Runs the Applier with a real verifier and signed test manifests, but with fake download, swap
 * and relaunch steps. The fakes and the call-control callbacks append to one shared log, so a test
 * can compare the exact order of steps and see which ones never ran. A table covers the successes
 * and the failures at different stages; a separate test covers a stop that fails and a run without
 * call control.
 */
#include "update/applier.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "update/errors.h"
#include "update/testing/test_key.h"

namespace update {
namespace {

using testing::SignedManifest;
using testing::TestKey;

// What the collaborators were asked to do, in order.
struct Log {
  // Shared by reference among the fakes, so it must outlive them.
  std::vector<std::string> events;
  void add(std::string e) { events.push_back(std::move(e)); }
};

// Serves payloads from a map keyed by address; an unknown address answers like a 404.
class MapDownloader final : public Downloader {
 public:
  MapDownloader(Log& log, std::map<std::string, std::string> files) : log_(log), files_(files) {}
  base::Result<std::string> Download(const base::Context&, const std::string& url) override {
    // Logged before the lookup, so a failed download still appears among the events.
    log_.add("download " + url);
    auto it = files_.find(url);
    if (it == files_.end())
      return base::Fail(base::Wrapf(ErrNoArtifact, "{}: HTTP 404", ErrNoArtifact));
    return it->second;
  }

 private:
  Log& log_;
  std::map<std::string, std::string> files_;
};

// Records the bytes it was given, so the log shows which payload would have been installed, and
// always succeeds.
class RecordingSwapper final : public Swapper {
 public:
  explicit RecordingSwapper(Log& log) : log_(log) {}
  base::Status Swap(const base::Context&, std::string_view bytes) override {
    log_.add("swap " + std::string(bytes));
    return base::Ok();
  }

 private:
  Log& log_;
};

class FakeRelauncher final : public Relauncher {
 public:
  FakeRelauncher(Log& log, bool fail) : log_(log), fail_(fail) {}
  base::Status Relaunch(const base::Context&) override {
    // Logged even when the relaunch is set to fail, so the attempt itself can be checked.
    log_.add("relaunch");
    if (fail_) return base::Fail(base::Error("update: relaunch: exec: No such file"));
    return base::Ok();
  }

 private:
  Log& log_;
  bool fail_;
};

TEST(Applier, StepsInOrder) {
  TestKey key;
  const std::string exe = "NEW";
  const std::string url = "https://h.example/exe";
  std::string manifest = SignedManifest(key, "1.46.0", url, exe);
  // Signed for the payload "NEW", but the downloader serves "NEW!" at this address, so the digest
  // cannot match.
  std::string tamperedManifest = SignedManifest(key, "1.46.0", "https://h.example/t", exe);
  // The downloader has no entry for this address.
  std::string missing = SignedManifest(key, "1.46.0", "https://h.example/404", exe);

  struct Case {
    std::string name, manifest, current;
    bool consent;
    // Becomes the length of the list callback's answer: with 2 a stop is expected before the swap,
    // with 0 none.
    int running;  // calls running at the evaluation
    bool relaunchFails = false;
    bool noRelauncher = false;
    std::string error;  // empty: success
    std::vector<std::string> events;
  };
  const std::string dl = "download " + url;
  // The events show how far each run came. A declined or not newer update ends after "list", so
  // calls were counted but not stopped. The tampered payload ends after its download, before calls
  // are even listed, and the bad manifest leaves the log empty.
  const Case cases[] = {
      {"two calls running: stop before swap",
       manifest,
       "v1.45.0",
       true,
       2,
       false,
       false,
       "",
       {dl, "list", "stop", "swap NEW", "relaunch"}},
      {"no calls: no stop",
       manifest,
       "v1.45.0",
       true,
       0,
       false,
       false,
       "",
       {dl, "list", "swap NEW", "relaunch"}},
      {"dev current version",
       manifest,
       "dev",
       true,
       0,
       false,
       false,
       "",
       {dl, "list", "swap NEW", "relaunch"}},
      {"empty current version skips the test",
       manifest,
       "",
       true,
       0,
       false,
       false,
       "",
       {dl, "list", "swap NEW", "relaunch"}},
      {"without relauncher", manifest, "", true, 0, false, true, "", {dl, "list", "swap NEW"}},
      {"declined after the download",
       manifest,
       "v1.45.0",
       false,
       2,
       false,
       false,
       "update: declined by user",
       {dl, "list"}},
      {"not newer",
       manifest,
       "v1.46.0",
       true,
       2,
       false,
       false,
       "update: 1.46.0 не новее текущей v1.46.0",
       {dl, "list"}},
      {"tampered: calls keep running",
       tamperedManifest,
       "v1.45.0",
       true,
       2,
       false,
       false,
       "update: bad manifest: payload digest mismatch",
       {"download https://h.example/t"}},
      {"404: nothing stopped or replaced",
       missing,
       "v1.45.0",
       true,
       2,
       false,
       false,
       "update: артефакт не прошёл проверку: HTTP 404",
       {"download https://h.example/404"}},
      {"bad manifest: nothing downloaded",
       "{}",
       "v1.45.0",
       true,
       2,
       false,
       false,
       "update: bad manifest: empty version",
       {}},
      {"relaunch fails after the swap",
       manifest,
       "v1.45.0",
       true,
       0,
       true,
       false,
       "update: перезапуск не удался (запустите приложение вручную): update: relaunch: exec: No "
       "such file",
       {dl, "list", "swap NEW", "relaunch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each row, declared before the fakes that refer to it.
    Log log;
    auto downloader = std::make_shared<MapDownloader>(
        log, std::map<std::string, std::string>{{url, exe}, {"https://h.example/t", exe + "!"}});
    std::shared_ptr<Relauncher> relauncher;
    // Left null when the row asks for no relauncher, which Apply treats as success without a
    // restart.
    if (!c.noRelauncher) relauncher = std::make_shared<FakeRelauncher>(log, c.relaunchFails);
    Applier applier(downloader, NewUpdateVerifier(key.PublicKey()),
                    std::make_shared<RecordingSwapper>(log), relauncher, c.current);
    CallControl calls{
        .list =
            [&] {
              log.add("list");
              return std::vector<std::string>(static_cast<size_t>(c.running), "call");
            },
        .stop =
            [&] {
              log.add("stop");
              return base::Ok();
            },
    };
    ApplyOutcome out =
        applier.ApplyWithContext(base::Context::Background(), c.manifest, c.consent, calls);
    // The whole sequence is compared, so an extra or misplaced step fails as well as a missing
    // one.
    EXPECT_EQ(log.events, c.events);
    if (c.error.empty()) {
      EXPECT_FALSE(out.error) << out.error->message();
      EXPECT_EQ(out.result.NewVersion, "1.46.0");
      EXPECT_EQ(out.result.Relaunched, !c.noRelauncher);
    } else {
      ASSERT_TRUE(out.error);
      // Only the beginning is compared, which leaves room for further detail at the end of the
      // message.
      EXPECT_TRUE(out.error->message().starts_with(c.error)) << out.error->message();
      EXPECT_FALSE(out.result.Relaunched);
      // Among the failing rows, only the one with the failed relaunch gets past the swap.
      EXPECT_EQ(out.swapped, c.relaunchFails);
    }
  }
}

// Consent is given and 2.0.0 is newer than 1.0.0, so the run reaches the stop, whose error must
// end it.
TEST(Applier, FailedStopIsReportedAndNothingIsSwapped) {
  TestKey key;
  Log log;
  std::string manifest = SignedManifest(key, "2.0.0", "https://h/e", "X");
  Applier applier(std::make_shared<MapDownloader>(
                      log, std::map<std::string, std::string>{{"https://h/e", "X"}}),
                  NewUpdateVerifier(key.PublicKey()), std::make_shared<RecordingSwapper>(log),
                  nullptr, "1.0.0");
  // These callbacks do not log, unlike those in the table test, so the download is the only event
  // expected before the failure.
  CallControl calls{.list = [] { return std::vector<std::string>{"a"}; },
                    .stop = [] { return base::Status(base::Fail(base::Error("busy"))); }};
  ApplyOutcome out = applier.Apply(base::Context::Background(), manifest, true, calls);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "update: остановка вызовов: busy");
  EXPECT_EQ(log.events, (std::vector<std::string>{"download https://h/e"}));
  // Without any call control nothing is listed or stopped, and the swap goes ahead.
  ApplyOutcome bare = applier.Apply(base::Context::Background(), manifest, true, {});
  EXPECT_FALSE(bare.error);
  // The log still holds the first run's download, so just its last entry is checked; with a null
  // relauncher nothing follows the swap.
  EXPECT_EQ(log.events.back(), "swap X");
}

}  // namespace
}  // namespace update

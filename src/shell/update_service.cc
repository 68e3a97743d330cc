// The update service of App: checks of a release manifest on request and in the background,
// and the installation of a newer release. The manifest rules and verification, the download,
// swap and relaunch are the update module's; this file joins them to the executor and to the
// update state that Status reports.
#include "base/log.h"
#include "shell/app.h"
#include "shell/version.h"
#include "update/applier.h"
#include "update/exec_relauncher.h"
#include "update/exec_swapper.h"
#include "update/http_downloader.h"
#include "update/manifest.h"
#include "update/package_rule.h"

namespace shell {
namespace {

// An empty version counts as "dev": neither build has a default manifest, and neither runs
// background checks.
bool isDevBuild() {
  std::string v = AppVersion();
  return v.empty() || v == "dev";
}

// A manifest read from a file (a local test release) may name a local executable; one fetched
// over https may not.
update::LocalFiles localFilesFor(std::string_view manifestURL) {
  constexpr std::string_view kFile = "file:";
  bool file = manifestURL.size() >= kFile.size();
  for (size_t i = 0; file && i < kFile.size(); ++i) {
    char c = manifestURL[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    file = c == kFile[i];
  }
  return file ? update::LocalFiles::Allowed : update::LocalFiles::Refused;
}

}  // namespace

base::Json UpdateCheckJson(const UpdateCheckDTO& d) {
  base::Json j = base::Json::object();
  j["hasUpdate"] = d.hasUpdate;
  j["version"] = d.version;
  j["activeCalls"] = d.activeCalls;
  return j;
}

base::Json UpdateApplyJson(const UpdateApplyDTO& d) {
  base::Json j = base::Json::object();
  j["newVersion"] = d.newVersion;
  j["relaunched"] = d.relaunched;
  return j;
}

base::Result<std::string> App::executable() const {
  if (updateOptions_.executable) return updateOptions_.executable();
  return update::RunningExecutable();
}

bool App::selfUpdatable(const std::string& exe) const {
  if (updateOptions_.install) return update::SelfUpdatable(exe, *updateOptions_.install);
  return update::SelfUpdatable(exe);
}

// An explicit URL wins in every build, so a dev build can still check a manifest it is given; only
// an empty one falls back to the build's default address.
base::Result<std::string> App::resolveManifestURL(std::string_view url) const {
  if (!url.empty()) return std::string(url);
  if (!isDevBuild()) return update::DefaultManifestURL();
  return base::Fail(base::Error(
      "shell: канальный манифест недоступен в dev-сборке — укажите URL манифеста явно"));
}

base::Result<std::string> App::downloadManifest(const base::Context& ctx,
                                                const std::string& url) const {
  update::HTTPDownloader downloader(updateOptions_.transport);
  base::Context limited = ctx.WithTimeout(kManifestTimeout);
  auto bytes = downloader.DownloadManifest(limited, url);
  limited.Cancel();
  // The download's own text follows the prefix, as in "shell: манифест: open ...".
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "shell: манифест: {}", bytes.error()));
  return bytes;
}

base::Result<UpdateCheckDTO> App::CheckUpdate(std::string_view url) {
  std::string resolved = TRY(resolveManifestURL(url));
  std::string bytes = TRY(downloadManifest(base::Context::Background(), resolved));
  update::Manifest m = TRY(update::ParseManifest(bytes));
  bool hasUpdate = update::isNewerSemver(m.Version, AppVersion());
  // Only a check of the default address may change the pending version that Status shows. There, a
  // manifest no newer than the running version stores an empty string, which clears an earlier
  // offer.
  if (resolved == updates_.snapshot().first) {
    updates_.setPendingGuarded(hasUpdate ? m.Version : std::string());
  }
  return UpdateCheckDTO{.hasUpdate = hasUpdate,
                        .version = m.Version,
                        .activeCalls = static_cast<int>(executor_->RunningCallsSnapshot().size())};
}

base::Result<UpdateApplyDTO> App::ApplyUpdate(std::string_view url, bool confirm,
                                              std::string_view expectedVersion) {
  // The page offers one installation at a time; a second one at once would start the new
  // program twice.
  if (applying_.exchange(true)) return base::Fail(ErrUpdateInProgress);
  // Declared only after the flag was won, so a refused second call cannot clear the first one's
  // flag. The destructor covers every later return, including those inside TRY.
  struct clearFlag {
    std::atomic<bool>& flag;
    ~clearFlag() { flag = false; }
  } clear{applying_};
  // Read while holding the flag: an apply that swapped calls stop() before its flag is cleared, so
  // the next one is sure to see it.
  if (updates_.isStopped()) return base::Fail(ErrRestartPending);

  std::string resolved = TRY(resolveManifestURL(url));
  std::string bytes = TRY(downloadManifest(base::Context::Background(), resolved));
  // The manifest is fetched anew and may differ from the one the user confirmed. The comparison is
  // of exact text, so "v1.46.0" does not match "1.46.0"; an empty expectedVersion skips it.
  if (!expectedVersion.empty()) {
    update::Manifest m = TRY(update::ParseManifest(bytes));
    if (m.Version != expectedVersion) {
      return base::Fail(base::Errorf("shell: манифест изменился: показан {}, доступен {}",
                                     expectedVersion, m.Version));
    }
  }
  std::string exe = TRY(executable());
  if (!selfUpdatable(exe)) return base::Fail(ErrPackageManaged);
  auto verifier = updateOptions_.publicKeyBase64
                      ? update::VerifierFromBase64(*updateOptions_.publicKeyBase64)
                      : update::UpdateVerifier();
  if (!verifier) return base::Fail(verifier.error());

  // The path is fixed here, so the swap and the relaunch act on the same file that selfUpdatable
  // judged.
  auto locate = [exe]() -> base::Result<std::string> { return exe; };
  update::Applier applier(
      std::make_shared<update::HTTPDownloader>(updateOptions_.transport, localFilesFor(resolved)),
      *verifier, std::make_shared<update::ExecSwapper>(locate),
      std::make_shared<update::ExecRelauncher>(locate), AppVersion());

  // Blocking starts before the applier lists and stops the calls keeps a new one from slipping in
  // between. No return may be added between here and resume(), or starts would stay blocked.
  std::function<void()> resume = executor_->BlockStartsForUpdate();
  update::CallControl calls{
      .list = [this] { return executor_->RunningCallsSnapshot(); },
      .stop =
          [this] {
            executor_->StopAllRunning();
            return base::Ok();
          },
  };
  // These are the same bytes whose version was compared above, not a second download.
  update::ApplyOutcome out =
      applier.ApplyWithContext(base::Context::Background(), bytes, confirm, calls);
  // Once the new program is in place, no check may offer the old one's successor again, even
  // when the relaunch failed.
  if (out.swapped) updates_.stop();
  resume();
  // An outcome can be both swapped and failed: when the relaunch fails, the caller gets the error
  // although the new program is in place.
  if (out.error) return base::Fail(*out.error);
  return UpdateApplyDTO{.newVersion = out.result.NewVersion, .relaunched = out.result.Relaunched};
}

void App::StartBackgroundUpdateChecks(const base::Context& ctx, std::string url,
                                      base::Clock::duration first, base::Clock::duration interval) {
  // The one start is used up before the other conditions are tested, so a call refused below still
  // makes later calls do nothing.
  if (!updates_.markStarted()) return;
  if (interval < kMinUpdateCheckInterval) return;
  if (isDevBuild()) return;
  if (url.empty()) {
    auto channel = update::DefaultManifestURL();
    if (!channel) {
      base::log::Logf("update channel: {}", channel.error());
      return;
    }
    url = *channel;
  }
  // Set only once the checks are certain to run, and before the thread starts, so CheckUpdate can
  // recognise this address.
  updates_.setDefaultURL(url);

  // The child context lets updateCtx_ end the checks without cancelling the caller's ctx.
  base::Context task = ctx.Child();
  auto wait = updateOptions_.wait;
  if (!wait) wait = [](const base::Context& c, base::Clock::duration d) { return c.WaitFor(d); };
  // The closure owns the OnDone registration, which thus lasts as long as the thread's function. A
  // jthread joins on destruction, so wait must return when the task is cancelled or that join
  // would hang.
  updateTask_ = std::jthread([this, task, url, first, interval, wait,
                              reg = std::make_shared<base::DoneRegistration>(
                                  updateCtx_.OnDone([task] { task.Cancel(); }))] {
    if (wait(task, first)) return;
    for (;;) {
      // Tested again after each wait, since an apply may have installed a new program meanwhile;
      // that ends the loop for good.
      if (task.Done() || updates_.isStopped()) return;
      checkForUpdate(task, url);
      if (wait(task, interval)) return;
    }
  });
}

// A failed fetch or parse is only logged and leaves the pending version as it was; the loop tries
// again after the next interval.
void App::checkForUpdate(const base::Context& ctx, const std::string& url) {
  auto bytes = downloadManifest(ctx, url);
  if (!bytes) {
    base::log::Logf("update check: {}", bytes.error());
    return;
  }
  auto m = update::ParseManifest(*bytes);
  if (!m) {
    base::log::Logf("update check: {}", m.error());
    return;
  }
  // No address comparison is needed here, as url is the one passed to setDefaultURL.
  updates_.setPendingGuarded(update::isNewerSemver(m->Version, AppVersion()) ? m->Version
                                                                             : std::string());
}

}  // namespace shell

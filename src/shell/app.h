// App, the service that the embedded page calls. It ties together the session, the executor
// and the node manager and is the one place that switches the node on and off in step with
// the login and the user's tools switch; it also carries the page's server API requests
// (api_request.cc) and offers the update state to the update service.
//
// App holds no lock of its own: every call from the page runs on a thread of its own and the
// start-up resume on a background task, and they rely on the locks of the session, the
// executor and the manager, and on the session's connect epoch, which lets only the latest
// connect or logout land.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/session.h"
#include "node/journal/journal.h"
#include "node/undo/preimages.h"
#include "shell/api_request.h"
#include "shell/host.h"
#include "shell/ports.h"
#include "shell/server_pages.h"
#include "shell/transfers.h"
#include "shell/update_service.h"
#include "shell/update_state.h"

namespace shell {

// The result of Status: the session's state with the persisted tools switch, the version and
// the update fields.
struct ToolsStatus {
  client::SessionState session;
  std::string version;
  std::string defaultUpdateURL;
  std::string updateVersion;
  // The running executable cannot be replaced by this user (a package install): the page
  // offers no installation.
  bool updateByPackageManager = false;
  // This computer's device identifier, so the page can mark it among the user's devices.
  std::string nodeUUID;
  // The kernel confines the tool workers to their workspace (Landlock); false where only the
  // path checks hold them.
  bool kernelSandbox = false;
};
base::Json ToolsStatusJson(const ToolsStatus& s);

using URLOpener = std::function<base::Status(const std::string& url)>;

// The local-tools switch as a second control (the tray) shows it: on or off, and whether it
// can be used — the same rule as the page's switch: the server supports devices, or the
// tools are on (they can always be switched off).
struct ToolsSwitch {
  bool enabled = false;
  bool available = false;
  bool operator==(const ToolsSwitch&) const = default;
};

class App final : public Service {
 public:
  // Without opener and quit function. `nodes` may be null: every use of it is then skipped.
  static std::shared_ptr<App> New(std::shared_ptr<ToolsExecutor> executor,
                                  std::shared_ptr<client::Session> session,
                                  std::shared_ptr<NodeManager> nodes);
  // Waits for the start-up resume to finish; the host ends its context first, at its end.
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void SetOpenURLOpener(URLOpener opener) { openURL_ = std::move(opener); }
  void SetQuitFunc(std::function<void()> quit) { quitApp_ = std::move(quit); }
  // Told the switch's state after everything that may change it (the switch itself from any
  // control, connect, logout, the start-up resume). An empty function ends the telling, before
  // what the listener uses goes.
  void SetToolsListener(std::function<void(ToolsSwitch)> listener) {
    std::lock_guard lock(listenerMu_);
    toolsListener_ = std::move(listener);
  }
  ToolsSwitch ToolsSwitchState();
  // Turns the switch over through SetToolsEnabled, on a task of its own (a click in the tray
  // must not wait for the workers to stop). A refusal is logged; the listener is told either way.
  void ToggleToolsInBackground();
  // The journal whose activity record ListActivity and ClearActivity read; without one they
  // fail with ErrActivityUnavailable.
  void SetActivityJournal(std::shared_ptr<node::Journal> journal) {
    activity_ = std::move(journal);
  }
  // The pre-image store behind the records' undo and RevertActivity; cleared with the record.
  void SetPreimageStore(std::shared_ptr<node::PreimageStore> store) {
    preimages_ = std::move(store);
  }
  // Where a streamed download goes: the desktop asks the user for a file; the browser host
  // serves it at this prefix followed by a one-time token (see ServeDownload).
  void SetSaveTargetChooser(SaveTargetChooser chooser) {
    transfers_.SetChooser(std::move(chooser));
  }
  void SetDownloadAddressPrefix(std::string prefix) {
    transfers_.SetAddressPrefix(std::move(prefix));
  }
  // How long a streamed transfer may go without a byte moving before it ends as stalled.
  void SetTransferIdleLimit(std::chrono::milliseconds limit) { transfers_.SetIdleLimit(limit); }
  // Whether the kernel confines the workers (probed once at assembly); Status reports it.
  void SetKernelSandbox(bool confined) { kernelSandbox_ = confined; }

  // --- Called by the page ---
  ToolsStatus Status();
  base::Result<client::SessionState> Connect(const base::Context& ctx, std::string_view address,
                                             const std::string& token);
  base::Status Logout();
  base::Status SetToolsEnabled(bool enabled);
  base::Result<std::vector<ServerPageSection>> ServerPages();
  base::Status OpenServerPage(std::string_view path);
  void QuitApp();
  base::Result<ApiResponseDTO> ApiRequest(const base::Context& ctx, const ApiRequestDTO& req);
  base::Result<BlobDTO> ReadBlob(const base::Context& ctx, std::string_view path);
  // A workspace file streamed by the host (transfers.cc): to the file the user chooses, or
  // at an address the browser host serves. Under the proxy's path rule; `name` is offered.
  base::Result<TransferDTO> DownloadFile(const base::Context& ctx, std::string_view path,
                                         std::string_view name);
  base::Result<TransferDTO> TransferProgress(const base::Context& ctx, std::string_view id,
                                             int64_t seenDone, std::string_view seenState);
  base::Status CancelTransfer(std::string_view id);
  // The downloads under way, oldest first: a page opened again shows them and their cancel.
  std::vector<TransferDTO> RunningDownloads();
  // A workspace upload that the page hands over piece by piece (transfers.cc): started with the
  // form's target and the file's name, type and size; each piece as standard Base64 (at most
  // 4 MiB of bytes); finished with the server's answer as ApiRequest gives it. A cancel is
  // CancelTransfer.
  base::Result<TransferDTO> UploadFile(const base::Context& ctx, std::string_view path,
                                       std::string_view folder, std::string_view fileName,
                                       std::string_view contentType, int64_t size);
  base::Status UploadPiece(const base::Context& ctx, std::string_view id,
                           std::string_view contentB64);
  base::Result<ApiResponseDTO> FinishUpload(const base::Context& ctx, std::string_view id);

  // --- Called by the browser host ---
  // Serves the download whose address carries `token` (spent by this call) into `sink`.
  base::Status ServeDownload(const base::Context& ctx, std::string_view token, DownloadSink& sink) {
    return transfers_.Serve(ctx, token, sink);
  }
  // The update service (update_service.cc). An empty address means the channel's.
  base::Result<UpdateCheckDTO> CheckUpdate(std::string_view url);
  base::Result<UpdateApplyDTO> ApplyUpdate(std::string_view url, bool confirm,
                                           std::string_view expectedVersion);
  // The activity record (activity.cc): a page of records, newest first, with the agents' names
  // that the session knows filled in; and its removal (how many records went).
  base::Result<node::ActivityPage> ListActivity(const base::Context& ctx,
                                                const node::ActivityFilter& filter);
  base::Result<int64_t> ClearActivity(const base::Context& ctx);
  // Puts back what the call `callID` found in the file it changed (see node/undo/preimages.h)
  // and records it; answers the file's path. Refusals: ErrRevertChanged (unless `force`),
  // ErrRevertDone, ErrRevertUnavailable with its reason.
  base::Result<std::string> RevertActivity(const base::Context& ctx, std::string_view callID,
                                           bool force);

  // --- Called at assembly ---
  // Set before anything else runs; tests and the browser test host replace the defaults.
  void SetUpdateOptions(UpdateOptions options) { updateOptions_ = std::move(options); }
  // Only the first call counts. Looks for a newer release after `first`, then every
  // `interval` (none below a minute, none in a development build), until `ctx` ends, an update
  // has been applied or App goes.
  void StartBackgroundUpdateChecks(const base::Context& ctx, std::string url,
                                   base::Clock::duration first, base::Clock::duration interval);

  // --- Service ---
  // Every method above under "quillmere/desktop/internal/shell.App.<Method>", with positional
  // JSON arguments (bindings.cc).
  std::vector<Method> Methods() override;
  // Starts the resume of the stored connection on a background task and returns at once, so
  // that the window is not held up by network requests. The question whether the package
  // manager updates this installation (dpkg may take a while to answer it) is asked on a task
  // of its own too, so that the page's first Status finds its answer instead of waiting for it.
  base::Status ServiceStartup(const base::Context& ctx) override;
  // Ends the downloads (their partial files removed), then shuts the executor down; a failure
  // is logged ("executor shutdown: %v"), since the host has nobody to return it to.
  void ServiceShutdown() override;
  base::Status ShutdownExecutor();

  // The update service's state; the update methods that drive it join here.
  UpdateState& updates() { return updates_; }

  // The start-up resume, run by ServiceStartup's task; public for tests that drive it directly.
  void resume(const base::Context& ctx);

 private:
  App(std::shared_ptr<ToolsExecutor> executor, std::shared_ptr<client::Session> session,
      std::shared_ptr<NodeManager> nodes)
      : executor_(std::move(executor)), session_(std::move(session)), nodes_(std::move(nodes)) {}

  // What a successful connect does after the session has connected.
  void afterConnected();
  void startNodeIfEnabled();
  void notifyTools();
  // The server revoked this computer: the node manager has stopped and forgotten the
  // registration; local tools go off here, without stopping the manager again (its status
  // says why).
  void toolsOffAfterRevoke();

  base::Result<std::string> resolveManifestURL(std::string_view url) const;
  base::Result<std::string> downloadManifest(const base::Context& ctx,
                                             const std::string& url) const;
  void checkForUpdate(const base::Context& ctx, const std::string& url);
  base::Result<std::string> executable() const;
  // Whether the executable may replace itself (not a package install), by the options' rules.
  bool selfUpdatable(const std::string& exe) const;

  const std::shared_ptr<ToolsExecutor> executor_;
  const std::shared_ptr<client::Session> session_;
  const std::shared_ptr<NodeManager> nodes_;
  UpdateState updates_;
  URLOpener openURL_;
  std::function<void()> quitApp_;
  std::shared_ptr<node::Journal> activity_;
  std::shared_ptr<node::PreimageStore> preimages_;
  UpdateOptions updateOptions_;
  std::atomic<bool> applying_ = false;
  bool kernelSandbox_ = false;  // set at assembly, before the page calls

  std::jthread resumeTask_;
  // The installation question asked at start (see ServiceStartup); Status waits for it when it
  // is still under way and then asks again, which finds the answer kept (update::DpkgOwns).
  std::shared_future<void> installQuestion_;
  // The background checks end with this context, which App's end cancels.
  base::Context updateCtx_ = base::Context::Background().Child();
  std::jthread updateTask_;
  // Held while the listener runs, so that replacing it waits for a call in progress.
  std::mutex listenerMu_;
  std::function<void(ToolsSwitch)> toolsListener_;
  // Tasks of ToggleToolsInBackground; declared last, so they are joined before anything they use
  // goes.
  std::mutex togglesMu_;
  std::vector<std::jthread> toggles_;
  // Last of all: its end cancels the downloads and waits for the ones writing files, which use
  // nothing of App but the clients they hold.
  Transfers transfers_;
};

}  // namespace shell

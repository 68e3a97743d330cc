/*
 * Joins the server session, the tools executor and an optional node manager, and keeps their
 * states in step. The executor holds the tools switch; the session carries a copy, which decides
 * whether the node starts after a login. Changes of login or switch end in notifyTools, which
 * passes the new state to a listener. Start-up work runs on other threads, and the destructor
 * waits for it.
 */
#include "shell/app.h"

#include "base/log.h"
#include "shell/errors.h"
#include "shell/version.h"
#include "update/exec_swapper.h"
#include "update/package_rule.h"

namespace shell {

base::Json ToolsStatusJson(const ToolsStatus& s) {
  base::Json j = base::Json::object();
  j["session"] = client::SessionStateJson(s.session);
  j["version"] = s.version;
  j["defaultUpdateURL"] = s.defaultUpdateURL;
  j["updateVersion"] = s.updateVersion;
  j["updateByPackageManager"] = s.updateByPackageManager;
  j["nodeUUID"] = s.nodeUUID;
  j["kernelSandbox"] = s.kernelSandbox;
  return j;
}

std::shared_ptr<App> App::New(std::shared_ptr<ToolsExecutor> executor,
                              std::shared_ptr<client::Session> session,
                              std::shared_ptr<NodeManager> nodes) {
  auto app =
      std::shared_ptr<App>(new App(std::move(executor), std::move(session), std::move(nodes)));
  if (app->nodes_) {
    // The app owns the node manager, which keeps this callback. A shared pointer here would close
    // a cycle and keep both alive, so the callback holds a weak one and does nothing once the app
    // is gone.
    app->nodes_->SetOnRevoked([weak = std::weak_ptr<App>(app)] {
      if (auto a = weak.lock()) a->toolsOffAfterRevoke();
    });
  }
  return app;
}

App::~App() {
  // The callback is cleared before anything is waited for. The resume thread uses the app's
  // members, so it must end before they are destroyed.
  if (nodes_) nodes_->SetOnRevoked(nullptr);
  if (resumeTask_.joinable()) resumeTask_.join();
  if (installQuestion_.valid()) installQuestion_.wait();
  // Cancelled before the join, so that the update task can be told to stop before it is waited
  // for.
  updateCtx_.Cancel();
  if (updateTask_.joinable()) updateTask_.join();
}

ToolsStatus App::Status() {
  ToolsStatus st;
  st.session = session_->Snapshot();
  st.session.tools_enabled = executor_->ToolsEnabled();
  st.version = AppVersion();
  auto [url, pending] = updates_.snapshot();
  st.defaultUpdateURL = std::move(url);
  st.updateVersion = std::move(pending);
  // Waits for the check begun in ServiceStartup; before start-up the future is not valid and
  // nothing is waited for.
  if (installQuestion_.valid()) installQuestion_.wait();
  auto exe = executable();
  // False as well when the executable cannot be determined.
  st.updateByPackageManager = exe && !selfUpdatable(*exe);
  if (nodes_) st.nodeUUID = nodes_->NodeUUID();
  st.kernelSandbox = kernelSandbox_;
  return st;
}

base::Result<client::SessionState> App::Connect(const base::Context& ctx, std::string_view address,
                                                const std::string& token) {
  client::ConnectResult res = session_->Connect(ctx, address, token);
  if (!res.err) {
    notifyTools();
    return base::Fail(res.err.error());
  }
  // The node runs for one server and user. After a login as another, the running loop's
  // channel, statuses and credential are the previous login's: it ends before the node starts
  // again for the new one.
  if (nodes_ && res.replacedOtherLogin) nodes_->Stop();
  afterConnected();
  return session_->Snapshot();
}

// The order matters: the switch is read after the executor has resumed, and copied to the session
// before startNodeIfEnabled, which reads it from the session's snapshot.
void App::afterConnected() {
  executor_->ResumeAfterRelogin();
  session_->SetToolsEnabled(executor_->ToolsEnabled());
  startNodeIfEnabled();
  notifyTools();
}

ToolsSwitch App::ToolsSwitchState() {
  client::SessionState st = session_->Snapshot();
  bool enabled = executor_->ToolsEnabled();
  // The second value says whether the switch can be used. Tools that are on can be turned off
  // without a connection, giving {true, true}; off and unconnected gives {false, false}.
  return {enabled, enabled || (st.state == "connected" && st.node_supported)};
}

void App::notifyTools() {
  ToolsSwitch state = ToolsSwitchState();
  // The listener runs under this lock, so it must not lead back into notifyTools.
  std::lock_guard lock(listenerMu_);
  if (toolsListener_) toolsListener_(state);
}

void App::ToggleToolsInBackground() {
  std::lock_guard lock(togglesMu_);
  toggles_.emplace_back([this] {
    // Read when the work runs, not when it is added, so two toggles in turn undo each other.
    bool want = !executor_->ToolsEnabled();
    if (auto st = SetToolsEnabled(want); !st) {
      base::log::Logf("tools switch: {}", st.error());
      // SetToolsEnabled notifies only on success, so a refused switch is reported here with its
      // real state.
      notifyTools();
    }
  });
}

void App::startNodeIfEnabled() {
  if (!nodes_) return;
  client::SessionState st = session_->Snapshot();
  if (st.tools_enabled && st.node_supported) nodes_->Start();
}

base::Status App::Logout() {
  if (nodes_) nodes_->Stop();
  auto st = executor_->Logout();
  // The session logs out only if the executor did; otherwise the executor's error is returned.
  if (st) st = session_->Logout();
  notifyTools();
  return st;
}

void App::toolsOffAfterRevoke() {
  if (auto st = executor_->SetToolsEnabled(false); !st) {
    base::log::Logf("tools switch: {}", st.error());
  }
  session_->SetToolsEnabled(false);
  notifyTools();
}

base::Status App::SetToolsEnabled(bool enabled) {
  // Only turning on has conditions; turning off works without a connection.
  if (enabled) {
    client::SessionState st = session_->Snapshot();
    if (st.state != "connected") {
      return base::Fail(base::Error("shell: включение инструментов требует подключения к серверу"));
    }
    if (!st.node_supported) {
      return base::Fail(base::Error(
          "shell: сервер не поддерживает локальные инструменты — обновите сервер Quillmere"));
    }
  }
  // A failure returns here, before the session, the node or the listener has seen a change.
  TRY(executor_->SetToolsEnabled(enabled));
  session_->SetToolsEnabled(enabled);
  if (nodes_) {
    if (enabled) {
      nodes_->Start();
    } else {
      nodes_->Stop();
    }
  }
  notifyTools();
  return base::Ok();
}

base::Result<std::vector<ServerPageSection>> App::ServerPages() {
  client::SessionState st = session_->Snapshot();
  if (st.state != "connected") return base::Fail(ErrNotConnected);
  return visibleServerPages(st.is_admin);
}

base::Status App::OpenServerPage(std::string_view path) {
  client::SessionState st = session_->Snapshot();
  auto c = session_->Client();
  if (!c) return base::Fail(ErrNotConnected);
  // The path is joined to the server's address only after this check, which depends on the admin
  // flag.
  if (!allowedServerPagePath(path, st.is_admin))
    return base::Fail(pageDeniedError(path, st.is_admin));
  std::string url = c->BaseURL() + std::string(path);
  if (!openURL_) return base::Fail(base::Error("shell: открытие браузера не настроено"));
  return openURL_(url);
}

void App::QuitApp() {
  if (quitApp_) quitApp_();
}

base::Status App::ServiceStartup(const base::Context& ctx) {
  // The context is copied because the thread outlives this call.
  resumeTask_ = std::jthread([this, ctx] { resume(ctx); });
  installQuestion_ = std::async(std::launch::async, [this] {
                       if (auto exe = executable()) (void)selfUpdatable(*exe);
                     }).share();
  return base::Ok();
}

void App::resume(const base::Context& ctx) {
  client::SessionState st = session_->Resume(ctx);
  if (st.state == "connected") {
    // afterConnected notifies the listener itself, so only the other branch has to.
    afterConnected();
  } else {
    notifyTools();
  }
}

base::Status App::ShutdownExecutor() {
  return executor_->Shutdown();
}

void App::ServiceShutdown() {
  // Downloads end first: a file being written is removed, not left half written at the exit.
  transfers_.Shutdown();
  if (auto st = ShutdownExecutor(); !st) base::log::Logf("executor shutdown: {}", st.error());
}

}  // namespace shell

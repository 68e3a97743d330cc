// The browser host's shell::Application: the page and the bound methods served over HTTP on a
// loopback address, one thread per connection, so that every page call runs on a thread of its
// own. The window and the tray do nothing here and notifications are logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/host.h"
#include "shell/transfers.h"

namespace webhost {

struct ListenAddress {
  std::string host;   // a loopback IP address
  uint16_t port = 0;  // 0: a free port
};

// "127.0.0.1:8080", "[::1]:0"; only loopback addresses are accepted.
base::Result<ListenAddress> ParseListen(std::string_view text);

class WebApplication : public shell::Application {
 public:
  // Binds the address; the first line that Run prints is the page's address with the secret.
  static base::Result<std::unique_ptr<WebApplication>> Create(shell::AppOptions options,
                                                              const ListenAddress& listen);
  ~WebApplication() override;

  std::shared_ptr<shell::Window> NewWindow(const shell::WindowOptions& options) override;
  base::Status SetTray(const shell::TrayOptions& options) override;
  std::shared_ptr<shell::Notifier> Notifications() override;
  std::shared_ptr<shell::Autostart> AutostartService() override;
  // Starts the services, prints "http://HOST:PORT/#secret=<secret>" on standard output and
  // serves until Quit or SIGINT/SIGTERM; then ends every call's context, waits for the
  // connections and shuts the services down.
  base::Status Run() override;
  void Quit() override;

  // "http://HOST:PORT", the origin the page is served from.
  std::string Origin() const;
  // Serves GET /download/<token> (the browser's own download of a file the host streams):
  // `serve` writes the transfer of that token into the answer. Set before Run.
  using DownloadServer = std::function<base::Status(
      const base::Context& ctx, std::string_view token, shell::DownloadSink& sink)>;
  void SetDownloadServer(DownloadServer serve);

  struct Impl;

 private:
  explicit WebApplication(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webhost

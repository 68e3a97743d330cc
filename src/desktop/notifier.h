// Toast notifications through libnotify. A click on a toast (its default action) reaches the
// registered handler with the toast's data.
#pragma once

#include <functional>
#include <mutex>

#include "desktop/ui_thread.h"
#include "shell/host.h"

namespace desktop {

class Notifier : public shell::Notifier {
 public:
  Notifier(std::string app_name, UiThread& ui);
  ~Notifier() override;

  base::Status Send(std::string_view title, std::string_view body,
                    const shell::NotificationData& data) override;
  void OnResponse(std::function<void(const shell::NotificationData&)> handler) override;

  // Called by a toast's action with that toast's data.
  void respond(const shell::NotificationData& data);

 private:
  base::Status sendOnUi(std::string_view title, std::string_view body,
                        const shell::NotificationData& data);

  UiThread& ui_;
  std::mutex mu_;
  std::function<void(const shell::NotificationData&)> handler_;
};

}  // namespace desktop

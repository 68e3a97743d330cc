#include "desktop/notifier.h"

#include <libnotify/notify.h>

#include <string>

#include "desktop/gtk_host.h"

namespace desktop {

namespace {

// Owned by the toast's action and deleted by its free function. The owner pointer is not counted,
// so the Notifier must outlive toasts that can still be clicked.
struct ToastData {
  Notifier* owner;
  shell::NotificationData data;
};

void onDefaultAction(NotifyNotification*, char*, gpointer p) {
  auto* toast = static_cast<ToastData*>(p);
  toast->owner->respond(toast->data);
}

}  // namespace

Notifier::Notifier(std::string app_name, UiThread& ui) : ui_(ui) {
  notify_init(app_name.c_str());
}

Notifier::~Notifier() {
  if (notify_is_initted()) notify_uninit();
}

void Notifier::OnResponse(std::function<void(const shell::NotificationData&)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void Notifier::respond(const shell::NotificationData& data) {
  std::function<void(const shell::NotificationData&)> handler;
  {
    // Copied under the lock but called outside it, so a handler that calls OnResponse does not
    // deadlock.
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (handler) handler(data);
}

base::Status Notifier::Send(std::string_view title, std::string_view body,
                            const shell::NotificationData& data) {
  // This error is what the caller gets if Invoke does not run the lambda.
  base::Status status = base::Fail(base::Errorf("the application is not running"));
  ui_.Invoke([&] { status = sendOnUi(title, body, data); });
  return status;
}

base::Status Notifier::sendOnUi(std::string_view title, std::string_view body,
                                const shell::NotificationData& data) {
  std::string t(title), b(body);
  // The application's icon (its name in the icon theme the install fills) and its menu entry,
  // by which the desktop groups the toasts and finds the application's settings for them.
  NotifyNotification* toast = notify_notification_new(t.c_str(), b.c_str(), kApplicationId);
  notify_notification_set_hint(toast, "desktop-entry", g_variant_new_string(kApplicationId));
  notify_notification_add_action(toast, "default", "Открыть", onDefaultAction,
                                 new ToastData{this, data},
                                 [](gpointer p) { delete static_cast<ToastData*>(p); });
  // The toast object stays alive until it is closed, so that its action can still arrive.
  g_signal_connect(toast, "closed", G_CALLBACK(g_object_unref), nullptr);
  GError* err = nullptr;
  if (!notify_notification_show(toast, &err)) {
    std::string message = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    g_object_unref(toast);
    return base::Fail(base::Errorf("{}", message));
  }
  return base::Ok();
}

}  // namespace desktop

#include "desktop/bridge.h"

#include <thread>

#include "base/log.h"

namespace desktop {

namespace {

struct PendingReply {
  JSCContext* js;
  WebKitScriptMessageReply* reply;
  std::string text;
  std::function<void()>* on_answered;
};

gboolean sendReply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  JSCValue* value = jsc_value_new_string(p->js, p->text.c_str());
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  if (*p->on_answered) (*p->on_answered)();
  delete p;
  return G_SOURCE_REMOVE;
}

}  // namespace

Bridge::Bridge(MethodTable table, base::Context app_ctx)
    : table_(std::move(table)), app_ctx_(std::move(app_ctx)), page_ctx_(app_ctx_.Child()) {}

void Bridge::Attach(WebKitUserContentManager* manager) {
  g_signal_connect(manager, "script-message-with-reply-received::bridge", G_CALLBACK(onMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bridge",
                                                                         nullptr);
}

gboolean Bridge::onMessage(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
  gchar* json = jsc_value_to_json(value, 0);
  std::string message = json ? json : "";
  g_free(json);
  static_cast<Bridge*>(self)->start(std::move(message), jsc_value_get_context(value), reply);
  return TRUE;
}

void Bridge::start(std::string message, JSCContext* js, WebKitScriptMessageReply* reply) {
  auto* pending = new PendingReply{
      JSC_CONTEXT(g_object_ref(js)), webkit_script_message_reply_ref(reply), {}, &on_answered_};
  base::Context ctx = [&] {
    std::lock_guard lock(mu_);
    ++running_;
    return page_ctx_.Child();
  }();
  std::thread([this, message = std::move(message), ctx, pending] {
    auto request = ParseBridgeRequest(message);
    base::Result<base::Json> outcome = request
                                           ? table_.Call(ctx, *request)
                                           : base::Result<base::Json>(base::Fail(request.error()));
    pending->text = FormatBridgeReply(outcome);
    ctx.Cancel();
    g_idle_add(sendReply, pending);
    {
      std::lock_guard lock(mu_);
      --running_;  // the last use of this object: Shutdown may return as soon as it is done
    }
    g_main_context_wakeup(nullptr);
  }).detach();
}

void Bridge::PageGone() {
  std::lock_guard lock(mu_);
  page_ctx_.Cancel();
  page_ctx_ = app_ctx_.Child();
}

void Bridge::Shutdown() {
  {
    std::lock_guard lock(mu_);
    page_ctx_.Cancel();
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (running_ == 0) break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace desktop

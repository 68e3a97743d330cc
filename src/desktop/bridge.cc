/*
 * Takes messages from the web view on the main thread, drops those that do not prove they come
 * from the embedded page, and runs each accepted call on a detached thread. The worker never
 * touches WebKit objects: it leaves the reply text in a PendingReply and queues sendReply on the
 * main loop, which answers and frees it. The mutex guards the page context and the count of
 * running calls, and Shutdown relies on that count because detached threads cannot be joined.
 */
#include "desktop/bridge.h"

#include <cstdlib>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "desktop/navigation_policy.h"
#include "platform/random.h"

namespace desktop {

namespace {

// 32 random bytes as hexadecimal: the key of the embedded page's messages.
std::string newKey() {
  unsigned char bytes[32];
  if (!platform::RandomBytes(bytes, sizeof bytes)) {
    base::log::Logf("bridge: no random source");
    std::abort();  // a guessable key would open the bridge to any frame
  }
  return base::HexEncode(bytes, sizeof bytes);
}

// Runs first in the top frame of the embedded page (WebKit injects it nowhere else). WebKit's
// `window.webkit` cannot be replaced, so the handler object itself gets a postMessage of its own
// that wraps each message with the key; the key stays in the closure, out of the function's
// source text.
std::string keyingScript(const std::string& key) {
  // The original postMessage and Reflect.apply are captured before the page's own scripts run, so
  // replacing them later does not change what receives the key. The key is hexadecimal and needs
  // no escaping inside the string literal.
  return R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const real = handlers && handlers.bridge;
  if (!real) return;
  const post = Object.getPrototypeOf(real).postMessage;
  const apply = Reflect.apply;
  const key = ")JS" +
         key + R"JS(";
  Object.defineProperty(real, "postMessage", {
    value: (message) => apply(post, real, [{ key, message }]),
    writable: false,
    configurable: false,
  });
})();)JS";
}

// A missing or non-string property gives an empty text, which cannot equal the 64-digit key.
std::string propertyText(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string text;
  if (v && jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    text = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return text;
}

// Holds its own references to the context and the reply until sendReply drops them. `on_answered`
// points into the Bridge, which must therefore outlive every queued reply.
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

// page_ctx_ is made from the member app_ctx_, since the parameter has been moved from by then;
// this needs app_ctx_ declared before page_ctx_.
Bridge::Bridge(MethodTable table, base::Context app_ctx)
    : table_(std::move(table)),
      key_(newKey()),
      app_ctx_(std::move(app_ctx)),
      page_ctx_(app_ctx_.Child()) {}

void Bridge::Attach(WebKitWebView* view) {
  view_ = view;
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(manager, "script-message-with-reply-received::bridge", G_CALLBACK(onMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bridge",
                                                                         nullptr);
  const std::string pattern = std::string(kAppOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(keyingScript(key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

std::optional<std::string> Bridge::fromEmbeddedPage(JSCValue* value) const {
  const gchar* shown = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!shown || !IsAppAddress(shown) || !jsc_value_is_object(value)) return std::nullopt;
  if (propertyText(value, "key") != key_) return std::nullopt;
  JSCValue* inner = jsc_value_object_get_property(value, "message");
  // A keyed message with no JSON form goes on as an empty string, not as nullopt, so the parser
  // decides its outcome.
  gchar* json = inner ? jsc_value_to_json(inner, 0) : nullptr;
  std::string message = json ? json : "";
  g_free(json);
  if (inner) g_object_unref(inner);
  return message;
}

gboolean Bridge::onMessage(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
  auto* bridge = static_cast<Bridge*>(self);
  auto message = bridge->fromEmbeddedPage(value);
  if (!message) {
    // Unanswered: the sender's promise resolves to undefined and no method runs.
    base::log::Logf("bridge: message from outside the embedded page ignored");
    return TRUE;
  }
  bridge->start(std::move(*message), jsc_value_get_context(value), reply);
  return TRUE;
}

void Bridge::start(std::string message, JSCContext* js, WebKitScriptMessageReply* reply) {
  // The handler's arguments are only borrowed, so references are taken here to last until the
  // reply is sent.
  auto* pending = new PendingReply{
      JSC_CONTEXT(g_object_ref(js)), webkit_script_message_reply_ref(reply), {}, &on_answered_};
  // Counted before the thread exists, so Shutdown cannot miss a call that is about to start.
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
    // Queued before the count drops: once Shutdown sees zero, every reply is already in the main
    // loop for its final drain.
    g_idle_add(sendReply, pending);
    {
      std::lock_guard lock(mu_);
      --running_;  // the last use of this object: Shutdown may return as soon as it is done
    }
    // Shutdown may have handled the reply and blocked again before the count dropped; this wakes
    // it to look once more.
    g_main_context_wakeup(nullptr);
  }).detach();
}

void Bridge::PageGone() {
  std::lock_guard lock(mu_);
  // Running calls hold children of the old context, so it is cancelled before being replaced.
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
    // Blocks with the mutex released, so that workers can lower the count meanwhile.
    g_main_context_iteration(nullptr, TRUE);
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace desktop

// Carries the page's calls from the web view to the bound methods: each call runs on a thread
// of its own with a context that ends when the page goes away (reload, navigation, crash) or
// the application ends; its outcome goes back to the page's promise on the main thread.
//
// Only the embedded page's main frame is answered. WebKit offers the message handler to every
// frame and tells the handler nothing about the sender, so a script that runs first in the top
// frame of the embedded page (and nowhere else) gives that frame's handler a postMessage that
// adds a random key, kept in a closure, to each message. A message without that key (from an
// inner frame, or from any page while the view shows something other than the embedded page)
// gets no answer and reaches no method.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "desktop/bridge_protocol.h"

namespace desktop {

class Bridge {
 public:
  Bridge(MethodTable table, base::Context app_ctx);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers the "bridge" message handler with reply on the web view's content manager, with
  // the top-frame script that keys the embedded page's messages.
  void Attach(WebKitWebView* view);
  // Cancels the calls of the page that is going away; later calls get a fresh context.
  void PageGone();
  // Cancels every call and waits for their threads, running the main loop meanwhile so that
  // work they hand to it still runs. Main thread only, after the application's loop ended.
  void Shutdown();

  // Called after every answered call (main thread); the desktop's page probe hooks in here.
  void OnAnswered(std::function<void()> fn) { on_answered_ = std::move(fn); }

 private:
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self);
  void start(std::string message, JSCContext* js, WebKitScriptMessageReply* reply);
  // The call inside a message from the embedded page's main frame; nullopt for any other.
  std::optional<std::string> fromEmbeddedPage(JSCValue* value) const;

  MethodTable table_;
  const std::string key_;
  WebKitWebView* view_ = nullptr;
  base::Context app_ctx_;
  std::mutex mu_;
  base::Context page_ctx_;
  int running_ = 0;
  std::function<void()> on_answered_;
};

}  // namespace desktop

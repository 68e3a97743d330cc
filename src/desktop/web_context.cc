/*
 * Makes the WebKit context on the given folders, or shares the default one, and sets its cache
 * model.
 */
#include "desktop/web_context.h"

namespace desktop {

WebKitWebContext* NewWebContext(const std::string& data_dir, const std::string& cache_dir) {
  WebKitWebContext* context = nullptr;
  if (data_dir.empty() && cache_dir.empty()) {
    // The added reference lets the caller unref the result in either case.
    context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  } else {
    // An empty folder is passed as null, which leaves that one at WebKit's default.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
        "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  }
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace desktop

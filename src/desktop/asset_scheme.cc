/*
 * Answers the web view's requests for the embedded page from an asset lookup in memory.
 * RegisterAssetScheme passes the handler to WebKit as plain user data, and serve gets it back on
 * each request, finishing it with either a stream or an error.
 */
#include "desktop/asset_scheme.h"

#include <string>

namespace desktop {

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const shell::AssetHandler*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  auto asset = assets(path);
  if (!asset) {
    // Every lookup failure is reported as not found, with the asset's own message. WebKit keeps
    // its own copy of the error, so this one is freed here.
    GError* err =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The content moves to the heap because WebKit may read the stream after this function returns.
  // The GBytes owns the string and deletes it with its last reference, so the bytes are not
  // copied.
  auto* content = new std::string(std::move(asset->content));
  GBytes* bytes = g_bytes_new_with_free_func(
      content->data(), content->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      content);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   asset->mime_type.c_str());
  // These drop only the local references; the request holds the stream, and the stream holds the
  // bytes.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void RegisterAssetScheme(WebKitWebContext* context, const shell::AssetHandler* assets) {
  // The null last argument means WebKit does not free the handler. The const_cast only fits the
  // untyped parameter, and serve reads it as const again.
  webkit_web_context_register_uri_scheme(context, kAssetScheme, serve,
                                         const_cast<shell::AssetHandler*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  // A secure context, as an https page would be: the clipboard and the other secure-only
  // interfaces work for the embedded page.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
}

}  // namespace desktop

// The web views' context: where WebKit keeps its data and cache, and how much it caches.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace desktop {

// A new reference to the context for the given folders (WebKit's default context when both are
// empty). The page is one application served from the embedded assets: it never goes back or
// forward between documents and loads nothing twice from the network, so the context keeps no
// page cache and the smallest memory cache (WebKit's document viewer model).
WebKitWebContext* NewWebContext(const std::string& data_dir, const std::string& cache_dir);

}  // namespace desktop

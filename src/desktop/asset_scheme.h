// Serves the embedded page to the web view under its own scheme, "dozerezad://app/…".
#pragma once

#include <webkit2/webkit2.h>

#include "shell/host.h"

namespace desktop {

inline constexpr const char* kAssetScheme = "dozerezad";
inline constexpr const char* kStartAddress = "dozerezad://app/index.html";

// Registers the scheme on the web context; `assets` must outlive the context.
void RegisterAssetScheme(WebKitWebContext* context, const shell::AssetHandler* assets);

}  // namespace desktop

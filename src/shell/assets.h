// The page's files served from the program itself: the embedded build folder as a file
// system, the file server that the hosts hand to their web view, and the brand images, which
// are the page's own icons.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/embedded.h"
#include "shell/host.h"

namespace assets {

// A file that the folder does not hold.
inline const base::Error& ErrNotExist = base::Error::Sentinel("file does not exist");

// The embedded page. Fails when the program was built without it (no folder, or no
// index.html in it); start-up reports that as "desktop assets: " + the error.
base::Result<const EmbeddedDir*> FS();
// The same check for any embedded folder.
base::Result<const EmbeddedDir*> checkedDir(const EmbeddedDir& dir);

// One file by its path inside the folder. "" and paths ending in "/" name the index.html of
// that folder; empty, "." and ".." path segments are refused, so nothing outside the table can
// be named.
base::Result<std::string_view> ReadFile(const EmbeddedDir& dir, std::string_view path);

// Serves the folder's files with their MIME types (by file name extension).
shell::AssetHandler FileServer(const EmbeddedDir& dir);

std::string mimeTypeFor(std::string_view path);

}  // namespace assets

namespace brand {

// The 32×32 tray icon and the 512×512 application icon (PNG bytes): the page's
// favicon-32x32.png and android-chrome-512x512.png.
base::Result<std::string> Icon32();
base::Result<std::string> Icon512();

}  // namespace brand

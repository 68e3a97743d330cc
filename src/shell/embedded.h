// A folder built into the program (cmake/assets.cmake generates the tables): its files by
// path relative to the folder, with "/" between the parts.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace assets {

struct EmbeddedFile {
  std::string_view path;
  std::string_view content;
};

struct EmbeddedDir {
  bool present = false;     // the folder existed when the program was built
  std::string_view source;  // where the build looked for it
  std::span<const EmbeddedFile> files;
};

}  // namespace assets

// The page's build (web/dist).
const assets::EmbeddedDir& dzWebDist();

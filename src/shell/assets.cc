/*
 * Looks up the page's files in a table compiled into the program and hands them out with a MIME
 * type. Every lookup goes through ReadFile, whether from the file server, the check that the page
 * is there at all, or the icon functions, so the path rules hold for each of them. Nothing here
 * touches the disk.
 */
#include "shell/assets.h"

#include <array>
#include <utility>

namespace assets {
namespace {

constexpr std::string_view kIndex = "index.html";

// Splits at "/" and refuses empty, "." and ".." segments. An empty last segment is allowed, so ""
// and "docs/" pass, while "/index.html" and "a//b" do not. Backslashes and zero bytes are refused
// wherever they stand.
bool validPath(std::string_view path) {
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  // The "<=" lets the loop see the empty segment after a final slash: for "docs/" the second round
  // starts at 5, the path's size.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == ".." || (seg.empty() && end != path.size())) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

base::Result<const EmbeddedDir*> checkedDir(const EmbeddedDir& dir) {
  if (!dir.present) {
    return base::Fail(
        base::Errorf("open {}: the page was not built into this program", dir.source));
  }
  if (!ReadFile(dir, kIndex)) {
    return base::Fail(base::Errorf("open {}/{}: {}", dir.source, kIndex, ErrNotExist));
  }
  // Points to the caller's object, which must outlive the result.
  return &dir;
}

base::Result<const EmbeddedDir*> FS() {
  return checkedDir(dzWebDist());
}

base::Result<std::string_view> ReadFile(const EmbeddedDir& dir, std::string_view path) {
  if (!validPath(path))
    return base::Fail(base::Wrapf(ErrNotExist, "open {}: {}", path, ErrNotExist));
  std::string name(path);
  // Only a trailing slash means a folder; "docs" is looked up as a file of that name.
  if (name.empty() || name.ends_with('/')) name += kIndex;
  // Names are compared byte for byte, so case matters.
  for (const EmbeddedFile& f : dir.files) {
    if (f.path == name) return f.content;
  }
  return base::Fail(base::Wrapf(ErrNotExist, "open {}: {}", name, ErrNotExist));
}

shell::AssetHandler FileServer(const EmbeddedDir& dir) {
  // The handler keeps a reference to the folder, which must live as long as the handler does. The
  // content is copied into each answer.
  return [&dir](std::string_view path) -> base::Result<shell::Asset> {
    std::string_view content = TRY(ReadFile(dir, path));
    // The type must come from the file actually served: "docs/" has no extension of its own and
    // would otherwise go out as application/octet-stream.
    std::string_view name = path.empty() || path.ends_with('/') ? kIndex : path;
    return shell::Asset{std::string(content), mimeTypeFor(name)};
  };
}

std::string mimeTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  size_t slash = path.rfind('/');
  // Only the last path component is searched for a dot, so "dir.d/file" has no extension.
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    // The table is in lower case, so ".SVG" finds ".svg". The cast is needed because tolower is
    // undefined for negative char values.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : types) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace assets

namespace brand {
namespace {

base::Result<std::string> icon(std::string_view name) {
  // Going through FS first makes a program built without the page report that, and not a missing
  // icon.
  const assets::EmbeddedDir* dir = TRY(assets::FS());
  return std::string(TRY(assets::ReadFile(*dir, name)));
}

}  // namespace

base::Result<std::string> Icon32() {
  return icon("favicon-32x32.png");
}
base::Result<std::string> Icon512() {
  return icon("android-chrome-512x512.png");
}

}  // namespace brand

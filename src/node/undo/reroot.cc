#include "node/undo/reroot.h"

#include <dirent.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/files.h"
#include "toolkit/fs/preimage.h"

namespace node {
namespace {

// The entry's files, as preimages.cc lays them out.
constexpr std::string_view kRerootNote = "workspace";
constexpr std::string_view kRerootWorkerDir = "worker";

// `path` moved from beneath `from` to beneath `to`; nullopt when it is not beneath `from`.
std::optional<std::string> rerootedPath(const std::string& path, const std::string& from,
                                        const std::string& to) {
  if (path == from) return to;
  if (path.size() > from.size() && path.starts_with(from) && path[from.size()] == '/')
    return to + path.substr(from.size());
  return std::nullopt;
}

std::vector<std::string> rerootEntryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

base::Status replaceWhole(const std::string& path, const std::string& text) {
  auto st = platform::WriteFileAtomic(path, text, 0600);
  if (!st) return base::Fail(base::Wrapf(st.error(), "preimage reroot: {}", st.error()));
  return base::Ok();
}

}  // namespace

base::Status RerootPreimages(const std::string& dir, const std::string& from,
                             const std::string& to) {
  for (const std::string& name : rerootEntryNames(dir)) {
    const std::string callDir = dir + "/" + name;
    const std::string notePath = callDir + "/" + std::string(kRerootNote);
    const std::string entryPath = callDir + "/" + std::string(kRerootWorkerDir) + "/" +
                                  std::string(toolkit::fs::kPreimageEntryFile);
    auto note = platform::ReadFileIfExists(notePath);
    if (!note || !*note || (*note)->empty()) continue;
    auto noteNow = rerootedPath(**note, from, to);
    // The worker's entry first: while the note still names the old place the entry is known to
    // be unfinished, and the next call comes back to it.
    if (auto text = platform::ReadFileIfExists(entryPath); text && *text) {
      auto json = base::ParseJson(**text);
      if (json && json->is_object() && json->contains("root") && (*json)["root"].is_string()) {
        if (auto rootNow = rerootedPath((*json)["root"].get<std::string>(), from, to)) {
          (*json)["root"] = *rootNow;
          TRY(replaceWhole(entryPath, base::WriteJson(*json)));
        }
      }
    }
    if (noteNow) TRY(replaceWhole(notePath, *noteNow));
  }
  return base::Ok();
}

}  // namespace node

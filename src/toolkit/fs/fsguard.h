// The path guard: turns a path given by the agent into an approved absolute path, or refuses it
// with an "access denied" text that the tools pass on as their result.
//
// A path is joined under the workspace (unless absolute), cleaned, and resolved through every
// symbolic link on the way, including a link in a part that does not exist yet: the existing
// prefix is resolved and the missing rest is joined on, so a dangling link or a linked folder
// cannot carry a new file outside. The resolved path is then checked against the device rules,
// the denied directories and the mode.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace toolkit::fs {

// An extra directory for the "whitelist" mode. Only the access "rw" grants writing.
struct AllowedDir {
  std::string path;
  std::string access;
};

// Immutable after construction; safe to share between threads.
class FsGuard {
 public:
  FsGuard(std::string workspace, std::string mode, std::vector<AllowedDir> allowedDirs,
          std::vector<std::string> deniedDirs);

  // The approved absolute path, or an error whose message is one of the guard's texts
  // ("invalid path: ...", "cannot resolve path: ...", "access denied: ...").
  base::Result<std::string> ResolveAndCheckRead(const std::string& path) const;
  // As the read check, but the workspace directory itself is refused and "whitelist" mode
  // needs an "rw" entry outside the workspace.
  base::Result<std::string> ResolveAndCheckWrite(const std::string& path) const;

  const std::string& Workspace() const { return workspace_; }
  // The folder an approved path was approved under: the workspace when the path is it or lies
  // in it, else the first allowed folder it lies in, else "/" (the "full" mode). The tools open
  // the path beneath this folder (beneath.h).
  std::string RootOf(const std::string& resolved) const;

 private:
  base::Result<std::string> resolve(const std::string& path) const;
  bool isDenied(const std::string& resolved) const;
  base::Result<std::string> check(const std::string& path, bool write) const;

  std::string workspace_;
  std::string mode_;
  std::vector<AllowedDir> allowedDirs_;
  std::vector<std::string> deniedDirs_;
};

// A guard over `workspace` (resolved through links when possible, else taken as written).
std::shared_ptr<const FsGuard> NewFsGuard(std::string workspace, std::string mode = "",
                                          std::vector<AllowedDir> allowedDirs = {},
                                          std::vector<std::string> deniedDirs = {});

// Whether a path names a device or a sensitive per-process entry (judged on the text as given).
bool IsBlockedDevice(std::string_view path);

// True when `path` lies strictly below `dir`: the lexical relative path from dir to path exists
// and is neither "." nor begins with "..".
bool isUnder(std::string_view path, std::string_view dir);

// The lexical relative path from `base` to `target` (both cleaned first); empty when there is
// none (one absolute and the other not).
std::string relPath(std::string_view base, std::string_view target);

// Lexical cleaning: one separator between names, no "." names, ".." names removed with the
// name before them where there is one ("/.." is "/"); empty text becomes ".".
std::string cleanPath(std::string_view path);

// Names of directories that listings and searches pass over.
const std::set<std::string, std::less<>>& skipDirs();

}  // namespace toolkit::fs

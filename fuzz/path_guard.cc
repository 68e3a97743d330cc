// The path guard's resolution over a workspace full of traps: links that lead out (to a folder,
// to "..", dangling into a folder outside that does not exist yet), a link loop, a link to
// itself. Whatever path the agent gives, an approved path lies inside the workspace: checked
// here independently of the guard, with the system's realpath over the part that exists.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "toolkit/fs/fsguard.h"

namespace {

std::string root;       // holds the workspace and what lies outside it
std::string workspace;  // resolved

bool inside(const std::string& path, bool mayBeWorkspace) {
  if (path == workspace) return mayBeWorkspace;
  return path.starts_with(workspace + "/");
}

// The path with its existing prefix resolved by the system (the missing rest appended as is).
std::string systemResolved(std::string path) {
  std::string rest;
  while (!path.empty()) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return std::string(buf) + rest;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    rest = path.substr(slash) + rest;
    path.erase(slash);
  }
  return rest;
}

void setUp() {
  char tmpl[] = "/tmp/dz-fuzz-guard-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  root = tmpl;
  std::string ws = root + "/ws";
  ::mkdir(ws.c_str(), 0700);
  ::mkdir((ws + "/sub").c_str(), 0700);
  ::mkdir((root + "/outside").c_str(), 0700);
  if (FILE* f = std::fopen((ws + "/a.txt").c_str(), "w")) std::fclose(f);
  if (FILE* f = std::fopen((root + "/outside/secret").c_str(), "w")) std::fclose(f);
  (void)!::symlink((root + "/outside").c_str(), (ws + "/out").c_str());
  (void)!::symlink("..", (ws + "/up").c_str());
  (void)!::symlink("../..", (ws + "/sub/back").c_str());
  (void)!::symlink((root + "/outside/new/dir").c_str(), (ws + "/dangle").c_str());
  (void)!::symlink("loop", (ws + "/loop").c_str());
  (void)!::symlink(".", (ws + "/self").c_str());
  (void)!::symlink("/etc/passwd", (ws + "/sub/passwd").c_str());
  char buf[PATH_MAX];
  if (!::realpath(ws.c_str(), buf)) std::abort();
  workspace = buf;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto guard = [] {
    setUp();
    return toolkit::fs::NewFsGuard(workspace);
  }();
  std::string path(reinterpret_cast<const char*>(data), size);
  for (bool write : {false, true}) {
    auto got = write ? guard->ResolveAndCheckWrite(path) : guard->ResolveAndCheckRead(path);
    if (!got) continue;
    if (!inside(*got, !write) || !inside(systemResolved(*got), !write)) {
      std::fprintf(stderr, "path %s approved as %s, outside %s\n", path.c_str(), got->c_str(),
                   workspace.c_str());
      std::abort();
    }
  }
  return 0;
}

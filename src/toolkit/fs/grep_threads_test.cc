#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "toolkit/fs/grep.h"
#include "toolkit/testing/files.h"

namespace toolkit::fs {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Files are searched by several threads when there are enough of them; the answer must be the
// one a single thread gives, byte for byte: the files' order, the 500-match limit, context.
TEST(GrepThreads, GiveTheSameAnswerAsOne) {
  TempDir ws;
  const auto write = [&](const std::string& rel, std::string_view text) {
    WriteFile(ws / rel, text);
  };
  unsigned seed = 7;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  const char* const words[] = {"alpha", "beta", "TODO", "FIXME", "struct  node", "x", ""};
  for (int i = 0; i < 400; ++i) {
    std::string text;
    const int lines = i % 50 == 7 ? 700 : static_cast<int>(next() % 40);
    for (int k = 0; k < lines; ++k) {
      text += words[next() % 7];
      text += next() % 5 == 0 ? "\r\n" : "\n";
    }
    if (i % 9 == 0 && !text.empty()) text.pop_back();  // no line feed at the end
    write("d" + std::to_string(i % 13) + "/sub" + std::to_string(i % 3) + "/f" + std::to_string(i) +
              (i % 11 == 0 ? ".bin" : ".txt"),
          text);
  }
  ASSERT_EQ(::mkfifo((ws / "d1/pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((ws / "d2/sub0/f2.txt").c_str(), (ws / "d3/link.txt").c_str()), 0);
  write("node_modules/f.txt", "alpha\n");

  const base::Json params[] = {
      {{"pattern", "alpha"}, {"path", "."}, {"mode", "count"}},
      {{"pattern", "TODO|FIXME"}, {"path", "."}, {"mode", "files"}},
      {{"pattern", "struct\\s+\\w+"}, {"path", "."}},
      {{"pattern", "^$"}, {"path", "."}, {"context_lines", 2}},
      {{"pattern", "a$"}, {"path", "d4"}, {"context_lines", 1}},
      {{"pattern", "x"}, {"path", "."}, {"include", "f1*"}, {"mode", "count"}},
      {{"pattern", "nothing here"}, {"path", "."}},
  };
  const auto answer = [&](unsigned threads, const base::Json& p) {
    CallContext call;
    auto out = NewGrepTool(NewFsGuard(ws.path()), threads)->Execute(call, p);
    return out ? *out : "error: " + out.error().message();
  };
  for (const auto& p : params) {
    const std::string one = answer(1, p);
    EXPECT_TRUE(one.starts_with("<grep ") || one.starts_with("[No matches")) << one;
    for (unsigned threads : {2u, 3u, 8u}) {
      EXPECT_EQ(answer(threads, p), one) << base::WriteJson(p) << " with " << threads;
    }
  }
  // A file of 700 lines keeps 500 matches in content mode.
  const std::string all = answer(8, {{"pattern", "."}, {"path", "d7"}});
  size_t kept = 0;
  for (size_t at = all.find("> d7/sub1/f7.txt:"); at != std::string::npos;
       at = all.find("> d7/sub1/f7.txt:", at + 1)) {
    ++kept;
  }
  EXPECT_EQ(kept, 500u);
}

}  // namespace
}  // namespace toolkit::fs

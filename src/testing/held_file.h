// Test support: a file whose read_file runs for as long as the test holds it, so that a test
// has a running tool call to cancel, cut off or let finish. (The tools refuse FIFOs, so a FIFO
// with its writer held open no longer serves.)
//
// The file is 2000 short lines (the first one `firstLine`, the window read_file returns), then
// 256 GiB of holes with a line feed every 15 MiB, under the reader's line limit, which the tool
// reads to count the lines: minutes of reading. Letting go cuts the file after the window, so
// the reading ends at once and the call answers with the window.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace dztest {

class HeldFile {
 public:
  explicit HeldFile(const std::string& path, const std::string& firstLine = "held text")
      : path_(path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string window = firstLine + "\n" + std::string(1999, '\n');
    head_ = static_cast<off_t>(window.size());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = ::pwrite(fd, window.data(), window.size(), 0) == ssize_t(window.size());
    constexpr off_t kStep = off_t{15} << 20;
    constexpr off_t kSize = off_t{256} << 30;
    for (off_t at = kStep; ok && at < kSize; at += kStep) ok = ::pwrite(fd, "\n", 1, at) == 1;
    ::close(fd);
    made_ = ok;
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { Release(); }

  // Whether the file was made in full.
  bool Made() const { return made_; }

  // Cuts the file after its window: a reading of it ends now.
  void Release() {
    if (!released_) released_ = ::truncate(path_.c_str(), head_) == 0 || !made_;
  }

  // Whether another process (the worker) has the file open.
  bool OpenedElsewhere() const {
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      std::string pid = proc.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (pid == std::to_string(::getpid())) continue;
      std::error_code fdEc;
      for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdEc)) {
        std::error_code linkEc;
        if (std::filesystem::read_symlink(fd.path(), linkEc) == path_) return true;
      }
    }
    return false;
  }

 private:
  std::string path_;
  off_t head_ = 0;
  bool made_ = false;
  bool released_ = false;
};

}  // namespace dztest

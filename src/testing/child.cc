/*
 * Starts a program with its output on a pipe and its errors in a temporary file, then lets a test
 * read and signal it. Start hands the pipe's read end, the process id and the file's path to the
 * Child, whose destructor kills, closes and unlinks whatever is left. Reading and signalling share
 * no lock.
 */
#include "testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace dztest {

std::string BinDir() {
  const char* dir = std::getenv("DZ_BIN_DIR");
  return dir && *dir ? dir : "build/bin";
}

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env) {
  char errTmpl[] = "/tmp/dz-child-stderr-XXXXXX";
  int errFd = mkstemp(errTmpl);
  if (errFd < 0) return nullptr;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program; the dup2 copy on descriptor 1 lacks
  // the flag and survives.
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(errFd);
    return nullptr;
  }
  std::vector<std::string> envStrings;
  // An entry of `env` replaces the inherited variable of its name (a duplicate would leave the
  // inherited one in force for getenv).
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& e : env) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) envStrings.emplace_back(*e);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  // These pointers reach into envStrings, which must not change from here until execve.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(errFd, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(args[0], args.data(), envp.data());
    // Skips the exit handlers and stdio buffers copied from the parent, which exit would run and
    // flush a second time.
    _exit(127);
  }
  // While the parent held this write end, reading would never meet the end of the output.
  close(out[1]);
  close(errFd);
  if (pid < 0) {
    close(out[0]);
    return nullptr;
  }
  auto c = std::unique_ptr<Child>(new Child());
  c->pid_ = pid;
  c->out_ = out[0];
  c->stderrPath_ = errTmpl;
  return c;
}

Child::~Child() {
  if (pid_ > 0) Signal(SIGKILL);
  if (out_ >= 0) close(out_);
  if (!stderrPath_.empty()) unlink(stderrPath_.c_str());
}

// One deadline covers all the polls of a call. Bytes after the line feed stay in pending_ for the
// next call; a last piece without a line feed is never returned.
std::optional<std::string> Child::ReadLine(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// The wait has no limit, so `sig` must be one that ends the child. Clearing pid_ afterwards keeps
// a later call from signalling a reused process id.
int Child::Signal(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::string Child::Stderr() const {
  std::ifstream in(stderrPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace dztest

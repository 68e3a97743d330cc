// A small program that the process tests start. The first argument picks what it does:
//
//   exit CODE                 exits with CODE
//   print OUT ERR CODE        writes OUT to stdout and ERR to stderr, exits with CODE
//   signal NAME               kills itself with SIGTERM, SIGKILL or SIGINT
//   flood OUT ERR             writes OUT and ERR bytes of a known pattern to stdout and stderr
//   args ...                  writes each further argument followed by a NUL byte
//   env                       writes each environment entry followed by a NUL byte
//   cwd                       writes its working directory
//   inspect                   writes what it inherited: open descriptors, stdin, group, signals
//   grandchild FIFO HOW       forks a grandchild that sleeps, writes the grandchild's pid to
//                             FIFO, then exits 0 (HOW "exit") or sleeps (HOW "wait"); with
//                             HOW "wait-quiet" the grandchild first points its stdout and
//                             stderr at /dev/null, so it does not hold the pipes
//   ignore-term FIFO          ignores SIGTERM, writes "ready" to FIFO, sleeps
//   sleep                     sleeps until killed
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) _exit(90);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void writeStr(int fd, const std::string& s) {
  writeAll(fd, s.data(), s.size());
}

void sleepForever() {
  for (;;) pause();
}

void tellFifo(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) _exit(91);
  writeStr(fd, text);
  close(fd);
}

// Byte i of the flood on a stream: 'a'..'z' on stdout, 'A'..'Z' on stderr.
void flood(size_t outBytes, size_t errBytes) {
  char out[65536], err[65536];
  size_t outDone = 0, errDone = 0;
  while (outDone < outBytes || errDone < errBytes) {
    size_t n = outBytes - outDone < sizeof out ? outBytes - outDone : sizeof out;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (outDone + i) % 26);
    writeAll(1, out, n);
    outDone += n;
    size_t m = errBytes - errDone < sizeof err ? errBytes - errDone : sizeof err;
    for (size_t i = 0; i < m; ++i) err[i] = static_cast<char>('A' + (errDone + i) % 26);
    writeAll(2, err, m);
    errDone += m;
  }
}

void inspect() {
  std::string fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) _exit(92);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir)) continue;
    fds += std::string(fds.empty() ? "" : ",") + e->d_name;
  }
  closedir(dir);
  char target[256] = {};
  ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
  if (n < 0) n = 0;
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  bool maskEmpty = true;
  for (int s = 1; s < NSIG; ++s) maskEmpty = maskEmpty && !sigismember(&mask, s);
  struct sigaction pipeAction = {};
  sigaction(SIGPIPE, nullptr, &pipeAction);
  writeStr(1, "fds=" + fds + "\n");
  writeStr(1, "stdin=" + std::string(target, static_cast<size_t>(n)) + "\n");
  writeStr(1, std::string("own-group=") + (getpgid(0) == getpid() ? "yes" : "no") + "\n");
  writeStr(1, std::string("mask-empty=") + (maskEmpty ? "yes" : "no") + "\n");
  writeStr(1, std::string("sigpipe-default=") + (pipeAction.sa_handler == SIG_DFL ? "yes" : "no") +
                  "\n");
}

int grandchild(const char* fifo, const std::string& how) {
  pid_t pid = fork();
  if (pid < 0) return 93;
  if (pid == 0) {
    if (how == "wait-quiet") {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      close(null);
    }
    sleepForever();
  }
  tellFifo(fifo, std::to_string(pid));
  if (how != "exit") sleepForever();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 99;
  std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return atoi(argv[2]);
  if (mode == "print" && argc == 5) {
    writeStr(1, argv[2]);
    writeStr(2, argv[3]);
    return atoi(argv[4]);
  }
  if (mode == "signal" && argc == 3) {
    std::string name = argv[2];
    raise(name == "TERM" ? SIGTERM : name == "KILL" ? SIGKILL : SIGINT);
    return 98;
  }
  if (mode == "flood" && argc == 4) {
    flood(strtoull(argv[2], nullptr, 10), strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) writeAll(1, argv[i], strlen(argv[i]) + 1);
    return 0;
  }
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) writeAll(1, *e, strlen(*e) + 1);
    return 0;
  }
  if (mode == "cwd") {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) return 94;
    writeStr(1, buf);
    return 0;
  }
  if (mode == "inspect") {
    inspect();
    return 0;
  }
  if (mode == "grandchild" && argc == 4) return grandchild(argv[2], argv[3]);
  if (mode == "ignore-term" && argc == 3) {
    signal(SIGTERM, SIG_IGN);
    tellFifo(argv[2], "ready");
    sleepForever();
  }
  if (mode == "sleep") sleepForever();
  return 99;
}

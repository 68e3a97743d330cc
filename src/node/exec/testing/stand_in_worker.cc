// A stand-in for the tool worker in tests: it produces, for real, the outcomes that the
// executor has to turn into results. The first argument picks the behaviour:
//   stdout TEXT          print TEXT on standard output, exit 0
//   stderr TEXT CODE     print TEXT on standard error, exit CODE
//   exit CODE            print nothing, exit CODE
//   fill BYTES           print BYTES letters on standard output, exit 0
//   sleep                print "started" on standard error, then sleep until killed
//   ignore-term          like sleep, but ignore SIGTERM
//   args                 print the arguments, the working directory and the environment
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stdout" && argc > 2) {
    std::fputs(argv[2], stdout);
    return 0;
  }
  if (mode == "stderr" && argc > 3) {
    std::fputs(argv[2], stderr);
    return std::atoi(argv[3]);
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "fill" && argc > 2) {
    long long left = std::atoll(argv[2]);
    std::string chunk(65536, 'a');
    while (left > 0) {
      size_t n =
          left < static_cast<long long>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
      std::fwrite(chunk.data(), 1, n, stdout);
      left -= static_cast<long long>(n);
    }
    return 0;
  }
  if (mode == "sleep" || mode == "ignore-term") {
    if (mode == "ignore-term") std::signal(SIGTERM, SIG_IGN);
    std::fputs("started\n", stderr);
    std::fflush(stderr);
    for (;;) pause();
  }
  if (mode == "args") {
    for (int i = 1; i < argc; ++i) std::printf("arg=%s\n", argv[i]);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) std::printf("cwd=%s\n", cwd);
    for (char** e = environ; *e; ++e) std::printf("env=%s\n", *e);
    return 0;
  }
  std::fputs("test worker: unknown mode\n", stderr);
  return 2;
}

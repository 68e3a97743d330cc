/* Runs a command and reports its peak resident memory and processor time:
 * peak_rss COMMAND [ARG...]
 * The command's standard streams are this program's; when it has ended, one line
 * "peak_rss_kib N cpu_us T" (T: user and system time in microseconds) goes to standard error and the exit status is the command's (126 when it
 * could not be started, 128+n when signal n ended it).
 *
 * A process's peak memory counts the memory of the process it was forked from until its exec,
 * so a large parent (a Python interpreter) would show in the command's figure; this small
 * program forks the command instead. */
#include <errno.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: peak_rss COMMAND [ARG...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("peak_rss: fork");
    return 126;
  }
  if (pid == 0) {
    execv(argv[1], argv + 1);
    perror("peak_rss: exec");
    _exit(126);
  }
  int status = 0;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("peak_rss: wait4");
      return 126;
    }
  }
  long long cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
                  ru.ru_stime.tv_usec;
  fprintf(stderr, "peak_rss_kib %ld cpu_us %lld\n", ru.ru_maxrss, cpu);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

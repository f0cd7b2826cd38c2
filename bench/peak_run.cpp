// peak_run FILE PROGRAM ARGS...: runs PROGRAM (found on PATH) with ARGS,
// its standard input from FILE and its outputs to /dev/null, then prints
// "PEAK_KB STATUS\n": its peak resident memory (wait4's ru_maxrss, KiB) and
// its exit status (128 + signal). Exits 0 when it could report, else 2.
//
// Run from this small process, PROGRAM's figure is its own: a child's
// ru_maxrss starts from the resident size of the process that started it
// (the kernel carries the starter's high-water mark into the child at
// exec), so a large starter would report itself instead.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_run FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, argv[1], O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "peak_run: cannot start %s\n", argv[2]);
    return 2;
  }
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 2;
  }
  int code = WIFEXITED(status)
                 ? WEXITSTATUS(status)
                 : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  std::printf("%ld %d\n", usage.ru_maxrss, code);
  return 0;
}

/* bench/spawn.c -- runs one command and reports its cost, for bench/run_all.py.
 *
 *   bench_spawn RESULTFILE STDIN STDOUT CMD [ARGS...]
 *
 * Runs CMD with standard input from STDIN and output to STDOUT (paths; stderr is inherited),
 * waits for it and writes "WALL CPU MAXRSS_KIB STATUS" to RESULTFILE: wall seconds from fork
 * to exit, user + system CPU seconds of CMD and its waited-for descendants, and the peak
 * resident set size. A small launcher of its own, because a child forked from a large
 * process (the Python driver) starts with that process's resident size as its peak.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: bench_spawn RESULTFILE STDIN STDOUT CMD [ARGS...]\n");
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(argv[2], O_RDONLY);
    int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
      perror("bench_spawn");
      _exit(127);
    }
    dup2(in, 0);
    dup2(out, 1);
    close(in);
    close(out);
    execvp(argv[4], argv + 4);
    perror(argv[4]);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  FILE *f = fopen(argv[1], "w");
  if (f == NULL) return 1;
  double wall = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
               (double)ru.ru_stime.tv_usec / 1e6;
  fprintf(f, "%.6f %.6f %ld %d\n", wall, cpu, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  fclose(f);
  return 0;
}

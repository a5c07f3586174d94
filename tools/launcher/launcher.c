/* Kelvara POS launcher: the program the desktop entry, the deep links and the shop start. An update
 * never replaces it, so it can still start the till when a new version cannot run at all (a missing
 * library, another architecture, a crash before main, a script that exits with an error).
 *
 * It lives at <root>/bin/kelvara-pos, beside the versions it starts:
 *   <root>/versions/<version>/      one program folder per version (bin/kelvara-pos inside)
 *   <root>/current                  the version to start ("0.3.2\n"), switched by renaming a new file over it
 *   <root>/probation                "<version> <starts> <previous>\n" while a new version has not yet run well
 *   <root>/refused                  the version a roll-back set aside ("0.3.2\n"); the updater does not offer it again
 *   <root>/.lock                    taken (flock) while one of these files is read and changed
 *
 * A version on probation is counted before each start and started as a child that the launcher
 * waits for. The program removes the probation file once it has shown its page for 30 s (healthy). A
 * start that ends cleanly (exit status 0: closed by the cashier, or handed to the running instance)
 * is not counted. When a start finds MAX_FAILED_STARTS counted starts, the version is refused,
 * `current` goes back to the previous version and that one is started. Every file is written whole to
 * a temporary name, synced and renamed, so a kill at any point leaves a state that starts a version.
 *
 * Only the C library: it must run whatever the versions beside it need. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_FAILED_STARTS 2
#define VERSION_MAX 64
/* Tells the program where the launcher is: it restarts through it after an update and registers it
 * as the handler of its links. */
#define LAUNCHER_VARIABLE "KELVARA_POS_LAUNCHER"

static char root[PATH_MAX];

struct probation {
  char version[VERSION_MAX];
  int starts;
  char previous[VERSION_MAX];
};

static void fail(const char *what, const char *path) {
  fprintf(stderr, "kelvara-pos: %s %s: %s\n", what, path, strerror(errno));
}

static int root_path(char *out, const char *name) {
  int n = snprintf(out, PATH_MAX, "%s/%s", root, name);
  return n > 0 && n < PATH_MAX ? 0 : -1;
}

/* A version names a folder: letters, digits, '.', '+', '-', not starting with '.'. */
static int valid_version(const char *v) {
  size_t n = strlen(v);
  if (n == 0 || n >= VERSION_MAX || v[0] == '.') return 0;
  return strspn(v, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-") == n;
}

/* The first line of a small regular file; -1 when it is missing, unreadable or not a regular file. */
static int read_line(const char *name, char *buf, size_t size) {
  char path[PATH_MAX];
  if (root_path(path, name) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  ssize_t got = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do got = read(fd, buf, size - 1);
    while (got < 0 && errno == EINTR);
  }
  close(fd);
  if (got < 0) return -1;
  buf[got] = '\0';
  buf[strcspn(buf, "\n")] = '\0';
  return 0;
}

static void sync_root(void) {
  int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

/* Replaces <root>/<name> with `text` in one rename, after the text reached the disk. */
static int write_atomic(const char *name, const char *text) {
  char path[PATH_MAX], temp[PATH_MAX];
  if (root_path(path, name) != 0) return -1;
  if (snprintf(temp, sizeof temp, "%s.new-%ld", path, (long)getpid()) >= (int)sizeof temp) return -1;
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write", temp), -1;
  size_t left = strlen(text);
  int ok = 1;
  while (ok && left > 0) {
    ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = 0;
    else text += n, left -= (size_t)n;
  }
  if (!ok || fsync(fd) != 0) ok = 0;
  if (close(fd) != 0) ok = 0;
  if (!ok || rename(temp, path) != 0) {
    fail("cannot write", path);
    unlink(temp);
    return -1;
  }
  sync_root();
  return 0;
}

static void remove_file(const char *name) {
  char path[PATH_MAX];
  if (root_path(path, name) == 0 && unlink(path) == 0) sync_root();
}

static int read_probation(struct probation *p) {
  char line[3 * VERSION_MAX];
  if (read_line("probation", line, sizeof line) != 0) return -1;
  if (sscanf(line, "%63s %d %63s", p->version, &p->starts, p->previous) != 3) return -1;
  if (!valid_version(p->version) || !valid_version(p->previous) || p->starts < 0) return -1;
  return 0;
}

static int write_probation(const struct probation *p) {
  char line[3 * VERSION_MAX + 16];
  snprintf(line, sizeof line, "%s %d %s\n", p->version, p->starts, p->previous);
  return write_atomic("probation", line);
}

static int program_path(char *out, const char *version) {
  int n = snprintf(out, PATH_MAX, "%s/versions/%s/bin/kelvara-pos", root, version);
  return n > 0 && n < PATH_MAX ? 0 : -1;
}

static int runnable(const char *version) {
  char path[PATH_MAX];
  struct stat st;
  return program_path(path, version) == 0 && stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

/* Held while the state files are read and changed; the program's updater takes it too. */
static int lock_root(void) {
  char path[PATH_MAX];
  if (root_path(path, ".lock") != 0) return -1;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot open", path), -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      fail("cannot lock", path);
      close(fd);
      return -1;
    }
  }
  return fd;
}

/* Chooses the version to start: into `version`; yields 1 when that start is on probation (counted),
 * 0 when not, -1 when there is nothing to start. */
static int choose(char version[VERSION_MAX]) {
  if (read_line("current", version, VERSION_MAX) != 0 || !valid_version(version)) {
    fprintf(stderr, "kelvara-pos: no version to start in %s/current\n", root);
    return -1;
  }
  struct probation p;
  if (read_probation(&p) != 0) {
    remove_file("probation"); /* none, or damaged: no probation */
    return 0;
  }
  if (strcmp(p.version, version) != 0) {
    remove_file("probation"); /* another version's: its roll-back or its replacement is done */
    return 0;
  }
  if (p.starts >= MAX_FAILED_STARTS && runnable(p.previous)) {
    char refused[VERSION_MAX + 1];
    snprintf(refused, sizeof refused, "%s\n", p.version);
    char previous[VERSION_MAX + 1];
    snprintf(previous, sizeof previous, "%s\n", p.previous);
    /* Refused first, then the pointer, then the probation: a kill between two steps either rolls
     * back again at the next start or finds the previous version current and the probation stale.
     * The previous version starts even when a file could not be written (a full disk): the next
     * start then goes back again. */
    if (write_atomic("refused", refused) == 0 && write_atomic("current", previous) == 0) remove_file("probation");
    fprintf(stderr, "pembaruan: versi %s tidak berjalan dengan baik; kembali ke versi sebelumnya\n", p.version);
    strcpy(version, p.previous);
    return 0;
  }
  /* Without a previous version to go back to, the new one keeps trying. */
  p.starts++;
  return write_probation(&p) == 0 ? 1 : 0;
}

static volatile pid_t child = 0;
static volatile sig_atomic_t stopping = 0;

/* The session ending, Ctrl+C: passed to the version running, which then is not started again. */
static void pass_on(int signal) {
  stopping = 1;
  if (child > 0) kill(child, signal);
}

/* Starts a version on probation and waits for it; yields its exit status (128 + signal when killed). */
static int run_child(const char *program, char **argv) {
  pid_t pid = fork();
  if (pid < 0) return fail("cannot start", program), 127;
  if (pid == 0) {
    execv(program, argv);
    fail("cannot start", program);
    _exit(127);
  }
  child = pid;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) sigaction(signals[i], &action, NULL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  child = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* After a start on probation of `version` that ended with `status`: a clean end is not counted; a
 * failed one is, and yields 1 when the version is still on probation (start again, or go back). */
static int after_probation_start(const char *version, int status) {
  int lock = lock_root();
  if (lock < 0) return 0;
  struct probation p;
  int again = 0;
  if (read_probation(&p) == 0 && strcmp(p.version, version) == 0) {
    if (status == 0 && p.starts > 0) {
      p.starts--;
      (void)write_probation(&p);
    }
    /* With no previous version to go back to, the cashier's next start tries again, not a loop here. */
    again = status != 0 && (p.starts < MAX_FAILED_STARTS || runnable(p.previous));
  }
  close(lock);
  return again;
}

int main(int argc, char **argv) {
  (void)argc;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || (size_t)n >= sizeof self - 1) return fail("cannot find", "/proc/self/exe"), 127;
  self[n] = '\0';
  /* <root>/bin/kelvara-pos */
  strcpy(root, self);
  for (int up = 0; up < 2; ++up) {
    char *slash = strrchr(root, '/');
    if (!slash || slash == root) return fprintf(stderr, "kelvara-pos: %s is not in <folder>/bin\n", self), 127;
    *slash = '\0';
  }
  setenv(LAUNCHER_VARIABLE, self, 1);

  for (;;) {
    char version[VERSION_MAX], program[PATH_MAX];
    int lock = lock_root();
    if (lock < 0) return 127;
    int on_probation = choose(version);
    close(lock);
    if (on_probation < 0 || program_path(program, version) != 0) return 127;
    if (!on_probation) {
      execv(program, argv);
      fail("cannot start", program);
      return 127;
    }
    int status = run_child(program, argv);
    if (stopping || !after_probation_start(version, status)) return status;
    /* A start that never ran well: counted; the next round starts it again or goes back. */
  }
}

/* A host program for sfxd in C (POSIX: posix_spawn, pipes, a reader thread).
 *
 *     cc -std=c11 -Wall -pthread host.c -o host
 *     SFXD=/path/to/sfxd ./host SOUND_DIR
 *
 * SOUND_DIR must hold door.wav and engine.wav. The host starts the daemon,
 * waits for "ready:", plays a one-shot, a pitched one-shot and a loop, stops
 * the loop, reports a failing command and ends the daemon by closing its
 * standard input. SFXD defaults to "sfxd" on PATH. Exit status 0 when all of
 * that went as planned.
 */
#define _GNU_SOURCE /* pipe2 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { READY_TIMEOUT_MS = 10000, REPLY_TIMEOUT_MS = 10000, EXIT_TIMEOUT_MS = 10000 };
enum { LINE_MAX_BYTES = 1024, ERRORS_MAX = 8 };

static const char sync_prefix[] = "playback-error: unknown sound: /sync/";

/* What the reader thread has seen, under `lock`. */
struct daemon_state {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    bool ready, ended;
    int sounds;
    char fatal[LINE_MAX_BYTES]; /* an "error: ..." line */
    unsigned long synced;       /* the last sync point seen */
    int error_count;            /* command errors since the one before */
    char errors[ERRORS_MAX][LINE_MAX_BYTES];
    int synced_error_count; /* those before the last sync point */
    char synced_errors[ERRORS_MAX][LINE_MAX_BYTES];
};

struct daemon {
    pid_t pid;
    int stdin_fd, stderr_fd;
    pthread_t reader;
    unsigned long sync_count;
    struct daemon_state state;
};

static bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

static void handle_line(struct daemon_state* s, const char* line) {
    if (starts_with(line, sync_prefix)) {
        s->synced = strtoul(line + strlen(sync_prefix), NULL, 10);
        s->synced_error_count = s->error_count;
        memcpy(s->synced_errors, s->errors, sizeof s->errors);
        s->error_count = 0;
        return;
    }
    printf("sfxd said: %s\n", line);
    fflush(stdout);
    if (starts_with(line, "invalid-command: ") || starts_with(line, "playback-error: ")) {
        if (s->error_count < ERRORS_MAX) snprintf(s->errors[s->error_count++], LINE_MAX_BYTES, "%s", line);
    } else if (starts_with(line, "ready:")) {
        s->ready = true;
        s->sounds = atoi(line + strlen("ready:"));
    } else if (starts_with(line, "error: ")) {
        snprintf(s->fatal, sizeof s->fatal, "%s", line);
    }
    /* Stream error and device lines ("an error occurred on output stream:
     * ...", "info:switched ...") can come at any time and belong to no
     * command: they are only shown. */
}

/* Reads stderr until it ends: the daemon blocks once that pipe is full, so a
 * host must never stop reading it. Over-long lines are cut. */
static void* read_stderr(void* arg) {
    struct daemon* d = arg;
    char line[LINE_MAX_BYTES];
    size_t used = 0;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(d->stderr_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pthread_mutex_lock(&d->state.lock);
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                line[used] = '\0';
                handle_line(&d->state, line);
                used = 0;
            } else if (used < sizeof line - 1) {
                line[used++] = chunk[i];
            }
        }
        pthread_cond_broadcast(&d->state.changed);
        pthread_mutex_unlock(&d->state.lock);
    }
    pthread_mutex_lock(&d->state.lock);
    d->state.ended = true;
    pthread_cond_broadcast(&d->state.changed);
    pthread_mutex_unlock(&d->state.lock);
    return NULL;
}

static struct timespec deadline_after(int ms) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

static int start_daemon(struct daemon* d, const char* program, const char* sound_dir) {
    memset(d, 0, sizeof *d);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&d->state.changed, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&d->state.lock, NULL);

    /* O_CLOEXEC on both ends: the child gets its ends only through dup2
     * below, and no other child this host starts inherits the write end of
     * the daemon's stdin, which would keep the daemon from seeing its end. */
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    /* This host ignores SIGPIPE; the daemon starts with the default. */
    posix_spawnattr_t spawn_attr;
    posix_spawnattr_init(&spawn_attr);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&spawn_attr, &default_signals);
    posix_spawnattr_setflags(&spawn_attr, POSIX_SPAWN_SETSIGDEF);

    char* argv[] = {(char*)program, "--sound-dir", (char*)sound_dir, NULL};
    int failed = posix_spawnp(&d->pid, program, &actions, &spawn_attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&spawn_attr);
    close(in[0]);
    close(err[1]);
    if (failed != 0) {
        close(in[1]);
        close(err[0]);
        if (failed == ENOENT)
            fprintf(stderr, "cannot start sfxd: %s not found (install sfxd, or set SFXD to its path)\n", program);
        else fprintf(stderr, "cannot start sfxd: %s: %s\n", program, strerror(failed));
        return -1;
    }
    d->stdin_fd = in[1];
    d->stderr_fd = err[0];
    if (pthread_create(&d->reader, NULL, read_stderr, d) != 0) return -1;
    return 0;
}

/* Waits for "ready:"; the number of sounds, or -1 after an error or time-out. */
static int wait_ready(struct daemon* d) {
    struct timespec deadline = deadline_after(READY_TIMEOUT_MS);
    pthread_mutex_lock(&d->state.lock);
    int rc = 0;
    while (!d->state.ready && !d->state.ended && d->state.fatal[0] == '\0' && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&d->state.changed, &d->state.lock, &deadline);
    int sounds = d->state.ready ? d->state.sounds : -1;
    if (sounds < 0)
        printf("failed: %s\n", d->state.fatal[0] ? d->state.fatal
                               : d->state.ended  ? "sfxd ended before ready:"
                                                 : "no ready: line in time");
    pthread_mutex_unlock(&d->state.lock);
    return sounds;
}

/* Writes all of `text`; false once the daemon has gone (EPIPE: SIGPIPE is ignored). */
static bool write_all(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t put = write(fd, text, left);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        text += put;
        left -= (size_t)put;
    }
    return true;
}

/* Sends one JSON command line (names must be JSON-escaped by the caller)
 * and a sync point: a play of a name no file can have ("/" is never in a
 * file name). Its error line comes after those of every command written
 * before it, so the command errors before it are this command's. Returns
 * their number and copies the first into `first_error`; -1 when the daemon
 * did not answer. */
static int command(struct daemon* d, const char* json, char first_error[LINE_MAX_BYTES]) {
    char sync[64];
    unsigned long id = ++d->sync_count;
    snprintf(sync, sizeof sync, "{\"sound\":\"/sync/%lu\"}\n", id);
    if (!write_all(d->stdin_fd, json) || !write_all(d->stdin_fd, "\n") || !write_all(d->stdin_fd, sync)) return -1;
    struct timespec deadline = deadline_after(REPLY_TIMEOUT_MS);
    pthread_mutex_lock(&d->state.lock);
    int rc = 0;
    while (d->state.synced < id && !d->state.ended && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&d->state.changed, &d->state.lock, &deadline);
    int count = -1;
    if (d->state.synced >= id) {
        count = d->state.synced_error_count;
        first_error[0] = '\0';
        if (count > 0) snprintf(first_error, LINE_MAX_BYTES, "%s", d->state.synced_errors[0]);
    }
    pthread_mutex_unlock(&d->state.lock);
    return count;
}

/* Ends the daemon by closing its stdin (end of input stops every sound at
 * once) and reaps it; its exit status, or -1. */
static int stop_daemon(struct daemon* d) {
    close(d->stdin_fd);
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < EXIT_TIMEOUT_MS && (done = waitpid(d->pid, &status, WNOHANG)) == 0; waited += 10)
        nanosleep(&(struct timespec){0, 10000000L}, NULL);
    if (done == 0) {
        kill(d->pid, SIGKILL);
        done = waitpid(d->pid, &status, 0);
    }
    pthread_join(d->reader, NULL); /* stderr ends with the daemon: every line is read */
    close(d->stderr_fd);
    return done == d->pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SOUND_DIR\n", argv[0]);
        return 2;
    }
    /* A write to a daemon that has ended fails with EPIPE instead of ending this host. */
    signal(SIGPIPE, SIG_IGN);
    const char* program = getenv("SFXD") ? getenv("SFXD") : "sfxd";

    struct daemon d;
    if (start_daemon(&d, program, argv[1]) != 0) return 1;
    bool ok = false;
    int sounds = wait_ready(&d);
    if (sounds >= 0) {
        printf("ready with %d sounds\n", sounds);
        static const struct {
            const char* json;
            long pause_ms;
        } plan[] = {
            {"{\"sound\":\"door\"}", 500},                               /* a one-shot */
            {"{\"sound\":\"door\",\"pitch\":1.5}", 500},                 /* a fifth up */
            {"{\"sound\":\"engine\",\"loop\":true,\"gain\":0.4}", 1000}, /* until stopped */
            {"{\"stop\":\"engine\"}", 500},
        };
        char error[LINE_MAX_BYTES];
        ok = true;
        for (size_t i = 0; i < sizeof plan / sizeof plan[0] && ok; ++i) {
            int errors = command(&d, plan[i].json, error);
            if (errors != 0) {
                printf("unexpected: %s -> %d errors %s\n", plan[i].json, errors, errors > 0 ? error : "");
                ok = false;
            }
            pause_ms(plan[i].pause_ms);
        }
        int errors = command(&d, "{\"sound\":\"nope\"}", error);
        printf("failing command reported: %d error%s %s\n", errors, errors == 1 ? "" : "s", errors > 0 ? error : "");
        ok = ok && errors == 1 && strcmp(error, "playback-error: unknown sound: nope") == 0;
    }
    fflush(stdout);
    int status = stop_daemon(&d);
    printf("sfxd exited with status %d\n", status);
    return ok && status == 0 ? 0 : 1;
}

// formats_pipes.cpp: inputs that are programs or URLs. "|program" runs
// through the shell and an http/https/ftp URL through the downloader, each
// on a pipe whose stream waits for the child when closed; also the masking
// of a URL's credentials in messages.
#include "formats_layer.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The last child's wait status as reported by a pipe close, for messages.
int s_last_child_status = 0;

struct pipe_cookie {
    int fd;
    pid_t pid;
    bool saw_eof;
};

ssize_t pipe_read(void *c, char *buf, size_t len)
{
    auto *p = static_cast<pipe_cookie *>(c);
    for (;;) {
        ssize_t const n = ::read(p->fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            p->saw_eof = true;
        return n;
    }
}

// Closing the read end first lets a child that still writes end with SIGPIPE;
// that is no failure when we stopped reading before its end.
int pipe_close(void *c)
{
    auto *p = static_cast<pipe_cookie *>(c);
    ::close(p->fd);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(p->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    bool const early = !p->saw_eof;
    delete p;
    if (r < 0) {
        s_last_child_status = -1;
        return -1;
    }
    s_last_child_status = status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    if (early && ((WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) ||
                  (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE)))
        return 0;
    errno = ECHILD;
    return -1;
}

// The child starts with default dispositions and an empty signal mask
// whatever the caller ignores or blocks.
void pipe_reset_signals(posix_spawnattr_t *attr)
{
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setsigmask(attr, &mask);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Runs a program with its standard output on a pipe that the returned stream
// reads.
FILE *pipe_spawn_reader(char const *program, char *const argv[], bool search_path)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC))
        return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    pipe_reset_signals(&attr);
    pid_t pid = 0;
    int const rc = search_path ? posix_spawnp(&pid, program, &actions, &attr, argv, environ)
                               : posix_spawn(&pid, program, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc) {
        ::close(fds[0]);
        errno = rc;
        return nullptr;
    }
    auto *cookie = new pipe_cookie{fds[0], pid, false};
    cookie_io_functions_t const fns = {pipe_read, nullptr, nullptr, pipe_close};
    FILE *fp = fopencookie(cookie, "r", fns);
    if (!fp) {
        int const err = errno;
        pipe_close(cookie);
        errno = err;
    }
    return fp;
}

// A file, opened so that no child inherits its descriptor; a directory is
// refused.
FILE *pipe_open_file(char const *name, char const *mode)
{
    std::string m(mode);
    if (m.find('e') == std::string::npos)
        m += 'e';
    FILE *fp = std::fopen(name, m.c_str());
    if (fp) {
        struct stat st;
        if (!fstat(fileno(fp), &st) && S_ISDIR(st.st_mode)) {
            std::fclose(fp);
            errno = EISDIR;
            return nullptr;
        }
    }
    return fp;
}

} // namespace

bool zfi::is_url(char const *name)
{
    return !zfi_strncasecmp(name, "http:", 5) || !zfi_strncasecmp(name, "https:", 6) ||
           !zfi_strncasecmp(name, "ftp:", 4);
}

char const *zfi::describe_last_child(char *buf, size_t size)
{
    int const status = s_last_child_status;
    if (status >= 0 && WIFEXITED(status))
        std::snprintf(buf, size, "exit status %d", WEXITSTATUS(status));
    else if (status >= 0 && WIFSIGNALED(status))
        std::snprintf(buf, size, "killed by signal %d", WTERMSIG(status));
    else
        std::snprintf(buf, size, "%s", std::strerror(ECHILD));
    return buf;
}

FILE *xfopen(char const *name, char const *mode, zfi_io_type *io_type)
{
    *io_type = ZFI_IO_FILE;
    if (name[0] == '|') {
        *io_type = ZFI_IO_PIPE;
        char sh[] = "sh", dash_c[] = "-c";
        std::string command(name + 1);
        char *const argv[] = {sh, dash_c, command.data(), nullptr};
        return pipe_spawn_reader("/bin/sh", argv, false);
    }
    if (zfi::is_url(name)) {
        *io_type = ZFI_IO_URL;
        char wget[] = "wget", quiet[] = "-q", out[] = "-O", dash[] = "-", end[] = "--";
        std::string url(name);
        char *const argv[] = {wget, quiet, out, dash, end, url.data(), nullptr};
        return pipe_spawn_reader("wget", argv, true);
    }
    return pipe_open_file(name, mode);
}

int xfclose(FILE *fp, zfi_io_type io_type)
{
    (void)io_type; // a pipe's stream waits for its child itself
    return std::fclose(fp) ? -1 : 0;
}

char *zfi_mask_url(char const *name)
{
    std::string s(name);
    if (!zfi::is_url(name))
        return zfi_strdup(s.c_str());
    size_t const scheme_end = s.find("://");
    if (scheme_end == std::string::npos)
        return zfi_strdup(s.c_str());
    size_t const start = scheme_end + 3;
    size_t const host_end = s.find_first_of("/?#", start);
    size_t const limit = host_end == std::string::npos ? s.size() : host_end;
    size_t const at = limit > start ? s.rfind('@', limit - 1) : std::string::npos;
    if (at != std::string::npos && at >= start) {
        size_t const colon = s.find(':', start);
        if (colon != std::string::npos && colon < at)
            s.replace(colon + 1, at - colon - 1, "***"); // user:***@host
        else
            s.replace(start, at - start, "***"); // ***@host
    }
    return zfi_strdup(s.c_str());
}

// process.cpp - see process.h.
#include "support/process.h"

#include "support/audio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

// Starts other programs for the tests, bounds every wait for them and collects their output. A
// Child comes from Start, is reaped by Wait and is ended by Stop; RunCommand goes through all of
// this for a short command, while StartVirtualDisplay hands the running server back for its caller
// to stop. A pid of -1 marks a child already reaped, which makes a further Wait or Stop harmless.
extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

std::string FindInPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string all = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= all.size()) {
        // Without another colon, find gives npos and min turns it into the length; start then
        // passes the end and the loop stops. For "/usr/bin:/bin" start runs 0, 9, 14.
        const std::size_t end = std::min(all.find(':', start), all.size());
        const std::string candidate = all.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

Child Child::Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& out, const std::string& err, int keepFd)
{
    Child c;
    std::vector<std::string> envAll;
    for (char** e = environ; *e; ++e)
        envAll.push_back(*e);
    for (const std::string& e : env) {
        const std::size_t eq = e.find('=');
        // The '=' belongs to the key, so that "DISPLAY" removes DISPLAY=:0 but not a variable
        // whose name merely begins that way. An entry without '=' only removes.
        const std::string key = (eq == std::string::npos ? e : e.substr(0, eq)) + "=";
        std::erase_if(envAll, [&](const std::string& x) { return x.rfind(key, 0) == 0; });
        if (eq != std::string::npos)
            envAll.push_back(e);
    }
    // These arrays borrow the strings' storage, so args and envAll must not change from here on.
    // They are built before the fork, because the child of a threaded process may make only
    // async-signal-safe calls, which excludes allocating.
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : envAll)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    c.pid = ::fork();
    if (c.pid == 0) {
        const int i = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Appends, unlike the output file, so earlier text would remain; RunCommand deletes its
        // file first for that reason.
        const int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(i, 0);
        ::dup2(o, 1);
        ::dup2(r, 2);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keepFd)
                ::close(fd);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // A pidfd becomes readable when the process ends, which lets Wait use poll with a time limit.
    if (c.pid > 0)
        c.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
    return c;
}

int Child::Wait(std::chrono::milliseconds timeout)
{
    if (pid <= 0)
        return -1;
    pollfd p{pidfd, POLLIN, 0};
    if (pidfd >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return -1;
    int status = 0;
    // After a successful poll the child has ended, so waitpid returns at once. Without a pidfd it
    // just looks once, and the timeout plays no part.
    if (::waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG) != pid)
        return -1;
    pid = -1;
    if (pidfd >= 0)
        ::close(pidfd);
    pidfd = -1;
    // Death by a signal is reported as a shell does: SIGTERM, 15, gives 143. Neither form can be
    // -1, which is kept for "not reaped".
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::Stop()
{
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        if (Wait(5s) == -1 && pid > 0) {
            ::kill(pid, SIGKILL);
            Wait(5s);
        }
    }
}

CommandResult RunCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& dir, std::chrono::milliseconds timeout)
{
    static int n = 0;
    const std::string out = dir + "/command" + std::to_string(++n) + ".out";
    const std::string err = dir + "/command" + std::to_string(n) + ".err";
    std::filesystem::remove(err);
    Child c = Child::Start(args, env, out, err);
    CommandResult r;
    r.exitCode = c.Wait(timeout);
    // Stopped before the files are read, so a command that ran out of time still yields what it
    // wrote; its exit code stays -1.
    if (r.exitCode == -1)
        c.Stop();
    r.out = FileBytes(out);
    r.err = FileBytes(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

Child StartVirtualDisplay(const std::string& xvfb, const std::string& dir, std::string* display)
{
    display->clear();
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    // The server inherits the pipe's write end through keepFd and writes its display number and a
    // newline there when ready. The parent then closes its own copy, otherwise a server that dies
    // early would not show as end of file.
    Child xserver = Child::Start({xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                                  "-nolisten", "tcp", "-noreset"},
                                 {}, dir + "/xvfb.out", dir + "/xvfb.err", fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char ch;
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n')
        number += ch;
    ::close(fds[0]);
    if (!number.empty())
        *display = ":" + number;
    return xserver;
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout)
{
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0)
        return false;
    ::inotify_add_watch(fd, std::filesystem::path(path).parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looked up only after the watch is set: a file created in between is either seen here or
    // announced by an event.
    bool found = std::filesystem::exists(path);
    while (!found) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        // Empties the queue so that the next poll waits for new events; the descriptor is
        // non-blocking, so read fails once nothing is left. The events merely wake the loop, and
        // exists decides.
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        found = std::filesystem::exists(path);
    }
    ::close(fd);
    return found;
}

}  // namespace e2e

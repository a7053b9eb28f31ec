// process.cpp - see process.h.
#include "support/process.h"

#include "support/audio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

std::string FindInPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string all = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= all.size()) {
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
        const std::string key = (eq == std::string::npos ? e : e.substr(0, eq)) + "=";
        std::erase_if(envAll, [&](const std::string& x) { return x.rfind(key, 0) == 0; });
        if (eq != std::string::npos)
            envAll.push_back(e);
    }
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
    if (::waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG) != pid)
        return -1;
    pid = -1;
    if (pidfd >= 0)
        ::close(pidfd);
    pidfd = -1;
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
    if (r.exitCode == -1)
        c.Stop();
    r.out = FileBytes(out);
    r.err = FileBytes(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

}  // namespace e2e

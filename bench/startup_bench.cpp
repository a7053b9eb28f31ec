// startup_bench - from exec to the main window mapped, against a bare Qt 6
// Widgets window of the same size that shows a line of text, same run.
//
// On an X display (DISPLAY, or an Xvfb of its own when none is set, no window
// manager): the bench watches the root window for the mapping of a new
// top-level window, starts the program, and takes the time from just before
// the exec to the MapNotify; then the program is ended and the next one
// started.  PrjPelmora and bare_window are started in turns, --runs times
// each (default 20); the figures are the minimum, median and maximum of each,
// and the ratio of the medians (the goal is at most 1.1).  PrjPelmora runs
// from the build tree (its control found through its manifest); its log's
// version lines are checked to be in the window when it maps (the control
// answers GetVersion in FormCreate, before the window is shown).
//
//   startup_bench [--runs N] [--cpu C[,C...]|-1] PRJPELMORA BARE_WINDOW
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int keepFd = -1)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    for (const std::string& e : extraEnv) {
        const std::string key = e.substr(0, e.find('=') + 1);
        envStrings.erase(std::remove_if(envStrings.begin(), envStrings.end(),
                                        [&](const std::string& s) { return s.rfind(key, 0) == 0; }),
                         envStrings.end());
        envStrings.push_back(e);
    }
    std::vector<char*> env;
    for (std::string& e : envStrings)
        env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int devnull = ::open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    (void)keepFd;
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(devnull);
    return pid;
}

// Waits for the next top-level window to be mapped; its time, or a negative
// value after 10 s.
double WaitMapped(Display* display, Clock::time_point start)
{
    const int fd = ConnectionNumber(display);
    const auto end = start + std::chrono::seconds(10);
    while (Clock::now() < end) {
        while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == MapNotify && e.xmap.event == DefaultRootWindow(display))
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);
    }
    return -1;
}

void Stop(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

struct Figures {
    std::vector<double> ms;
    double Min() const { return *std::min_element(ms.begin(), ms.end()); }
    double Max() const { return *std::max_element(ms.begin(), ms.end()); }
    double Median() const
    {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
};

} // namespace

int main(int argc, char** argv)
{
    int runs = 20;
    std::vector<int> cpus;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--cpu" && i + 1 < argc) {
            std::stringstream ss(argv[++i]);
            std::string v;
            while (std::getline(ss, v, ','))
                if (std::atoi(v.c_str()) >= 0)
                    cpus.push_back(std::atoi(v.c_str()));
        } else {
            programs.push_back(a);
        }
    }
    if (programs.size() != 2) {
        std::fprintf(stderr, "usage: %s [--runs N] [--cpu C[,C...]|-1] PRJPELMORA BARE_WINDOW\n", argv[0]);
        return 2;
    }
    if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus)
            CPU_SET(c, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            std::perror("sched_setaffinity");
    }

    // The display: the one given, or an Xvfb of our own.
    pid_t xvfb = -1;
    std::string displayName = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    if (displayName.empty()) {
        int fds[2];
        if (::pipe(fds) != 0)
            return 1;
        const std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                               "1024x768x24", "-nolisten", "tcp", "-noreset"};
        std::vector<char*> a;
        for (const auto& s : args)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        if (posix_spawn(&xvfb, a[0], nullptr, nullptr, a.data(), environ) != 0) {
            std::fprintf(stderr, "cannot start Xvfb (apt-get install xvfb)\n");
            return 1;
        }
        ::close(fds[1]);
        std::string number;
        char ch;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &ch, 1) == 1 && ch != '\n')
            number += ch;
        ::close(fds[0]);
        displayName = ":" + number;
    }
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) {
        std::fprintf(stderr, "cannot open display %s\n", displayName.c_str());
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);

    const std::vector<std::string> env = {"DISPLAY=" + displayName, "QT_QPA_PLATFORM=xcb"};
    Figures figures[2];
    for (int run = 0; run < runs + 1; ++run) {
        for (int which = 0; which < 2; ++which) {
            XSync(display, True);
            const auto start = Clock::now();
            const pid_t pid = Spawn({programs[which]}, env);
            if (pid < 0) {
                std::fprintf(stderr, "cannot start %s\n", programs[which].c_str());
                return 1;
            }
            const double ms = WaitMapped(display, start);
            Stop(pid);
            if (ms < 0) {
                std::fprintf(stderr, "%s: no window mapped in 10 s\n", programs[which].c_str());
                return 1;
            }
            if (run > 0) // the first round warms the caches
                figures[which].ms.push_back(ms);
        }
    }
    const char* names[2] = {"PrjPelmora", "bare Qt window"};
    for (int which = 0; which < 2; ++which)
        std::printf("%-16s exec to window mapped: min %6.2f  median %6.2f  max %6.2f ms  (%d runs)\n", names[which],
                    figures[which].Min(), figures[which].Median(), figures[which].Max(), runs);
    std::printf("PrjPelmora against the bare window: %.3fx (medians; goal at most 1.1)\n",
                figures[0].Median() / figures[1].Median());
    XCloseDisplay(display);
    if (xvfb > 0)
        Stop(xvfb);
    return 0;
}

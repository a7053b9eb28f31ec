// onmessage.cpp - see onmessage.h.
#include "control/board/onmessage.h"

#include "control/board/config.h"
#include "control/board/fdbudget.h"
#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/media/messagecontent.h"
#include "control/media/messagestore.h"
#include "control/media/recordingwriter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern char** environ;

namespace norvakctl {

bool SplitCommandWords(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    words->clear();
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord)
                words->push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) {
                if (error)
                    *error = "a ' that is not closed";
                return false;
            }
            word += line.substr(i + 1, end - i - 1);
            inWord = true;
            i = end;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\'))
                    ++j;
                word.push_back(line[j]);
            }
            if (j >= line.size()) {
                if (error)
                    *error = "a \" that is not closed";
                return false;
            }
            inWord = true;
            i = j;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) {
                if (error)
                    *error = "a \\ at the end of the line";
                return false;
            }
            word.push_back(line[++i]);
            inWord = true;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord)
        words->push_back(word);
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxOutputLine = 4096; // a longer line is cut into pieces
constexpr auto kExitPoll = std::chrono::milliseconds(50);

// Length of a recording of the control's, in samples (-1: not one).
std::int64_t RecordingSamples(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    RecordingLayout layout;
    const bool ok = ReadRecordingLayout(fd, &layout);
    ::close(fd);
    return ok ? static_cast<std::int64_t>(layout.dataBytes / 2) : -1;
}

std::string Seconds1(std::int64_t samples)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", samples / double(kSampleRateHz));
    return text;
}

std::string StatusText(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

struct Job {
    std::shared_ptr<const MessageActions> actions;
    ArchivedMessageInfo message;
};

struct Child {
    pid_t pid = -1;
    int fd = -1; // the read end of its output pipe; -1 once closed
    std::string partial;
    std::string name; // the program, for reports
    std::string file;
    Clock::time_point deadline;
    int timeoutMs = 0;
    bool termSent = false;
    bool killSent = false;
    Clock::time_point killAt;
};

} // namespace

struct MessageNotifier::Impl {
    Limits limits;
    std::mutex mu;
    std::condition_variable idle;
    std::deque<Job> queue;   // under mu
    std::size_t inFlight = 0; // queued or running, under mu
    bool stop = false;       // under mu
    int wakeFd = -1;
    std::thread thread;
    std::vector<Child> running; // the thread's own

    void Report(const std::string& line)
    {
        if (limits.report)
            limits.report(line);
        else
            std::fprintf(stderr, "norvak: %s\n", line.c_str());
    }

    void Done()
    {
        std::lock_guard lk(mu);
        if (inFlight > 0)
            --inFlight;
        if (inFlight == 0)
            idle.notify_all();
    }

    void Wake()
    {
        const std::uint64_t one = 1;
        if (wakeFd >= 0)
            (void)!::write(wakeFd, &one, sizeof one);
    }

    void Output(Child& c, bool flush)
    {
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = c.partial.find('\n', start);
            if (nl == std::string::npos)
                break;
            Report("on_message: " + c.partial.substr(start, nl - start));
            start = nl + 1;
        }
        c.partial.erase(0, start);
        while (c.partial.size() >= kMaxOutputLine) {
            Report("on_message: " + c.partial.substr(0, kMaxOutputLine));
            c.partial.erase(0, kMaxOutputLine);
        }
        if (flush && !c.partial.empty()) {
            Report("on_message: " + c.partial);
            c.partial.clear();
        }
    }

    // Reads what the child wrote; false at the end of its output.
    bool ReadOutput(Child& c)
    {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.partial.append(buf, static_cast<std::size_t>(n));
                Output(c, false);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            return false;
        }
    }

    void CloseOutput(Child& c)
    {
        if (c.fd < 0)
            return;
        ReadOutput(c);
        Output(c, true);
        ::close(c.fd);
        c.fd = -1;
    }

    // Judges, discards or starts the program of one message.  True when a
    // program runs for it (Done() follows when it ends).
    bool Start(const Job& job)
    {
        const MessageActions& a = *job.actions;
        const std::string& file = job.message.archivePath;
        const std::int64_t samples = RecordingSamples(file);
        MessageContent content = MessageContent::Unreadable;
        if (a.tones) {
            const CountryTones* tones = a.tones->Find(a.country);
            if (!tones)
                tones = a.tones->Find("");
            if (tones)
                content = ClassifyMessage(file, *tones);
        }
        if (a.discardEmpty && (content == MessageContent::Silence || content == MessageContent::Tone)) {
            const std::string what = content == MessageContent::Silence ? "only silence" : "only tone";
            if (::unlink(file.c_str()) == 0)
                Report("discard_empty: port " + std::to_string(job.message.port) + ": discarded " + file + " (" +
                       Seconds1(std::max<std::int64_t>(samples, 0)) + " s, " + what + ")");
            else
                Report("discard_empty: port " + std::to_string(job.message.port) + ": " + file + " (" + what +
                       ") cannot be removed: " + std::strerror(errno));
            return false;
        }
        if (a.program.empty())
            return false;

        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "NORVAK_MESSAGE_", 15) != 0)
                env.emplace_back(*e);
        const std::int64_t whole = samples < 0 ? 0 : (samples + kSampleRateHz / 2) / kSampleRateHz;
        env.push_back("NORVAK_MESSAGE_FILE=" + file);
        env.push_back("NORVAK_MESSAGE_PORT=" + std::to_string(job.message.port));
        env.push_back("NORVAK_MESSAGE_CALLER=" + job.message.caller);
        env.push_back("NORVAK_MESSAGE_SECONDS=" + std::to_string(whole));
        env.push_back("NORVAK_MESSAGE_MACHINE=" + (a.machine.empty() ? DefaultInstanceName() : a.machine));
        env.push_back(std::string("NORVAK_MESSAGE_CONTENT=") + MessageContentName(content));
        std::vector<std::string> args = a.program;
        args.push_back(file);
        std::vector<char*> argv, envp;
        for (auto& s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        std::string why;
        if (!DescriptorsToSpare(&why)) {
            Report("on_message: no file descriptor to spare (" + why + "): " + file + " gets no program");
            return false;
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            Report("on_message: cannot run " + a.program[0] + " for " + file + ": " + std::strerror(errno));
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Nothing else of the program's: not a socket, not a file that a
        // descriptor without close-on-exec would hand down.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setpgroup(&attr, 0);
        sched_param normal{};
        posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
        posix_spawnattr_setschedparam(&attr, &normal);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP |
                                            POSIX_SPAWN_SETSCHEDULER);
        pid_t pid = -1;
        const int err = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);
        if (err != 0) {
            ::close(out[0]);
            Report("on_message: cannot run " + a.program[0] + " for " + file + ": " + std::strerror(err));
            return false;
        }
        ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
        Child c;
        c.pid = pid;
        c.fd = out[0];
        c.name = a.program[0];
        c.file = file;
        c.timeoutMs = a.timeoutMs;
        c.deadline = Clock::now() + std::chrono::milliseconds(a.timeoutMs);
        running.push_back(std::move(c));
        return true;
    }

    // Whether the child has ended (reaped, reported).
    bool Check(Child& c, Clock::time_point now)
    {
        int status = 0;
        const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid || (r < 0 && errno == ECHILD)) {
            CloseOutput(c);
            if (r == c.pid && !c.termSent && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                Report("on_message: " + c.name + " failed for " + c.file + ": " + StatusText(status));
            return true;
        }
        if (!c.termSent && now >= c.deadline) {
            ::kill(-c.pid, SIGTERM);
            c.termSent = true;
            c.killAt = now + std::chrono::milliseconds(limits.killGraceMs);
            Report("on_message: " + c.name + " still running for " + c.file + " after " +
                   std::to_string(c.timeoutMs / 1000) + " s: stopped (SIGTERM)");
        } else if (c.termSent && !c.killSent && now >= c.killAt) {
            ::kill(-c.pid, SIGKILL);
            c.killSent = true;
            Report("on_message: " + c.name + " did not stop on SIGTERM: killed (SIGKILL)");
        }
        return false;
    }

    void Run()
    {
        // Started from whichever thread first needed it (it may be a
        // real-time one): programs run at normal priority.
        sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        for (;;) {
            bool stopping;
            {
                std::lock_guard lk(mu);
                stopping = stop;
            }
            while (!stopping && running.size() < static_cast<std::size_t>(limits.maxRunning)) {
                Job job;
                {
                    std::lock_guard lk(mu);
                    if (queue.empty())
                        break;
                    job = std::move(queue.front());
                    queue.pop_front();
                }
                if (!Start(job))
                    Done();
            }
            if (stopping && running.empty())
                return;

            std::vector<pollfd> fds;
            fds.push_back(pollfd{wakeFd, POLLIN, 0});
            for (const Child& c : running)
                if (c.fd >= 0)
                    fds.push_back(pollfd{c.fd, POLLIN, 0});
            int timeoutMs = -1;
            if (!running.empty())
                timeoutMs = static_cast<int>(kExitPoll.count());
            ::poll(fds.data(), fds.size(), timeoutMs);
            if (fds[0].revents & POLLIN) {
                std::uint64_t n;
                (void)!::read(wakeFd, &n, sizeof n);
            }
            for (Child& c : running)
                if (c.fd >= 0 && !ReadOutput(c))
                    CloseOutput(c);
            const auto now = Clock::now();
            for (auto it = running.begin(); it != running.end();) {
                if (Check(*it, now)) {
                    it = running.erase(it);
                    Done();
                } else {
                    ++it;
                }
            }
        }
    }
};

MessageNotifier::MessageNotifier(Limits limits) : impl_(new Impl)
{
    impl_->limits = std::move(limits);
    if (impl_->limits.maxRunning < 1)
        impl_->limits.maxRunning = 1;
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

MessageNotifier::~MessageNotifier()
{
    std::size_t dropped;
    {
        std::lock_guard lk(impl_->mu);
        impl_->stop = true;
        dropped = impl_->queue.size();
        impl_->queue.clear();
        impl_->inFlight -= std::min(impl_->inFlight, dropped);
    }
    impl_->Wake();
    impl_->thread.join();
    if (impl_->wakeFd >= 0)
        ::close(impl_->wakeFd);
}

bool MessageNotifier::Post(const std::shared_ptr<const MessageActions>& actions, ArchivedMessageInfo message)
{
    if (!actions || !actions->Any())
        return true;
    const std::string file = message.archivePath;
    bool queued = false;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->queue.size() < impl_->limits.maxQueued) {
            impl_->queue.push_back(Job{actions, std::move(message)});
            ++impl_->inFlight;
            queued = true;
        }
    }
    if (!queued) {
        impl_->Report("on_message: " + std::to_string(impl_->limits.maxQueued) +
                      " messages already wait for their program: " + file + " gets none");
        return false;
    }
    impl_->Wake();
    return true;
}

void MessageNotifier::WaitIdle()
{
    std::unique_lock lk(impl_->mu);
    impl_->idle.wait(lk, [&] { return impl_->inFlight == 0; });
}

namespace {
std::mutex gNotifierMu;
MessageNotifier* gNotifier = nullptr; // never destroyed
} // namespace

MessageNotifier& ProcessMessageNotifier()
{
    std::lock_guard lk(gNotifierMu);
    if (!gNotifier)
        gNotifier = new MessageNotifier(MessageNotifier::Limits{});
    return *gNotifier;
}

void WaitForMessageNotifier()
{
    // Recordings being completed by the recording writer hand their
    // messages over once their files are complete.
    WaitForRecordingWriter();
    MessageNotifier* n;
    {
        std::lock_guard lk(gNotifierMu);
        n = gNotifier;
    }
    if (n)
        n->WaitIdle();
}

} // namespace norvakctl

/*
 * Measures the process's open-file limit and its use, and decides from them whether there is room
 * for more. Limit and count are read anew at each call, so an answer is a snapshot that other
 * threads may outdate at once. The one thing remembered is which budget warnings were printed,
 * kept under a mutex.
 */
#include "control/board/fdbudget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

namespace norvakctl {

namespace {

std::int64_t AsCount(rlim_t v)
{
    // Unlimited becomes the largest count, so that comparisons and the subtraction in
    // FreeDescriptors work on it as on a plain number.
    if (v == RLIM_INFINITY)
        return INT64_MAX;
    return static_cast<std::int64_t>(v);
}

// The kernel's ceiling for a raised limit (fs.nr_open), when it can be read.
rlim_t KernelCeiling()
{
    std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
    if (!f)
        return 0;
    unsigned long long v = 0;
    const bool ok = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    return ok ? static_cast<rlim_t>(v) : 0;
}

} // namespace

DescriptorLimit CurrentDescriptorLimit()
{
    rlimit rl{};
    // On failure both limits are 0, so FreeDescriptors then reports nothing free.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return {};
    return {AsCount(rl.rlim_cur), AsCount(rl.rlim_max)};
}

DescriptorLimit RaiseDescriptorLimit()
{
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
        rlimit up = rl;
        up.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &up) != 0) {
            // An unlimited hard limit cannot be the soft one: the kernel's
            // ceiling is.
            const rlim_t ceiling = KernelCeiling();
            // An unreadable ceiling is 0 and fails this test, which also keeps the soft limit from
            // being lowered. The second setrlimit may fail as well; the limit is read back below,
            // so the caller gets what is really in force.
            if (ceiling > rl.rlim_cur) {
                up.rlim_cur = std::min(ceiling, rl.rlim_max);
                ::setrlimit(RLIMIT_NOFILE, &up);
            }
        }
    }
    return CurrentDescriptorLimit();
}

std::int64_t OpenDescriptors()
{
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    std::int64_t n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n - 1; // the directory's own descriptor
}

std::int64_t FreeDescriptors()
{
    const std::int64_t open = OpenDescriptors();
    // A failed count is -1, and subtracting it would add a descriptor.
    if (open < 0)
        return 0;
    return std::max<std::int64_t>(0, CurrentDescriptorLimit().soft - open);
}

std::int64_t DescriptorReserve(std::int64_t softLimit)
{
    // A soft limit of 1024 gives 64, 256 gives 32 (not 16), and 8192 gives 256 (not 512).
    return std::clamp<std::int64_t>(softLimit / 16, 32, 256);
}

std::int64_t DescriptorReserve() { return DescriptorReserve(CurrentDescriptorLimit().soft); }

bool DescriptorsToSpare(std::string* why)
{
    const DescriptorLimit lim = CurrentDescriptorLimit();
    const std::int64_t free = FreeDescriptors();
    const std::int64_t reserve = DescriptorReserve(lim.soft);
    // Strictly greater, so that one more can go: with a reserve of 64, 65 free passes and 64 does
    // not.
    if (free > reserve)
        return true;
    if (why)
        *why = std::to_string(free) + " of " + std::to_string(lim.soft) + " file descriptors free, " +
               std::to_string(reserve) + " kept for the program";
    return false;
}

bool CheckDescriptorBudget(const std::string& who, std::int64_t need, std::string* message)
{
    const DescriptorLimit lim = CurrentDescriptorLimit();
    // The hard limit counts here, since RaiseDescriptorLimit can lift the soft one up to it.
    if (lim.hard >= need)
        return true;
    const std::string text = "the open-file limit (" + std::to_string(lim.hard) + ") is below what " + who +
                             " need (" + std::to_string(need) +
                             "): calls beyond it lose their messages, each with its status; raise the hard "
                             "limit (ulimit -Hn, LimitNOFILE=, limits.conf nofile)";
    if (message)
        *message = text;
    static std::mutex mu;
    static std::set<std::pair<std::string, std::int64_t>> told;
    // Guards the set and keeps the check and the insertion one step, so two threads cannot both
    // print the same warning.
    std::lock_guard lk(mu);
    if (told.emplace(who, need).second)
        std::fprintf(stderr, "norvak: %s\n", text.c_str());
    return false;
}

} // namespace norvakctl

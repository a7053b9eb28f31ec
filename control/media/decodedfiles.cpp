/*
 * Find() and Keep() share one map under mu_, and a use counter, raised by both, orders the entries
 * for eviction.
 */
#include "control/media/decodedfiles.h"

#include <algorithm>
#include <chrono>

namespace norvakctl {

bool DecodedFiles::Same(const Entry& e, const struct stat& st)
{
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec &&
           e.ctime.tv_sec == st.st_ctim.tv_sec && e.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

bool DecodedFiles::RecentlyChanged(const struct stat& st)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The later of the two times counts, since a program can set the modification time back but
    // doing so renews the change time.
    const auto latest = std::max(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec),
                                 std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
    // A time ahead of the clock gives a negative difference and so also counts as recent.
    return now - latest < std::chrono::milliseconds(100);
}

DecodedFiles::Samples DecodedFiles::Find(const std::string& path, const struct stat& st)
{
    std::lock_guard lk(mu_);
    auto it = files_.find(path);
    // An outdated entry stays in the map until Keep() replaces or evicts it.
    if (it == files_.end() || !Same(it->second, st))
        return nullptr;
    it->second.used = ++uses_;
    return it->second.samples;
}

bool DecodedFiles::Keep(const std::string& path, const struct stat& st, Samples samples)
{
    // With maxFiles_ at 0 the eviction below would erase end() of an empty map, which is
    // undefined.
    if (!samples || samples->size() > maxSamples_ || maxFiles_ == 0 || RecentlyChanged(st))
        return false;
    std::lock_guard lk(mu_);
    // A path already in the map is overwritten in place, so no other file has to go.
    if (files_.size() >= maxFiles_ && !files_.count(path))
        files_.erase(std::min_element(files_.begin(), files_.end(),
                                      [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
    files_[path] = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, std::move(samples), ++uses_};
    return true;
}

}  // namespace norvakctl

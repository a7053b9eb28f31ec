// decodedfiles.h - whole audio files kept decoded, by path, while each file
// stays the same.
//
// What it does:
//   Holds the samples of files decoded whole (a greeting that every caller
//   hears, a simulated caller's voice) so that the next play of the same
//   file costs a stat and a look-up instead of a decoding.  A file is kept
//   while it stays the same file: device, inode, size, modification and
//   change times all as they were when it was decoded.  A file changed in
//   the last 100 ms is not kept: the file system's times are coarse (the
//   kernel's tick, up to 10 ms), so a change within the same tick as the
//   decoding would go unseen.  At most maxFiles files of at most
//   maxSamples samples each are kept; the one used least recently makes
//   room for a new one.
//
// How it works:
//   A map from path to the file's stat fields, its samples (shared with
//   the players, who keep them as long as they play) and the count of its
//   last use.  The caller stats the file, asks Find, and on a miss decodes
//   it itself (how, and how long a file it decodes whole, is its own
//   choice) and hands the samples to Keep.
//
// Thread-safety: every member on any thread (one mutex).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvakctl {

class DecodedFiles {
public:
    using Samples = std::shared_ptr<const std::vector<std::int16_t>>;

    DecodedFiles(std::size_t maxFiles, std::size_t maxSamples) : maxFiles_(maxFiles), maxSamples_(maxSamples) {}

    // The samples kept for path if the file is still as st describes it
    // (counted as a use), null otherwise.
    Samples Find(const std::string& path, const struct stat& st);

    // Keeps samples for path as st describes the file, unless the file
    // changed in the last 100 ms or the samples are longer than maxSamples;
    // false when not kept.
    bool Keep(const std::string& path, const struct stat& st, Samples samples);

    // Whether the file that st describes changed in the last 100 ms.
    static bool RecentlyChanged(const struct stat& st);

private:
    struct Entry {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtime, ctime;
        Samples samples;
        std::uint64_t used;
    };
    static bool Same(const Entry& e, const struct stat& st);

    const std::size_t maxFiles_;
    const std::size_t maxSamples_;
    std::mutex mu_;
    std::map<std::string, Entry> files_;
    std::uint64_t uses_ = 0;
};

}  // namespace norvakctl

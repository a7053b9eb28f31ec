#include "control/lines/sim/callervoice.h"

#include "control/dsp/audioformat.h"
#include "control/media/audiofile.h"
#include "control/media/decodedfiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace norvakctl {

namespace {

// Samples decoded in one go, at Open and by the feeder.
constexpr std::size_t kChunkSamples = 4096;
constexpr std::size_t kWholeMaxSamples = static_cast<std::size_t>(CallerVoice::kWholeFileMaxSeconds) * kSampleRateHz;
constexpr std::size_t kRingSamples = static_cast<std::size_t>(CallerVoice::kStreamAheadSeconds) * kSampleRateHz;
// The feeder looks at its voices at least this often.
constexpr int kFeederPeriodMs = 50;

} // namespace

struct CallerVoice::Stream {
    std::string path;
    // The ring, under mu: count samples from head.
    std::mutex mu;
    std::condition_variable cv; // samples arrived, or the stream died
    std::vector<std::int16_t> ring = std::vector<std::int16_t>(kRingSamples);
    std::size_t head = 0;
    std::size_t count = 0;
    bool closed = false; // its voice is gone: the feeder lets it go
    bool dead = false;   // nothing more can be read: silence from here on
    // The feeder's alone once the stream is handed over.
    std::unique_ptr<AudioFileReader> reader;
    std::size_t passSamples = 0; // read since the file was last opened

    // Appends decoded samples (there is room: only the feeder appends).
    void Put(const std::int16_t* s, std::size_t n)
    {
        std::lock_guard lk(mu);
        for (std::size_t i = 0; i < n; ++i)
            ring[(head + count + i) % ring.size()] = s[i];
        count += n;
        cv.notify_all();
    }
    void Die()
    {
        std::lock_guard lk(mu);
        dead = true;
        cv.notify_all();
    }
    // Decodes one chunk into the ring if there is room; false when there
    // was nothing to do.
    bool FillOnce()
    {
        std::size_t room;
        {
            std::lock_guard lk(mu);
            if (closed || dead)
                return false;
            room = ring.size() - count;
        }
        if (room == 0)
            return false;
        const std::size_t want = std::min(room, kChunkSamples);
        std::int16_t buf[kChunkSamples];
        std::size_t got = reader->Read(std::span<std::int16_t>(buf, want));
        passSamples += got;
        if (got > 0)
            Put(buf, got);
        if (got < want) {
            // The end of the file: it loops, from a fresh reader.
            if (passSamples == 0) {
                Die();
                return false;
            }
            std::string why;
            reader = AudioFileReader::Open(path, &why);
            passSamples = 0;
            if (!reader) {
                Die();
                return false;
            }
        }
        return true;
    }
};

namespace {

// Set once the feeder is gone (at exit or the module's unload): a voice
// that outlives it no longer calls on it.
std::atomic<bool> gFeederGone{false};

// The one thread that decodes ahead for every streamed voice.
class Feeder {
public:
    ~Feeder()
    {
        gFeederGone = true;
        {
            std::lock_guard lk(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
        for (auto& s : streams_)
            s->Die();
    }
    void Add(std::shared_ptr<CallerVoice::Stream> s)
    {
        std::lock_guard lk(mu_);
        streams_.push_back(std::move(s));
        if (!thread_.joinable())
            thread_ = std::thread([this] { Run(); });
        cv_.notify_all();
    }
    // A voice wants more, or has gone (any thread; takes no lock).
    void Poke()
    {
        poked_ = true;
        cv_.notify_all();
    }

private:
    void Run()
    {
        std::unique_lock lk(mu_);
        while (!stop_) {
            std::vector<std::shared_ptr<CallerVoice::Stream>> streams = streams_;
            lk.unlock();
            // Round robin, a chunk each, until every ring is full.
            bool more = true;
            while (more && !stop_) {
                more = false;
                for (auto& s : streams)
                    more = s->FillOnce() || more;
            }
            lk.lock();
            streams_.erase(std::remove_if(streams_.begin(), streams_.end(),
                                          [](const std::shared_ptr<CallerVoice::Stream>& s) {
                                              std::lock_guard sl(s->mu);
                                              return s->closed || s->dead;
                                          }),
                           streams_.end());
            streams.clear(); // readers of closed voices close here, off the media thread
            if (!poked_.exchange(false))
                cv_.wait_for(lk, std::chrono::milliseconds(kFeederPeriodMs),
                             [&] { return stop_ || poked_.load(); });
            poked_ = false;
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<CallerVoice::Stream>> streams_;
    std::atomic<bool> poked_{false};
    bool stop_ = false;
    std::thread thread_;
};

Feeder& TheFeeder()
{
    static Feeder feeder;
    return feeder;
}

} // namespace

namespace {

// Files held whole (DecodedFiles): a burst of calls with the same file
// decodes it once.  A few are kept.
constexpr std::size_t kWholeFilesKept = 8;

DecodedFiles& TheWholeFiles()
{
    static DecodedFiles* w = new DecodedFiles(kWholeFilesKept, kWholeMaxSamples); // lives as long as the process
    return *w;
}

} // namespace

std::shared_ptr<CallerVoice> CallerVoice::Open(const std::string& path, Purpose purpose, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::shared_ptr<CallerVoice> {
        if (error)
            *error = why;
        return nullptr;
    };
    struct stat st {};
    const bool known = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (known) {
        if (auto kept = TheWholeFiles().Find(path, st)) {
            std::shared_ptr<CallerVoice> v(new CallerVoice());
            v->whole_ = std::move(kept);
            v->lengthMs_ = static_cast<std::int64_t>(v->whole_->size()) * 1000 / kSampleRateHz;
            return v;
        }
    }
    std::string why;
    auto reader = AudioFileReader::Open(path, &why);
    if (!reader)
        return fail(why.empty() ? path + ": not an audio file" : why);
    const double seconds = reader->DurationSeconds();
    std::shared_ptr<CallerVoice> v(new CallerVoice());
    std::vector<std::int16_t> first(kChunkSamples);
    first.resize(reader->Read(std::span<std::int16_t>(first)));
    if (first.empty())
        return fail(path + ": no audio");
    // A file held whole is decoded whole also for a check, and kept: the
    // calls and checks that follow with the same file find it decoded.
    if (purpose == Purpose::Check && !(known && seconds <= kWholeFileMaxSeconds))
        return v;
    if (seconds <= kWholeFileMaxSeconds) {
        // Held whole (within the bound, whatever the header claims).
        auto whole = std::make_shared<std::vector<std::int16_t>>(std::move(first));
        std::int16_t buf[kChunkSamples];
        while (whole->size() < kWholeMaxSamples) {
            std::size_t want = std::min(kChunkSamples, kWholeMaxSamples - whole->size());
            std::size_t got = reader->Read(std::span<std::int16_t>(buf, want));
            whole->insert(whole->end(), buf, buf + got);
            if (got < want)
                break;
        }
        v->lengthMs_ = static_cast<std::int64_t>(whole->size()) * 1000 / kSampleRateHz;
        v->whole_ = std::move(whole);
        if (known)
            TheWholeFiles().Keep(path, st, v->whole_);
        return v;
    }
    auto s = std::make_shared<Stream>();
    s->path = path;
    s->passSamples = first.size();
    s->Put(first.data(), first.size());
    s->reader = std::move(reader);
    v->lengthMs_ = static_cast<std::int64_t>(seconds * 1000.0);
    v->stream_ = s;
    TheFeeder().Add(std::move(s));
    return v;
}

CallerVoice::~CallerVoice()
{
    if (!stream_)
        return;
    {
        std::lock_guard lk(stream_->mu);
        stream_->closed = true;
    }
    if (!gFeederGone)
        TheFeeder().Poke();
}

std::int64_t CallerVoice::LengthMs() const { return lengthMs_; }
bool CallerVoice::Streamed() const { return stream_ != nullptr; }
std::uint64_t CallerVoice::MissedSamples() const { return missed_; }

std::size_t CallerVoice::HeldSamples() const
{
    if (whole_)
        return whole_->size();
    if (!stream_)
        return 0;
    std::lock_guard lk(stream_->mu);
    return stream_->count;
}

void CallerVoice::Take(std::span<std::int16_t> out, bool waitForData)
{
    if (whole_) {
        const auto& w = *whole_;
        for (auto& s : out) {
            s = w[pos_++];
            if (pos_ >= w.size())
                pos_ = 0;
        }
        return;
    }
    if (!stream_) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
    }
    Stream& st = *stream_;
    std::size_t n = 0;
    bool low = false;
    {
        std::unique_lock lk(st.mu);
        if (waitForData && st.count < out.size() && !st.dead && !gFeederGone) {
            TheFeeder().Poke();
            st.cv.wait(lk, [&] { return st.count >= out.size() || st.dead; });
        }
        n = std::min(st.count, out.size());
        for (std::size_t i = 0; i < n; ++i)
            out[i] = st.ring[(st.head + i) % st.ring.size()];
        st.head = (st.head + n) % st.ring.size();
        st.count -= n;
        low = st.count < st.ring.size() / 2;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), std::int16_t{0});
    missed_ += out.size() - n;
    if (low && !gFeederGone)
        TheFeeder().Poke();
}

} // namespace norvakctl

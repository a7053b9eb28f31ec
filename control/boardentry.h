// boardentry.h - the boundary between the control object and the boards.
//
// The control object (control.*: dispatch, stored state, connection point,
// versions, status texts) is all that a window needs before it is shown, and
// it depends on libpelcom and the C++ runtime only.  The boards (board/,
// lines/, dsp/, media/, the line channel) and every library they pull in
// (libre, OpenSSL, libsndfile, spandsp, ...) sit behind this boundary: the
// control reaches them through one entry, BoardEntry, at StartLibrary.
//
// In libnorvak.so the entry comes from the board module libnorvak-board.so,
// loaded from beside libnorvak.so's own file (dladdr) the first time a
// library starts and kept for the life of the process (boardloader.cpp).  In
// the static norvak_core (tests, benchmarks) the entry is linked in
// (boardlinked.cpp).  Both sides are built from the same sources by the same
// compiler, so C++ types cross the boundary; kBoardEntryAbi guards against a
// board module of another build.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace norvakctl {

class Board;
class EventOutlet;
struct StatusReasons;

// The boards of one library run, as the control drives them.  Operations
// take a 1-based port and return a status (status.h), as Board's do.
class BoardRun {
public:
    virtual ~BoardRun() = default;
    virtual int CardCount() const = 0;
    virtual int PortCount() const = 0;
    // Ends every call, playback and recording, stops the clock.  Idempotent.
    virtual void Shutdown() = 0;

    virtual int Pickup(int port, std::int32_t settleMs) = 0;
    virtual int Hangup(int port) = 0;
    virtual int EnableCallProgress(int port, int mode) = 0;
    virtual int Operation24(int port, int gainDb) = 0;
    virtual int PlayFile(int port, const std::string& path, const std::string& next, std::int32_t startMs) = 0;
    virtual int StopPlayFile(int port) = 0;
    virtual int RecordFile(int port, const std::string& path, const std::string& archive) = 0;
    virtual int StopRecordFile(int port) = 0;
    virtual int IsPlaying(int port, bool* playing) = 0;
    virtual int IsRecording(int port, bool* recording) = 0;
    virtual int SetSilenceThreshold(int port, int db) = 0;
    virtual int CreateCallProgress(int port, const std::string& file) = 0;
    virtual int DestroyCallProgress(int port) = 0;
    virtual int EnableInputBuffer(int port, int seconds) = 0;
    virtual int DisableInputBuffer(int port) = 0;
    virtual int EnableSilenceDetection(int port, std::int32_t maxSilenceMs, int minSoundMs) = 0;
    virtual int DisableSilenceDetection(int port) = 0;

    // The board itself, for tests and benchmarks linked with norvak_core.
    virtual std::shared_ptr<Board> TheBoard() const = 0;
};

inline constexpr std::uint32_t kBoardEntryAbi = 1;

struct BoardEntry {
    std::uint32_t abi; // kBoardEntryAbi of the build that made the entry
    // Reads norvak.conf and the tone file (configPathUtf8: the control's
    // ConfigPath, looked up as paths.h says) and starts the boards, whose
    // events go to `outlet`.  Null on failure, with *status set and its
    // reason reported (ReportStatus).
    std::unique_ptr<BoardRun> (*start)(const std::string& configPathUtf8, std::shared_ptr<EventOutlet> outlet,
                                       int* status);
    // Makes the boards' statuses keep their reasons in `store` (the
    // control's), so that GetErrorMessage sees them.
    void (*useStatusReasons)(StatusReasons* store);
};

// The name under which the board module exports its entry:
//   extern "C" const norvakctl::BoardEntry* NorvakBoardEntry();
inline constexpr char kBoardEntrySymbol[] = "NorvakBoardEntry";
// The board module's file name, beside the control's module.
inline constexpr char kBoardModuleName[] = "libnorvak-board.so";

// The boards' side: what BoardEntry::start does (boardrun.cpp).
std::unique_ptr<BoardRun> StartBoardRun(const std::string& configPathUtf8, std::shared_ptr<EventOutlet> outlet,
                                        int* status);

// The control's side: the entry, or null with *why (the module's path and
// the loader's error).  Thread-safe; a module that failed to load is tried
// again at the next call.
const BoardEntry* FindBoardEntry(std::string* why);

} // namespace norvakctl

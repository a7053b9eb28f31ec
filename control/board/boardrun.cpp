// boardrun.cpp - the boards' side of the boundary (boardentry.h): starting a
// library run from norvak.conf and the tone file, and the run that forwards
// the control's operations to its Board.
//
// A start that cannot give the user what norvak.conf and cp_default.cfg
// ask for fails with the status and its reason (status.h): a norvak.conf
// that is refused, or a folder in its place, or an archive folder that
// cannot be used (1105); no cp_default.cfg in any place of the order, or one
// that is broken (1115).
#include "control/boardentry.h"

#include "control/board/board.h"
#include "control/board/config.h"
#include "control/board/fdbudget.h"
#include "control/dsp/callprogress.h"
#include "control/lines/sim/exchange.h"
#include "control/board/paths.h"
#include "control/status.h"

namespace norvakctl {

namespace {

class Run final : public BoardRun {
public:
    Run(std::shared_ptr<Board> board, std::vector<std::string> dataDirs)
        : board_(std::move(board)), dataDirs_(std::move(dataDirs))
    {
    }

    int CardCount() const override { return board_->CardCount(); }
    int PortCount() const override { return board_->PortCount(); }
    void Shutdown() override { board_->Shutdown(); }

    int Pickup(int port, std::int32_t settleMs) override { return board_->Pickup(port, settleMs); }
    int Hangup(int port) override { return board_->Hangup(port); }
    int EnableCallProgress(int port, int mode) override { return board_->EnableCallProgress(port, mode); }
    int Operation24(int port, int gainDb) override { return board_->Operation24(port, gainDb); }
    int PlayFile(int port, const std::string& path, const std::string& next, std::int32_t startMs) override
    {
        return board_->PlayFile(port, path, next, startMs);
    }
    int StopPlayFile(int port) override { return board_->StopPlayFile(port); }
    int RecordFile(int port, const std::string& path, const std::string& archive) override
    {
        return board_->RecordFile(port, path, archive);
    }
    int StopRecordFile(int port) override { return board_->StopRecordFile(port); }
    int IsPlaying(int port, bool* playing) override { return board_->IsPlaying(port, playing); }
    int IsRecording(int port, bool* recording) override { return board_->IsRecording(port, recording); }
    int SetSilenceThreshold(int port, int db) override { return board_->SetSilenceThreshold(port, db); }
    // A relative name is a data file: looked up as cp_default.cfg is, where
    // it is found first (else it names the first place looked at).
    int CreateCallProgress(int port, const std::string& file) override
    {
        return board_->CreateCallProgress(port, file.empty() || file[0] == '/' ? file : PathOf(dataDirs_, file));
    }
    int DestroyCallProgress(int port) override { return board_->DestroyCallProgress(port); }
    int EnableInputBuffer(int port, int seconds) override { return board_->EnableInputBuffer(port, seconds); }
    int DisableInputBuffer(int port) override { return board_->DisableInputBuffer(port); }
    int EnableSilenceDetection(int port, std::int32_t maxSilenceMs, int minSoundMs) override
    {
        return board_->EnableSilenceDetection(port, maxSilenceMs, minSoundMs);
    }
    int DisableSilenceDetection(int port) override { return board_->DisableSilenceDetection(port); }

    std::shared_ptr<Board> TheBoard() const override { return board_; }

private:
    std::shared_ptr<Board> board_;
    std::vector<std::string> dataDirs_;
};

} // namespace

std::unique_ptr<BoardRun> StartBoardRun(const std::string& configPathUtf8, std::shared_ptr<EventOutlet> outlet,
                                        int* status)
{
    auto fail = [&](int code) -> std::unique_ptr<BoardRun> {
        *status = code;
        return nullptr;
    };
    // norvak.conf and the data files, each where it is found first (see
    // paths.h); no norvak.conf anywhere means every default.  Something in
    // a file's place that is no file (a folder) is refused, not stepped over.
    const SearchPaths paths = SearchPathsFor(SearchEnvironment::Current(configPathUtf8));
    const std::string confDir = FirstNaming(paths.config, "norvak.conf");
    const std::string confName = confDir + "/norvak.conf";
    BoardConfig cfg;
    std::string err;
    if (!confDir.empty()) {
        if (const std::string why = NotAFile(confName); !why.empty())
            return fail(ReportStatus(kConfigError, confName + ": " + why));
        if (!LoadBoardConfig(confName, &cfg, &err))
            return fail(ReportStatus(kConfigError, err));
        if (!CheckArchiveSetting(cfg, &err))
            return fail(ReportStatus(kConfigError, confName + ": " + err));
    }
    // The exchange's tones, the country and the detectors come from
    // cp_default.cfg: a broken one is refused, as is a country it does not
    // define, and without one in any place the boards do not start (they
    // would run without busy detection).
    const std::string dataDir = FirstNaming(paths.data, "cp_default.cfg");
    if (dataDir.empty())
        return fail(ReportStatus(kCallProgressConfig, NotFoundIn(paths.data, "cp_default.cfg")));
    const std::string tonesName = dataDir + "/cp_default.cfg";
    if (const std::string why = NotAFile(tonesName); !why.empty())
        return fail(ReportStatus(kCallProgressConfig, tonesName + ": " + why));
    CallProgressConfig tones;
    if (!LoadCallProgressConfig(tonesName, &tones, &err))
        return fail(ReportStatus(kCallProgressConfig, err));
    ClearStatusReason(kCallProgressConfig);
    if (!cfg.country.empty() && !tones.Find(cfg.country)) {
        std::string known;
        for (const CountryTones& c : tones.countries)
            known += (known.empty() ? "" : ", ") + c.code;
        return fail(ReportStatus(kConfigError, confName + ": line " + std::to_string(cfg.countryLine) +
                                                   ": unknown country \"" + cfg.country + "\" (" + tonesName +
                                                   " defines " + known + ")"));
    }
    ClearStatusReason(kConfigError);
    // Every port's call may hold a few files at once (its greeting, its
    // recording's two files, the caller's voice): the soft open-file limit
    // (1024 on most desktops) is raised to the hard one, and a hard limit
    // below what the ports need is said once on standard error.  What still
    // cannot open reports its own status (RecordFile, PlayFile).
    RaiseDescriptorLimit();
    CheckDescriptorBudget(std::to_string(cfg.PortCount()) + " ports",
                          static_cast<std::int64_t>(cfg.PortCount()) * kDescriptorsPerPort + kDescriptorsBase);
    auto board = std::make_shared<Board>(cfg, dataDir, std::move(outlet));
    if (!board->Start(&err))
        return fail(ReportStatus(kStartFailed, err.empty() ? "the media clock could not start" : err));
    PublishBoards(board);
    *status = kOk;
    return std::make_unique<Run>(std::move(board), paths.data);
}

} // namespace norvakctl

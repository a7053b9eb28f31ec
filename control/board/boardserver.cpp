// boardserver.cpp - the entry of the board module libnorvak-board.so, which
// the control module loads at the first StartLibrary (boardentry.h).  With
// the boards the module serves the line channel, so that norvak-line can
// place calls while a library runs.
#include "control/boardentry.h"

#include "control/linesim/exchange_backend.h"
#include "control/status.h"

#include <cstdio>

namespace {

// Started with the first library run and kept for the life of the process;
// it serves while boards run.
void ServeLineChannel()
{
    static linesim::LineService* service =
        linesim::StartLineService({}, [](const std::string& why) { std::fprintf(stderr, "norvak: %s\n", why.c_str()); })
            .release();
    (void)service;
}

std::unique_ptr<norvakctl::BoardRun> Start(const std::string& configPathUtf8,
                                           std::shared_ptr<norvakctl::EventOutlet> outlet, int* status)
{
    ServeLineChannel();
    return norvakctl::StartBoardRun(configPathUtf8, std::move(outlet), status);
}

void UseReasons(norvakctl::StatusReasons* store) { norvakctl::UseStatusReasonStore(store); }

} // namespace

extern "C" __attribute__((visibility("default"))) const norvakctl::BoardEntry* NorvakBoardEntry()
{
    static const norvakctl::BoardEntry entry{norvakctl::kBoardEntryAbi, &Start, &UseReasons};
    return &entry;
}

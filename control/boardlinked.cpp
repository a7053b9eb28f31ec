// boardlinked.cpp - the boards linked into the same binary as the control
// (norvak_core, for tests and benchmarks): the entry is at hand, nothing is
// loaded.
#include "control/boardentry.h"

namespace norvakctl {

const BoardEntry* FindBoardEntry(std::string*)
{
    // One store of reasons in a binary: nothing to redirect.
    static const BoardEntry entry{kBoardEntryAbi, &StartBoardRun, [](StatusReasons*) {}};
    return &entry;
}

} // namespace norvakctl

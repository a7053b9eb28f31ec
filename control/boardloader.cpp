// boardloader.cpp - the control module's way to its boards: loads
// libnorvak-board.so from the folder of libnorvak.so's own file (dladdr;
// never the current directory, never the loader's search path), once, at the
// first StartLibrary, and keeps it for the life of the process.  A module
// that is missing or broken is reported by FindBoardEntry's caller as a
// failed start, and tried again at the next start.
#include "control/boardentry.h"

#include "control/status.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>

namespace norvakctl {

namespace {

// The folder of this module's own file, resolved.
std::string OwnFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&OwnFolder), &info) || !info.dli_fname)
        return {};
    std::string p = info.dli_fname;
    char real[PATH_MAX];
    if (::realpath(p.c_str(), real))
        p = real;
    const auto slash = p.rfind('/');
    if (p.empty() || p[0] != '/' || slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

} // namespace

const BoardEntry* FindBoardEntry(std::string* why)
{
    static std::mutex mu;
    static const BoardEntry* found = nullptr;
    std::lock_guard lk(mu);
    if (found)
        return found;
    const std::string folder = OwnFolder();
    if (folder.empty()) {
        if (why)
            *why = "the folder of the control's module is not known";
        return nullptr;
    }
    const std::string path = (folder == "/" ? "" : folder) + "/" + kBoardModuleName;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = ::dlerror();
        if (why)
            *why = err ? err : path + ": cannot be loaded";
        return nullptr;
    }
    using EntryFn = const BoardEntry* (*)();
    auto fn = reinterpret_cast<EntryFn>(::dlsym(handle, kBoardEntrySymbol));
    const BoardEntry* entry = fn ? fn() : nullptr;
    if (!entry || entry->abi != kBoardEntryAbi || !entry->start || !entry->useStatusReasons) {
        if (why)
            *why = path + (fn ? ": a board module of another build" : ": no board entry in it");
        ::dlclose(handle);
        return nullptr;
    }
    entry->useStatusReasons(StatusReasonStore());
    found = entry; // the module stays loaded: its threads and objects outlive any one run
    return found;
}

} // namespace norvakctl

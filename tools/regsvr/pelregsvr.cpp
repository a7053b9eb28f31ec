// pelregsvr: loads an in-process server module and calls its
// DllRegisterServer (or, with -u, DllUnregisterServer), like regsvr32.
//
// Exit codes: 0 done, 1 bad arguments, 2 COM could not start, 3 the module
// could not be loaded, 4 it lacks the entry point, 5 the call failed.
#include "platform/com/com.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

enum ExitCode : int {
    kExitOk = 0,
    kExitArgs = 1,
    kExitCom = 2,
    kExitLoad = 3,
    kExitEntry = 4,
    kExitCall = 5,
};

constexpr const char* kRegisterEntry = "DllRegisterServer";
constexpr const char* kUnregisterEntry = "DllUnregisterServer";

void PrintUsage(std::FILE* to)
{
    std::fprintf(to,
                 "Usage: pelregsvr [-u] [-s] module.so\n"
                 "       pelregsvr --version\n"
                 "Registers the classes of an in-process COM server (calls its DllRegisterServer).\n"
                 "\n"
                 "  -u             unregister instead (calls DllUnregisterServer)\n"
                 "  -s             silent: print no messages\n"
                 "  -V, --version  print the version and exit\n"
                 "  -h, --help     show this text\n"
                 "\n"
                 "Registrations go to $PELCOM_REGISTRY when it is set, else to the user's\n"
                 "registry ($XDG_DATA_HOME/pelcom/classes).\n"
                 "\n"
                 "Exit status: 0 done, 1 bad arguments, 2 COM could not start, 3 the module\n"
                 "could not be loaded, 4 the module lacks the entry point, 5 the call failed.\n");
}

std::string ErrorText(HRESULT hr)
{
    std::string text;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    if (GetSystemErrorText(hr, &text))
        return std::string(code) + ": " + text;
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    bool unregister = false;
    bool silent = false;
    const char* module = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 || std::strcmp(a, "-?") == 0) {
            PrintUsage(stdout);
            return kExitOk;
        }
        if (std::strcmp(a, "--version") == 0 || std::strcmp(a, "-V") == 0) {
            std::printf("pelregsvr %s\n", PELREGSVR_VERSION);
            return kExitOk;
        }
        if (std::strcmp(a, "-u") == 0)
            unregister = true;
        else if (std::strcmp(a, "-s") == 0)
            silent = true;
        else if (a[0] == '-' && a[1] != '\0') {
            std::fprintf(stderr, "pelregsvr: unknown option '%s'\n", a);
            PrintUsage(stderr);
            return kExitArgs;
        } else if (module) {
            std::fprintf(stderr, "pelregsvr: only one module at a time\n");
            return kExitArgs;
        } else
            module = a;
    }
    if (!module) {
        if (!silent)
            PrintUsage(stderr);
        return kExitArgs;
    }

    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        if (!silent)
            std::fprintf(stderr, "pelregsvr: COM could not be started (%s)\n", ErrorText(hr).c_str());
        return kExitCom;
    }

    // The module is loaded by its full path, so that it registers where it
    // really is (and a bare name means the current directory, not the
    // library search path).
    // A name without a slash would make dlopen search the runpath and the
    // loader's path (and find modules already loaded by their soname), so it
    // is taken as "./name".
    std::string path = std::strchr(module, '/') ? module : std::string("./") + module;
    char full[PATH_MAX];
    if (realpath(path.c_str(), full))
        path = full;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (!silent)
            std::fprintf(stderr, "pelregsvr: the module \"%s\" could not be loaded: %s\n", module, dlerror());
        CoUninitialize();
        return kExitLoad;
    }
    const char* entryName = unregister ? kUnregisterEntry : kRegisterEntry;
    auto entry = reinterpret_cast<PFNDLLREGISTERSERVER>(dlsym(handle, entryName));
    if (!entry) {
        if (!silent)
            std::fprintf(stderr,
                         "pelregsvr: the module \"%s\" was loaded, but the entry point %s was not found.\n"
                         "Make sure that it is an in-process COM server.\n",
                         module, entryName);
        CoUninitialize();
        return kExitEntry;
    }
    hr = entry();
    // The module stays loaded until exit: objects it made may outlive the call.
    CoUninitialize();
    if (FAILED(hr)) {
        if (!silent)
            std::fprintf(stderr, "pelregsvr: %s in \"%s\" failed (%s).\n", entryName, module, ErrorText(hr).c_str());
        return kExitCall;
    }
    if (!silent)
        std::printf("%s in %s succeeded.\n", entryName, path.c_str());
    return kExitOk;
}

#include "control/board/paths.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace norvakctl {

namespace {

bool IsDir(const std::string& p)
{
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p)
{
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool Absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

std::string WithoutTrailingSlashes(std::string p)
{
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

void Add(std::vector<std::string>* dirs, const std::string& dir)
{
    if (!Absolute(dir))
        return;
    std::string d = WithoutTrailingSlashes(dir);
    if (std::find(dirs->begin(), dirs->end(), d) == dirs->end())
        dirs->push_back(d);
}

// A base directory variable: its value when absolute, else the default
// below home (none when home is unknown).
std::string BaseDir(const std::string& value, const std::string& home, const char* belowHome)
{
    if (Absolute(value))
        return WithoutTrailingSlashes(value);
    return Absolute(home) ? WithoutTrailingSlashes(home) + belowHome : std::string();
}

// A list of base directories: its entries when it has any, else the default.
std::vector<std::string> BaseDirs(const std::string& value, const char* fallback)
{
    std::vector<std::string> dirs;
    std::stringstream ss(value.empty() ? std::string(fallback) : value);
    std::string d;
    while (std::getline(ss, d, ':'))
        if (Absolute(d))
            dirs.push_back(WithoutTrailingSlashes(d));
    return dirs;
}

} // namespace

SearchEnvironment SearchEnvironment::Current(const std::string& configPathUtf8)
{
    SearchEnvironment env;
    env.norvakHome = Env("NORVAK_HOME");
    env.home = Env("HOME");
    env.xdgConfigHome = Env("XDG_CONFIG_HOME");
    env.xdgConfigDirs = Env("XDG_CONFIG_DIRS");
    env.xdgDataHome = Env("XDG_DATA_HOME");
    env.xdgDataDirs = Env("XDG_DATA_DIRS");
    env.configPath = configPathUtf8;
    env.builtIn = BuiltInDirs();
    return env;
}

SearchPaths SearchPathsFor(const SearchEnvironment& env)
{
    SearchPaths paths;
    // A directory named on purpose comes first, and after it only the
    // built-in defaults: what runs there does not depend on the user's
    // files, and a file it does not hold is the shipped one.
    std::string own;
    if (!env.norvakHome.empty())
        own = env.norvakHome;
    else if (IsDir(env.configPath))
        own = env.configPath;
    if (!own.empty()) {
        for (std::vector<std::string>* dirs : {&paths.config, &paths.data}) {
            dirs->push_back(WithoutTrailingSlashes(own));
            for (const std::string& d : env.builtIn)
                Add(dirs, d);
        }
        return paths;
    }
    if (std::string d = BaseDir(env.xdgConfigHome, env.home, "/.config"); !d.empty())
        Add(&paths.config, d + "/pelmora");
    for (const std::string& d : BaseDirs(env.xdgConfigDirs, "/etc/xdg"))
        Add(&paths.config, d + "/pelmora");
    if (std::string d = BaseDir(env.xdgDataHome, env.home, "/.local/share"); !d.empty())
        Add(&paths.data, d + "/pelmora/norvak");
    for (const std::string& d : BaseDirs(env.xdgDataDirs, "/usr/local/share:/usr/share"))
        Add(&paths.data, d + "/pelmora/norvak");
    for (const std::string& d : env.builtIn) {
        Add(&paths.config, d);
        Add(&paths.data, d);
    }
    return paths;
}

std::string FirstHolding(const std::vector<std::string>& dirs, const std::string& name)
{
    for (const std::string& d : dirs)
        if (IsFile(d + "/" + name))
            return d;
    return {};
}

std::string FirstNaming(const std::vector<std::string>& dirs, const std::string& name)
{
    for (const std::string& d : dirs) {
        struct stat st {};
        if (::lstat((d + "/" + name).c_str(), &st) == 0)
            return d;
    }
    return {};
}

std::string NotAFile(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISREG(st.st_mode))
        return {};
    return S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file";
}

std::string NotFoundIn(const std::vector<std::string>& dirs, const std::string& name)
{
    std::string list;
    for (const std::string& d : dirs)
        list += (list.empty() ? "" : ", ") + d;
    return name + ": in none of " + (list.empty() ? std::string("no folder") : list);
}

std::string PathOf(const std::vector<std::string>& dirs, const std::string& name)
{
    std::string d = FirstHolding(dirs, name);
    if (d.empty() && !dirs.empty())
        d = dirs.front();
    return d.empty() ? std::string() : d + "/" + name;
}

std::string ModuleDir()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModuleDir), &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        // Linked into a program (the tools, the tests): the program's name as
        // it was run ("norvak-messages" through $PATH); its file is
        // /proc/self/exe.
        if (p.empty() || p[0] != '/') {
            char exe[PATH_MAX];
            const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
            if (n > 0)
                p.assign(exe, static_cast<std::size_t>(n));
        }
        char real[PATH_MAX];
        if (::realpath(p.c_str(), real))
            p = real;
        auto slash = p.rfind('/');
        if (slash != std::string::npos)
            return slash == 0 ? std::string("/") : p.substr(0, slash);
    }
    return ".";
}

std::vector<std::string> BuiltInDirs()
{
#ifndef NORVAK_DATA_FROM_MODULE
#define NORVAK_DATA_FROM_MODULE "../../share/pelmora/norvak"
#endif
    const std::string mod = ModuleDir();
    std::vector<std::string> dirs;
    for (const char* rel : {"/norvak", "/" NORVAK_DATA_FROM_MODULE, "/../../share/pelmora/norvak",
                            "/../share/pelmora/norvak"}) {
        std::string d = mod + rel;
        char real[PATH_MAX];
        if (::realpath(d.c_str(), real))
            d = real;
        else // not there: without its "..", as a report names it
            d = WithoutTrailingSlashes(std::filesystem::path(d).lexically_normal().string());
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end())
            dirs.push_back(d);
    }
    return dirs;
}

bool InstalledLayout()
{
    // Installed: the module has no data folder of its own beside it, and
    // the install's share/pelmora/norvak is where an install puts it.
    auto isDir = [](const std::string& d) {
        struct stat st {};
        return ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    const std::vector<std::string> dirs = BuiltInDirs();
    if (dirs.empty() || isDir(dirs.front()))
        return false;
    return std::any_of(dirs.begin() + 1, dirs.end(), isDir);
}

} // namespace norvakctl

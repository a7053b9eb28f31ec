// CoInitializeEx / CoUninitialize, class lookup and object creation, and the
// registry files.
//
// Lookup of a class: the class objects registered in the process, then the
// registry files in the order registry.h gives.  A lookup that finds nothing
// keeps, for this thread, what each file gave (CoLastClassNotRegistered), so
// that the report of the failure can say where the class was looked for.  A file is read at each
// lookup (they are small and may change under us); a server module, once
// loaded with dlopen, stays loaded for the life of the process.
//
// Writes take an advisory lock on "<file>.lock", write the new text to a
// temporary file beside the target and rename it over the target, so that a
// reader sees either the old file or the new one.
#include "registry.h"

#include "apartment_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kRegistryEnv = "PELCOM_REGISTRY";
constexpr const char* kManifestSuffix = ".manifest";
constexpr const char* kUserRegistryTail = "/pelcom/classes";
constexpr const char* kGetClassObjectName = "DllGetClassObject";
constexpr char kFieldSeparator = '\t';
constexpr char kCommentMark = '#';
constexpr DWORD kInprocContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// ---- registry files -------------------------------------------------------

struct Entry {
    GUID clsid;
    std::string module;   // as written in the file
    std::string resolved; // relative paths taken from the file's directory
};

std::string DirectoryOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string EnvOrEmpty(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string HomeDirectory()
{
    std::string home = EnvOrEmpty("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string UserRegistryFile()
{
    std::string data = EnvOrEmpty("XDG_DATA_HOME");
    if (data.empty() || data[0] != '/') // relative values are to be ignored
        data = HomeDirectory() + "/.local/share";
    return data + kUserRegistryTail;
}

std::string ExecutablePath()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// A file a lookup reads, and what it is (for the report of a class that
// is not registered).
struct LookupFile {
    std::string path;
    const char* role;
};

// The files a lookup reads, in order.
std::vector<LookupFile> LookupFiles()
{
    std::string own = EnvOrEmpty(kRegistryEnv);
    if (!own.empty())
        return {{own, "PELCOM_REGISTRY"}};
    std::vector<LookupFile> files;
    std::string exe = ExecutablePath();
    if (!exe.empty())
        files.push_back({exe + kManifestSuffix, "manifest"});
    files.push_back({UserRegistryFile(), "user registry"});
    return files;
}

// Splits one line (one CR at its end is not part of it) into an entry;
// false for comments, blank and bad lines.
bool ParseLine(std::string line, const std::string& fileDir, Entry* out)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty() || line[0] == kCommentMark)
        return false;
    // A NUL would cut the id or the path short where they reach the C library.
    if (line.find('\0') != std::string::npos)
        return false;
    auto tab1 = line.find(kFieldSeparator);
    if (tab1 == std::string::npos)
        return false;
    auto tab2 = line.find(kFieldSeparator, tab1 + 1);
    std::string id = line.substr(0, tab1);
    std::string module =
        line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
    if (module.empty() || !GuidFromText(id.c_str(), &out->clsid))
        return false;
    out->module = module;
    out->resolved = module[0] == '/' ? module : fileDir + "/" + module;
    return true;
}

// The lines of a file without their LF, as they are (a rewrite writes
// them back byte for byte, CR and all); false when it cannot be read, with
// the system's error in *why.
bool ReadLines(const std::string& path, std::vector<std::string>* lines, int* why = nullptr)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = errno;
        return false;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (why)
                *why = errno;
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines->emplace_back(text, start, end - start);
        start = end + 1;
    }
    return true;
}

// What a lookup found in one file: the class, or why the file did not give
// it ("missing", "no such class", "unreadable (...)"), and the class's name
// where a line that could not be used gives one.
bool FindInFile(const std::string& path, REFCLSID clsid, std::string* module, std::string* why = nullptr,
                std::string* name = nullptr)
{
    std::vector<std::string> lines;
    int error = 0;
    if (!ReadLines(path, &lines, &error)) {
        if (why)
            *why = error == ENOENT ? std::string("missing") : "unreadable (" + std::string(std::strerror(error)) + ")";
        return false;
    }
    std::string dir = DirectoryOf(path);
    std::string unusable;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        Entry e;
        if (ParseLine(lines[n], dir, &e) && e.clsid == clsid) {
            *module = e.resolved;
            return true;
        }
        // A line of the class that is not an entry: say so, and keep its name.
        std::string line = lines[n];
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        GUID lineId{};
        const auto tab = line.find(kFieldSeparator);
        if (unusable.empty() && !line.empty() && line[0] != kCommentMark &&
            GuidFromText(line.substr(0, tab).c_str(), &lineId) && lineId == clsid) {
            unusable = "line " + std::to_string(n + 1) + " names the class without a server path";
            const auto tab2 = tab == std::string::npos ? tab : line.find(kFieldSeparator, tab + 1);
            if (name && name->empty() && tab2 != std::string::npos)
                *name = line.substr(tab2 + 1);
        }
    }
    if (why)
        *why = unusable.empty() ? std::string("no such class") : "no such class (" + unusable + ")";
    return false;
}

// Each file a lookup that found nothing read, with why it did not give the
// class, as one line of text (see CoDescribeClassLookup).
std::string NotRegisteredText(REFCLSID clsid, const std::vector<std::string>& places, const std::string& name)
{
    std::string text = "class " + std::string(GuidToText(clsid).text);
    if (!name.empty())
        text += " (" + name + ")";
    text += " is not registered:";
    for (std::size_t i = 0; i < places.size(); ++i)
        text += (i ? "; " : " ") + places[i];
    return text;
}

// The last lookup of this thread that found no class, described; empty
// after one that found its class.
thread_local std::string lastNotRegistered;

bool FindModule(REFCLSID clsid, std::string* module, std::string* notRegistered = nullptr)
{
    std::vector<std::string> places;
    std::string name;
    const std::vector<LookupFile> files = LookupFiles();
    for (const LookupFile& file : files) {
        std::string why;
        if (FindInFile(file.path, clsid, module, &why, &name))
            return true;
        std::string place = std::string(file.role) + " " + file.path + ": " + why;
        if (files.size() == 1 && file.role == std::string(kRegistryEnv))
            place += " (nothing else is read while it is set)";
        places.push_back(std::move(place));
    }
    if (notRegistered)
        *notRegistered = NotRegisteredText(clsid, places, name);
    return false;
}

// Notes the outcome of a lookup of this thread (see CoLastClassNotRegistered).
HRESULT Looked(HRESULT hr, std::string notRegistered = {})
{
    lastNotRegistered = hr == REGDB_E_CLASSNOTREG ? std::move(notRegistered) : std::string();
    return hr;
}

bool MakeDirectories(const std::string& dir)
{
    if (dir.empty() || dir == "/" || dir == ".")
        return true;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!MakeDirectories(DirectoryOf(dir)))
        return false;
    return mkdir(dir.c_str(), kDirMode) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file's text atomically.
bool ReplaceFile(const std::string& path, const std::string& text)
{
    static unsigned counter = 0;
    std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}

// Rewrites the write target: drops every line of clsid, then appends
// newLine (when not empty) where the first one stood, or at the end.
HRESULT RewriteRegistry(REFCLSID clsid, const std::string& newLine)
{
    static std::mutex writeMutex; // writers of this process, one at a time
    std::lock_guard guard(writeMutex);

    std::string path = CoUserRegistryPath();
    if (!MakeDirectories(DirectoryOf(path)))
        return REGDB_E_WRITEREGDB;
    std::string lockPath = path + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (lockFd < 0)
        return REGDB_E_WRITEREGDB;
    while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }

    std::vector<std::string> lines;
    bool existed = ReadLines(path, &lines);
    std::string dir = DirectoryOf(path);
    std::string text;
    bool placed = newLine.empty();
    bool changed = false;
    for (const std::string& line : lines) {
        Entry e;
        if (ParseLine(line, dir, &e) && e.clsid == clsid) {
            if (!placed) {
                text += newLine + "\n";
                placed = true;
                changed = changed || line != newLine;
            } else {
                changed = true;
            }
            continue;
        }
        text += line + "\n";
    }
    if (!placed) {
        text += newLine + "\n";
        changed = true;
    }
    HRESULT hr = S_OK;
    if (changed || (!existed && !newLine.empty()))
        hr = ReplaceFile(path, text) ? S_OK : REGDB_E_WRITEREGDB;
    flock(lockFd, LOCK_UN);
    close(lockFd);
    return hr;
}

// ---- server modules -------------------------------------------------------

std::recursive_mutex& ModuleMutex()
{
    static auto* m = new std::recursive_mutex;
    return *m;
}

std::unordered_map<std::string, PFNDLLGETCLASSOBJECT>& Modules()
{
    static auto* modules = new std::unordered_map<std::string, PFNDLLGETCLASSOBJECT>;
    return *modules;
}

HRESULT LoadServer(const std::string& path, PFNDLLGETCLASSOBJECT* entry)
{
    std::lock_guard lock(ModuleMutex());
    auto it = Modules().find(path);
    if (it != Modules().end()) {
        *entry = it->second;
        return S_OK;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return CO_E_DLLNOTFOUND;
    auto fn = reinterpret_cast<PFNDLLGETCLASSOBJECT>(dlsym(handle, kGetClassObjectName));
    if (!fn) {
        dlclose(handle);
        return CO_E_ERRORINDLL;
    }
    Modules().emplace(path, fn); // stays loaded
    *entry = fn;
    return S_OK;
}

// ---- class objects registered in the process --------------------------------

struct Registration {
    GUID clsid;
    IUnknown* object;
    DWORD contexts;
    DWORD flags;
    bool used = false; // a single-use registration serves one lookup
};

struct ClassTable {
    std::mutex mutex;
    std::unordered_map<DWORD, Registration> byCookie;
    DWORD nextCookie = 1;
};

ClassTable& Classes()
{
    static auto* table = new ClassTable;
    return *table;
}

// A reference to a registered class object, or null.
IUnknown* FindRegistered(REFCLSID clsid, DWORD contexts)
{
    ClassTable& t = Classes();
    std::lock_guard lock(t.mutex);
    // The earliest registration wins, as a lookup by cookie order.
    Registration* best = nullptr;
    DWORD bestCookie = 0;
    for (auto& [cookie, r] : t.byCookie) {
        if (r.clsid == clsid && (r.contexts & contexts) && !r.used && (!best || cookie < bestCookie)) {
            best = &r;
            bestCookie = cookie;
        }
    }
    if (!best)
        return nullptr;
    if (best->flags == REGCLS_SINGLEUSE)
        best->used = true;
    best->object->AddRef();
    return best->object;
}

} // namespace

// ---- public functions -------------------------------------------------------

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit)
{
    return pelcom::EnterApartment((dwCoInit & COINIT_APARTMENTTHREADED) != 0);
}

void CoUninitialize() { pelcom::LeaveApartment(); }

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (!pelcom::CurrentThreadHasApartment())
        return CO_E_NOTINITIALIZED;

    if (IUnknown* registered = FindRegistered(rclsid, dwClsContext)) {
        Looked(S_OK);
        HRESULT hr = registered->QueryInterface(riid, ppv);
        registered->Release();
        if (FAILED(hr))
            *ppv = nullptr;
        return hr;
    }
    if (!(dwClsContext & kInprocContexts))
        return Looked(REGDB_E_CLASSNOTREG,
                      NotRegisteredText(rclsid, {"only in-process servers exist here, and none was asked for"}, ""));
    std::string module, notRegistered;
    if (!FindModule(rclsid, &module, &notRegistered))
        return Looked(REGDB_E_CLASSNOTREG, std::move(notRegistered));
    Looked(S_OK);
    PFNDLLGETCLASSOBJECT entry = nullptr;
    HRESULT hr = LoadServer(module, &entry);
    if (FAILED(hr))
        return hr;
    hr = entry(rclsid, riid, ppv);
    if (FAILED(hr))
        *ppv = nullptr;
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    if (FAILED(hr))
        *ppv = nullptr;
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister)
{
    if (!lpdwRegister)
        return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!pUnk)
        return E_INVALIDARG;
    if (!pelcom::CurrentThreadHasApartment())
        return CO_E_NOTINITIALIZED;
    ClassTable& t = Classes();
    {
        std::lock_guard lock(t.mutex);
        DWORD cookie = t.nextCookie++;
        t.byCookie.emplace(cookie, Registration{rclsid, pUnk, dwClsContext, flags});
        *lpdwRegister = cookie;
    }
    pUnk->AddRef();
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister)
{
    if (!pelcom::CurrentThreadHasApartment())
        return CO_E_NOTINITIALIZED;
    IUnknown* object = nullptr;
    {
        ClassTable& t = Classes();
        std::lock_guard lock(t.mutex);
        auto it = t.byCookie.find(dwRegister);
        if (it == t.byCookie.end())
            return CO_E_OBJNOTREG;
        object = it->second.object;
        t.byCookie.erase(it);
    }
    object->Release(); // outside the lock: it may call back into the runtime
    return S_OK;
}

HRESULT CoRegisterServerModule(REFCLSID rclsid, const char* modulePath, const char* friendlyName)
{
    if (!modulePath || !*modulePath)
        return E_INVALIDARG;
    std::string name = friendlyName ? friendlyName : "";
    auto badChar = [](const std::string& s) { return s.find_first_of("\t\r\n") != std::string::npos; };
    std::string module = modulePath;
    if (badChar(module) || badChar(name))
        return E_INVALIDARG;
    std::string line = std::string(GuidToText(rclsid).text) + kFieldSeparator + module + kFieldSeparator + name;
    return RewriteRegistry(rclsid, line);
}

HRESULT CoUnregisterServerModule(REFCLSID rclsid) { return RewriteRegistry(rclsid, std::string()); }

HRESULT CoGetServerModulePath(REFCLSID rclsid, std::string* modulePath)
{
    if (!modulePath)
        return E_POINTER;
    modulePath->clear();
    std::string notRegistered;
    return FindModule(rclsid, modulePath, &notRegistered) ? Looked(S_OK)
                                                          : Looked(REGDB_E_CLASSNOTREG, std::move(notRegistered));
}

std::string CoDescribeClassLookup(REFCLSID rclsid)
{
    std::string module, notRegistered;
    if (FindModule(rclsid, &module, &notRegistered))
        return "class " + std::string(GuidToText(rclsid).text) + " is registered: " + module;
    return notRegistered;
}

std::string CoLastClassNotRegistered() { return lastNotRegistered; }

std::string CoUserRegistryPath()
{
    std::string own = EnvOrEmpty(kRegistryEnv);
    return own.empty() ? UserRegistryFile() : own;
}

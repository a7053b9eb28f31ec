/*
 * Checks class lookup, object creation and registry rewriting in the COM layer against real files
 * and real loadable modules. The fixture gives a test its own directory, a PELCOM_REGISTRY path
 * inside it and an apartment on the test's thread. A test then puts tab-separated lines at that
 * path, or has the runtime write them, and compares HRESULTs, out parameters, file bytes and
 * lookup reports with exact expectations. The environment and the apartment are shared by the
 * whole process or thread, so whatever a test changes there has to be put back before the next one
 * starts.
 */
#include "platform/com/com.h"
#include "testserver.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Has to be an absolute path: tests write it into a file under /tmp, and a relative path there is
// taken from that file's directory.
constexpr const char* kServer = PELCOM_TESTSERVER_PATH;
constexpr const char* kNoEntry = PELCOM_NOENTRY_PATH;

// Builds one registry line: class id, tab, module path, tab, display name, newline. Tests also use
// the result as the exact text they expect back, so it has to match what CoRegisterServerModule
// writes.
std::string Line(REFCLSID clsid, const std::string& module, const std::string& name = "test")
{
    return std::string(GuidToText(clsid).text) + "\t" + module + "\t" + name + "\n";
}

// Returns the bytes unchanged, CR included, which the byte-for-byte comparisons need. A file that
// cannot be opened gives an empty string.
std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the test object, or answers why not.
HRESULT Create(ComPtr<IPelcomTestObject>* out, IUnknown* outer = nullptr, DWORD ctx = CLSCTX_INPROC_SERVER)
{
    // Whatever the pointer still holds is let go before the call starts, so one ComPtr can serve
    // several attempts in a row.
    return CoCreateInstance(CLSID_PelcomTestObject, outer, ctx, IID_IPelcomTestObject,
                            reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
}

// A class object registered in the process.
class LocalFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryOneInterface<IClassFactory>(this, IID_IClassFactory, riid, ppv);
    }
    ULONG AddRef() override { return ++refs; }
    // Deletes nothing at zero, because the object lives on the test's stack. The count exists only
    // for the tests to read.
    ULONG Release() override { return --refs; }
    HRESULT CreateInstance(IUnknown*, REFIID, void** ppv) override
    {
        *ppv = nullptr;
        // Lets a test prove that creation went through this factory, and exactly once.
        ++created;
        return E_ACCESSDENIED; // recognisable
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
    // Starts at 1 for the stack variable itself, so a registration shows as 2 and its revocation
    // as 1 again.
    ULONG refs = 1;
    int created = 0;
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array rather than a pointer to a literal, since mkdtemp replaces the X
        // characters in place.
        char pattern[] = "/tmp/pelcom-registry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Only named here, not created: a test that writes nothing starts with a missing registry
        // file.
        file_ = dir_ / "classes";
        setenv("PELCOM_REGISTRY", file_.c_str(), 1);
        // S_OK, not S_FALSE, also shows that the previous test left no apartment open on this
        // thread.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override
    {
        // Runs after the test body's locals are destroyed, so their ComPtrs have released their
        // objects while the apartment still exists.
        CoUninitialize();
        unsetenv("PELCOM_REGISTRY");
        fs::remove_all(dir_);
    }
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on disk before the next lookup.
    void Write(const std::string& text) { std::ofstream(file_) << text; }

    fs::path dir_;
    fs::path file_;
};

TEST_F(Registry, UnknownClassIsNotRegistered)
{
    Write(Line(CLSID_PelcomTestMissing, kServer));
    // A non-null start value: the null check below passes only if the failing call cleared the
    // pointer itself.
    void* p = &p;
    EXPECT_EQ(CoCreateInstance(CLSID_PelcomTestObject, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);
    std::string path = "stale";
    EXPECT_EQ(CoGetServerModulePath(CLSID_PelcomTestObject, &path), REGDB_E_CLASSNOTREG);
    EXPECT_TRUE(path.empty());
}

TEST_F(Registry, SelfRegisteredServerCreatesObjectsInTheSameRuntime)
{
    // The test keeps its own handle on the module so that it can call the two registration entry
    // points directly, as a registration tool would.
    void* module = dlopen(kServer, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr);
    auto reg = reinterpret_cast<PFNDLLREGISTERSERVER>(dlsym(module, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    EXPECT_NE(ReadFile(file_).find(GuidToText(CLSID_PelcomTestObject).text), std::string::npos);

    ComPtr<IPelcomTestObject> obj;
    ASSERT_EQ(Create(&obj), S_OK);
    // The server links the same pelcom, so it sees this thread's apartment.
    EXPECT_EQ(obj->ApartmentSeenByServer(), CoGetCurrentApartmentId());
    // Rules out a hollow match above: outside an apartment the id is 0, and two zeros would
    // compare equal.
    EXPECT_NE(CoGetCurrentApartmentId(), 0u);

    auto unreg = reinterpret_cast<PFNDLLUNREGISTERSERVER>(dlsym(module, "DllUnregisterServer"));
    ASSERT_EQ(unreg(), S_OK);
    EXPECT_EQ(Create(&obj), REGDB_E_CLASSNOTREG);
    // The object's code lies in the module, so no reference may be left when dlclose runs.
    obj = nullptr;
    dlclose(module);
}

TEST_F(Registry, RelativePathsAreTakenFromTheFilesDirectory)
{
    // Climbs out of the temporary directory, for example from /tmp/d to /build/s.so as
    // "../../build/s.so".
    std::string relative = fs::relative(kServer, dir_).string();
    ASSERT_NE(relative[0], '/');
    // The comment and the blank line, both ending in CR LF, must be skipped for the class line to
    // be found.
    Write("# a comment line\r\n\r\n" + Line(CLSID_PelcomTestObject, relative));
    std::string path;
    ASSERT_EQ(CoGetServerModulePath(CLSID_PelcomTestObject, &path), S_OK);
    // Compares the files and not the spelling, so the answer may still contain ".." parts.
    EXPECT_TRUE(fs::equivalent(path, kServer));
    ComPtr<IPelcomTestObject> obj;
    EXPECT_EQ(Create(&obj), S_OK);
}

TEST_F(Registry, CreationFailures)
{
    const GUID kNoModule{0x5E1A0C31, 0x7B2D, 0x4C7E, {0x9A, 0x41, 0x0D, 0x6F, 0x2B, 0x3C, 0x4D, 0x70}};
    const GUID kNotAServer{0x5E1A0C31, 0x7B2D, 0x4C7E, {0x9A, 0x41, 0x0D, 0x6F, 0x2B, 0x3C, 0x4D, 0x71}};
    // Every class used below has a line, so the lookup in the file can succeed and each failure
    // comes from a different cause: a module that does not exist, one without DllGetClassObject,
    // and a server that does not know the class.
    Write(Line(CLSID_PelcomTestObject, kServer) + Line(CLSID_PelcomTestMissing, kServer) +
          Line(kNoModule, (dir_ / "libnothere.so").string()) + Line(kNotAServer, kNoEntry));
    struct Case {
        GUID clsid;
        DWORD ctx;
        bool aggregate;
        HRESULT hr;
    };
    // The last three rows use the same working class: aggregation is refused, a local server alone
    // is never found although the line exists, and CLSCTX_ALL succeeds because it includes the
    // in-process context.
    const Case cases[] = {
        {kNoModule, CLSCTX_INPROC_SERVER, false, CO_E_DLLNOTFOUND},
        {kNotAServer, CLSCTX_INPROC_SERVER, false, CO_E_ERRORINDLL},
        {CLSID_PelcomTestMissing, CLSCTX_INPROC_SERVER, false, CLASS_E_CLASSNOTAVAILABLE},
        {CLSID_PelcomTestObject, CLSCTX_INPROC_SERVER, true, CLASS_E_NOAGGREGATION},
        {CLSID_PelcomTestObject, CLSCTX_LOCAL_SERVER, false, REGDB_E_CLASSNOTREG},
        {CLSID_PelcomTestObject, CLSCTX_ALL, false, S_OK},
    };
    LocalFactory outer; // stands in for a controlling object
    for (const Case& c : cases) {
        void* p = &p;
        // IID_IUnknown is the interface COM requires when an outer object is given, so the
        // aggregate row fails for the aggregation and not for the interface. It also makes the
        // cast from void* below valid.
        HRESULT hr = CoCreateInstance(c.clsid, c.aggregate ? &outer : nullptr, c.ctx, IID_IUnknown, &p);
        EXPECT_EQ(hr, c.hr) << GuidToText(c.clsid).text;
        if (SUCCEEDED(hr))
            static_cast<IUnknown*>(p)->Release();
        else
            EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(CoCreateInstance(CLSID_PelcomTestObject, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(Registry, NothingWorksWithoutAnApartment)
{
    // The class is properly registered, so the missing apartment is the only thing that can make
    // the calls fail.
    Write(Line(CLSID_PelcomTestObject, kServer));
    HRESULT create = S_OK, getClass = S_OK;
    void* p = &p;
    void* q = &q;
    // A new thread starts outside any apartment; the fixture's apartment belongs to the test's
    // thread alone. The join makes the results readable without a lock.
    std::thread([&] {
        create = CoCreateInstance(CLSID_PelcomTestObject, nullptr, CLSCTX_ALL, IID_IUnknown, &p);
        getClass = CoGetClassObject(CLSID_PelcomTestObject, CLSCTX_ALL, nullptr, IID_IClassFactory, &q);
    }).join();
    EXPECT_EQ(create, CO_E_NOTINITIALIZED);
    EXPECT_EQ(getClass, CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(q, nullptr);
}

TEST_F(Registry, InitializeCountsAndModes)
{
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // A refused call does not count, so it needs no CoUninitialize. The count is 1 from the
    // fixture plus 1 from the S_FALSE call; one CoUninitialize leaves 1, and the apartment
    // remains.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize(); // matches the S_FALSE; the fixture's remains
    EXPECT_NE(CoGetCurrentApartmentId(), 0u);
    std::thread([] {
        EXPECT_EQ(CoGetCurrentApartmentId(), 0u);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_NE(CoGetCurrentApartmentId(), 0u);
        CoUninitialize();
        EXPECT_EQ(CoGetCurrentApartmentId(), 0u);
    }).join();
}

TEST_F(Registry, ClassObjectsOfTheProcessComeFirst)
{
    // The file offers the class too, so the result below shows which source wins.
    Write(Line(CLSID_PelcomTestObject, kServer));
    LocalFactory local;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_PelcomTestObject, &local, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(local.refs, 2u);
    ComPtr<IPelcomTestObject> obj;
    EXPECT_EQ(Create(&obj), E_ACCESSDENIED);
    EXPECT_EQ(local.created, 1);
    // Has to happen before the test returns, as the runtime holds a pointer to a factory on this
    // stack.
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(local.refs, 1u);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(Create(&obj), S_OK); // the file's server again
    // Starts non-zero to show that a refused registration resets the cookie.
    DWORD bad = 7;
    EXPECT_EQ(CoRegisterClassObject(CLSID_PelcomTestObject, nullptr, CLSCTX_INPROC_SERVER, 0, &bad), E_INVALIDARG);
    EXPECT_EQ(bad, 0u);
}

TEST_F(Registry, WritesReplaceOneLineAndKeepTheRest)
{
    const std::string other = Line(CLSID_PelcomTestMissing, "/opt/other.so", "other");
    Write("# kept comment\n" + other + Line(CLSID_PelcomTestObject, "/old/path.so"));
    ASSERT_EQ(CoRegisterServerModule(CLSID_PelcomTestObject, "/new/path.so", "Fresh"), S_OK);
    EXPECT_EQ(ReadFile(file_), "# kept comment\n" + other + Line(CLSID_PelcomTestObject, "/new/path.so", "Fresh"));
    ASSERT_EQ(CoUnregisterServerModule(CLSID_PelcomTestObject), S_OK);
    EXPECT_EQ(ReadFile(file_), "# kept comment\n" + other);
    // Removing a class that has no line is a success, so unregistering can be repeated.
    EXPECT_EQ(CoUnregisterServerModule(CLSID_PelcomTestObject), S_OK);
    // Nothing but the file and its lock remain: the replacement was renamed in.
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_TRUE(e.path() == file_ || e.path().string() == file_.string() + ".lock") << e.path();
    // A tab separates the fields: this path would read back as module "a" with the name "b.so".
    EXPECT_EQ(CoRegisterServerModule(CLSID_PelcomTestObject, "a\tb.so", nullptr), E_INVALIDARG);
}

TEST_F(Registry, ALineWithANulByteNamesNoServer)
{
    // The path would reach dlopen cut at the NUL: "/tmp/b.so".
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL. As a plain literal the text would end at
    // "/tmp/b.so", and the line would be an ordinary one.
    Write(std::string(GuidToText(CLSID_PelcomTestObject).text) + "\t/tmp/b.so\0/lib/c.so\tnul\n"s);
    std::string path = "stale";
    EXPECT_EQ(CoGetServerModulePath(CLSID_PelcomTestObject, &path), REGDB_E_CLASSNOTREG);
    EXPECT_TRUE(path.empty());
}

TEST_F(Registry, RewritesKeepOtherLinesByteForByte)
{
    // CR LF lines, and a comment that ends in a CR of its own, are written
    // back as they were.
    std::string other = Line(CLSID_PelcomTestMissing, "/opt/other.so", "other");
    // Inserts the CR before the final newline, which turns the ending into CR LF.
    other.insert(other.size() - 1, "\r");
    // Three lines: a comment whose text itself ends in CR, the other class, and a blank one. A
    // rewrite that dropped CRs or normalised line ends would change at least one of them.
    const std::string kept = "# note\r\r\n" + other + "\r\n";
    Write(kept + Line(CLSID_PelcomTestObject, "/old/path.so"));
    ASSERT_EQ(CoRegisterServerModule(CLSID_PelcomTestObject, "/new/path.so", "Fresh"), S_OK);
    EXPECT_EQ(ReadFile(file_), kept + Line(CLSID_PelcomTestObject, "/new/path.so", "Fresh"));
    ASSERT_EQ(CoUnregisterServerModule(CLSID_PelcomTestObject), S_OK);
    EXPECT_EQ(ReadFile(file_), kept);
    std::string path;
    ASSERT_EQ(CoGetServerModulePath(CLSID_PelcomTestMissing, &path), S_OK);
    EXPECT_EQ(path, "/opt/other.so");
}

TEST_F(Registry, UnwritableTargetFails)
{
    fs::create_directory(file_); // a directory cannot be replaced by a file
    EXPECT_EQ(CoRegisterServerModule(CLSID_PelcomTestObject, kServer, "x"), REGDB_E_WRITEREGDB);
}

TEST_F(Registry, UsersRegistryWithoutTheVariable)
{
    unsetenv("PELCOM_REGISTRY");
    const char* oldXdg = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the string getenv returned. Afterwards oldXdg
    // only tells whether the variable was set.
    std::string saved = oldXdg ? oldXdg : "";
    // Points the user's registry into the temporary directory, so the test never touches the real
    // one.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    EXPECT_EQ(CoUserRegistryPath(), (dir_ / "data/pelcom/classes").string());
    // Nothing below dir_ / "data" exists yet, so registering also has to create the directories.
    ASSERT_EQ(CoRegisterServerModule(CLSID_PelcomTestObject, kServer, "user"), S_OK);
    ComPtr<IPelcomTestObject> obj;
    EXPECT_EQ(Create(&obj), S_OK);
    ASSERT_EQ(CoUnregisterServerModule(CLSID_PelcomTestObject), S_OK);
    EXPECT_EQ(Create(&obj), REGDB_E_CLASSNOTREG);
    if (oldXdg)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

// A class that no file gives: the report names the class (with its name
// where a line of the class that cannot be used gives one) and each file
// the lookup read, with why it did not give the class.
TEST_F(Registry, AClassNotRegisteredSaysWhereItWasLookedFor)
{
    const std::string id = GuidToText(CLSID_PelcomTestObject).text, file = file_.string();
    // Ends the reports made while PELCOM_REGISTRY is set, since that file then replaces the
    // manifest and the user's registry.
    const std::string only = " (nothing else is read while it is set)";
    const struct {
        const char* name;
        // Puts the registry path into the state under test. The lambdas capture nothing, so they
        // convert to plain function pointers.
        void (*make)(const fs::path& file);
        std::string report;
    } cases[] = {
        {"missing", [](const fs::path&) {}, "class " + id + " is not registered: PELCOM_REGISTRY " + file +
                                               ": missing" + only},
        {"empty", [](const fs::path& f) { std::ofstream{f}; },
         "class " + id + " is not registered: PELCOM_REGISTRY " + file + ": no such class" + only},
        {"another class", [](const fs::path& f) { std::ofstream(f) << Line(CLSID_PelcomTestMissing, kServer); },
         "class " + id + " is not registered: PELCOM_REGISTRY " + file + ": no such class" + only},
        {"a folder in its place", [](const fs::path& f) { fs::create_directory(f); },
         "class " + id + " is not registered: PELCOM_REGISTRY " + file + ": unreadable (Is a directory)" + only},
        {"a line of the class without a server",
         [](const fs::path& f) {
             std::ofstream(f) << "# classes\n" << GuidToText(CLSID_PelcomTestObject).text << "\t\tTest object\n";
         },
         "class " + id + " (Test object) is not registered: PELCOM_REGISTRY " + file +
             ": no such class (line 2 names the class without a server path)" + only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a file or a folder; each case starts with nothing at the
        // path.
        fs::remove_all(file_);
        c.make(file_);
        ComPtr<IPelcomTestObject> obj;
        EXPECT_EQ(Create(&obj), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(CoLastClassNotRegistered(), c.report);
        // Create leaves its report as the thread's last one, while this call describes a lookup on
        // request. Both must word it alike.
        EXPECT_EQ(CoDescribeClassLookup(CLSID_PelcomTestObject), c.report);
        std::string path;
        EXPECT_EQ(CoGetServerModulePath(CLSID_PelcomTestObject, &path), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(CoLastClassNotRegistered(), c.report);
    }
    // Found, the thread's last lookup has nothing to report.
    Write(Line(CLSID_PelcomTestObject, kServer));
    ComPtr<IPelcomTestObject> obj;
    EXPECT_EQ(Create(&obj), S_OK);
    // The loop above left a report behind; a successful creation must empty it.
    EXPECT_EQ(CoLastClassNotRegistered(), "");
    EXPECT_EQ(CoDescribeClassLookup(CLSID_PelcomTestObject), "class " + id + " is registered: " + kServer);
    // Only in-process servers exist: a local server alone is looked for nowhere.
    EXPECT_EQ(Create(&obj, nullptr, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);
    // The class is still registered in the file at this point, so the report comes from the
    // requested context and names no file.
    EXPECT_EQ(CoLastClassNotRegistered(),
              "class " + id + " is not registered: only in-process servers exist here, and none was asked for");
}

// Without PELCOM_REGISTRY: the manifest beside the executable, then the
// user's registry, each with why it did not give the class.
TEST_F(Registry, AClassNotRegisteredListsTheManifestAndTheUsersRegistry)
{
    unsetenv("PELCOM_REGISTRY");
    const char* oldXdg = std::getenv("XDG_DATA_HOME");
    const std::string saved = oldXdg ? oldXdg : "";
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    const std::string manifest = fs::read_symlink("/proc/self/exe").string() + ".manifest";
    // With a manifest there, the lookup could find it and the expected "missing" would be wrong.
    ASSERT_FALSE(fs::exists(manifest)); // the build writes none for this test
    const std::string id = GuidToText(CLSID_PelcomTestObject).text;
    ComPtr<IPelcomTestObject> obj;
    EXPECT_EQ(Create(&obj), REGDB_E_CLASSNOTREG);
    // The places appear in the order they are searched, parted by "; ", and without the closing
    // remark that PELCOM_REGISTRY adds.
    EXPECT_EQ(CoLastClassNotRegistered(), "class " + id + " is not registered: manifest " + manifest +
                                              ": missing; user registry " + (dir_ / "data/pelcom/classes").string() +
                                              ": missing");
    // Creates a folder named classes where the file belongs. Only the second half of the report
    // changes, from missing to unreadable.
    fs::create_directories(dir_ / "data/pelcom/classes");
    EXPECT_EQ(Create(&obj), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoLastClassNotRegistered(), "class " + id + " is not registered: manifest " + manifest +
                                              ": missing; user registry " + (dir_ / "data/pelcom/classes").string() +
                                              ": unreadable (Is a directory)");
    if (oldXdg)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

} // namespace

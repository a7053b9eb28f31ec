// The control's module and its boards' module: the control (versions, stored
// state, statuses) works without the boards' module or any of its libraries
// loaded; StartLibrary loads the boards' module from beside the control's own
// file; a missing or broken boards' module makes StartLibrary fail with a
// status and its reason, never a crash.  This test links neither the boards
// nor their libraries, so what /proc/self/maps shows is what the modules
// loaded.
#include "platform/com/com.h"
#include "platform/com/textbuffer.h"
#include "telephony/norvakInterface.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kStartFailedStatus = 1120;

std::string MappedFiles()
{
    std::ifstream f("/proc/self/maps");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Mapped(const std::string& pathOrName) { return MappedFiles().find(pathOrName) != std::string::npos; }

// A control made by a copy of the module at `module` (loaded with dlopen, as
// the registry does).
class ModuleControl {
public:
    explicit ModuleControl(const std::string& module)
    {
        handle_ = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            error_ = ::dlerror();
            return;
        }
        using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
        auto get = reinterpret_cast<GetClassObject>(::dlsym(handle_, "DllGetClassObject"));
        if (!get) {
            error_ = "no DllGetClassObject";
            return;
        }
        ComPtr<IClassFactory> factory;
        if (FAILED(get(norvak::CLSID_norvak, IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf())))) {
            error_ = "no class factory";
            return;
        }
        if (FAILED(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(disp_.GetAddressOf()))))
            error_ = "no control";
    }
    // The module stays loaded, as the registry keeps it.

    const std::string& Error() const { return error_; }

    int Do(norvak::Op op, std::vector<VARIANT> argsLastFirst = {})
    {
        DISPPARAMS dp{argsLastFirst.data(), nullptr, static_cast<UINT>(argsLastFirst.size()), 0};
        VARIANT r;
        VariantInit(&r);
        const HRESULT hr = disp_->Invoke(norvak::Info(op).dispid, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr,
                                         nullptr);
        EXPECT_EQ(hr, S_OK) << norvak::Info(op).name;
        return r.vt == VT_I2 ? r.iVal : -99999;
    }
    static VARIANT I2(int v)
    {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_I2;
        x.iVal = static_cast<SHORT>(v);
        return x;
    }
    static VARIANT I4(LONG v)
    {
        VARIANT x;
        VariantInit(&x);
        x.vt = VT_I4;
        x.lVal = v;
        return x;
    }
    std::string Version(int kind)
    {
        char buf[TEXTBUFFER_BYTES] = {};
        TextBufferHandle h(buf);
        EXPECT_EQ(Do(norvak::Op::GetVersion, {I2(kind), I4(h.Get())}), 0);
        return buf;
    }
    std::string ErrorMessage(int code)
    {
        char buf[TEXTBUFFER_BYTES] = {};
        TextBufferHandle h(buf);
        Do(norvak::Op::GetErrorMessage, {I4(h.Get()), I2(code)});
        return buf;
    }

private:
    void* handle_ = nullptr;
    std::string error_;
    ComPtr<IDispatch> disp_;
};

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        dir_ = fs::temp_directory_path() / ("norvak-module-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "home");
        // One small board, its line channel in this test's own folder.
        std::ofstream(dir_ / "home" / "norvak.conf") << "boards = 1\nports_per_board = 2\n";
        ::setenv("NORVAK_HOME", (dir_ / "home").c_str(), 1);
        ::setenv("NORVAK_LINE_SOCKET", (dir_ / "line.sock").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("NORVAK_HOME");
        ::unsetenv("NORVAK_LINE_SOCKET");
        CoUninitialize();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

} // namespace

// The build's modules, side by side: the control answers before the boards
// load; StartLibrary loads them (with their libraries) and runs the boards.
TEST_F(ModuleTest, TheBoardsLoadAtStartLibrary)
{
    const std::string boardModule = fs::path(NORVAK_MODULE).parent_path() / "libnorvak-board.so";
    ASSERT_TRUE(fs::exists(boardModule));
    ModuleControl c(NORVAK_MODULE);
    ASSERT_EQ(c.Error(), "");
    EXPECT_NE(c.Version(0), "");
    EXPECT_NE(c.Version(1), "");
    EXPECT_EQ(c.ErrorMessage(1104), "Driver desabilitado");
    EXPECT_EQ(c.Do(norvak::Op::GetPortsCount), 0);
    EXPECT_EQ(c.Do(norvak::Op::Hangup, {ModuleControl::I2(1)}), 1104);
    for (const char* heavy : {"libnorvak-board.so", "libsndfile.so", "libre.so", "libspandsp.so", "libssl.so"})
        EXPECT_FALSE(Mapped(heavy)) << heavy << " is loaded before StartLibrary";

    ASSERT_EQ(c.Do(norvak::Op::StartLibrary), 0) << c.ErrorMessage(kStartFailedStatus);
    EXPECT_TRUE(Mapped(boardModule));
    EXPECT_TRUE(Mapped("libsndfile.so"));
    EXPECT_EQ(c.Do(norvak::Op::GetPortsCount), 2);
    EXPECT_EQ(c.Do(norvak::Op::GetCardsCount), 1);
    EXPECT_EQ(c.Do(norvak::Op::Hangup, {ModuleControl::I2(3)}), 1106);
    EXPECT_EQ(c.Do(norvak::Op::StartLibrary), 1103);
    EXPECT_EQ(c.Do(norvak::Op::ShutdownLibrary), 0);
    EXPECT_EQ(c.Do(norvak::Op::GetPortsCount), 0);
    // Again, on the module already loaded.
    EXPECT_EQ(c.Do(norvak::Op::StartLibrary), 0);
    EXPECT_EQ(c.Do(norvak::Op::ShutdownLibrary), 0);
}

// A copy of the control's module with no boards' module beside it, or a
// file under that name that is not one: StartLibrary fails with its status,
// the reason naming the file on standard error and in GetErrorMessage; the
// control goes on answering, and a good module put in place later starts.
TEST_F(ModuleTest, AMissingOrBrokenBoardModuleFailsTheStart)
{
    struct Case {
        const char* name;
        std::string boardFile; // copied in as libnorvak-board.so; empty: none
        std::string reasonHas;
    } cases[] = {
        {"missing", "", "libnorvak-board.so"},
        {"not a library", "text", "libnorvak-board.so"},
        {"a library without the entry", PELCOM_NOENTRY_LIB, "no board entry"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path folder = dir_ / k.name;
        fs::create_directories(folder);
        fs::copy_file(NORVAK_MODULE, folder / "libnorvak.so");
        // The data beside the modules, as in the build tree (bin/norvak).
        fs::copy(fs::path(NORVAK_MODULE).parent_path() / "norvak", folder / "norvak");
        if (k.boardFile == "text")
            std::ofstream(folder / "libnorvak-board.so") << "not a library\n";
        else if (!k.boardFile.empty())
            fs::copy_file(k.boardFile, folder / "libnorvak-board.so");
        // The current directory holds a good boards' module: it is not used.
        const fs::path cwd = fs::current_path();
        fs::create_directories(folder / "cwd");
        fs::copy_file(fs::path(NORVAK_MODULE).parent_path() / "libnorvak-board.so", folder / "cwd" / "libnorvak-board.so");
        fs::current_path(folder / "cwd");

        ModuleControl c((folder / "libnorvak.so").string());
        ASSERT_EQ(c.Error(), "");
        EXPECT_NE(c.Version(0), "");
        testing::internal::CaptureStderr();
        const int status = c.Do(norvak::Op::StartLibrary);
        const std::string err = testing::internal::GetCapturedStderr();
        fs::current_path(cwd);
        EXPECT_EQ(status, kStartFailedStatus);
        EXPECT_NE(err.find("norvak: Falha ao iniciar a biblioteca: "), std::string::npos) << err;
        EXPECT_NE(err.find(k.reasonHas), std::string::npos) << err;
        const std::string message = c.ErrorMessage(kStartFailedStatus);
        EXPECT_EQ(message.rfind("Falha ao iniciar a biblioteca: ", 0), 0u) << message;
        EXPECT_NE(message.find(k.reasonHas), std::string::npos) << message;
        EXPECT_EQ(c.Do(norvak::Op::GetPortsCount), 0);
        EXPECT_EQ(c.Do(norvak::Op::Hangup, {ModuleControl::I2(1)}), 1104);

        // Mended: the next start loads the module now beside it.
        fs::remove(folder / "libnorvak-board.so");
        fs::copy_file(fs::path(NORVAK_MODULE).parent_path() / "libnorvak-board.so", folder / "libnorvak-board.so");
        EXPECT_EQ(c.Do(norvak::Op::StartLibrary), 0) << c.ErrorMessage(kStartFailedStatus);
        EXPECT_EQ(c.Do(norvak::Op::GetPortsCount), 2);
        EXPECT_EQ(c.Do(norvak::Op::ShutdownLibrary), 0);
    }
}

// The modules copied into a folder of their own without their data, and a
// NORVAK_HOME that holds only norvak.conf: no place of the order holds
// cp_default.cfg.  StartLibrary fails with 1115 and the places looked at,
// rather than run the boards without busy detection; the tone file put
// beside the modules, the next start runs.
TEST_F(ModuleTest, NoToneFileInAnyPlaceFailsTheStart)
{
    const fs::path folder = dir_ / "lib" / "pelmora";
    fs::create_directories(folder);
    for (const char* module : {"libnorvak.so", "libnorvak-board.so"})
        fs::copy_file(fs::path(NORVAK_MODULE).parent_path() / module, folder / module);
    ModuleControl c((folder / "libnorvak.so").string());
    ASSERT_EQ(c.Error(), "");
    testing::internal::CaptureStderr();
    const int status = c.Do(norvak::Op::StartLibrary);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1115);
    const std::string reason = "cp_default.cfg: in none of " + (dir_ / "home").string() + ", " +
                               (folder / "norvak").string() + ", " + (dir_ / "share/pelmora/norvak").string();
    const std::string text = "Arquivo de configuração de supervisão de linha não encontrado ou inválido";
    EXPECT_EQ(err.rfind("norvak: " + text + ": " + reason, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // GetErrorMessage: the same text and reason, in Latin-1.
    const std::string message = c.ErrorMessage(1115);
    EXPECT_EQ(message.rfind("Arquivo de configura\xE7\xE3o de supervis\xE3o de linha n\xE3o encontrado ou "
                            "inv\xE1lido: cp_default.cfg: in none of ",
                            0),
              0u)
        << message;
    EXPECT_EQ(c.Do(norvak::Op::GetPortsCount), 0);

    fs::create_directories(folder / "norvak");
    fs::copy_file(fs::path(NORVAK_MODULE).parent_path() / "norvak" / "cp_default.cfg",
                  folder / "norvak" / "cp_default.cfg");
    EXPECT_EQ(c.Do(norvak::Op::StartLibrary), 0) << c.ErrorMessage(1115);
    EXPECT_EQ(c.Do(norvak::Op::GetPortsCount), 2);
    EXPECT_EQ(c.Do(norvak::Op::ShutdownLibrary), 0);
}

// fixture.h - a control in a temporary data directory, driven through its
// dispatch interface, with an event sink that records what it receives and
// can answer calls the way the answering program does.
#pragma once

#include "platform/com/com.h"
#include "control/control.h"
#include "control/board/board.h"
#include "control/lines/sim/exchange.h"
#include "control/tests/eventsink.h"
#include "telephony/norvakInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace simtest {

namespace fs = std::filesystem;
using norvak::Ev;
using norvak::Op;

// One argument for ControlTest::Invoke, tagged with its VARIANT type. Numbers use i and strings
// use s; the BSTR itself is made only for the time of the call.
struct Arg {
    VARTYPE vt;
    LONG i = 0;
    std::u16string s;
    static Arg I2(int v) { return {VT_I2, v, {}}; }
    static Arg I4(LONG v) { return {VT_I4, v, {}}; }
    static Arg Str(const std::string& v)
    {
        // BStr converts from UTF-8. The text is copied into the u16string because b frees its
        // string at the end of this function.
        BStr b = BStr::FromUtf8(v);
        return {VT_BSTR, 0, std::u16string(BstrView(b.Get()))};
    }
};

// An event as the sink received it. mediaMs is read from the sink's clock on arrival: 0 if no
// clock is set, and -1 from the fixture's clock while no exchange runs.
struct Fired {
    Ev ev;
    int port;
    LONG value; // second parameter, 0 when none
    std::int64_t mediaMs;
};

// Records every event; `onEvent` may act on it (the answering logic).
class Sink final : public EventSinkBase {
public:
    std::vector<Fired> events;
    std::function<void(const Fired&)> onEvent;
    std::function<std::int64_t()> clock;

    // Checks each event against the kEvents table, records it, then hands it to onEvent.
    // Mismatches are reported with EXPECT, since ASSERT cannot be used in a function that returns
    // a value, and the control gets S_OK in either case.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override
    {
        int idx = norvak::EventIndex(id);
        EXPECT_GE(idx, 0) << "unknown event " << id;
        // An unknown ID has a negative index and must not reach kEvents below.
        if (idx < 0)
            return S_OK;
        const auto& info = norvak::kEvents[idx];
        EXPECT_EQ(dp->cArgs, info.paramc) << info.name;
        Fired f{static_cast<Ev>(idx), 0, 0, clock ? clock() : 0};
        // First parameter last in rgvarg.
        if (dp->cArgs >= 1) {
            // Arguments arrive in reverse: with two of them the port is rgvarg[1] and the value
            // rgvarg[0].
            const VARIANT& p = dp->rgvarg[dp->cArgs - 1];
            EXPECT_EQ(p.vt, VT_I2) << info.name;
            f.port = p.iVal;
        }
        if (dp->cArgs >= 2) {
            const VARIANT& v = dp->rgvarg[0];
            EXPECT_EQ(v.vt, info.params[1] == norvak::Param::I4 ? VT_I4 : VT_I2) << info.name;
            f.value = v.vt == VT_I4 ? v.lVal : v.iVal;
        }
        // Stored before onEvent runs, so a handler already finds the event in the list. The
        // handler gets the local f and not the stored element, which could move if its own calls
        // bring in further events.
        events.push_back(f);
        if (onEvent)
            onEvent(f);
        return S_OK;
    }

    std::vector<Fired> For(int port) const
    {
        std::vector<Fired> r;
        for (auto& e : events)
            if (e.port == port)
                r.push_back(e);
        return r;
    }
    int Count(Ev ev, int port) const
    {
        int n = 0;
        for (auto& e : events)
            n += e.ev == ev && e.port == port;
        return n;
    }
};

// Each test gets its own directory, control and connected sink, but no running library: the body
// calls StartLibrary or StartAndPrepare itself, after any change to the files or the environment.
class ControlTest : public ::testing::Test {
protected:
    fs::path dir;
    ComPtr<IDispatch> disp;
    Sink sink;
    DWORD cookie = 0;
    ComPtr<IConnectionPoint> point;

    // Writes norvak.conf (lockstep unless told) and copies cp_default.cfg.
    void Configure(const std::string& conf = "time_scale = lockstep\n")
    {
        // Replaces the whole file. A test that passes its own text loses the lockstep setting
        // unless it repeats it.
        std::ofstream(dir / "norvak.conf") << conf;
    }

    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // The process ID and the test's name keep tests that run at the same time apart.
        dir = fs::temp_directory_path() /
              ("norvak-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that broke off may have left this directory behind, and copy_file below fails if
        // its target exists.
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(SIMBOARDS_CP_DEFAULT_CFG, dir / "cp_default.cfg");
        Configure();
        ::setenv("NORVAK_HOME", dir.c_str(), 1);
        ASSERT_EQ(norvakctl::CreateNorvakControl(IID_IDispatch, reinterpret_cast<void**>(disp.GetAddressOf())), S_OK);
        ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(disp.As(IID_IPersistStreamInit, &persist), S_OK);
        // Starts the control from fresh state, as a container does when it has nothing stored for
        // it.
        ASSERT_EQ(persist->InitNew(), S_OK);
        ComPtr<IConnectionPointContainer> cpc;
        ASSERT_EQ(disp.As(IID_IConnectionPointContainer, &cpc), S_OK);
        ASSERT_EQ(cpc->FindConnectionPoint(norvak::DIID__DnorvakEvents, point.GetAddressOf()), S_OK);
        ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
        sink.clock = [this] {
            auto e = Exchange();
            return e ? e->MediaMs() : -1;
        };
    }

    void TearDown() override
    {
        // TearDown also runs when an ASSERT in SetUp failed, so the connection point may be null.
        // Unadvise comes first, so that the sink is disconnected before the control goes.
        if (point)
            point->Unadvise(cookie);
        point = nullptr;
        disp = nullptr;
        // Lets work still queued for the apartment run after the last references are dropped and
        // before COM is closed.
        Pump(20);
        CoUninitialize();
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal cannot fail the
        // test.
        fs::remove_all(dir, ec);
    }

    std::shared_ptr<norvakctl::Board> Board() { return norvakctl::ControlBoard(disp.Get()); }
    // The simulated exchange on the running board (null while none runs).
    std::shared_ptr<norvakctl::Boards> Exchange()
    {
        auto b = Board();
        return b ? norvakctl::ExchangeOf(b) : nullptr;
    }

    // Calls an operation by its table entry; returns the result's value.
    HRESULT Invoke(Op op, std::vector<Arg> args, LONG* out = nullptr, UINT* argErr = nullptr)
    {
        std::vector<VARIANT> v(args.size());
        // Owns the BSTRs until the call has returned. The VARIANTs only borrow them and for that
        // reason are not cleared.
        std::vector<BStr> keep;
        for (std::size_t i = 0; i < args.size(); ++i) {
            // With three arguments, args[0] goes to v[2] and args[2] to v[0], the order that
            // DISPPARAMS demands.
            VARIANT& x = v[args.size() - 1 - i]; // last argument first
            VariantInit(&x);
            x.vt = args[i].vt;
            if (args[i].vt == VT_I2)
                x.iVal = static_cast<SHORT>(args[i].i);
            else if (args[i].vt == VT_I4)
                x.lVal = args[i].i;
            else if (args[i].vt == VT_BSTR) {
                keep.emplace_back(std::u16string_view(args[i].s));
                x.bstrVal = keep.back().Get();
            }
        }
        DISPPARAMS dp{v.data(), nullptr, static_cast<UINT>(v.size()), 0};
        VARIANT r;
        VariantInit(&r);
        EXCEPINFO ei{};
        HRESULT hr = disp->Invoke(norvak::Info(op).dispid, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, &ei, argErr);
        if (out)
            *out = r.vt == VT_I4 ? r.lVal : r.iVal;
        VariantClear(&r);
        ClearExcepInfo(&ei);
        return hr;
    }

    // The 16-bit result of an operation (asserting the call succeeded).
    int Do(Op op, std::vector<Arg> args = {})
    {
        LONG r = -99999;
        // Two results are kept apart: the HRESULT says whether the call was carried out and must
        // be S_OK, while the operation's own status, such as 1105, is returned for the test to
        // judge.
        HRESULT hr = Invoke(op, std::move(args), &r);
        EXPECT_EQ(hr, S_OK) << norvak::Info(op).name;
        return static_cast<SHORT>(r);
    }

    bool DriverEnabled()
    {
        DISPPARAMS dp{nullptr, nullptr, 0, 0};
        VARIANT r;
        VariantInit(&r);
        EXPECT_EQ(disp->Invoke(norvak::Info(norvak::Prop::DriverEnabled).dispid, IID_NULL, 0, DISPATCH_PROPERTYGET,
                               &dp, &r, nullptr, nullptr),
                  S_OK);
        // VARIANT_TRUE is -1, so the value is compared with 0 and not with 1.
        return r.boolVal != 0;
    }

    // Pumps the apartment until pred() holds or `ms` of real time passed.
    bool PumpUntil(const std::function<bool()>& pred, int ms = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The condition is tested before the time, so one that already holds returns true without
        // pumping, even with ms = 0.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            DWORD n = 0;
            CoPumpApartment(5, &n);
        }
        return true;
    }
    void Pump(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            DWORD n = 0;
            CoPumpApartment(5, &n);
        }
    }

    // The answering program's handling of a call, as its handlers do it.
    std::string greeting, message;
    int maxRecordSeconds = 10;
    int maxSilenceMs = 3000;
    // The program's text of the maximum silence time is not a number: the
    // conversion error leaves OnPlayStop's handler after the line
    // supervision, before silence detection is armed and the recording
    // starts.
    bool maxSilenceNotANumber = false;
    int expectRecordStatus = 0; // what RecordFile is expected to return
    // OnRecording can come again after the limit is reached. With a limit of 10, the event with 10
    // asks for the stop and one with 11 must not ask again. Cleared before each new recording.
    bool recordStopRequested = false;
    void Answer()
    {
        // The handler reads the fixture's fields when an event arrives, so a test may still change
        // greeting, message or the limits after calling Answer.
        sink.onEvent = [this](const Fired& f) {
            const int p = f.port;
            switch (f.ev) {
            case Ev::OnRingDetected: Do(Op::Pickup, {Arg::I2(p), Arg::I4(1000)}); break;
            case Ev::OnAfterPickup:
                Do(Op::EnableCallProgress, {Arg::I2(p), Arg::I2(4)});
                // Recording is begun from OnPlayStop only, so a call whose greeting is refused is
                // ended here.
                if (Do(Op::PlayFile, {Arg::I2(p), Arg::Str(greeting), Arg::Str(""), Arg::I4(0)}) != 0)
                    Do(Op::Hangup, {Arg::I2(p)});
                break;
            case Ev::OnPlayStop:
                // Only a stop with value 0 leads on to the recording; after any other value this
                // handler does nothing more.
                if (f.value != 0)
                    break;
                Do(Op::Operation24, {Arg::I2(p), Arg::I2(0)});
                EXPECT_EQ(Do(Op::EnableInputBuffer, {Arg::I2(p), Arg::I2(1)}), 0);
                recordStopRequested = false;
                EXPECT_EQ(Do(Op::EnableCallProgress, {Arg::I2(p), Arg::I2(1)}), 0);
                Do(Op::DisableSilenceDetection, {Arg::I2(p)});
                if (maxSilenceNotANumber)
                    break;
                Do(Op::EnableSilenceDetection, {Arg::I2(p), Arg::I4(maxSilenceMs), Arg::I2(100)});
                EXPECT_EQ(Do(Op::RecordFile, {Arg::I2(p), Arg::Str(message), Arg::Str("")}), expectRecordStatus);
                break;
            case Ev::OnRecording:
                if (f.value >= maxRecordSeconds && !recordStopRequested) {
                    recordStopRequested = true;
                    EXPECT_EQ(Do(Op::StopRecordFile, {Arg::I2(p)}), 0);
                }
                break;
            // The one place that hangs up after a recording. The time limit and the busy tone only
            // ask for the stop and leave the rest to this event.
            case Ev::OnRecordStop:
                Do(Op::DisableInputBuffer, {Arg::I2(p)});
                Do(Op::Hangup, {Arg::I2(p)});
                break;
            case Ev::OnBusyDetected:
                // During the greeting the call is hung up at once, because OnPlayStop does not do
                // it. During a recording only the stop is requested.
                if (Do(Op::IsPlaying, {Arg::I2(p)})) {
                    Do(Op::StopPlayFile, {Arg::I2(p)});
                    Do(Op::Hangup, {Arg::I2(p)});
                } else if (Do(Op::IsRecording, {Arg::I2(p)})) {
                    Do(Op::StopRecordFile, {Arg::I2(p)});
                }
                break;
            case Ev::OnSilenceDetected:
                if (f.value == 1)
                    Do(Op::Hangup, {Arg::I2(p)});
                break;
            default: break;
            }
        };
    }

    // Starts the library and prepares every port as the start button does.
    void StartAndPrepare()
    {
        // A failed ASSERT leaves only this helper, not the test that called it. Ports are numbered
        // from 1 up to and including the count.
        ASSERT_EQ(Do(Op::StartLibrary), 0);
        int ports = Do(Op::GetPortsCount);
        for (int p = 1; p <= ports; ++p) {
            Do(Op::SetSilenceThreshold, {Arg::I2(p), Arg::I2(-30)});
            ASSERT_EQ(Do(Op::CreateCallProgress, {Arg::I2(p), Arg::Str("cp_default.cfg")}), 0);
        }
    }
};

} // namespace simtest

// answering.h - what the capacity benchmarks share: an event sink that
// answers every call the way the answering program does (through IDispatch,
// on the apartment thread: pick up, call progress in mode 4, silence
// detection, a long greeting played, the caller recorded into a file of its
// own), the control made and connected to it, the apartment pumped for a
// while, the command line (--calls N[,N...] --seconds S --cpu C) and the
// pinning to one core.  Header only; the benchmarks link the control's core.
#pragma once

#include "control/control.h"
#include "control/tests/eventsink.h"
#include "platform/com/com.h"
#include "telephony/norvakInterface.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace capbench {

// Counts what happened to the calls; the counters are read by the bench's
// thread while the sink runs on the apartment thread.
struct AnsweringSink final : simtest::EventSinkBase {
    using Ev = norvak::Ev;
    using Op = norvak::Op;

    IDispatch* control = nullptr;
    std::string greeting;
    std::filesystem::path dir;
    std::atomic<int> answered{0}, recording{0}, failures{0};
    std::atomic<int> stops{0};    // a play or recording that stopped, busy tone or silence found
    std::atomic<long> events{0};  // every event the control fired

    SHORT Call(Op op, std::vector<VARIANT> args)
    {
        std::reverse(args.begin(), args.end());
        DISPPARAMS dp{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        VARIANT r;
        VariantInit(&r);
        control->Invoke(norvak::Info(op).dispid, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr);
        return r.iVal;
    }
    static VARIANT I2(int v) { VARIANT x; VariantInit(&x); x.vt = VT_I2; x.iVal = static_cast<SHORT>(v); return x; }
    static VARIANT I4(LONG v) { VARIANT x; VariantInit(&x); x.vt = VT_I4; x.lVal = v; return x; }
    static VARIANT Str(BSTR b) { VARIANT x; VariantInit(&x); x.vt = VT_BSTR; x.bstrVal = b; return x; }

    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override
    {
        ++events;
        const int port = dp->rgvarg[dp->cArgs - 1].iVal;
        switch (static_cast<Ev>(norvak::EventIndex(id))) {
        case Ev::OnRingDetected: Call(Op::Pickup, {I2(port), I4(0)}); break;
        case Ev::OnAfterPickup: {
            ++answered;
            BStr g = BStr::FromUtf8(greeting), empty;
            BStr msg = BStr::FromUtf8((dir / ("recado" + std::to_string(port) + ".wav")).string());
            Call(Op::EnableCallProgress, {I2(port), I2(4)});
            Call(Op::EnableSilenceDetection, {I2(port), I4(60000), I2(100)});
            if (Call(Op::PlayFile, {I2(port), Str(g.Get()), Str(empty.Get()), I4(0)}) != 0 ||
                Call(Op::RecordFile, {I2(port), Str(msg.Get()), Str(empty.Get())}) != 0)
                ++failures;
            else
                ++recording;
            break;
        }
        case Ev::OnPlayStop:
        case Ev::OnRecordStop:
        case Ev::OnBusyDetected:
        case Ev::OnSilenceDetected: ++stops; break; // none of these should happen while measuring
        default: break;
        }
        return S_OK;
    }

    // Every port: the silence threshold, the call progress configuration.
    void PreparePorts(int ports)
    {
        BStr cfg = BStr::FromUtf8("cp_default.cfg");
        for (int p = 1; p <= ports; ++p) {
            Call(Op::SetSilenceThreshold, {I2(p), I2(-30)});
            Call(Op::CreateCallProgress, {I2(p), Str(cfg.Get())});
        }
    }
};

// Runs the apartment's messages for `ms` of real time.
inline void Pump(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        DWORD n = 0;
        CoPumpApartment(2, &n);
    }
}

// The control, made and initialised, its events going to the sink.
class ConnectedControl {
public:
    explicit ConnectedControl(AnsweringSink& sink) : sink_(sink)
    {
        norvakctl::CreateNorvakControl(IID_IDispatch, reinterpret_cast<void**>(control_.GetAddressOf()));
        control_.As(IID_IPersistStreamInit, &persist_);
        persist_->InitNew();
        sink.control = control_.Get();
        control_.As(IID_IConnectionPointContainer, &cpc_);
        cpc_->FindConnectionPoint(norvak::DIID__DnorvakEvents, cp_.GetAddressOf());
        cp_->Advise(&sink, &cookie_);
    }
    ConnectedControl(const ConnectedControl&) = delete;
    ConnectedControl& operator=(const ConnectedControl&) = delete;
    ~ConnectedControl() { Close(); }

    IDispatch* Get() const { return control_.Get(); }

    // Shuts the library down, lets its last events arrive, disconnects.
    void Close()
    {
        if (!control_)
            return;
        sink_.Call(norvak::Op::ShutdownLibrary, {});
        Pump(200);
        cp_->Unadvise(cookie_);
        cp_ = nullptr;
        cpc_ = nullptr;
        persist_ = nullptr;
        control_ = nullptr;
    }

private:
    AnsweringSink& sink_;
    ComPtr<IDispatch> control_;
    ComPtr<IPersistStreamInit> persist_;
    ComPtr<IConnectionPointContainer> cpc_;
    ComPtr<IConnectionPoint> cp_;
    DWORD cookie_ = 0;
};

struct Options {
    std::vector<int> counts;  // the numbers of calls, one run each
    int seconds = 10;         // real time measured per run
    int cpu = 0;              // the core the control runs on
};

// --calls N[,N...] --seconds S --cpu C; false (the usage printed) on anything else.
inline bool ParseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--calls" && i + 1 < argc) {
            o->counts.clear();
            std::stringstream ss(argv[++i]);
            std::string n;
            while (std::getline(ss, n, ','))
                o->counts.push_back(std::atoi(n.c_str()));
        } else if (a == "--seconds" && i + 1 < argc) {
            o->seconds = std::atoi(argv[++i]);
        } else if (a == "--cpu" && i + 1 < argc) {
            o->cpu = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--calls N[,N...]] [--seconds S] [--cpu C]\n", argv[0]);
            return false;
        }
    }
    return true;
}

// This thread, and every thread made from it later, on one core.
inline void PinToCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        std::perror("sched_setaffinity");
}

} // namespace capbench

// What one operation costs: Tnorvak::Hangup (argument list, one Invoke on
// the kept _Dnorvak, result) against a direct virtual call into the same
// control code, and a bare Invoke without the component.
//
// Run: QT_QPA_PLATFORM=offscreen bin/norvak_operation_bench
#include "telephony/norvakLib_TLB.h"
#include "telephony/tests/testcontrol/TestControl.h"

#include "platform/vcl/Forms.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

// The interfaces are declared after the component, so on destruction they are released before it.
struct Setup {
    std::unique_ptr<Tnorvak> norvak;
    ComPtr<ITestControl> control;
    ComPtr<IDispatch> defaultInterface;
};

Setup& Fixture()
{
    // Built once, at the first call. The benchmarks call Fixture before their loops, so this work
    // is not timed.
    static Setup s = [] {
        Setup r;
        r.norvak = std::make_unique<Tnorvak>();
        r.control = TestControlOf(r.norvak->OleObject());
        r.control->SetRecording(false);
        // 4 is the dispatch number of Hangup, which the other two benchmarks also pass.
        r.control->Script(4, TestReply::Status(0));
        r.norvak->Hangup(1); // initialises the control, obtains _Dnorvak
        r.norvak->OleObject()->QueryInterface(norvak::DIID__Dnorvak,
                                              reinterpret_cast<void**>(r.defaultInterface.GetAddressOf()));
        return r;
    }();
    return s;
}

void OperationThroughInvoke(benchmark::State& state)
{
    Tnorvak& norvak = *Fixture().norvak;
    for (auto _ : state)
        benchmark::DoNotOptimize(norvak.Hangup(1));
}
BENCHMARK(OperationThroughInvoke);

void DirectVirtualCall(benchmark::State& state)
{
    ITestControl* control = Fixture().control.Get();
    for (auto _ : state)
        benchmark::DoNotOptimize(control->Direct(4, 1));
}
BENCHMARK(DirectVirtualCall);

void BareInvoke(benchmark::State& state)
{
    IDispatch* dispatch = Fixture().defaultInterface.Get();
    for (auto _ : state) {
        // The argument, result and exception record are built anew in each pass, so their cost is
        // part of the measurement.
        VARIANTARG arg{};
        arg.vt = VT_I2;
        arg.iVal = 1;
        DISPPARAMS params{&arg, nullptr, 1, 0};
        VARIANT result{};
        EXCEPINFO excepInfo{};
        benchmark::DoNotOptimize(
            dispatch->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &excepInfo, nullptr));
        benchmark::DoNotOptimize(result.iVal);
    }
}
BENCHMARK(BareInvoke);

} // namespace

int main(int argc, char** argv)
{
    // The final 0 keeps a value already set in the environment. Both variables must be set before
    // the application object is created.
    setenv("PELCOM_REGISTRY", TESTCONTROL_REGISTRY, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt is told of the program name only, which leaves the benchmark options in argv for
    // benchmark::Initialize.
    int qtArgc = 1;
    TApplication app(qtArgc, argv);
    Application->Initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Releases the control while the application still exists; the static itself is destroyed only
    // after main has returned.
    Fixture() = Setup{};
    return 0;
}

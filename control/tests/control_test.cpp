// The control through its COM interface: stored state, statuses, buffers,
// argument checking, and whole calls on the simulated lines in lockstep.
#include "fixture.h"

#include "control/controldata.h"
#include "control/dsp/levelmeter.h"
#include "control/dsp/tonegen.h"
#include "control/media/audiofile.h"
#include "control/media/wavwriter.h"
#include "control/status.h"

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace simtest;
using norvakctl::CallerScript;
using norvakctl::CallEvent;

namespace {

std::vector<unsigned char> DefaultBlock()
{
    std::vector<unsigned char> b;
    norvakctl::SerializeControlData(norvakctl::ControlData{}, &b);
    return b;
}

HRESULT LoadBytes(IDispatch* d, const std::vector<unsigned char>& bytes)
{
    ComPtr<IPersistStreamInit> p;
    EXPECT_EQ(d->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(p.GetAddressOf())), S_OK);
    ComPtr<IStream> s;
    s.Attach(SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size())));
    return p->Load(s.Get());
}

std::string GetText(IDispatch* d, norvak::Prop prop)
{
    DISPPARAMS dp{nullptr, nullptr, 0, 0};
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(d->Invoke(norvak::Info(prop).dispid, IID_NULL, 0, DISPATCH_PROPERTYGET, &dp, &r, nullptr, nullptr), S_OK);
    EXPECT_EQ(r.vt, VT_BSTR);
    std::string s = BstrToUtf8(r.bstrVal);
    VariantClear(&r);
    return s;
}

} // namespace

// ------------------------------------------------------------ stored state

TEST_F(ControlTest, StoredStateRoundTripOf93Bytes)
{
    auto block = DefaultBlock();
    ASSERT_EQ(block.size(), 93u);
    const unsigned char head[] = {0x00, 0x00, 0x04, 0x00, 0x56, 0x0A, 0, 0, 0x2B, 0x05, 0, 0, 0, 0, 0, 0, 43};
    EXPECT_EQ(0, std::memcmp(block.data(), head, sizeof head));
    ASSERT_EQ(LoadBytes(disp.Get(), block), S_OK);
    EXPECT_EQ(GetText(disp.Get(), norvak::Prop::StockSigPath), "C:\\Arquivos de programas\\Norvak4\\StockSigs\\");
    EXPECT_EQ(GetText(disp.Get(), norvak::Prop::ConfigPath), "C:\\Arquivos de programas\\Norvak4");

    ComPtr<IPersistStreamInit> p;
    ASSERT_EQ(disp.As(IID_IPersistStreamInit, &p), S_OK);
    ULARGE_INTEGER max{};
    ASSERT_EQ(p->GetSizeMax(&max), S_OK);
    EXPECT_EQ(max.QuadPart, 93u);
    ComPtr<IStream> out;
    out.Attach(SHCreateMemStream(nullptr, 0));
    ASSERT_EQ(p->Save(out.Get(), TRUE), S_OK);
    LARGE_INTEGER zero{0};
    out->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::vector<unsigned char> saved(200);
    ULONG got = 0;
    out->Read(saved.data(), 200, &got);
    saved.resize(got);
    EXPECT_EQ(saved, block);
}

TEST_F(ControlTest, MalformedStoredStateFailsLoad)
{
    auto good = DefaultBlock();
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    auto overlong = good;
    overlong[16] = 200; // the first path claims more than the block holds
    auto overlong2 = good;
    overlong2[17 + 43] = 33; // the second path runs one byte past the end
    auto badVersion = good;
    badVersion[2] = 5;
    std::vector<Case> cases = {
        {"empty", {}},
        {"short header", std::vector<unsigned char>(good.begin(), good.begin() + 10)},
        {"no length byte", std::vector<unsigned char>(good.begin(), good.begin() + 16)},
        {"cut in the first path", std::vector<unsigned char>(good.begin(), good.begin() + 40)},
        {"first length byte past the end", overlong},
        {"second length byte past the end", overlong2},
        {"unknown version", badVersion},
    };
    for (auto& c : cases)
        EXPECT_TRUE(FAILED(LoadBytes(disp.Get(), c.bytes))) << c.what;
    // A failed load leaves the defaults of InitNew.
    EXPECT_EQ(GetText(disp.Get(), norvak::Prop::ConfigPath), "C:\\Arquivos de programas\\Norvak4");
}

TEST_F(ControlTest, OleObjectIsInvisibleAtRunTime)
{
    ComPtr<IOleObject> ole;
    ASSERT_EQ(disp.As(IID_IOleObject, &ole), S_OK);
    DWORD misc = 0;
    ASSERT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
    EXPECT_TRUE(misc & OLEMISC_INVISIBLEATRUNTIME);
    EXPECT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, nullptr, nullptr), S_OK);
    ComPtr<IDispatch> dn;
    EXPECT_EQ(disp.As(norvak::DIID__Dnorvak, &dn), S_OK);
    EXPECT_EQ(ole->Close(OLECLOSE_NOSAVE), S_OK);
}

// ---------------------------------------------------- statuses and buffers

TEST_F(ControlTest, PortOperationsWhileStoppedAndOutOfRange)
{
    EXPECT_FALSE(DriverEnabled());
    EXPECT_EQ(Do(Op::Pickup, {Arg::I2(1), Arg::I4(1000)}), 1104);
    EXPECT_EQ(Do(Op::DisableInputBuffer, {Arg::I2(1)}), 1104);
    EXPECT_EQ(Do(Op::ShutdownLibrary), 1104);
    EXPECT_EQ(Do(Op::GetPortsCount), 0);

    ASSERT_EQ(Do(Op::StartLibrary), 0);
    EXPECT_TRUE(DriverEnabled());
    EXPECT_EQ(Do(Op::StartLibrary), 1103);
    EXPECT_EQ(Do(Op::GetPortsCount), 8);
    EXPECT_EQ(Do(Op::GetCardsCount), 2);
    for (int port : {0, -1, 9, 32767}) {
        EXPECT_EQ(Do(Op::Hangup, {Arg::I2(port)}), 1106) << port;
        EXPECT_EQ(Do(Op::DisableInputBuffer, {Arg::I2(port)}), 1106) << port;
        EXPECT_EQ(Do(Op::PlayFile, {Arg::I2(port), Arg::Str("/x.wav"), Arg::Str(""), Arg::I4(0)}), 1106) << port;
    }
    EXPECT_EQ(Do(Op::PlayFile, {Arg::I2(1), Arg::Str("/x.wav"), Arg::Str(""), Arg::I4(0)}), 1102);
    EXPECT_EQ(Do(Op::RecordFile, {Arg::I2(1), Arg::Str((dir / "m.wav").string()), Arg::Str("")}), 1108);
    EXPECT_EQ(Do(Op::StopPlayFile, {Arg::I2(1)}), 1109);
    EXPECT_EQ(Do(Op::StopRecordFile, {Arg::I2(1)}), 1110);
    EXPECT_EQ(Do(Op::EnableCallProgress, {Arg::I2(1), Arg::I2(4)}), 1113);
    EXPECT_EQ(Do(Op::CreateCallProgress, {Arg::I2(1), Arg::Str("missing.cfg")}), 1115);
    EXPECT_EQ(Do(Op::CreateCallProgress, {Arg::I2(1), Arg::Str("cp_default.cfg")}), 0);
    EXPECT_EQ(Do(Op::EnableCallProgress, {Arg::I2(1), Arg::I2(9)}), 1114);
    EXPECT_EQ(Do(Op::EnableInputBuffer, {Arg::I2(1), Arg::I2(0)}), 1101);
    EXPECT_EQ(Do(Op::Hangup, {Arg::I2(1)}), 0);
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
    EXPECT_FALSE(DriverEnabled());
    EXPECT_EQ(Do(Op::Hangup, {Arg::I2(1)}), 1104);
}

// Every port operation: 1104 while the library is stopped, 1106 for a port
// outside 1..GetPortsCount while it runs; the flags are false while stopped.
TEST_F(ControlTest, EveryPortOperationChecksTheLibraryThenThePort)
{
    const struct {
        Op op;
        std::vector<Arg> rest; // the arguments after the port
    } ops[] = {
        {Op::Pickup, {Arg::I4(1000)}},
        {Op::Hangup, {}},
        {Op::EnableCallProgress, {Arg::I2(4)}},
        {Op::Operation24, {Arg::I2(0)}},
        {Op::PlayFile, {Arg::Str("/x.wav"), Arg::Str(""), Arg::I4(0)}},
        {Op::StopPlayFile, {}},
        {Op::RecordFile, {Arg::Str((dir / "m.wav").string()), Arg::Str("")}},
        {Op::StopRecordFile, {}},
        {Op::SetSilenceThreshold, {Arg::I2(-30)}},
        {Op::CreateCallProgress, {Arg::Str("cp_default.cfg")}},
        {Op::DestroyCallProgress, {}},
        {Op::EnableInputBuffer, {Arg::I2(1)}},
        {Op::DisableInputBuffer, {}},
        {Op::EnableSilenceDetection, {Arg::I4(3000), Arg::I2(100)}},
        {Op::DisableSilenceDetection, {}},
    };
    auto call = [&](const auto& k, int port) {
        std::vector<Arg> a{Arg::I2(port)};
        a.insert(a.end(), k.rest.begin(), k.rest.end());
        return Do(k.op, a);
    };
    for (const auto& k : ops)
        EXPECT_EQ(call(k, 1), 1104) << norvak::Info(k.op).name;
    EXPECT_EQ(Do(Op::IsPlaying, {Arg::I2(1)}), 0);
    EXPECT_EQ(Do(Op::IsRecording, {Arg::I2(1)}), 0);
    ASSERT_EQ(Do(Op::StartLibrary), 0);
    for (const auto& k : ops)
        for (int port : {0, -1, 9, 32767})
            EXPECT_EQ(call(k, port), 1106) << norvak::Info(k.op).name << " port " << port;
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
}

TEST_F(ControlTest, NonAudioFileAndBadConfig)
{
    ASSERT_EQ(Do(Op::StartLibrary), 0);
    std::ofstream(dir / "text.wav") << "this is not a sound file";
    ASSERT_EQ(Do(Op::Pickup, {Arg::I2(1), Arg::I4(0)}), 0);
    EXPECT_EQ(Do(Op::PlayFile, {Arg::I2(1), Arg::Str((dir / "text.wav").string()), Arg::Str(""), Arg::I4(0)}), 1111);
    EXPECT_EQ(Do(Op::Pickup, {Arg::I2(1), Arg::I4(0)}), 1119);
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
    Configure("boards = lots\n");
    EXPECT_EQ(Do(Op::StartLibrary), 1105);
    EXPECT_FALSE(DriverEnabled());
}

TEST_F(ControlTest, ArgumentsAreCheckedByTheTable)
{
    UINT argErr = 99;
    // Pickup's port sent as VT_I4: the port stands last in rgvarg (index 1).
    EXPECT_EQ(Invoke(Op::Pickup, {Arg::I4(1), Arg::I4(1000)}, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);
    EXPECT_EQ(Invoke(Op::Pickup, {Arg::I2(1), Arg::I2(1000)}, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    EXPECT_EQ(Invoke(Op::Pickup, {Arg::I2(1)}), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Invoke(Op::StartLibrary, {Arg::I2(1)}), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(Invoke(Op::PlayFile, {Arg::I2(1), Arg::I2(2), Arg::Str(""), Arg::I4(0)}, nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 2u);
    EXPECT_EQ(Invoke(Op::GetErrorMessage, {Arg::I2(0), Arg::Str("x")}, nullptr, &argErr), DISP_E_TYPEMISMATCH);
    DISPPARAMS dp{nullptr, nullptr, 0, 0};
    EXPECT_EQ(disp->Invoke(4242, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
}

TEST_F(ControlTest, BuffersGetTheirTextsAndNothingBeyond256Bytes)
{
    struct Guarded {
        char buf[TEXTBUFFER_BYTES];
        char guard[64];
    } g;
    std::memset(&g, 0x5A, sizeof g);
    TextBufferHandle h(g.buf);
    auto guardIntact = [&] {
        for (char c : g.guard)
            if (c != 0x5A)
                return false;
        return true;
    };
    EXPECT_EQ(Do(Op::GetVersion, {Arg::I4(h.Get()), Arg::I2(0)}), 0);
    EXPECT_GT(std::strlen(g.buf), 0u);
    std::string dll = g.buf;
    EXPECT_EQ(Do(Op::GetVersion, {Arg::I4(h.Get()), Arg::I2(1)}), 0);
    EXPECT_NE(dll, std::string(g.buf));
    EXPECT_EQ(Do(Op::GetVersion, {Arg::I4(h.Get()), Arg::I2(2)}), 1116);
    EXPECT_EQ(Do(Op::GetVersion, {Arg::I4(0), Arg::I2(0)}), 1117);

    norvakctl::ClearStatusReasons(); // the base texts, without the reasons of earlier failures
    for (int code : {0, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109, 1110, 1111, 1112, 1113, 1114, 1115,
                     1116, 1117, 1119, 1120, 7, -1}) {
        std::memset(g.buf, 0x5A, sizeof g.buf);
        EXPECT_EQ(Invoke(Op::GetErrorMessage, {Arg::I2(code), Arg::I4(h.Get())}), S_OK);
        EXPECT_EQ(std::string(g.buf), norvakctl::StatusTextLatin1(code)) << code;
        EXPECT_GT(std::strlen(g.buf), 0u);
        EXPECT_TRUE(guardIntact()) << code;
    }
    // Texts of the statuses that the program knows by value.
    Invoke(Op::GetErrorMessage, {Arg::I2(1104), Arg::I4(h.Get())});
    EXPECT_STREQ(g.buf, "Driver desabilitado");
    // By reference, as a VT_I4|VT_BYREF.
    LONG handle = h.Get();
    VARIANT v[2];
    VariantInit(&v[0]);
    VariantInit(&v[1]);
    v[0].vt = VT_I4 | VT_BYREF;
    v[0].plVal = &handle;
    v[1].vt = VT_I2;
    v[1].iVal = 1106;
    DISPPARAMS dp{v, nullptr, 2, 0};
    std::memset(g.buf, 0x5A, sizeof g.buf);
    EXPECT_EQ(disp->Invoke(norvak::Info(Op::GetErrorMessage).dispid, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr,
                           nullptr, nullptr),
              S_OK);
    EXPECT_EQ(std::string(g.buf), norvakctl::StatusTextLatin1(1106));
    EXPECT_TRUE(guardIntact());
}

// ------------------------------------------------------------- whole calls

class CallTest : public ControlTest {
protected:
    void SetUp() override
    {
        ControlTest::SetUp();
        greeting = (dir / "Fraseatendimento.wav").string();
        message = (dir / "gravacao.wav").string();
        // A two-second greeting with short pauses only.
        norvakctl::SpeechLikeGenerator g(-18.0, 77, 300);
        ASSERT_TRUE(norvakctl::WriteWavFile(greeting, g.Take(2 * 8000), nullptr));
    }

    // A caller's voice: one second of a steady 300 Hz tone, in voice.wav
    // beside the data; a caller who says it `talkDelayMs` after the answer.
    CallerScript ToneCaller(int talkDelayMs)
    {
        const auto voice = dir / "voice.wav";
        EXPECT_TRUE(
            norvakctl::WriteWavFile(voice.string(), norvakctl::ToneGenerator::Sine(300, -20).Take(8000), nullptr));
        CallerScript s;
        s.voice = CallerScript::Voice::WavFile;
        s.wavPath = voice.string();
        s.start = CallerScript::Start::AtAnswer;
        s.talkDelayMs = talkDelayMs;
        s.talkMs = 1000;
        return s;
    }

    // The program's part in a recorded call: it answers, records the line
    // into `message` and, `seconds` into the recording, stops the recording
    // and hangs up.
    void RecordAndHangUpAfter(int seconds)
    {
        sink.onEvent = [this, seconds, stopped = false](const Fired& f) mutable {
            if (f.ev == Ev::OnRingDetected)
                Do(Op::Pickup, {Arg::I2(f.port), Arg::I4(0)});
            if (f.ev == Ev::OnAfterPickup)
                Do(Op::RecordFile, {Arg::I2(f.port), Arg::Str(message), Arg::Str("")});
            if (f.ev == Ev::OnRecording && f.value == seconds && !stopped) {
                stopped = true;
                Do(Op::StopRecordFile, {Arg::I2(f.port)});
                Do(Op::Hangup, {Arg::I2(f.port)});
            }
        };
    }

    // Starts the library and answers a caller on the port who stays silent
    // and never hangs up.
    void AnswerSilentCaller(int port, std::shared_ptr<norvakctl::Call>* call)
    {
        ASSERT_EQ(Do(Op::StartLibrary), 0);
        CallerScript s;
        s.voice = CallerScript::Voice::Silence;
        s.then = CallerScript::Then::KeepTalking;
        s.start = CallerScript::Start::AtAnswer;
        *call = Place(port, s);
        ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnRingDetected, port) == 1; }));
        ASSERT_EQ(Do(Op::Pickup, {Arg::I2(static_cast<SHORT>(port)), Arg::I4(0)}), 0);
        ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnAfterPickup, port) == 1; }));
    }

    std::shared_ptr<norvakctl::Call> Place(int port, CallerScript s)
    {
        std::shared_ptr<norvakctl::Call> c;
        std::string err;
        EXPECT_EQ(Exchange()->PlaceCall(port, s, &c, &err), norvakctl::PlaceStatus::Ok) << err;
        return c;
    }

    static std::vector<CallEvent> Progress(const norvakctl::Call& c)
    {
        std::vector<CallEvent> r;
        for (auto& p : c.History())
            r.push_back(p.event);
        return r;
    }

    // The handled events of one port, with consecutive OnRecording and
    // OnRingDetected collapsed into one.
    std::vector<Ev> Flow(int port)
    {
        std::vector<Ev> r;
        for (auto& f : sink.For(port))
            if (r.empty() || r.back() != f.ev || (f.ev != Ev::OnRecording && f.ev != Ev::OnRingDetected))
                r.push_back(f.ev);
        return r;
    }
};

TEST_F(CallTest, WholeCallEndsByBusyToneAfterTheCallerHangsUp)
{
    StartAndPrepare();
    Answer();
    CallerScript s;
    s.talkMs = 3000;
    s.then = CallerScript::Then::HangUp;
    s.seed = 5;
    s.heardWavPath = (dir / "heard.wav").string();
    auto c2 = Place(2, s);
    s.seed = 6;
    s.heardWavPath.clear();
    auto c3 = Place(3, s);
    ASSERT_TRUE(PumpUntil([&] { return c2->Ended() && c3->Ended(); }));

    for (int port : {2, 3}) {
        EXPECT_EQ(Flow(port), (std::vector<Ev>{Ev::OnRingDetected, Ev::OnAfterPickup, Ev::OnPlayStop, Ev::OnRecording,
                                                Ev::OnBusyDetected, Ev::OnRecordStop}))
            << "port " << port;
        // OnRecording counts whole seconds from 1, one event per second.
        int expect = 1;
        for (auto& f : sink.For(port))
            if (f.ev == Ev::OnRecording) {
                EXPECT_EQ(f.value, expect++);
            }
        EXPECT_GE(expect - 1, 4); // 3 s of talk + busy delay + detection
        for (auto& f : sink.For(port))
            if (f.ev == Ev::OnPlayStop) {
                EXPECT_EQ(f.value, 0);
            }
    }
    EXPECT_EQ(Progress(*c2), (std::vector<CallEvent>{CallEvent::Ringing, CallEvent::Answered, CallEvent::GreetingHeard,
                                                     CallEvent::Talking, CallEvent::CallerHungUp, CallEvent::Ended}));
    EXPECT_EQ(c2->Reason(), norvakctl::EndReason::BoardHungUp);

    // The caller heard the greeting: the greeting's samples, after the line
    // had been open for the 1000 ms of Pickup.
    std::vector<int16_t> greet, heard;
    ASSERT_TRUE(norvakctl::ReadAudioFile(greeting, &greet, nullptr));
    ASSERT_TRUE(norvakctl::ReadAudioFile((dir / "heard.wav").string(), &heard, nullptr));
    ASSERT_GT(heard.size(), greet.size());
    auto at = std::search(heard.begin(), heard.end(), greet.begin(), greet.begin() + 4000);
    EXPECT_NE(at, heard.end());

    // The message is the caller's speech (the last recording to start owns
    // the path; the other one is whole in the archive).
    std::vector<int16_t> rec;
    ASSERT_TRUE(norvakctl::ReadAudioFile(message, &rec, nullptr));
    EXPECT_GT(rec.size(), 4u * 8000);
    bool found = false;
    for (std::uint32_t seed : {5u, 6u}) {
        norvakctl::SpeechLikeGenerator ref(-18.0, seed);
        auto want = ref.Take(8000);
        found = found || std::search(rec.begin(), rec.end(), want.begin(), want.end()) != rec.end();
    }
    EXPECT_TRUE(found);
    int archived = 0;
    for (auto& e : fs::directory_iterator(dir / "gravacao_arquivo"))
        archived += e.path().extension() == ".wav";
    EXPECT_EQ(archived, 2);
}

TEST_F(CallTest, SilenceIsReportedAfterTheArmedTime)
{
    ASSERT_EQ(Do(Op::StartLibrary), 0);
    sink.onEvent = [this](const Fired& f) {
        if (f.ev == Ev::OnRingDetected)
            Do(Op::Pickup, {Arg::I2(f.port), Arg::I4(0)});
        if (f.ev == Ev::OnAfterPickup)
            Do(Op::EnableSilenceDetection, {Arg::I2(f.port), Arg::I4(1000), Arg::I2(100)});
        if (f.ev == Ev::OnSilenceDetected && f.value == 1)
            Do(Op::Hangup, {Arg::I2(f.port)});
    };
    // The caller: one second of a steady 300 Hz tone, then silence.
    CallerScript s = ToneCaller(0);
    s.then = CallerScript::Then::FallSilent;
    std::int64_t fellSilentAt = -1;
    auto e = Exchange();
    std::shared_ptr<norvakctl::Call> c;
    ASSERT_EQ(e->PlaceCall(1, s, &c, nullptr,
                           [&](const norvakctl::CallProgress& p) {
                               if (p.event == CallEvent::FellSilent)
                                   fellSilentAt = e->MediaMs();
                           }),
              norvakctl::PlaceStatus::Ok);
    ASSERT_TRUE(PumpUntil([&] { return c->Ended(); }));
    ASSERT_EQ(sink.Count(Ev::OnSilenceDetected, 1), 1);
    std::int64_t silentAt = -1;
    for (auto& f : sink.events)
        if (f.ev == Ev::OnSilenceDetected)
            silentAt = f.mediaMs;
    ASSERT_GE(fellSilentAt, 0);
    EXPECT_GE(silentAt - fellSilentAt, 1000);
    EXPECT_LE(silentAt - fellSilentAt, 1040);
}

// Busy tone is reported only in the modes that supervise the line (1 and
// 4); the silence before it is reported with 1, and the busy tone ends it
// with 0.
TEST_F(CallTest, BusyOnlyInModesOneAndFourAndSilenceEndsWhenSoundReturns)
{
    StartAndPrepare();
    for (int mode : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(mode);
        sink.events.clear();
        sink.onEvent = [&](const Fired& f) {
            if (f.ev == Ev::OnRingDetected)
                Do(Op::Pickup, {Arg::I2(f.port), Arg::I4(0)});
            if (f.ev == Ev::OnAfterPickup) {
                EXPECT_EQ(Do(Op::EnableCallProgress, {Arg::I2(f.port), Arg::I2(mode)}), 0);
                Do(Op::EnableSilenceDetection, {Arg::I2(f.port), Arg::I4(500), Arg::I2(100)});
            }
        };
        CallerScript s;
        s.voice = CallerScript::Voice::Silence;
        s.start = CallerScript::Start::AtAnswer;
        s.talkDelayMs = 0;
        s.talkMs = 1000;
        s.then = CallerScript::Then::HangUp;
        auto c = Place(1, s);
        ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnAfterPickup, 1) == 1; }));
        auto e = Exchange();
        const std::int64_t until = e->MediaMs() + 6000; // 1 s of talk, busy delay, 4.5 s of busy tone
        ASSERT_TRUE(PumpUntil([&] { return e->MediaMs() >= until; }));
        const int busy = sink.Count(Ev::OnBusyDetected, 1);
        if (mode == 1 || mode == 4)
            EXPECT_GE(busy, 1);
        else
            EXPECT_EQ(busy, 0);
        std::vector<LONG> silence;
        for (auto& f : sink.events)
            if (f.ev == Ev::OnSilenceDetected)
                silence.push_back(f.value);
        EXPECT_EQ(silence, (std::vector<LONG>{1, 0}));
        Do(Op::Hangup, {Arg::I2(1)});
        ASSERT_TRUE(PumpUntil([&] { return c->Ended(); }));
    }
}

TEST_F(CallTest, ProgressCallbacksComeInTheOrderOfTheCallsHistory)
{
    // Rings arise on the media thread, answers on the apartment thread (in
    // Pickup): each call's callback still hears them in the order they arose.
    StartAndPrepare();
    Answer();
    const int ports = Do(Op::GetPortsCount);
    std::mutex mu;
    std::vector<std::vector<CallEvent>> heard(static_cast<std::size_t>(ports) + 1);
    std::vector<std::shared_ptr<norvakctl::Call>> calls;
    CallerScript s;
    s.talkMs = 500;
    for (int p = 1; p <= ports; ++p) {
        std::shared_ptr<norvakctl::Call> c;
        ASSERT_EQ(Exchange()->PlaceCall(p, s, &c, nullptr,
                                      [&, p](const norvakctl::CallProgress& e) {
                                          std::lock_guard lk(mu);
                                          heard[static_cast<std::size_t>(p)].push_back(e.event);
                                      }),
                  norvakctl::PlaceStatus::Ok);
        calls.push_back(c);
    }
    ASSERT_TRUE(PumpUntil([&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->Ended(); });
    }));
    std::lock_guard lk(mu);
    for (int p = 1; p <= ports; ++p)
        EXPECT_EQ(heard[static_cast<std::size_t>(p)], Progress(*calls[static_cast<std::size_t>(p) - 1])) << "port " << p;
}

TEST_F(CallTest, BusyToneStartsTheBusyDelayAfterTheCallersLastSound)
{
    ASSERT_EQ(Do(Op::StartLibrary), 0);
    RecordAndHangUpAfter(3);
    // The caller: a steady 300 Hz tone for one second once the recording
    // runs, then the hang-up.
    CallerScript s = ToneCaller(500);
    s.then = CallerScript::Then::HangUp;
    auto c = Place(1, s);
    ASSERT_TRUE(PumpUntil([&] { return c->Ended(); }));
    std::vector<int16_t> rec;
    ASSERT_TRUE(norvakctl::ReadAudioFile(message, &rec, nullptr));
    // The caller's second of sound, the quiet of the busy delay (500 ms),
    // then the exchange's busy tone.
    std::vector<int16_t> said = norvakctl::ToneGenerator::Sine(300, -20).Take(8000);
    const std::size_t saidFirst = std::find_if(said.begin(), said.end(), [](int16_t v) { return v != 0; }) - said.begin();
    const std::size_t first = std::find_if(rec.begin(), rec.end(), [](int16_t v) { return v != 0; }) - rec.begin();
    ASSERT_GE(first, saidFirst);
    const std::size_t hungUp = first - saidFirst + 8000;
    ASSERT_LT(hungUp, rec.size());
    const std::size_t busy = std::find_if(rec.begin() + hungUp, rec.end(), [](int16_t v) { return v != 0; }) - rec.begin();
    ASSERT_LT(busy, rec.size()) << "no busy tone";
    EXPECT_GE(busy - hungUp, 4000u);
    EXPECT_LE(busy - hungUp, 4010u);
}

// PlayFile's value is the start position in ms: the playback of the
// two-second greeting is that much shorter, and a position past the end
// (even the largest one) ends it at once.
TEST_F(CallTest, PlayFileStartsAtItsStartPosition)
{
    std::shared_ptr<norvakctl::Call> c;
    ASSERT_NO_FATAL_FAILURE(AnswerSilentCaller(1, &c));

    const struct {
        std::int32_t startMs;
        std::int64_t minMs, maxMs;
    } cases[] = {{0, 1980, 2040}, {1500, 480, 540}, {2000, 0, 40}, {INT32_MAX, 0, 40}};
    int stops = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.startMs);
        const std::int64_t startedAt = Exchange()->MediaMs();
        ASSERT_EQ(Do(Op::PlayFile, {Arg::I2(1), Arg::Str(greeting), Arg::Str(""), Arg::I4(k.startMs)}), 0);
        ++stops;
        ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnPlayStop, 1) == stops; }));
        EXPECT_EQ(sink.events.back().value, 0);
        const std::int64_t playedMs = sink.events.back().mediaMs - startedAt;
        EXPECT_GE(playedMs, k.minMs);
        EXPECT_LE(playedMs, k.maxMs);
    }
}

TEST_F(CallTest, StopPlayFileAndTheTruthOfIsPlayingAndIsRecording)
{
    std::shared_ptr<norvakctl::Call> c;
    ASSERT_NO_FATAL_FAILURE(AnswerSilentCaller(1, &c));
    EXPECT_EQ(Do(Op::IsPlaying, {Arg::I2(1)}), 0);
    ASSERT_EQ(Do(Op::PlayFile, {Arg::I2(1), Arg::Str(greeting), Arg::Str(""), Arg::I4(0)}), 0);
    EXPECT_NE(Do(Op::IsPlaying, {Arg::I2(1)}), 0);
    EXPECT_EQ(Do(Op::PlayFile, {Arg::I2(1), Arg::Str(greeting), Arg::Str(""), Arg::I4(0)}), 1107);
    ASSERT_EQ(Do(Op::StopPlayFile, {Arg::I2(1)}), 0);
    EXPECT_EQ(Do(Op::IsPlaying, {Arg::I2(1)}), 0);
    EXPECT_EQ(Do(Op::StopPlayFile, {Arg::I2(1)}), 1109);
    ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnPlayStop, 1) == 1; }));
    for (auto& f : sink.events)
        if (f.ev == Ev::OnPlayStop) {
            EXPECT_EQ(f.value, 1);
        }

    ASSERT_EQ(Do(Op::RecordFile, {Arg::I2(1), Arg::Str(message), Arg::Str("")}), 0);
    EXPECT_NE(Do(Op::IsRecording, {Arg::I2(1)}), 0);
    EXPECT_EQ(Do(Op::RecordFile, {Arg::I2(1), Arg::Str(message), Arg::Str("")}), 1107);
    ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnRecording, 1) >= 1; }));
    ASSERT_EQ(Do(Op::StopRecordFile, {Arg::I2(1)}), 0);
    EXPECT_EQ(Do(Op::IsRecording, {Arg::I2(1)}), 0);
    ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnRecordStop, 1) == 1; }));

    // A hang-up during a playback ends it with status 2.
    ASSERT_EQ(Do(Op::PlayFile, {Arg::I2(1), Arg::Str(greeting), Arg::Str(""), Arg::I4(0)}), 0);
    ASSERT_EQ(Do(Op::Hangup, {Arg::I2(1)}), 0);
    EXPECT_EQ(Do(Op::IsPlaying, {Arg::I2(1)}), 0);
    ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnPlayStop, 1) == 2 && c->Ended(); }));
    EXPECT_EQ(sink.events.back().value, 2);
}

TEST_F(CallTest, ShutdownDuringACallEndsTheRecordingWithItsEvent)
{
    StartAndPrepare();
    Answer();
    CallerScript s;
    s.then = CallerScript::Then::KeepTalking;
    auto c = Place(4, s);
    ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnRecording, 4) >= 2; }));
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
    EXPECT_FALSE(DriverEnabled());
    EXPECT_EQ(Do(Op::IsRecording, {Arg::I2(4)}), 0);
    ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnRecordStop, 4) == 1; }));
    EXPECT_EQ(sink.events.back().ev, Ev::OnRecordStop);
    EXPECT_EQ(sink.events.back().value, 3);
    EXPECT_TRUE(c->Ended());
    EXPECT_EQ(c->Reason(), norvakctl::EndReason::Shutdown);
    std::vector<int16_t> rec;
    EXPECT_TRUE(norvakctl::ReadAudioFile(message, &rec, nullptr));
    EXPECT_GE(rec.size(), 2u * 8000);
}

TEST_F(CallTest, UnansweredCallerGivesUpAfterItsRings)
{
    ASSERT_EQ(Do(Op::StartLibrary), 0);
    CallerScript s;
    s.ringsBeforeGiveUp = 3;
    auto c = Place(1, s);
    ASSERT_TRUE(PumpUntil([&] { return c->Ended(); }));
    EXPECT_EQ(sink.Count(Ev::OnRingDetected, 1), 3);
    EXPECT_EQ(c->Reason(), norvakctl::EndReason::GaveUp);
    auto h = c->History();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[1].mediaMs - h[0].mediaMs, 5000); // 1 s on, 4 s off
    EXPECT_EQ(h[3].mediaMs, 15000);
}

TEST_F(CallTest, ExchangeRejectsBadRequests)
{
    std::shared_ptr<norvakctl::Call> c;
    ASSERT_EQ(Do(Op::StartLibrary), 0);
    auto b = norvakctl::RunningBoards();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->PortCount(), 8);
    EXPECT_EQ(b->PlaceCall(9, {}, &c, nullptr), norvakctl::PlaceStatus::NoSuchPort);
    CallerScript wav;
    wav.voice = CallerScript::Voice::WavFile;
    wav.wavPath = (dir / "none.wav").string();
    EXPECT_EQ(b->PlaceCall(1, wav, &c, nullptr), norvakctl::PlaceStatus::BadAudio);
    EXPECT_EQ(b->PlaceCall(1, {}, &c, nullptr), norvakctl::PlaceStatus::Ok);
    EXPECT_EQ(b->PlaceCall(1, {}, &c, nullptr), norvakctl::PlaceStatus::LineBusy);
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
    EXPECT_FALSE(norvakctl::RunningBoards());
    EXPECT_FALSE(b->Running());
}

// ------------------------------------------------------- the real server

TEST(Server, CreatedThroughARegistryFile)
{
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    auto reg = fs::temp_directory_path() / ("norvak-registry-" + std::to_string(::getpid()));
    {
        std::ofstream f(reg);
        f << GuidToText(norvak::CLSID_norvak).text << '\t' << NORVAK_MODULE << "\tNorvak\n";
    }
    ::setenv("PELCOM_REGISTRY", reg.c_str(), 1);
    {
        ComPtr<IDispatch> d;
        ASSERT_EQ(CoCreateInstance(norvak::CLSID_norvak, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                   reinterpret_cast<void**>(d.GetAddressOf())),
                  S_OK);
        ComPtr<IDispatch> dn;
        EXPECT_EQ(d.As(norvak::DIID__Dnorvak, &dn), S_OK);
        char buf[TEXTBUFFER_BYTES] = {};
        TextBufferHandle h(buf);
        VARIANT v[2];
        v[0].vt = VT_I2;
        v[0].iVal = 1;
        v[1].vt = VT_I4;
        v[1].lVal = h.Get();
        DISPPARAMS dp{v, nullptr, 2, 0};
        VARIANT r;
        VariantInit(&r);
        EXPECT_EQ(dn->Invoke(252, IID_NULL, 0, DISPATCH_METHOD, &dp, &r, nullptr, nullptr), S_OK);
        EXPECT_EQ(r.iVal, 0);
        EXPECT_STRNE(buf, "");
    }
    ::unsetenv("PELCOM_REGISTRY");
    fs::remove(reg);
    CoUninitialize();
}

TEST_F(CallTest, WholeCallAtAFastTimeScale)
{
    Configure("time_scale = 50\nboards = 1\nports_per_board = 2\n");
    StartAndPrepare();
    Answer();
    maxRecordSeconds = 2;
    CallerScript s;
    s.then = CallerScript::Then::KeepTalking;
    auto c = Place(1, s);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return c->Ended(); }, 10000));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(Flow(1), (std::vector<Ev>{Ev::OnRingDetected, Ev::OnAfterPickup, Ev::OnPlayStop, Ev::OnRecording,
                                         Ev::OnRecordStop}));
    EXPECT_EQ(sink.Count(Ev::OnRecording, 1), 2);
    // About 5 s of media time (1 s settle, 2 s greeting, 2 s recording).
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    std::vector<int16_t> rec;
    ASSERT_TRUE(norvakctl::ReadAudioFile(message, &rec, nullptr));
    EXPECT_GE(rec.size(), 2u * 8000);
}

// --------------------------------------------- ports that never came back
//
// A caller hangs up and the program does not: the exchange's busy tone ends
// after busy_tone_ms and leaves the line silent, and the board's disconnect
// supervision puts a port still off hook disconnect_release_ms after its far
// end went back on hook.  Either way the port answers the next call.

namespace {

// Where the recorded line goes silent: the index after the last sample that
// is not zero.
std::size_t SoundEnd(const std::vector<int16_t>& v)
{
    auto it = std::find_if(v.rbegin(), v.rend(), [](int16_t s) { return s != 0; });
    return static_cast<std::size_t>(v.rend() - it);
}

} // namespace

TEST_F(CallTest, BusyToneEndsAfterItsTimeAndTheLineFallsSilent)
{
    struct Case {
        int busyToneMs;
        bool silentAfter; // the line is silent after the busy delay and the tone
    } cases[] = {{2000, true}, {3000, true}, {0, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE("busy_tone_ms = " + std::to_string(k.busyToneMs));
        Configure("time_scale = lockstep\nboards = 1\nports_per_board = 1\ndisconnect_release_ms = 0\nbusy_tone_ms = " +
                  std::to_string(k.busyToneMs) + "\n");
        sink.events.clear();
        ASSERT_EQ(Do(Op::StartLibrary), 0);
        // The caller: a second of a steady tone, then the hang-up; the
        // program records and, 7 s into the recording, stops and hangs up.
        RecordAndHangUpAfter(7);
        CallerScript s = ToneCaller(0);
        s.then = CallerScript::Then::HangUp;
        auto c = Place(1, s);
        ASSERT_TRUE(PumpUntil([&] { return c->Ended(); }));
        ASSERT_EQ(Do(Op::ShutdownLibrary), 0);
        std::vector<int16_t> rec;
        ASSERT_TRUE(norvakctl::ReadAudioFile(message, &rec, nullptr));
        ASSERT_GE(rec.size(), 7u * 8000);
        // The caller talked from the start of the recording for 1 s; busy
        // tone from 1.5 s.
        const std::size_t busyFrom = 8000 + 4000;
        EXPECT_GT(norvakctl::LevelDbfs(std::span<const int16_t>(rec.data() + busyFrom, 4000)), -30.0) << "busy tone";
        const std::size_t end = SoundEnd(rec);
        if (k.silentAfter) {
            // The last burst of the cadence ends within the tone's time.
            const std::size_t toneEnd = busyFrom + static_cast<std::size_t>(k.busyToneMs) * 8;
            EXPECT_LE(end, toneEnd);
            EXPECT_GT(end, toneEnd - 8000);
        } else {
            EXPECT_GT(end, rec.size() - 8000) << "busy tone until the hang-up";
        }
        Pump(20);
    }
}

TEST_F(CallTest, PortsLeftOffHookAfterTheCallerHungUpComeBack)
{
    enum class End { Silence, Released, ReleasedWhilePlayingAndRecording };
    struct Case {
        const char* what;
        bool recordFails;          // the message path is a directory
        bool maxSilenceNotANumber; // silence detection never armed
        const char* conf;          // beyond lockstep and one board of two ports
        std::int64_t minMs, maxMs; // from the caller's hang-up to the port on hook
        End end;
    } cases[] = {
        // Busy tone for 40 s (the default) after the busy delay, then
        // silence: the armed silence detection (3 s) ends the call.
        {"failed recording", true, false, "", 500 + 40000 - 500 + 3000, 500 + 40000 + 3000 + 100, End::Silence},
        // Nothing armed, nothing playing or recording: the board releases
        // the port itself after 60 s (the default).
        {"silence detection never armed", false, true, "", 60000, 60060, End::Released},
        // A supervision time of one's own, while the greeting still plays
        // and a recording runs, in a program that does not listen for busy.
        {"released while playing and recording", false, false, "disconnect_release_ms = 2000\n", 2000, 2060,
         End::ReleasedWhilePlayingAndRecording},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Configure(std::string("time_scale = lockstep\nboards = 1\nports_per_board = 2\n") + k.conf);
        sink.events.clear();
        // A long greeting, so that the last case is still playing it when
        // the port is released.
        norvakctl::SpeechLikeGenerator g(-18.0, 78, 300);
        ASSERT_TRUE(norvakctl::WriteWavFile(greeting, g.Take(20 * 8000), nullptr));
        StartAndPrepare();
        Answer();
        const bool overGreeting = k.end == End::ReleasedWhilePlayingAndRecording;
        if (overGreeting) {
            auto answer = sink.onEvent;
            sink.onEvent = [this, answer](const Fired& f) {
                answer(f);
                if (f.ev == Ev::OnAfterPickup) {
                    Do(Op::EnableCallProgress, {Arg::I2(f.port), Arg::I2(0)});
                    EXPECT_EQ(Do(Op::RecordFile, {Arg::I2(f.port), Arg::Str(message), Arg::Str("")}), 0);
                }
            };
        }
        std::error_code ec;
        fs::remove_all(message, ec);
        if (k.recordFails)
            fs::create_directory(message);
        expectRecordStatus = k.recordFails ? norvakctl::kRecordCreateFailed : 0;
        maxSilenceNotANumber = k.maxSilenceNotANumber;

        CallerScript s;
        s.talkMs = 1000;
        s.then = CallerScript::Then::HangUp;
        if (overGreeting) {
            // Talks over the greeting and hangs up while it plays.
            s.start = CallerScript::Start::AtAnswer;
            s.talkDelayMs = 1500;
            s.talkMs = 500;
        }
        std::int64_t hungUpAt = -1, endedAt = -1;
        auto e = Exchange();
        std::shared_ptr<norvakctl::Call> c;
        ASSERT_EQ(e->PlaceCall(1, s, &c, nullptr,
                               [&](const norvakctl::CallProgress& p) {
                                   if (p.event == CallEvent::CallerHungUp)
                                       hungUpAt = e->MediaMs();
                                   if (p.event == CallEvent::Ended)
                                       endedAt = e->MediaMs();
                               }),
                  norvakctl::PlaceStatus::Ok);
        ASSERT_TRUE(PumpUntil([&] { return c->Ended(); }, 60000));
        Pump(20);
        // A recording's OnRecordStop follows once the recording writer has
        // completed its files, which a loaded machine may hold up.
        if (k.end == End::ReleasedWhilePlayingAndRecording)
            PumpUntil([&] { return sink.Count(Ev::OnRecordStop, 1) > 0; }, 5000);
        EXPECT_EQ(c->Reason(), norvakctl::EndReason::BoardHungUp);
        ASSERT_GE(hungUpAt, 0);
        ASSERT_GE(endedAt, 0);
        const std::int64_t tookMs = endedAt - hungUpAt;
        std::printf("[ figure ] %s: port on hook %lld ms of media time after the caller hung up\n", k.what,
                    static_cast<long long>(tookMs));
        EXPECT_GE(tookMs, k.minMs);
        EXPECT_LE(tookMs, k.maxMs);
        EXPECT_FALSE(e->Snapshot(1).offHook);
        EXPECT_FALSE(e->Snapshot(1).callPresent);
        // How it ended: the program's silence handler, or the board with
        // the hang-up status for what was playing and recording.
        std::vector<std::pair<Ev, LONG>> stops;
        for (const auto& f : sink.For(1))
            if (f.ev == Ev::OnPlayStop || f.ev == Ev::OnRecordStop || f.ev == Ev::OnSilenceDetected)
                stops.emplace_back(f.ev, f.value);
        switch (k.end) {
        case End::Silence:
            EXPECT_EQ(stops, (std::vector<std::pair<Ev, LONG>>{{Ev::OnPlayStop, 0}, {Ev::OnSilenceDetected, 1}}));
            break;
        case End::Released:
            EXPECT_EQ(stops, (std::vector<std::pair<Ev, LONG>>{{Ev::OnPlayStop, 0}}));
            break;
        case End::ReleasedWhilePlayingAndRecording:
            EXPECT_EQ(stops, (std::vector<std::pair<Ev, LONG>>{{Ev::OnPlayStop, 2}, {Ev::OnRecordStop, 2}}));
            break;
        }

        // The next caller is answered, recorded and ended as usual.
        fs::remove_all(message, ec);
        expectRecordStatus = 0;
        maxSilenceNotANumber = false;
        Answer();
        CallerScript next;
        next.talkMs = 2000;
        next.then = CallerScript::Then::HangUp;
        const int answeredBefore = sink.Count(Ev::OnAfterPickup, 1);
        auto c2 = Place(1, next);
        ASSERT_TRUE(PumpUntil([&] { return c2->Ended(); }, 60000));
        Pump(20);
        EXPECT_EQ(sink.Count(Ev::OnAfterPickup, 1), answeredBefore + 1);
        EXPECT_EQ(Progress(*c2), (std::vector<CallEvent>{CallEvent::Ringing, CallEvent::Answered,
                                                         CallEvent::GreetingHeard, CallEvent::Talking,
                                                         CallEvent::CallerHungUp, CallEvent::Ended}));
        EXPECT_EQ(sink.For(1).back().ev, Ev::OnRecordStop);
        EXPECT_TRUE(fs::is_regular_file(message));
        ASSERT_EQ(Do(Op::ShutdownLibrary), 0);
        Pump(20);
    }
}

// A greeting with a natural pause ("Olá... [1.5 s] deixe seu recado"): the
// caller, as a person does, waits for 2 s of quiet before it takes the
// greeting for over, so it talks after the greeting and the message holds
// its speech; a caller that waits less talks into the pause.
TEST_F(CallTest, CallerWaitsThroughAPauseInTheGreeting)
{
    constexpr std::int64_t kPickupSettleMs = 1000, kGreetingMs = 1000 + 1500 + 1000;
    struct Case {
        int greetingQuietMs; // 0: the script's default
        bool intoGreeting;   // the caller starts talking before the greeting ended
    } cases[] = {{0, false}, {1700, false}, {800, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE("greetingQuietMs " + std::to_string(k.greetingQuietMs));
        sink.events.clear();
        norvakctl::SpeechLikeGenerator g(-18.0, 79, 300);
        std::vector<int16_t> greet = g.Take(8000);
        greet.resize(greet.size() + 1500 * 8, 0);
        const auto tail = g.Take(8000);
        greet.insert(greet.end(), tail.begin(), tail.end());
        ASSERT_TRUE(norvakctl::WriteWavFile(greeting, greet, nullptr));
        StartAndPrepare();
        Answer();
        CallerScript s;
        s.talkMs = 1500;
        s.seed = 9;
        s.then = CallerScript::Then::HangUp;
        if (k.greetingQuietMs)
            s.greetingQuietMs = k.greetingQuietMs;
        auto c = Place(1, s);
        ASSERT_TRUE(PumpUntil([&] { return c->Ended(); }));
        Pump(20);
        ASSERT_EQ(Do(Op::ShutdownLibrary), 0);
        std::int64_t answeredAt = -1, heardAt = -1;
        for (const auto& p : c->History()) {
            if (p.event == CallEvent::Answered)
                answeredAt = p.mediaMs;
            if (p.event == CallEvent::GreetingHeard)
                heardAt = p.mediaMs;
        }
        ASSERT_GE(answeredAt, 0);
        ASSERT_GE(heardAt, 0);
        const std::int64_t greetingEnd = answeredAt + kPickupSettleMs + kGreetingMs;
        if (k.intoGreeting) {
            EXPECT_LT(heardAt, greetingEnd);
            continue;
        }
        const int quietMs = k.greetingQuietMs ? k.greetingQuietMs : 2000;
        EXPECT_GE(heardAt, greetingEnd + quietMs - 40);
        EXPECT_LE(heardAt, greetingEnd + quietMs + 100);
        // The message: silence, then the caller's whole speech.
        std::vector<int16_t> rec;
        ASSERT_TRUE(norvakctl::ReadAudioFile(message, &rec, nullptr));
        norvakctl::SpeechLikeGenerator voice(-18.0, 9);
        const auto said = voice.Take(1500 * 8);
        EXPECT_NE(std::search(rec.begin(), rec.end(), said.begin(), said.end()), rec.end())
            << "the caller's speech is not whole in the message";
    }
}

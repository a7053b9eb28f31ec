// The answering logic against the scriptable test control: the version
// report, the start and stop buttons, and every step of an incoming call.
#include "FormFixture.h"

#include <QLabel>
#include <QLineEdit>
#include "mainwindow/LogMemo.h"
#include <QPushButton>

#include <cstdio>

using norvak::Ev;
using norvak::Op;
using CallList = std::vector<std::string>;

namespace {

// These are functions because the program's directory can be asked for only once an application
// object exists, which is not yet so when constants are initialized.
QString Greeting() { return ProgramDirectory() + QStringLiteral("Fraseatendimento.wav"); }
QString Message() { return ProgramDirectory() + QStringLiteral("gravacao.wav"); }
std::string Quoted(const QString& s) { return '"' + s.toStdString() + '"'; }

// A reply with a status that first writes text into the buffer whose handle
// stands at rgvarg[handleAt]; the text may depend on the other arguments.
TestReply WritesBuffer(SHORT status, UINT handleAt, std::function<std::string(const DISPPARAMS&)> text)
{
    TestReply reply = TestReply::Status(status);
    // The lambda owns copies of the position and the text function, since the reply is used long
    // after this function returns. Arguments arrive last first: the buffer of GetVersion(buf,
    // kind) is at 1, that of GetErrorMessage(status, buf) at 0.
    reply.action = [handleAt, text](const DISPPARAMS& params) {
        CoWriteTextBuffer(params.rgvarg[handleAt].lVal, text(params));
    };
    return reply;
}

struct Scripted {
    Op op;
    SHORT status;
};

struct Event {
    Ev event;
    std::vector<LONG> args;
};

} // namespace

// Drives the form through its buttons and the control's events, then compares the whole log, the
// whole call list and the boxes. Replies scripted on the control outlast Forget(), so a test that
// loops over cases has to set them back itself.
class AnsweringTest : public FormTest {
protected:
    void SetUp() override
    {
        FormTest::SetUp();
        // Creating the window already runs the version report; its lines and calls are dropped so
        // that a test starts with empty records.
        Forget();
    }
    void Run(const std::vector<Event>& events)
    {
        for (const Event& e : events)
            Fire(e.event, e.args);
    }
    void Press(QPushButton* button) { button->click(); }
    void ScriptAll(std::initializer_list<Scripted> scripts)
    {
        for (const Scripted& s : scripts)
            ScriptStatus(s.op, s.status);
    }
    MessageBoxRequest ConversionBox(const QString& text) const
    {
        // The box for a field whose text is not an integer: the text stands in it unchanged,
        // blanks included, under the application's title.
        return {QStringLiteral("'%1' is not a valid integer value.").arg(text), Application->Title(),
                MB_OK | MB_ICONERROR};
    }
    void ExpectBoxes(const std::vector<MessageBoxRequest>& expected)
    {
        // A wrong count leaves this function before the loop could index past the shorter list;
        // the calling test itself goes on.
        ASSERT_EQ(boxes.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(boxes[i].text, expected[i].text);
            EXPECT_EQ(boxes[i].caption, expected[i].caption);
            EXPECT_EQ(boxes[i].flags, expected[i].flags);
        }
    }
};

// ---------------------------------------------------------------------------
// Version report

TEST_F(AnsweringTest, VersionReportWritesBothVersionsFromOneBuffer)
{
    // rgvarg[0] is the second declared argument, the kind of version: 0 asks for the DLL and 1 for
    // the OCX.
    Script(Op::GetVersion, WritesBuffer(0, 1, [](const DISPPARAMS& p) {
               return p.rgvarg[0].iVal == 0 ? std::string("DLL 4.1") : std::string("OCX 4.2");
           }));
    Form1->FormCreate(Form1);
    EXPECT_EQ(Log(), QStringList({"Versão DLL ->- DLL 4.1", "Versão OCX -> OCX 4.2"}));
    EXPECT_EQ(Calls(), CallList({"GetVersion(buf, 0)", "GetVersion(buf, 1)"}));
    // args[1] is the buffer's handle, so equal values show that both queries used one buffer.
    EXPECT_EQ(Control().Invokes()[0].args[1].value, Control().Invokes()[1].args[1].value);
}

TEST_F(AnsweringTest, VersionReportAsksTheSecondKindWhateverTheFirstGave)
{
    // The first status decides only its own line: even after a failure the second version is asked
    // for, and a failure of the second leaves the first line as it was.
    const struct {
        SHORT first, second;
        QStringList lines;
    } cases[] = {
        {1, 0, {"Versão DLL -> Falha", "Versão OCX -> 4.2"}},
        {0, -3, {"Versão DLL ->- 4.2", "Versão OCX -> Falha"}},
        {7, 7, {"Versão DLL -> Falha", "Versão OCX -> Falha"}},
    };
    for (const auto& c : cases) {
        Forget();
        const auto version = [](SHORT status) {
            return WritesBuffer(status, 1, [](const DISPPARAMS&) { return std::string("4.2"); });
        };
        Script(Op::GetVersion, version(c.first));
        // The first line stands between the two queries: the second answer follows it.
        const auto next = QObject::connect(Form1->memStatus, &TLogMemo::textChanged,
                                           [&] { Script(Op::GetVersion, version(c.second)); });
        Form1->FormCreate(Form1);
        // The connection refers to this pass's case and local lambda, so it must end before they
        // do and before the next pass empties the log.
        QObject::disconnect(next);
        EXPECT_EQ(Log(), c.lines);
        EXPECT_EQ(Calls(), CallList({"GetVersion(buf, 0)", "GetVersion(buf, 1)"}));
    }
}

TEST_F(AnsweringTest, VersionTextWithoutZeroByteIsShownWhole)
{
    // The reply offers 300 characters and 256 are shown, so the text has to end at the buffer's
    // size when no zero byte ends it.
    Script(Op::GetVersion, WritesBuffer(0, 1, [](const DISPPARAMS&) { return std::string(300, 'v'); }));
    Form1->FormCreate(Form1);
    EXPECT_EQ(Log(), QStringList({"Versão DLL ->- " + QString(256, 'v'), "Versão OCX -> " + QString(256, 'v')}));
}

TEST_F(AnsweringTest, VersionReportThatRaisesIsReportedAndStopsThere)
{
    Script(Op::GetVersion, TestReply::Raises(u"Versão indisponível", E_FAIL));
    // The first query raises before a line is written, so the log stays empty. Guard turns the
    // exception into a box, which adds a full stop to its text.
    Application->Guard([] { Form1->FormCreate(Form1); }); // as the window's creation runs it
    EXPECT_TRUE(Log().isEmpty());
    ExpectBoxes({{"Versão indisponível.", Application->Title(), MB_OK | MB_ICONERROR}});
}

// ---------------------------------------------------------------------------
// Start and stop

namespace {

// Both calls of a port come before those of the next: ports 1 to 2 give threshold 1, progress 1,
// threshold 2, progress 2. The default -30 is the threshold the form holds when a test does not
// change it.
CallList PreparedPorts(int first, int last, int threshold = -30)
{
    CallList calls;
    for (int p = first; p <= last; ++p) {
        calls.push_back("SetSilenceThreshold(" + std::to_string(p) + ", " + std::to_string(threshold) + ")");
        calls.push_back("CreateCallProgress(" + std::to_string(p) + ", \"cp_default.cfg\")");
    }
    return calls;
}

CallList ReleasedPorts(int last)
{
    CallList calls;
    for (int p = 1; p <= last; ++p) {
        // Release runs from port 1 upwards, with call progress destroyed before silence detection
        // is switched off on the same port.
        calls.push_back("DestroyCallProgress(" + std::to_string(p) + ")");
        calls.push_back("DisableSilenceDetection(" + std::to_string(p) + ")");
    }
    return calls;
}

CallList operator+(CallList a, const CallList& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The error text is asked for even when the start succeeds, with status 0, and the ports are
// counted before the boards.
const CallList kStartUpToCounts{"DriverEnabled", "StartLibrary()", "GetErrorMessage(0, buf)", "GetPortsCount()",
                             "GetCardsCount()"};

} // namespace

TEST_F(AnsweringTest, StartCountsBoardsAndPortsAndPreparesEveryPort)
{
    // The flag starts at 1 so that the 0 expected at the end proves the press cleared it.
    RecordStopRequested = 1;
    ScriptAll({{Op::GetPortsCount, 8}, {Op::GetCardsCount, 2}});
    Press(Form1->cmdIniciaNorvak);
    EXPECT_EQ(Log(), QStringList({"Norvak Inicializada com Sucesso"}));
    EXPECT_EQ(Calls(), kStartUpToCounts + PreparedPorts(1, 8));
    EXPECT_EQ(Form1->lblStatus->text(), "Número Total de Placas: 2");
    EXPECT_EQ(Form1->lblStatus1->text(), "Número Total de Portas: 8");
    // The label has to be resized after its text changes, or a longer count would be cut off.
    EXPECT_EQ(Form1->lblStatus1->size(), Form1->lblStatus1->sizeHint());
    EXPECT_EQ(PortCount, 8);
    EXPECT_EQ(CardCount, 2);
    EXPECT_EQ(RecordStopRequested, 0);
}

TEST_F(AnsweringTest, StartWhileTheLibraryRunsOnlySaysSo)
{
    RecordStopRequested = 1;
    ScriptDriverEnabled(true);
    Press(Form1->cmdIniciaNorvak);
    EXPECT_EQ(Log(), QStringList({"Driver ja inicializado"}));
    EXPECT_EQ(Calls(), CallList({"DriverEnabled"}));
    // The flag is cleared even on the early way out, when the library already runs.
    EXPECT_EQ(RecordStopRequested, 0);
}

TEST_F(AnsweringTest, FailedStartWritesTheControlsTextAndAFurtherPressStartsAgain)
{
    Script(Op::StartLibrary, TestReply::Status(-5));
    // Here the buffer is at rgvarg[0] and the status at rgvarg[1]; putting the status into the
    // text shows that the failed start's own code was passed on.
    Script(Op::GetErrorMessage, WritesBuffer(0, 0, [](const DISPPARAMS& p) {
               return "Placa ausente (" + std::to_string(p.rgvarg[1].iVal) + ")";
           }));
    Press(Form1->cmdIniciaNorvak);
    EXPECT_EQ(Log(), QStringList({"Erro ao inicializar a Norvak. Erro -> Placa ausente (-5)"}));
    EXPECT_EQ(Calls(), CallList({"DriverEnabled", "StartLibrary()", "GetErrorMessage(-5, buf)"}));
    EXPECT_EQ(Control().Invokes()[2].args[0].vt, VT_I4);
    // The label still holds its 24 blanks: a failed start does not reach the counts.
    EXPECT_EQ(Form1->lblStatus->text(), QString(24, ' '));
    EXPECT_EQ(PortCount, 0);
    EXPECT_STREQ(ErrorText, "Placa ausente (-5)");

    Forget();
    ScriptAll({{Op::StartLibrary, 0}, {Op::GetPortsCount, 1}, {Op::GetCardsCount, 1}});
    Press(Form1->cmdIniciaNorvak);
    EXPECT_EQ(Log(), QStringList({"Norvak Inicializada com Sucesso"}));
    EXPECT_EQ(Calls(), kStartUpToCounts + PreparedPorts(1, 1));
}

TEST_F(AnsweringTest, StartStopAndStartAgainKeepsTheLabelsAndPreparesThePortsAgain)
{
    ScriptAll({{Op::GetPortsCount, 3}, {Op::GetCardsCount, 1}});
    Press(Form1->cmdIniciaNorvak);
    Forget();
    ScriptDriverEnabled(true);
    Press(Form1->cmdFinalizaNorvak);
    EXPECT_EQ(Log(), QStringList({"Norvak finalizada com sucesso"}));
    // The ports released are those counted at the last start, three here; the stop does not ask
    // the control for the count again.
    EXPECT_EQ(Calls(), CallList({"DriverEnabled"}) + ReleasedPorts(3) + CallList({"ShutdownLibrary()"}));
    EXPECT_EQ(Form1->lblStatus->text(), "Número Total de Placas: 1");
    EXPECT_EQ(Form1->lblStatus1->text(), "Número Total de Portas: 3");

    // A failed start changes none of the last start's values.
    Forget();
    ScriptDriverEnabled(false);
    // The sevens are bait: they would appear in the counts or labels if a failed start still read
    // them.
    ScriptAll({{Op::StartLibrary, 9}, {Op::GetPortsCount, 7}, {Op::GetCardsCount, 7}});
    Press(Form1->cmdIniciaNorvak);
    EXPECT_EQ(Calls(), CallList({"DriverEnabled", "StartLibrary()", "GetErrorMessage(9, buf)"}));
    EXPECT_EQ(PortCount, 3);
    EXPECT_EQ(CardCount, 1);
    EXPECT_EQ(Form1->lblStatus->text(), "Número Total de Placas: 1");
    EXPECT_EQ(Form1->lblStatus1->text(), "Número Total de Portas: 3");

    Forget();
    // The count falls from 3 to 2, so a port list left over from the earlier start would show as a
    // third pair of calls.
    ScriptAll({{Op::StartLibrary, 0}, {Op::GetPortsCount, 2}, {Op::GetCardsCount, 2}});
    Press(Form1->cmdIniciaNorvak);
    EXPECT_EQ(Calls(), kStartUpToCounts + PreparedPorts(1, 2));
    EXPECT_EQ(Form1->lblStatus1->text(), "Número Total de Portas: 2");
}

TEST_F(AnsweringTest, NoPortIsPreparedOrReleasedWhenTheCountIsZeroOrBelow)
{
    Form1->txtLimiar->setText("não é limiar"); // read only for a port to prepare
    // A count of -2 is shown in the label as it came, yet it prepares no port at the start and
    // releases none at the stop.
    for (SHORT ports : {SHORT(0), SHORT(-2)}) {
        Forget();
        ScriptDriverEnabled(false);
        ScriptStatus(Op::GetPortsCount, ports);
        Press(Form1->cmdIniciaNorvak);
        EXPECT_EQ(Calls(), kStartUpToCounts) << ports;
        EXPECT_TRUE(boxes.empty()) << ports;
        EXPECT_EQ(Form1->lblStatus1->text(), "Número Total de Portas: " + QString::number(ports));
        Forget();
        ScriptDriverEnabled(true);
        Press(Form1->cmdFinalizaNorvak);
        EXPECT_EQ(Calls(), CallList({"DriverEnabled", "ShutdownLibrary()"})) << ports;
    }
}

TEST_F(AnsweringTest, CallProgressFailureIsLoggedWithItsPortAndTheNextPortsArePrepared)
{
    const struct {
        SHORT status;
        const char* line;
    } cases[] = {{5, "Erro ao executar Supervisão de Linha CreateCallProgress.Ret.:5"},
                 {-1, "Erro ao executar Supervisão de Linha CreateCallProgress.Ret.:-1"}};
    for (const auto& c : cases) {
        Forget();
        ScriptDriverEnabled(false);
        ScriptAll({{Op::GetPortsCount, 5}, {Op::CreateCallProgress, 0}});
        // Each port's threshold comes first: it tells how that port's call progress answers.
        TestReply threshold = TestReply::Status(0);
        // The threshold call comes just before CreateCallProgress for the same port, so it can
        // choose that call's status. rgvarg[1] is the port: port 3 gets the failure, and ports 4
        // and 5 get 0 again.
        threshold.action = [this, &c](const DISPPARAMS& p) {
            ScriptStatus(Op::CreateCallProgress, p.rgvarg[1].iVal == 3 ? c.status : 0);
        };
        Script(Op::SetSilenceThreshold, threshold);
        Press(Form1->cmdIniciaNorvak);
        EXPECT_EQ(Log(), QStringList({"Norvak Inicializada com Sucesso", PortLine(3, c.line)}));
        EXPECT_EQ(Calls(), kStartUpToCounts + PreparedPorts(1, 5));
    }
}

TEST_F(AnsweringTest, ThresholdOutside16BitsArrivesAsItsLowBits)
{
    ScriptStatus(Op::GetPortsCount, 2);
    Form1->txtLimiar->setText("40000");
    Press(Form1->cmdIniciaNorvak);
    // 40000 does not fit a signed 16-bit argument; its low bits read as 40000 - 65536 = -25536,
    // and no error is raised.
    EXPECT_EQ(Calls(), kStartUpToCounts + PreparedPorts(1, 2, 40000 - 65536));
}

TEST_F(AnsweringTest, ThresholdIsReadAnewForEveryPort)
{
    ScriptStatus(Op::GetPortsCount, 3);
    // Each port's threshold call changes the field; the next port reads the new text.
    TestReply threshold = TestReply::Status(0);
    threshold.action = [](const DISPPARAMS& p) { Form1->txtLimiar->setText(QString::number(-10 * p.rgvarg[1].iVal)); };
    Script(Op::SetSilenceThreshold, threshold);
    Press(Form1->cmdIniciaNorvak);
    // Port 1 reads the initial -30 and its call writes -10 into the field; port 2 reads -10 and
    // writes -20, which port 3 reads. A value read once before the loop would give -30 three
    // times.
    EXPECT_EQ(Calls(), kStartUpToCounts + PreparedPorts(1, 1) + PreparedPorts(2, 2, -10) + PreparedPorts(3, 3, -20));
}

TEST_F(AnsweringTest, StopWritesOneLineForTheShutdownStatus)
{
    const struct {
        SHORT status;
        const char* line;
    } cases[] = {{0, "Norvak finalizada com sucesso"}, {3, "Erro na finalização. Recomenda-se reiniciar o micro"}};
    for (const auto& c : cases) {
        Forget();
        ScriptDriverEnabled(true);
        ScriptStatus(Op::ShutdownLibrary, c.status);
        Press(Form1->cmdFinalizaNorvak);
        EXPECT_EQ(Log(), QStringList({c.line}));
    }
}

TEST_F(AnsweringTest, StopWhileTheLibraryIsStoppedDoesNothing)
{
    Press(Form1->cmdFinalizaNorvak);
    EXPECT_TRUE(Log().isEmpty());
    // The stop asks whether the driver runs and ends there, with neither a shutdown call nor a log
    // line.
    EXPECT_EQ(Calls(), CallList({"DriverEnabled"}));
}

TEST_F(AnsweringTest, ThresholdThatIsNoIntegerFailsAtPortOneAndLeavesTheLibraryStarted)
{
    // Blanks on either side, a lone sign, a fraction and hexadecimal are all refused, as is
    // 2147483648, one more than a 32-bit integer holds.
    for (const char* text : {"", "abc", "-30 ", " -30", "1.5", "2147483648", "+", "0x10"}) {
        Forget();
        boxes.clear();
        ScriptDriverEnabled(false);
        ScriptAll({{Op::GetPortsCount, 4}, {Op::GetCardsCount, 1}});
        Form1->txtLimiar->setText(text);
        Press(Form1->cmdIniciaNorvak);
        EXPECT_EQ(Log(), QStringList({"Norvak Inicializada com Sucesso"})) << text;
        EXPECT_EQ(Calls(), kStartUpToCounts) << text;
        ExpectBoxes({ConversionBox(text)});
        // The counts and labels are set before the first port's threshold is read, so they stand
        // although no port was prepared.
        EXPECT_EQ(PortCount, 4);
        EXPECT_EQ(Form1->lblStatus1->text(), "Número Total de Portas: 4");
    }
    Forget();
    ScriptDriverEnabled(true);
    // The failure did not undo the start: with the driver reported as running, a further press
    // says so and shows no box.
    Press(Form1->cmdIniciaNorvak);
    EXPECT_EQ(Log(), QStringList({"Driver ja inicializado"}));
}

// ---------------------------------------------------------------------------
// A whole call, for each way it ends

namespace {

// One call from ring to end: replies set before it, the events in order, and the log lines and
// control calls they must produce. The lines are kept without their port prefix, which the test
// adds for port 2.
struct WholeCall {
    const char* name;
    std::vector<Scripted> scripts;
    std::vector<Event> events;
    QStringList lines;
    CallList calls;
};

const QString kAnswered = "Atendeu a chamada...";
const QString kPlaying = "AfterPickup -> Reproduzindo mensagem ";
const QString kSupervision = "OnPlayStop -> Habilitou supervisão de linha com sucesso";
const QString kRecording = "OnPlayStop -> Gravando Mensagem em ";

// The ring makes the first call and the end of the pickup makes the other two; the greeting is
// then playing.
CallList Answered() { return {"Pickup(2, 1000)", "EnableCallProgress(2, 4)", "PlayFile(2, " + Quoted(Greeting()) + ", \"\", 0)"}; }
CallList Recorded()
{
    // What the end of the greeting asks for, in order. Silence detection is switched off before it
    // is set with the new time, and the recording comes last.
    return {"Operation24(2, 0)", "EnableInputBuffer(2, 1)", "EnableCallProgress(2, 1)", "DisableSilenceDetection(2)",
            "EnableSilenceDetection(2, 3000, 100)", "RecordFile(2, " + Quoted(Message()) + ", \"\")"};
}

std::vector<WholeCall> WholeCalls()
{
    const Event ring{Ev::OnRingDetected, {2}}, pickedUp{Ev::OnAfterPickup, {2}}, greeted{Ev::OnPlayStop, {2, 0}};
    const Event recordStop{Ev::OnRecordStop, {2, 0}}, busy{Ev::OnBusyDetected, {2}};
    const Event silence{Ev::OnSilenceDetected, {2, 1}};
    // With the maximum at 10 seconds, the event at 9 does nothing and the one at 10 stops the
    // recording. After a requested stop the line is hung up by OnRecordStop, whereas silence hangs
    // up at once without StopRecordFile. IsRecording answers -1 in one row and still counts as
    // yes.
    return {
        {"maximum time", {},
         {ring, pickedUp, greeted, {Ev::OnRecording, {2, 9}}, {Ev::OnRecording, {2, 10}}, recordStop},
         {kAnswered, kPlaying + Greeting(), kSupervision, kRecording + Message(),
          "OnRecording -> Parou gravação, esperando OnRecordStop", "OnRecording -> Parando a gravacao por tempo maximo",
          "OnRecordStop -> InputBuffer desabilitado com sucesso", "OnRecordStop -> Desligou..."},
         Answered() + Recorded() + CallList({"StopRecordFile(2)", "DisableInputBuffer(2)", "Hangup(2)"})},
        {"busy during the greeting", {{Op::IsPlaying, 1}},
         {ring, pickedUp, busy},
         {kAnswered, kPlaying + Greeting(), "OnBusyDetected -> Ocupado...Parando a frase...",
          "OnBusyDetected -> Desligou..."},
         Answered() + CallList({"IsPlaying(2)", "StopPlayFile(2)", "Hangup(2)"})},
        {"busy during the recording", {{Op::IsPlaying, 0}, {Op::IsRecording, -1}},
         {ring, pickedUp, greeted, {Ev::OnRecording, {2, 3}}, busy, recordStop},
         {kAnswered, kPlaying + Greeting(), kSupervision, kRecording + Message(),
          "OnBusyDetected -> Ocupado...Parando a gravacao...", "OnRecordStop -> InputBuffer desabilitado com sucesso",
          "OnRecordStop -> Desligou..."},
         Answered() + Recorded()
             + CallList({"IsPlaying(2)", "IsRecording(2)", "StopRecordFile(2)", "DisableInputBuffer(2)", "Hangup(2)"})},
        {"silence", {},
         {ring, pickedUp, greeted, {Ev::OnRecording, {2, 4}}, silence},
         {kAnswered, kPlaying + Greeting(), kSupervision, kRecording + Message(), "Silencio", "Desligou..."},
         Answered() + Recorded() + CallList({"Hangup(2)"})},
        {"greeting not playable", {{Op::PlayFile, 2}},
         {ring, pickedUp},
         {kAnswered, "AfterPickup -> Arquivo " + Greeting() + " não encontrado...", "AfterPickup -> Desligou..."},
         Answered() + CallList({"Hangup(2)"})},
        {"recording not started, then silence", {{Op::RecordFile, 9}},
         {ring, pickedUp, greeted, silence},
         {kAnswered, kPlaying + Greeting(), kSupervision, "Erro ao gravar recado", "Silencio", "Desligou..."},
         Answered() + Recorded() + CallList({"Hangup(2)"})},
    };
}

} // namespace

TEST_F(AnsweringTest, WholeCallForEachEnding)
{
    for (const WholeCall& c : WholeCalls()) {
        SCOPED_TRACE(c.name);
        Forget();
        for (const Scripted& s : c.scripts)
            ScriptStatus(s.op, s.status);
        Form1->txtPorta->setText("não é porta"); // never read
        Run(c.events);
        EXPECT_EQ(Log(), PortLines(2, c.lines));
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_TRUE(boxes.empty());
        // Sets this call's replies back to 0, since a leftover such as IsPlaying = 1 would change
        // how the next call ends.
        for (const Scripted& s : c.scripts)
            ScriptStatus(s.op, 0);
    }
}

// ---------------------------------------------------------------------------
// Single handlers

TEST_F(AnsweringTest, StatusesAreJoinedToTheirTextsWithTheirSign)
{
    // These failures are logged but do not end the handler: after a failed EnableCallProgress the
    // greeting still plays, and after a failed EnableInputBuffer the recording still starts.
    // -32768 is the lowest status a SHORT can carry.
    const struct {
        Op op;
        SHORT status;
        Event event;
        QStringList lines;
    } cases[] = {
        {Op::EnableCallProgress, -1, {Ev::OnAfterPickup, {2}},
         {"AfterPickup -> Erro ao habilitar CallProgress ALL.Ret.:-1", kPlaying + Greeting()}},
        {Op::EnableInputBuffer, -7, {Ev::OnPlayStop, {2, 0}},
         {"OnPlayStop -> Erro ao habilitar InputBuffer.nRet.:-7", kSupervision, kRecording + Message()}},
        {Op::EnableCallProgress, 12, {Ev::OnPlayStop, {2, 0}},
         {"OnPlayStop -> Erro ao habilitar supervisão de linha.nRet.:12", kRecording + Message()}},
        {Op::StopRecordFile, 3, {Ev::OnRecording, {2, 10}},
         {"OnRecording -> Erro ao parar gravação.Ret.:3", "OnRecording -> Parando a gravacao por tempo maximo"}},
        {Op::StopRecordFile, -32768, {Ev::OnRecording, {2, 10}},
         {"OnRecording -> Erro ao parar gravação.Ret.:-32768", "OnRecording -> Parando a gravacao por tempo maximo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(norvak::Info(c.op).name);
        Forget();
        // OnRecording stops a recording only while this flag is 0, so a case that requested a stop
        // would silence the one after it.
        RecordStopRequested = 0;
        ScriptStatus(c.op, c.status);
        Fire(c.event.event, c.event.args);
        EXPECT_EQ(Log(), PortLines(2, c.lines));
        ScriptStatus(c.op, 0);
    }
    EXPECT_EQ(RecordStopRequested, 1); // a failed stop by time stays requested
}

TEST_F(AnsweringTest, RecordStopChoosesTheLineByTheInputBufferStatusAndHangsUp)
{
    // Two codes have lines of their own and other nonzero codes share one. -1104 falls among
    // those, so the sign counts.
    const struct {
        SHORT status;
        const char* line;
    } cases[] = {
        {0, "OnRecordStop -> InputBuffer desabilitado com sucesso"},
        {1104, "OnRecordStop -> DisableInputBuffer -> Driver desabilitado"},
        {1106, "OnRecordStop -> DisableInputBuffer -> Parâmetro porta fora do intervalo permitido, excedendo o "
               "número de portas instaladas"},
        {7, "OnRecordStop -> Gerou excessao no DisableInputBuffer"},
        {-1104, "OnRecordStop -> Gerou excessao no DisableInputBuffer"},
    };
    for (const auto& c : cases) {
        Forget();
        RecordStopRequested = 1;
        ScriptStatus(Op::DisableInputBuffer, c.status);
        // The event's second argument is 3 here and 0 in the whole calls, with the same outcome:
        // the line is hung up either way.
        Fire(Ev::OnRecordStop, {5, 3});
        EXPECT_EQ(Log(), PortLines(5, {c.line, "OnRecordStop -> Desligou..."})) << c.status;
        EXPECT_EQ(Calls(), CallList({"DisableInputBuffer(5)", "Hangup(5)"}));
        // The end of a recording leaves the flag set; clearing it is left to the end of a greeting
        // and to the start button.
        EXPECT_EQ(RecordStopRequested, 1);
    }
}

TEST_F(AnsweringTest, RecordingStopsOnceWhenTheElapsedTimeReachesTheMaximum)
{
    // The elapsed time is compared with "at least": 10 stops at a maximum of 10, and 0 stops at
    // -5. In {9, 10, 11, 12} the event at index 1 stops and the later ones find the flag set.
    // 2147483646 stays one below the largest maximum.
    const struct {
        const char* maximum;
        std::vector<LONG> elapsed;
        int stoppedAt; // index of the event that stops, -1 for none
    } cases[] = {
        {"10", {9}, -1},          {"10", {10}, 0},  {"10", {9, 10, 11, 12}, 1}, {"10", {11}, 0},
        {"0", {0}, 0},            {"-5", {0}, 0},   {"+7", {6, 7}, 1},          {"2147483647", {2147483646}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximum);
        Forget();
        RecordStopRequested = 0;
        Form1->txtTempoGravacao->setText(c.maximum);
        CallList expected;
        for (std::size_t i = 0; i < c.elapsed.size(); ++i) {
            Fire(Ev::OnRecording, {4, c.elapsed[i]});
            if (static_cast<int>(i) == c.stoppedAt)
                expected.push_back("StopRecordFile(4)");
        }
        EXPECT_EQ(Calls(), expected);
        EXPECT_EQ(RecordStopRequested, c.stoppedAt >= 0 ? 1 : 0);
        // A stop writes two lines, the result of StopRecordFile and the reason; without a stop
        // nothing is written.
        EXPECT_EQ(Log().size(), c.stoppedAt >= 0 ? 2 : 0);
    }
}

TEST_F(AnsweringTest, OneStopRequestHoldsEveryPortUntilAGreetingEndsOrTheStartIsPressed)
{
    Run({{Ev::OnPlayStop, {1, 0}}, {Ev::OnPlayStop, {2, 0}}});
    Forget();
    // The flag is shared by the ports: port 1 sets it at 10 seconds, so port 2 is not stopped at
    // 50, nor at 500 after port 1 has hung up.
    Run({{Ev::OnRecording, {1, 10}}, {Ev::OnRecording, {2, 50}}, {Ev::OnRecordStop, {1, 0}},
         {Ev::OnRecording, {2, 500}}});
    EXPECT_EQ(Calls(), CallList({"StopRecordFile(1)", "DisableInputBuffer(1)", "Hangup(1)"}));
    EXPECT_EQ(RecordStopRequested, 1);

    Forget();
    ScriptStatus(Op::IsRecording, 1);
    // The busy handler asks the control whether it is recording and does not look at the flag.
    Run({{Ev::OnBusyDetected, {2}}}); // a busy line still ends it
    EXPECT_EQ(Calls(), CallList({"IsPlaying(2)", "IsRecording(2)", "StopRecordFile(2)"}));

    Forget();
    // The greeting that ends on port 3 clears the flag for the other ports too, so port 2, long
    // past the maximum, is stopped at its next event.
    Run({{Ev::OnPlayStop, {3, 0}}, {Ev::OnRecording, {2, 600}}});
    EXPECT_EQ(Calls().back(), "StopRecordFile(2)");

    // Here the driver already runs, so the press prepares nothing, but it does clear the flag.
    ScriptDriverEnabled(true);
    Press(Form1->cmdIniciaNorvak);
    EXPECT_EQ(RecordStopRequested, 0);
    Forget();
    Run({{Ev::OnRecording, {1, 11}}});
    EXPECT_EQ(Calls(), CallList({"StopRecordFile(1)"}));
}

TEST_F(AnsweringTest, EventsThatAskForNothingDoNothing)
{
    // Only 0 as a stop reason starts a recording and only 1 as a silence value hangs up; their
    // neighbours do nothing. A busy line always costs the two questions, and nothing follows when
    // both answer 0.
    const struct {
        Event event;
        CallList calls;
    } cases[] = {
        {{Ev::OnPlayStop, {2, 1}}, {}},
        {{Ev::OnPlayStop, {2, -1}}, {}},
        {{Ev::OnSilenceDetected, {2, 0}}, {}},
        {{Ev::OnSilenceDetected, {2, 2}}, {}},
        {{Ev::OnBusyDetected, {2}}, {"IsPlaying(2)", "IsRecording(2)"}},
        {{Ev::OnRecording, {2, 9}}, {}},
        {{Ev::OnRecording, {2, 99}}, {}}, // the stop was already requested
    };
    // The flag is set beforehand so that 99 seconds, well over the maximum, leads to no second
    // stop, and so that a handler clearing it by mistake would be noticed.
    RecordStopRequested = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(norvak::Info(c.event.event).name);
        Forget();
        Fire(c.event.event, c.event.args);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_TRUE(Log().isEmpty());
        EXPECT_EQ(RecordStopRequested, 1);
    }
}

TEST_F(AnsweringTest, SettingsAreReadAtTheMomentOfUse)
{
    Form1->txtTempoSilencio->setText("5000");
    Fire(Ev::OnPlayStop, {2, 0});
    // Index 4 is the fifth call made at the end of a greeting, the one that carries the silence
    // time.
    EXPECT_EQ(Calls()[4], "EnableSilenceDetection(2, 5000, 100)");
    Forget();
    // The same 50 seconds arrive twice: below a maximum of 100 nothing happens, and once the field
    // says 40 the recording stops, so the field is read at each event.
    Form1->txtTempoGravacao->setText("100");
    Fire(Ev::OnRecording, {2, 50});
    Form1->txtTempoGravacao->setText("40");
    Fire(Ev::OnRecording, {2, 50});
    EXPECT_EQ(Calls(), CallList({"StopRecordFile(2)"}));
}

TEST_F(AnsweringTest, RingAnswersEveryTimeWhateverPickupReturns)
{
    // Status 4 leads to no error line: both rings are answered and logged in the same way.
    ScriptStatus(Op::Pickup, 4);
    Run({{Ev::OnRingDetected, {3}}, {Ev::OnRingDetected, {3}}});
    EXPECT_EQ(Log(), PortLines(3, {kAnswered, kAnswered}));
    EXPECT_EQ(Calls(), CallList({"Pickup(3, 1000)", "Pickup(3, 1000)"}));
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(AnsweringTest, SilenceTimeThatIsNoIntegerStopsTheEndOfTheGreeting)
{
    RecordStopRequested = 1;
    Form1->txtTempoSilencio->setText("3s");
    Fire(Ev::OnPlayStop, {2, 0});
    EXPECT_EQ(Log(), PortLines(2, {kSupervision}));
    // The silence time is read between DisableSilenceDetection and EnableSilenceDetection, so the
    // list ends after the former and no recording starts. The flag was cleared earlier and stays
    // at 0.
    EXPECT_EQ(Calls(), CallList({"Operation24(2, 0)", "EnableInputBuffer(2, 1)", "EnableCallProgress(2, 1)",
                              "DisableSilenceDetection(2)"}));
    EXPECT_EQ(RecordStopRequested, 0);
    ExpectBoxes({ConversionBox("3s")});
}

TEST_F(AnsweringTest, RecordingTimeThatIsNoIntegerFailsAtEveryRecordingEvent)
{
    Form1->txtTempoGravacao->setText("");
    for (int requested : {0, 1}) { // read before the flag is looked at
        SCOPED_TRACE(requested);
        boxes.clear();
        RecordStopRequested = requested;
        Run({{Ev::OnRecording, {2, 50}}, {Ev::OnRecording, {2, 51}}});
        EXPECT_TRUE(Calls().empty());
        // Nothing is stopped and the flag keeps its value, because the conversion fails before
        // either is dealt with; each event brings its own box.
        EXPECT_EQ(RecordStopRequested, requested);
        ExpectBoxes({ConversionBox(""), ConversionBox("")});
    }
}

TEST_F(AnsweringTest, GuardedHandlersShowTheirOwnBoxAndKeepWhatWasDone)
{
    // These two handlers catch the error themselves: the box has their fixed text, the caption
    // "Except" and no icon, and the raised text "Falhou" does not appear. The failing call is
    // still in the record, because the control notes it before it fails.
    const struct {
        Op raising;
        Event event;
        const char* text;
        CallList calls;
    } cases[] = {
        {Op::Pickup, {Ev::OnRingDetected, {2}}, "Erro ao Atender chamada", {"Pickup(2, 1000)"}},
        {Op::EnableCallProgress, {Ev::OnAfterPickup, {2}}, "Erro em AfterPickup", {"EnableCallProgress(2, 4)"}},
        {Op::PlayFile, {Ev::OnAfterPickup, {2}}, "Erro em AfterPickup",
         {"EnableCallProgress(2, 4)", "PlayFile(2, " + Quoted(Greeting()) + ", \"\", 0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Forget();
        boxes.clear();
        Script(c.raising, TestReply::Raises(u"Falhou", E_FAIL));
        Fire(c.event.event, c.event.args);
        ExpectBoxes({{c.text, "Except", MB_OK}});
        EXPECT_TRUE(Log().isEmpty());
        EXPECT_EQ(Calls(), c.calls);
        ScriptStatus(c.raising, 0);
    }
}

TEST_F(AnsweringTest, OtherHandlersEndWhereACallFailsAndKeepWhatWasDone)
{
    // The actions are named variables because the table below holds references to them;
    // temporaries would be gone before the loop runs.
    const std::function<void()> greetingEnds = [this] { Fire(Ev::OnPlayStop, {2, 0}); };
    const std::function<void()> recording = [this] { Fire(Ev::OnRecording, {2, 10}); };
    const std::function<void()> recordStops = [this] { Fire(Ev::OnRecordStop, {2, 0}); };
    const std::function<void()> busy = [this] { Fire(Ev::OnBusyDetected, {2}); };
    const std::function<void()> silence = [this] { Fire(Ev::OnSilenceDetected, {2, 1}); };
    const std::function<void()> start = [this] { Press(Form1->cmdIniciaNorvak); };
    const QStringList supervision = PortLines(2, {kSupervision});
    const CallList greetingEndCalls = Recorded();
    // The first n calls of a greeting's end. The failing call is itself recorded, so a failure at
    // the third call expects upTo(3).
    const auto upTo = [&](std::size_t n) { return CallList(greetingEndCalls.begin(), greetingEndCalls.begin() + n); };
    // The flag's values show when it changes. At a greeting's end it is still 1 if the second call
    // fails and 0 if the third does, so it is cleared between them. Before StopRecordFile it is
    // set first, and so stays 1 when that call fails.
    const struct {
        Op failing;
        std::vector<Scripted> scripts;
        const std::function<void()>& act;
        int flagBefore, flagAfter;
        QStringList lines;
        CallList calls;
    } cases[] = {
        {Op::Operation24, {}, greetingEnds, 1, 1, {}, upTo(1)},
        {Op::EnableInputBuffer, {}, greetingEnds, 1, 1, {}, upTo(2)},
        {Op::EnableCallProgress, {}, greetingEnds, 1, 0, {}, upTo(3)},
        {Op::DisableSilenceDetection, {}, greetingEnds, 1, 0, supervision, upTo(4)},
        {Op::EnableSilenceDetection, {}, greetingEnds, 1, 0, supervision, upTo(5)},
        {Op::RecordFile, {}, greetingEnds, 1, 0, supervision, upTo(6)},
        {Op::StopRecordFile, {}, recording, 0, 1, {}, {"StopRecordFile(2)"}},
        {Op::DisableInputBuffer, {}, recordStops, 0, 0, {}, {"DisableInputBuffer(2)"}},
        {Op::Hangup, {}, recordStops, 0, 0, PortLines(2, {"OnRecordStop -> InputBuffer desabilitado com sucesso"}),
         {"DisableInputBuffer(2)", "Hangup(2)"}},
        {Op::StopPlayFile, {{Op::IsPlaying, 1}}, busy, 0, 0, {}, {"IsPlaying(2)", "StopPlayFile(2)"}},
        {Op::Hangup, {{Op::IsPlaying, 1}}, busy, 0, 0, PortLines(2, {"OnBusyDetected -> Ocupado...Parando a frase..."}),
         {"IsPlaying(2)", "StopPlayFile(2)", "Hangup(2)"}},
        {Op::IsRecording, {}, busy, 0, 0, {}, {"IsPlaying(2)", "IsRecording(2)"}},
        {Op::Hangup, {}, silence, 0, 0, PortLines(2, {"Silencio"}), {"Hangup(2)"}},
        {Op::GetPortsCount, {}, start, 1, 0, {"Norvak Inicializada com Sucesso"},
         {"DriverEnabled", "StartLibrary()", "GetErrorMessage(0, buf)", "GetPortsCount()"}},
        {Op::SetSilenceThreshold, {{Op::GetPortsCount, 2}}, start, 1, 0, {"Norvak Inicializada com Sucesso"},
         kStartUpToCounts + CallList({"SetSilenceThreshold(1, -30)"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.calls.back());
        Forget();
        boxes.clear();
        RecordStopRequested = c.flagBefore;
        for (const Scripted& s : c.scripts)
            ScriptStatus(s.op, s.status);
        Script(c.failing, TestReply::Fails(E_FAIL));
        c.act();
        EXPECT_EQ(Log(), c.lines);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(RecordStopRequested, c.flagAfter);
        // Fails gives an error code without a text of its own, so the box shows the system's text
        // for E_FAIL; these handlers leave the report to the application.
        ExpectBoxes({{WithFullStop(OleErrorText(E_FAIL)), Application->Title(), MB_OK | MB_ICONERROR}});
        ScriptStatus(c.failing, 0);
        for (const Scripted& s : c.scripts)
            ScriptStatus(s.op, 0);
    }
}

TEST_F(AnsweringTest, AnEventArrivingWhileABoxIsOpenIsHandledBeforeTheBoxCloses)
{
    Script(Op::Pickup, TestReply::Raises(u"Falhou", E_FAIL));
    // Runs while the first box is open, as an event handled in the box's own loop would. It uses
    // port 4, so its lines cannot be mistaken for those of port 2.
    whileBoxOpen = [this](const MessageBoxRequest&) { Fire(Ev::OnSilenceDetected, {4, 1}); };
    Fire(Ev::OnRingDetected, {2});
    ExpectBoxes({{"Erro ao Atender chamada", "Except", MB_OK}});
    EXPECT_EQ(Log(), PortLines(4, {"Silencio", "Desligou..."}));

    Forget();
    boxes.clear();
    Form1->txtTempoGravacao->setText("x");
    whileBoxOpen = [this](const MessageBoxRequest&) { Fire(Ev::OnRecordStop, {1, 0}); };
    Fire(Ev::OnRecording, {1, 10});
    // One box is expected although two handlers ran: the recording's end is handled inside the
    // box's loop and needs no report.
    ExpectBoxes({ConversionBox("x")});
    EXPECT_EQ(Log(), PortLines(1, {"OnRecordStop -> InputBuffer desabilitado com sucesso", "OnRecordStop -> Desligou..."}));
}

// The maximum recording time is no integer: every OnRecording (one a second)
// fails with the conversion error, also while the report of the previous one
// is open (its loop handles the events).  Over a day of such a call, with the
// user closing each box a minute after it opened, at most one box is open at
// any time, every box is the conversion report, and the handlers run at one
// depth of the stack.
TEST_F(AnsweringTest, ADayOfFailingRecordingEventsOpensOneReportAtATime)
{
    constexpr int kSecondsOfTheCall = 24 * 60 * 60;
    constexpr int kSecondsABoxStaysOpen = 60;
    constexpr std::ptrdiff_t kStackSpreadBytes = 64 * 1024;
    Form1->txtTempoGravacao->setText("10,5");
    int second = 0, open = 0, mostOpen = 0, shown = 0, otherBoxes = 0;
    const char* lowest = nullptr;
    const char* highest = nullptr;
    Application->SetMessageBoxHook([&](const MessageBoxRequest& box) {
        // The address of a local variable stands for the depth of the stack at this box. If
        // reports were nested, the distance between the lowest and the highest address would grow
        // with every box.
        const char here = 0;
        lowest = lowest ? std::min(lowest, &here) : &here;
        highest = highest ? std::max(highest, &here) : &here;
        mostOpen = std::max(mostOpen, ++open);
        ++shown;
        const MessageBoxRequest expected = ConversionBox("10,5");
        if (box.text != expected.text || box.caption != expected.caption || box.flags != expected.flags)
            ++otherBoxes;
        // A minute of events arrives while the box is open; each fails again and must not open
        // another. The second condition ends the last box early when the day is over.
        for (int i = 0; i < kSecondsABoxStaysOpen && second < kSecondsOfTheCall; ++i)
            Fire(Ev::OnRecording, {2, ++second});
        --open;
        return IDOK;
    });
    while (second < kSecondsOfTheCall)
        Fire(Ev::OnRecording, {2, ++second});
    EXPECT_EQ(mostOpen, 1);
    EXPECT_EQ(otherBoxes, 0);
    // Each box uses up 61 events, the one that opened it and 60 while it is open. 86400 / 61 is
    // 1416.4, rounded up to 1417 because the last box is cut short; the sum before the division
    // does this rounding.
    EXPECT_EQ(shown, (kSecondsOfTheCall + kSecondsABoxStaysOpen) / (kSecondsABoxStaysOpen + 1));
    ASSERT_NE(lowest, nullptr);
    EXPECT_LT(highest - lowest, kStackSpreadBytes);
    std::printf("%d OnRecording events, %d report boxes, at most %d open, boxes within %td bytes of stack\n",
                second, shown, mostOpen, highest - lowest);
    // The conversion fails before the handler calls the control or writes a line, so a whole day
    // leaves both records empty.
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(Log().isEmpty());
}

// While the recording-time report is open, other events are still handled;
// a different report raised meanwhile (the silence time on another port) is
// shown once, after the open box closed; repeats of either are not.
TEST_F(AnsweringTest, ADistinctReportRaisedWhileABoxIsOpenFollowsItOnce)
{
    Form1->txtTempoGravacao->setText("x");
    Form1->txtTempoSilencio->setText("3s");
    std::vector<MessageBoxRequest> shown;
    int open = 0, mostOpen = 0;
    Application->SetMessageBoxHook([&](const MessageBoxRequest& box) {
        mostOpen = std::max(mostOpen, ++open);
        shown.push_back(box);
        // Events are fired from the first box alone. Those at 11 and 12 seconds repeat the open
        // report and are dropped; port 3 raises a new one, which waits; port 4 repeats the waiting
        // one and is dropped too.
        if (shown.size() == 1) {
            Fire(Ev::OnRecording, {1, 11});
            Fire(Ev::OnPlayStop, {3, 0});
            Fire(Ev::OnRecording, {1, 12});
            Fire(Ev::OnRecordStop, {2, 0});
            Fire(Ev::OnPlayStop, {4, 0});
        }
        --open;
        return IDOK;
    });
    Fire(Ev::OnRecording, {1, 10});
    // This test's own hook replaced the fixture's, so its list is handed over to the member that
    // ExpectBoxes() compares.
    boxes = shown;
    ExpectBoxes({ConversionBox("x"), ConversionBox("3s")});
    EXPECT_EQ(mostOpen, 1);
    // The lines follow the order of the events, ports 3, 2 and 4: handlers run at once and only
    // their reports wait. Port 4 has its line although its report was dropped.
    EXPECT_EQ(Log(), PortLines(3, {kSupervision}) + PortLines(2, {"OnRecordStop -> InputBuffer desabilitado com sucesso",
                                                                  "OnRecordStop -> Desligou..."})
                         + PortLines(4, {kSupervision}));
}

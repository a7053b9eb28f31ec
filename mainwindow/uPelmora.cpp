#include "uPelmora.h"

#include "LogMemo.h"
#include "TimeFormat.h"
#include "ui_uPelmora.h"

#include "pelmora_icon.h"
#include "pelmora_picture.h"

#include "platform/com/textbuffer.h"
#include "platform/com/variant.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/WideString.h"
#include "telephony/norvakLib_TLB.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTime>
#include <QUrl>
#include <QWindow>

#include <cstdint>
#include <cstring>
#include <string_view>

TForm1* Form1 = nullptr;

int PortCount = 0;
int CardCount = 0;
char ErrorText[256] = {};
int RecordStopRequested = 0;

namespace {

// The directory of the running executable, with its trailing separator.
QString ProgramDirectory()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

// The text that the control wrote into a buffer: its single-byte characters
// up to the first zero byte, or all 256 bytes when there is none.
QString BufferText(const char (&buffer)[TEXTBUFFER_BYTES])
{
    const void* end = std::memchr(buffer, 0, TEXTBUFFER_BYTES);
    const auto length = end ? static_cast<const char*>(end) - buffer : qsizetype(TEXTBUFFER_BYTES);
    return QString::fromLatin1(buffer, length);
}

// A picture compiled into the program as premultiplied ARGB pixels.
QPixmap CompiledPicture(const std::uint32_t* pixels, int width, int height)
{
    const QImage image(reinterpret_cast<const uchar*>(pixels), width, height, width * 4,
                       QImage::Format_ARGB32_Premultiplied);
    return QPixmap::fromImage(image);
}

// A label sizes itself to its caption.
void SetCaption(QLabel* label, const QString& caption)
{
    label->setText(caption);
    label->adjustSize();
}

QString Joined(const char* text, SHORT status)
{
    return QString::fromUtf8(text) + QString::number(status);
}

// The event bindings that the stored form may name: an event of norvak1 and
// the handler of the window that it calls.
struct StoredEventBinding {
    std::string_view event;
    std::string_view handler;
    void (*bind)(TForm1& form);
};

template <auto Slot, auto Handler>
void Bind(TForm1& form)
{
    form.norvak1->*Slot = Method(&form, Handler);
}

// clang-format off
constexpr StoredEventBinding kStoredEventBindings[] = {
    {"OnRingDetected",    "norvak1RingDetected",    &Bind<&Tnorvak::OnRingDetected,    &TForm1::norvak1RingDetected>},
    {"OnAfterPickup",     "norvak1AfterPickup",     &Bind<&Tnorvak::OnAfterPickup,     &TForm1::norvak1AfterPickup>},
    {"OnRecordStop",      "norvak1RecordStop",      &Bind<&Tnorvak::OnRecordStop,      &TForm1::norvak1RecordStop>},
    {"OnRecording",       "norvak1Recording",       &Bind<&Tnorvak::OnRecording,       &TForm1::norvak1Recording>},
    {"OnPlayStop",        "norvak1PlayStop",        &Bind<&Tnorvak::OnPlayStop,        &TForm1::norvak1PlayStop>},
    {"OnBusyDetected",    "norvak1BusyDetected",    &Bind<&Tnorvak::OnBusyDetected,    &TForm1::norvak1BusyDetected>},
    {"OnSilenceDetected", "norvak1SilenceDetected", &Bind<&Tnorvak::OnSilenceDetected, &TForm1::norvak1SilenceDetected>},
};
// clang-format on

constexpr char kControlDataProperty[] = "ControlData";

} // namespace

// ---------------------------------------------------------------------------
// The window and its stored form

TForm1::TForm1()
{
    readStoredForm();
    bindClick(cmdIniciaNorvak, &TForm1::cmdIniciaNorvakClick);
    bindClick(cmdFinalizaNorvak, &TForm1::cmdFinalizaNorvakClick);
    bindClick(cmdLeiaMe, &TForm1::cmdLeiaMeClick);
    bindClick(cmdLimpaLog, &TForm1::cmdLimpaLogClick);
    // A box opened by a handler shows the log up to the line before it.
    Application->SetBeforeModalHook([this] {
        memStatus->Flush();
        if (memStatus->isVisible())
            memStatus->viewport()->repaint();
    });
    Application->Guard([this] { FormCreate(this); });
}

TForm1::~TForm1()
{
    if (Application)
        Application->SetBeforeModalHook(nullptr);
}

// Creates every control with its stored properties (a failure to create the
// telephony control leaves the constructor), then gives norvak1 its stored
// state and its event bindings.
void TForm1::readStoredForm()
{
    Q_INIT_RESOURCE(uPelmora);
    Ui::TForm1 ui;
    ui.setupUi(this);
    // The application's icon and the picture, compiled in as ready pixels
    // (picturesource.cpp); the picture is drawn transparent, its lower left
    // pixel's colour made clear when it was compiled.
    setWindowIcon(QIcon(CompiledPicture(pelmora_icon_pixels, pelmora_icon_width, pelmora_icon_height)));
    ui.Image1->setPixmap(CompiledPicture(pelmora_picture_pixels, pelmora_picture_width, pelmora_picture_height));
    move(kStoredLeft, kStoredTop);

    Panel1 = ui.Panel1;
    cmdIniciaNorvak = ui.cmdIniciaNorvak;
    cmdFinalizaNorvak = ui.cmdFinalizaNorvak;
    cmdLeiaMe = ui.cmdLeiaMe;
    Label1 = ui.Label1;
    txtPorta = ui.txtPorta;
    Label2 = ui.Label2;
    txtTempoGravacao = ui.txtTempoGravacao;
    Panel2 = ui.Panel2;
    cmdLimpaLog = ui.cmdLimpaLog;
    memStatus = ui.memStatus;
    Panel3 = ui.Panel3;
    norvak1 = ui.norvak1;
    Label3 = ui.Label3;
    txtLimiar = ui.txtLimiar;
    Label4 = ui.Label4;
    txtTempoSilencio = ui.txtTempoSilencio;
    Panel4 = ui.Panel4;
    lblStatus = ui.lblStatus;
    lblStatus1 = ui.lblStatus1;
    Image1 = ui.Image1;
    ui.frame->setObjectName(QString()); // the panel of the port settings has no name

    sizeLabelsToCaptions();
    loadControlState();
    bindControlEvents();
}

void TForm1::sizeLabelsToCaptions()
{
    for (QLabel* label : {Label1, Label2, Label3, Label4, lblStatus, lblStatus1})
        label->adjustSize();
}

// The form names the resource that holds the control's stored state; a
// block that cannot be read is dropped and the control starts without one.
void TForm1::loadControlState()
{
    QFile stored(norvak1->property(kControlDataProperty).toString());
    if (stored.open(QIODevice::ReadOnly))
        norvak1->ReadControlData(stored);
}

// Each stored binding names an event of norvak1 and the handler it calls.
void TForm1::bindControlEvents()
{
    for (const QByteArray& event : norvak1->dynamicPropertyNames()) {
        if (event == kControlDataProperty)
            continue;
        const QByteArray handler = norvak1->property(event.constData()).toString().toUtf8();
        const StoredEventBinding* binding = nullptr;
        for (const StoredEventBinding& b : kStoredEventBindings)
            if (b.event == event.toStdString() && b.handler == handler.toStdString())
                binding = &b;
        if (!binding)
            throw Exception(QStringLiteral("Invalid property value: %1 = %2")
                                .arg(QString::fromUtf8(event), QString::fromUtf8(handler)));
        binding->bind(*this);
    }
}

// A click runs its handler; an exception that escapes it goes to the
// application's standard error report.
void TForm1::bindClick(QPushButton* button, void (TForm1::*handler)(TObject*))
{
    connect(button, &QPushButton::clicked, this,
            [this, button, handler] { Application->Guard([&] { (this->*handler)(button); }); });
}

bool TForm1::event(QEvent* e)
{
    const bool result = QWidget::event(e);
    if (e->type() == QEvent::Show || e->type() == QEvent::Move || e->type() == QEvent::Resize)
        fitOuterSize();
    return result;
}

// The stored size includes the frame and the caption bar, which only the
// window system knows: once it reports them, the client area becomes the
// stored size less the frame.
void TForm1::fitOuterSize()
{
    if (outerSizeFitted_ || !isVisible() || !windowHandle())
        return;
    const QMargins frame = windowHandle()->frameMargins();
    if (frame.isNull())
        return;
    outerSizeFitted_ = true;
    resize(kStoredOuterWidth - frame.left() - frame.right(), kStoredOuterHeight - frame.top() - frame.bottom());
}

// ---------------------------------------------------------------------------
// The log

QString LogLine(const QString& time, int Port, const QString& Message)
{
    if (Port <= 0)
        return QLatin1Char('<') + time + QStringLiteral("> - ") + Message;
    return QLatin1Char('<') + time + QStringLiteral("> - (Porta ") + QString::number(Port) + QStringLiteral(") - ")
           + Message;
}

// Appends the line the way the memo adds a line: behind the last line,
// followed by a line break, with the caret behind it so that the memo brings
// the newest line into view.  The line is in the memo at once, with the time
// at which WriteLog was called; the memo lays out and scrolls once per pass
// of the event loop for all the lines written in it (LogMemo.h).
void WriteLog(int Port, const QString& Message)
{
    static const TimeFormatSettings settings = TimeFormatFromLocale();
    static LocalClock clock;
    const TimeOfDay now = clock.Now();
    Form1->memStatus->AppendLine(LogLine(FormatTimeOfDay(now.hours, now.minutes, now.seconds, settings), Port, Message));
}

// ---------------------------------------------------------------------------
// The window's own buttons

void TForm1::cmdLeiaMeClick(TObject* Sender)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(ProgramDirectory() + QStringLiteral("Leiame.txt")));
}

void TForm1::cmdLimpaLogClick(TObject* Sender)
{
    memStatus->clear();
}

// ---------------------------------------------------------------------------
// Library start and stop

void TForm1::FormCreate(TObject* Sender)
{
    char VersionText[TEXTBUFFER_BYTES] = {};
    const TextBufferHandle version(VersionText);
    if (norvak1->GetVersion(version.Get(), 0) != 0)
        WriteLog(0, QStringLiteral("Versão DLL -> Falha"));
    else
        WriteLog(0, QStringLiteral("Versão DLL ->- ") + BufferText(VersionText));
    if (norvak1->GetVersion(version.Get(), 1) != 0)
        WriteLog(0, QStringLiteral("Versão OCX -> Falha"));
    else
        WriteLog(0, QStringLiteral("Versão OCX -> ") + BufferText(VersionText));
}

void TForm1::cmdIniciaNorvakClick(TObject* Sender)
{
    RecordStopRequested = 0;
    if (norvak1->DriverEnabled()) {
        WriteLog(0, QStringLiteral("Driver ja inicializado"));
        return;
    }
    const SHORT started = norvak1->StartLibrary();
    {
        const TextBufferHandle error(ErrorText);
        norvak1->GetErrorMessage(started, Variant::I4(error.Get()));
    }
    if (started != 0) {
        WriteLog(0, QStringLiteral("Erro ao inicializar a Norvak. Erro -> ") + BufferText(ErrorText));
        return;
    }
    WriteLog(0, QStringLiteral("Norvak Inicializada com Sucesso"));
    PortCount = norvak1->GetPortsCount();
    CardCount = norvak1->GetCardsCount();
    SetCaption(lblStatus, QStringLiteral("Número Total de Placas: ") + QString::number(CardCount));
    SetCaption(lblStatus1, QStringLiteral("Número Total de Portas: ") + QString::number(PortCount));
    for (int p = 1; p <= PortCount; ++p) {
        const int threshold = StrToInt(txtLimiar->text());
        norvak1->SetSilenceThreshold(static_cast<SHORT>(p), static_cast<SHORT>(threshold));
        const SHORT s = norvak1->CreateCallProgress(static_cast<SHORT>(p), WideString(QStringLiteral("cp_default.cfg")));
        if (s != 0)
            WriteLog(p, Joined("Erro ao executar Supervisão de Linha CreateCallProgress.Ret.:", s));
    }
}

void TForm1::cmdFinalizaNorvakClick(TObject* Sender)
{
    if (!norvak1->DriverEnabled())
        return;
    for (int p = 1; p <= PortCount; ++p) {
        norvak1->DestroyCallProgress(static_cast<SHORT>(p));
        norvak1->DisableSilenceDetection(static_cast<SHORT>(p));
    }
    if (norvak1->ShutdownLibrary() != 0)
        WriteLog(0, QStringLiteral("Erro na finalização. Recomenda-se reiniciar o micro"));
    else
        WriteLog(0, QStringLiteral("Norvak finalizada com sucesso"));
}

// ---------------------------------------------------------------------------
// Incoming calls

void TForm1::norvak1RingDetected(TObject* ASender, SHORT Port)
{
    try {
        norvak1->Pickup(Port, 1000);
        WriteLog(Port, QStringLiteral("Atendeu a chamada..."));
    } catch (...) {
        Application->MessageBox(QStringLiteral("Erro ao Atender chamada"), QStringLiteral("Except"), MB_OK);
    }
}

void TForm1::norvak1AfterPickup(TObject* ASender, SHORT Port)
{
    try {
        SHORT s = norvak1->EnableCallProgress(Port, 4);
        if (s != 0)
            WriteLog(Port, Joined("AfterPickup -> Erro ao habilitar CallProgress ALL.Ret.:", s));
        const QString greeting = ProgramDirectory() + QStringLiteral("Fraseatendimento.wav");
        s = norvak1->PlayFile(Port, WideString(greeting), WideString(), 0);
        if (s == 0) {
            WriteLog(Port, QStringLiteral("AfterPickup -> Reproduzindo mensagem ") + greeting);
            return;
        }
        WriteLog(Port, QStringLiteral("AfterPickup -> Arquivo ") + greeting + QStringLiteral(" não encontrado..."));
        norvak1->Hangup(Port);
        WriteLog(Port, QStringLiteral("AfterPickup -> Desligou..."));
    } catch (...) {
        Application->MessageBox(QStringLiteral("Erro em AfterPickup"), QStringLiteral("Except"), MB_OK);
    }
}

void TForm1::norvak1RecordStop(TObject* ASender, SHORT Port, SHORT StopStatus)
{
    switch (norvak1->DisableInputBuffer(Port)) {
    case 0:
        WriteLog(Port, QStringLiteral("OnRecordStop -> InputBuffer desabilitado com sucesso"));
        break;
    case 1104:
        WriteLog(Port, QStringLiteral("OnRecordStop -> DisableInputBuffer -> Driver desabilitado"));
        break;
    case 1106:
        WriteLog(Port, QStringLiteral("OnRecordStop -> DisableInputBuffer -> Parâmetro porta fora do intervalo "
                                      "permitido, excedendo o número de portas instaladas"));
        break;
    default:
        WriteLog(Port, QStringLiteral("OnRecordStop -> Gerou excessao no DisableInputBuffer"));
    }
    norvak1->Hangup(Port);
    WriteLog(Port, QStringLiteral("OnRecordStop -> Desligou..."));
}

void TForm1::norvak1Recording(TObject* ASender, SHORT Port, LONG ElapsedTime)
{
    const int maximum = StrToInt(txtTempoGravacao->text());
    if (ElapsedTime < maximum || RecordStopRequested != 0)
        return;
    RecordStopRequested = 1;
    const SHORT s = norvak1->StopRecordFile(Port);
    if (s != 0)
        WriteLog(Port, Joined("OnRecording -> Erro ao parar gravação.Ret.:", s));
    else
        WriteLog(Port, QStringLiteral("OnRecording -> Parou gravação, esperando OnRecordStop"));
    WriteLog(Port, QStringLiteral("OnRecording -> Parando a gravacao por tempo maximo"));
}

void TForm1::norvak1PlayStop(TObject* ASender, SHORT Port, SHORT StopStatus)
{
    if (StopStatus != 0)
        return;
    norvak1->Operation24(Port, 0);
    SHORT s = norvak1->EnableInputBuffer(Port, 1);
    if (s != 0)
        WriteLog(Port, Joined("OnPlayStop -> Erro ao habilitar InputBuffer.nRet.:", s));
    RecordStopRequested = 0;
    s = norvak1->EnableCallProgress(Port, 1);
    if (s != 0)
        WriteLog(Port, Joined("OnPlayStop -> Erro ao habilitar supervisão de linha.nRet.:", s));
    else
        WriteLog(Port, QStringLiteral("OnPlayStop -> Habilitou supervisão de linha com sucesso"));
    norvak1->DisableSilenceDetection(Port);
    norvak1->EnableSilenceDetection(Port, StrToInt(txtTempoSilencio->text()), 100);
    s = norvak1->RecordFile(Port, WideString(ProgramDirectory() + QStringLiteral("gravacao.wav")), WideString());
    if (s != 0)
        WriteLog(Port, QStringLiteral("Erro ao gravar recado"));
    else
        WriteLog(Port, QStringLiteral("OnPlayStop -> Gravando Mensagem em ") + ProgramDirectory()
                           + QStringLiteral("gravacao.wav"));
}

void TForm1::norvak1BusyDetected(TObject* ASender, SHORT Port)
{
    if (norvak1->IsPlaying(Port)) {
        norvak1->StopPlayFile(Port);
        WriteLog(Port, QStringLiteral("OnBusyDetected -> Ocupado...Parando a frase..."));
        norvak1->Hangup(Port);
        WriteLog(Port, QStringLiteral("OnBusyDetected -> Desligou..."));
    } else if (norvak1->IsRecording(Port)) {
        norvak1->StopRecordFile(Port);
        WriteLog(Port, QStringLiteral("OnBusyDetected -> Ocupado...Parando a gravacao..."));
    }
}

void TForm1::norvak1SilenceDetected(TObject* ASender, SHORT Port, SHORT State)
{
    if (State != 1)
        return;
    WriteLog(Port, QStringLiteral("Silencio"));
    norvak1->Hangup(Port);
    WriteLog(Port, QStringLiteral("Desligou..."));
}

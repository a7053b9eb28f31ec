// uPelmora: the main window of the answering machine, its log and every
// handler of the program.
//
// The window is built from its stored form (uPelmora.ui with the control
// state norvak1.ControlData beside it).  The handlers answer the buttons and
// the telephony control's events; they keep no record of calls or ports and
// report every step through WriteLog.
#pragma once

#include "platform/com/comtypes.h"
#include "platform/vcl/Classes.h"

#include <QWidget>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class TLogMemo;
class Tnorvak;

class TForm1 : public QWidget {
public:
    TForm1();
    ~TForm1() override;

    // The named controls of the stored form, in the form's order.
    QFrame* Panel1 = nullptr;
    QPushButton* cmdIniciaNorvak = nullptr;
    QPushButton* cmdFinalizaNorvak = nullptr;
    QPushButton* cmdLeiaMe = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* txtPorta = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* txtTempoGravacao = nullptr;
    QFrame* Panel2 = nullptr;
    QPushButton* cmdLimpaLog = nullptr;
    TLogMemo* memStatus = nullptr;
    QFrame* Panel3 = nullptr;
    Tnorvak* norvak1 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* txtLimiar = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* txtTempoSilencio = nullptr;
    QFrame* Panel4 = nullptr;
    QLabel* lblStatus = nullptr;
    QLabel* lblStatus1 = nullptr;
    QLabel* Image1 = nullptr;

    // Buttons.
    void cmdIniciaNorvakClick(TObject* Sender);
    void cmdFinalizaNorvakClick(TObject* Sender);
    void cmdLeiaMeClick(TObject* Sender);
    void cmdLimpaLogClick(TObject* Sender);
    // The telephony control's events.
    void norvak1RingDetected(TObject* ASender, SHORT Port);
    void norvak1AfterPickup(TObject* ASender, SHORT Port);
    void norvak1RecordStop(TObject* ASender, SHORT Port, SHORT StopStatus);
    void norvak1Recording(TObject* ASender, SHORT Port, LONG ElapsedTime);
    void norvak1PlayStop(TObject* ASender, SHORT Port, SHORT StopStatus);
    void norvak1BusyDetected(TObject* ASender, SHORT Port);
    void norvak1SilenceDetected(TObject* ASender, SHORT Port, SHORT State);
    // The window's creation: the version report.
    void FormCreate(TObject* Sender);

    // The stored place of the window on the screen, frame included.
    static constexpr int kStoredLeft = 322;
    static constexpr int kStoredTop = 165;
    static constexpr int kStoredOuterWidth = 361;
    static constexpr int kStoredOuterHeight = 466;

protected:
    bool event(QEvent* e) override;

private:
    void readStoredForm();
    void sizeLabelsToCaptions();
    void loadControlState();
    void bindControlEvents();
    void bindClick(QPushButton* button, void (TForm1::*handler)(TObject*));
    void fitOuterSize();

    bool outerSizeFitted_ = false;
};

// The program's one main window: set before the window's controls are
// created, null when its construction failed.
extern TForm1* Form1;

// Program-wide values of the answering logic.
extern int PortCount;                // ports counted by the last successful start
extern int CardCount;                // boards counted by the last successful start
extern char ErrorText[256];          // the control's text for the status of a start
extern int RecordStopRequested;      // 1 once a recording was stopped by time, for all ports

// Appends one time-stamped line to the log; Port 0 or less writes no port.
void WriteLog(int Port, const QString& Message);
// The line that WriteLog appends, for a given time text.
QString LogLine(const QString& time, int Port, const QString& Message);

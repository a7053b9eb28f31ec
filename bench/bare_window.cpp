// bare_window - the start-up baseline: a bare Qt 6 Widgets window of the main
// window's size that shows one line of text, nothing else.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.resize(353, 436); // the main window's client area
    QLabel line(QStringLiteral("<18:22:04> - Versão DLL ->- Norvak 4.0.0"), &window);
    line.move(8, 8);
    window.show();
    return app.exec();
}

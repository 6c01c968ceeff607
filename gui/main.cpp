// The desktop program: the allocator's treatment of big blocks, the
// application object with its identity and the program's style, the wheel
// filter, the command line, and the main window; a port named on the
// command line is opened once the event loop runs.

#include "CaptureSupport.hpp"
#include "CommandLine.hpp"
#include "MainWindow.hpp"
#include "Themes.hpp"
#include "WheelGuard.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QTimer>

int main(int argc, char** argv)
{
    using namespace qarn::zandrel::gui;

    mapLargeBlocks();
    QApplication app(argc, argv);
    QApplication::setStyle(programStyle());
    // The identity names the settings store and the configuration folder.
    QApplication::setApplicationName(QStringLiteral("Qarn Timing"));
    QApplication::setApplicationVersion(QStringLiteral(QARN_PROGRAM_VERSION));
    QApplication::setOrganizationName(QStringLiteral("QARN"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/logo_mark.png")));

    auto* wheelGuard = new WheelGuard(&app);
    app.installEventFilter(wheelGuard);

    QCommandLineParser parser;
    const QCommandLineOption portOption = addProgramOptions(parser);
    // Help and unknown options end the program here, before any window.
    parser.process(app);
    const QString startupPort = startupPortFrom(parser.value(portOption), parser.positionalArguments());

    MainWindow window;
    window.show();
    // The window armed its first device scan already; this open comes after.
    if (!startupPort.isEmpty())
        QTimer::singleShot(0, &window, [&window, startupPort] { window.openStartupPort(startupPort); });
    return app.exec();
}

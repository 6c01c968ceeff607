/*
 * Offers the start-up port to the parser both as an option and as a positional argument, then
 * reduces what was parsed to one trimmed port, the option winning.
 */
#include "CommandLine.hpp"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

namespace qarn::zandrel::gui {

namespace {
const char* const kExamplePort = "ftdi://QT000001";
}

QCommandLineOption addProgramOptions(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral("QARN Timing GUI"));
    parser.addHelpOption();
    QCommandLineOption portOption(
        QStringList{QStringLiteral("p"), QStringLiteral("port")},
        QCoreApplication::translate("main", "Open a specific device port at startup, e.g. %1.")
            .arg(QLatin1String(kExamplePort)),
        QStringLiteral("port"));
    parser.addOption(portOption);
    parser.addPositionalArgument(
        QStringLiteral("port"),
        QCoreApplication::translate("main", "Optional device port, e.g. %1.").arg(QLatin1String(kExamplePort)));
    return portOption;
}

QString startupPortFrom(const QString& optionValue, const QStringList& positionals)
{
    QString port = optionValue.trimmed();
    if (port.isEmpty() && !positionals.isEmpty())
        port = positionals.first().trimmed();
    return port;
}

}  // namespace qarn::zandrel::gui

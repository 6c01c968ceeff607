#pragma once
// The desktop program's command line: "-p"/"--port <port>" or a positional
// port, opened at start-up.

#include <QString>
#include <QStringList>

class QCommandLineOption;
class QCommandLineParser;

namespace qarn::zandrel::gui {

// Adds the description, the help option, the port option and the
// positional argument to `parser`; returns the port option.
QCommandLineOption addProgramOptions(QCommandLineParser& parser);

// The port to open at start-up: the option's value trimmed, else the first
// positional argument trimmed, else empty (a blank value counts as none).
QString startupPortFrom(const QString& optionValue, const QStringList& positionals);

}  // namespace qarn::zandrel::gui

#pragma once
// The configuration file's bounds, its reader and the bytes its writer puts
// on disk, without the window: the main window reads "last_config.json" and
// the File menu's files through readConfigFile and writes them with the
// bytes of configFileBytes, so the program never writes a file that its
// next start would refuse.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace qarn::zandrel::gui {
class ExperimentTab;
}

namespace qarn::zandrel::gui::configfile {

// Bounds of a file the program reads; it writes none beyond them.
inline constexpr qint64 kMaxBytes = 16 * 1024 * 1024;
inline constexpr int kMaxExperiments = 100;

// The file's top-level object. False when the file cannot be opened, is
// larger than kMaxBytes, is no valid JSON (UTF-8), its top level is no
// object, or its "experiments" array holds more than kMaxExperiments
// entries; `why` (when given) then says why in words for the user, as the
// end of a sentence ("it is larger than the limit of 16 MiB").
bool read(const QString& path, QJsonObject& root, QString* why = nullptr);
// The same checks on bytes already in memory.
bool parse(const QByteArray& bytes, QJsonObject& root, QString* why = nullptr);

// The indented JSON the program writes for `root`; empty when the document
// is beyond the bounds (too many experiments or too many bytes), so no file
// is written then.
QByteArray bytesToWrite(const QJsonObject& root);

// One entry of the file's "experiments" array: a new tab without parent of
// the entry's "type" with its "config" and "sharedConfig" loaded, or null
// for a type the program has no tab for.
ExperimentTab* tabFromEntry(const QJsonObject& entry);
// The entry the file keeps for a tab: its type, config and shared config.
QJsonObject entryOf(const ExperimentTab& tab);

}  // namespace qarn::zandrel::gui::configfile

#pragma once
// The one rule by which the program creates a file that must not replace an
// earlier one (measurement logs, time-tag recordings): names carry a
// one-second stamp, so a restart within a second, two tabs of one kind, or the
// repeated hour at the end of daylight saving time can ask for a name that
// already exists. Such a file is never truncated; the new one gets "-2",
// "-3", ... before its extension instead.
//
// Header-only and Qt Core only, so any part of the program can use it.

#include <QFile>
#include <QFileInfo>
#include <QString>

namespace qarn::zandrel::gui {

// `path` with "-n" inserted before the extension of its file name (the text
// after the last dot of the file name; a name without a dot gets it at the
// end). n < 2 gives `path` unchanged.
inline QString numberedFileName(const QString& path, int n) {
    if (n < 2) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const QString mark = QLatin1Char('-') + QString::number(n);
    // A dot at the start of the file name begins a hidden name, not an extension.
    if (dot <= slash + 1) return path + mark;
    return path.left(dot) + mark + path.mid(dot);
}

// Opens `file` write-only with QIODevice::NewOnly (plus `extraMode`) at
// `path`, or at the first numbered name that does not exist yet. Returns the
// path that was opened, or an empty text when none could be: `file` then
// holds the reason of the failed attempt. Exclusive creation makes the claim
// safe against another process picking the same name at the same moment.
inline QString openUniqueFile(QFile& file, const QString& path,
                              QIODevice::OpenMode extraMode = QIODevice::NotOpen) {
    constexpr int kMaxNumber = 100000;
    for (int n = 1; n <= kMaxNumber; ++n) {
        const QString candidate = numberedFileName(path, n);
        file.setFileName(candidate);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | extraMode)) return candidate;
        // Only an existing name moves on to the next number; any other
        // reason (missing folder, no permission) fails at once.
        if (!QFileInfo::exists(candidate)) return QString();
    }
    return QString();
}

}  // namespace qarn::zandrel::gui

// Shared pieces of the experiment-tab tests: an injected clock, file helpers.
#pragma once

#include "MeasurementLog.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>

namespace tabs_test {

// Wall time and monotonic time that move only when the test says so. The
// wall clock starts at 2026-03-04 05:06:07.089 local time.
class FakeClock : public qarn::zandrel::gui::LogClock {
public:
    QDateTime now() const override { return start_.addMSecs(ms_); }
    qint64 monotonicMs() const override { return 1000000 + ms_; }
    void advance(qint64 ms) { ms_ += ms; }

private:
    QDateTime start_{QDate(2026, 3, 4), QTime(5, 6, 7, 89)};
    qint64 ms_ = 0;
};

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// File names in a folder, sorted.
inline QStringList filesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

}  // namespace tabs_test

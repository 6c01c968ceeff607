#pragma once
// Pure pieces of the main window's calibration dialogs, kept apart so that
// they can be checked without running a dialog.

#include "UiRecords.hpp"

#include <QList>
#include <QString>
#include <QtGlobal>

class QTableWidget;

namespace qarn::zandrel::gui {

// Tags captured per delay-line sweep: duration (s, at least 0.05) times
// the rate (kHz, at least 1 Hz after conversion), rounded, at least 1.
quint64 calibrationSamplesPerSweep(double durationS, double rateKHz);

// "%1 samples per sweep, %2 frequency steps".
QString calibrationEstimateText(double durationS, double rateKHz, int frequencySteps);

// The progress dialog's time line: "Elapsed m:ss, about m:ss left" from the
// time since the run started (ms) and its progress (percent); before the
// first progress, "Elapsed m:ss, estimating the time left".
QString calibrationTimeText(qint64 elapsedMs, int percent);

// Fills the result table (4 rows "IN1".."IN4", columns Input, Samples and
// Check 1..3) from the run's per-input, per-delay-line statistics. Rows of
// an input outside 0..3 or a delay line outside 0..2 are skipped; of
// several rows for the same pair the last one counts.
void fillCalibrationResultTable(QTableWidget* table, const QList<UiCalChannelStat>& stats);

}  // namespace qarn::zandrel::gui

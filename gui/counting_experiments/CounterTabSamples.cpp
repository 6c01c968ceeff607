// The counter tab's samples: histories, statistics, maxima, log rows, the
// software gates on tag time and the coincidence rates per gate.

#include "CounterTab.hpp"

#include "BarChartWidget.hpp"
#include "StatusLine.hpp"
#include "TabLayout.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

void CounterTab::onCounterSample(const UiCounterSample& sample)
{
    double g = sample.gateSeconds > 0.0 ? sample.gateSeconds : gateSeconds();  // NaN takes the setting
    g = std::max(g, 1e-9);
    quint64 counts[4] = {0, 0, 0, 0};
    for (int n = 0; n < 4 && n < sample.counts.size(); ++n)
        counts[n] = sample.counts[n];
    takeSample(counts, sample.total, sample.periodCycles, g);
    last.fromTagGate = false;
    if (!inBatch)
        flushPendingLogRows();
}

void CounterTab::takeSample(const quint64 (&counts)[4], quint64 total, quint32 periodCycles, double g,
                            bool lostTags)
{
    ++sampleCount;
    elapsedSeconds += g;
    pushSample(g, counts);
    double liveSum = 0.0;
    for (int n = 0; n < 4; ++n) {
        const quint64 c = counts[n];
        const double rate = double(c) / g;
        liveSum += rate;
        if (!lostTags) {
            maxCount[n] = std::max(maxCount[n], c);
            maxRate[n] = std::max(maxRate[n], rate);
        }
    }
    // A gate the display did not see whole reads low: it stays out of the
    // statistics and its log row says so.
    if (!lostTags)
        stats.add(counts);
    resizeHistories();
    // Rows are built only while a log is open; a batch's rows go out at once.
    if (isLogging()) {
        if (lostTags) {
            flushPendingLogRows();
            appendLogText(QStringLiteral("# %1\n").arg(lostTagsLogNote(sampleCount, true)), !inBatch);
        }
        QStringList row = counterLogRow(sampleCount, elapsedSeconds, g, counts, total, periodCycles);
        if (inBatch) {
            pendingLogRows.append(row);
            // A long run of gates inside one batch (a gap with a log open)
            // goes out in pieces, so the rows waiting here stay few.
            if (pendingLogRows.size() >= kPendingRowsLimit)
                flushPendingLogRows();
        } else {
            appendLogRow(row, true);
        }
    }
    last.valid = true;
    last.gateSeconds = g;
    last.total = total;
    last.liveSumHz = liveSum;
    scheduleRedraw();
}

void CounterTab::flushPendingLogRows()
{
    if (pendingLogRows.isEmpty())
        return;
    appendLogRows(pendingLogRows, true);
    pendingLogRows.clear();
}

void CounterTab::scheduleRedraw()
{
    if (!redrawTimer.isActive()) {
        redrawTimer.setInterval(redrawIntervalMs);
        redrawTimer.start();
    }
}

// The histories and their summaries change together, one sample at a time.
void CounterTab::pushSample(double g, const quint64 (&counts)[4])
{
    gateHistory.push_back(g);
    const double width = std::max(g, 1e-6);
    widthEnvelope.push(width);
    gateValues.add(g);
    for (int n = 0; n < 4; ++n) {
        countHistory[n].push_back(counts[n]);
        countEnvelope[n].push(double(counts[n]));
        rateEnvelope[n].push(double(counts[n]) / width);
        countValues[n].add(double(counts[n]));
    }
}

void CounterTab::popOldestSample()
{
    gateValues.remove(gateHistory.front());
    gateHistory.pop_front();
    widthEnvelope.popFront();
    for (int n = 0; n < 4; ++n) {
        countValues[n].remove(double(countHistory[n].front()));
        countHistory[n].pop_front();
        countEnvelope[n].popFront();
        rateEnvelope[n].popFront();
    }
}

void CounterTab::clearSampleHistories()
{
    gateHistory.clear();
    widthEnvelope.clear();
    gateValues.clear();
    for (int n = 0; n < 4; ++n) {
        countHistory[n].clear();
        countEnvelope[n].clear();
        rateEnvelope[n].clear();
        countValues[n].clear();
    }
}

void CounterTab::pushCoincidenceGate(double g, const CoincidenceCounter::Counts& values)
{
    coincidenceGateHistory.push_back(g);
    coincidenceWidthEnvelope.push(std::max(g, 1e-9));
    for (int p = 0; p < 6; ++p) {
        const double rate = double(values.pairs[p]) / g;
        coincidenceRateHistory[p].push_back(rate);
        coincidenceRateEnvelope[p].push(rate);
    }
}

void CounterTab::popOldestCoincidenceGate()
{
    coincidenceGateHistory.pop_front();
    coincidenceWidthEnvelope.popFront();
    for (int p = 0; p < 6; ++p) {
        coincidenceRateHistory[p].pop_front();
        coincidenceRateEnvelope[p].popFront();
    }
}

void CounterTab::clearCoincidenceHistories()
{
    coincidenceGateHistory.clear();
    coincidenceWidthEnvelope.clear();
    for (int p = 0; p < 6; ++p) {
        coincidenceRateHistory[p].clear();
        coincidenceRateEnvelope[p].clear();
    }
}

// All histories have the same length (they change together).
void CounterTab::resizeHistories()
{
    const std::size_t limit = std::size_t(historyLimit());
    while (gateHistory.size() > limit)
        popOldestSample();
}

void CounterTab::updateStats()
{
    tracePlot->setStatLines({}, {});
    if (!statsBox->isChecked()) {
        if (!statsLabel->isHidden()) {
            statsLabel->clear();
            statsLabel->hide();
        }
    } else {
        // The statistics are of counts per gate, whatever the chart shows:
        // the first line says so.
        QStringList lines{rateMode() ? tr("Counts / interval (the chart shows counts / s)")
                                     : tr("Counts / interval")};
        const quint64 n = sampleCount;
        for (int ch : selectedChannels()) {
            if (n > 0 && stats.samples() > 0)
                lines << QStringLiteral("Ch %1   mean %2   max %3   sd %4")
                             .arg(ch + 1)
                             .arg(counterNumberText(stats.mean(ch)))
                             .arg(maxCount[ch])
                             .arg(counterNumberText(stats.standardDeviation(ch)));
            else
                lines << QStringLiteral("Ch %1   --").arg(ch + 1);
        }
        statsLabel->showText(lines.join(QLatin1Char('\n')));
        statsLabel->show();
    }
    updateMaxMarkers();
}

void CounterTab::updateMaxMarkers()
{
    if (!maxMarkersBox->isChecked()) {
        tracePlot->setYMarkers({}, {}, {});
        return;
    }
    const bool perSecond = rateMode();
    QList<double> values;
    QList<QString> labels;
    QList<QColor> colors;
    const QList<int> selected = selectedChannels();
    for (int i = 0; i < selected.size(); ++i) {
        const int ch = selected[i];
        const double v = perSecond ? maxRate[ch] : double(maxCount[ch]);
        if (!(v > 0.0))
            continue;
        values << v;
        labels << QStringLiteral("Ch %1 max").arg(ch + 1);
        colors << channelColor(i);
    }
    tracePlot->setYMarkers(values, labels, colors);
}

void CounterTab::resetMax()
{
    std::fill(std::begin(maxCount), std::end(maxCount), 0);
    std::fill(std::begin(maxRate), std::end(maxRate), 0.0);
    updateStats();
    updateMaxMarkers();
}

void CounterTab::resetCounters()
{
    lostTime.clear();
    haveNewestTag = false;
    newestTagPs = 0;
    streamBreaksSeen = 0;
    sampleCount = 0;
    elapsedSeconds = 0.0;
    clearSampleHistories();
    stats.reset();
    std::fill(std::begin(maxCount), std::end(maxCount), 0);
    std::fill(std::begin(maxRate), std::end(maxRate), 0.0);
    last = LastSample{};
    pendingLogRows.clear();
    redrawTimer.stop();
    updateStats();
    updateMaxMarkers();
    resizeHistories();
    updateTracePlot();
}

// ---- software gates ------------------------------------------------------------

void CounterTab::onTagsBatch(const QList<UiTimeTag>& tags)
{
    if (tags.isEmpty())
        return;
    const quint64 breaksBefore = streamBreaksSeen;
    for (const UiTimeTag& tag : tags) {
        if (tag.streamBreakBefore) {
            ++streamBreaksSeen;
            if (haveNewestTag)
                lostTime.add(newestTagPs, tag.timePs);
        }
        if (!haveNewestTag || tag.timePs > newestTagPs)
            newestTagPs = tag.timePs;
        haveNewestTag = true;
    }
    if (captureCounts()) {
        // The capture counts every tag and measures what breaks lost in
        // each gate; the batch is for the status line's breaks only.
        lostTime.forgetPending();
        takeCaptureGates();
        if (streamBreaksSeen != breaksBefore)
            scheduleRedraw();
        return;
    }
    inBatch = true;
    const quint64 leftOutBefore = gates.tagsLeftOut();
    // Inputs that are not shown are not counted (and do not move the
    // cutter's notion of the newest tag either); the marks of their tags
    // still tell of tags the capture left out.
    gates.addBatch(tags, quint8(gateInputMask));
    inBatch = false;
    flushPendingLogRows();
    if (gates.tagsLeftOut() != leftOutBefore || streamBreaksSeen != breaksBefore)
        scheduleRedraw();
}

void CounterTab::takeCaptureGates()
{
    if (!captureCounts())
        return;
    inBatch = true;
    const bool any = tally->publishTakenGates(tallyGates, [this](const GateTally::Gate& gate) {
        if (gate.emptyGates > 0)
            publishEmptyTagGates(gate.emptyGates, gate.gateSeconds, gate.startPs, gate.lostTags);
        else
            publishTagGate(gate.values, gate.gateSeconds, gate.startPs, gate.lostTags, gate.lostPs);
    });
    inBatch = false;
    if (any)
        flushPendingLogRows();
}

double CounterTab::measuredGateSeconds(double g, qint64 from)
{
    if (lostTime.nonePending())
        return g;
    const qint64 lost = lostTime.takeWithin(from, from + std::llround(g * 1e12));
    return std::max(g - double(lost) / 1e12, 1e-9);
}

// The stream notes of the status line: the gates' own and the stream's breaks.
QString CounterTab::streamNotes() const
{
    const quint64 jumps = captureCounts() ? tally->timeJumpsSkipped() : gates.timeJumpsSkipped();
    return tagStreamNotes(gates.tagsLeftOut(), jumps) +
           lostTimeNote(streamBreaksSeen, lostTime.totalPs()) + streamBreakNote();
}

void CounterTab::publishTagGate(const CoincidenceCounter::Counts& values, double g, qint64 startPs, bool lostTags,
                                qint64 lostPs)
{
    // Rates divide by the time measured: the gate less what stream breaks lost.
    g = lostPs >= 0 ? std::max(g - double(lostPs) / 1e12, 1e-9) : measuredGateSeconds(g, startPs);
    quint64 counts[4];
    quint64 total = 0;
    for (int n = 0; n < 4; ++n) {
        counts[n] = values.singles[n];
        total += counts[n];
    }
    takeSample(counts, total, counterPeriodCycles(tagGateDurationPs()), g, lostTags);
    last.fromTagGate = true;
    last.coincidences = 0;
    if (coincidenceEnabled()) {
        recordCoincidenceGate(values, g);
        for (int p : selectedCoincidencePairs())
            last.coincidences += values.pairs[p];
    }
}

// A run of empty gates (a gap in tag time). While a log is open every gate
// is a sample with its own row. Otherwise the histories take as many zeros
// as they keep, the statistics take all of them in one step, and the sample
// numbers and elapsed time move on by the whole run: the cost is bounded by
// the kept history, not by the length of the gap. A jump of the stream's
// time beyond what the wall clock allows never comes here (the cutter skips
// it), so the rows of one batch stay bounded by the wall time it covers.
void CounterTab::publishEmptyTagGates(quint64 count, double g, qint64 startPs, bool lostTags)
{
    const CoincidenceCounter::Counts zero;
    if (isLogging()) {
        const qint64 gatePs = std::llround(g * 1e12);
        for (quint64 i = 0; i < count; ++i)
            publishTagGate(zero, g, startPs + qint64(i) * gatePs, lostTags);
        return;
    }
    const quint64 kept = std::min<quint64>(count, quint64(historyLimit()));
    const quint64 skipped = count - kept;
    if (skipped > 0) {
        sampleCount += skipped;
        elapsedSeconds += double(skipped) * g;
        if (!lostTags)
            stats.addZeros(skipped);
        clearSampleHistories();
    }
    const quint64 zeros[4] = {0, 0, 0, 0};
    const quint32 cycles = counterPeriodCycles(tagGateDurationPs());
    for (quint64 i = 0; i < kept; ++i)
        takeSample(zeros, 0, cycles, g, lostTags);
    last.fromTagGate = true;
    last.coincidences = 0;
    if (coincidenceEnabled()) {
        const quint64 keptGates = std::min<quint64>(count, quint64(coincidenceHistoryLimit()));
        if (keptGates < count)
            clearCoincidenceHistories();
        for (quint64 i = 0; i < keptGates; ++i)
            recordCoincidenceGate(zero, g);
    }
}

void CounterTab::recordCoincidenceGate(const CoincidenceCounter::Counts& values, double g)
{
    pushCoincidenceGate(g, values);
    trimCoincidenceHistory();
}

void CounterTab::trimCoincidenceHistory()
{
    const std::size_t limit = std::size_t(coincidenceHistoryLimit());
    while (coincidenceGateHistory.size() > limit)
        popOldestCoincidenceGate();
}

void CounterTab::resetCoincidenceCounters()
{
    gates.start();
    tally->start();
    clearCoincidenceHistories();
    if (coincidencePlot) {
        coincidencePlot->clearSeries();
        coincidencePlot->setXRange(0, coincidenceHistorySpin ? coincidenceHistorySpin->value() : 10.0);
        coincidencePlot->setYRange(0, 1);
    }
}

void CounterTab::setStatusForLastSample()
{
    if (!last.valid) {
        if (gates.tagsLeftOut() != 0)
            statusLabel->showText((coincidenceEnabled() ? tr("acquiring counter + coincidence trace...")
                                                        : tr("acquiring tag-count trace..."))
                                  + streamNotes());
        return;
    }
    if (!last.fromTagGate) {
        statusLabel->showText(QStringLiteral("sample %1   gate %2 s   last total %3   live sum %4 Hz")
                                  .arg(sampleCount)
                                  .arg(last.gateSeconds, 0, 'f', 3)
                                  .arg(last.total)
                                  .arg(counterNumberText(last.liveSumHz)));
    } else if (coincidenceEnabled()) {
        statusLabel->showText(QStringLiteral("sample %1   gate %2 s   tags %3   coincidences %4")
                                  .arg(sampleCount)
                                  .arg(last.gateSeconds, 0, 'f', 3)
                                  .arg(last.total)
                                  .arg(last.coincidences)
                              + streamNotes());
    } else {
        statusLabel->showText(QStringLiteral("sample %1   gate %2 s   tags %3")
                                  .arg(sampleCount)
                                  .arg(last.gateSeconds, 0, 'f', 3)
                                  .arg(last.total)
                              + streamNotes());
    }
}

// Everything the samples since the last redraw changed. A slow redraw (very
// long histories) spaces the next one so that redraws take at most about a
// quarter of the GUI thread.
void CounterTab::refreshDisplay()
{
    redrawTimer.stop();
    QElapsedTimer took;
    took.start();
    renderCountTrace();
    if (showHistogramBox->isChecked())
        renderCountHistogram();
    updateHistogramUi();
    updateStats();
    updateCoincidenceTracePlot();
    setStatusForLastSample();
    const qint64 ms = took.elapsed();
    redrawIntervalMs = int(std::clamp<qint64>(3 * ms, kRedrawMs, 1000));
}

}  // namespace qarn::zandrel::gui

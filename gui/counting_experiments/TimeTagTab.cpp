/*
 * Shows tag counts over time as curves and lets the user choose bin length, history and scaling.
 * onTagsBatch() feeds incoming tags of the binned inputs to bins_; refreshPlot(), called by a
 * periodic timer, on a settings change and at stop, reads the closed bins back, scales them and
 * redraws chart and status line. A start clears bins_ and the left-out counters, a resume keeps
 * them. Because refreshPlot() writes the status line itself, a caller that wants another text
 * there must set it afterwards. The recording label is separate and follows the reports given to
 * showRecordingStatus().
 */
#include "TimeTagTab.hpp"

#include "BarChartWidget.hpp"
#include "ElidingLabel.hpp"
#include "TabLayout.hpp"

#include <QColor>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QJsonValue>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QStorageInfo>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

const QColor kInputColours[TimeTagBins::kInputs] = {
    QColor(215, 186, 125), QColor(156, 220, 254), QColor(206, 145, 120), QColor(181, 206, 168)};

// The order of the entries matters: scaleValue(), yAxisLabel() and the series functions choose by
// index, 0 being the first entry.
QComboBox* makeCombo(const char* name, const QStringList& entries) {
    auto* combo = new QComboBox;
    combo->setObjectName(QLatin1String(name));
    combo->addItems(entries);
    return combo;
}

// Matches the displayed text, which is what saveConfig() stores. A missing key or a text not in
// the list leaves the current choice.
void selectText(QComboBox* combo, const QJsonObject& config, const char* key) {
    if (!config.contains(QLatin1String(key))) return;
    const int index = combo->findText(config.value(QLatin1String(key)).toString());
    if (index >= 0) combo->setCurrentIndex(index);
}

}  // namespace

TimeTagTab::TimeTagTab(QWidget* parent) : ExperimentTab(parent) {
    const auto [panel, panelLayout] = makeSettingsColumn();

    QFormLayout* binning = addSettingsGroup(panelLayout, tr("Binning"));
    binSpin = new QDoubleSpinBox;
    binSpin->setObjectName(QStringLiteral("binSpin"));
    binSpin->setDecimals(3);
    binSpin->setRange(0.001, 60.0);
    binSpin->setSingleStep(0.01);
    binSpin->setSuffix(tr(" s"));
    binSpin->setValue(0.1);
    binSpin->setToolTip(tr("Plot integration bin. QNTIME logging still writes individual tags."));
    binning->addRow(tr("Bin"), binSpin);
    maxBinsSpin = new QSpinBox;
    maxBinsSpin->setObjectName(QStringLiteral("maxBinsSpin"));
    maxBinsSpin->setRange(10, 100000);
    maxBinsSpin->setValue(300);
    maxBinsSpin->setToolTip(
        tr("Maximum plotted bins kept in memory. The time axis stays run-relative, not sliding."));
    binning->addRow(tr("Max plotted bins"), maxBinsSpin);

    QFormLayout* plotGroup = addSettingsGroup(panelLayout, tr("Plot"));
    quantityCombo = makeCombo("quantityCombo", {tr("Tags"), tr("Data")});
    quantityCombo->setToolTip(tr("Data uses decoded 8-byte tags as the displayed MB estimate."));
    plotGroup->addRow(tr("Quantity"), quantityCombo);
    channelGroupCombo = makeCombo("channelGroupCombo", {tr("Per channel"), tr("Total")});
    plotGroup->addRow(tr("Channels"), channelGroupCombo);
    scalingCombo = makeCombo("scalingCombo", {tr("Per bin"), tr("Per second"), tr("Integrated")});
    plotGroup->addRow(tr("Scaling"), scalingCombo);

    statusLabel = makeStatusLine(tr("idle"), QStringLiteral("statusLabel"));
    // With its stream notes the line is wider than the column: wrapped.
    // Under the settings, where it never scrolls away.
    statusLabel->setWordWrap(true);
    // A long file name or folder is elided in its middle, not cut and not
    // widening the column.
    recordingLabel = new ElidingLabel(tr("Not recording"), nullptr, Qt::ElideMiddle);
    recordingLabel->setObjectName(QStringLiteral("recordingLabel"));
    recordingLabel->setTextFormat(Qt::PlainText);  // it names files and folders
    recordingLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    panelLayout->addWidget(recordingLabel);
    panelLayout->addStretch(1);

    plot = new BarChartWidget;
    plot->setMinimumSize(320, 220);
    plot->setAxisLabels(tr("Time (s)"), tr("Tags/bin"));
    plot->setXRange(0, 10);
    plot->setYRange(0, 1);

    placeSettingsBesidePlots(this, withLinesBelow(inSettingsScrollArea(panel, 300), {statusLabel}),
                             createPlotColumn(plot));

    setUpRedrawTimer(refreshTimer, 200, Redraw::Periodic, this, &TimeTagTab::refreshPlot);
    // Connected only after the defaults are set and the plot exists, since the slot redraws.
    connect(binSpin, &QDoubleSpinBox::valueChanged, this, &TimeTagTab::onSettingsChanged);
    connect(maxBinsSpin, &QSpinBox::valueChanged, this, &TimeTagTab::onSettingsChanged);
    for (QComboBox* combo : {quantityCombo, channelGroupCombo, scalingCombo})
        connect(combo, &QComboBox::currentIndexChanged, this, &TimeTagTab::onSettingsChanged);

    // Hands the defaults to bins_ and draws the empty chart. The redraw also fills the status line
    // with counts, hence the text set again below.
    onSettingsChanged();
    statusLabel->setText(tr("idle"));
}

TimeTagTab::~TimeTagTab() = default;

QString TimeTagTab::experimentType() const { return QStringLiteral("Time tags"); }
BarChartWidget* TimeTagTab::plotWidget() const { return plot; }
bool TimeTagTab::supportsLogging() const { return false; }
QString TimeTagTab::logFileStem() const { return QStringLiteral("time_tags"); }

QString TimeTagTab::runningStatus() {
    return timeTagRecordingEnabled() ? tr("streaming and recording complete time tags")
                                     : tr("streaming time tags");
}

void TimeTagTab::onStart() {
    resetAll();
    refreshTimer.start();
    statusLabel->setText(runningStatus());
    // Stays set until showRecordingStatus() gets a first report; if none has come by onStop(), the
    // label is changed from "starting" to "Not recording".
    recordingAwaited_ = timeTagRecordingEnabled();
    recordingLabel->setText(recordingAwaited_ ? tr("Recording: starting") : tr("Not recording (record is off)"));
}

void TimeTagTab::showRecordingStatus(const UiRecordingStatus& status) {
    recordingAwaited_ = false;
    const QLocale locale;
    const QString path = QDir::toNativeSeparators(status.path);
    // The file's name and folder on lines of their own (a long folder is
    // cut by a narrow column); the whole path in the tool tip.
    const QFileInfo file(status.path);
    // The arg() overload with several strings fills all places in one pass, so a file name that
    // itself contains "%2" is left as it is. The same holds for the texts below.
    const QString where = tr("%1\nFolder: %2").arg(file.fileName(), QDir::toNativeSeparators(file.absolutePath()));
    recordingLabel->setToolTip(path);
    // formattedDataSize() takes a signed number; without the limit a huge byte count would turn
    // negative in the cast.
    const QString size = locale.formattedDataSize(qint64(std::min<quint64>(status.bytes, INT64_MAX)));
    switch (status.state) {
    case UiRecordingStatus::Running: {
        const QStorageInfo disk(file.absolutePath());
        const QString free = disk.isValid() && disk.isReady()
                                 ? tr("%1 free on disk").arg(locale.formattedDataSize(disk.bytesAvailable()))
                                 : tr("free disk space unknown");
        recordingLabel->setText(tr("Recording: %1\n%2 written, %3").arg(where, size, free));
        break;
    }
    case UiRecordingStatus::Ended:
        recordingLabel->setText(tr("Not recording; the last recording ended: %1\n%2 written").arg(where, size));
        break;
    case UiRecordingStatus::Failed:
        // An empty path means there is no file to name, so only the message is shown.
        recordingLabel->setText(path.isEmpty() ? tr("Not recording: %1").arg(status.message)
                                               : tr("Recording failed: %1\n%2\n%3 written")
                                                     .arg(status.message, where, size));
        break;
    }
}

QString TimeTagTab::recordingText() const { return recordingLabel->text(); }

void TimeTagTab::onResume() {
    // Bins and counts are kept: on a time base that went on the open bin
    // continues and the bins of the pause close empty; on one that restarted
    // the open bin, never plotted, is dropped and the axis goes on from the
    // last closed bin (its tags stay in the count).
    bins_.resumeSegment();
    statusLabel->setText(runningStatus());
    refreshTimer.start();
}

void TimeTagTab::onStop() {
    // A start that never got a recording going (refused at once) says so;
    // a recording that runs reports its own end.
    if (std::exchange(recordingAwaited_, false)) recordingLabel->setText(tr("Not recording"));
    // The last redraw picks up bins closed since the timer's latest tick. It has to come before
    // the text below, which it would overwrite.
    refreshTimer.stop();
    refreshPlot();
    statusLabel->setText(tr("stopped after %1 plotted tag(s)").arg(bins_.tagCount()) + leftOutNote() +
                         streamBreakNote());
}

void TimeTagTab::resetMeasurement() {
    resetAll();
    statusLabel->setText(tr("cleared"));
}

void TimeTagTab::resetAll() {
    bins_.reset();
    tagsLeftOut_ = 0;
    // A mark still waiting for a binned input belongs to the old run and must not enter the new
    // one.
    unbinnedLeftOut_ = 0;
    plot->clearSeries();
    plot->setStatLines({}, {});
    plot->setXRange(0, 10);
    plot->setYRange(0, 1);
}

void TimeTagTab::onTagsBatch(const QList<UiTimeTag>& tags) {
    // The bins count the stream's tags, not just the displayed ones: those
    // left out are spread over the tag time they came in (a mark on a tag
    // of an input not binned goes on to the next binned one).
    quint64 leftOut = 0;
    for (const UiTimeTag& tag : tags) {
        leftOut += tag.tagsLeftOutBefore;
        unbinnedLeftOut_ += tag.tagsLeftOutBefore;
        // With 5 left out before a tag of an unbinned input and 2 before the next binned tag,
        // addTag() gets 7. The remainder is a member, so it also carries over from one batch to
        // the next.
        if (tag.channel < TimeTagBins::kInputs)
            bins_.addTag(tag.channel, tag.timePs, std::exchange(unbinnedLeftOut_, 0));
    }
    tagsLeftOut_ += leftOut;
}

// The capture left tags out before display (its budget or back-pressure):
// the bins hold estimates for them, and the chart marks those bins.
QString TimeTagTab::leftOutNote() const {
    if (tagsLeftOut_ == 0) return {};
    return QStringLiteral("   ") + tr("tags left out: %1").arg(tagsLeftOut_);
}

void TimeTagTab::applySettings() {
    // Seconds to whole picoseconds: 0.1 s becomes 100,000,000,000. Rounding rather than truncating
    // absorbs a product that lands just below the whole number.
    bins_.setBinPs(std::max<qint64>(std::llround(binSpin->value() * 1e12), 1));
    // A smaller value drops the oldest bins at once; raising it again does not bring them back.
    bins_.setHistoryBins(std::max(maxBinsSpin->value(), 10));
}

// bins_ must have the new settings before the redraw. Bins already closed keep their length, so
// after a change the chart can hold bins of different lengths.
void TimeTagTab::onSettingsChanged() {
    applySettings();
    refreshPlot();
}

QJsonObject TimeTagTab::saveConfig() const {
    QJsonObject config;
    config.insert(QStringLiteral("binSeconds"), binSpin->value());
    config.insert(QStringLiteral("historyBins"), maxBinsSpin->value());
    config.insert(QStringLiteral("quantity"), quantityCombo->currentText());
    config.insert(QStringLiteral("group"), channelGroupCombo->currentText());
    config.insert(QStringLiteral("scale"), scalingCombo->currentText());
    return config;
}

// Missing keys leave their setting alone, a value of the wrong type falls back to the current one,
// and the spin boxes limit numbers to their range. Widgets that change already trigger
// onSettingsChanged(); the call at the end also covers a config that changes nothing.
void TimeTagTab::loadConfig(const QJsonObject& config) {
    if (config.contains(QStringLiteral("binSeconds")))
        binSpin->setValue(config.value(QStringLiteral("binSeconds")).toDouble(binSpin->value()));
    if (config.contains(QStringLiteral("historyBins")))
        maxBinsSpin->setValue(config.value(QStringLiteral("historyBins")).toInt(maxBinsSpin->value()));
    selectText(quantityCombo, config, "quantity");
    selectText(channelGroupCombo, config, "group");
    selectText(scalingCombo, config, "scale");
    if (config.contains(QStringLiteral("outputFolder")))
        setTimeTagRecordingDirectory(config.value(QStringLiteral("outputFolder")).toString());
    onSettingsChanged();
}

// Eight bytes per tag: 250,000 tags are 2 MB, and in a bin of 0.5 s that is 4 MB/s. Integrated
// values pass without a division, since the caller already took the cumulative counts.
double TimeTagTab::scaleValue(double v, double binSeconds) const {
    if (quantityCombo->currentIndex() == 1) v = 8.0 * v / 1e6;
    if (scalingCombo->currentIndex() == 1) v = v / std::max(binSeconds, 1e-12);
    return v;
}

// A bin is drawn at its end, not at its start or middle.
QList<double> TimeTagTab::xValues() const {
    const auto& ends = bins_.binEndSeconds();
    return QList<double>(ends.begin(), ends.end());
}

// Counts and lengths match index by index. Cumulative values run from the reset, so the oldest one
// kept includes the bins already dropped from the history.
QList<double> TimeTagTab::seriesForChannel(int input) const {
    const bool integrated = scalingCombo->currentIndex() == 2;
    const auto& values = integrated ? bins_.cumulativeCounts(input) : bins_.binCounts(input);
    const auto& lengths = bins_.binLengthSeconds();
    QList<double> out;
    out.reserve(qsizetype(values.size()));
    // Each bin is divided by its own length, which keeps rates right across a change of bin size.
    for (std::size_t i = 0; i < values.size(); ++i) out.append(scaleValue(values[i], lengths[i]));
    return out;
}

// Sums the inputs before scaling, which is linear, so the result equals the sum of the channel
// curves.
QList<double> TimeTagTab::totalSeries() const {
    const bool integrated = scalingCombo->currentIndex() == 2;
    const auto& lengths = bins_.binLengthSeconds();
    QList<double> out;
    out.reserve(qsizetype(lengths.size()));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        double sum = 0;
        for (int input = 0; input < TimeTagBins::kInputs; ++input)
            sum += integrated ? bins_.cumulativeCounts(input)[i] : bins_.binCounts(input)[i];
        out.append(scaleValue(sum, lengths[i]));
    }
    return out;
}

QString TimeTagTab::yAxisLabel() const {
    // Rows follow the entries of quantityCombo, columns those of scalingCombo; a reordered list
    // needs the same change here.
    static const char* const kLabels[2][3] = {
        {"Tags/bin", "Tags/s", "Tags integrated"},
        {"Decoded data (MB/bin)", "Decoded data (MB/s)", "Decoded data (MB)"}};
    const int quantity = std::clamp(quantityCombo->currentIndex(), 0, 1);
    const int scaling = std::clamp(scalingCombo->currentIndex(), 0, 2);
    return tr(kLabels[quantity][scaling]);
}

void TimeTagTab::refreshPlot() {
    const QList<double> xs = xValues();
    QList<QList<double>> xSeries;
    QList<QList<double>> ySeries;
    QList<QString> names;
    QList<QColor> colours;
    if (channelGroupCombo->currentIndex() == 1) {
        ySeries.append(totalSeries());
        names.append(tr("Total"));
        colours.append(kInputColours[0]);
    } else {
        for (int input = 0; input < TimeTagBins::kInputs; ++input) {
            ySeries.append(seriesForChannel(input));
            names.append(tr("Ch %1").arg(input + 1));
            colours.append(kInputColours[input]);
        }
    }
    for (int i = 0; i < ySeries.size(); ++i) xSeries.append(xs);
    // Starting at 1 keeps the y range from collapsing when there are no bins or only empty ones.
    double largest = 1.0;
    for (const QList<double>& ys : ySeries)
        for (double y : ys) largest = std::max(largest, y);

    plot->setSeries(xSeries, ySeries, names, colours, BarChartWidget::Lines);
    // Bins in which tags were left out before display hold the stream's
    // count estimated from the marks: a point on each curve says so.
    const auto& leftOutPerBin = bins_.binLeftOut();
    QList<double> estimatedX;
    QList<double> estimatedY;
    int estimatedBins = 0;
    for (std::size_t i = 0; i < leftOutPerBin.size() && qsizetype(i) < xs.size(); ++i) {
        if (!(leftOutPerBin[i] > 0)) continue;
        ++estimatedBins;
        // One point per curve: in the per-channel view a bin adds four points at the same x.
        for (const QList<double>& ys : ySeries) {
            estimatedX.append(xs[qsizetype(i)]);
            estimatedY.append(ys[qsizetype(i)]);
        }
    }
    if (estimatedBins > 0)
        plot->setOverlaySeries({estimatedX}, {estimatedY}, {tr("Estimated: tags left out")}, {QColor(230, 90, 90)},
                               BarChartWidget::Points);
    else
        plot->clearOverlaySeries();
    plot->setAxisLabels(tr("Time (s)"), yAxisLabel());
    // The axis starts at 0 even after old bins were dropped, so their stretch stays blank at the
    // left. It spans at least 10 s.
    plot->setXRange(0, xs.isEmpty() ? 10.0 : std::max(xs.back(), 10.0));
    // Leaves 15 % of headroom above the highest point: a peak of 200 gives 230.
    plot->setYRange(0, 1.15 * largest);
    QList<QString> statLines = {tr("Total tags: %1").arg(bins_.tagCount()),
                                QStringLiteral("%1, %2, %3")
                                    .arg(quantityCombo->currentText(), channelGroupCombo->currentText(),
                                         scalingCombo->currentText())};
    // The note is drawn in the chart's own colour, not an input's.
    QList<QColor> statColours = colours.mid(0, 2);
    // The first figure covers the whole run, the second only bins still in the history; tags left
    // out before a segment's first tag are in no bin.
    if (tagsLeftOut_ != 0)
        statLines.append(tr("Tags left out: %1 (estimated in %2 bin(s) shown)").arg(tagsLeftOut_).arg(estimatedBins));
    if (streamBreakCount() != 0) statLines.append(tr("Stream breaks: %1").arg(streamBreakCount()));
    plot->setStatLines(statLines, statColours);

    const quint64 tags = bins_.tagCount();
    // Elapsed time and tags include the open bin, which the chart does not show yet; the MB figure
    // counts tags that arrived, without estimates.
    statusLabel->setText(tr("tags %1   elapsed %2 s   decoded %3 MB")
                             .arg(tags)
                             .arg(bins_.elapsedSeconds(), 0, 'f', 3)
                             .arg(double(tags) * 8.0 / 1e6, 0, 'f', 3)
                         + leftOutNote() + streamBreakNote());
}

}  // namespace qarn::zandrel::gui

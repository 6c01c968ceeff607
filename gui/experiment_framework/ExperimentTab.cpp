/*
 * Gives an experiment tab its default hooks, running state, plot lending and measurement log. The
 * log object does the writing and asks back through a nested host, which reads the tab's folder,
 * format, header and plot at the moment of the call and brings state changes and failures back to
 * the tab. Starting a log goes from the folder check through opening to a first plot snapshot and
 * then a one-second timer. Dialogs and clock sit behind replaceable pointers that fall back to
 * shared standard objects. Lending the plot and taking it back alternate, with the placeholder
 * label marking that the plot is out.
 */
#include "ExperimentTab.hpp"

#include "BarChartWidget.hpp"
#include "PlotDataFile.hpp"
#include "TabLayout.hpp"

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

namespace qarn::zandrel::gui {

// ---- dialogs --------------------------------------------------------------

QString TabDialogs::saveFileName(QWidget* parent, const QString& caption, const QString& filter,
                                 QString* selectedFilter) {
    // A cancelled dialog gives a null string, so callers test the result for empty before using
    // it.
    return QFileDialog::getSaveFileName(parent, caption, QString(), filter, selectedFilter);
}

QString TabDialogs::openFileName(QWidget* parent, const QString& caption, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

QString TabDialogs::existingDirectory(QWidget* parent, const QString& caption, const QString& start) {
    // With DontResolveSymlinks a folder chosen through a link keeps the path the user saw instead
    // of the link's target.
    return QFileDialog::getExistingDirectory(parent, caption, start,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

// The texts name files and folders the user chose and carry library
// messages: shown as plain text, so a '<' in a path is not read as markup.
namespace {
void showPlainBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // The default format, AutoText, guesses from the content, so plain text has to be set before
    // the box is shown.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
}  // namespace

void TabDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    showPlainBox(QMessageBox::Warning, parent, title, text);
}

void TabDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    showPlainBox(QMessageBox::Information, parent, title, text);
}

int TabDialogs::exec(QDialog& dialog) { return dialog.exec(); }

// Created on first use and kept until the program ends, so tabs can hold a plain pointer to it
// without owning it.
TabDialogs& TabDialogs::standard() {
    static TabDialogs dialogs;
    return dialogs;
}

// ---- the log's view of the tab ----------------------------------------------

class ExperimentTab::LogHost : public MeasurementLogHost {
public:
    // Keeps a reference to the tab, so the tab has to outlive its host; it does, as it owns the
    // host.
    explicit LogHost(ExperimentTab& tab) : tab_(tab) {}

    QString logDirectory() const override { return tab_.dataLogDirectory; }
    int logFormat() const override { return tab_.dataLogFormat; }
    int logRotateSeconds() const override { return tab_.dataLogRotateSeconds; }
    int logMaximumDurationSeconds() const override { return tab_.dataLogMaximumDurationSeconds; }
    QString logPartPath(const QString& directory, const QString& extension, int partIndex) const override {
        return tab_.makeLogFilePath(directory, extension, partIndex);
    }
    MeasurementLogHeader logHeader() const override {
        MeasurementLogHeader h;
        h.experiment = tab_.experimentType();
        h.device = tab_.logDevice;
        h.serial = tab_.logSerial;
        h.source = tab_.logSource;
        h.transport = tab_.logStreamTransport;
        // Compact JSON has no line breaks, so the settings stay on one line of text.
        h.settingsJson = QJsonDocument(tab_.saveConfig()).toJson(QJsonDocument::Compact);
        h.csvHeader = tab_.logCsvHeader();
        return h;
    }
    bool logHasPlot() const override { return tab_.plotWidget() != nullptr; }
    // Takes the chart's lists here (implicitly shared: a copy costs a
    // reference count) and serialises them on the writer thread: a plot of a
    // million points is tens of MB of CSV text, far beyond a frame.
    std::function<QByteArray()> logPlotSnapshot(bool binary) const override {
        // Without a plot the returned function is empty; calling it would throw, so it has to be
        // tested first.
        const BarChartWidget* plot = tab_.plotWidget();
        if (!plot) return {};
        // Captures the data and the flag but neither the tab nor the widget, so the writer thread
        // touches no GUI object when it runs this.
        return [data = plot->plotData(), binary] {
            return binary ? plotfile::toBinary(data) : plotfile::toCsv(data).toUtf8();
        };
    }
    void logStateChanged() override { tab_.logEndedOrStarted(); }
    void logFailed(const QString& message) override {
        // Inside a row or snapshot write, that is inside a batch or sample
        // handler: a modal box here would run further batches re-entrantly.
        // Show it once the current handler has returned.
        QPointer<ExperimentTab> tab(&tab_);
        // The message is copied into the queued call because the reference may be gone by the time
        // it runs.
        QMetaObject::invokeMethod(
            &tab_,
            [tab, message] {
                if (tab) tab->dialogs().warning(tab, ExperimentTab::tr("Log failed"), message);
            },
            Qt::QueuedConnection);
    }
    void logWriterFailed() override {
        // Writer thread: hand the check to the GUI thread.
        ExperimentTab* tab = &tab_;
        // The tab is the context object: the call runs in the tab's thread and Qt drops it if the
        // tab is destroyed first, which is why a plain pointer is enough.
        QMetaObject::invokeMethod(
            tab, [tab] { tab->log_->checkWriter(); }, Qt::QueuedConnection);
    }

private:
    ExperimentTab& tab_;
};

// ---- life --------------------------------------------------------------------

ExperimentTab::ExperimentTab(QWidget* parent)
    : QWidget(parent), dialogs_(&TabDialogs::standard()), clock_(&LogClock::system()) {
    // The host has to exist before the log, which is handed a reference to it.
    logHost_ = std::make_unique<LogHost>(*this);
    log_ = std::make_unique<MeasurementLog>(*logHost_, clock_);
}

// The derived part of the tab is already gone here, so virtual calls, including those made through
// the host, reach this class's versions: plotWidget() gives null and saveConfig() an empty object.
ExperimentTab::~ExperimentTab() {
    if (snapshotTimer) snapshotTimer->stop();
    if (log_->isLogging()) closeLogFile();
    // Ends the log's state without another footer, then waits until every
    // queued write is on file: the log is complete when the tab is gone.
    log_->stop();
    // Destroyed here, and not with the other members, while the host and the tab fields it may
    // call back into still exist.
    log_.reset();
}

// Only stops the snapshot timer; starting it is left to startLogInDirectory(), after the first
// snapshot.
void ExperimentTab::logEndedOrStarted() {
    if (snapshotTimer && !log_->isLogging()) snapshotTimer->stop();
    updateLogAction();
}

// Null brings back the standard dialogs. The tab does not take ownership, so the caller keeps the
// object alive while it is set.
void ExperimentTab::setDialogs(TabDialogs* dialogs) { dialogs_ = dialogs ? dialogs : &TabDialogs::standard(); }

void ExperimentTab::setLogClock(const LogClock* clock) {
    // The tab keeps the clock for naming files and passes the same one to the log, so both go by
    // one time.
    clock_ = clock ? clock : &LogClock::system();
    log_->setClock(clock_);
}

// ---- base behaviour of the virtual operations ---------------------------------

void ExperimentTab::onStart() {}
void ExperimentTab::onStop() {}
void ExperimentTab::onResume() {}
void ExperimentTab::resetMeasurement() {}
// Null means no plot: logHasPlot() then reports false and the snapshot function is empty.
BarChartWidget* ExperimentTab::plotWidget() const { return nullptr; }
QJsonObject ExperimentTab::saveConfig() const { return {}; }
void ExperimentTab::loadConfig(const QJsonObject&) {}
void ExperimentTab::onTagsBatch(const QList<UiTimeTag>&) {}
bool ExperimentTab::supportsLogging() const { return true; }
QList<QString> ExperimentTab::logCsvHeader() const { return {}; }
QString ExperimentTab::logFileStem() const { return experimentType(); }
QString ExperimentTab::logFileExtension() const { return QStringLiteral("csv"); }

bool ExperimentTab::openLogFile(const QString& path, QString* error) { return log_->openPart(path, error); }

void ExperimentTab::closeLogFile() { log_->closePart(); }

// ---- running state and log context --------------------------------------------

void ExperimentTab::setRunningState(bool isRunning) {
    running = isRunning;
    // A tab may lack some of these actions, so each is tested. Play and pause swap with the state,
    // while stop and reset are enabled in both.
    if (playAction) playAction->setEnabled(!running);
    if (pauseAction) pauseAction->setEnabled(running);
    if (stopAction) stopAction->setEnabled(true);
    if (resetAction) resetAction->setEnabled(true);
    // The recording choice is fixed while an acquisition runs.
    if (recordTimeTagsAction) recordTimeTagsAction->setEnabled(!running);
    // Cleared on a start only, so the reason for a stop stays readable whether it was noted before
    // or after the state changed.
    if (running && stopNoteLine) {
        stopNoteLine->clear();
        stopNoteLine->hide();
    }
}

// Shows the reason and ends a running log, but leaves the running state to setRunningState().
void ExperimentTab::noteStoppedBy(const QString& reason) {
    if (stopNoteLine) {
        stopNoteLine->setText(tr("stopped: %1").arg(reason));
        stopNoteLine->show();
    }
    if (isLogging()) stopLog();
}

QString ExperimentTab::stopNote() const { return stopNoteLine ? stopNoteLine->text() : QString(); }

// Makes one label per tab; a later call returns the same label and ignores its parent argument.
QLabel* ExperimentTab::createStopNoteLine(QWidget* parent) {
    if (!stopNoteLine) {
        stopNoteLine = new QLabel(parent);
        stopNoteLine->setObjectName(QStringLiteral("stopNote"));
        stopNoteLine->setTextFormat(Qt::PlainText);  // tab titles are the user's text
        stopNoteLine->setWordWrap(true);
        stopNoteLine->hide();
    }
    return stopNoteLine;
}

// Only stores the values: logHeader() reads them when the log asks, and makeLogFilePath() also
// uses the serial.
void ExperimentTab::setLogContext(const QString& device, const QString& serial, const QString& source,
                                  const QString& streamTransport) {
    logDevice = device;
    logSerial = serial;
    logSource = source;
    logStreamTransport = streamTransport;
}

// ---- plot column and lending ----------------------------------------------------

QWidget* ExperimentTab::createPlotColumn(BarChartWidget* plot) {
    columnPlot = plot;
    plotColumn = makePlotColumn(*this, plot, true, true);
    // Relies on makePlotColumn() giving the column a QVBoxLayout; the cast is not checked at run
    // time.
    plotColumnLayout = static_cast<QVBoxLayout*>(plotColumn->layout());
    return plotColumn;
}

BarChartWidget* ExperimentTab::borrowPlot() {
    // Null when there is no column or the plot is already lent, so a second borrower has to cope
    // with getting nothing.
    if (!plotColumnLayout || !columnPlot || splitPlaceholder) return nullptr;
    // This takes the plot out of the layout but leaves it a child of the column; the borrower
    // gives it a new parent.
    plotColumnLayout->removeWidget(columnPlot);
    splitPlaceholder = new QLabel(tr("Plot shown in split view"), plotColumn);
    splitPlaceholder->setObjectName(QStringLiteral("Muted"));
    splitPlaceholder->setAlignment(Qt::AlignCenter);
    plotColumnLayout->insertWidget(0, splitPlaceholder, 1);
    return columnPlot;
}

void ExperimentTab::returnPlot() {
    if (!plotColumnLayout || !columnPlot || !splitPlaceholder) return;
    plotColumnLayout->removeWidget(splitPlaceholder);
    splitPlaceholder->hide();
    // Deletion waits for the event loop, hence the hide() before it. Clearing the pointer at once
    // lets the plot be lent again straight away.
    splitPlaceholder->deleteLater();
    splitPlaceholder = nullptr;
    columnPlot->setParent(plotColumn);
    plotColumnLayout->insertWidget(0, columnPlot, 1);
    // setParent() hides a widget, so the plot has to be shown again.
    columnPlot->show();
}

// ---- measurement log ----------------------------------------------------------------

bool ExperimentTab::startLogInDirectory(const QString& directory) {
    const QString folder = directory.trimmed();
    if (folder.isEmpty()) return false;
    // A running log is ended before the folder changes, so it finishes under its old settings.
    if (log_->isLogging()) stopLog();
    if (!QDir().mkpath(folder)) {
        dialogs_->warning(this, tr("Log failed"), tr("Could not create log folder:\n%1").arg(folder));
        return false;
    }
    // Set before start(), because the log gets its folder from this field through the host.
    dataLogDirectory = QDir::toNativeSeparators(folder);
    QString error;
    if (!log_->start(&error)) {
        updateLogAction();
        dialogs_->warning(this, tr("Log failed"),
                          error.isEmpty() ? tr("Could not open measurement log file.") : error);
        return false;
    }
    savePersistentSettings();
    if (!snapshotTimer) {
        snapshotTimer = new QTimer(this);
        snapshotTimer->setInterval(1000);
        connect(snapshotTimer, &QTimer::timeout, this, &ExperimentTab::appendPlotSnapshot);
    }
    appendPlotSnapshot();
    // The first snapshot can itself end the log, for instance on a failed write, so the state is
    // checked again before the timer starts.
    if (log_->isLogging()) snapshotTimer->start();
    updateLogAction();
    return true;
}

bool ExperimentTab::startLog() {
    // Loaded first, as the folder passed on below is one of the stored settings.
    ensureSettingsLoaded();
    return startLogInDirectory(dataLogDirectory);
}

void ExperimentTab::stopLog() {
    if (snapshotTimer) snapshotTimer->stop();
    log_->stop();  // footer or end marker when a log runs; then updateLogAction()
}

void ExperimentTab::appendLogRow(const QList<QString>& row, bool flush) { log_->appendRow(row, flush); }

void ExperimentTab::appendLogRows(const QList<QList<QString>>& rows, bool flush) { log_->appendRows(rows, flush); }

void ExperimentTab::appendLogText(const QString& text, bool flush) { log_->appendText(text, flush); }

void ExperimentTab::noteStreamBreaks(quint64 breaks, qint64 lastBreakAfterPs)
{
    // The count is a running total. Going from 2 to 3 stores it and writes a log line; going from
    // 3 back to 0 stores it without one; an unchanged count does nothing, even with a different
    // time.
    if (breaks == streamBreaks_)
        return;
    const bool more = breaks > streamBreaks_;
    // Both fields are stored before the log line is written, because streamBreakNote() builds its
    // text from them.
    streamBreaks_ = breaks;
    lastBreakAfterPs_ = lastBreakAfterPs;
    // The log's rows around the break count short; its reader finds why
    // in a comment line (CSV) or a text record (binary).
    if (more && isLogging())
        appendLogText(QStringLiteral("# %1\n").arg(streamBreakNote().trimmed()), true);
    streamBreaksChanged();
}

QString ExperimentTab::streamBreakNote() const
{
    if (streamBreaks_ == 0)
        return {};
    // The leading spaces set the note off from text before it, and the log line trims them. The
    // time is in picoseconds: 2500000000000 / 1e12 shows as 2.500 s.
    return QStringLiteral("   ") +
           tr("stream breaks: %1 (stream bytes lost in the instrument; the latest after %2 s)")
               .arg(streamBreaks_)
               .arg(static_cast<double>(lastBreakAfterPs_) / 1e12, 0, 'f', 3);
}

void ExperimentTab::appendPlotSnapshot() { log_->appendSnapshot(); }

void ExperimentTab::flushLog() { log_->flush(); }

bool ExperimentTab::isLogging() const { return log_->isLogging(); }

QString ExperimentTab::logFilePath() const { return log_->filePath(); }

bool ExperimentTab::openNextLogPart(QString* error) { return log_->openNextPart(error); }

bool ExperimentTab::rolloverLogIfNeeded() { return log_->rolloverIfNeeded(); }

QString ExperimentTab::measurementLogExtension() const { return log_->extension(); }

QString ExperimentTab::csvLine(const QList<QString>& fields) { return MeasurementLog::csvLine(fields); }

QString ExperimentTab::makeLogFilePath(const QString& directory, const QString& extension, int partIndex) const {
    // The time comes from the tab's clock, so a clock given to setLogClock() also decides the file
    // names.
    return MeasurementLog::makeFilePath(clock_->now(), directory, logFileStem(), logSerial, extension,
                                        logFileExtension(), partIndex);
}

}  // namespace qarn::zandrel::gui

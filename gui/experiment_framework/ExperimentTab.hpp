#pragma once
// The common base of every experiment tab (Counter, Coincidence, Time tags,
// Correlation, Multi correlation, Frequency): one object the main window
// creates, starts, pauses, stops, resets, configures and feeds with tag
// batches, carrying what every tab shares: the measurement toolbar, the
// per-kind measurement settings with the time-tag recording request, the
// continuous measurement log (MeasurementLog), and the lending of the tab's
// plot to the split view. GUI thread only.
//
// Sources: ExperimentTab.cpp (life, running state, lending, log),
// ExperimentTabToolbar.cpp (toolbar, image and plot-data files),
// ExperimentTabSettings.cpp (settings, shared configuration, dialog).

#include "MeasurementLog.hpp"
#include "StreamTally.hpp"
#include "UiRecords.hpp"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWidget>

#include <memory>

class QAction;
class QDialog;
class QLabel;
class QTimer;
class QToolBar;
class QVBoxLayout;

namespace qarn::zandrel::gui {

class BarChartWidget;

// The dialogs and message boxes a tab opens. Tests put their own in place
// (ExperimentTab::setDialogs) so that no real dialog opens.
class TabDialogs {
public:
    virtual ~TabDialogs() = default;
    // `selectedFilter`, when given, receives the filter the user chose.
    virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& filter,
                                 QString* selectedFilter = nullptr);
    virtual QString openFileName(QWidget* parent, const QString& caption, const QString& filter);
    virtual QString existingDirectory(QWidget* parent, const QString& caption, const QString& start);
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
    virtual void information(QWidget* parent, const QString& title, const QString& text);
    // Runs a modal dialog; returns QDialog::Accepted or QDialog::Rejected.
    virtual int exec(QDialog& dialog);

    static TabDialogs& standard();
};

class ExperimentTab : public QWidget {
    Q_OBJECT

public:
    explicit ExperimentTab(QWidget* parent = nullptr);
    ~ExperimentTab() override;

signals:
    void startRequested();
    void pauseRequested();
    void cancelRequested();
    void restartRequested();
    void splitRequested();

public slots:
    void saveImage();
    void saveDisplayedDataCsv();
    void loadDisplayedData();
    void showPlotSettings();

public:
    // ---- the operations every tab overrides (base behaviour in the .cpp) ----
    virtual QString experimentType() const = 0;
    virtual void onStart();
    virtual void onStop();
    virtual void onResume();
    virtual void resetMeasurement();
    virtual BarChartWidget* plotWidget() const;
    virtual QJsonObject saveConfig() const;
    virtual void loadConfig(const QJsonObject& config);

public slots:
    virtual void onTagsBatch(const QList<qarn::zandrel::gui::UiTimeTag>& tags);

public:
    // What the tab counts on the capture's side, over every tag of the
    // stream (null: it counts nothing there). The main window pins it to the
    // capture while the tab consumes the stream; then the tab counts nothing
    // from its display share, which only its drawing uses.
    virtual std::shared_ptr<qarn::zandrel::gui::StreamTally> streamTally() const { return {}; }

    virtual bool supportsLogging() const;
    virtual QList<QString> logCsvHeader() const;
    virtual QString logFileStem() const;
    virtual QString logFileExtension() const;
    virtual bool openLogFile(const QString& path, QString* error);
    virtual void closeLogFile();

    // ---- driving, by the main window -----------------------------------------
    // A start clears the note of the last stop (noteStoppedBy).
    void setRunningState(bool running);
    bool isRunning() const { return running; }
    // The acquisition that fed this tab was ended by something other than
    // the tab's own Stop (`reason`: "instrument disconnected", "the
    // Correlation 2 tab started the tag stream"). The tab shows
    // "stopped: <reason>" until its next start, and a measurement log it
    // keeps ends with its footer: nothing but copies of the frozen plot
    // would reach it any more. Call after onStop().
    void noteStoppedBy(const QString& reason);
    // The note shown (empty when none is).
    QString stopNote() const;
    // The line under the measurement toolbar that shows the note (hidden
    // while there is none); made once, by makePlotColumn.
    QLabel* createStopNoteLine(QWidget* parent);
    void setLogContext(const QString& device, const QString& serial, const QString& source,
                       const QString& streamTransport);
    // The running capture's stream broke `breaks` times (stream bytes lost
    // inside the instrument), the latest after `lastBreakAfterPs` of
    // instrument time; 0 breaks clears the note for a new capture. A new
    // break is written to the measurement log when one is open.
    void noteStreamBreaks(quint64 breaks, qint64 lastBreakAfterPs);
    quint64 streamBreakCount() const { return streamBreaks_; }
    // "stream breaks: N ..." for a status line, empty without breaks.
    QString streamBreakNote() const;

    // The plot with the full toolbar below it, for tabs whose plot can be
    // lent to the split view.
    QWidget* createPlotColumn(BarChartWidget* plot);
    // Null when there is nothing to lend or the plot is already lent.
    BarChartWidget* borrowPlot();
    void returnPlot();
    bool isPlotLent() const { return splitPlaceholder != nullptr; }

    // ---- toolbar --------------------------------------------------------------
    QToolBar* createMeasurementToolbar(QWidget* parent, bool withViewActions, bool withSplitAction);
    void updateLogAction();
    void updateTimeTagRecordAction();

    // The file actions without their dialogs: the slots ask for a name and
    // call these. Each returns true on success and reports its own failure.
    bool saveImageTo(const QString& path);
    bool saveDisplayedDataTo(const QString& path);
    bool loadDisplayedDataFrom(const QString& path);

    // ---- measurement settings and shared configuration -------------------------
    QString settingsKey() const;
    void ensureSettingsLoaded();
    void savePersistentSettings() const;
    QString defaultLogDirectory() const;
    QJsonObject sharedConfig() const;
    void loadSharedConfig(const QJsonObject& config);
    bool timeTagRecordingEnabled();
    UiTimeTagRecordingConfig timeTagRecordingConfig();
    QString timeTagRecordingDirectory();
    void setTimeTagRecordingDirectory(const QString& directory);

    // ---- measurement log ------------------------------------------------------------
    bool startLogInDirectory(const QString& directory);
    bool startLog();
    void stopLog();
    void appendLogRow(const QList<QString>& row, bool flush = true);
    void appendLogRows(const QList<QList<QString>>& rows, bool flush = true);
    void appendLogText(const QString& text, bool flush = true);
    void appendPlotSnapshot();
    void flushLog();
    bool isLogging() const;
    QString logFilePath() const;
    QString makeLogFilePath(const QString& directory, const QString& extension, int partIndex) const;
    QString measurementLogExtension() const;
    static QString csvLine(const QList<QString>& fields);

    // ---- seams for tests and tools ------------------------------------------------
    void setDialogs(TabDialogs* dialogs);  // null: the standard dialogs
    TabDialogs& dialogs() const { return *dialogs_; }
    void setLogClock(const LogClock* clock);  // null: the system clock
    MeasurementLog& measurementLog() { return *log_; }

protected:
    // Called after noteStreamBreaks changed the count: a tab whose status
    // line shows streamBreakNote() refreshes it.
    virtual void streamBreaksChanged() {}
    bool openNextLogPart(QString* error);
    bool rolloverLogIfNeeded();

    // ---- members -----------------------------------------------------------------
    QAction* playAction = nullptr;
    QAction* pauseAction = nullptr;
    QAction* stopAction = nullptr;
    QAction* resetAction = nullptr;
    QAction* logAction = nullptr;  // null when supportsLogging() is false
    QAction* recordTimeTagsAction = nullptr;
    bool running = false;
    QWidget* plotColumn = nullptr;
    QVBoxLayout* plotColumnLayout = nullptr;
    QLabel* splitPlaceholder = nullptr;
    QLabel* stopNoteLine = nullptr;
    BarChartWidget* columnPlot = nullptr;
    QString logDevice;
    QString logSerial;
    QString logSource;
    QString logStreamTransport;
    // The log's own state (logging, open part, writers, elapsed timers, part
    // index) lives in MeasurementLog; isLogging() and logFilePath() read it.
    QTimer* snapshotTimer = nullptr;
    QString dataLogDirectory;
    int dataLogFormat = 0;  // 0 CSV, 1 binary
    int dataLogRotateSeconds = 0;
    int dataLogMaximumDurationSeconds = 0;
    bool timeTagsEnabled = false;
    QString timeTagsDirectory;
    int timeTagsRotateSeconds = 0;
    int timeTagsMaximumDurationSeconds = 0;
    bool settingsLoaded = false;

private:
    class LogHost;
    friend class LogHost;
    void logEndedOrStarted();

    TabDialogs* dialogs_;
    const LogClock* clock_;
    quint64 streamBreaks_ = 0;
    qint64 lastBreakAfterPs_ = 0;
    std::unique_ptr<LogHost> logHost_;
    std::unique_ptr<MeasurementLog> log_;
};

}  // namespace qarn::zandrel::gui

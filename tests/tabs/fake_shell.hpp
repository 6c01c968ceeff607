// Works an experiment tab the way the main window does: creates the link to
// its five signals, applies plot options, starts or resumes, hands over tag
// batches and samples while it runs, pauses, stops, resets, saves and loads
// its configuration, and lends its plot to a split view. Test equipment for
// the framework and for every concrete tab.
#pragma once

#include "ExperimentTab.hpp"
#include "UiRecords.hpp"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

namespace tabs_test {

class SplitViewStandIn;

class FakeShell : public QObject {
public:
    // Connects the tab's signals and applies the plot options, as the main
    // window does when it adds a tab.
    explicit FakeShell(qarn::zandrel::gui::ExperimentTab* tab, SplitViewStandIn* splitView = nullptr);

    qarn::zandrel::gui::ExperimentTab* tab() const { return tab_; }

    void applyPlotOptions(const QString& scheme = QStringLiteral("Default"), int fontSize = 10,
                          double lineThickness = 1.8, Qt::PenStyle style = Qt::SolidLine);
    void setLogContext(const QString& device, const QString& serial, const QString& source,
                       const QString& transport);

    // Play: running state on, then resume a paused tab or start afresh. The
    // recording request is read as for a tag-stream capture.
    void start();
    // Pause and Stop: onStop(), running state off; only Pause lets Play resume.
    void pause();
    void stop();
    // Reset measurement: while running only resetMeasurement(); otherwise a
    // reset and a fresh start.
    void reset();

    // Data go to the tab only while it runs, as the main window routes them.
    void deliverTags(const QList<qarn::zandrel::gui::UiTimeTag>& batch);
    bool deliverCounterSample(const qarn::zandrel::gui::UiCounterSample& sample);
    bool deliverCoincidenceSample(const qarn::zandrel::gui::UiCoincidenceSample& sample);

    // The tab's entry of the program's configuration file, and back.
    QJsonObject saveConfiguration() const;
    void loadConfiguration(const QJsonObject& entry);

    bool lendPlot();    // false when the tab has nothing to lend
    void takeBackPlot();

    bool running = false;
    bool paused = false;
    qarn::zandrel::gui::UiTimeTagRecordingConfig lastRecording;
    int startRequests = 0;
    int pauseRequests = 0;
    int cancelRequests = 0;
    int restartRequests = 0;
    int splitRequests = 0;

private:
    QPointer<qarn::zandrel::gui::ExperimentTab> tab_;
    SplitViewStandIn* splitView_;
};

}  // namespace tabs_test

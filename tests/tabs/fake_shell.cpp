/*
 * Plays the host of one experiment tab: the tab's request signals are counted and then carried out
 * by the same methods a test can call directly. The running and paused flags choose between the
 * tab's start and resume hooks and gate deliveries, so tags and samples reach the tab only between
 * a start and the next pause or stop. The split view may be null; lending the plot then does
 * nothing.
 */
#include "fake_shell.hpp"

#include "BarChartWidget.hpp"
#include "split_view_standin.hpp"

#include <QMetaObject>

using namespace qarn::zandrel::gui;

namespace tabs_test {

FakeShell::FakeShell(ExperimentTab* tab, SplitViewStandIn* splitView) : tab_(tab), splitView_(splitView) {
    connect(tab, &ExperimentTab::startRequested, this, [this] {
        // Counts the request even when start() ignores it because the tab already runs.
        ++startRequests;
        start();
    });
    connect(tab, &ExperimentTab::pauseRequested, this, [this] {
        ++pauseRequests;
        pause();
    });
    connect(tab, &ExperimentTab::cancelRequested, this, [this] {
        ++cancelRequests;
        stop();
    });
    connect(tab, &ExperimentTab::restartRequested, this, [this] {
        ++restartRequests;
        reset();
    });
    connect(tab, &ExperimentTab::splitRequested, this, [this] {
        ++splitRequests;
        if (splitView_) lendPlot();
    });
    applyPlotOptions();
}

void FakeShell::applyPlotOptions(const QString& scheme, int fontSize, double lineThickness, Qt::PenStyle style) {
    if (BarChartWidget* plot = tab_->plotWidget()) plot->setPlotOptions(scheme, fontSize, lineThickness, style);
}

void FakeShell::setLogContext(const QString& device, const QString& serial, const QString& source,
                              const QString& transport) {
    tab_->setLogContext(device, serial, source, transport);
}

void FakeShell::start() {
    if (running) return;
    // Read before the tab's start hook runs. With recording off, lastRecording keeps the value of
    // an earlier start.
    if (tab_->timeTagRecordingEnabled()) lastRecording = tab_->timeTagRecordingConfig();
    tab_->setRunningState(true);
    if (paused) {
        tab_->onResume();
    } else {
        tab_->onStart();
    }
    // Set only after the hook returns, so tags delivered from inside onStart() or onResume() are
    // dropped.
    running = true;
    paused = false;
}

void FakeShell::pause() {
    if (!running) return;
    tab_->onStop();
    tab_->setRunningState(false);
    running = false;
    paused = true;
}

void FakeShell::stop() {
    // A paused tab already had its onStop(), so it gets no second one; clearing paused makes the
    // next start call onStart().
    if (running) tab_->onStop();
    tab_->setRunningState(false);
    running = false;
    paused = false;
}

void FakeShell::reset() {
    tab_->resetMeasurement();
    if (!running) {
        // Without this, a reset after a pause would resume instead of starting anew. A running tab
        // is only reset and keeps running.
        paused = false;
        start();
    }
}

void FakeShell::deliverTags(const QList<UiTimeTag>& batch) {
    if (running) tab_->onTagsBatch(batch);
}

bool FakeShell::deliverCounterSample(const UiCounterSample& sample) {
    if (!running) return false;
    // Called by name and run before returning; false also means that the tab has no such invokable
    // method.
    return QMetaObject::invokeMethod(tab_, "onCounterSample", Qt::DirectConnection,
                                     Q_ARG(qarn::zandrel::gui::UiCounterSample, sample));
}

bool FakeShell::deliverCoincidenceSample(const UiCoincidenceSample& sample) {
    if (!running) return false;
    return QMetaObject::invokeMethod(tab_, "onCoincidenceSample", Qt::DirectConnection,
                                     Q_ARG(qarn::zandrel::gui::UiCoincidenceSample, sample));
}

QJsonObject FakeShell::saveConfiguration() const {
    return QJsonObject{{QStringLiteral("type"), tab_->experimentType()},
                       {QStringLiteral("config"), tab_->saveConfig()},
                       {QStringLiteral("sharedConfig"), tab_->sharedConfig()}};
}

void FakeShell::loadConfiguration(const QJsonObject& entry) {
    // A missing key yields an empty object, which is still passed on. The saved type is not
    // compared with the tab's.
    tab_->loadConfig(entry.value(QStringLiteral("config")).toObject());
    tab_->loadSharedConfig(entry.value(QStringLiteral("sharedConfig")).toObject());
}

bool FakeShell::lendPlot() { return splitView_ && splitView_->addTab(tab_); }

void FakeShell::takeBackPlot() {
    if (splitView_) splitView_->removeTab(tab_);
}

}  // namespace tabs_test

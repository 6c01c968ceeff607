// The measurement toolbar and the three file actions behind its save and load
// buttons.

#include "BarChartWidget.hpp"
#include "ExperimentTab.hpp"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>
#include <QSaveFile>
#include <QStyle>
#include <QToolBar>

namespace qarn::zandrel::gui {

namespace {

// Plot files larger than this are refused before they are read.
constexpr qint64 kMaxPlotFileBytes = 268'435'456;  // 256 MiB

QAction* addIconAction(QToolBar* bar, QWidget* styleSource, QStyle::StandardPixmap icon, const QString& tooltip) {
    QAction* action = bar->addAction(styleSource->style()->standardIcon(icon), QString());
    action->setToolTip(tooltip);
    return action;
}

// QSaveFile::commit() of this Qt renames the file into place even when the
// last buffered bytes could not be written (a full disk): flush first and
// check, so that a truncated file never replaces the earlier one.
bool commitChecked(QSaveFile& file) {
    if (!file.flush() || file.error() != QFileDevice::NoError) return false;
    return file.commit();
}

}  // namespace

QToolBar* ExperimentTab::createMeasurementToolbar(QWidget* parent, bool withViewActions, bool withSplitAction) {
    ensureSettingsLoaded();
    auto* bar = new QToolBar(parent);
    bar->setObjectName(QStringLiteral("MeasurementToolBar"));
    bar->setIconSize(QSize(18, 18));
    bar->setMovable(false);
    bar->setFloatable(false);

    playAction = addIconAction(bar, this, QStyle::SP_MediaPlay,
                               tr("Play (resumes after Pause, starts fresh after Stop)"));
    connect(playAction, &QAction::triggered, this, &ExperimentTab::startRequested);
    pauseAction = addIconAction(bar, this, QStyle::SP_MediaPause, tr("Pause (keeps data; Play resumes)"));
    connect(pauseAction, &QAction::triggered, this, &ExperimentTab::pauseRequested);
    stopAction = addIconAction(bar, this, QStyle::SP_MediaStop, tr("Stop (Play starts a fresh acquisition)"));
    connect(stopAction, &QAction::triggered, this, &ExperimentTab::cancelRequested);
    resetAction = addIconAction(bar, this, QStyle::SP_BrowserReload,
                                tr("Reset measurement (clear displayed accumulators without stopping the stream)"));
    connect(resetAction, &QAction::triggered, this, &ExperimentTab::restartRequested);
    bar->addSeparator();

    QAction* save = addIconAction(bar, this, QStyle::SP_DialogSaveButton, tr("Save plot image"));
    connect(save, &QAction::triggered, this, &ExperimentTab::saveImage);
    QAction* saveData = addIconAction(bar, this, QStyle::SP_FileIcon, tr("Save displayed plot data"));
    connect(saveData, &QAction::triggered, this, &ExperimentTab::saveDisplayedDataCsv);
    QAction* load = addIconAction(bar, this, QStyle::SP_DialogOpenButton, tr("Load saved plot data"));
    connect(load, &QAction::triggered, this, &ExperimentTab::loadDisplayedData);

    recordTimeTagsAction = addIconAction(bar, this, QStyle::SP_DriveHDIcon, QString());
    recordTimeTagsAction->setCheckable(true);
    recordTimeTagsAction->setChecked(timeTagsEnabled);
    connect(recordTimeTagsAction, &QAction::triggered, this, [this](bool checked) {
        timeTagsEnabled = checked;
        savePersistentSettings();
        updateTimeTagRecordAction();
    });

    if (supportsLogging()) {
        logAction = bar->addAction(tr("Start log"));
        logAction->setToolTip(tr("Start writing a continuous log for this measurement"));
        connect(logAction, &QAction::triggered, this, [this] {
            if (isLogging()) {
                stopLog();
            } else {
                ensureSettingsLoaded();
                startLogInDirectory(dataLogDirectory);
            }
        });
    }

    QAction* settings = bar->addAction(QIcon(QStringLiteral(":/icons/settings.svg")), QString());
    settings->setToolTip(tr("Plot settings"));
    connect(settings, &QAction::triggered, this, &ExperimentTab::showPlotSettings);

    BarChartWidget* plot = plotWidget();
    if (plot && (withViewActions || withSplitAction)) {
        auto* spacer = new QWidget(bar);
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        bar->addWidget(spacer);
        bar->addSeparator();
        if (withViewActions) {
            QAction* dragZoom = bar->addAction(tr("Drag zoom"));
            dragZoom->setCheckable(true);
            dragZoom->setChecked(plot->isBoxZoomMode());
            dragZoom->setToolTip(
                tr("On: left-drag zooms the dominant axis (mostly horizontal = X, mostly vertical = Y). "
                   "Off: left-drag pans. Right-drag always pans."));
            connect(dragZoom, &QAction::toggled, plot, &BarChartWidget::setBoxZoomMode);
            QAction* resetView = bar->addAction(tr("Reset view"));
            resetView->setToolTip(tr("Fit all data (or double-click the plot)"));
            connect(resetView, &QAction::triggered, plot, &BarChartWidget::resetView);
            QAction* axis = bar->addAction(tr("Axis..."));
            axis->setToolTip(tr("Type in exact axis limits"));
            connect(axis, &QAction::triggered, plot, &BarChartWidget::promptAxisLimits);
        }
        if (withSplitAction) {
            QAction* split = bar->addAction(tr("Split"));
            split->setToolTip(tr("Show this plot in the split view (multiple plots side by side)"));
            connect(split, &QAction::triggered, this, &ExperimentTab::splitRequested);
        }
    }

    running = false;
    playAction->setEnabled(true);
    pauseAction->setEnabled(false);
    stopAction->setEnabled(true);
    resetAction->setEnabled(true);
    recordTimeTagsAction->setEnabled(true);
    updateLogAction();
    updateTimeTagRecordAction();
    return bar;
}

void ExperimentTab::updateLogAction() {
    if (!logAction) return;
    const QString ext = dataLogFormat == 1 ? QStringLiteral("qarnlog") : QStringLiteral("csv");
    if (isLogging()) {
        logAction->setText(tr("Stop log"));
        logAction->setToolTip(tr("Stop writing the current .%1 log").arg(ext));
    } else {
        logAction->setText(tr("Start log"));
        logAction->setToolTip(tr("Start writing a continuous .%1 log for this measurement").arg(ext));
    }
}

void ExperimentTab::updateTimeTagRecordAction() {
    if (!recordTimeTagsAction) return;
    {
        const QSignalBlocker block(recordTimeTagsAction);
        recordTimeTagsAction->setChecked(timeTagsEnabled);
    }
    recordTimeTagsAction->setToolTip(timeTagsEnabled
                                         ? tr("Complete time-tag recording enabled for the next acquisition")
                                         : tr("Complete time-tag recording disabled for the next acquisition"));
}

// ---- image ------------------------------------------------------------------------

void ExperimentTab::saveImage() {
    if (!plotWidget()) return;
    const QString path = dialogs_->saveFileName(this, tr("Save Plot Image"),
                                                tr("PNG image (*.png);;JPEG image (*.jpg *.jpeg)"));
    if (path.isEmpty()) return;
    saveImageTo(path);
}

bool ExperimentTab::saveImageTo(const QString& path) {
    BarChartWidget* plot = plotWidget();
    if (!plot) return false;
    const QPixmap pixmap = plot->grab();
    // Written beside the target and renamed over it only when complete, so a
    // failed save leaves the earlier file as it was.
    QSaveFile file(path);
    const QByteArray format = QFileInfo(path).suffix().toLatin1();
    const bool ok = !format.isEmpty() && file.open(QIODevice::WriteOnly) &&
                    pixmap.save(&file, format.constData()) && commitChecked(file);
    if (!ok) {
        file.cancelWriting();
        dialogs_->warning(this, tr("Save failed"), tr("Could not write image file."));
    }
    return ok;
}

// ---- plot data --------------------------------------------------------------------------

void ExperimentTab::saveDisplayedDataCsv() {
    if (!plotWidget()) return;
    ensureSettingsLoaded();
    const bool binary = dataLogFormat == 1;
    QString path = dialogs_->saveFileName(this, tr("Save Displayed Data"),
                                          binary ? tr("QARN plot data (*.qrnplot)") : tr("CSV file (*.csv)"));
    if (path.isEmpty()) return;
    if (QFileInfo(path).suffix().isEmpty()) path += binary ? QStringLiteral(".qrnplot") : QStringLiteral(".csv");
    saveDisplayedDataTo(path);
}

bool ExperimentTab::saveDisplayedDataTo(const QString& path) {
    BarChartWidget* plot = plotWidget();
    if (!plot) return false;
    ensureSettingsLoaded();
    // The format follows the data log format setting, whatever the suffix.
    const QByteArray data = dataLogFormat == 1 ? plot->toBinary() : plot->toCsv().toUtf8();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        dialogs_->warning(this, tr("Save failed"), tr("Could not open data file for writing."));
        return false;
    }
    if (file.write(data) != data.size() || !commitChecked(file)) {
        file.cancelWriting();
        dialogs_->warning(this, tr("Save failed"), tr("Could not write plot data."));
        return false;
    }
    if (!plot->withinLoadLimits()) {
        dialogs_->information(this, tr("Save Displayed Data"),
                              tr("Plot data saved. It holds more than 5,000,000 points, so this program cannot "
                                 "load it back."));
    }
    return true;
}

void ExperimentTab::loadDisplayedData() {
    if (!plotWidget()) return;
    const QString path =
        dialogs_->openFileName(this, tr("Load Plot Data"),
                               tr("QARN plot data (*.qrnplot);;CSV plot data (*.csv);;All files (*)"));
    if (path.isEmpty()) return;
    loadDisplayedDataFrom(path);
}

bool ExperimentTab::loadDisplayedDataFrom(const QString& path) {
    BarChartWidget* plot = plotWidget();
    if (!plot) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        dialogs_->warning(this, tr("Load failed"), tr("Could not open the selected data file."));
        return false;
    }
    if (file.size() > kMaxPlotFileBytes) {
        dialogs_->warning(this, tr("Load failed"), tr("The selected plot file is too large."));
        return false;
    }
    const QByteArray bytes = file.readAll();
    QString error;
    bool ok;
    if (QFileInfo(path).suffix().compare(QLatin1String("qrnplot"), Qt::CaseInsensitive) == 0 ||
        bytes.startsWith("QARNPLT")) {
        ok = plot->loadBinary(bytes, &error);
    } else {
        ok = plot->loadCsv(QString::fromUtf8(bytes), &error);
    }
    if (!ok) {
        dialogs_->warning(this, tr("Load failed"),
                          error.isEmpty() ? tr("The selected file is not valid plot data.") : error);
    }
    return ok;
}

}  // namespace qarn::zandrel::gui

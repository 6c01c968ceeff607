// Calibration from the main window: the calibration dialog, the progress
// dialog shared by runs and uploads, the result dialog, and the reactions
// to the controller's calibration signals.

#include "MainWindow.hpp"

#include "CalibrationView.hpp"
#include "DeviceController.hpp"

#include <QBrush>
#include <QCheckBox>
#include <QColor>
#include <QCoreApplication>
#include <QDialog>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>

namespace qarn::zandrel::gui {

namespace {

// Takes a calibration from the user's choice to a run or upload in the device controller and shows
// what comes back. onCalibrate collects the settings and hands the work to the controller, whose
// started, progress and finished reports drive one reused progress dialog. A successful run ends
// in a result table, and only the user's Apply passes the result back to the controller to upload,
// save or both. Uploads have their own reports, which share that dialog and the upload flag in the
// status bar. The start time, percentage and phase are kept as members, so that a one-second timer
// can redraw the time text between reports.
const QColor kMissingColour(200, 90, 90);

// Controller and library texts reach these boxes: shown as plain text.
void showWarningBox(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    // The default format, Qt::AutoText, would render a message that looks like HTML as rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Tells a cancellation from a failure by this one word, in any case and spelled with one "l":
// "Calibration Canceled" counts, "cancelled" does not. Messages for a cancelled run or apply must
// hold it, or the user gets a warning box for their own Stop.
bool isCancellation(const QString& message)
{
    return message.contains(QStringLiteral("canceled"), Qt::CaseInsensitive);
}

QString serialOrUnknown(const QString& serial)
{
    return serial.isEmpty() ? QCoreApplication::translate("MainWindow", "(unknown serial)") : serial;
}

// The item has no owner until the caller passes it to QTableWidget::setItem, which takes it over.
QTableWidgetItem* centredItem(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

}  // namespace

// Samples are duration times rate, with floors of 0.05 s and 1 Hz: 2.0 s at 1000 kHz gives
// 2,000,000, and 0.05 s at 1 kHz gives 50. Both the dialog's estimate and the actual run use this,
// so the number shown is the number requested.
quint64 calibrationSamplesPerSweep(double durationS, double rateKHz)
{
    const double rateHz = std::max(rateKHz * 1000.0, 1.0);
    const double samples = std::round(std::max(durationS, 0.05) * rateHz);
    // With both floors in force the product is 0.05, which rounds to 0; the result is still at
    // least 1.
    return std::max<quint64>(static_cast<quint64>(samples), 1);
}

QString calibrationEstimateText(double durationS, double rateKHz, int frequencySteps)
{
    return QCoreApplication::translate("MainWindow", "%1 samples per sweep, %2 frequency steps")
        .arg(calibrationSamplesPerSweep(durationS, rateKHz))
        .arg(frequencySteps);
}

// Extrapolates the time left from the share done: 30,000 ms at 25 % gives 30,000 x 75 / 25 =
// 90,000 ms, shown as "Elapsed 0:30, about 1:30 left".
QString calibrationTimeText(qint64 elapsedMs, int percent)
{
    const auto clock = [](qint64 ms) {
        // Part seconds are cut off, a negative time counts as 0, and minutes run on past an hour:
        // 59,999 ms is 0:59 and 3,600,000 ms is 60:00.
        const qint64 s = std::max<qint64>(ms, 0) / 1000;
        return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    };
    // No estimate is possible before the first percent, and the division below needs a percentage
    // above 0.
    if (percent <= 0)
        return QCoreApplication::translate("MainWindow", "Elapsed %1, estimating the time left").arg(clock(elapsedMs));
    // Steps of one run take about equally long.
    const double left = static_cast<double>(elapsedMs) * (100.0 - std::min(percent, 100)) / percent;
    return QCoreApplication::translate("MainWindow", "Elapsed %1, about %2 left")
        .arg(clock(elapsedMs), clock(static_cast<qint64>(std::llround(left))));
}

// Lays out a fixed grid of four inputs by three checks, whatever the list holds. The statistics
// are first gathered by channel and delay line, so their order does not matter, and a pair without
// an entry keeps the defaults and ends up as a dash. An empty list gives zero samples and dashes
// throughout.
void fillCalibrationResultTable(QTableWidget* table, const QList<UiCalChannelStat>& stats)
{
    struct Check {
        bool seen = false;
        bool calibrated = false;
        double rmsPs = 0.0;
        bool passed = false;
        double codeErrorPs = 0.0;
    };
    std::array<quint64, 4> samples{};
    std::array<std::array<Check, 3>, 4> checks{};
    for (const UiCalChannelStat& s : stats) {
        if (s.channel < 0 || s.channel > 3 || s.tdl < 0 || s.tdl > 2)
            continue;
        // Samples add up over an input's delay lines, while the check belongs to one line. If a
        // pair came twice, its samples would count twice and the later check would replace the
        // earlier.
        samples[s.channel] += s.samples;
        checks[s.channel][s.tdl] = Check{true, s.calibrated, s.residualRmsPs, s.checkPassed, s.codeErrorRmsPs};
    }
    // clear() removes the header texts as well as the items, so the labels have to be set after
    // it.
    table->clear();
    table->setRowCount(4);
    table->setColumnCount(5);
    table->setHorizontalHeaderLabels({QCoreApplication::translate("MainWindow", "Input"),
                                      QCoreApplication::translate("MainWindow", "Samples"),
                                      QCoreApplication::translate("MainWindow", "Check %1").arg(1),
                                      QCoreApplication::translate("MainWindow", "Check %1").arg(2),
                                      QCoreApplication::translate("MainWindow", "Check %1").arg(3)});
    for (int r = 0; r < 4; ++r) {
        table->setItem(r, 0, centredItem(QCoreApplication::translate("MainWindow", "IN%1").arg(r + 1)));
        QTableWidgetItem* sum = centredItem(QString::number(samples[r]));
        if (samples[r] == 0)
            sum->setForeground(QBrush(kMissingColour));
        table->setItem(r, 1, sum);
        for (int d = 0; d < 3; ++d) {
            const Check& c = checks[r][d];
            QTableWidgetItem* item = nullptr;
            // Three outcomes: a passed check shows its residual, such as "6.0 ps"; a calibrated
            // line that did not pass shows its code error, such as "±27.0 ps", in the warning
            // colour with a tooltip giving both numbers; a line without calibration shows a dash.
            if (c.calibrated && c.passed) {
                item = centredItem(QCoreApplication::translate("MainWindow", "%1 ps").arg(c.rmsPs, 0, 'f', 1));
            } else if (c.calibrated) {
                // Measured, but from too few samples to be trusted.
                item = centredItem(QCoreApplication::translate("MainWindow", "\u00b1%1 ps").arg(c.codeErrorPs, 0, 'f', 1));
                item->setForeground(QBrush(kMissingColour));
                item->setToolTip(QCoreApplication::translate("MainWindow",
                                                             "Too few samples: each code's place is uncertain by "
                                                             "%1 ps (RMS), more than the %2 ps its width gives.")
                                     .arg(c.codeErrorPs, 0, 'f', 1)
                                     .arg(c.rmsPs, 0, 'f', 1));
            } else {
                item = centredItem(QStringLiteral("\u2014"));
                item->setForeground(QBrush(kMissingColour));
            }
            table->setItem(r, d + 2, item);
        }
    }
}

// Runs a modal dialog that only records a choice; the controller is called after it has closed.
// The dialog lives on the stack, so its spin boxes can still be read after exec() and the button
// handlers may capture local variables by reference.
void MainWindow::onCalibrate()
{
    // The "Calibrate now" button of the missing-calibration box also leads here, and the device
    // may have been closed while that box was open.
    if (!controller || !controller->device)
        return;

    QDialog dialog(this);
    dialog.setWindowTitle(tr("Calibration"));
    dialog.resize(560, 360);
    auto* layout = new QVBoxLayout(&dialog);

    auto* savedGroup = new QGroupBox(tr("Saved calibration"), &dialog);
    auto* savedForm = new QFormLayout(savedGroup);
    const QString filePath = controller->calibrationFilePath();
    auto* fileLabel = new QLabel(filePath, savedGroup);
    fileLabel->setObjectName(QStringLiteral("Muted"));
    fileLabel->setWordWrap(true);
    fileLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fileLabel->setTextFormat(Qt::PlainText);
    savedForm->addRow(tr("File"), fileLabel);
    layout->addWidget(savedGroup);

    auto* newGroup = new QGroupBox(tr("New calibration"), &dialog);
    auto* newForm = new QFormLayout(newGroup);
    auto* duration = new QDoubleSpinBox(newGroup);
    // The lower bound equals the duration floor in calibrationSamplesPerSweep, so that floor does
    // not alter a value entered here.
    duration->setRange(0.05, 30.0);
    duration->setSingleStep(0.05);
    duration->setDecimals(2);
    duration->setSuffix(tr(" s"));
    duration->setValue(calibrationDurationS);
    duration->setKeyboardTracking(false);
    auto* rate = new QDoubleSpinBox(newGroup);
    // The range must be set before the value: a QDoubleSpinBox starts with a maximum of 99.99 and
    // would clamp the default 1000 kHz to it.
    rate->setRange(1.0, 1000.0);
    rate->setSingleStep(10.0);
    rate->setDecimals(1);
    rate->setSuffix(tr(" kHz"));
    rate->setValue(calibrationRateKHz);
    rate->setKeyboardTracking(false);
    auto* steps = new QSpinBox(newGroup);
    steps->setRange(1, 96);
    steps->setSingleStep(1);
    steps->setValue(calibrationFrequencySteps);
    // Without keyboard tracking a typed number is reported once, on Enter or loss of focus, so the
    // estimate does not jump through half-typed values.
    steps->setKeyboardTracking(false);
    auto* estimate = new QLabel(newGroup);
    estimate->setObjectName(QStringLiteral("Muted"));
    estimate->setWordWrap(true);
    newForm->addRow(tr("Duration per sweep"), duration);
    newForm->addRow(tr("Signal rate"), rate);
    newForm->addRow(tr("Frequency steps"), steps);
    newForm->addRow(tr("Estimate"), estimate);
    layout->addWidget(newGroup);
    // Captures the widget pointers by value, because each connection below keeps its own copy of
    // the lambda.
    const auto updateEstimate = [=] {
        estimate->setText(calibrationEstimateText(duration->value(), rate->value(), steps->value()));
    };
    // The values were set before the connections exist, so the first estimate has to be written by
    // hand.
    updateEstimate();
    connect(duration, &QDoubleSpinBox::valueChanged, &dialog, updateEstimate);
    connect(rate, &QDoubleSpinBox::valueChanged, &dialog, updateEstimate);
    connect(steps, &QSpinBox::valueChanged, &dialog, updateEstimate);

    // Each handler that accepts the dialog sets its choice first. Close and Escape reject it, and
    // the choice then does not count.
    enum class Choice { none, uploadSaved, uploadFile, start };
    Choice choice = Choice::none;
    QString chosenFile;
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* uploadSaved = buttons->addButton(tr("Upload saved"), QDialogButtonBox::ActionRole);
    QPushButton* uploadFile = buttons->addButton(tr("Upload from file..."), QDialogButtonBox::ActionRole);
    QPushButton* start = buttons->addButton(tr("Start calibration"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    connect(uploadSaved, &QPushButton::clicked, &dialog, [&] {
        choice = Choice::uploadSaved;
        dialog.accept();
    });
    connect(uploadFile, &QPushButton::clicked, &dialog, [&] {
        const QString folder = filePath.isEmpty() ? QDir::homePath() : QFileInfo(filePath).absolutePath();
        const QString path = QFileDialog::getOpenFileName(&dialog, tr("Select calibration file"), folder,
                                                          tr("Qarn calibration (*.cal);;All files (*)"));
        // Cancelling the file picker returns to the calibration dialog with nothing chosen.
        if (path.isEmpty())
            return;
        choice = Choice::uploadFile;
        chosenFile = path;
        dialog.accept();
    });
    // The button box's accepted signal is left unconnected, so this click handler is what closes
    // the dialog for a start.
    connect(start, &QPushButton::clicked, &dialog, [&] {
        choice = Choice::start;
        dialog.accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    // exec() runs its own event loop, in which other slots can run, so the controller is tested
    // again before use.
    if (dialog.exec() != QDialog::Accepted || !controller)
        return;
    switch (choice) {
    case Choice::none:
        return;
    case Choice::uploadSaved:
        controller->uploadSavedCalibration();
        return;
    case Choice::uploadFile:
        controller->uploadCalibrationFile(chosenFile);
        return;
    case Choice::start:
        break;
    }
    // The settings are kept for the next opening only when a run starts; an upload or Close leaves
    // the earlier ones.
    calibrationDurationS = duration->value();
    calibrationRateKHz = rate->value();
    calibrationFrequencySteps = steps->value();
    // Uses the same 1 Hz floor as calibrationSamplesPerSweep, so the sample count and the rate
    // passed on describe the same sweep: 2.0 s at 1000 kHz becomes 2,000,000 samples at 1,000,000
    // Hz.
    const double rateHz = std::max(1000.0 * calibrationRateKHz, 1.0);
    const quint64 total = calibrationSamplesPerSweep(calibrationDurationS, calibrationRateKHz);
    controller->runCalibration(static_cast<std::size_t>(total),
                               static_cast<std::size_t>(std::max(calibrationFrequencySteps, 1)), rateHz);
}

// The progress dialog shared by runs and uploads, made on first use.
static QProgressDialog* makeProgressDialog(QWidget* parent, const QString& label, DeviceController* controller)
{
    auto* dialog = new QProgressDialog(label, QObject::tr("Stop"), 0, 100, parent);
    dialog->setWindowTitle(QCoreApplication::translate("MainWindow", "Calibration"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    // At 100 % the dialog would otherwise reset and hide itself; here the slots decide when it
    // disappears.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    // Connected once, when the dialog is made, so Stop reaches the same controller slot during a
    // run and during an upload.
    if (controller)
        QObject::connect(dialog, &QProgressDialog::canceled, controller, &DeviceController::cancelCalibration,
                         Qt::UniqueConnection);
    dialog->hide();
    return dialog;
}

// Resets everything the time text is built from before the dialog appears, since the dialog and
// the timer are reused and may hold the state of an earlier run.
void MainWindow::onCalibrationStarted()
{
    statusBar()->showMessage(tr("Calibrating..."));
    acquisitionDetailLabel->setText(tr("calibrating"));
    updateActionStates();
    if (!calibrationProgressDialog)
        calibrationProgressDialog = makeProgressDialog(this, tr("Calibrating device..."), controller);
    calibrationProgressDialog->setCancelButtonText(tr("Stop"));
    calibrationProgressDialog->setRange(0, 100);
    calibrationProgressDialog->setValue(0);
    calibrationStartedMs = QDateTime::currentMSecsSinceEpoch();
    calibrationPercent = 0;
    calibrationPhase = tr("Starting calibration sweep...");
    calibrationProgressDialog->setLabelText(calibrationPhase + QLatin1Char('\n') + calibrationTimeText(0, 0));
    if (!calibrationClockTimer) {
        // The elapsed time moves on between progress reports, which a pass
        // the instrument sweeps itself sends only at its start and end.
        calibrationClockTimer = new QTimer(this);
        calibrationClockTimer->setInterval(1000);
        connect(calibrationClockTimer, &QTimer::timeout, this, [this] {
            // The timer stops itself once the run has ended (start time -1) or the dialog is no
            // longer visible; the next start sets it going again.
            if (calibrationStartedMs < 0 || !calibrationProgressDialog || !calibrationProgressDialog->isVisible()) {
                calibrationClockTimer->stop();
                return;
            }
            calibrationProgressDialog->setLabelText(
                calibrationPhase + QLatin1Char('\n') +
                calibrationTimeText(QDateTime::currentMSecsSinceEpoch() - calibrationStartedMs, calibrationPercent));
        });
    }
    // The first tick comes a second later, after show() below, so the visibility test in the
    // handler does not stop the timer at once.
    calibrationClockTimer->start();
    calibrationProgressDialog->show();
}

void MainWindow::onCalibrationProgress(int percent, const QString& phase)
{
    if (!calibrationProgressDialog)
        return;
    calibrationProgressDialog->setRange(0, 100);
    calibrationProgressDialog->setValue(percent);
    // Kept for the timer, which repeats the last percentage and phase with a newer elapsed time.
    calibrationPercent = percent;
    calibrationPhase = phase;
    // A start time of -1 means no run is being timed; subtracting it would show the whole time
    // since the epoch as elapsed.
    const qint64 elapsed = calibrationStartedMs < 0 ? 0 : QDateTime::currentMSecsSinceEpoch() - calibrationStartedMs;
    calibrationProgressDialog->setLabelText(phase + QLatin1Char('\n') + calibrationTimeText(elapsed, percent));
}

// Ends the timing and hides the progress dialog first, so that neither stays active behind the
// modal result dialog. A failure stops there with a message; a success is applied only after the
// user has seen the check table and confirmed.
void MainWindow::onCalibrationFinished(bool ok, QString message)
{
    calibrationStartedMs = -1;
    if (calibrationClockTimer)
        calibrationClockTimer->stop();
    if (calibrationProgressDialog)
        calibrationProgressDialog->hide();
    statusBar()->showMessage(message, 5000);
    acquisitionDetailLabel->setText(tr("idle"));
    if (!ok) {
        // A cancelled run is reported in the status bar alone, as the user asked for it.
        if (!isCancellation(message))
            showWarningBox(this, tr("Calibration failed"), message);
        updateActionStates();
        return;
    }

    QDialog dialog(this);
    dialog.setWindowTitle(tr("Calibration result"));
    dialog.resize(560, 420);
    auto* layout = new QVBoxLayout(&dialog);
    auto* text = new QLabel(message, &dialog);
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);
    auto* table = new QTableWidget(&dialog);
    table->setObjectName(QStringLiteral("CalibrationResultTable"));
    fillCalibrationResultTable(table, controller ? controller->calibrationStats() : QList<UiCalChannelStat>{});
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    layout->addWidget(table);
    auto* applyNow = new QCheckBox(tr("Apply calibration now"), &dialog);
    applyNow->setChecked(true);
    auto* store = new QCheckBox(tr("Save for future sessions"), &dialog);
    store->setChecked(true);
    layout->addWidget(applyNow);
    layout->addWidget(store);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Discard, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("Apply"));
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    // Discard has the destructive role, for which the button box emits neither accepted nor
    // rejected, so the button needs a connection of its own.
    connect(buttons->button(QDialogButtonBox::Discard), &QPushButton::clicked, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    const bool accepted = dialog.exec() == QDialog::Accepted;
    const bool upload = applyNow->isChecked();
    const bool save = store->isChecked();
    // Apply with both boxes unticked leaves nothing to do and is treated like Discard.
    if (!accepted || (!upload && !save) || !controller) {
        statusBar()->showMessage(tr("Calibration discarded."), 4000);
        updateActionStates();
        return;
    }
    QString report;
    if (controller->applyCalibration(upload, save, &report)) {
        // When both boxes are ticked the flag reports the upload; "saved" appears only for a
        // result that was stored without being uploaded.
        if (upload)
            setStatusFlag(calUploadFlag, tr("Cal upload: uploaded"), QStringLiteral("good"));
        else
            setStatusFlag(calUploadFlag, tr("Cal upload: saved"), QStringLiteral("active"));
        statusBar()->showMessage(report.isEmpty() ? tr("Calibration applied.") : report, 6000);
        controller->refreshClockStatus();
    } else if (isCancellation(report)) {
        statusBar()->showMessage(report, 5000);
    } else {
        showWarningBox(this, tr("Calibration"), tr("Could not apply calibration: %1").arg(report));
    }
    updateActionStates();
}

// Creates the progress dialog if no run has done so yet. The label is set on each report because
// the dialog may still carry the text of a calibration run.
void MainWindow::onCalibrationUploadProgress(int percent)
{
    if (!calibrationProgressDialog)
        calibrationProgressDialog =
            makeProgressDialog(this, tr("Uploading calibration to the device..."), controller);
    calibrationProgressDialog->setCancelButtonText(tr("Stop"));
    calibrationProgressDialog->setRange(0, 100);
    calibrationProgressDialog->setLabelText(tr("Uploading calibration to the device..."));
    calibrationProgressDialog->setValue(percent);
    // A report of 99 keeps the dialog up and one of 100 hides it, so the dialog goes away even
    // before an upload-finished report arrives.
    if (percent <= 99)
        calibrationProgressDialog->show();
    else
        calibrationProgressDialog->hide();
    // The synchronous upload of an apply holds the GUI thread: one round
    // keeps the dialog painted meanwhile.
    QCoreApplication::processEvents();
}

void MainWindow::onCalibrationUploadStarted(const QString& path)
{
    acquisitionDetailLabel->setText(tr("uploading calibration"));
    setStatusFlag(calUploadFlag, tr("Cal upload: uploading"), QStringLiteral("active"));
    // An empty path stands for an upload without a file to name, and the message then leaves the
    // source out.
    statusBar()->showMessage(path.isEmpty() ? tr("Uploading calibration to the device...")
                                            : tr("Uploading calibration to the device from %1...").arg(path),
                             5000);
    updateActionStates();
}

void MainWindow::onCalibrationUploadFinished(bool ok, const QString& message)
{
    if (calibrationProgressDialog)
        calibrationProgressDialog->hide();
    acquisitionDetailLabel->setText(tr("idle"));
    if (ok) {
        setStatusFlag(calUploadFlag, tr("Cal upload: uploaded"), QStringLiteral("good"));
        statusBar()->showMessage(message.isEmpty() ? tr("Calibration uploaded.") : message, 6000);
    } else {
        setStatusFlag(calUploadFlag, tr("Cal upload: failed"), QStringLiteral("bad"));
        statusBar()->showMessage(message, 5000);
        showWarningBox(this, tr("Calibration upload failed"), message);
    }
    // The clock status is read again after a failed upload as well as after a successful one.
    if (controller)
        controller->refreshClockStatus();
    updateActionStates();
}

// Only reports what happens to the loaded calibration; the upload is not started from here.
// Without a controller the "skipped" wording is used.
void MainWindow::onCalibrationLoaded(const QString& serial)
{
    if (controller && !controller->skipCalibrationOnConnect) {
        setStatusFlag(calUploadFlag, tr("Cal upload: queued"), QStringLiteral("active"));
        statusBar()->showMessage(tr("Loaded saved calibration for %1; FPGA upload is starting.").arg(serial), 7000);
    } else {
        setStatusFlag(calUploadFlag, tr("Cal upload: skipped"), QStringLiteral("muted"));
        statusBar()->showMessage(
            tr("Loaded saved calibration for %1 into host state. FPGA upload on connect is disabled.").arg(serial),
            7000);
    }
}

// The flag changes at once, but the question waits for the next pass of the event loop, so the
// modal box does not hold up the code that emitted the signal. With the window as context, the
// call is dropped if the window is destroyed first.
void MainWindow::onCalibrationMissing(const QString& serial)
{
    setStatusFlag(calUploadFlag, tr("Cal upload: required"), QStringLiteral("warning"));
    // Copied into the lambda by value, as the reference parameter may no longer be valid when the
    // lambda runs.
    const QString shown = serialOrUnknown(serial);
    QTimer::singleShot(0, this, [this, shown] {
        QMessageBox box(this);
        box.setIcon(QMessageBox::Warning);
        box.setWindowTitle(tr("Calibration required"));
        box.setTextFormat(Qt::PlainText);
        box.setText(tr("No calibration file was found for device %1.").arg(shown));
        box.setInformativeText(tr("The device needs calibration to reach its rated timing resolution. You can "
                                  "calibrate now or continue with reduced accuracy."));
        QPushButton* calibrateNow = box.addButton(tr("Calibrate now"), QMessageBox::AcceptRole);
        box.addButton(tr("Ignore"), QMessageBox::RejectRole);
        box.exec();
        if (box.clickedButton() == calibrateNow)
            onCalibrate();
    });
}

// Works like onCalibrationMissing: the flag and status text are set immediately and the box
// follows from the event loop, with its texts captured by value. An empty message is replaced by a
// general one, so the box does not end in a blank line.
void MainWindow::onCalibrationRestoreFailed(const QString& serial, const QString& message)
{
    setStatusFlag(calUploadFlag, tr("Cal upload: required"), QStringLiteral("warning"));
    const QString shown = serialOrUnknown(serial);
    statusBar()->showMessage(tr("Saved calibration for %1 could not be applied.").arg(shown), 7000);
    const QString error = message.isEmpty() ? tr("Unknown calibration restore error.") : message;
    QTimer::singleShot(0, this, [this, shown, error] {
        showWarningBox(this, tr("Calibration restore failed"),
                       tr("Saved calibration for device %1 could not be applied:\n%2").arg(shown, error));
    });
}

}  // namespace qarn::zandrel::gui

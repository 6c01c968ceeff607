// The developer settings dialog: active delay lines per input, the internal
// test source, the calibration quality controls with uploads of an existing
// calibration, and the USB stream format. Nothing of it is stored: every
// start of the program begins with the defaults.

#include "MainWindow.hpp"

#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentTab.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace qarn::zandrel::gui {

// Builds a modal dialog from the controller's and the window's current values, lets the user edit
// widgets only, and writes back after the dialog is accepted. The order then matters: TDL masks
// are collected, confirmed if a channel is thin, and sent to the controller first, because a
// refusal there ends the method before any other setting changes. Stream and calibration values
// follow, then the log context of the tabs, and last the upload that was asked for, if any. OK and
// both upload buttons take this same path, while Cancel changes nothing.
void MainWindow::onDeveloperSettings()
{
    if (!controller)
        return;
    // The lambdas and the code after the dialog work through this copy of the pointer; the member
    // itself is tested again once the dialog closes.
    DeviceController* c = controller;

    // The dialog lives on the stack and owns its widgets through Qt's parent links, so they can
    // still be read after exec() returns and are destroyed when the method ends.
    QDialog dialog(this);
    dialog.setWindowTitle(tr("Developer settings"));
    auto* outer = new QVBoxLayout(&dialog);
    auto* pages = new QTabWidget(&dialog);
    outer->addWidget(pages);

    // ---- General ------------------------------------------------------
    auto* general = new QWidget(pages);
    auto* generalLayout = new QVBoxLayout(general);

    auto* tdlGroup = new QGroupBox(tr("Active TDLs per channel"), general);
    tdlGroup->setToolTip(tr("Enable or disable individual tapped-delay-lines per channel. Active TDLs are averaged "
                            "together; the firmware keeps at least one active per channel."));
    // Row 0 holds the TDL headings and column 0 the channel labels, which is why the boxes are
    // placed at i + 1 and t + 1. The four channels fill rows 1 to 4, leaving 5 and 6 for the two
    // controls below.
    auto* grid = new QGridLayout(tdlGroup);
    for (int t = 0; t < 3; ++t)
        grid->addWidget(new QLabel(tr("TDL%1").arg(t), tdlGroup), 0, t + 1, Qt::AlignCenter);
    // Indexed by channel, then by TDL, the same order in which the masks are rebuilt after the
    // dialog.
    std::array<std::array<QCheckBox*, 3>, 4> boxes{};
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(new QLabel(tr("Channel %1").arg(i), tdlGroup), i + 1, 0);
        for (int t = 0; t < 3; ++t) {
            auto* box = new QCheckBox(tdlGroup);
            box->setObjectName(QStringLiteral("tdl_%1_%2").arg(i).arg(t));
            // Bit t of a channel's mask stands for TDL t. A mask of 5, binary 101, ticks TDL0 and
            // TDL2 and leaves TDL1 clear.
            box->setChecked((c->tdlMasks[i] >> t) & 1U);
            boxes[i][t] = box;
            grid->addWidget(box, i + 1, t + 1, Qt::AlignCenter);
        }
    }
    auto* selectAll = new QCheckBox(tr("Select all / unselect all"), tdlGroup);
    selectAll->setObjectName(QStringLiteral("selectAllTdls"));
    selectAll->setTristate(true);
    grid->addWidget(selectAll, 5, 0, 1, 4);
    auto* enableAll = new QPushButton(tr("Enable all TDLs"), tdlGroup);
    enableAll->setToolTip(tr("Use all implemented calibrated TDLs on every input channel."));
    grid->addWidget(enableAll, 6, 0, 1, 4);
    generalLayout->addWidget(tdlGroup);

    // The select-all box mirrors the twelve boxes; its own updates are
    // silent so that it does not act on them.
    const auto syncSelectAll = [boxes, selectAll] {
        int checked = 0;
        for (const auto& row : boxes)
            for (QCheckBox* box : row)
                checked += box->isChecked() ? 1 : 0;
        const QSignalBlocker block(selectAll);
        // 12 is 4 channels times 3 TDLs and must change with the grid. With 5 boxes ticked the
        // result is partially checked.
        selectAll->setCheckState(checked == 0 ? Qt::Unchecked : checked == 12 ? Qt::Checked : Qt::PartiallyChecked);
    };
    const auto setAll = [boxes](bool on) {
        for (const auto& row : boxes)
            for (QCheckBox* box : row) {
                // Without the blocker, each changed box would run syncSelectAll in the middle of
                // the loop. As the boxes stay silent, callers must run syncSelectAll themselves
                // afterwards.
                const QSignalBlocker block(box);
                box->setChecked(on);
            }
    };
    // Needed once by hand, since the boxes got their initial state before their signals were
    // connected.
    syncSelectAll();
    for (const auto& row : boxes)
        for (QCheckBox* box : row)
            connect(box, &QCheckBox::toggled, &dialog, syncSelectAll);
    // Uses clicked, which Qt emits for user actions and not for setCheckState.
    connect(selectAll, &QCheckBox::clicked, &dialog, [=] {
        // A click has already moved the tristate box one step: unchecked to partial, partial to
        // checked, checked to unchecked. Partial therefore counts as on. From an empty grid the
        // first click gives partial, all twelve boxes are ticked, and syncSelectAll then turns
        // partial into checked.
        const bool on = selectAll->checkState() != Qt::Unchecked;
        setAll(on);
        syncSelectAll();
    });
    connect(enableAll, &QPushButton::clicked, &dialog, [=] {
        setAll(true);
        syncSelectAll();
    });

    auto* sourceGroup = new QGroupBox(tr("Internal test source"), general);
    sourceGroup->setToolTip(tr("Developer-only source for calibration/debug captures. Customer measurements should "
                               "use real external inputs."));
    auto* sourceForm = new QFormLayout(sourceGroup);
    auto* useInternal = new QCheckBox(tr("Use internal calibration generator for experiments"), sourceGroup);
    useInternal->setChecked(useInternalGenerator);
    sourceForm->addRow(useInternal);
    auto* internalRate = new QDoubleSpinBox(sourceGroup);
    internalRate->setObjectName(QStringLiteral("internalRate"));
    internalRate->setRange(0.1, 10000.0);
    internalRate->setDecimals(1);
    internalRate->setSingleStep(10.0);
    internalRate->setSuffix(tr(" kHz"));
    // The spin box limits and rounds what it is given, and OK stores the result. A stored 12.34 is
    // shown as 12.3 and written back as 12.3.
    internalRate->setValue(internalRateKHz);
    internalRate->setKeyboardTracking(false);
    // Sets the starting state; the connection below acts only on later changes of the check box.
    internalRate->setEnabled(useInternal->isChecked());
    connect(useInternal, &QCheckBox::toggled, internalRate, &QWidget::setEnabled);
    sourceForm->addRow(tr("Internal rate"), internalRate);
    generalLayout->addWidget(sourceGroup);

    auto* calGroup = new QGroupBox(tr("Calibration"), general);
    calGroup->setToolTip(tr("Developer calibration quality controls. Longer capture time collects more fine-code "
                            "statistics and usually gives smoother LUTs."));
    auto* calForm = new QFormLayout(calGroup);
    auto* duration = new QDoubleSpinBox(calGroup);
    duration->setObjectName(QStringLiteral("calibrationDuration"));
    duration->setRange(0.05, 30.0);
    duration->setDecimals(2);
    duration->setSingleStep(0.05);
    duration->setSuffix(tr(" s"));
    duration->setValue(calibrationDurationS);
    // For example, 0.5 s at 100 kHz gives 0.5 × 100,000 = 50,000 nominal samples per TDL.
    duration->setToolTip(tr("Capture time per TDL sweep. Nominal samples per TDL are duration \u00d7 rate."));
    calForm->addRow(tr("Duration per TDL"), duration);
    auto* calRate = new QDoubleSpinBox(calGroup);
    calRate->setObjectName(QStringLiteral("calibrationRate"));
    calRate->setRange(1.0, 1000.0);
    calRate->setDecimals(1);
    calRate->setSingleStep(10.0);
    calRate->setSuffix(tr(" kHz"));
    calRate->setValue(calibrationRateKHz);
    calRate->setToolTip(tr("Center rate of the internal calibration generator during LUT calibration."));
    calForm->addRow(tr("Calibration rate"), calRate);
    auto* steps = new QSpinBox(calGroup);
    steps->setObjectName(QStringLiteral("calibrationSteps"));
    steps->setRange(1, 96);
    steps->setValue(calibrationFrequencySteps);
    steps->setToolTip(tr("Number of nearby calibration-generator divider settings to sweep."));
    calForm->addRow(tr("Frequency steps"), steps);
    // Read once when the dialog is built; it serves both as the label text and as the starting
    // point of the file chooser.
    const QString filePath = c->calibrationFilePath();
    auto* savedFile = new QLabel(filePath, calGroup);
    savedFile->setObjectName(QStringLiteral("Muted"));
    // Keeps Qt from reading characters in the path as rich text.
    savedFile->setTextFormat(Qt::PlainText);
    savedFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    savedFile->setWordWrap(true);
    calForm->addRow(tr("Saved file"), savedFile);
    auto* uploadRow = new QWidget(calGroup);
    auto* uploadLayout = new QHBoxLayout(uploadRow);
    uploadLayout->setContentsMargins(0, 0, 0, 0);
    auto* uploadSaved = new QPushButton(tr("Upload saved calibration"), uploadRow);
    uploadSaved->setToolTip(tr("Upload the current device's per-serial calibration file to the FPGA without running "
                               "a new calibration."));
    auto* uploadFile = new QPushButton(tr("Upload calibration file..."), uploadRow);
    uploadFile->setToolTip(tr("Choose an existing .cal file and upload it to the FPGA without running a new "
                              "calibration."));
    uploadLayout->addWidget(uploadSaved);
    uploadLayout->addWidget(uploadFile);
    uploadLayout->addStretch(1);
    calForm->addRow(tr("FPGA upload"), uploadRow);
    generalLayout->addWidget(calGroup);
    generalLayout->addStretch(1);
    pages->addTab(general, tr("General"));

    // ---- Streaming ----------------------------------------------------
    auto* streaming = new QWidget(pages);
    auto* streamingLayout = new QVBoxLayout(streaming);
    auto* formatGroup = new QGroupBox(tr("USB stream format"), streaming);
    formatGroup->setToolTip(tr("Packed delta is the normal high-throughput timestamp stream format."));
    auto* formatForm = new QFormLayout(formatGroup);
    auto* format = new QComboBox(formatGroup);
    format->setObjectName(QStringLiteral("streamFormat"));
    // The second argument is the format code that is read back on accept. Codes match the item
    // positions, so the stored code can also select the item by index; keep both in step when
    // adding a format.
    format->addItem(tr("Packed delta (default)"), 0);
    format->addItem(tr("Delta32 diagnostic"), 1);
    format->addItem(tr("Raw64 diagnostic"), 2);
    // An out-of-range code still selects a real item: 7 becomes 2 and -1 becomes 0.
    format->setCurrentIndex(std::clamp(c->streamFormat, 0, 2));
    format->setToolTip(tr("Packed delta is the customer/default high-throughput format. Delta32 and Raw64 are "
                          "slower diagnostic formats useful when testing stream recovery."));
    formatForm->addRow(tr("Stream format"), format);
    // This box and the quantum below are for display: the accepted values are written as constants
    // further down, not read from these widgets.
    auto* bits = new QSpinBox(formatGroup);
    bits->setRange(16, 16);
    bits->setValue(16);
    bits->setEnabled(false);
    bits->setToolTip(tr("The high-speed packed timestamp profile is fixed at 16 bits."));
    formatForm->addRow(tr("Packed delta bits"), bits);
    auto* quantum = new QComboBox(formatGroup);
    quantum->addItem(tr("8 ps"), 8);
    quantum->setEnabled(false);
    quantum->setToolTip(tr("The high-speed packed timestamp quantum is fixed at 8 ps."));
    formatForm->addRow(tr("Delta quantum"), quantum);
    connect(format, &QComboBox::currentIndexChanged, &dialog, [bits, quantum] {
        bits->setEnabled(false);
        quantum->setEnabled(false);
    });
    streamingLayout->addWidget(formatGroup);
    streamingLayout->addStretch(1);
    pages->addTab(streaming, tr("Streaming"));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    outer->addWidget(buttons);

    // Records how the dialog was accepted. It stays none for OK; the upload itself waits until the
    // dialog has closed and the settings are applied.
    enum class Upload { none, saved, file };
    Upload upload = Upload::none;
    QString uploadPath;
    // Capturing locals by reference works because the dialog runs and closes within this method.
    // Accepting here also applies every other edit in the dialog.
    connect(uploadSaved, &QPushButton::clicked, &dialog, [&] {
        upload = Upload::saved;
        dialog.accept();
    });
    connect(uploadFile, &QPushButton::clicked, &dialog, [&] {
        // Starts in the directory of the saved calibration, or in the home directory if there is
        // no path.
        const QString folder = filePath.isEmpty() ? QDir::homePath() : QFileInfo(filePath).absolutePath();
        const QString path = QFileDialog::getOpenFileName(&dialog, tr("Select calibration file"), folder,
                                                          tr("Qarn calibration (*.cal);;All files (*)"));
        // A cancelled file choice returns an empty path and leaves the settings dialog open with
        // its edits intact.
        if (path.isEmpty())
            return;
        upload = Upload::file;
        uploadPath = path;
        dialog.accept();
    });

    // exec() runs an event loop, so the controller member may have changed while the dialog was
    // open and is checked again before use.
    if (dialog.exec() != QDialog::Accepted || !controller)
        return;

    std::array<quint8, 4> masks{};
    QStringList thin;
    for (int i = 0; i < 4; ++i) {
        int active = 0;
        for (int t = 0; t < 3; ++t) {
            if (boxes[i][t]->isChecked()) {
                // Reverses the test that filled the boxes: TDL0 and TDL2 ticked give 1 | 4 = 5.
                masks[i] |= static_cast<quint8>(1U << t);
                ++active;
            }
        }
        // Names are counted from 1 here, so the row labelled Channel 0 is reported as IN1.
        if (active <= 1)
            thin << tr("IN%1").arg(i + 1);
    }
    if (!thin.isEmpty()) {
        QMessageBox ask(QMessageBox::Warning, tr("TDL masks"),
                        tr("Only one TDL is active on %1. This is useful for diagnostics, but it reduces timing "
                           "resolution. Continue?")
                            .arg(thin.join(QStringLiteral(", "))),
                        QMessageBox::Yes | QMessageBox::No, this);
        // Enter therefore declines. Any answer but Yes drops all the edits and a requested upload,
        // as nothing has been applied yet.
        ask.setDefaultButton(QMessageBox::No);
        if (ask.exec() != QMessageBox::Yes)
            return;
    }
    QString error;
    if (!c->setTdlMasks(masks, &error)) {
        QMessageBox box(QMessageBox::Warning, tr("TDL masks"), tr("Could not apply TDL masks: %1").arg(error),
                        QMessageBox::Ok, this);
        // The error text comes from the controller, so it is shown literally instead of being
        // tested for markup.
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return;
    }
    // These two are reset on every accept, whatever was edited.
    c->streamTransport = 0;
    c->uartServiceArmed = false;
    c->streamFormat = std::clamp(format->currentData().toInt(), 0, 2);
    c->packedDeltaBits = 16;
    c->packedDeltaQuantumPs = 8;
    useInternalGenerator = useInternal->isChecked();
    internalRateKHz = internalRate->value();
    calibrationDurationS = duration->value();
    calibrationRateKHz = calRate->value();
    calibrationFrequencySteps = steps->value();
    // Runs after the new values are stored, so that each tab's update can see them. For a page
    // that is not an ExperimentTab, qobject_cast yields null and that null is passed on.
    if (experimentTabs) {
        for (int i = 0; i < experimentTabs->count(); ++i)
            updateLogContext(qobject_cast<ExperimentTab*>(experimentTabs->widget(i)));
    }
    // Comes last, so an upload starts with the new masks and settings already in place. The status
    // message appears only when no upload was requested.
    switch (upload) {
    case Upload::saved:
        c->uploadSavedCalibration();
        break;
    case Upload::file:
        c->uploadCalibrationFile(uploadPath);
        break;
    case Upload::none:
        statusBar()->showMessage(tr("Developer settings applied."), 4000);
        break;
    }
}

}  // namespace qarn::zandrel::gui

// The main window's calibration side and developer settings, offscreen,
// with the controller's signals emitted by the test and the dialogs driven
// by the ModalDriver: the estimate, the result table, every calibration
// signal's flag, detail, status text and box, the calibration dialog's
// flows, and the developer dialog's select-all box, mask warning and apply.

#include "CalibrationView.hpp"
#include "DeviceController.hpp"
#include "MainWindow.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableWidget>

#include <array>
#include <memory>

using namespace qarn::zandrel::gui;
using qarn::shelltest::ModalDriver;
using Access = MainWindowTestAccess;
using Masks = std::array<quint8, 4>;

// Checks the window's calibration and developer dialogs with no instrument: the plain text and
// table functions are called on fixed rows, while the window tests emit controller signals or call
// a slot and then read the flag, labels, status bar and stored settings. A modal dialog holds the
// slot that opened it, so button presses and lambdas are queued on the ModalDriver before that
// call. Values the lambdas capture are compared only after driverDone has returned true. Masks is
// registered as a metatype here because it serves as a test data column, and each of its four
// bytes holds one input's delay lines as bits 0 to 2.
Q_DECLARE_METATYPE(Masks)

namespace {

// Joins the label text and its flagState property so that one comparison covers both, as in "Cal
// upload: queued|active". The upload flag has to stay at index 0 of the window's flag list.
QString flagOf(MainWindow& w)
{
    QLabel* flag = Access::flags(w).at(0);
    return flag->text() + QLatin1Char('|') + flag->property("flagState").toString();
}

// Searches all descendants by type and object name and gives null when none matches. Callers use
// the result directly, so an object name has to change in the dialog and here together.
template <typename T>
T* child(QWidget* root, const char* name)
{
    return root->findChild<T*>(QString::fromLatin1(name));
}

// Waits until the driver has run every queued step.
bool driverDone(ModalDriver& driver)
{
    // The wait keeps processing events, which the driver's timer and queued calls need in order to
    // run. After 10 seconds it gives false, so a dialog that never appears ends in a failed
    // QVERIFY and not in an endless wait.
    return QTest::qWaitFor([&] { return driver.allStepsDone(); }, 10000);
}

// Reads the twelve delay line boxes by object name, input first and line second, both from 0: i =
// 2 and t = 1 looks up "tdl_2_1". Entry [i][t] corresponds to bit t of tdlMasks[i].
std::array<std::array<bool, 3>, 4> boxStates(QWidget* dialog)
{
    std::array<std::array<bool, 3>, 4> out{};
    for (int i = 0; i < 4; ++i)
        for (int t = 0; t < 3; ++t)
            out[i][t] = dialog->findChild<QCheckBox*>(QStringLiteral("tdl_%1_%2").arg(i).arg(t))->isChecked();
    return out;
}

// Works on a copy, so the driver's own record stays whole. The remaining entries keep their order,
// which the comparison with the expected boxes depends on.
QStringList withoutProgress(QStringList list)
{
    list.removeIf([](const QString& s) { return s.contains(QStringLiteral("QProgressDialog")); });
    return list;
}

// Counts only the boxes named tdl_*, so the result runs from 0 to 12 and the select-all box never
// adds to it.
int checkedCount(QWidget* dialog)
{
    int n = 0;
    for (const auto& row : boxStates(dialog))
        for (bool on : row)
            n += on ? 1 : 0;
    return n;
}

}  // namespace

// Qt Test runs each private slot as a test, except init and the slots ending in _data, which fill
// the rows for the slot of the same name. Every test that needs a window builds its own, so masks
// and controller fields set in one do not reach the next.
class TestShellCalibration : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test and again before each data row. Several tests compare against the
    // defaults of 2.0 s, 1000 kHz and 72 steps, which must hold whatever an earlier test applied.
    void init() { qarn::shelltest::clearSettings(); }

    // The expected count is seconds times kHz times 1000: 0.05 s at 1 kHz gives 50, and 30 s at
    // 1000 kHz gives 30,000,000.
    void estimate_data()
    {
        QTest::addColumn<double>("duration");
        QTest::addColumn<double>("rateKHz");
        QTest::addColumn<quint64>("samples");
        QTest::newRow("0.1 s at 100 kHz") << 0.1 << 100.0 << quint64(10000);
        QTest::newRow("0.05 s at 1 kHz") << 0.05 << 1.0 << quint64(50);
        QTest::newRow("30 s at 1000 kHz") << 30.0 << 1000.0 << quint64(30000000);
        // The plain product would be 0 here; the expected 1 pins that the estimate never falls to
        // zero samples.
        QTest::newRow("below the floors") << 0.0 << 0.0 << quint64(1);
    }
    void estimate()
    {
        QFETCH(double, duration);
        QFETCH(double, rateKHz);
        QFETCH(quint64, samples);
        QCOMPARE(calibrationSamplesPerSweep(duration, rateKHz), samples);
        QCOMPARE(calibrationEstimateText(duration, rateKHz, 72),
                 QStringLiteral("%1 samples per sweep, 72 frequency steps").arg(samples));
    }

    // Each stat names an input, a delay line and a sample count, followed by the figures for that
    // line. The table has one row per input: name, summed count, then one cell for each of the
    // three lines. A count is added even when its line is not calibrated, so IN1 shows 100 + 20 =
    // 120.
    void resultTable()
    {
        QList<UiCalChannelStat> stats;
        stats << UiCalChannelStat{0, 0, 100, 50, 12.34, true, 1.0, true};  // only line 0 of IN1 calibrated
        stats << UiCalChannelStat{0, 1, 20, 0, 99.0, false, 0.0, false};
        stats << UiCalChannelStat{1, 2, 7, 0, 1.0, true, 0.5, true};
        // Only the cell is taken from the last row; the counts of both rows are summed, which
        // gives IN2 its 7 + 3 = 10. The 5.05 is stored as a binary fraction just below that value,
        // so one decimal gives 5.0 and not 5.1.
        stats << UiCalChannelStat{1, 2, 3, 0, 5.05, true, 5.05, true};       // the last row of a pair counts
        // The false at the end turns the cell into the ± form, which shows 27.15 as 27.1, while
        // the 7.0 appears only in the tooltip as the limit that was exceeded.
        stats << UiCalChannelStat{3, 1, 2500, 180, 7.0, true, 27.15, false};  // calibrated from too few samples
        // The 999 in this row and the next two makes a missing range check visible: indices 4, 3
        // and -1 must be dropped whole, so IN3 stays at 0 even though one of these rows names it.
        stats << UiCalChannelStat{4, 0, 999, 0, 1.0, true, 0.0, true};       // input out of range
        stats << UiCalChannelStat{2, 3, 999, 0, 1.0, true, 0.0, true};       // delay line out of range
        stats << UiCalChannelStat{-1, 0, 999, 0, 1.0, true, 0.0, true};
        QTableWidget table;
        fillCalibrationResultTable(&table, stats);
        QCOMPARE(table.rowCount(), 4);
        QCOMPARE(table.columnCount(), 5);
        const QStringList expected[4] = {
            {"IN1", "120", "12.3 ps", "\u2014", "\u2014"},
            {"IN2", "10", "\u2014", "\u2014", "5.0 ps"},
            {"IN3", "0", "\u2014", "\u2014", "\u2014"},
            {"IN4", "2500", "\u2014", "\u00b127.1 ps", "\u2014"},
        };
        const QColor warn(200, 90, 90);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 5; ++c) {
                QTableWidgetItem* item = table.item(r, c);
                QCOMPARE(item->text(), expected[r][c]);
                QCOMPARE(item->textAlignment(), int(Qt::AlignCenter));
                // A cell is expected in the warning colour when it holds a dash, a ± figure or a
                // count of 0. The zero rule is limited to column 1, where the counts are.
                const bool warned = item->text() == QStringLiteral("\u2014") || item->text().startsWith("\u00b1") ||
                                    (c == 1 && item->text() == "0");
                // Comparing the two booleans checks both directions: a warned cell must have the
                // colour and an ordinary one must not.
                QCOMPARE(item->foreground().color() == warn, warned);
            }
        }
        QCOMPARE(table.horizontalHeaderItem(4)->text(), QStringLiteral("Check 3"));
        QVERIFY(table.item(3, 3)->toolTip().contains("27.1 ps (RMS), more than the 7.0 ps"));
    }

    // The time left is elapsed × (100 − percent) / percent: 30 s at 25 percent gives 30 × 75 / 25
    // = 90 s, shown as 1:30. At 0 percent there is nothing to divide by, so a phrase takes its
    // place. Part seconds are cut, not rounded, so 4999 ms reads 0:04.
    void timeText_data()
    {
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("text");
        QTest::newRow("no progress yet") << qint64(4999) << 0 << "Elapsed 0:04, estimating the time left";
        QTest::newRow("a quarter") << qint64(30000) << 25 << "Elapsed 0:30, about 1:30 left";
        QTest::newRow("minutes and seconds") << qint64(605000) << 50 << "Elapsed 10:05, about 10:05 left";
        QTest::newRow("done") << qint64(61000) << 100 << "Elapsed 1:01, about 0:00 left";
    }
    void timeText()
    {
        QFETCH(qint64, elapsedMs);
        QFETCH(int, percent);
        QFETCH(QString, text);
        QCOMPARE(calibrationTimeText(elapsedMs, percent), text);
    }

    // Each row emits one controller signal (after what `before` sets up)
    // and reads the upload flag, the detail word, the status bar and the
    // boxes that appeared.
    void controllerSignals_data()
    {
        // The signal column is a key for the branches in controllerSignals, not the name of a Qt
        // signal; "loaded" and "loadedSkip" emit the same one.
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("boxes");
        // The flag of a new window. Rows that expect it show that the calibration run itself, and
        // upload progress without a started signal, leave the upload flag alone.
        const QString start = QStringLiteral("Cal upload: -|muted");
        QTest::newRow("loaded, upload on connect")
            << "loaded" << "Cal upload: queued|active" << "idle"
            << "Loaded saved calibration for QT000001; FPGA upload is starting." << QStringList{};
        QTest::newRow("loaded, upload skipped")
            << "loadedSkip" << "Cal upload: skipped|muted" << "idle"
            << "Loaded saved calibration for QT000001 into host state. FPGA upload on connect is disabled."
            << QStringList{};
        QTest::newRow("missing") << "missing" << "Cal upload: required|warning" << "idle" << ""
                                 << QStringList{"QMessageBox 'Calibration required'"};
        // This row emits an empty serial, which is why the status text reads "(unknown serial)".
        QTest::newRow("restore failed")
            << "restoreFailed" << "Cal upload: required|warning" << "idle"
            << "Saved calibration for (unknown serial) could not be applied."
            << QStringList{"QMessageBox 'Calibration restore failed'"};
        QTest::newRow("upload started") << "uploadStarted" << "Cal upload: uploading|active"
                                        << "uploading calibration"
                                        << "Uploading calibration to the device from /tmp/a.cal..." << QStringList{};
        QTest::newRow("upload progress") << "uploadProgress" << start << "idle" << "" << QStringList{};
        QTest::newRow("upload succeeded") << "uploadOk" << "Cal upload: uploaded|good" << "idle"
                                          << "Calibration uploaded." << QStringList{};
        QTest::newRow("upload failed") << "uploadFailed" << "Cal upload: failed|bad" << "idle" << "no reply"
                                       << QStringList{"QMessageBox 'Calibration upload failed'"};
        QTest::newRow("run started") << "started" << start << "calibrating" << "Calibrating..." << QStringList{};
        QTest::newRow("run progress") << "progress" << start << "calibrating" << "Calibrating..." << QStringList{};
        QTest::newRow("run canceled") << "canceled" << start << "idle" << "Calibration CANCELED by user"
                                      << QStringList{};
        QTest::newRow("run failed") << "failed" << start << "idle" << "sweep failed"
                                    << QStringList{"QMessageBox 'Calibration failed'"};
        QTest::newRow("run done, discarded") << "done" << start << "idle" << "Calibration discarded."
                                             << QStringList{"QDialog 'Calibration result'"};
    }
    // The button press is queued before any signal is emitted, because a box opened inside a
    // handler would hold the emit until something answers it. The checks on the progress dialog
    // sit in the branches, straight after each emit, since they concern states that later events
    // change.
    void controllerSignals()
    {
        QFETCH(QString, signal);
        QFETCH(QString, flag);
        QFETCH(QString, detail);
        QFETCH(QString, status);
        QFETCH(QStringList, boxes);
        MainWindow w;
        DeviceController* c = Access::controller(w);
        ModalDriver driver;
        if (signal == "missing")
            driver.pressButton(QStringLiteral("Ignore"));
        else if (signal == "done")
            driver.pressButton(QStringLiteral("Discard"));
        else if (!boxes.isEmpty())
            driver.pressButton(QStringLiteral("OK"));

        if (signal == "loaded" || signal == "loadedSkip") {
            // Set before the emit because the handler's result depends on it: with the same
            // signal, false gives "queued" and true gives "skipped".
            c->skipCalibrationOnConnect = signal == "loadedSkip";
            emit c->calibrationLoaded(QStringLiteral("QT000001"));
        } else if (signal == "missing") {
            emit c->calibrationMissing(QString());
            // The box waits for the event loop.
            QVERIFY(driver.seen().isEmpty());
        } else if (signal == "restoreFailed") {
            emit c->calibrationRestoreFailed(QString(), QString());
        } else if (signal == "uploadStarted") {
            emit c->calibrationUploadStarted(QStringLiteral("/tmp/a.cal"));
        } else if (signal == "uploadProgress") {
            emit c->calibrationUploadProgress(40);
            QProgressDialog* p = Access::calibrationProgressDialog(w);
            QVERIFY(p && p->isVisible());
            QCOMPARE(p->value(), 40);
            QCOMPARE(p->labelText(), QStringLiteral("Uploading calibration to the device..."));
            // A value of 100 hides the dialog by itself, with no finished signal.
            emit c->calibrationUploadProgress(100);
            QVERIFY(!p->isVisible());
        } else if (signal == "uploadOk") {
            // Progress comes first so that a visible dialog exists for the finished signal to
            // hide.
            emit c->calibrationUploadProgress(10);
            emit c->calibrationUploadFinished(true, QString());
            QVERIFY(!Access::calibrationProgressDialog(w)->isVisible());
        } else if (signal == "uploadFailed") {
            emit c->calibrationUploadFinished(false, QStringLiteral("no reply"));
        } else if (signal == "started" || signal == "progress") {
            emit c->calibrationStarted();
            QProgressDialog* p = Access::calibrationProgressDialog(w);
            QVERIFY(p && p->isVisible());
            // The phase, then the time taken and the time left.
            QCOMPARE(p->labelText(),
                     QStringLiteral("Starting calibration sweep...\nElapsed 0:00, estimating the time left"));
            if (signal == "progress") {
                // The clock is running, so the exact seconds are not compared. The prefix "Elapsed
                // 0:0" accepts anything below ten seconds, and the time left only has to be
                // present.
                emit c->calibrationProgress(50, QStringLiteral("Calibrating stage 2 of 3..."));
                QCOMPARE(p->value(), 50);
                QVERIFY2(p->labelText().startsWith(QStringLiteral("Calibrating stage 2 of 3...\nElapsed 0:0")) &&
                             p->labelText().contains(" left"),
                         qPrintable(p->labelText()));
            }
        } else if (signal == "canceled" || signal == "failed" || signal == "done") {
            emit c->calibrationStarted();
            const bool ok = signal == "done";
            // Canceled and failed both pass false, so the message is all that tells them apart:
            // the canceled text must go to the status bar alone, while "sweep failed" must also
            // bring up a box.
            emit c->calibrationFinished(ok, signal == "canceled" ? QStringLiteral("Calibration CANCELED by user")
                                            : ok               ? QStringLiteral("Calibration complete")
                                                               : QStringLiteral("sweep failed"));
            QVERIFY(!Access::calibrationProgressDialog(w)->isVisible());
        }
        QVERIFY(driverDone(driver));
        QTest::qWait(50);  // no further box may follow
        QCOMPARE(flagOf(w), flag);
        QCOMPARE(Access::detailLabel(w)->text(), detail);
        QCOMPARE(w.statusBar()->currentMessage(), status);
        // The window-modal progress dialog may meet the driver's timer
        // (the upload handler turns the event loop once); it is checked
        // above, not here.
        QCOMPARE(withoutProgress(driver.seen()), boxes);
        QVERIFY2(withoutProgress(driver.failures()).isEmpty(), qPrintable(driver.failures().join("; ")));
    }

    // Cancelling the file choice keeps the dialog; Close keeps the three
    // settings although the fields were changed.
    void calibrationDialogFileCancelThenClose()
    {
        MainWindow w;
        DeviceController* c = Access::controller(w);
        // Gives the controller a device that is not null for the slot to find. It is released at
        // the end of the test, before the window goes.
        c->device = std::make_unique<qarn::timing::Device>();
        ModalDriver driver;
        QString estimate;
        // Three steps answer three modal widgets in turn: the calibration dialog, the file dialog,
        // and the calibration dialog again once the file choice is cancelled.
        driver.pressButton(QStringLiteral("Upload from file..."));
        driver.rejectWithEscape();  // the file dialog
        driver.then([&](QWidget* dialog) {
            // These fields are found by type and order, duration first and rate second, so
            // reordering them in the dialog would swap the values set here.
            auto spins = dialog->findChildren<QDoubleSpinBox*>();
            QCOMPARE(spins.size(), 2);
            spins[0]->setValue(0.05);
            spins[1]->setValue(1.0);
            dialog->findChild<QSpinBox*>()->setValue(3);
            // Read after the fields are set, so it proves that the label follows them: 0.05 s × 1
            // kHz × 1000 = 50 samples, with 3 steps.
            for (QLabel* l : dialog->findChildren<QLabel*>())
                if (l->text().contains("samples per sweep"))
                    estimate = l->text();
            qarn::shelltest::findButton(dialog, QStringLiteral("Close"))->click();
        });
        w.onCalibrate();
        QVERIFY(driverDone(driver));
        QCOMPARE(driver.seen(), (QStringList{"QDialog 'Calibration'", "QFileDialog 'Select calibration file'",
                                             "QDialog 'Calibration'"}));
        QCOMPARE(estimate, QStringLiteral("50 samples per sweep, 3 frequency steps"));
        QCOMPARE(Access::calibrationDurationS(w), 2.0);
        QCOMPARE(Access::calibrationRateKHz(w), 1000.0);
        QCOMPARE(Access::calibrationFrequencySteps(w), 72);
        QVERIFY(!c->calibrating.load());
        c->device.reset();
    }

    // Both boxes cleared and Apply: nothing is applied.
    void resultBothClearedDiscards()
    {
        MainWindow w;
        ModalDriver driver;
        driver.then([](QWidget* dialog) {
            for (QCheckBox* box : dialog->findChildren<QCheckBox*>())
                box->setChecked(false);
            qarn::shelltest::findButton(dialog, QStringLiteral("Apply"))->click();
        });
        // Calling the slot directly leads to the result dialog without a started signal. Apply
        // with nothing selected must end in the same status text as Discard and leave the upload
        // flag untouched.
        w.onCalibrationFinished(true, QStringLiteral("Calibration complete"));
        QVERIFY(driverDone(driver));
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Calibration discarded."));
        QCOMPARE(flagOf(w), QStringLiteral("Cal upload: -|muted"));
        QVERIFY(driver.failures().isEmpty());
    }

    // ---- developer settings -----------------------------------------------

    void selectAll_data()
    {
        QTest::addColumn<Masks>("masks");
        QTest::addColumn<int>("initial");  // Qt::CheckState
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("checkedAfter");
        QTest::newRow("none, click") << Masks{0, 0, 0, 0} << int(Qt::Unchecked) << "click" << 12;
        // The masks 1, 7, 0 and 4 check 1 + 3 + 0 + 1 = 5 of the 12 boxes, hence the partial
        // state. A click from there must check everything, not clear it.
        QTest::newRow("some, click") << Masks{1, 7, 0, 4} << int(Qt::PartiallyChecked) << "click" << 12;
        QTest::newRow("all, click") << Masks{7, 7, 7, 7} << int(Qt::Checked) << "click" << 0;
        QTest::newRow("some, Enable all") << Masks{1, 7, 0, 4} << int(Qt::PartiallyChecked) << "enable" << 12;
        QTest::newRow("all, one box off") << Masks{7, 7, 7, 7} << int(Qt::Checked) << "one" << 11;
    }
    void selectAll()
    {
        QFETCH(Masks, masks);
        QFETCH(int, initial);
        QFETCH(QString, action);
        QFETCH(int, checkedAfter);
        MainWindow w;
        DeviceController* c = Access::controller(w);
        c->tdlMasks = masks;
        ModalDriver driver;
        // The -1 values match no check state or count, so a step that never ran cannot pass the
        // comparisons below.
        int before = -1, after = -1, count = -1;
        driver.then([&](QWidget* dialog) {
            auto* all = child<QCheckBox>(dialog, "selectAllTdls");
            before = all->checkState();
            if (action == "click")
                all->click();
            else if (action == "enable")
                qarn::shelltest::findButton(dialog, QStringLiteral("Enable all TDLs"))->click();
            else
                child<QCheckBox>(dialog, "tdl_2_1")->click();
            after = all->checkState();
            count = checkedCount(dialog);
            QTest::keyClick(dialog, Qt::Key_Escape);
        });
        w.onDeveloperSettings();
        QVERIFY(driverDone(driver));
        QCOMPARE(before, initial);
        QCOMPARE(count, checkedAfter);
        // The state of the select-all box is derived from the counted boxes, so it has to follow
        // them after every action: 11 of 12 must give the partial state.
        QCOMPARE(after, int(count == 0 ? Qt::Unchecked : count == 12 ? Qt::Checked : Qt::PartiallyChecked));
        QVERIFY(c->tdlMasks == masks);  // Escape applies nothing
    }

    // Inputs with one box or none are named; No leaves everything as it
    // was and starts no upload, also after an upload button.
    void maskWarning_data()
    {
        QTest::addColumn<Masks>("masks");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("listed");  // empty: no warning
        QTest::newRow("all lines") << Masks{7, 7, 7, 7} << "OK" << "";
        // The masks 3, 5 and 6 are the three ways to have two of three lines on, and none may
        // warn. One set bit (1, 2 or 4) or none does.
        QTest::newRow("two on every input") << Masks{3, 5, 6, 3} << "OK" << "";
        QTest::newRow("none on IN1") << Masks{0, 7, 7, 7} << "OK" << "IN1";
        QTest::newRow("one on IN1 and IN3") << Masks{1, 3, 2, 7} << "OK" << "IN1, IN3";
        QTest::newRow("upload saved, one on IN4") << Masks{7, 7, 7, 4} << "Upload saved calibration" << "IN4";
    }
    void maskWarning()
    {
        QFETCH(Masks, masks);
        QFETCH(QString, button);
        QFETCH(QString, listed);
        MainWindow w;
        DeviceController* c = Access::controller(w);
        c->tdlMasks = masks;
        // The format starts at 1 and the dialog selects 2, so the value left afterwards tells
        // whether the settings were applied.
        c->streamFormat = 1;
        ModalDriver driver;
        QString question;
        driver.then([&](QWidget* dialog) {
            child<QComboBox>(dialog, "streamFormat")->setCurrentIndex(2);
            qarn::shelltest::findButton(dialog, button)->click();
        });
        // The second step is queued only when a warning is expected; without a box to answer it
        // would never finish and driverDone would time out.
        if (!listed.isEmpty()) {
            driver.then([&](QWidget* box) {
                question = static_cast<QMessageBox*>(box)->text();
                // The button's text may or may not carry the mnemonic mark, so both spellings are
                // tried.
                qarn::shelltest::findButton(box, QStringLiteral("&No"))
                    ? qarn::shelltest::findButton(box, QStringLiteral("&No"))->click()
                    : qarn::shelltest::findButton(box, QStringLiteral("No"))->click();
            });
        }
        w.onDeveloperSettings();
        QVERIFY(driverDone(driver));
        QTest::qWait(50);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
        QVERIFY(c->tdlMasks == masks);
        if (listed.isEmpty()) {
            QCOMPARE(driver.seen().size(), 1);
            QCOMPARE(c->streamFormat, 2);
            QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Developer settings applied."));
        } else {
            QCOMPARE(question, QStringLiteral("Only one TDL is active on %1. This is useful for diagnostics, but it "
                                              "reduces timing resolution. Continue?")
                                   .arg(listed));
            QCOMPARE(driver.seen().last(), QStringLiteral("QMessageBox 'TDL masks'"));
            QCOMPARE(c->streamFormat, 1);
            QVERIFY(w.statusBar()->currentMessage().isEmpty());
            QCOMPARE(flagOf(w), QStringLiteral("Cal upload: -|muted"));  // no upload started
        }
    }

    void developerOkWritesEverything()
    {
        MainWindow w;
        DeviceController* c = Access::controller(w);
        // These four fields start away from the values expected after OK. The step below never
        // touches them, so the final 0, false, 16 and 8 come from the apply itself.
        c->streamTransport = 1;
        c->uartServiceArmed = true;
        c->packedDeltaBits = 12;
        c->packedDeltaQuantumPs = 4;
        ModalDriver driver;
        bool rateEnabledBefore = true, rateEnabledAfter = false;
        driver.then([&](QWidget* dialog) {
            child<QComboBox>(dialog, "streamFormat")->setCurrentIndex(2);
            auto* rate = child<QDoubleSpinBox>(dialog, "internalRate");
            // The rate field is disabled until the internal generator box is checked. Setting its
            // value from code works in either state, so 250 is kept although it is entered first.
            rateEnabledBefore = rate->isEnabled();
            rate->setValue(250.0);
            for (QCheckBox* b : dialog->findChildren<QCheckBox*>())
                if (b->text().startsWith("Use internal"))
                    b->setChecked(true);
            rateEnabledAfter = rate->isEnabled();
            child<QDoubleSpinBox>(dialog, "calibrationDuration")->setValue(0.05);
            child<QDoubleSpinBox>(dialog, "calibrationRate")->setValue(1.0);
            child<QSpinBox>(dialog, "calibrationSteps")->setValue(3);
            // Clears bit 2 of IN1, which turns the default mask 7 into 3. Two lines stay on, so no
            // mask warning opens and one driver step is enough.
            child<QCheckBox>(dialog, "tdl_0_2")->setChecked(false);
            qarn::shelltest::findButton(dialog, QStringLiteral("OK"))->click();
        });
        w.onDeveloperSettings();
        QVERIFY(driverDone(driver));
        QVERIFY(!rateEnabledBefore);
        QVERIFY(rateEnabledAfter);
        QCOMPARE(c->streamFormat, 2);
        QCOMPARE(c->streamTransport, 0);
        QVERIFY(!c->uartServiceArmed);
        QCOMPARE(int(c->packedDeltaBits), 16);
        QCOMPARE(int(c->packedDeltaQuantumPs), 8);
        // The inner parentheses keep the commas of the braced list from being read as separate
        // macro arguments.
        QVERIFY((c->tdlMasks == Masks{3, 7, 7, 7}));
        QVERIFY(Access::useInternalGenerator(w));
        QCOMPARE(Access::internalRateKHz(w), 250.0);
        QCOMPARE(Access::calibrationDurationS(w), 0.05);
        QCOMPARE(Access::calibrationRateKHz(w), 1.0);
        QCOMPARE(Access::calibrationFrequencySteps(w), 3);
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Developer settings applied."));
    }

    // The slot called directly while a capture runs: the controller's
    // refusal is shown and nothing after the masks changes.
    void developerRefusedWhileCapturing()
    {
        MainWindow w;
        DeviceController* c = Access::controller(w);
        c->device = std::make_unique<qarn::timing::Device>();
        // Only the flag is set, and no capture is started. It is enough for the controller to
        // refuse the masks, and the test has to clear it again itself.
        c->capturing.store(true);
        ModalDriver driver;
        QString refusal;
        driver.then([&](QWidget* dialog) {
            // The format and duration are changed so that the checks below can show neither was
            // stored: the format stays 0 and the duration 2.0.
            child<QComboBox>(dialog, "streamFormat")->setCurrentIndex(2);
            child<QDoubleSpinBox>(dialog, "calibrationDuration")->setValue(1.0);
            qarn::shelltest::findButton(dialog, QStringLiteral("OK"))->click();
        });
        driver.then([&](QWidget* box) {
            refusal = static_cast<QMessageBox*>(box)->text();
            qarn::shelltest::findButton(box, QStringLiteral("OK"))->click();
        });
        w.onDeveloperSettings();
        QVERIFY(driverDone(driver));
        QCOMPARE(driver.seen().last(), QStringLiteral("QMessageBox 'TDL masks'"));
        QCOMPARE(refusal, QStringLiteral("Could not apply TDL masks: Stop the current capture before changing "
                                         "developer settings"));
        QCOMPARE(c->streamFormat, 0);
        QCOMPARE(Access::calibrationDurationS(w), 2.0);
        QVERIFY(w.statusBar()->currentMessage().isEmpty());
        c->capturing.store(false);
        c->device.reset();
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its generated .moc has to be included after the
// class, as the last line does.
QARN_SHELL_TEST_MAIN(TestShellCalibration)
#include "test_shell_calibration.moc"

// The main window's configuration file, offscreen: a round trip, malformed
// and oversized files, the exit question with its two settings keys, and
// saves that fail.

#include "BarChartWidget.hpp"
#include "DetachableTabWidget.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"
#include "support/file_size_limit.hpp"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;

namespace {

// The titles carry a number that goes on counting within one window, so they show more than the
// kinds: after "Frequency 1", a load that replaces it gives "Correlation 2". An unchanged title
// therefore means the tab was not rebuilt.
QStringList tabTitles(MainWindow& w)
{
    QStringList out;
    DetachableTabWidget* tabs = Access::experimentTabs(w);
    for (int i = 0; i < tabs->count(); ++i)
        out << tabs->tabText(i);
    return out;
}

// A failed QVERIFY2 returns from this helper only. The failure is recorded, but the calling test
// runs on with one tab fewer than it expects.
void addTab(MainWindow& w, const QString& type)
{
    ExperimentTab* tab = w.createExperiment(type);
    QVERIFY2(tab, qPrintable(type));
    w.addExperimentTab(tab);
}

// Replaces an existing file. A short write counts as failure, and the file is closed on return, so
// the caller can read it or hand it to a window straight away.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as empty, the same as an empty file. Comparisons with known,
// non-empty content still catch a missing file.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A missing file, bad JSON or a top-level array all end as an empty object, so the checks on its
// members fail normally.
QJsonObject readJson(const QString& path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

// The file a window reads when it is constructed and writes when it closes. Tests put content here
// before building a MainWindow, because afterwards the start has already read it.
QString lastConfigPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("last_config.json"));
}

// An experiments array of `count` entries of one type.
QByteArray entries(int count, const char* type)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(QJsonObject{{"type", type}});
    return QJsonDocument(QJsonObject{{"experiments", array}}).toJson(QJsonDocument::Compact);
}

// Answers the file dialog with `path`.
void chooseFile(qarn::shelltest::ModalDriver& driver, const QString& path)
{
    // This only queues the answer. It must come before the call that opens the dialog, since that
    // call blocks until the dialog is closed. The path is captured by value because the step runs
    // after this function has returned.
    driver.then([path](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        QVERIFY(dialog);
        // Typed as a user would: selectFile() drops a folder that does not exist.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(path);
        // The cast is about access: accept() is protected in QFileDialog but public in QDialog. As
        // it is virtual, the file dialog's version still runs.
        static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own accept checks the name
    });
}

}  // namespace

// Qt Test runs the private slots as tests on one object: a slot ending in _data fills the table
// for the slot of the same name, which then runs once per row, with init() before each run.
class TestShellConfig : public QObject {
    Q_OBJECT

private slots:
    // Without this, a window built by one test would open the tabs an earlier test left in the
    // start-up file, and the tab counts and numbers expected below would be off. The result of
    // remove() is ignored because the file often does not exist.
    void init()
    {
        qarn::shelltest::clearSettings();
        QFile::remove(lastConfigPath());
        QVERIFY(folder.isValid());
    }

    // Saved and loaded into another window: the same kinds in order with
    // their settings, the current tab and the theme; a tab in a dock pane
    // is not saved.
    void roundTrip()
    {
        const QString path = folder.filePath("round.json");
        QJsonArray saved;
        {
            MainWindow w;
            addTab(w, "Correlation");
            addTab(w, "Frequency");
            addTab(w, "Time tags");
            Access::experimentTabs(w)->detachTab(2);
            // Index 0 is chosen because a load without a usable currentTab ends on the last tab,
            // here 1. Only a stored index can bring the second window to 0.
            Access::experimentTabs(w)->setCurrentIndex(0);
            w.applyTheme("Dark");
            // Set before the configuration is collected, so the value 60 is part of both the file
            // and the array compared later.
            w.experimentAt(1)->loadSharedConfig(
                {{"dataLog", QJsonObject{{"directory", folder.path()}, {"rotateSeconds", 60}}}});
            saved = w.collectExperimentsConfig();
            // Three tabs were added and one was detached, which leaves two.
            QCOMPARE(saved.size(), 2);
            QVERIFY(w.saveConfigFile(path, true, true));
        }
        const QJsonObject file = readJson(path);
        QCOMPARE(file.value("version").toInt(), 1);
        QVERIFY(!QByteArray::fromBase64(file.value("ui").toObject().value("geometry").toString().toLatin1()).isEmpty());

        // A second window, built after the first is gone, so what it shows can come only from the
        // file.
        MainWindow w;
        QVERIFY(w.loadConfigFile(path));
        QCOMPARE(tabTitles(w), (QStringList{"Correlation 1", "Frequency 2"}));
        QCOMPARE(Access::experimentTabs(w)->currentIndex(), 0);
        QCOMPARE(Access::themeName(w), QStringLiteral("Dark"));
        // Comparing the whole arrays covers order, types and settings at once; the next check
        // names one shared setting on its own.
        QCOMPARE(w.collectExperimentsConfig(), saved);
        QCOMPARE(w.experimentAt(1)->sharedConfig().value("dataLog").toObject().value("rotateSeconds").toInt(), 60);
    }

    // Loaded into a window holding "Frequency 1" with the theme "qarn".
    void loadTable_data()
    {
        // Each row gives the file's bytes, the result of loading and the window's state
        // afterwards. The refused rows expect titles, index and theme all unchanged: a file is
        // refused as a whole, before anything in the window is touched.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<int>("current");
        QTest::addColumn<QString>("theme");

        // The window already holds number 1, so two loaded tabs become 2 and 3, while "Frequency
        // 1" can only be the original tab.
        const QStringList unchanged{"Frequency 1"};
        const QStringList two{"Correlation 2", "Frequency 3"};
        // A fragment without the outer braces, so that the rows below can add their own "ui"
        // member to the same two experiments.
        const QByteArray twoTabs = R"("experiments": [{"type": "Correlation"}, {"type": "Frequency"}])";
        QTest::newRow("top-level array") << QByteArray(R"([{"type": "Correlation"}])") << false << unchanged << 0
                                         << "qarn";
        QTest::newRow("not JSON") << QByteArray(R"({"experiments": [)") << false << unchanged << 0 << "qarn";
        QTest::newRow("empty file") << QByteArray() << false << unchanged << 0 << "qarn";
        // A member "experiments" of the wrong type still counts as present and empty, so the open
        // tab is closed and the index is -1. Leaving the member out keeps the tabs, as a later row
        // shows.
        QTest::newRow("members of the wrong type count as empty")
            << QByteArray(R"({"experiments": "x", "ui": 5})") << true << QStringList{} << -1 << "qarn";
        // The entry with the number as its type is skipped and uses up no tab number, so the next
        // one becomes "Correlation 2". That one opens although its settings are an array and a
        // string instead of objects.
        QTest::newRow("entry members of the wrong type")
            << QByteArray(R"({"experiments": [{"type": 3}, {"type": "Correlation", "config": [1], "sharedConfig": "y"}]})")
            << true << QStringList{"Correlation 2"} << 0 << "qarn";
        // With two tabs the valid indexes are 0 and 1. This row and the next take the values just
        // outside, -1 and 2; both leave the tab that was current after loading, the last one,
        // index 1.
        QTest::newRow("currentTab -1 keeps the current tab")
            << "{" + twoTabs + R"(, "ui": {"currentTab": -1}})" << true << two << 1 << "qarn";
        QTest::newRow("currentTab count keeps the current tab")
            << "{" + twoTabs + R"(, "ui": {"currentTab": 2}})" << true << two << 1 << "qarn";
        QTest::newRow("currentTab beyond the int range keeps the current tab")
            << "{" + twoTabs + R"(, "ui": {"currentTab": 2000000000}})" << true << two << 1 << "qarn";
        // This number fits no int, yet the row expects 1 and not the 0 that 1.5 gets below: being
        // out of range is told apart from not being a whole number.
        QTest::newRow("currentTab far below keeps the current tab")
            << "{" + twoTabs + R"(, "ui": {"currentTab": -1e300}})" << true << two << 1 << "qarn";
        // QJsonValue::toInt() gives its default, 0, for a number that is not whole. The expected 0
        // differs from the tab current after loading, so the value is seen to be applied, neither
        // rounded nor ignored.
        QTest::newRow("currentTab 1.5 counts as 0")
            << "{" + twoTabs + R"(, "ui": {"currentTab": 1.5}})" << true << two << 0 << "qarn";
        QTest::newRow("currentTab \"x\" counts as 0")
            << "{" + twoTabs + R"(, "ui": {"currentTab": "x"}})" << true << two << 0 << "qarn";
        QTest::newRow("experiments [] closes every tab")
            << QByteArray(R"({"experiments": []})") << true << QStringList{} << -1 << "qarn";
        QTest::newRow("without experiments the tabs stay")
            << QByteArray(R"({"ui": {"theme": "Dark"}})") << true << unchanged << 0 << "Dark";
        // Of five entries two open: "correlation" fails because types are case-sensitive, "Nope"
        // is unknown and {} has no type. The version text "seven" does not stop the load.
        QTest::newRow("unknown types between good ones are skipped")
            << QByteArray(R"({"version": "seven", "experiments": [{"type": "Correlation"}, {"type": "correlation"},
                 {"type": "Nope"}, {}, {"type": "Frequency"}]})")
            << true << two << 1 << "qarn";
        // The limit counts entries, not tabs that open: 101 unknown types are refused although
        // none would open, while 100 are accepted and simply leave the window empty.
        QTest::newRow("100 experiments") << entries(100, "Nope") << true << QStringList{} << -1 << "qarn";
        QTest::newRow("101 experiments") << entries(101, "Nope") << false << unchanged << 0 << "qarn";
        const QByteArray body = R"({"experiments": []})";
        // The 19 bytes of JSON are filled up with spaces to exactly 16777216 bytes. Trailing
        // spaces are valid JSON, so this row and the next, one byte longer, differ in size alone.
        QTest::newRow("16 MiB") << body + QByteArray(16 * 1024 * 1024 - body.size(), ' ') << true << QStringList{}
                                << -1 << "qarn";
        QTest::newRow("16 MiB and one byte")
            << body + QByteArray(16 * 1024 * 1024 + 1 - body.size(), ' ') << false << unchanged << 0 << "qarn";
    }

    void loadTable()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, loaded);
        QFETCH(QStringList, titles);
        QFETCH(int, current);
        QFETCH(QString, theme);
        const QString path = folder.filePath("load.json");
        QVERIFY(writeFile(path, content));
        MainWindow w;
        addTab(w, "Frequency");
        QCOMPARE(w.loadConfigFile(path), loaded);
        QCOMPARE(tabTitles(w), titles);
        QCOMPARE(Access::experimentTabs(w)->currentIndex(), current);
        QCOMPARE(Access::themeName(w), theme);
        QVERIFY(!w.loadConfigFile(folder.filePath("missing.json")));
    }

    // The exit question: the file written and the keys kept, then the
    // next exit and the next start. No keeps the experiments saved before
    // (only the window's look is new); Cancel, Escape included, keeps the
    // window open and writes and stores nothing.
    void exitQuestion_data()
    {
        // Four answers, each with the box ticked and unticked, make eight rows. The column
        // nextStart holds the tabs the following window must open with.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("dontAsk");
        QTest::addColumn<QStringList>("nextStart");
        const QStringList current{"Correlation 1", "Frequency 2"};
        const QStringList earlier{"Correlation 1"};
        for (const char* answer : {"Yes", "No", "Cancel", "Escape"}) {
            // Held as a QByteArray so that == compares the characters; two const char pointers
            // would compare addresses.
            const QByteArray a(answer);
            const QStringList next = a == "Yes" ? current : earlier;
            QTest::addRow("%s", answer) << QString::fromLatin1(a) << false << next;
            QTest::addRow("%s, don't ask again", answer) << QString::fromLatin1(a) << true << next;
        }
    }

    void exitQuestion()
    {
        QFETCH(QString, answer);
        QFETCH(bool, dontAsk);
        QFETCH(QStringList, nextStart);
        const bool cancel = answer == "Cancel" || answer == "Escape";
        const QString path = lastConfigPath();
        // An earlier exit saved one experiment.
        {
            MainWindow w;
            addTab(w, "Correlation");
            QVERIFY(w.saveConfigFile(path, true, true));
        }
        const QByteArray before = readFile(path);
        qarn::shelltest::ModalDriver driver;
        // Queued before close(), which blocks inside the question until this step has pressed
        // something. It captures locals by reference, so they must outlive the driver's use of the
        // step.
        driver.then([&](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            QVERIFY(box);
            QCOMPARE(box->windowTitle(), QStringLiteral("Save settings?"));
            QCOMPARE(box->text(), QStringLiteral("Save the current experiment settings before exiting?"));
            QCOMPARE(box->informativeText(), QStringLiteral("Saved settings are restored automatically next time."));
            QCOMPARE(box->icon(), QMessageBox::Question);
            QVERIFY(static_cast<QAbstractButton*>(box->defaultButton()) == box->button(QMessageBox::Yes));
            QVERIFY(box->button(QMessageBox::Cancel));
            QVERIFY(box->checkBox());
            QCOMPARE(box->checkBox()->text(), QStringLiteral("Don't ask again"));
            // Ticked before the answer, for Cancel and Escape as well: those rows show that a
            // ticked box stores nothing when the exit is called off.
            box->checkBox()->setChecked(dontAsk);
            if (answer == "Escape")
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->button(answer == "Yes" ? QMessageBox::Yes
                                            : answer == "No" ? QMessageBox::No : QMessageBox::Cancel)
                    ->click();
        });
        {
            MainWindow w;
            w.show();
            QCOMPARE(tabTitles(w), QStringList{"Correlation 1"});
            addTab(w, "Frequency");
            // QWidget::close() returns false when the window refuses the close event, which is how
            // a cancelled exit shows here.
            QCOMPARE(w.close(), !cancel);
            QVERIFY(driver.allStepsDone());
            if (cancel) {
                // Still open, nothing written, nothing stored; a second
                // close asks again.
                QVERIFY(w.isVisible());
                QCOMPARE(readFile(path), before);
                QVERIFY(QSettings().allKeys().filter("exit/").isEmpty());
                // The second close is answered No without the tick. The cancelled rows thus also
                // leave the earlier experiment in the file and no stored keys, and two questions
                // have been seen instead of one.
                driver.pressButton(QStringLiteral("No"));
                QVERIFY(w.close());
            }
        }
        QVERIFY(driver.allStepsDone());
        QCOMPARE(driver.seen().size(), cancel ? 2 : 1);
        QCOMPARE(driver.seen().first(), QStringLiteral("QMessageBox 'Save settings?'"));
        QJsonObject file = readJson(path);
        QVERIFY(file.contains("ui"));
        QVERIFY(file.contains("experiments"));
        const bool stored = dontAsk && !cancel;
        {
            QSettings settings;
            QCOMPARE(settings.contains("exit/askSaveExperiments"), stored);
            QCOMPARE(settings.contains("exit/saveExperiments"), stored);
            if (stored) {
                // The first key says whether to ask, the second holds the answer to use when not
                // asking. "Yes" with the tick stores false and true, "No" stores false and false.
                QCOMPARE(settings.value("exit/askSaveExperiments").toBool(), false);
                QCOMPARE(settings.value("exit/saveExperiments").toBool(), answer == "Yes");
            }
        }

        // The next start opens what was saved; its exit asks again unless
        // told not to, and then saves by the stored answer: a stored No
        // keeps the set saved before once more.
        const int seenBefore = driver.seen().size();
        // A step is queued only where a question is due. With a stored answer no box may appear,
        // and the unchanged count of seen boxes below proves it.
        if (!stored)
            driver.pressButton(QStringLiteral("Yes"));
        {
            MainWindow w;
            QCOMPARE(tabTitles(w), nextStart);
            addTab(w, "Time tags");
            QVERIFY(w.close());
        }
        QVERIFY(driver.allStepsDone());
        QCOMPARE(driver.seen().size(), seenBefore + (stored ? 0 : 1));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
        file = readJson(path);
        // Stored Yes: 2 restored plus "Time tags" makes 3. Stored No: the file keeps its 1. Plain
        // No: 1 restored, then the new question is answered Yes, which makes 2.
        QCOMPARE(file.value("experiments").toArray().size(), stored && answer == "No" ? nextStart.size()
                                                                                      : nextStart.size() + 1);
    }

    // The File menu's messages: a save below a regular file fails with
    // "Could not write", a file that is no object with "Could not load",
    // and a save that works says so in the status bar.
    void fileMenuMessages()
    {
        // A path below a regular file cannot be created whatever the permissions are, so the save
        // also fails for a privileged user.
        QVERIFY(writeFile(folder.filePath("plain"), "x"));
        const QString unwritable = folder.filePath("plain/config.json");
        const QString array = folder.filePath("array.json");
        QVERIFY(writeFile(array, "[]"));
        const QString good = folder.filePath("good.json");

        qarn::shelltest::ModalDriver driver;
        QStringList boxes;
        const auto noteBox = [&](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            QVERIFY(box);
            boxes << box->windowTitle() + ": " + box->text();
            box->button(QMessageBox::Ok)->click();
        };
        MainWindow w;
        addTab(w, "Correlation");

        chooseFile(driver, unwritable);
        // Steps are used in the order queued: first the file dialog, then the message that follows
        // it. Swapping these lines would hand the file dialog to noteBox.
        driver.then(noteBox);
        w.onSaveAll();
        chooseFile(driver, array);
        driver.then(noteBox);
        w.onLoadConfig();
        QCOMPARE(boxes, (QStringList{"Save configuration: Could not write " + unwritable,
                                     "Load configuration: Could not load " + array}));
        QCOMPARE(tabTitles(w), QStringList{"Correlation 1"});

        chooseFile(driver, good);
        w.onSaveExperimentConfig();
        QCOMPARE(w.statusBar()->currentMessage(), "Saved experiment configuration to " + good);
        const QJsonObject file = readJson(good);
        // This menu entry writes the experiments without the window's look, unlike the full saves
        // in the other tests.
        QVERIFY(file.contains("experiments") && !file.contains("ui"));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
    }

    // File > Load configuration over tabs: with no data it loads at once;
    // with data it asks, Cancel (or Escape) keeps the tabs and their data,
    // Load replaces them. A tab's close button asks while the tab records.
    void loadConfigurationAsksBeforeDiscardingData()
    {
        const QString path = folder.filePath("two.json");
        QVERIFY(writeFile(path, R"({"version": 1, "experiments": [{"type": "Frequency"}, {"type": "Correlation"}]})"));
        qarn::shelltest::ModalDriver driver;
        QStringList asked;
        // Builds a step for the given button. The button is captured by value because the step
        // runs after this lambda has returned; the list is captured by reference so that the test
        // can read what was asked.
        const auto answer = [&asked](const QString& button) {
            return [&asked, button](QWidget* widget) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                QVERIFY(box);
                asked << box->windowTitle() + ": " + box->text();
                if (button == "Escape")
                    QTest::keyClick(box, Qt::Key_Escape);
                else if (QAbstractButton* b = qarn::shelltest::findButton(box, button))
                    b->click();
                else
                    QFAIL(qPrintable("no button " + button));
            };
        };
        MainWindow w;
        addTab(w, "Correlation");
        // No data yet: nothing to ask.
        chooseFile(driver, path);
        w.onLoadConfig();
        QVERIFY(asked.isEmpty());
        QCOMPARE(tabTitles(w), (QStringList{"Frequency 2", "Correlation 3"}));

        BarChartWidget* plot = w.experimentAt(1)->plotWidget();
        QVERIFY(plot);
        // One series with two points is enough for the tab to count as holding data, which is what
        // makes the next load ask.
        plot->setSeries({{1.0, 2.0}}, {{5.0, 7.0}}, {QStringLiteral("data")}, {Qt::red}, BarChartWidget::Lines);
        const QString question = "Replace the experiments?: Loading " + path +
                                 " replaces the experiment tabs; the data they hold is discarded.";
        for (const char* keep : {"Cancel", "Escape"}) {
            chooseFile(driver, path);
            driver.then(answer(keep));
            w.onLoadConfig();
            QCOMPARE(asked.size(), 1);
            // Taking the entry out empties the list, so the size check is 1 again in the second
            // round.
            QCOMPARE(asked.takeFirst(), question);
            QCOMPARE(tabTitles(w), (QStringList{"Frequency 2", "Correlation 3"}));
            // The same plot pointer and the same values prove the tab was left alone, not replaced
            // by one that looks alike.
            QCOMPARE(w.experimentAt(1)->plotWidget(), plot);
            QCOMPARE(plot->seriesYList(), (QList<QList<double>>{{5.0, 7.0}}));
        }
        chooseFile(driver, path);
        driver.then(answer("Load"));
        w.onLoadConfig();
        QCOMPARE(asked.size(), 1);
        // The kinds are those of before, so only the new numbers 4 and 5 show that the tabs were
        // replaced.
        QCOMPARE(tabTitles(w), (QStringList{"Frequency 4", "Correlation 5"}));
        QCOMPARE(w.statusBar()->currentMessage(), "Loaded configuration from " + path);

        // A tab whose recording runs: its close button asks.
        DetachableTabWidget* tabs = Access::experimentTabs(w);
        // The tab is entered by hand in the window's own record of recording tabs, so it counts as
        // recording without any capture running.
        Access::recordingTabs(w).insert(7, QPointer<ExperimentTab>(w.experimentAt(0)));
        asked.clear();
        driver.then(answer("Cancel"));
        // Stands for a click on the close button. The handler runs, question included, before emit
        // returns, so the results can be checked on the next line.
        emit tabs->tabCloseRequested(0);
        QCOMPARE(asked, QStringList{"Close the experiment?: Frequency 4 is recording time tags. Closing it ends "
                                    "its recording."});
        QCOMPARE(tabTitles(w), (QStringList{"Frequency 4", "Correlation 5"}));
        driver.then(answer("Close"));
        emit tabs->tabCloseRequested(0);
        QCOMPARE(tabTitles(w), QStringList{"Correlation 5"});
        // One that does not record closes without a question.
        emit tabs->tabCloseRequested(0);
        QVERIFY(tabTitles(w).isEmpty());
        // Cancel and Close were the two questions; the third close added none.
        QCOMPARE(asked.size(), 2);
        QVERIFY(driver.allStepsDone());
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
    }

    // A save that fails while writing over an existing file leaves that
    // file as it was and no temporary file beside it.
    void failedSaveKeepsTheOldFile()
    {
        // A directory of its own, because the listing below must show one file only and the shared
        // folder holds those of other tests.
        QTemporaryDir here;
        const QString path = here.filePath("kept.json");
        const QByteArray old = R"({"version": 1, "experiments": []})";
        QVERIFY(writeFile(path, old));
        MainWindow w;
        addTab(w, "Correlation");
        addTab(w, "Frequency");
        {
            // The limit is confined to this block. The save after it must succeed, which also
            // shows that a failed save does not hinder the next one from the same window.
            qarn_test::FileSizeLimit limit(256);
            QVERIFY(!w.saveConfigFile(path, true, true));
        }
        QCOMPARE(readFile(path), old);
        // Hidden files are listed too, so a leftover whose name begins with a dot is noticed.
        QCOMPARE(QDir(here.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"kept.json"});
        QVERIFY(w.saveConfigFile(path, true, true));
        QCOMPARE(readJson(path).value("experiments").toArray().size(), 2);
    }

    // A "last_config.json" the start refuses is kept aside under a name of
    // its own, the user is told once why, and the exit writes a file the
    // next start takes.
    void refusedStartupFileIsKeptAndNamed_data()
    {
        // The reason is compared as the beginning of the text. Rows for bad JSON stop at the
        // opening bracket because the parser's own wording follows there.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        QTest::newRow("truncated") << QByteArray("{\"experiments\": [{\"type\": \"Corr")
                                   << "it is not valid JSON (";
        // Spaces alone are not valid JSON either, so the expected reason also shows that the size
        // is judged before the content.
        QTest::newRow("over 16 MiB") << QByteArray(16 * 1024 * 1024 + 1, ' ')
                                     << "it is larger than the limit of 16 MiB";
        QTest::newRow("101 experiments") << entries(101, "Frequency")
                                         << "it holds 101 experiments, more than the limit of 100";
        QTest::newRow("NaN") << QByteArray(R"({"ui": {"currentTab": NaN}})") << "it is not valid JSON (";
        const QString utf16 = QStringLiteral("{\"version\": 1}");
        // Each UTF-16 unit takes two bytes, so the 14 characters become 28 bytes. QByteArray
        // copies them, so the row does not depend on the string.
        QTest::newRow("UTF-16") << QByteArray(reinterpret_cast<const char*>(utf16.utf16()), 2 * utf16.size())
                                << "it is not valid JSON (";
    }

    void refusedStartupFileIsKeptAndNamed()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        const QString path = lastConfigPath();
        const QString aside = path + ".refused";
        // The name is already taken on purpose: the newly refused file must replace the older one,
        // as the comparison with the content shows later.
        QVERIFY(writeFile(aside, "an older refused file"));
        QVERIFY(writeFile(path, content));
        {
            QSettings settings;
            // Turns the exit question off, so that the refusal is the only box in the count of 1.
            // No answer is stored, and the exit still saves the experiments, as the next window's
            // tab shows.
            settings.setValue("exit/askSaveExperiments", false);
        }
        qarn::shelltest::ModalDriver driver;
        QString told;
        driver.then([&told](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            QVERIFY(box);
            told = box->windowTitle() + ": " + box->text();
            // The path and the reader's reason are shown as they are, never as markup.
            QCOMPARE(box->textFormat(), Qt::PlainText);
            box->button(QMessageBox::Ok)->click();
        });
        {
            MainWindow w;
            QVERIFY(tabTitles(w).isEmpty());
            // The test waits for the text instead of expecting it at once, so it holds whether the
            // box comes up during construction or from the event loop afterwards.
            QTRY_VERIFY(!told.isEmpty());
            addTab(w, "Correlation");
            QVERIFY(w.close());
        }
        QVERIFY2(told.startsWith("Configuration refused: The saved configuration " + path + " was not loaded because " +
                                 reason),
                 qPrintable(told));
        QVERIFY2(told.contains("It was kept as " + aside), qPrintable(told));
        QCOMPARE(readFile(aside), content);
        QCOMPARE(driver.seen().size(), 1);
        // The exit wrote a file the next start takes without a word.
        MainWindow next;
        QCOMPARE(tabTitles(next), QStringList{"Correlation 1"});
        // Gives a late box time to appear; without the wait the count could be checked too early.
        QTest::qWait(50);
        QCOMPARE(driver.seen().size(), 1);
    }

    // The tabs' boxes name files the user chose: a path with markup in it is
    // shown as it is.
    void tabBoxesShowPathsAsPlainText()
    {
        // Tags and an ampersand would be changed or dropped if the box took the text for markup,
        // which Qt's automatic format may do.
        const QString text = "Could not write /tmp/<b>run</b> & co/log.csv";
        qarn::shelltest::ModalDriver driver;
        QStringList shown;
        const auto check = [&shown](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            QVERIFY(box);
            QCOMPARE(box->textFormat(), Qt::PlainText);
            shown << box->text();
            box->button(QMessageBox::Ok)->click();
        };
        // One step for each of the two boxes below; each call returns only after its box is
        // closed, which fixes the order in the list.
        driver.then(check);
        driver.then(check);
        TabDialogs::standard().warning(nullptr, "Log", text);
        TabDialogs::standard().information(nullptr, "Log", text);
        QCOMPARE(shown, (QStringList{text, text}));
    }

    // The program opens no 101st experiment tab, and writes no file with
    // more experiments than its reader takes.
    void noMoreExperimentsThanTheFileTakes()
    {
        const QString path = folder.filePath("limit.json");
        const QByteArray old = R"({"version": 1, "experiments": []})";
        QVERIFY(writeFile(path, old));
        MainWindow w;
        for (int i = 0; i < MainWindow::kMaxExperiments; ++i)
            addTab(w, "Time tags");
        QVERIFY(w.saveConfigFile(path, true, true));
        // The literal 100 ties kMaxExperiments to the limit the load tests expect of the reader.
        // If only one of them changed, a window could hold more than its file may.
        QCOMPARE(readJson(path).value("experiments").toArray().size(), 100);

        qarn::shelltest::ModalDriver driver;
        QString told;
        driver.then([&told](QWidget* widget) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            QVERIFY(box);
            told = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        w.onAddExperiment();
        QCOMPARE(told, QStringLiteral("At most 100 experiments can be open at once. Close one before adding another."));
        QCOMPARE(Access::experimentTabs(w)->count(), 100);

        // One more by another way in: the save refuses and keeps the file.
        QVERIFY(writeFile(path, old));
        addTab(w, "Time tags");
        QVERIFY(!w.saveConfigFile(path, true, true));
        QCOMPARE(readFile(path), old);
        // The same 101 tabs are still open, but with the last argument false the save goes
        // through: the limit applies only to a save that includes the experiments.
        QVERIFY(w.saveConfigFile(path, true, false));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
    }

private:
    // Shared by all tests and rows of this object and removed with it. Files stay from one test to
    // the next, so each test uses file names of its own.
    QTemporaryDir folder;
};

QARN_SHELL_TEST_MAIN(TestShellConfig)
#include "test_shell_config.moc"

// Tags the capture leaves out before display (its budget, its back-pressure)
// reach a tab only as the count on the next shown tag. Every tab that counts
// or rates tags must say how many were left out, or its numbers read low
// without notice. One table over the counting tabs, driven through the
// FakeShell: unmarked batches show no note; marks on any input, shown or not,
// add up; the note survives pause and resume and stop, and a reset clears it.

#include "BarChartWidget.hpp"
#include "CoincidenceTab.hpp"
#include "CounterTab.hpp"
#include "MultiCorrelationTab.hpp"
#include "TimeTagTab.hpp"
#include "fake_shell.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <functional>
#include <set>
#include <memory>

using namespace qarn::zandrel::gui;
using tabs_test::FakeShell;

namespace {

constexpr qint64 kMs = 1'000'000'000;  // ps

// Inputs 1 to 4 tick together every ms from `fromMs` for `ms` ms; the tags
// at `markAtMs` carry the marks given per input (0 = none).
QList<UiTimeTag> ticks(int fromMs, int ms, int markAtMs = -1, std::array<quint32, 4> marks = {})
{
    QList<UiTimeTag> out;
    for (int k = fromMs; k < fromMs + ms; ++k)
        for (int ch = 0; ch < 4; ++ch)
            out.append(UiTimeTag(quint8(ch), k * kMs + ch * 1000,
                                 k == markAtMs ? marks[std::size_t(ch)] : 0));
    return out;
}

template <typename W>
W* child(QObject* tab, const char* name)
{
    W* w = tab->findChild<W*>(QString::fromLatin1(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

// One kind of tab: how to make it and where it shows its note after a redraw.
struct TabKind {
    std::function<ExperimentTab*()> make;
    std::function<QString(ExperimentTab*)> shown;
    // The status line as it stands (none for the multi-correlation tab).
    std::function<QString(ExperimentTab*)> status;
};

TabKind kindFor(const QString& name)
{
    if (name.startsWith(QLatin1String("counter"))) {
        const bool coincidences = name.contains(QLatin1String("coincidence"));
        const bool input4Hidden = name.contains(QLatin1String("input 4 hidden"));
        return {[=]() -> ExperimentTab* {
                    auto* tab = new CounterTab;
                    child<QCheckBox>(tab, "coincidenceEnableBox")->setChecked(coincidences);
                    if (input4Hidden)
                        child<QCheckBox>(tab, "channelBox3")->setChecked(false);
                    return tab;
                },
                [](ExperimentTab* t) {
                    auto* tab = static_cast<CounterTab*>(t);
                    tab->refreshDisplay();
                    return tab->statusText();
                },
                [](ExperimentTab* t) { return static_cast<CounterTab*>(t)->statusText(); }};
    }
    if (name == QLatin1String("coincidence")) {
        return {[]() -> ExperimentTab* {
                    auto* tab = new CoincidenceTab;
                    child<QComboBox>(tab, "engineCombo")->setCurrentIndex(1);  // software
                    return tab;
                },
                [](ExperimentTab* t) {
                    auto* tab = static_cast<CoincidenceTab*>(t);
                    tab->refreshDisplay();
                    return tab->statusText();
                },
                [](ExperimentTab* t) { return static_cast<CoincidenceTab*>(t)->statusText(); }};
    }
    if (name == QLatin1String("time tags")) {
        return {[]() -> ExperimentTab* { return new TimeTagTab; },
                [](ExperimentTab* t) {
                    auto* tab = static_cast<TimeTagTab*>(t);
                    tab->refreshPlot();
                    // The note goes both to the status line and onto the chart.
                    const QString status = child<QLabel>(tab, "statusLabel")->text();
                    const QList<QString>& lines = tab->plotWidget()->statLineList();
                    const bool inStatus = status.contains(QLatin1String("tags left out"));
                    const bool onChart = !lines.isEmpty() && lines.back().startsWith(QLatin1String("Tags left out"));
                    if (inStatus != onChart)
                        return QStringLiteral("status and chart differ: %1 | %2").arg(status, lines.join('|'));
                    return status;
                },
                [](ExperimentTab* t) { return child<QLabel>(t, "statusLabel")->text(); }};
    }
    return {[]() -> ExperimentTab* { return new MultiCorrelationTab; },
            [](ExperimentTab* t) {
                auto* banner = child<QLabel>(t, "reductionBanner");
                return banner->isHidden() ? QString() : banner->text();
            },
            nullptr};
}

// Input 1 every 0.1 ms from 0 to 120 ms, 100 tags per 10 ms gate, except
// that the display saw none in [20 ms, holeEndMs): the tag at holeEndMs - 1 ps
// (of input `markedChannel` + 1) carries the count of the `lost` tags left
// out before it. A last tag releases every gate up to 120 ms.
QList<UiTimeTag> gatesWithAHole(int holeEndMs, quint32 lost, quint8 markedChannel)
{
    constexpr qint64 kTenthMs = kMs / 10;
    QList<UiTimeTag> out;
    for (int k = 0; k <= 1200; ++k) {
        if (k == 10 * holeEndMs)
            out.append(UiTimeTag(markedChannel, holeEndMs * kMs - 1, lost));
        if (k < 200 || k >= 10 * holeEndMs)
            out.append(UiTimeTag(0, k * kTenthMs));
    }
    out.append(UiTimeTag(0, 120 * kMs + 2'000'000));
    return out;
}

// A CSV measurement log: the sample numbers of its data rows, and those a
// comment line marks as having lost tags.
struct LogMarks {
    QList<quint64> rows;
    std::set<quint64> marked;
};

LogMarks readLogMarks(const QString& path)
{
    LogMarks out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("# sample ") && line.contains("tags left out before display fall in this gate"))
            out.marked.insert(line.mid(9, line.indexOf(':') - 9).toULongLong());
        else if (!line.isEmpty() && std::isdigit(static_cast<unsigned char>(line[0])) && line.contains(','))
            out.rows << line.left(line.indexOf(',')).toULongLong();
    }
    return out;
}

}  // namespace

class TagsLeftOutTest : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

private slots:
    void initTestCase()
    {
        QVERIFY(home_.isValid());
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home_.path() + "/config").toUtf8());
        QStandardPaths::setTestModeEnabled(true);
    }

    void countingTabsShowTheTagsLeftOut_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("note");  // %1: the count
        QTest::newRow("counter, tag gates") << "counter" << "tags left out: %1";
        QTest::newRow("counter, input 4 hidden") << "counter, input 4 hidden" << "tags left out: %1";
        QTest::newRow("counter, coincidence traces") << "counter, coincidence" << "tags left out: %1";
        QTest::newRow("coincidence, software") << "coincidence" << "tags left out: %1";
        QTest::newRow("time tags") << "time tags" << "tags left out: %1";
        QTest::newRow("multi-correlation banner") << "multi-correlation"
                                                  << ", %1 stream tag(s) left out before display";
    }

    void countingTabsShowTheTagsLeftOut()
    {
        QFETCH(QString, kind);
        QFETCH(QString, note);
        const TabKind k = kindFor(kind);
        std::unique_ptr<ExperimentTab> tab(k.make());
        tab->resize(1000, 700);
        FakeShell shell(tab.get());
        shell.start();

        // Whole stream shown: no note.
        shell.deliverTags(ticks(0, 250));
        QVERIFY2(!k.shown(tab.get()).contains(QLatin1String("left out")), qPrintable(k.shown(tab.get())));

        // A hole of 5000 tags before an input-1 tag and of 7 before an
        // input-4 tag (counted even where input 4 itself is not).
        shell.deliverTags(ticks(250, 250, 300, {5000, 0, 0, 7}));
        QVERIFY2(k.shown(tab.get()).contains(note.arg(5007)), qPrintable(k.shown(tab.get())));

        // Pause and resume: the run goes on, and so does its count.
        shell.pause();
        QVERIFY2(k.shown(tab.get()).contains(note.arg(5007)), qPrintable(k.shown(tab.get())));
        shell.start();
        shell.deliverTags(ticks(2000, 250, 2100, {0, 30, 0, 0}));
        QVERIFY2(k.shown(tab.get()).contains(note.arg(5037)), qPrintable(k.shown(tab.get())));

        // The stop line keeps it (the banner of the multi-correlation tab
        // stays as it is).
        shell.stop();
        if (k.status) {
            const QString stopped = k.status(tab.get());
            QVERIFY2(stopped.startsWith(QLatin1String("stopped after")), qPrintable(stopped));
            QVERIFY2(stopped.contains(note.arg(5037)), qPrintable(stopped));
        }

        // A fresh run starts from none.
        shell.reset();
        shell.deliverTags(ticks(0, 250));
        QVERIFY2(!k.shown(tab.get()).contains(QLatin1String("left out")), qPrintable(k.shown(tab.get())));
        shell.stop();
    }

    // Gates the display did not see whole: marked in the log and left out
    // of the counter's statistics, whose mean and spread are then those of
    // the signal (100 tags per gate, exactly). The lost tags came after the
    // last tag shown (at 19.9 ms) and before the marked one, so every gate
    // from the one of 10-20 ms to the marked tag's is marked, and no other.
    void gatesWithTagsLeftOut_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("holeEndMs");
        QTest::addColumn<bool>("logging");
        QTest::newRow("counter, one gate, log") << "counter" << 30 << true;
        QTest::newRow("counter, one gate, no log") << "counter" << 30 << false;
        QTest::newRow("counter, a run of gates, log") << "counter" << 80 << true;
        QTest::newRow("counter, a run of gates, no log") << "counter" << 80 << false;
        QTest::newRow("counter, input 2 hidden") << "counter, input 2 hidden" << 30 << true;
        QTest::newRow("coincidence, one gate") << "coincidence" << 30 << true;
        QTest::newRow("coincidence, a run of gates") << "coincidence" << 80 << true;
    }

    void gatesWithTagsLeftOut()
    {
        QFETCH(QString, kind);
        QFETCH(int, holeEndMs);
        QFETCH(bool, logging);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        std::unique_ptr<ExperimentTab> tab;
        CounterTab* counter = nullptr;
        quint8 markedChannel = 0;
        if (kind.startsWith(QLatin1String("counter"))) {
            counter = new CounterTab;
            tab.reset(counter);
            counter->loadConfig({{"integrationSec", 0.01}});
            if (kind.contains(QLatin1String("input 2 hidden"))) {
                // The marked tag is of a hidden input: its mark still counts.
                child<QCheckBox>(counter, "channelBox1")->setChecked(false);
                markedChannel = 1;
            }
        } else {
            auto* coincidence = new CoincidenceTab;
            tab.reset(coincidence);
            child<QComboBox>(coincidence, "engineCombo")->setCurrentIndex(1);  // software
            coincidence->loadConfig({{"gateSec", 0.01}});
        }
        FakeShell shell(tab.get());
        shell.start();
        if (logging)
            QVERIFY(tab->startLogInDirectory(dir.path()));
        const QString path = tab->logFilePath();
        shell.deliverTags(gatesWithAHole(holeEndMs, 100, markedChannel));

        std::set<quint64> expected;
        for (quint64 gate = 2; gate <= quint64(holeEndMs / 10); ++gate)
            expected.insert(gate);
        if (counter) {
            QCOMPARE(counter->samples(), quint64(12));
            const CounterRunningStats& stats = counter->statistics();
            QCOMPARE(stats.samples(), quint64(12 - expected.size()));
            QCOMPARE(stats.mean(0), 100.0);
            QCOMPARE(stats.standardDeviation(0), 0.0);
            QCOMPARE(counter->maxCountOf(0), quint64(100));
        }
        if (logging) {
            tab->stopLog();
            tab->measurementLog().waitForWriter();
            const LogMarks log = readLogMarks(path);
            QList<quint64> all;
            for (quint64 n = 1; n <= 12; ++n)
                all << n;
            QCOMPARE(log.rows, all);
            QCOMPARE(log.marked, expected);
        }
        shell.stop();
    }
};

QTEST_MAIN(TagsLeftOutTest)
#include "test_tags_left_out.moc"

// The time-tag tab on the offscreen platform, driven as the main window
// drives it: binning edge cases, scaling, restarts, configuration, files.

#include "BarChartWidget.hpp"
#include "TimeTagTab.hpp"
#include "fake_shell.hpp"

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QJsonObject>
#include <QLabel>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>

using namespace qarn::zandrel::gui;

namespace {

// Tag times in these tests are whole picoseconds, so one second is 10^12 and the 0.1 s bin below
// is 10^11, exact in 64 bits.
constexpr qint64 kSecondPs = 1'000'000'000'000;
constexpr qint64 kBinPs = kSecondPs / 10;  // the default bin

template <typename W>
W* child(const TimeTagTab& tab, const char* name) {
    // The lookup is by object name, so renaming a widget in the tab breaks these tests. qFatal
    // aborts the run, which is why callers use the returned pointer without a null check.
    W* w = tab.findChild<W*>(QLatin1String(name));
    if (!w) qFatal("no widget %s", name);
    return w;
}

// The times are passed on in the order given, unsorted, so a case can deliver backward jumps on
// purpose.
QList<UiTimeTag> tagsAt(std::initializer_list<qint64> times, quint8 channel = 0) {
    QList<UiTimeTag> tags;
    for (qint64 t : times) tags.append(UiTimeTag{channel, t});
    return tags;
}

// `count` tags of `channel` spread evenly over [from, from + span).
QList<UiTimeTag> spread(qint64 from, qint64 span, int count, quint8 channel = 0) {
    QList<UiTimeTag> tags;
    // Multiplying before dividing keeps the spacing even in integer arithmetic, and i < count
    // keeps the last tag below from + span. With span 200,000,000,001 and count 3 the offsets are
    // 0, 66,666,666,667 and 133,333,333,334. A tag at from + span is therefore still needed to
    // close the bin.
    for (int i = 0; i < count; ++i) tags.append(UiTimeTag{channel, from + span * i / count});
    return tags;
}

// A fresh tab in a FakeShell, its configuration loaded and running.
struct Rig {
    // The tab must stay declared ahead of the shell: members are built in this order, and the
    // shell is given the tab's address. Destruction runs the other way, so the shell goes first.
    TimeTagTab tab;
    tabs_test::FakeShell shell{&tab};
    // The configuration is loaded before the start, so the run begins with the case's bin length,
    // history and scaling.
    explicit Rig(const QJsonObject& config = {}) {
        tab.loadConfig(config);
        shell.start();
    }
    BarChartWidget& plot() { return *tab.plotWidget(); }
    QString status() { return child<QLabel>(tab, "statusLabel")->text(); }
    // at() requires the series to exist, so a check that expects a cleared plot looks at
    // seriesYList() itself. xs() below uses value(0) instead and yields an empty list when there
    // is no series.
    const QList<double>& ys(int series = 0) { return plot().seriesYList().at(series); }
    QList<double> xs() { return plot().seriesXList().value(0); }
};

}  // namespace

// Qt Test runs the private slots in declaration order, with initTestCase() once before them. The
// tests share the temporary home folder but build their own tabs, so no measurement carries over
// from one to the next.
class TimeTagTabTest : public QObject {
    Q_OBJECT

private:
    // Held as a member so the folder outlives every test; QTemporaryDir removes it when the test
    // object is destroyed.
    QTemporaryDir home_;

private slots:
    void initTestCase() {
        QVERIFY(home_.isValid());
        // The environment is redirected before the first tab is built, so settings and default
        // folders resolve inside the temporary home and not in the user's own. In test mode
        // QStandardPaths derives its folders from HOME, so that variable has to be set as well as
        // the XDG ones.
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home_.path() + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (home_.path() + "/data").toUtf8());
        QStandardPaths::setTestModeEnabled(true);
    }

    void freshTab() {
        // No shell and no loadConfig() here: these are the values a tab has straight from its
        // constructor.
        TimeTagTab tab;
        QCOMPARE(tab.experimentType(), QStringLiteral("Time tags"));
        QCOMPARE(child<QLabel>(tab, "statusLabel")->text(), QStringLiteral("idle"));
        QCOMPARE(tab.plotWidget()->xAxisLabel(), QStringLiteral("Time (s)"));
        QCOMPARE(tab.plotWidget()->yAxisLabel(), QStringLiteral("Tags/bin"));
        QCOMPARE(tab.bins().binPs(), kBinPs);
        QCOMPARE(tab.bins().historyBins(), 300);
        QVERIFY(!tab.supportsLogging());
        QVERIFY(!tab.isRefreshTimerActive());
        // The toolbar has no "Start log".
        for (QAction* action : tab.findChildren<QAction*>())
            QVERIFY2(!action->text().contains(QStringLiteral("log"), Qt::CaseInsensitive),
                     qPrintable(action->text()));
        // The recording is named from "time_tags".
        QVERIFY(tab.timeTagRecordingEnabled());
        QVERIFY(tab.timeTagRecordingConfig().path.endsWith(QStringLiteral("_time_tags.qntime")));
    }

    // The binning and display edge cases, one fresh running tab per row.
    void edgeCases() {
        // One row of the table: config is loaded before the start, drive delivers tags or operates
        // the shell, and check reads the tab after the final refresh.
        struct Case {
            const char* name;
            QJsonObject config;
            std::function<void(Rig&)> drive;
            std::function<void(Rig&)> check;
        };
        const QList<Case> cases = {
            {"input 4 is ignored", {},
             [](Rig& r) {
                 r.shell.deliverTags({UiTimeTag{4, 0}, UiTimeTag{0, 0}, UiTimeTag{7, kBinPs},
                                      UiTimeTag{1, kBinPs}});
             },
             [](Rig& r) {
                 // Two of the four tags count. The channel 1 tag at 0.1 s belongs to the open bin,
                 // so the closed bin shows 1 for channel 0 and 0 for channel 1.
                 QCOMPARE(r.tab.bins().tagCount(), 2u);
                 QCOMPARE(r.ys(0), QList<double>{1.0});
                 QCOMPARE(r.ys(1), QList<double>{0.0});
             }},
            {"tags at 0, 0.05 s, 0.1 s close a first bin of 2", {},
             [](Rig& r) { r.shell.deliverTags(tagsAt({0, kBinPs / 2, kBinPs})); },
             [](Rig& r) {
                 // A bin is plotted at its end, and a tag exactly on the boundary belongs to the
                 // next bin: the tags at 0 and 0.05 s make the 2, while the one at 0.1 s just
                 // closes the bin.
                 QCOMPARE(r.xs(), QList<double>{0.1});
                 QCOMPARE(r.ys(0), QList<double>{2.0});
             }},
            {"a stretch the display did not see is the stream's count, marked", {},
             [](Rig& r) {
                 // Input 1 every ms, none shown in [0.3 s, 0.6 s): the tag at
                 // 0.6 s says 300 were left out before it.
                 QList<UiTimeTag> tags;
                 // The loop includes 1000 ms because the tag at 1 s closes the tenth bin.
                 for (int ms = 0; ms <= 1000; ++ms) {
                     if (ms >= 300 && ms < 600) continue;
                     // The skipped milliseconds 300 to 599 are 300 tags, carried as the count on
                     // the first tag shown after them.
                     tags.append(UiTimeTag(0, ms * (kSecondPs / 1000), ms == 600 ? 300 : 0));
                 }
                 r.shell.deliverTags(tags);
                 r.tab.refreshPlot();
             },
             [](Rig& r) {
                 QCOMPARE(r.ys(0).size(), 10);
                 // The true count is 100 per bin. The tolerance of 2 leaves room for how the 300
                 // estimated tags are shared among the bins between the shown tags at 299 ms and
                 // 600 ms.
                 for (double y : r.ys(0)) QVERIFY2(std::fabs(y - 100.0) < 2.0, qPrintable(QString::number(y)));
                 QCOMPARE(r.plot().overlayNameList(), QList<QString>{"Estimated: tags left out"});
                 QCOMPARE(r.plot().overlaySeriesMode(), BarChartWidget::Points);
                 // A point on each of the four curves of the bins it reaches.
                 QList<double> marked;
                 // The four curves put a point at the same x for a marked bin, so the positions
                 // are reduced to distinct ones before the total is compared with four times their
                 // number.
                 for (double x : r.plot().overlayXList().value(0))
                     if (!marked.contains(x)) marked.append(x);
                 for (double x : {0.4, 0.5, 0.6}) QVERIFY(std::any_of(marked.begin(), marked.end(), [x](double m) {
                     return std::fabs(m - x) < 1e-9;
                 }));
                 // The bins ending at 0.3 and 0.7 hold the shown tags on either side of the
                 // stretch and may be marked too. The limits admit them but reject the bins ending
                 // at 0.2 and 0.8.
                 for (double m : marked) QVERIFY2(m > 0.25 && m < 0.75, qPrintable(QString::number(m)));
                 QCOMPARE(r.plot().overlayXList().value(0).size(), 4 * marked.size());
                 QVERIFY(r.plot().statLineList().back().startsWith("Tags left out: 300 (estimated in "));
             }},
            {"a 1.05 s gap gives nine empty bins", {},
             [](Rig& r) { r.shell.deliverTags(tagsAt({0, 10 * kBinPs + kBinPs / 2})); },
             [](Rig& r) {
                 // The tag at 1.05 s closes ten bins, the first with one tag and nine empty, and
                 // lies in the open bin that starts at 1.0 s.
                 QCOMPARE(r.ys(0).size(), 10);
                 QCOMPARE(r.ys(0).front(), 1.0);
                 QCOMPARE(std::accumulate(r.ys(0).begin(), r.ys(0).end(), 0.0), 1.0);
                 QCOMPARE(r.tab.bins().binStartPs(), 10 * kBinPs);
             }},
            {"the 301st bin drops the oldest, the axis starts at 0", {},
             [](Rig& r) {
                 QList<UiTimeTag> tags;
                 // The 302 tags close 301 bins, since the last tag stays in the open one. With a
                 // history of 300 the bin ending at 0.1 s is dropped, so the kept ends run from
                 // 0.2 s to 30.1 s.
                 for (int i = 0; i <= 301; ++i) tags.append(UiTimeTag{0, i * kBinPs});
                 r.shell.deliverTags(tags);
             },
             [](Rig& r) {
                 QCOMPARE(r.xs().size(), 300);
                 QVERIFY(std::fabs(r.xs().front() - 0.2) < 1e-9);
                 QCOMPARE(r.plot().viewRange().xMin, 0.0);
                 QVERIFY(std::fabs(r.plot().viewRange().xMax - 30.1) < 1e-9);
             }},
            {"Data per second: 1,000 tags in 0.1 s plot 0.08 MB/s",
             {{"quantity", "Data"}, {"scale", "Per second"}},
             [](Rig& r) {
                 r.shell.deliverTags(spread(0, kBinPs, 1000));
                 r.shell.deliverTags(tagsAt({kBinPs}));
             },
             [](Rig& r) {
                 // 1,000 tags in 0.1 s are 10,000 tags/s; at 8 bytes a tag that is 80,000 bytes/s,
                 // or 0.08 MB/s.
                 QVERIFY(std::fabs(r.ys(0).value(0) - 0.08) < 1e-12);
                 QCOMPARE(r.plot().yAxisLabel(), QStringLiteral("Decoded data (MB/s)"));
             }},
            {"Integrated Total keeps the sum after old bins are dropped",
             {{"group", "Total"}, {"scale", "Integrated"}, {"historyBins", 10}},
             [](Rig& r) {
                 // The second batch starts again at the bin's first picosecond, behind the last
                 // tag of the first batch. That is still inside the open bin, so its tags are
                 // counted there and no new segment begins.
                 for (int i = 0; i < 25; ++i) {
                     r.shell.deliverTags(spread(i * kBinPs, kBinPs, 3, 1));
                     r.shell.deliverTags(spread(i * kBinPs, kBinPs, 2, 2));
                 }
                 r.shell.deliverTags(tagsAt({25 * kBinPs}));
             },
             [](Rig& r) {
                 QCOMPARE(r.plot().seriesNameList(), QList<QString>{QStringLiteral("Total")});
                 QCOMPARE(r.ys(0).size(), 10);
                 // 25 bins of 3 + 2 tags make 125. The ten bins still kept hold just 50, so the
                 // integrated curve has to include what was dropped.
                 QCOMPARE(r.ys(0).back(), 125.0);
                 QCOMPARE(r.plot().yAxisLabel(), QStringLiteral("Tags integrated"));
             }},
            {"a stop before any closed bin shows the count and no point", {},
             [](Rig& r) {
                 r.shell.deliverTags(tagsAt({0, 5, 9}));
                 // Stopping here also makes the driver loop skip its refresh, so the check sees
                 // what the stop itself left in the status line and the plot.
                 r.shell.stop();
             },
             [](Rig& r) {
                 // The count comes from the tags received, not from closed bins: three tags within
                 // 9 ps close none.
                 QCOMPARE(r.status(), QStringLiteral("stopped after 3 plotted tag(s)"));
                 QVERIFY(r.ys(0).isEmpty());
                 QVERIFY(!r.tab.isRefreshTimerActive());
             }},
            {"an unknown scale text keeps the scaling", {{"scale", "Per second"}},
             [](Rig& r) { r.tab.loadConfig({{"scale", "Per fortnight"}}); },
             [](Rig& r) {
                 QCOMPARE(child<QComboBox>(r.tab, "scalingCombo")->currentText(),
                          QStringLiteral("Per second"));
             }},
            // Each bin is divided by its own length: after a change from 0.1 s
            // to 1 s, the same rate stays the same height.
            {"Per second across a bin-length change", {{"scale", "Per second"}},
             [](Rig& r) {
                 // These batches close two bins of 100 tags. The third 100 stay in the open bin,
                 // since nothing at 0.3 s has arrived yet.
                 for (int i = 0; i < 3; ++i) r.shell.deliverTags(spread(i * kBinPs, kBinPs, 100));
                 child<QDoubleSpinBox>(r.tab, "binSpin")->setValue(1.0);
                 // The open third bin [0.2, 0.3) takes the new length: [0.2, 1.2).
                 for (int i = 0; i < 2; ++i)
                     r.shell.deliverTags(spread(3 * kBinPs + i * kSecondPs, kSecondPs, 1000));
                 // This tag at 2.3 s closes [1.2, 2.2), the second long bin. The first long bin
                 // holds 100 tags from before the change and 900 after it, so 1,000 in 1 s matches
                 // 100 in 0.1 s.
                 r.shell.deliverTags(tagsAt({3 * kBinPs + 2 * kSecondPs}));
             },
             [](Rig& r) {
                 QCOMPARE(r.ys(0).size(), 4);
                 for (double y : r.ys(0)) QVERIFY2(std::fabs(y - 1000.0) < 1e-9, qPrintable(QString::number(y)));
                 QVERIFY(std::fabs(r.xs().back() - 2.2) < 1e-9);
             }},
            // Pause ends the capture; Play starts one whose time base restarts.
            {"Pause then resume with a restarted time base", {},
             [](Rig& r) {
                 // The second tag closes the first bin and the open one then holds two tags, which
                 // the restarted time base discards.
                 r.shell.deliverTags(tagsAt({3600 * kSecondPs, 3600 * kSecondPs + kBinPs,
                                             3600 * kSecondPs + kBinPs + 1}));
                 r.shell.pause();
                 r.shell.start();
                 r.shell.deliverTags(tagsAt({0, 1, kBinPs, 2 * kBinPs}, 2));
             },
             [](Rig& r) {
                 QCOMPARE(r.xs().size(), 3);
                 QVERIFY(std::fabs(r.xs()[1] - 0.2) < 1e-9 && std::fabs(r.xs()[2] - 0.3) < 1e-9);
                 // The two discarded tags appear in no bin, yet the status below says 7 because it
                 // counts the 3 + 4 tags received.
                 QCOMPARE(r.ys(0), (QList<double>{1, 0, 0}));
                 QCOMPARE(r.ys(2), (QList<double>{0, 2, 1}));
                 QVERIFY2(r.status().startsWith(QStringLiteral("tags 7   elapsed 0.300 s   decoded 0.000 MB")),
                          qPrintable(r.status()));
             }},
            // Pause and Play on a clock that went on: the open bin continues,
            // the bins of the pause are plotted empty.
            {"Pause then resume with the time base going on", {},
             [](Rig& r) {
                 r.shell.deliverTags(tagsAt({0, kBinPs, kBinPs + 1}));
                 r.shell.pause();
                 r.shell.start();
                 // The first tag closes [0.1, 0.2) with its two tags from before the pause and the
                 // empty [0.2, 0.3). The second closes [0.3, 0.4), which holds the first.
                 r.shell.deliverTags(tagsAt({3 * kBinPs + 5, 4 * kBinPs}, 2));
             },
             [](Rig& r) {
                 QCOMPARE(r.xs().size(), 4);
                 QVERIFY(std::fabs(r.xs()[3] - 0.4) < 1e-9);
                 QCOMPARE(r.ys(0), (QList<double>{1, 2, 0, 0}));
                 QCOMPARE(r.ys(2), (QList<double>{0, 0, 0, 1}));
             }},
            {"a backward jump of one hour starts a new segment", {},
             [](Rig& r) {
                 // No pause is involved here: the jump alone drops the open bin with its single
                 // tag. The next three tags then close two bins behind the one already on the
                 // axis.
                 r.shell.deliverTags(tagsAt({3600 * kSecondPs, 3600 * kSecondPs + kBinPs}));
                 r.shell.deliverTags(tagsAt({0, kBinPs, 2 * kBinPs}, 3));
             },
             [](Rig& r) { QCOMPARE(r.ys(3), (QList<double>{0, 1, 1})); }},
            {"a forward jump of 1e15 ps", {},
             [](Rig& r) { r.shell.deliverTags(tagsAt({0, 1'000'000'000'000'000, 1'000'000'000'000'001})); },
             [](Rig& r) {
                 // 10^15 ps divided by 10^11 ps per bin closes 10,000 bins, of which the newest
                 // 300 are kept; the last one ends at 1000 s.
                 QCOMPARE(r.ys(0).size(), 300);
                 QVERIFY(std::fabs(r.xs().back() - 1000.0) < 1e-9);
                 QCOMPARE(r.tab.bins().closedBinCount(), quint64(10'000));
             }},
        };
        for (const Case& c : cases) {
            Rig rig(c.config);
            c.drive(rig);
            // Refreshing directly avoids waiting for the timer. After a stop the refresh is left
            // out, so that a row tests the stopped display as it is.
            if (rig.shell.running) rig.tab.refreshPlot();  // as the timer would
            c.check(rig);
            // A failing QCOMPARE or QVERIFY inside a check returns from that lambda but not from
            // this function. The failure state is therefore tested here, to name the row and to
            // end the test before the next one runs.
            if (QTest::currentTestFailed()) qWarning("case failed: %s", c.name);
            QVERIFY2(!QTest::currentTestFailed(), c.name);
        }
    }

    void statusTexts() {
        Rig r;
        QCOMPARE(r.status(), QStringLiteral("streaming and recording complete time tags"));
        QVERIFY(r.tab.isRefreshTimerActive());
        // The last of the three tags falls at 133,333,333,334 ps, in the second bin. Elapsed time
        // runs to that tag and not to the end of the last closed bin, hence 0.133 s.
        r.shell.deliverTags(spread(0, 2 * kBinPs + 1, 3));
        // QTRY_COMPARE keeps the event loop running, so this text has to come from the tab's own
        // refresh timer; nothing here calls refreshPlot().
        QTRY_COMPARE(r.status(), QStringLiteral("tags 3   elapsed 0.133 s   decoded 0.000 MB"));
        QCOMPARE(r.plot().statLineList(),
                 (QList<QString>{"Total tags: 3", "Tags, Per channel, Per bin"}));
        r.tab.resetMeasurement();
        QCOMPARE(r.status(), QStringLiteral("cleared"));
        QCOMPARE(r.tab.bins().tagCount(), 0u);
        QVERIFY(r.plot().seriesYList().isEmpty());
        r.shell.stop();
        // The setting is changed while stopped, so that the next start picks it up and leaves
        // recording out of its status text.
        r.tab.loadSharedConfig({{"timeTagRecording", QJsonObject{{"enabled", false}}}});
        r.shell.start();
        QCOMPARE(r.status(), QStringLiteral("streaming time tags"));
    }

    // The recording line: whether a recording runs, its file, size and the
    // free space of its disk, or why there is none.
    void recordingLine() {
        Rig r;
        const auto line = [&] { return r.tab.recordingText(); };
        // The rig is already running, so it is stopped to let the recording setting take effect
        // from a fresh start.
        r.shell.stop();
        r.tab.loadSharedConfig({{"timeTagRecording", QJsonObject{{"enabled", true}}}});
        r.shell.start();
        QCOMPARE(line(), QStringLiteral("Recording: starting"));
        const QString folder = home_.path() + QStringLiteral("/rec");
        const QString file = folder + QStringLiteral("/time_tags.qntime");
        // The same status object is changed and sent again below, as successive reports on one
        // recording with the same id and path.
        UiRecordingStatus status;
        status.id = 1;
        status.path = file;
        status.bytes = 3 * 1024 * 1024;
        r.tab.showRecordingStatus(status);
        QVERIFY2(line().startsWith("Recording: time_tags.qntime\nFolder: " + folder + "\n"), qPrintable(line()));
        QCOMPARE(child<QLabel>(r.tab, "recordingLabel")->toolTip(), file);
        QVERIFY2(line().contains(QStringLiteral("3.00 MiB written")), qPrintable(line()));
        // The folder does not exist yet: its disk is the nearest existing
        // folder's, or unknown, never a wrong number of a foreign disk.
        QVERIFY2(line().contains(QStringLiteral(" free on disk")) || line().endsWith(QStringLiteral("unknown")),
                 qPrintable(line()));
        status.bytes = 5 * 1024 * 1024;
        r.tab.showRecordingStatus(status);
        QVERIFY2(line().contains(QStringLiteral("5.00 MiB written")), qPrintable(line()));
        // A stop keeps the recording's own report; its end follows.
        r.shell.stop();
        // The stop alone must not turn the line to "Not recording", because the recording ends
        // when its own Ended report arrives.
        QVERIFY(line().startsWith(QStringLiteral("Recording: ")));
        status.state = UiRecordingStatus::Ended;
        r.tab.showRecordingStatus(status);
        // The ended report keeps the size from the last status but has no free-space part after
        // it.
        QCOMPARE(line(), "Not recording; the last recording ended: time_tags.qntime\nFolder: " + folder +
                             "\n5.00 MiB written");

        // A start refused before any recording began.
        r.shell.start();
        // No status arrives between this start and stop, so the line is the bare text and no
        // longer mentions the recording that ended earlier.
        r.shell.stop();
        QCOMPARE(line(), QStringLiteral("Not recording"));
        // A recording the capture could not begin says why.
        r.shell.start();
        // This status has neither id nor path, just a message, which the line then shows as the
        // reason.
        UiRecordingStatus refused;
        refused.state = UiRecordingStatus::Failed;
        refused.message = QStringLiteral("No time-tag capture runs to record.");
        r.tab.showRecordingStatus(refused);
        QCOMPARE(line(), QStringLiteral("Not recording: No time-tag capture runs to record."));
        r.shell.stop();
        // Record off: said at the start.
        r.tab.loadSharedConfig({{"timeTagRecording", QJsonObject{{"enabled", false}}}});
        r.shell.start();
        QCOMPARE(line(), QStringLiteral("Not recording (record is off)"));
    }

    void configuration() {
        TimeTagTab tab;
        tabs_test::FakeShell shell(&tab);
        const QJsonObject config{{"binSeconds", 0.25}, {"historyBins", 5000}, {"quantity", "Data"},
                                 {"group", "Total"}, {"scale", "Integrated"}};
        tab.loadConfig(config);
        // The comparison is of the whole object, so a key that saveConfig() adds or loses fails
        // here. A new setting has to be added to the config above.
        QCOMPARE(tab.saveConfig(), config);
        QCOMPARE(tab.bins().binPs(), 250'000'000'000);
        QCOMPARE(tab.bins().historyBins(), 5000);
        QCOMPARE(tab.plotWidget()->yAxisLabel(), QStringLiteral("Decoded data (MB)"));

        TimeTagTab other;
        tabs_test::FakeShell otherShell(&other);
        // This takes the longer way round, through the configuration the shell saves, and must
        // give the second tab the same settings.
        otherShell.loadConfiguration(shell.saveConfiguration());
        QCOMPARE(other.saveConfig(), config);

        // Clamped by the spin boxes; "outputFolder" is the recording folder.
        const QString folder = home_.path() + QStringLiteral("/recordings");
        // Both numbers lie outside the allowed ranges: 500 s becomes 60 s and 3 bins become 10.
        tab.loadConfig({{"binSeconds", 500.0}, {"historyBins", 3}, {"outputFolder", folder}});
        QCOMPARE(tab.bins().binPs(), 60 * kSecondPs);
        QCOMPARE(tab.bins().historyBins(), 10);
        QCOMPARE(tab.timeTagRecordingDirectory(), folder);
        tab.loadSharedConfig({{"timeTagRecording", QJsonObject{{"enabled", true}}}});
        // The trailing slash makes sure the file lies inside the folder; without it a sibling
        // whose name merely begins with "recordings" would pass too.
        QVERIFY(tab.timeTagRecordingConfig().path.startsWith(folder + QLatin1Char('/')));
        // The key is accepted when loading but not written back.
        QVERIFY(!tab.saveConfig().contains(QStringLiteral("outputFolder")));
    }
};

// QTEST_MAIN supplies main() with the application object that the widgets need; the moc include
// after it is required because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TimeTagTabTest)
#include "test_timetag_tab.moc"

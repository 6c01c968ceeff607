// The correlation tab on the offscreen platform, driven as the main window
// drives it: controls and derived settings, forced selections, views,
// configuration, log rows, and what the views show for synthetic inputs.

#include "BarChartWidget.hpp"
#include "CorrelationTab.hpp"
#include "fake_shell.hpp"
#include "fixtures.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

using namespace qarn::zandrel::gui;

namespace {

// Finds a widget by C++ type and object name together, so a name that exists on a widget of
// another type counts as missing. qFatal ends the whole run at that point, which lets callers use
// the returned pointer without a null check.
template <typename W>
W* child(const CorrelationTab& tab, const char* name) {
    W* w = tab.findChild<W*>(QLatin1String(name));
    if (!w) qFatal("no widget %s", name);
    return w;
}

// Returns the text of the first label found with the object name "Muted", or an empty string if
// there is none. The tests read the applied-offset line through it, so another label with that
// name placed earlier in the tab would be read in its stead.
QString labelText(const CorrelationTab& tab) {
    for (QLabel* l : tab.findChildren<QLabel*>())
        if (l->objectName() == QLatin1String("Muted")) return l->text();
    return {};
}

// Two independent Poisson inputs 0 and 1 over [0, end) ps.
QList<UiTimeTag> independent(double ratePerPs, qint64 end, quint64 seed) {
    // One generator feeds both inputs: the second list continues the random stream where the first
    // one stopped. The two are therefore independent of each other, yet the same seed gives the
    // same tags on each run. Swapping the two draws would exchange the inputs.
    std::mt19937_64 rng(seed);
    const auto a = corrtest::poisson(rng, ratePerPs, 0, end);
    const auto b = corrtest::poisson(rng, ratePerPs, 0, end);
    return corrtest::merge(a, 0, b, 1);
}

}  // namespace

// Qt Test calls initTestCase() once, then init() and cleanup() around each test slot and each of
// its data rows, so a row starts with a new tab at its defaults. The tests set controls by object
// name, send tags through the shell, call refreshPlot() themselves and then read the charts, the
// engine or the saved configuration. Combo entries are chosen by index: analysis 0 is none, 1 peak
// alignment, 2 g2, 3 lifetime; offset mode 0 is none and 2 manual. Input spin boxes count from 1,
// tag channels from 0.
class CorrelationTabTest : public QObject {
    Q_OBJECT

private:
    // Holds what the tests write under the home directory. It is removed with the test object,
    // after the last test.
    QTemporaryDir home_;
    std::unique_ptr<CorrelationTab> tab_;
    // Works on the tab through a plain pointer, so it must go before the tab. Being declared after
    // tab_, it is also destroyed first if cleanup() did not run.
    std::unique_ptr<tabs_test::FakeShell> shell_;

    CorrelationTab& tab() { return *tab_; }
    QComboBox* combo(const char* name) { return child<QComboBox>(tab(), name); }
    QDoubleSpinBox* dspin(const char* name) { return child<QDoubleSpinBox>(tab(), name); }
    QSpinBox* spin(const char* name) { return child<QSpinBox>(tab(), name); }
    QCheckBox* check(const char* name) { return child<QCheckBox>(tab(), name); }
    // Sends the tags through the shell, as a running capture would, in batches of at most 65,536.
    // The last batch may be shorter, since mid() stops at the end of the list, and an empty list
    // delivers nothing. Tests that continue a stream call it again with later times.
    void feed(const QList<UiTimeTag>& tags) {
        for (qsizetype from = 0; from < tags.size(); from += 65536) shell_->deliverTags(tags.mid(from, 65536));
    }

private slots:
    // The paths have to be redirected before the first tab is constructed, so that settings and
    // data land in the temporary directory and a user's own configuration cannot change the
    // defaults the tests expect.
    void initTestCase() {
        QVERIFY(home_.isValid());
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home_.path() + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (home_.path() + "/data").toUtf8());
        QStandardPaths::setTestModeEnabled(true);
    }

    void init() {
        // The order matters: the tab exists before the shell gets its pointer, and the cost clock
        // is in place before a test can start a run or deliver a tag. The clock is a static
        // object, so it outlives each tab that refers to it.
        tab_ = std::make_unique<CorrelationTab>();
        // Thinning follows a fixed cost model, not this machine's speed.
        tab_->setCostClock(corrtest::freeWork());
        shell_ = std::make_unique<tabs_test::FakeShell>(tab_.get());
        tab_->resize(1000, 700);
    }

    // Reverse order of init(): the shell holds a plain pointer to the tab and would be left with a
    // dangling one if the tab went first. halfRangeIsAtLeastHalfABin() also calls this by hand,
    // and reset() on an already empty pointer does nothing.
    void cleanup() {
        shell_.reset();
        tab_.reset();
    }

    // Pins the defaults that other tests build on without setting them: a half-range of 1000 ps,
    // bins of 8 ps, inputs 1 and 2 (indices 0 and 1), and the integrated view alone. A changed
    // default shows up here first, but it also shifts the numbers expected further down.
    void newTab() {
        QCOMPARE(tab().experimentType(), QStringLiteral("Correlation"));
        QCOMPARE(combo("analysisCombo")->currentText(), QStringLiteral("Peak / alignment"));
        QCOMPARE(combo("offsetModeCombo")->currentText(), QStringLiteral("Auto"));
        QCOMPARE(tab().rangePsValue(), 1000);
        QCOMPARE(tab().binPsValue(), 8);
        QCOMPARE(tab().effectiveBinPsValue(), 8);
        QCOMPARE(tab().sourceIndexValue(), 0);
        QCOMPARE(tab().targetIndexValue(), 1);
        QVERIFY(tab().showIntegrated() && !tab().showInstant() && !tab().showParameters());
        // isHidden() tells whether a widget was hidden explicitly. isVisible() would be false for
        // all three charts here, because the tab itself has not been shown.
        QVERIFY(!tab().integratedChart()->parentWidget()->isHidden());
        QVERIFY(tab().instantChart()->parentWidget()->isHidden());
        QVERIFY(tab().parameterChart()->parentWidget()->isHidden());
        QCOMPARE(labelText(tab()), QStringLiteral("Applied offset: auto (waiting for data)"));
        QCOMPARE(tab().plotWidget(), tab().integratedChart());
        QCOMPARE(tab().channelMask(), quint8(15));
        QCOMPARE(tab().logCsvHeader(),
                 (QList<QString>{"sample", "tag_span_s", "source_channel", "target_channel", "source_tags",
                                 "target_tags", "integrated_histogram_entries", "offset_ps", "bin_ps", "range_ps",
                                 "analysis_mode"}));
        QVERIFY(!tab().isRefreshTimerActive());
        // The empty chart already spans the half-range, in nanoseconds: 1000 ps gives -1 to +1.
        QCOMPARE(tab().integratedChart()->dataRange().xMin, -1.0);
        QCOMPARE(tab().integratedChart()->dataRange().xMax, 1.0);
    }

    // Each row sets one control in the unit of the user interface and names one derived value with
    // its expected picoseconds. For example 0.01 ms is 10,000,000 ps.
    void derivedSettings_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("field");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("half-range 0.01 ns") << "rangeSpin" << 0.01 << "range" << qint64(10);
        QTest::newRow("bin 0.004 ns") << "binSpin" << 0.004 << "bin" << qint64(4);
        QTest::newRow("manual -2 ns") << "manualOffsetSpin" << -2.0 << "manual" << qint64(-2000);
        QTest::newRow("time constant 0.01 ms") << "instantWindowSpin" << 0.01 << "window" << qint64(10000000);
        // The working bin grows once the half-range holds more than 10,000 bins, and it stays a
        // whole multiple of the chosen bin. 80,000 ps / 8 ps is exactly 10,000, so 8 ps is kept.
        // 80,001 ps needs a little more than 8 ps per bin and goes to the next multiple, 16 ps.
        // 1e9 ps / 10,000 gives 100,000 ps, which is already a multiple of 8.
        QTest::newRow("80 ns: 10,000 bins") << "rangeSpin" << 80.0 << "effective" << qint64(8);
        QTest::newRow("80.001 ns: whole quanta") << "rangeSpin" << 80.001 << "effective" << qint64(16);
        QTest::newRow("1e6 ns") << "rangeSpin" << 1e6 << "effective" << qint64(100000);
        QTest::newRow("1e9 ns") << "rangeSpin" << 1e9 << "effective" << qint64(100000000);
        QTest::newRow("bin 6 ps stays") << "binSpin" << 0.006 << "effective" << qint64(6);
        QTest::newRow("search 0.001 ns") << "offsetSearchSpin" << 0.001 << "search" << qint64(1);
    }

    void derivedSettings() {
        QFETCH(QString, control);
        QFETCH(double, value);
        QFETCH(QString, field);
        QFETCH(qint64, expected);
        // setValue() emits the same change signal as typing does, so the tab derives its settings
        // through its normal handlers. The getters below must be read after it.
        dspin(control.toLatin1().constData())->setValue(value);
        const std::map<QString, qint64> fields = {
            {"range", tab().rangePsValue()},      {"bin", tab().binPsValue()},
            {"manual", tab().manualOffsetPsValue()}, {"window", tab().instantWindowPsValue()},
            {"effective", tab().effectiveBinPsValue()}, {"search", tab().offsetSearchPsValue()}};
        // at() throws for a field name that is not in the map, so a misspelt row fails and is not
        // compared with a default of zero.
        QCOMPARE(fields.at(field), expected);
        // These two hold for each row, whichever control was set: coarsening is reported exactly
        // when the working bin differs from the chosen one, and the engine accumulates in the
        // working bin.
        QCOMPARE(tab().binsAreCoarsened(), tab().effectiveBinPsValue() != tab().binPsValue());
        QCOMPARE(tab().engine().accumBinPs(), tab().effectiveBinPsValue());
    }

    // Covers the label for a typed offset, then the edges of the histogram when the bin does not
    // divide the half-range. 1000 / 6 rounds up to 167 bins on each side, plus the central one:
    // 335. The last bin is centred on 1002 ps and holds the lags 999 to 1004.
    void manualOffsetLabelAndSixPicosecondBins() {
        combo("offsetModeCombo")->setCurrentIndex(2);
        dspin("manualOffsetSpin")->setValue(-2.0);
        QCOMPARE(labelText(tab()), QStringLiteral("Applied offset: -2.000 ns"));
        // 6 ps bins over 1 ns: 335 bins whose outer edges count -1005..+1004.
        combo("offsetModeCombo")->setCurrentIndex(0);
        dspin("binSpin")->setValue(0.006);
        check("instantCheck")->setChecked(true);
        shell_->start();
        // One source at 10,000 ps and four targets at lags -1006, -1005, +1004 and +1005. The
        // outer two miss the histogram by 1 ps, so the first and last bins must hold one entry
        // each. A shift of the edges by 1 ps would change one of the counts.
        shell_->deliverTags({{0, 10000}, {1, 10000 - 1006}, {1, 10000 - 1005}, {1, 10000 + 1004},
                             {1, 10000 + 1005}});
        const InstantHistogram h = tab().engine().instantHistogram();
        QCOMPARE(h.histogram.counts.size(), std::size_t(335));
        QCOMPARE(h.histogram.counts.front(), std::int64_t(1));
        QCOMPARE(h.histogram.counts.back(), std::int64_t(1));
    }

    // Walks through the analysis modes in one tab, because what matters is also what a mode leaves
    // behind for the next: g2 and lifetime force the Y axis and the fit model, and going back to
    // peak alignment must free the Y axis again.
    void forcedSelections() {
        QComboBox* analysis = combo("analysisCombo");
        QComboBox* yAxis = combo("yAxisCombo");
        QComboBox* model = combo("fitModelCombo");
        analysis->setCurrentIndex(2);
        QCOMPARE(yAxis->currentText(), QStringLiteral("g2(tau)"));
        QVERIFY(!yAxis->isEnabled());
        QCOMPARE(model->currentText(), QStringLiteral("g2 exponential"));
        QVERIFY(!model->isEnabled());
        analysis->setCurrentIndex(3);
        QCOMPARE(yAxis->currentText(), QStringLiteral("Counts"));
        QCOMPARE(model->currentText(), QStringLiteral("Lifetime exponential"));
        analysis->setCurrentIndex(1);
        QCOMPARE(model->currentText(), QStringLiteral("Gaussian peak"));
        QVERIFY(yAxis->isEnabled());
        QCOMPARE(yAxis->currentText(), QStringLiteral("Counts"));
        QVERIFY(!spin("fitTermsSpin")->isEnabled());
        // In peak alignment the number of fit terms can be edited only while the fit is switched
        // on.
        check("fitCheck")->setChecked(true);
        QVERIFY(model->isEnabled());
        QVERIFY(spin("fitTermsSpin")->isEnabled());
        analysis->setCurrentIndex(0);
        QVERIFY(!child<QGroupBox>(tab(), "offsetGroup")->isEnabled());
        QCOMPARE(labelText(tab()), QStringLiteral("Applied offset: disabled"));
        // Without an analysis no fit is made, but the box keeps its tick, so the user's choice is
        // still there when a mode with a peak fit is selected again. Code that needs to know
        // whether a fit runs has to ask peakFitEnabled(), not the box.
        QVERIFY(!tab().peakFitEnabled());
        QVERIFY(check("fitCheck")->isChecked());
    }

    // At least one view stays on: clearing the last one ticks the integrated view again. The
    // offset mode is set to none first, so that the pair is counted at once and there is a total
    // that the reset can clear.
    void uncheckingTheLastViewChecksIntegratedOnce() {
        combo("offsetModeCombo")->setCurrentIndex(0);
        shell_->start();
        feed({{0, 1000}, {1, 1000}});
        QCOMPARE(tab().engine().totalPairs(), quint64(1));
        QSignalSpy toggled(check("integratedCheck"), &QCheckBox::toggled);
        check("integratedCheck")->setChecked(false);
        // The one signal is the unticking itself. Ticking the box again must emit nothing, or the
        // handlers would run a second time for a single click.
        QCOMPARE(toggled.count(), 1);
        QVERIFY(check("integratedCheck")->isChecked());
        QCOMPARE(tab().engine().totalPairs(), quint64(0));  // the measurement was reset
        // With another view on, the integrated one may be switched off, and the trace chart
        // becomes the primary plot.
        check("parameterTraceCheck")->setChecked(true);
        check("integratedCheck")->setChecked(false);
        QCOMPARE(tab().primaryPlot(), tab().parameterChart());
    }

    // Each row loads a partial configuration and lists only the keys of interest from what is
    // saved afterwards. The rows cover renamed modes, replaced old defaults, values out of range,
    // values of the wrong type and unknown texts.
    void loadConfig_data() {
        QTest::addColumn<QJsonObject>("config");
        QTest::addColumn<QJsonObject>("expected");  // keys of saveConfig() afterwards
        QTest::newRow("empty") << QJsonObject{} << QJsonObject{{"rangeNs", 1.0}, {"analysisMode", "Peak / alignment"}};
        QTest::newRow("range 0.5 is the old default") << QJsonObject{{"rangeNs", 0.5}} << QJsonObject{{"rangeNs", 1.0}};
        // The old default is recognised by its exact value. 0.5000001 is not equal to 0.5 and is
        // therefore kept, and the spin box then rounds it to its own decimals, which gives 0.5 and
        // not the new default of 1.0.
        QTest::newRow("range 0.5000001") << QJsonObject{{"rangeNs", 0.5000001}} << QJsonObject{{"rangeNs", 0.5}};
        QTest::newRow("search 1e6 is the old default")
            << QJsonObject{{"offsetSearchNs", 1000000.0}} << QJsonObject{{"offsetSearchNs", 100.0}};
        QTest::newRow("search 999999") << QJsonObject{{"offsetSearchNs", 999999.0}}
                                       << QJsonObject{{"offsetSearchNs", 999999.0}};
        // The older mode name maps to the present one, and the mode's forced selections win over
        // the stored Y axis: g2 is in the file, but Counts is what remains.
        QTest::newRow("fluorescence lifetime")
            << QJsonObject{{"analysisMode", "Fluorescence lifetime"}, {"normalize", "g2(tau)"}}
            << QJsonObject{{"analysisMode", "Lifetime decay fit"}, {"normalize", "Counts"},
                           {"fitMode", "Lifetime exponential"}};
        QTest::newRow("acquire real-time")
            << QJsonObject{{"acquire", "Real-time"}}
            << QJsonObject{{"viewIntegrated", true}, {"viewInstant", true}, {"viewParameters", false}};
        QTest::newRow("acquire other")
            << QJsonObject{{"acquire", "Integrated"}}
            << QJsonObject{{"viewIntegrated", true}, {"viewInstant", false}, {"viewParameters", false}};
        QTest::newRow("viewCounts only")
            << QJsonObject{{"viewCounts", true}}
            << QJsonObject{{"viewIntegrated", true}, {"viewInstant", false}, {"viewParameters", false}};
        // A number out of range is clamped to the nearest input, 4, while a text is no number at
        // all and leaves input 1, even if it reads like one.
        QTest::newRow("source 9") << QJsonObject{{"sourceChannel", 9}} << QJsonObject{{"sourceChannel", 4}};
        QTest::newRow("source as text") << QJsonObject{{"sourceChannel", "3"}} << QJsonObject{{"sourceChannel", 1}};
        // Without an analysis the Y axis is a free choice, so the stored g2 must survive the load,
        // unlike in the lifetime row above.
        QTest::newRow("g2 without analysis")
            << QJsonObject{{"analysisMode", "None"}, {"normalize", "g2(tau)"}}
            << QJsonObject{{"analysisMode", "None"}, {"normalize", "g2(tau)"}};
        QTest::newRow("unknown text") << QJsonObject{{"histogram", "Pie"}} << QJsonObject{{"histogram", "Line"}};
        QTest::newRow("trace window clamped")
            << QJsonObject{{"traceHistoryS", 5000.0}} << QJsonObject{{"traceHistoryS", 3600.0}};
    }

    void loadConfig() {
        QFETCH(QJsonObject, config);
        QFETCH(QJsonObject, expected);
        check("integratedCheck")->setChecked(true);
        tab().loadConfig(config);
        const QJsonObject saved = tab().saveConfig();
        // The saved object has 21 keys whatever was loaded, even after an empty configuration. A
        // new setting needs this number raised.
        QCOMPARE(saved.size(), 21);
        for (auto it = expected.begin(); it != expected.end(); ++it) QCOMPARE(saved.value(it.key()), it.value());
    }

    // Sets controls across the groups of the tab, then compares whole saved objects, so a setting
    // that is saved but not loaded is noticed if its value here differs from the default.
    void saveLoadRoundTrip() {
        spin("sourceSpin")->setValue(3);
        spin("targetSpin")->setValue(1);
        dspin("rangeSpin")->setValue(12.5);
        dspin("binSpin")->setValue(0.016);
        combo("offsetModeCombo")->setCurrentIndex(2);
        dspin("manualOffsetSpin")->setValue(-1.25);
        check("fitCheck")->setChecked(true);
        combo("fitModelCombo")->setCurrentIndex(1);
        spin("fitTermsSpin")->setValue(2);
        combo("styleCombo")->setCurrentIndex(2);
        combo("yAxisCombo")->setCurrentIndex(1);
        check("instantCheck")->setChecked(true);
        check("parameterTraceCheck")->setChecked(true);
        combo("parameterCombo")->setCurrentIndex(3);
        dspin("parameterHistorySpin")->setValue(120);
        dspin("instantWindowSpin")->setValue(25);
        const QJsonObject saved = tab().saveConfig();
        QCOMPARE(saved.value("viewCounts"), QJsonValue(false));
        // The second tab begins at its defaults and has no shell, so it can save the same object
        // only by taking the values from loadConfig().
        CorrelationTab other;
        other.loadConfig(saved);
        QCOMPARE(other.saveConfig(), saved);
        // Checks the derived picoseconds as well as the saved text: -1.25 ns must reach the offset
        // setting as -1250 ps, with its sign.
        QCOMPARE(other.manualOffsetPsValue(), -1250);
    }

    // Equal inputs pair nothing: the plots drop the earlier histogram and say
    // why, and a distinct pair counts again.
    void sameSourceAndTarget() {
        check("instantCheck")->setChecked(true);
        // Inputs 2 and 3 in the spin boxes are channels 1 and 2 in the tags below.
        spin("sourceSpin")->setValue(2);
        spin("targetSpin")->setValue(3);
        combo("offsetModeCombo")->setCurrentIndex(0);
        shell_->start();
        feed({{1, 1000}, {2, 1004}, {1, 2000}, {2, 2100}});
        tab().refreshPlot();
        // Either list may carry the histogram, depending on the chart style. This also proves that
        // there was something to drop before the inputs are made equal.
        QVERIFY(!tab().integratedChart()->seriesYList().isEmpty() || !tab().integratedChart()->barsYList().isEmpty());
        spin("targetSpin")->setValue(2);
        // Two tags of the one input, 4 ps apart: if the input were paired with itself, they would
        // fall well inside the half-range and show up in the plots.
        feed({{1, 3000}, {1, 3004}});
        tab().refreshPlot();
        for (const BarChartWidget* plot : {tab().integratedChart(), tab().instantChart()}) {
            QVERIFY(plot->seriesYList().isEmpty() && plot->barsYList().isEmpty());
            QCOMPARE(plot->statLineList(),
                     QList<QString>{"Source and target are both input 2: nothing is counted. Choose two different "
                                    "inputs."});
        }
        spin("targetSpin")->setValue(3);
        feed({{1, 5000}, {2, 5004}});
        tab().refreshPlot();
        QVERIFY(tab().integratedChart()->statLineList().first().startsWith("Source ch 2"));
    }

    // Follows the rows of a log from the tab to the file on disk: one row for each refresh with
    // two distinct inputs, and none while both inputs are the same.
    void logRows() {
        QTemporaryDir logs;
        QVERIFY(logs.isValid());
        spin("sourceSpin")->setValue(2);
        spin("targetSpin")->setValue(3);
        combo("offsetModeCombo")->setCurrentIndex(0);
        QVERIFY(tab().startLogInDirectory(logs.path()));
        shell_->start();
        feed({{1, 1000}, {2, 1004}, {1, 2000}, {2, 2100}});
        tab().refreshPlot();
        // The second refresh has no new tags, yet it still writes a row of its own.
        tab().refreshPlot();
        spin("targetSpin")->setValue(2);  // equal inputs: no rows
        tab().refreshPlot();
        const QString path = tab().logFilePath();
        tab().stopLog();
        // The writer finishes after stopLog() has returned, so reading the file without this wait
        // could miss the last rows.
        tab().measurementLog().waitForWriter();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QList<QString> rows;
        // Keeps the header and the data rows, which have eleven columns and so ten commas, and
        // skips the lines starting with '#'. Three lines remain: the header and the first two
        // refreshes. A further column needs the 10 changed too, or no line would pass.
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.startsWith('#') && line.count(',') == 10) rows.append(QString::fromUtf8(line));
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0], QStringLiteral("sample,tag_span_s,source_channel,target_channel,source_tags,target_tags,"
                                         "integrated_histogram_entries,offset_ps,bin_ps,range_ps,analysis_mode"));
        // A span of 1.1 ns; pairs at +4, +100 and -996 ps.
        QCOMPARE(rows[1], QStringLiteral("1,0.000000001,2,3,2,2,3,0,8,1000,Peak / alignment"));
        QVERIFY(rows[2].startsWith(QStringLiteral("2,")));
    }

    // Independent inputs: every bar of both views near 1 as g2, also when
    // the capture showed only a quarter of every 0.5 ms and marked the holes.
    void independentInputsReadOneInBothViews_data() {
        QTest::addColumn<bool>("thinned");
        QTest::newRow("whole stream") << false;
        QTest::newRow("thinned by the capture") << true;
    }
    void independentInputsReadOneInBothViews() {
        QFETCH(bool, thinned);
        combo("analysisCombo")->setCurrentIndex(0);
        combo("yAxisCombo")->setCurrentIndex(1);
        check("instantCheck")->setChecked(true);
        // 60 s against only 5 ms of tags, so the length of the window plays no part in what the
        // instantaneous view holds.
        dspin("instantWindowSpin")->setValue(60000.0);
        shell_->start();
        // 1e-4 tags per ps over 5e9 ps gives about 500,000 tags for each input. An 8 ps bin then
        // expects about 1e-4 * 1e-4 * 5e9 * 8 = 400 accidental pairs, or 100 when only a quarter
        // of the time is shown.
        QList<UiTimeTag> tags = independent(1e-4, 5000000000, 3);
        quint64 leftOut = 0;
        if (thinned) tags = corrtest::showFirstOfEachWindow(tags, 500000000, 0.25, leftOut);
        feed(tags);
        tab().refreshPlot();
        // The reduction line is there exactly while something was left out.
        const QString reduction[2] = {
            tab().integratedChart()->statLineList().filter(QStringLiteral("Data reduction")).join('|'),
            tab().instantChart()->statLineList().filter(QStringLiteral("Data reduction")).join('|')};
        if (thinned) {
            // There are ten windows but nine marked holes: the hole after the tenth shown part is
            // followed by no tag that could carry its mark, so it is in neither leftOut nor the
            // tab's count.
            QVERIFY(leftOut > 600000);  // nine holes of about 75,000 tags
            QCOMPARE(reduction[0], QStringLiteral("Data reduction: %1 tags left out by the capture, 0 by sampling "
                                                  "(now 1/1), 0 buffered tags dropped by the cap")
                                       .arg(leftOut));
            QVERIFY2(reduction[1].startsWith(
                         QStringLiteral("Data reduction: %1 tags left out by the capture, window sampled 1/")
                             .arg(leftOut)),
                     qPrintable(reduction[1]));
            // The instantaneous window starts again after the last hole.
            QVERIFY(tab().engine().instantSources().front() >= 4500000000);
        } else {
            // Only the integrated view is checked here. The instantaneous window may be sampled on
            // the whole stream too, and then it has a reduction line of its own.
            QCOMPARE(reduction[0], QString());
        }
        // Bars are fine bins here; each is checked against its own expected
        // accidental pairs (the instantaneous window is thinned).
        const std::vector<double> levels[2] = {tab().engine().accidentalLevels(),
                                               tab().engine().instantHistogram().levels};
        BarChartWidget* const plots[2] = {tab().integratedChart(), tab().instantChart()};
        for (int v = 0; v < 2; ++v) {
            BarChartWidget* plot = plots[v];
            QCOMPARE(plot->yAxisLabel(), QStringLiteral("g2(tau)"));
            QCOMPARE(plot->seriesNameList(), QList<QString>{"g2"});
            const QList<double> ys = plot->seriesYList().value(0);
            // 1000 / 8 = 125 bins on each side and the central one make 251, and as many levels,
            // so bar i and level i describe the same lags.
            QCOMPARE(ys.size(), 251);
            QCOMPARE(levels[v].size(), std::size_t(251));
            for (qsizetype i = 0; i < ys.size(); ++i) {
                const double e = levels[v][static_cast<std::size_t>(i)];
                // The tolerance below treats a bar's scatter as that of a count with mean e, which
                // is of little use for very small e.
                QVERIFY(e > 5.0);
                // A count with mean e scatters by about sqrt(e), so its g2 scatters by 1 /
                // sqrt(e). Five times that is allowed: with e = 400 a bar may lie between 0.75 and
                // 1.25. Basing the limit on each bar's own level keeps it fair for thinned data as
                // well.
                QVERIFY2(std::abs(ys[i] - 1.0) < 5.0 / std::sqrt(e),
                         qPrintable(QStringLiteral("view %1 bar %2: %3").arg(v).arg(i).arg(ys[i])));
            }
            QVERIFY(plot->statLineList().value(2).contains(QStringLiteral("g2(0): ")));
        }
        // Index 125 is the central bin, at zero lag. The limits lie somewhat below the expected
        // 400 and 100 pairs; any sampling of the integrated view by the engine would push the
        // level under them.
        QVERIFY(levels[0][125] > (thinned ? 80.0 : 300.0));  // the integrated view is not sampled
    }

    // A half-range of 1 s with 8 ps bins (working bins of 100 us, six to a
    // bar) on independent inputs: the engine samples, and the plot shows g2
    // over the whole range, flat within each bar's statistics and with the
    // same level at the ends as in the middle; the info box's peak is the
    // plotted maximum, where it is plotted.
    void hugeHalfRangeOfIndependentInputsIsFlat() {
        combo("analysisCombo")->setCurrentIndex(0);  // entries, no offset search
        // Lags at 10 ns each: walking all of them would take 16 times the time allowed.
        static const corrtest::ModelCost lagsCost(0.0, 10.0);
        tab().setCostClock(&lagsCost);
        dspin("rangeSpin")->setValue(1e9);
        dspin("binSpin")->setValue(0.008);
        shell_->start();
        feed(independent(2e-8, 4'000'000'000'000, 5));  // 20 kHz each for 4 s
        tab().refreshPlot();
        // Makes sure that the engine really sampled. Without this the test could pass on a full
        // count and say nothing about the sampled display.
        QVERIFY(tab().engine().maxSampleStride() > 1);
        QCOMPARE(tab().engine().accumBinPs(), qint64(100'000'000));
        BarChartWidget* plot = tab().integratedChart();
        QCOMPARE(plot->yAxisLabel(), QStringLiteral("g2(tau)"));
        const QList<double> xs = plot->seriesXList().value(0);
        const QList<double> ys = plot->seriesYList().value(0);
        // 20,001 is no multiple of six: 3333 full bars use 19,998 fine bins, and the last bar
        // holds the remaining three.
        QCOMPARE(ys.size(), 3334);  // 20,001 fine bins, six to a bar
        const std::vector<double> levels = tab().engine().accidentalLevels();
        double ends = 0, middle = 0, endsLevel = 0, middleLevel = 0;
        for (qsizetype i = 0; i < ys.size(); ++i) {
            double e = 0;
            // Adds up the expected pairs of the fine bins that make up bar i. The min() stops at
            // the end of the levels, which matters for the short last bar.
            for (std::size_t k = std::size_t(6 * i); k < std::min<std::size_t>(6 * i + 6, levels.size()); ++k)
                e += levels[k];
            QVERIFY(e > 20.0);
            // Five standard deviations plus a fixed 0.02, so that bars with very many expected
            // pairs are not held to an unreasonably narrow limit. With e = 10,000 a bar may be off
            // by 0.07.
            QVERIFY2(std::abs(ys[i] - 1.0) < 5.0 / std::sqrt(e) + 0.02,
                     qPrintable(QStringLiteral("bar %1 at %2 ns: %3 of %4 expected").arg(i).arg(xs[i]).arg(ys[i]).arg(e)));
            // The ends are the first and last 333 bars, the middle those less than 166 bars from
            // the centre. g2 times the expected pairs turns a bar back into a pair count, so the
            // sums weight each bar by its statistics. Bars in neither region add zero.
            const bool end = i < ys.size() / 10 || i >= ys.size() - ys.size() / 10;
            const bool mid = std::abs(i - ys.size() / 2) < ys.size() / 20;
            (end ? ends : middle) += (end || mid) ? ys[i] * e : 0.0;
            (end ? endsLevel : middleLevel) += (end || mid) ? e : 0.0;
        }
        // The ends against the middle: pairs over expected pairs, each
        // within about 1 % here.
        QVERIFY2(std::abs(ends / endsLevel - middle / middleLevel) < 0.05,
                 qPrintable(QStringLiteral("%1 at the ends, %2 in the middle").arg(ends / endsLevel).arg(middle / middleLevel)));
        const QList<QString> lines = plot->statLineList();
        QCOMPARE(lines.value(3), QStringLiteral("No analysis: no peak fit or offset correction"));
        QVERIFY2(lines.contains(QStringLiteral("Sampled: shown as g2 (pairs over the accidental pairs expected), "
                                               "flat for uncorrelated inputs")),
                 qPrintable(lines.join('|')));
        // Peak alignment names the plotted peak.
        combo("analysisCombo")->setCurrentIndex(1);
        combo("offsetModeCombo")->setCurrentIndex(0);
        // A new run is started before the second set of tags, because its times begin near zero
        // again and would otherwise go backwards.
        shell_->start();
        feed(independent(2e-8, 2'000'000'000'000, 6));
        tab().refreshPlot();
        const QList<double> xs2 = plot->seriesXList().value(0);
        const QList<double> ys2 = plot->seriesYList().value(0);
        // The highest bar is looked up in the plotted values themselves, and the info box must
        // name the same height and place to three decimals. A peak taken from the fine bins,
        // before grouping, would give other numbers.
        const qsizetype top2 = std::max_element(ys2.begin(), ys2.end()) - ys2.begin();
        QCOMPARE(plot->statLineList().value(4), QStringLiteral("Peak: g2 %1 @ %2 ns")
                                                    .arg(QString::number(ys2[top2], 'f', 3))
                                                    .arg(QString::number(xs2[top2], 'f', 3)));
    }

    // A stream break lost 0.4 ms of 5 ms: the tab's status line says so and
    // the g2 baseline, over the time without it, stays at 1.
    void streamBreakLeftOutOfTheTime() {
        combo("analysisCombo")->setCurrentIndex(0);
        combo("yAxisCombo")->setCurrentIndex(1);
        shell_->start();
        QList<UiTimeTag> tags;
        bool marked = false;
        // The tags are taken by value, so they can be marked. Those from 2.0 ms up to but not
        // including 2.4 ms are dropped, and the first one after the gap, of whichever input, alone
        // carries the break mark.
        for (UiTimeTag t : independent(1e-4, 5000000000, 9)) {
            if (t.timePs >= 2000000000 && t.timePs < 2400000000) continue;
            if (t.timePs >= 2400000000 && !marked) t.streamBreakBefore = marked = true;
            tags << t;
        }
        feed(tags);
        tab().noteStreamBreaks(1, 2000000000);
        tab().refreshPlot();
        const QStringList lines = child<QLabel>(tab(), "statusLabel")->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 3);
        // 5 ms less the 0.4 ms gap is 4.6 ms, shown as 0.0046 s.
        QVERIFY2(lines[0].startsWith(QStringLiteral("measured time 0.0046")), qPrintable(lines[0]));
        QVERIFY2(lines[1].startsWith(QStringLiteral("lost in 1 stream break(s): 0.400 ms, left out of the time")),
                 qPrintable(lines[1]));
        QVERIFY(lines[2].startsWith(QStringLiteral("stream breaks: 1 (")));
        double sum = 0.0;
        const QList<double> ys = tab().integratedChart()->seriesYList().value(0);
        for (const double y : ys) sum += y;
        // The mean over the bars is much steadier than a single bar, which permits this narrow
        // limit. If the gap were counted as measured time, both rates would come out too low and
        // the mean would be near 5.0 / 4.6 = 1.087, far outside 0.015.
        QVERIFY2(std::abs(sum / static_cast<double>(ys.size()) - 1.0) < 0.015, qPrintable(QString::number(sum)));
    }

    void correlatedPeakWithItsFitLine() {
        combo("offsetModeCombo")->setCurrentIndex(0);
        dspin("rangeSpin")->setValue(5.0);
        check("fitCheck")->setChecked(true);
        shell_->start();
        std::mt19937_64 rng(9);
        // The times are floored to multiples of 8 ps, the bin width. 2000 is a multiple of 8 as
        // well, so the true pairs all fall into the one bin centred on +2 ns and the peak position
        // is exact.
        const auto src = corrtest::poisson(rng, 1e-5, 0, 2000000000, 8);
        std::vector<qint64> tgt = corrtest::poisson(rng, 1e-6, 0, 2000000000, 8);
        // Every second source tag gets a partner 2 ns later, on top of sparse background targets.
        // The partners are appended behind the background, so the list must be sorted before
        // merge(), which expects both lists in time order.
        for (std::size_t i = 0; i < src.size(); i += 2) tgt.push_back(src[i] + 2000);
        std::sort(tgt.begin(), tgt.end());
        feed(corrtest::merge(src, 0, tgt, 1));
        tab().refreshPlot();
        const QList<QString> lines = tab().integratedChart()->statLineList();
        QVERIFY2(lines.value(4).startsWith(QStringLiteral("Peak: ")) && lines.value(4).endsWith(" @ 2.000 ns"),
                 qPrintable(lines.value(4)));
        QVERIFY2(lines.value(5).startsWith(QStringLiteral("Gaussian fit: center 2.000 ns, sigma ")),
                 qPrintable(lines.value(5)));
        QCOMPARE(tab().integratedChart()->overlayNameList(), QList<QString>{"Gaussian fit"});
        QCOMPARE(tab().selectedParameterValue(), 2.0);  // peak centre in ns
    }

    // What a user sees: the curve reaches the peak's height at +2 ns on the
    // screen, where the chart's own maps put that point, and nowhere else.
    void peakDrawnWhereTheChartMapsIt() {
        combo("offsetModeCombo")->setCurrentIndex(0);
        dspin("rangeSpin")->setValue(5.0);
        tab().show();
        // The chart needs its final size before it is drawn and before its maps from values to
        // pixels are used, so the test waits until the window is really on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(&tab()));
        shell_->start();
        std::mt19937_64 rng(4);
        const auto src = corrtest::poisson(rng, 1e-5, 0, 1000000000, 8);
        std::vector<qint64> tgt = corrtest::poisson(rng, 1e-6, 0, 1000000000, 8);
        // Here each source tag has a partner, and few chance pairs come on top, so the peak is
        // about src.size() entries high. That is the height looked for in the picture.
        for (const qint64 t : src) tgt.push_back(t + 2000);
        std::sort(tgt.begin(), tgt.end());
        feed(corrtest::merge(src, 0, tgt, 1));
        tab().refreshPlot();
        BarChartWidget* chart = tab().integratedChart();
        const QImage image = chart->grab().toImage();
        const QRectF plot = chart->plotRect();
        // The picture may have more pixels than the widget has units on a scaled display. The
        // chart maps to widget units, so positions are multiplied by this ratio before the picture
        // is read.
        const double ratio = image.width() / static_cast<double>(chart->width());
        const QColor curve(64, 156, 255);
        // Searches a patch of 5 by 7 pixels around the mapped point, which allows for rounding and
        // line width. The summed colour difference of less than 60 still accepts pixels that
        // smoothing has blended a little with the background.
        auto curveNear = [&](double xNs, double y) {
            const int px = qRound(chart->pixelFromValueX(xNs, plot) * ratio);
            const int py = qRound(chart->pixelFromValueY(y, plot) * ratio);
            for (int x = px - 2; x <= px + 2; ++x)
                for (int yy = py - 3; yy <= py + 3; ++yy) {
                    // Near the edge of the picture the patch can reach outside it, where there is
                    // no pixel to read.
                    if (!image.rect().contains(x, yy)) continue;
                    const QColor c = image.pixelColor(x, yy);
                    if (std::abs(c.red() - curve.red()) + std::abs(c.green() - curve.green()) +
                            std::abs(c.blue() - curve.blue()) < 60)
                        return true;
                }
            return false;
        };
        const double peak = static_cast<double>(src.size());
        QVERIFY(curveNear(2.0, peak));
        // At -3 ns the curve should run near the bottom. Checking the full and the half height
        // shows that the hits at +2 ns come from the peak and not from something of the same
        // colour drawn across the plot.
        QVERIFY(!curveNear(-3.0, peak));
        QVERIFY(!curveNear(-3.0, peak * 0.5));
    }

    // Grouped bars sum fine bins: the Y range follows the largest bar, so
    // the peak is not cut flat.
    void yRangeFollowsTheLargestBar() {
        combo("offsetModeCombo")->setCurrentIndex(0);
        dspin("rangeSpin")->setValue(20.0);  // 5001 fine bins, two per bar
        shell_->start();
        QList<UiTimeTag> tags;
        // Gives ten pairs at lag 0 and ten at lag +8 ps; the events are 500,000 ps apart, so no
        // others fall within 20 ns. The two lags lie in neighbouring fine bins, 2500 and 2501
        // counted from 0, which share one bar: 10 + 10 = 20.
        for (int i = 0; i < 10; ++i)
            tags << UiTimeTag{0, i * 1000000} << UiTimeTag{1, i * 1000000} << UiTimeTag{0, i * 1000000 + 500000}
                 << UiTimeTag{1, i * 1000000 + 500008};
        feed(tags);
        tab().refreshPlot();
        const QList<double> ys = tab().integratedChart()->seriesYList().value(0);
        QCOMPARE(*std::max_element(ys.begin(), ys.end()), 20.0);
        // The axis leaves a fifth of the largest bar above it: 20 * 1.2 = 24. Scaled to the
        // largest fine bin, 10, it would end below the peak.
        QCOMPARE(tab().integratedChart()->dataRange().yMax, 24.0);
    }

    // A redraw without new tags must not add a point, or the trace would grow with the refresh
    // rate and not with the data. The second refresh below therefore leaves the size at one.
    void analysisTraceGainsOnePointPerStamp() {
        combo("offsetModeCombo")->setCurrentIndex(0);
        check("parameterTraceCheck")->setChecked(true);
        shell_->start();
        feed({{0, 1000}, {1, 1000}});
        tab().refreshPlot();
        tab().refreshPlot();
        QCOMPARE(tab().trace().size(), std::size_t(1));
        feed({{0, 5000}, {1, 5008}});
        tab().refreshPlot();
        QCOMPARE(tab().trace().size(), std::size_t(2));
        QCOMPARE(tab().parameterChart()->seriesYList().value(0).size(), 2);
        // Another parameter has another unit, so the points so far are dropped, and the redraw
        // adds a single new one. Its value is 2: the pairs at lags 0 and +8 ps, as the lags of
        // about 4000 ps lie outside the half-range.
        combo("parameterCombo")->setCurrentIndex(4);  // histogram entries; the handler redraws once
        QCOMPARE(tab().trace().size(), std::size_t(1));
        QCOMPARE(tab().trace().latestValues(), QList<double>{2.0});
        QCOMPARE(tab().parameterChart()->statLineList(), QList<QString>{"Histogram entries: 2"});
    }

    // Only the trace shown: the hidden integrated histogram still counts the
    // pairs that feed it.
    void traceAloneIsFedByTheHiddenIntegratedView() {
        combo("offsetModeCombo")->setCurrentIndex(0);
        // The trace must be switched on before the integrated view goes off. The other way round,
        // the integrated view would be the last one and would tick itself again.
        check("parameterTraceCheck")->setChecked(true);
        check("integratedCheck")->setChecked(false);
        combo("parameterCombo")->setCurrentIndex(4);  // histogram entries
        shell_->start();
        feed({{0, 1000}, {1, 1000}, {0, 5000}, {1, 5008}});
        tab().refreshPlot();
        QCOMPARE(tab().engine().totalPairs(), quint64(2));
        QCOMPARE(tab().trace().latestValues(), QList<double>{2.0});
    }

    // The half-range never drops below half a bin, typed or loaded in either
    // order, so the one central bin counts no lag outside the range.
    void halfRangeIsAtLeastHalfABin() {
        // An empty configuration stands for typing the values; otherwise the row is loaded. Half
        // of 601 ps is rounded up to 301. In the row with wider bins before, the old 1000 ps bin
        // would raise 400 ps to 500, so the range must be judged against the new bin of 600 ps.
        const struct {
            const char* name;
            double binBefore;
            QJsonObject config;
            qint64 rangePs;
        } rows[] = {
            {"typed", 0.008, {}, 300},
            {"loaded", 0.008, {{"rangeNs", 0.01}, {"binNs", 0.6}}, 300},
            {"loaded after wider bins", 1.0, {{"rangeNs", 0.4}, {"binNs", 0.6}}, 400},
            {"odd bin", 0.008, {{"rangeNs", 0.01}, {"binNs", 0.601}}, 301},
        };
        for (const auto& row : rows) {
            // Qt Test runs these two only around the whole function. Called here by hand, they
            // give each row a new tab, so no range or bin is carried over from the row before.
            cleanup();
            init();
            combo("offsetModeCombo")->setCurrentIndex(0);
            check("instantCheck")->setChecked(true);
            dspin("binSpin")->setValue(row.binBefore);
            if (row.config.isEmpty()) {
                // The bin comes first, so the typed 0.01 ns meets a bin of 0.6 ns and is raised to
                // 0.3 ns.
                dspin("binSpin")->setValue(0.6);
                dspin("rangeSpin")->setValue(0.01);
            } else {
                tab().loadConfig(row.config);
            }
            QVERIFY2(tab().rangePsValue() == row.rangePs, row.name);
        }
        // Range 300 ps, bin 600 ps: of the lags -301 .. +301 only ones within
        // the range are counted, in both views.
        cleanup();
        init();
        combo("offsetModeCombo")->setCurrentIndex(0);
        check("instantCheck")->setChecked(true);
        dspin("binSpin")->setValue(0.6);
        dspin("rangeSpin")->setValue(0.01);
        shell_->start();
        const qint64 s = 10000;
        // The one bin holds the lags -300 to +299. Of the seven targets those at -300, 0, +250 and
        // +299 count, which makes 4; -301, +300 and +301 do not.
        feed({{1, s - 301}, {1, s - 300}, {0, s}, {1, s}, {1, s + 250}, {1, s + 299}, {1, s + 300}, {1, s + 301}});
        QCOMPARE(tab().engine().totalPairs(), quint64(4));
        const InstantHistogram h = tab().engine().instantHistogram();
        QCOMPARE(h.histogram.counts, std::vector<std::int64_t>{4});
    }

    // g2 is selected, but it needs rates and so a time span. The test first shows the waiting text
    // with one input silent, then the fallback to plain entries when the tags span no time.
    void instantViewWaitsForBothInputsAndStaysRawWithoutSpan() {
        check("instantCheck")->setChecked(true);
        check("integratedCheck")->setChecked(false);
        combo("yAxisCombo")->setCurrentIndex(1);
        shell_->start();
        feed({{0, 1000}, {0, 2000}});
        tab().refreshPlot();
        QCOMPARE(tab().instantChart()->statLineList(),
                 (QList<QString>{"Source ch 1: 2 tags", "Target ch 2: 0 tags", "Waiting for both selected channels"}));
        // Drops the two source tags from before, so the counts below start at one.
        shell_->reset();
        // Both tags have the same time, so the span is zero: no rate can be formed, the line shows
        // 0.000 Hz, and the axis stays at entries although g2 is chosen.
        feed({{0, 5000}, {1, 5000}});
        tab().refreshPlot();
        QCOMPARE(tab().instantChart()->yAxisLabel(), QStringLiteral("Entries (window)"));
        QCOMPARE(tab().instantChart()->seriesNameList(), QList<QString>{"entries"});
        QCOMPARE(tab().instantChart()->statLineList().value(0), QStringLiteral("Source ch 1: 1   0.000 Hz"));
    }

    void measureOffsetMakesItManual() {
        check("instantCheck")->setChecked(true);
        shell_->start();
        QList<UiTimeTag> tags;
        // The targets follow 3000 ps after their sources, outside the default half-range of 1000
        // ps, so the histogram alone would not show them. The lag +3000 occurs 20 times; the lag
        // to the source of the next period, -97,000, occurs 19 times, which makes +3000 the most
        // frequent one.
        for (int i = 0; i < 20; ++i) tags << UiTimeTag{0, i * 100000} << UiTimeTag{1, i * 100000 + 3000};
        feed(tags);
        child<QPushButton>(tab(), "measureOffsetButton")->click();
        // The measured value goes into the manual control and the mode changes with it, so the
        // control, the engine and the label must all agree on 3 ns.
        QCOMPARE(combo("offsetModeCombo")->currentText(), QStringLiteral("Manual"));
        QCOMPARE(dspin("manualOffsetSpin")->value(), 3.0);
        QCOMPARE(tab().engine().appliedOffsetPs(), 3000);
        QCOMPARE(labelText(tab()), QStringLiteral("Applied offset: 3.000 ns"));
    }
};

// Provides main() with a QApplication, which widgets need, and runs the private slots above. The
// class is declared in this source file, so the generated moc code has to be included at its end,
// or the Q_OBJECT parts would stay undefined.
QTEST_MAIN(CorrelationTabTest)
#include "test_correlation_tab.moc"

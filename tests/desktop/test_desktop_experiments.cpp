// Every kind of experiment live in the real main window on the simulated
// instrument, under its own X display: connect from the setup page once the
// scan lists the instrument; the Coincidence tab from a configuration file
// (File > Load configuration), every other kind from Experiments > New
// experiment; Play; once enough data arrived a screenshot, and checks of
// what the charts hold and the widgets say (never of pixels); Stop.
//
// The instrument: four Poisson inputs, two of them with partners at a fixed
// delay and no jitter, at rates the tabs see without thinning (0.8 M tags/s
// in all, under the time-tag and frequency tabs' 1 M display budget).
//
// On a busy machine the instrument may lose stream bytes before the program
// reads them (its FIFO runs full). That loss is the instrument's, and the
// program must name it: the window's "Capture error" box and the tab's count
// of stream breaks in its status line. A tab that counted breaks is checked
// on what the stream brought (shares and ratios instead of absolute rates);
// a loss the program causes ("The tag stream overflowed") or leaves unnamed
// still fails.

#include "desktop/desktop_fixture.hpp"

#include "CoincidenceTab.hpp"
#include "CorrelationTab.hpp"
#include "CounterTab.hpp"
#include "FrequencyTab.hpp"
#include "MultiCorrelationTab.hpp"
#include "TimeTagTab.hpp"

#include "BarChartWidget.hpp"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace qarn::desktoptest;
using namespace qarn::zandrel::gui;

namespace {

// Input 1 (index 0) heralds a partner on input 2 for a quarter of its events
// 2.5 ns later; input 3 one on input 4 for 30 % of its events 1.2 ns later.
constexpr double kDelay12Ns = 2.5;
constexpr double kDelay34Ns = 1.2;
const std::string kInstrument =
    "input0 = poisson 300000\n"
    "input1 = poisson 225000\n"
    "input2 = poisson 100000\n"
    "input3 = poisson 70000\n"
    "pair = none\n"
    "pair = herald=0 partners=2 fraction=0.25 delay=2500 jitter=0\n"
    "pair = herald=2 partners=8 fraction=0.3 delay=1200 jitter=0\n";
// Each input's rate with its partners (events per second).
constexpr double kRates[4] = {300000, 300000, 100000, 100000};

constexpr double kBinNs = 0.008;
// The correlation tab's half-range: 3751 bins of 8 ps, all drawn.
constexpr double kCorrelationRangeNs = 15.0;
// Every input ignores an edge within 6666 ps of its last one. So no other
// event of input 1 comes within that time of the one a lag is taken from,
// and no other partner within that time of the delay: there the level is
// 1 - 75/300 (a quarter of input 2's events are partners). Lags this far
// before the delay are free of it; g2 is 1 there.
constexpr double kBaselineBeforeDelayNs = 7.5;

QString rateText(double value, double expected)
{
    return QStringLiteral("%1 (expected %2)").arg(value, 0, 'f', 1).arg(expected, 0, 'f', 1);
}

// The mean of a series without its first and last point (gates that began
// before the data or are still filling).
double innerMean(const QList<double>& ys)
{
    if (ys.size() < 3)
        return 0.0;
    double sum = 0.0;
    for (qsizetype i = 1; i + 1 < ys.size(); ++i)
        sum += ys[i];
    return sum / double(ys.size() - 2);
}

// The x of a series' highest point (the first of equal ones).
double peakX(const QList<double>& xs, const QList<double>& ys)
{
    const auto top = std::max_element(ys.begin(), ys.end());
    return top == ys.end() ? 0.0 : xs.value(top - ys.begin());
}

double peakY(const QList<double>& ys)
{
    return ys.isEmpty() ? 0.0 : *std::max_element(ys.begin(), ys.end());
}

// A label of the tab whose text starts with `prefix`; empty when none.
QString labelStartingWith(QWidget* root, const QString& prefix)
{
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text().startsWith(prefix))
            return label->text();
    return {};
}

QPushButton* buttonTitled(QWidget* root, const QString& text)
{
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

QJsonObject correlationSettings()
{
    return QJsonObject{{"sourceChannel", 1},     {"targetChannel", 2},        {"rangeNs", kCorrelationRangeNs},
                       {"binNs", kBinNs},         {"offsetMode", "None"},      {"analysisMode", "Peak / alignment"},
                       {"fitEnabled", false},     {"histogram", "Line"},       {"normalize", "g2(tau)"},
                       {"viewIntegrated", true},  {"viewInstant", false},      {"viewParameters", false}};
}

QJsonObject multiCorrelationSettings()
{
    QJsonArray pairs;
    for (int p = 0; p < 6; ++p)
        pairs.append(p == MultiCorrelationTab::pairIndex(0, 1) || p == MultiCorrelationTab::pairIndex(2, 3));
    return QJsonObject{{"pairs", pairs}, {"rangeNs", 4.0}, {"binNs", kBinNs}, {"offsetsEnabled", false}};
}

}  // namespace

class TestDesktopExperiments : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
        session = std::make_unique<DesktopSession>();
        QString why;
        QVERIFY2(session->connectFromSetupPage(kSimPort, &why), qPrintable(why));

        // The Coincidence tab comes from a configuration file, which takes
        // the place of the tab the first connection opened.
        const QString path = DesktopProcess::current()->root() + QStringLiteral("/coincidence.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QJsonObject entry{{"type", "Coincidence"},
                                {"config", QJsonObject{{"gateSec", 0.2}, {"windowNs", 3.0}}}};
        file.write(QJsonDocument(QJsonObject{{"version", 1}, {"experiments", QJsonArray{entry}}}).toJson());
        file.close();
        QVERIFY2(session->loadConfiguration(path, &why), qPrintable(why));
        QCOMPARE(session->tabs()->count(), 1);
        QVERIFY(session->window.experimentAt(0));
        QCOMPARE(session->window.experimentAt(0)->experimentType(), QStringLiteral("Coincidence"));
    }
    void cleanupTestCase() { session.reset(); }

    void init() { clock.start(); }
    // A row that failed half-way leaves nothing running for the next one.
    void cleanup()
    {
        DesktopSession& s = *session;
        for (int i = 0; i < s.tabs()->count(); ++i)
            if (ExperimentTab* tab = s.window.experimentAt(i); tab && tab->isRunning())
                press(tab, QStringLiteral("Stop"));
        QTRY_VERIFY_WITH_TIMEOUT(!s.controller()->capturing.load(), kOpenTimeoutMs);
        qInfo() << QTest::currentDataTag() << "took" << clock.elapsed() << "ms";
    }

    void liveExperiment_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"Coincidence", "Counter", "Time tags", "Correlation", "Multi correlation", "Frequency"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    void liveExperiment()
    {
        QFETCH(QString, kind);
        DesktopSession& s = *session;
        if (kind == QStringLiteral("Frequency"))
            useInternalGenerator(10.0);
        ExperimentTab* tab = kind == QStringLiteral("Coincidence") ? s.tabOfType(kind) : s.newExperiment(kind);
        QVERIFY2(tab, qPrintable(kind + ": no tab"));
        s.tabs()->setCurrentWidget(tab);
        prepare(tab);
        const qsizetype lossesBefore = s.instrumentLosses().size();
        QVERIFY(press(tab, QStringLiteral("Play")));
        QTRY_VERIFY_WITH_TIMEOUT(tab->isRunning(), kOpenTimeoutMs);

        check(tab);
        const QString shot = QStringLiteral("desktop_%1.png").arg(kind.toLower().replace(QLatin1Char(' '), '_'));
        QVERIFY(s.saveScreenshot(shot, tab));

        QVERIFY(press(tab, QStringLiteral("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(Access::detailLabel(s.window)->text(), QStringLiteral("idle"), kOpenTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!s.controller()->capturing.load(), kOpenTimeoutMs);
        QVERIFY2(s.unexpected().isEmpty(), qPrintable(s.unexpected().join("; ")));
        // Breaks the tab counted were reported by the window too.
        if (tab->streamBreakCount() != 0) {
            QVERIFY2(s.instrumentLosses().size() > lossesBefore,
                     qPrintable(QStringLiteral("%1 stream break(s) counted, none reported").arg(tab->streamBreakCount())));
            qInfo() << kind << "the instrument lost stream bytes:" << s.instrumentLosses().mid(lossesBefore);
        }
    }

private:
    // Device > Developer settings: the internal generator at `kHz` for
    // experiments.
    void useInternalGenerator(double kHz)
    {
        QAction* action = menuAction(session->window, QStringLiteral("Developer settings"));
        QVERIFY(action && action->isEnabled());
        bool done = false;
        session->answer(QStringLiteral("Developer settings"), [&done, kHz](QWidget* dialog) {
            QCheckBox* use = nullptr;
            for (QCheckBox* box : dialog->findChildren<QCheckBox*>())
                if (box->text() == QStringLiteral("Use internal calibration generator for experiments"))
                    use = box;
            auto* rate = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("internalRate"));
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            if (!use || !rate || !buttons) {
                QTest::keyClick(dialog, Qt::Key_Escape);
                return;
            }
            use->setChecked(true);
            rate->setValue(kHz);
            buttons->button(QDialogButtonBox::Ok)->click();
            done = true;
        });
        action->trigger();
        QVERIFY(done);
        QVERIFY(Access::useInternalGenerator(session->window));
        QCOMPARE(Access::internalRateKHz(session->window), kHz);
    }

    // The words the status line of a tab whose capture counted stream
    // breaks (the instrument lost stream bytes) names them with.
    static QString breaksNote(ExperimentTab* tab)
    {
        return QStringLiteral("stream breaks: %1 ").arg(tab->streamBreakCount());
    }

    // Empty when input `input`'s rate, as a share of input 1's, is within
    // 5 % of the simulated share; otherwise what is wrong.
    static QString shareError(int input, const double (&rates)[4])
    {
        const double share = rates[input] / rates[0];
        const double expected = kRates[input] / kRates[0];
        if (std::fabs(share - expected) <= 0.05 * expected)
            return {};
        return QStringLiteral("input %1: %2 of input 1's rate, expected %3").arg(input + 1).arg(share).arg(expected);
    }

    // The settings each kind runs with, as a user sets them.
    void prepare(ExperimentTab* tab)
    {
        if (auto* counter = qobject_cast<CounterTab*>(tab)) {
            auto* gate = counter->findChild<QDoubleSpinBox*>(QStringLiteral("integrationSpin"));
            QVERIFY(gate);
            gate->setValue(0.1);
        } else if (qobject_cast<TimeTagTab*>(tab)) {
            tab->loadConfig({{"binSeconds", 0.1}, {"scale", "Per second"}, {"quantity", "Tags"}, {"group", "Per channel"}});
        } else if (qobject_cast<CorrelationTab*>(tab)) {
            tab->loadConfig(correlationSettings());
        } else if (qobject_cast<MultiCorrelationTab*>(tab)) {
            tab->loadConfig(multiCorrelationSettings());
        } else if (qobject_cast<FrequencyTab*>(tab)) {
            tab->loadConfig({{"channel", 1}, {"autoBaseFrequency", true}, {"binSeconds", 0.1}});
        }
    }

    void check(ExperimentTab* tab)
    {
        if (auto* t = qobject_cast<CoincidenceTab*>(tab))
            checkCoincidence(t);
        else if (auto* t = qobject_cast<CounterTab*>(tab))
            checkCounter(t);
        else if (auto* t = qobject_cast<TimeTagTab*>(tab))
            checkTimeTags(t);
        else if (auto* t = qobject_cast<CorrelationTab*>(tab))
            checkCorrelation(t);
        else if (auto* t = qobject_cast<MultiCorrelationTab*>(tab))
            checkMultiCorrelation(t);
        else if (auto* t = qobject_cast<FrequencyTab*>(tab))
            checkFrequency(t);
        else
            QFAIL("a kind without checks");
    }

    // Six pair bars, the two pairs with partners far above the others.
    // After stream breaks or with tags left out of the display (a GUI
    // thread too busy to take every batch), which the status line names,
    // gates hold less than their time's worth: the partners are then
    // checked as the share of their heralds' singles counted so far.
    void checkCoincidence(CoincidenceTab* tab)
    {
        BarChartWidget* bars = tab->plotWidget();
        QTRY_VERIFY_WITH_TIMEOUT(tab->samples() >= 3 && bars->barsYList().size() == 6, kDataTimeoutMs);
        QCOMPARE(bars->barsXList(), (QList<double>{1, 2, 3, 4, 5, 6}));
        // Pairs 1-2 and 3-4 (bars 1 and 6) carry the partners: 75,000/s and
        // 30,000/s within the 3 ns window; the others only accidentals.
        const QList<double> h = bars->barsYList();
        const QString said = QStringLiteral("bars (per s): %1, %2, %3, %4, %5, %6")
                                 .arg(h[0]).arg(h[1]).arg(h[2]).arg(h[3]).arg(h[4]).arg(h[5]);
        for (int pair = 1; pair < 5; ++pair)
            QVERIFY2(h[pair] < 1000, qPrintable(said));
        const quint64 leftOut = tab->gates().tagsLeftOut();
        if (tab->streamBreakCount() == 0 && leftOut == 0) {
            QVERIFY2(std::fabs(h[0] - 75000) <= 0.05 * 75000 && std::fabs(h[5] - 30000) <= 0.05 * 30000,
                     qPrintable(said));
            return;
        }
        if (tab->streamBreakCount() != 0)
            QTRY_VERIFY2_WITH_TIMEOUT(tab->statusText().contains(breaksNote(tab)), qPrintable(tab->statusText()),
                                      kDataTimeoutMs);
        if (leftOut != 0)
            QTRY_VERIFY2_WITH_TIMEOUT(tab->statusText().contains(QStringLiteral("tags left out: ")),
                                      qPrintable(tab->statusText()), kDataTimeoutMs);
        // Accumulated counts (table column 2): rows 0 and 2 are inputs 1
        // and 3, rows 4 and 9 the pairs 1-2 and 3-4.
        tab->refreshDisplay();
        const auto counted = [tab](int row) { return tab->tableText(row, 2).toDouble(); };
        const double share12 = counted(4) / counted(0);
        const double share34 = counted(9) / counted(2);
        const QString shares = QStringLiteral("%1; partners: %2 of input 1, %3 of input 3")
                                   .arg(said).arg(share12).arg(share34);
        QVERIFY2(std::fabs(share12 - 0.25) <= 0.05 * 0.25 && std::fabs(share34 - 0.3) <= 0.05 * 0.3,
                 qPrintable(shares));
    }

    // Four rate traces at the simulated rates, within 5 %; after stream
    // breaks, which the status line names, in the simulated proportions.
    void checkCounter(CounterTab* tab)
    {
        BarChartWidget* chart = tab->traceChart();
        QTRY_VERIFY_WITH_TIMEOUT(tab->samples() >= 12 && chart->seriesYList().size() == 4 &&
                                     chart->seriesYList().first().size() >= 12,
                                 kDataTimeoutMs);
        const bool perSecond = chart->yAxisLabel() == QStringLiteral("Counts / s");
        const bool broken = tab->streamBreakCount() != 0;
        if (broken)
            QTRY_VERIFY2_WITH_TIMEOUT(tab->statusText().contains(breaksNote(tab)), qPrintable(tab->statusText()),
                                      kDataTimeoutMs);
        double rates[4];
        for (int input = 0; input < 4; ++input)
            rates[input] = innerMean(chart->seriesYList()[input]) / (perSecond ? 1.0 : tab->gateSeconds());
        for (int input = 0; input < 4; ++input) {
            if (broken)
                QVERIFY2(shareError(input, rates).isEmpty(), qPrintable(shareError(input, rates)));
            else
                QVERIFY2(std::fabs(rates[input] - kRates[input]) <= 0.05 * kRates[input],
                         qPrintable(QStringLiteral("input %1: %2").arg(input + 1).arg(rateText(rates[input], kRates[input]))));
        }
    }

    // Four rate lines in the simulated proportions (within 5 %), and at the
    // simulated rates unless the capture left tags out for display (a GUI
    // thread too busy to take every batch) or the instrument lost stream
    // bytes, which the tab then says.
    void checkTimeTags(TimeTagTab* tab)
    {
        BarChartWidget* chart = tab->plotWidget();
        QTRY_VERIFY_WITH_TIMEOUT(chart->seriesYList().size() == 4 && chart->seriesYList().first().size() >= 12,
                                 kDataTimeoutMs);
        QCOMPARE(chart->yAxisLabel(), QStringLiteral("Tags/s"));
        const bool leftOut = tab->tagsLeftOut() != 0;
        const QLabel* status = tab->findChild<QLabel*>(QStringLiteral("statusLabel"));
        const bool broken = tab->streamBreakCount() != 0;
        if (broken)
            QTRY_VERIFY2_WITH_TIMEOUT(status->text().contains(breaksNote(tab)), qPrintable(status->text()),
                                      kDataTimeoutMs);
        double rates[4];
        for (int input = 0; input < 4; ++input)
            rates[input] = innerMean(chart->seriesYList()[input]);
        for (int input = 0; input < 4; ++input) {
            QVERIFY2(shareError(input, rates).isEmpty(), qPrintable(shareError(input, rates)));
            if (!leftOut && !broken)
                QVERIFY2(std::fabs(rates[input] - kRates[input]) <= 0.05 * kRates[input],
                         qPrintable(QStringLiteral("input %1: %2").arg(input + 1).arg(rateText(rates[input], kRates[input]))));
        }
        if (leftOut) {
            tab->refreshPlot();
            // The left-out tags are counted in (estimated over the bins they fell in), so the
            // line says how many and where.
            const QString line = QStringLiteral("Tags left out: %1").arg(tab->tagsLeftOut());
            bool found = false;
            for (const QString& said : chart->statLineList())
                found |= said == line || said.startsWith(line + QStringLiteral(" ("));
            QVERIFY2(found, qPrintable(chart->statLineList().join(" | ")));
            qInfo() << "time tags: a busy GUI thread;" << line;
        }
        if (broken) {
            tab->refreshPlot();
            const QString line = QStringLiteral("Stream breaks: %1").arg(tab->streamBreakCount());
            QVERIFY2(chart->statLineList().contains(line), qPrintable(chart->statLineList().join(" | ")));
        }
    }

    // The peak within two 8 ps bins of the set delay, and g2 well before it
    // at 1 within statistical error. After stream breaks the tab counts the
    // stretches the instrument lost as measured time (their tags are not
    // marked as missing), so the level reads up to 1 over the share of the
    // time the stream brought: it must lie between the two.
    void checkCorrelation(CorrelationTab* tab)
    {
        BarChartWidget* chart = tab->integratedChart();
        QTRY_VERIFY_WITH_TIMEOUT(tab->engine().haveTagSpan() && tab->engine().tagSpanPs() >= qint64(4e12) &&
                                     !chart->seriesYList().isEmpty(),
                                 kDataTimeoutMs);
        tab->refreshPlot();
        QCOMPARE(chart->yAxisLabel(), QStringLiteral("g2(tau)"));
        const QList<double> xs = chart->seriesXList().first();
        const QList<double> ys = chart->seriesYList().first();
        QVERIFY2(std::fabs(peakX(xs, ys) - kDelay12Ns) <= 2 * kBinNs + 1e-9, qPrintable(QString::number(peakX(xs, ys))));
        // The stat line says the same: a pair count, or the plotted g2 when the
        // engine sampled a busy stream.
        static const QRegularExpression peakLine(QStringLiteral("^Peak: (?:\\d+|g2 [0-9.]+) @ (-?[0-9.]+) ns$"));
        double said = -1e9;
        for (const QString& line : chart->statLineList())
            if (const auto m = peakLine.match(line); m.hasMatch())
                said = m.captured(1).toDouble();
        QVERIFY2(std::fabs(said - kDelay12Ns) <= 2 * kBinNs + 1e-9, qPrintable(chart->statLineList().join(" | ")));

        double sum = 0, sumSq = 0;
        int n = 0;
        for (qsizetype i = 0; i < xs.size(); ++i) {
            if (xs[i] > kDelay12Ns - kBaselineBeforeDelayNs)
                continue;
            sum += ys[i];
            sumSq += ys[i] * ys[i];
            ++n;
        }
        QVERIFY(n > 1000);
        const double mean = sum / n;
        const double spread = std::sqrt(std::max(0.0, sumSq / n - mean * mean));
        const double error = spread / std::sqrt(double(n));
        qInfo() << "g2 baseline" << mean << "+-" << error << "over" << n << "bins";
        double highest = 1.0;
        if (tab->streamBreakCount() != 0) {
            const double seconds = double(tab->engine().tagSpanPs()) / 1e12;
            const double brought = double(tab->engine().sourceTagCount()) / (kRates[0] * seconds);
            highest = 1.0 / std::min(brought, 1.0);
            qInfo() << "after" << tab->streamBreakCount() << "stream break(s): the stream brought" << brought
                    << "of input 1's tags";
        }
        QVERIFY2(mean >= 1.0 - 5 * error && mean <= highest + 5 * error,
                 qPrintable(QStringLiteral("baseline %1 +- %2, at most %3").arg(mean).arg(error).arg(highest)));
    }

    // The two pairs' peaks at their delays; "Auto remove offsets" brings
    // each one's highest bin within one bin of zero lag.
    void checkMultiCorrelation(MultiCorrelationTab* tab)
    {
        BarChartWidget* chart = tab->histogramPlot();
        const QList<double> delays{kDelay12Ns, kDelay34Ns};
        auto filled = [chart] {
            if (chart->seriesYList().size() != 2)
                return false;
            for (const QList<double>& ys : chart->seriesYList())
                if (peakY(ys) < 200)
                    return false;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(filled(), kDataTimeoutMs);
        for (int i = 0; i < 2; ++i) {
            const double x = peakX(chart->seriesXList()[i], chart->seriesYList()[i]);
            QVERIFY2(std::fabs(x - delays[i]) <= 2 * kBinNs + 1e-9,
                     qPrintable(QStringLiteral("%1: peak at %2 ns").arg(chart->seriesNameList()[i]).arg(x)));
        }
        QPushButton* autoRemove = buttonTitled(tab, QStringLiteral("Auto remove offsets"));
        QVERIFY(autoRemove);
        autoRemove->click();
        // The offsets restart the histograms; the new peaks sit at zero lag.
        auto centred = [chart] {
            if (chart->seriesYList().size() != 2)
                return false;
            for (int i = 0; i < 2; ++i) {
                const QList<double>& ys = chart->seriesYList()[i];
                if (peakY(ys) < 200 || std::fabs(peakX(chart->seriesXList()[i], ys)) > kBinNs + 1e-9)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(centred(), kDataTimeoutMs);
    }

    // "Detected: 10.000669 kHz": the divider 3098 of the 30,978,260.87 Hz
    // source, which runs 23 ppm fast, on the decoded 3333 ps time base; the
    // offset trace flat.
    void checkFrequency(FrequencyTab* tab)
    {
        QTRY_COMPARE_WITH_TIMEOUT(labelStartingWith(tab, QStringLiteral("Detected:")),
                                  QStringLiteral("Detected: 10.000669 kHz"), kDataTimeoutMs);
        BarChartWidget* chart = tab->frequencyTraceChart();
        QTRY_VERIFY_WITH_TIMEOUT(!chart->seriesYList().isEmpty() && chart->seriesYList().first().size() >= 10,
                                 kDataTimeoutMs);
        QCOMPARE(chart->yAxisLabel(), QStringLiteral("Frequency offset (Hz)"));
        const QList<double> ys = chart->seriesYList().first();
        for (double y : ys)
            QVERIFY2(std::fabs(y) <= 0.001, qPrintable(QString::number(y)));
    }

    std::unique_ptr<DesktopSession> session;
    QElapsedTimer clock;
};

QARN_DESKTOP_TEST_MAIN(TestDesktopExperiments, kInstrument)
#include "test_desktop_experiments.moc"

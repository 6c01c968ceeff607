// Every tab that counts, fed by one capture of a known simulated stream
// while the capture leaves a third of its passes out of the display (as a
// window that falls behind does), against a count of the whole stream as
// recorded. What a tab counts on the capture's side must equal the
// recording's count gate by gate, and its statistics take every gate; what
// it only estimates from the display share must stay within its statistics.
//
// The instrument streams four Poisson inputs (80, 60, 40 and 30 kHz) and a
// heralded pair: a quarter of input 1's events has a partner on input 2
// 2.5 ns later. Its clock is moved with the wall clock by a pacer, so the
// tabs' time-jump bound (tag time against wall time) holds as in a real run.
// Not in the ThreadSanitizer pass: the capture meets the GUI thread through
// Qt's pool and event loop (test_stream_tallies gives it the tallies).
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>
#include "instrument_socket_server.hpp"

#include "controller_bench.hpp"
#include "capture_support.hpp"

#include "BarChartWidget.hpp"
#include "CoincidenceCounter.hpp"
#include "CoincidenceTab.hpp"
#include "CounterTab.hpp"
#include "MultiCorrelationTab.hpp"
#include "TimeTagTab.hpp"

#include <qarn/timing/stream_file.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

using namespace controller_test;
using namespace qarn::zandrel::gui;
using qarn::timing::TimeTag;

namespace {

// The whole stream cut into gates of `gatePs` from its first tag, as the
// tabs cut it: the gates that closed before the last tag.
struct WholeStream {
    std::vector<TimeTag> tags;  // in (time, input) order
    qint64 firstPs = 0;
    qint64 gatePs = 1;
    std::size_t closedGates() const { return std::size_t((tags.back().time_ps - firstPs) / gatePs); }
    std::size_t gateOf(qint64 t) const { return std::size_t((t - firstPs) / gatePs); }

    // Tags per input in each closed gate.
    std::vector<std::array<quint64, 4>> singles() const
    {
        std::vector<std::array<quint64, 4>> out(closedGates());
        for (const TimeTag& t : tags)
            if (gateOf(t.time_ps) < out.size())
                ++out[gateOf(t.time_ps)][t.channel];
        return out;
    }
    // The coincidence counter's pairs per closed gate, over every tag.
    std::vector<CoincidenceCounter::Counts> coincidences(const qint64 (&windowsPs)[6]) const
    {
        CoincidenceCounter counter;
        const qint64 offsets[4] = {0, 0, 0, 0};
        counter.configure(windowsPs, offsets);
        std::vector<CoincidenceCounter::Counts> out(closedGates());
        CoincidenceCounter::Counts before;
        std::size_t gate = 0;
        for (const TimeTag& t : tags) {
            while (gate < out.size() && gateOf(t.time_ps) > gate) {
                out[gate] = coincidenceDifference(counter.counts, before);
                before = counter.counts;
                ++gate;
            }
            if (gate == out.size())
                break;
            counter.addTag(t.channel, t.time_ps);
        }
        return out;
    }
    // Lags t_b - t_a of pair (a, b) within [lo, hi] per closed gate, each in
    // the gate of its later tag.
    std::vector<quint64> windowCounts(int a, int b, qint64 lo, qint64 hi) const
    {
        std::vector<qint64> ta;
        std::vector<qint64> tb;
        for (const TimeTag& t : tags) {
            if (t.channel == a)
                ta.push_back(t.time_ps);
            else if (t.channel == b)
                tb.push_back(t.time_ps);
        }
        std::vector<quint64> out(closedGates());
        for (const qint64 u : tb) {
            const auto from = std::lower_bound(ta.begin(), ta.end(), u - hi);
            for (auto it = from; it != ta.end() && *it <= u - lo; ++it) {
                const std::size_t g = gateOf(std::max(*it, u));
                if (g < out.size())
                    ++out[g];
            }
        }
        return out;
    }
};

}  // namespace

class CountingWholeStream : public QObject {
    Q_OBJECT

private:
    Bench bench;
    std::string simDir;
    std::unique_ptr<qarn::sim::Instrument> instrument;
    std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
    std::unique_ptr<capture_test::Pacer> pacer;

private slots:
    void initTestCase()
    {
        std::string pattern = "/tmp/qarn-whole-stream-XXXXXX";
        QVERIFY(mkdtemp(pattern.data()) != nullptr);
        simDir = pattern;
        qarn::sim::InstrumentConfig config;
        config.serial = "QT000001";
        config.manual_clock = true;
        config.inputs = {{{qarn::sim::SourceConfig::Kind::poisson, 80000, 0, 0},
                          {qarn::sim::SourceConfig::Kind::poisson, 60000, 0, 0},
                          {qarn::sim::SourceConfig::Kind::poisson, 40000, 0, 0},
                          {qarn::sim::SourceConfig::Kind::poisson, 30000, 0, 0}}};
        config.pairs = {{0, 0x2, 0.25, 2500, 40}};
        instrument = std::make_unique<qarn::sim::Instrument>(config);
        server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, simDir + "/sim.sock");
        pacer = std::make_unique<capture_test::Pacer>(*instrument);
        bench.setUp(1, "ftdi.module.0.socket = " + simDir + "/sim.sock\n");
    }
    void cleanupTestCase()
    {
        pacer.reset();
        server.reset();
        instrument.reset();
        bench.tearDown();
        std::error_code ignored;
        std::filesystem::remove_all(simDir, ignored);
    }
    void init() { bench.initCase(); }
    void cleanup() { bench.cleanupCase(); }

    void everyCountingTabCountsTheWholeStream()
    {
        DeviceController controller;
        zr_device* dev = nullptr;
        QCOMPARE(zr_open(&dev, "ftdi://QT000001", 0), ZR_OK);
        controller.device = std::make_unique<qarn::timing::Device>(dev, true);

        CounterTab counter;
        counter.findChild<QCheckBox*>("coincidenceEnableBox")->setChecked(true);
        CoincidenceTab coincidence;
        coincidence.findChild<QComboBox*>("engineCombo")->setCurrentIndex(1);
        coincidence.findChild<QDoubleSpinBox*>("gateSpin")->setValue(0.1);  // the counter's gates
        MultiCorrelationTab multi;
        // Window A of pair 1-2 on the heralded partners, B beside them.
        multi.findChild<QDoubleSpinBox*>("centerSpin0A")->setValue(2.5);
        multi.findChild<QDoubleSpinBox*>("centerSpin0B")->setValue(-7.5);
        TimeTagTab timeTags;
        const QList<ExperimentTab*> tabs{&counter, &coincidence, &multi, &timeTags};
        QList<UiTimeTag> shown;
        for (ExperimentTab* tab : tabs) {
            controller.tallies.attach(tab->streamTally());
            tab->setRunningState(true);
            tab->onStart();
            connect(&controller, &DeviceController::tagsBatch, tab, &ExperimentTab::onTagsBatch);
        }
        connect(&controller, &DeviceController::tagsBatch, this,
                [&shown](const QList<UiTimeTag>& batch) { shown += batch; });

        // Every third pass stays out of the display.
        DeviceControllerTestAccess::captureSeams(controller).displaysPass = [pass = 0]() mutable {
            return ++pass % 3 != 0;
        };
        UiTimeTagRecordingConfig recording;
        recording.path = QString::fromStdString(bench.dir) + "/whole.qntime";
        controller.startCapture("external", 100000.0, 4096, 15, 16000000, recording);
        QTRY_VERIFY_WITH_TIMEOUT(counter.samples() >= 15 && multi.engine().gateCount() >= 15, 120000);
        controller.stopCapture();
        QTRY_VERIFY_WITH_TIMEOUT(!controller.capturing.load(), 30000);
        QCoreApplication::processEvents();
        counter.takeCaptureGates();
        coincidence.takeCaptureGates();
        multi.takeCaptureGates();
        for (ExperimentTab* tab : tabs) {
            tab->onStop();
            tab->setRunningState(false);
        }

        // The whole stream as recorded (no part of it was dropped).
        qarn::timing::StreamFileReader reader;
        reader.open(recording.path.toStdString());
        WholeStream whole;
        whole.tags = reader.decode_next_tags(std::size_t{1} << 28, 1 << 20);
        QVERIFY(whole.tags.size() > 300000);
        std::stable_sort(whole.tags.begin(), whole.tags.end(), [](const TimeTag& x, const TimeTag& y) {
            return x.time_ps != y.time_ps ? x.time_ps < y.time_ps : x.channel < y.channel;
        });
        whole.firstPs = whole.tags.front().time_ps;
        // The display did lose about a third of the stream.
        QVERIFY2(double(shown.size()) < 0.8 * double(whole.tags.size()),
                 qPrintable(QString("%1 of %2 shown").arg(shown.size()).arg(whole.tags.size())));

        // ---- Counter, tag-stream mode: every gate exact, statistics of all.
        whole.gatePs = counter.tagGateDurationPs();
        const std::vector<std::array<quint64, 4>> singles = whole.singles();
        const std::size_t gates = std::size_t(counter.samples());
        QVERIFY(gates >= 15 && gates <= singles.size());
        QCOMPARE(counter.keptSamples(), gates);
        QCOMPARE(counter.statistics().samples(), quint64(gates));
        qint64 windowsPs[6];
        for (int p = 0; p < 6; ++p)
            windowsPs[p] = coincidence.pairWindowPs().value(p);
        const std::vector<CoincidenceCounter::Counts> pairs = whole.coincidences(windowsPs);
        for (int ch = 0; ch < 4; ++ch) {
            double sum = 0.0;
            for (std::size_t g = 0; g < gates; ++g) {
                QVERIFY2(counter.countsOf(ch)[g] == singles[g][std::size_t(ch)],
                         qPrintable(QString("counter input %1 gate %2: %3, the stream %4")
                                        .arg(ch + 1)
                                        .arg(g)
                                        .arg(counter.countsOf(ch)[g])
                                        .arg(singles[g][std::size_t(ch)])));
                sum += double(singles[g][std::size_t(ch)]);
            }
            QVERIFY(std::fabs(counter.statistics().mean(ch) - sum / double(gates)) < 1e-6 * sum);
        }
        QCOMPARE(counter.keptCoincidenceGates(), gates);

        // ---- Coincidence, software engine: the same gates, every pair exact.
        QCOMPARE(std::size_t(coincidence.samples()), gates);
        for (int row = 0; row < 10; ++row) {
            quint64 sum = 0;
            for (std::size_t g = 0; g < gates; ++g)
                sum += coincidenceRowValue(pairs[g], row);
            QCOMPARE(coincidence.tableText(row, 2), QString::number(sum));
        }
        QCOMPARE(coincidence.tableText(4, 1), QString::number(pairs[gates - 1].pairs[0]));
        QVERIFY(pairs[gates - 1].pairs[0] > 1000);  // the heralded pairs are there
        // The counter tab's coincidence trace: its own windows, every pair exact.
        qint64 counterWindowsPs[6];
        for (int p = 0; p < 6; ++p)
            counterWindowsPs[p] = std::llround(
                counter.findChild<QDoubleSpinBox*>(QString("pairWindowSpin%1").arg(p))->value() * 1000.0);
        const std::vector<CoincidenceCounter::Counts> counterPairs = whole.coincidences(counterWindowsPs);
        for (int p = 0; p < 6; ++p)
            for (std::size_t g = 0; g < gates; ++g)
                QCOMPARE(std::llround(counter.coincidenceRatesOf(p)[g] * double(whole.gatePs) / 1e12),
                         qint64(counterPairs[g].pairs[p]));

        // ---- Multi correlation: window counts per pair and gate exact; the
        // histograms stay a sample of the display share.
        whole.gatePs = multi.engine().gateDurationPs();
        const MultiCorrelationSettings& applied = multi.applied();
        const std::size_t traced = multi.engine().windowTrace(0, 0).size();
        QVERIFY(traced >= 15);
        QCOMPARE(multi.engine().gateCount(), quint64(traced));
        for (int p = 0; p < 6; ++p) {
            const auto [a, b] = MultiCorrelationEngine::pairChannels(p);
            for (int w = 0; w < 2; ++w) {
                const qint64 c = applied.windowCenterPs[std::size_t(p)][std::size_t(w)];
                const qint64 half = applied.windowHalfWidthPs[std::size_t(p)][std::size_t(w)];
                const std::vector<quint64> expected = whole.windowCounts(a, b, c - half, c + half);
                QVERIFY(traced <= expected.size());
                for (std::size_t g = 0; g < traced; ++g)
                    QVERIFY2(multi.engine().windowTrace(p, w)[g] == double(expected[g]),
                             qPrintable(QString("pair %1 window %2 gate %3: %4, the stream %5")
                                            .arg(p)
                                            .arg(w)
                                            .arg(g)
                                            .arg(multi.engine().windowTrace(p, w)[g])
                                            .arg(expected[g])));
            }
        }
        QVERIFY(multi.engine().windowTrace(0, 0)[traced - 1] > 1000);
        QVERIFY(!multi.tracePlot()->yAxisLabel().contains("estimated"));

        // ---- Correlation: the g2 check of the same stream joins here.

        // ---- Time tags: the bins estimate the tags left out of the display
        // (spread over the stretch they came in); each bin within three
        // standard errors of the stream's count. The first bin is left out:
        // the tab's bins open at the first tag it is shown, the stream's gates
        // at the stream's first tag, and tags left out before the first one
        // shown have no place. On a starved machine the first pass that holds
        // tags can be one the display leaves out, and that first bin then
        // holds a pass fewer; the later bins only move by that offset.
        whole.gatePs = std::llround(timeTags.findChild<QDoubleSpinBox*>("binSpin")->value() * 1e12);
        const std::vector<std::array<quint64, 4>> bins = whole.singles();
        const TimeTagBins& plotted = timeTags.bins();
        QVERIFY(plotted.size() >= 10);
        for (int ch = 0; ch < 4; ++ch)
            for (std::size_t k = 1; k < plotted.size() && k < bins.size(); ++k) {
                const double stream = double(bins[k][std::size_t(ch)]);
                QVERIFY2(std::fabs(plotted.binCounts(ch)[k] - stream) <= 3.0 * std::sqrt(stream) + 1.0,
                         qPrintable(QString("time tags input %1 bin %2: %3, the stream %4")
                                        .arg(ch + 1)
                                        .arg(k)
                                        .arg(plotted.binCounts(ch)[k])
                                        .arg(stream)));
            }
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    CountingWholeStream test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_counting_whole_stream.moc"

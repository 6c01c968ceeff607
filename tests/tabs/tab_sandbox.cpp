// tab_sandbox: hosts one experiment tab in a window, driven by the FakeShell
// and fed by a synthetic tag source, so a tab can be watched and profiled
// without an instrument. Test equipment; never installed.
//
//   tab_sandbox --tab fake [--rate 50000] [--inputs 4] [--pairs 0.3]
//               [--delay 2000] [--jitter 200] [--gap-every 0] [--gap-length 0]
//               [--batch-ms 50] [--seed 1] [--seconds 0] [--screenshot out.png]
//               [--log folder] [--periodic]
//
// Rates are per input in tags per second of tag time (--periodic: one tag
// exactly every 1/rate s, input n starting n ps late, instead of Poisson
// arrivals); --pairs is the share of
// input 1 tags that get a partner on input 2, --delay and --jitter its offset
// and spread in ps; --gap-every and --gap-length (s) cut regular holes into
// the stream. Tag time advances by --batch-ms per batch, one batch per
// --batch-ms of wall time. Exit status: 0, or 1 when the plot got no data,
// 2 on a bad command line.

#include "BarChartWidget.hpp"
#include "CoincidenceTab.hpp"
#include "CorrelationTab.hpp"
#include "CounterTab.hpp"
#include "FrequencyTab.hpp"
#include "MultiCorrelationTab.hpp"
#include "TimeTagTab.hpp"
#include "fake_shell.hpp"
#include "fake_tab.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>

using namespace qarn::zandrel::gui;
using namespace tabs_test;

namespace {

struct SourceOptions {
    double rateHz = 50000.0;
    int inputs = 4;
    double pairs = 0.3;
    double delayPs = 2000.0;
    double jitterPs = 200.0;
    double gapEverySeconds = 0.0;
    double gapLengthSeconds = 0.0;
    int batchMs = 50;
    quint64 seed = 1;
    bool periodic = false;
};

// Poisson arrivals per input on a shared tag clock, with correlated partners
// and regular gaps; one batch covers batchMs of tag time, sorted by time.
class SyntheticSource {
public:
    explicit SyntheticSource(const SourceOptions& o) : o_(o), rng_(o.seed) {
        for (int i = 0; i < 4; ++i) next_[i] = o_.periodic ? i : draw();
    }

    QList<UiTimeTag> nextBatch() {
        const qint64 end = now_ + qint64(o_.batchMs) * 1'000'000'000;
        QList<UiTimeTag> out;
        for (int ch = 0; ch < o_.inputs; ++ch) {
            while (next_[ch] < end) {
                const qint64 t = next_[ch];
                next_[ch] += draw();
                if (inGap(t)) continue;
                out.append({quint8(ch), t});
                if (ch == 0 && o_.inputs > 1 && uniform_(rng_) < o_.pairs) {
                    const double spread = (uniform_(rng_) * 2.0 - 1.0) * o_.jitterPs;
                    const qint64 partner = t + qint64(o_.delayPs + spread);
                    if (!inGap(partner)) out.append({quint8(1), partner});
                }
            }
        }
        std::sort(out.begin(), out.end(), [](const UiTimeTag& a, const UiTimeTag& b) { return a.timePs < b.timePs; });
        now_ = end;
        return out;
    }

private:
    qint64 draw() {
        if (o_.rateHz <= 0) return qint64(1) << 62;
        if (o_.periodic) return std::max<qint64>(1, std::llround(1e12 / o_.rateHz));
        return std::max<qint64>(1, qint64(-std::log(1.0 - uniform_(rng_)) / o_.rateHz * 1e12));
    }
    bool inGap(qint64 t) const {
        if (o_.gapEverySeconds <= 0 || o_.gapLengthSeconds <= 0) return false;
        const qint64 period = qint64(o_.gapEverySeconds * 1e12);
        return period > 0 && (t % period) < qint64(o_.gapLengthSeconds * 1e12);
    }

    SourceOptions o_;
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    qint64 next_[4] = {0, 0, 0, 0};
    qint64 now_ = 0;
};

// The tabs the sandbox can host, by name.
const std::map<QString, std::function<ExperimentTab*()>>& tabKinds() {
    static const std::map<QString, std::function<ExperimentTab*()>> kinds{
        {QStringLiteral("fake"), [] { return new FakeTab(); }},
        {QStringLiteral("coincidence"),
         [] {
             // Counted from the tags, 0.1 s gates, bars and trace.
             auto* tab = new CoincidenceTab();
             tab->loadConfig({{"acquisitionMode", "software"}, {"gateSec", 0.1}, {"showTrace", true}});
             return tab;
         }},
        {QStringLiteral("correlation"), [] { return new CorrelationTab(); }},
        {QStringLiteral("counter"), [] { auto* t = new CounterTab(); t->loadConfig({{"coincidenceEnabled", true}, {"showHistogram", true}}); return t; }},
        {QStringLiteral("frequency"), [] { return new FrequencyTab(); }},
        {QStringLiteral("multicorrelation"), [] { return new MultiCorrelationTab(); }},
        {QStringLiteral("timetags"), [] { return new TimeTagTab(); }},
    };
    return kinds;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QarnTabSandbox"));
    QCoreApplication::setApplicationName(QStringLiteral("tab_sandbox"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Hosts one experiment tab fed by synthetic time tags."));
    parser.addHelpOption();
    const QCommandLineOption tabOpt("tab", "Tab to host.", "name", "fake");
    const QCommandLineOption rateOpt("rate", "Tags per second per input.", "hz", "50000");
    const QCommandLineOption inputsOpt("inputs", "Inputs with tags (1-4).", "n", "4");
    const QCommandLineOption pairsOpt("pairs", "Share of input 1 tags with a partner on input 2.", "share", "0.3");
    const QCommandLineOption delayOpt("delay", "Partner delay in ps.", "ps", "2000");
    const QCommandLineOption jitterOpt("jitter", "Partner spread in ps (uniform, +-).", "ps", "200");
    const QCommandLineOption gapEveryOpt("gap-every", "A gap every so many seconds of tag time.", "s", "0");
    const QCommandLineOption gapLengthOpt("gap-length", "Length of each gap in seconds.", "s", "0");
    const QCommandLineOption batchOpt("batch-ms", "Tag time per batch, and wall time between batches.", "ms", "50");
    const QCommandLineOption seedOpt("seed", "Random seed.", "n", "1");
    const QCommandLineOption secondsOpt("seconds", "Quit after so many seconds, once the plot shows data (0: when closed).", "s", "0");
    const QCommandLineOption shotOpt("screenshot", "Save the window to this image before quitting.", "file");
    const QCommandLineOption logOpt("log", "Start a measurement log in this folder.", "folder");
    const QCommandLineOption periodicOpt("periodic", "Periodic tags at the rate instead of Poisson arrivals.");
    parser.addOptions({tabOpt, rateOpt, inputsOpt, pairsOpt, delayOpt, jitterOpt, gapEveryOpt, gapLengthOpt, batchOpt,
                       seedOpt, secondsOpt, shotOpt, logOpt, periodicOpt});
    parser.process(app);

    const auto kind = tabKinds().find(parser.value(tabOpt));
    if (kind == tabKinds().end()) {
        std::fprintf(stderr, "tab_sandbox: unknown tab '%s'; known:", qPrintable(parser.value(tabOpt)));
        for (const auto& k : tabKinds()) std::fprintf(stderr, " %s", qPrintable(k.first));
        std::fprintf(stderr, "\n");
        return 2;
    }
    SourceOptions o;
    o.rateHz = parser.value(rateOpt).toDouble();
    o.inputs = std::clamp(parser.value(inputsOpt).toInt(), 1, 4);
    o.pairs = std::clamp(parser.value(pairsOpt).toDouble(), 0.0, 1.0);
    o.delayPs = parser.value(delayOpt).toDouble();
    o.jitterPs = std::max(0.0, parser.value(jitterOpt).toDouble());
    o.gapEverySeconds = parser.value(gapEveryOpt).toDouble();
    o.gapLengthSeconds = parser.value(gapLengthOpt).toDouble();
    o.batchMs = std::clamp(parser.value(batchOpt).toInt(), 1, 10000);
    o.seed = parser.value(seedOpt).toULongLong();
    o.periodic = parser.isSet(periodicOpt);

    std::unique_ptr<ExperimentTab> tab(kind->second());
    tab->setWindowTitle(QStringLiteral("tab_sandbox: %1").arg(tab->experimentType()));
    tab->resize(960, 600);
    FakeShell shell(tab.get());
    shell.setLogContext(QStringLiteral("synthetic"), QStringLiteral("SANDBOX"), QStringLiteral("synthetic source"),
                        QStringLiteral("none"));
    tab->show();
    if (parser.isSet(logOpt)) tab->startLogInDirectory(parser.value(logOpt));

    SyntheticSource source(o);
    QTimer feed;
    feed.setInterval(o.batchMs);
    QObject::connect(&feed, &QTimer::timeout, [&] { shell.deliverTags(source.nextBatch()); });
    shell.start();
    feed.start();

    BarChartWidget* plot = tab->plotWidget();
    const auto plotHasData = [plot] {
        return plot && ((!plot->seriesYList().isEmpty() && !plot->seriesYList().first().isEmpty()) ||
                        !plot->barsYList().isEmpty());
    };
    // A timed run ends once its time is up and the plot has drawn data: on a
    // busy machine the first batches can take longer than the whole run. It
    // gives up two minutes past its time.
    const double seconds = parser.value(secondsOpt).toDouble();
    QElapsedTimer running;
    running.start();
    QTimer ending;
    ending.setInterval(50);
    QObject::connect(&ending, &QTimer::timeout, [&] {
        if (running.elapsed() >= qint64(seconds * 1000) && (plotHasData() || running.elapsed() >= qint64(seconds * 1000) + 120000))
            app.quit();
    });
    if (seconds > 0) ending.start();
    const int rc = app.exec();
    feed.stop();
    ending.stop();

    const bool hasData = plotHasData();
    if (parser.isSet(shotOpt) && !tab->grab().save(parser.value(shotOpt))) {
        std::fprintf(stderr, "tab_sandbox: could not write %s\n", qPrintable(parser.value(shotOpt)));
        return 1;
    }
    shell.stop();
    if (rc != 0) return rc;
    if (!hasData) {
        std::fprintf(stderr, "tab_sandbox: the plot received no data\n");
        return 1;
    }
    return 0;
}

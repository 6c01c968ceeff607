// The coincidence tab's two engines on one simulated instrument: the
// instrument's own coincidence engine (hardware samples through the device
// controller) and the tab counting the same kind of signal from the
// controller's tag capture. Input 1 has a partner on input 2 for a quarter
// of its tags, 2.5 ns later; both engines must see the same pair rate
// within its statistical error. Real-time instrument, about 2 s per engine.
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"

#include "controller_bench.hpp"

#include "CoincidenceTab.hpp"

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

using namespace controller_test;
using qarn::zandrel::gui::CoincidenceTab;
using qarn::zandrel::gui::UiCoincidenceConfig;
using qarn::zandrel::gui::UiCoincidenceSample;
using qarn::zandrel::gui::UiTimeTag;

class CoincidenceSim : public QObject {
    Q_OBJECT

private:
    Bench bench;
    std::string simDir;
    std::unique_ptr<qarn::sim::Instrument> instrument;
    std::unique_ptr<qarn::sim::InstrumentSocketServer> server;

    std::unique_ptr<DeviceController> openController()
    {
        auto controller = std::make_unique<DeviceController>();
        zr_device* dev = nullptr;
        if (zr_open(&dev, "ftdi://QT000001", 0) != ZR_OK)
            return nullptr;
        controller->device = std::make_unique<qarn::timing::Device>(dev, true);
        return controller;
    }

private slots:
    void initTestCase()
    {
        std::string pattern = "/tmp/qarn-coinc-sim-XXXXXX";
        QVERIFY(mkdtemp(pattern.data()) != nullptr);
        simDir = pattern;
        qarn::sim::InstrumentConfig c;  // inputs 12, 3, 5 and 2 kHz; the pair 1 -> 2
        c.serial = "QT000001";
        c.packed_sync_events = 50;
        QCOMPARE(c.pairs.size(), std::size_t(1));
        instrument = std::make_unique<qarn::sim::Instrument>(c);
        server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, simDir + "/sim.sock");
        bench.setUp(1, "ftdi.module.0.socket = " + simDir + "/sim.sock\n");
        bench.initCase();
    }
    void cleanupTestCase()
    {
        bench.cleanupCase();
        server.reset();
        instrument.reset();
        bench.tearDown();
        std::error_code ignored;
        std::filesystem::remove_all(simDir, ignored);
    }

    void hardwareAndSoftwareSeeTheSamePairRate()
    {
        constexpr double kGate = 0.1;
        constexpr qint64 kWindowPs = 3333;  // one clock cycle, which the instrument can take

        // The instrument's engine: 20 gates of 0.1 s.
        double hardwarePairs = 0, hardwareSeconds = 0;
        int gates = 0;
        {
            auto controller = openController();
            QVERIFY(controller);
            UiCoincidenceConfig config;
            config.gateSeconds = kGate;
            for (auto& w : config.pairWindowPs)
                w = kWindowPs;
            connect(controller.get(), &DeviceController::coincidenceSample, this,
                    [&](const UiCoincidenceSample& s) {
                        if (gates++ == 0)
                            return;  // the first gate may have begun before the inputs settled
                        hardwarePairs += double(s.pairs.value(0));
                        hardwareSeconds += s.gateSeconds;
                    });
            controller->startCoincidenceMeasurements(config, false, 0.0);
            QTRY_VERIFY_WITH_TIMEOUT(gates >= 21, 30000);
            controller->stopCapture();
            QTRY_VERIFY_WITH_TIMEOUT(!controller->capturing.load(), 20000);
        }

        // The tab counting from the tag stream, same gate and windows.
        CoincidenceTab tab;
        tab.loadConfig({{"acquisitionMode", "software"},
                        {"gateSec", kGate},
                        {"windowNs", kWindowPs / 1000.0},
                        {"pairWindowsNs", QJsonArray{3.333, 3.333, 3.333, 3.333, 3.333, 3.333}}});
        QCOMPARE(tab.pairWindowPs(), QList<qint64>(6, kWindowPs));
        tab.setRunningState(true);
        tab.onStart();
        {
            auto controller = openController();
            QVERIFY(controller);
            connect(controller.get(), &DeviceController::tagsBatch, &tab, &CoincidenceTab::onTagsBatch);
            controller->startCapture(QStringLiteral("external"), 0.0, 65536, 15, 16000000, {});
            QTRY_VERIFY_WITH_TIMEOUT(tab.samples() >= 21, 30000);
            controller->stopCapture();
            QTRY_VERIFY_WITH_TIMEOUT(!controller->capturing.load(), 20000);
        }
        tab.onStop();
        const double softwarePairs = tab.tableText(4, 2).toDouble();
        const double softwareSeconds = tab.elapsed();

        QVERIFY(hardwareSeconds > 1.9 && softwareSeconds > 1.9);
        const double hardwareRate = hardwarePairs / hardwareSeconds;
        const double softwareRate = softwarePairs / softwareSeconds;
        // A quarter of input 1's 12 kHz, plus accidentals well below 1 Hz.
        QVERIFY2(std::abs(hardwareRate - 3000.0) < 300.0, qPrintable(QString::number(hardwareRate)));
        const double sigma = std::sqrt(hardwarePairs / (hardwareSeconds * hardwareSeconds) +
                                       softwarePairs / (softwareSeconds * softwareSeconds));
        qInfo("hardware %.1f Hz over %.1f s, software %.1f Hz over %.1f s, sigma %.1f Hz", hardwareRate,
              hardwareSeconds, softwareRate, softwareSeconds, sigma);
        QVERIFY2(std::abs(hardwareRate - softwareRate) < 5.0 * sigma,
                 qPrintable(QStringLiteral("hardware %1 Hz, software %2 Hz, sigma %3 Hz")
                                .arg(hardwareRate)
                                .arg(softwareRate)
                                .arg(sigma)));
    }
};

QTEST_MAIN(CoincidenceSim)
#include "test_coincidence_sim.moc"

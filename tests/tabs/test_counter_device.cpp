// The counter tab in the program on the simulated instrument (behind the
// stand-in FTDI library beside this test, under its own X display): with
// hardware gates of 0.1 s, every input's mean count matches the simulator's
// rate within statistical error.

#include "controller/controller_bench.hpp"

#include "CounterTab.hpp"
#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "MainWindow.hpp"
#include "shell/main_window_access.hpp"
#include "shell/shell_fixture.hpp"

#include <QAction>
#include <QDoubleSpinBox>
#include <QSignalSpy>
#include <QStackedWidget>

#include <cmath>

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;

namespace {

const QString kPort = QStringLiteral("ftdi://QT000001");

void press(ExperimentTab* tab, const QString& word)
{
    for (QAction* action : tab->findChildren<QAction*>()) {
        if (action->toolTip().startsWith(word) || action->text().startsWith(word)) {
            action->trigger();
            return;
        }
    }
    QFAIL(qPrintable("no action " + word));
}

}  // namespace

class TestCounterDevice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
        bench.setUp(1);
    }
    void cleanupTestCase() { bench.tearDown(); }
    void init()
    {
        qarn::shelltest::clearSettings();
        bench.initCase();
    }
    void cleanup() { bench.cleanupCase(); }

    // The simulator's default inputs: Poisson 12 kHz; Poisson 3 kHz plus a
    // partner for a quarter of input 0's events (6 kHz); periodic 5 kHz;
    // Poisson 2 kHz.
    void hardwareGatesMatchTheSimulatorsRates()
    {
        // Dialogs the program opens on the way (a missing calibration, for
        // one) are answered with Escape.
        qarn::shelltest::ModalDriver driver;
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        DeviceController* c = Access::controller(w);
        QSignalSpy opened(c, &DeviceController::opened);
        w.openStartupPort(kPort);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!c->calibrating.load(), 20000);
        Access::pageStack(w)->setCurrentWidget(Access::workspace(w));

        CounterTab* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<CounterTab*>(w.currentExperiment())) != nullptr, 5000);
        QVERIFY(!tab->coincidenceEnabled());
        tab->findChild<QDoubleSpinBox*>(QStringLiteral("integrationSpin"))->setValue(0.1);
        press(tab, QStringLiteral("Play"));
        QVERIFY(tab->isRunning());
        const int gates = 21;
        QTRY_VERIFY_WITH_TIMEOUT(tab->samples() >= quint64(gates), 60000);
        press(tab, QStringLiteral("Stop"));
        QTRY_VERIFY_WITH_TIMEOUT(!c->capturing.load(), 30000);

        const double rates[4] = {12000, 6000, 5000, 2000};
        for (int input = 0; input < 4; ++input) {
            const auto& counts = tab->countsOf(input);
            QVERIFY(counts.size() >= std::size_t(gates));
            // The first gate may have begun before the instrument's counter
            // settled; the next twenty are compared.
            double sum = 0;
            for (int i = 1; i < gates; ++i)
                sum += double(counts[std::size_t(i)]);
            const double mean = sum / (gates - 1);
            const double expected = rates[input] * 0.1;
            // Five standard errors of a Poisson mean (the partners of input 1
            // and the periodic input spread less), and 0.1 % for the clocks.
            const double bound = 5.0 * std::sqrt(expected / (gates - 1)) + expected * 1e-3 + 1.0;
            QVERIFY2(std::fabs(mean - expected) <= bound,
                     qPrintable(QStringLiteral("input %1: mean %2, expected %3 +- %4")
                                    .arg(input + 1)
                                    .arg(mean)
                                    .arg(expected)
                                    .arg(bound)));
        }
    }

private:
    controller_test::Bench bench;
};

QARN_SHELL_TEST_MAIN(TestCounterDevice)
#include "test_counter_device.moc"

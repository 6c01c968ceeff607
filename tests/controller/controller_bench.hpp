#pragma once
// The bench of the device controller's suites.
//
// - Every test case gets a fresh folder that is its HOME, XDG_CONFIG_HOME,
//   TMPDIR and working directory, set in init() before the case reads them.
// - The stand-in FTDI run-time library beside the test program serves the
//   modules the suite lays out in Bench::setUp; cases switch their faults.
// - Serial scans probe only the case's folder ("tty*" links to simulated
//   instruments on pseudo-terminals), never the machine's serial devices.
// - The event recorder logs every controller signal, with its arguments and
//   the time it arrived, through queued connections: a signal emitted on a
//   pool thread is recorded in the order the GUI thread receives it.
// - DeviceControllerTestAccess reaches the controller's test seams.

#include "DeviceController.hpp"

#include "device/Discovery.hpp"
#include "support/pool_threads.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVariant>
#include <QtTest>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qarn::zandrel::gui {

struct DeviceControllerTestAccess {
    static DeviceController::TestSeams& seams(DeviceController& c) { return c.seams; }
    static CaptureTestSeams& captureSeams(DeviceController& c) { return c.captureSeams; }
    template <typename... Args>
    static void captureLoop(DeviceController& c, Args&&... args)
    {
        c.captureLoop(std::forward<Args>(args)...);
    }
    template <typename... Args>
    static void counterLoop(DeviceController& c, Args&&... args)
    {
        c.counterLoop(std::forward<Args>(args)...);
    }
    template <typename... Args>
    static void coincidenceTagLoop(DeviceController& c, Args&&... args)
    {
        c.coincidenceTagLoop(std::forward<Args>(args)...);
    }
    static bool startAcquisition(DeviceController& c, std::function<void()> loop)
    {
        return c.startAcquisitionTask(std::move(loop));
    }
    static void postToGui(DeviceController& c, std::function<void()> job) { c.postToGui(std::move(job)); }
};

}  // namespace qarn::zandrel::gui

namespace controller_test {

using qarn::zandrel::gui::DeviceController;
using qarn::zandrel::gui::DeviceControllerTestAccess;

struct RecordedEvent {
    QString name;
    QVariantList args;
    qint64 ms = 0;  // arrival, on the recorder's clock
};

class EventRecorder : public QObject {
public:
    explicit EventRecorder(DeviceController* c)
    {
        clock.start();
        hook("discoveryStarted", c, &DeviceController::discoveryStarted);
        hook("devicesDiscovered", c, &DeviceController::devicesDiscovered);
        hook("usbCycleStarted", c, &DeviceController::usbCycleStarted);
        hook("usbCycleFinished", c, &DeviceController::usbCycleFinished);
        hook("opened", c, &DeviceController::opened);
        hook("openFailed", c, &DeviceController::openFailed);
        hook("calibrationLoaded", c, &DeviceController::calibrationLoaded);
        hook("calibrationMissing", c, &DeviceController::calibrationMissing);
        hook("calibrationRestoreFailed", c, &DeviceController::calibrationRestoreFailed);
        hook("closed", c, &DeviceController::closed);
        hook("calibrationStarted", c, &DeviceController::calibrationStarted);
        hook("calibrationProgress", c, &DeviceController::calibrationProgress);
        hook("calibrationUploadStarted", c, &DeviceController::calibrationUploadStarted);
        hook("calibrationUploadProgress", c, &DeviceController::calibrationUploadProgress);
        hook("calibrationUploadFinished", c, &DeviceController::calibrationUploadFinished);
        hook("calibrationFinished", c, &DeviceController::calibrationFinished);
        hook("clockStatusChanged", c, &DeviceController::clockStatusChanged);
        hook("tagsBatch", c, &DeviceController::tagsBatch);
        hook("counterSample", c, &DeviceController::counterSample);
        hook("coincidenceSample", c, &DeviceController::coincidenceSample);
        hook("captureStopped", c, &DeviceController::captureStopped);
        hook("captureError", c, &DeviceController::captureError);
        hook("relaySilent", c, &DeviceController::relaySilent);
        hook("deviceDisconnected", c, &DeviceController::deviceDisconnected);
    }

    int count(const QString& name) const { return static_cast<int>(named(name).size()); }
    QList<RecordedEvent> named(const QString& name) const
    {
        QList<RecordedEvent> out;
        for (const auto& e : events)
            if (e.name == name)
                out.push_back(e);
        return out;
    }
    QStringList names() const
    {
        QStringList out;
        for (const auto& e : events)
            out << e.name;
        return out;
    }
    // Marks a point of the test in the log (e.g. where a stop was asked for).
    // The signals reach the log through queued calls, so the mark is queued
    // too: it lands behind every signal emitted before it and ahead of every
    // one emitted after.
    void mark(const QString& name)
    {
        QMetaObject::invokeMethod(
            this, [this, name] { events.push_back({name, {}, clock.elapsed()}); }, Qt::QueuedConnection);
    }

    QList<RecordedEvent> events;
    QElapsedTimer clock;

private:
    template <typename... Args>
    void hook(const char* name, DeviceController* c, void (DeviceController::*signal)(Args...))
    {
        connect(
            c, signal, this,
            [this, name](std::remove_cvref_t<Args>... args) {
                events.push_back({QString::fromLatin1(name), QVariantList{QVariant::fromValue(args)...},
                                  clock.elapsed()});
            },
            Qt::QueuedConnection);
    }
};

// The program-wide part of the bench: the stand-in's modules and the pool
// size the suites run with. The stand-in makes its modules, their names and
// their instruments once, at its first call; afterwards only their fault
// switches follow the configuration file (`unplugged` hides a module). Its
// run-time folder keeps the modules' EEPROM images; each case starts from
// fresh images.
class Bench {
public:
    // Ends the shared pool's threads (see support/pool_threads.hpp).
    static void endPoolThreads() { qarn::test::endPoolThreads(); }

    // `layout` holds the module lines ("ftdi.module.0.serial = FT1").
    void setUp(int modules = 1, const std::string& layout = "")
    {
        std::string pattern = "/tmp/qarn-controller-XXXXXX";
        QVERIFY(mkdtemp(pattern.data()) != nullptr);
        root = pattern;
        moduleCount = modules;
        moduleLayout = layout;
        std::filesystem::create_directories(root + "/run");
        QVERIFY(qputenv("QARN_SIM_CONFIG", QByteArray::fromStdString(root + "/sim.conf")));
        setFaults("");
        QThreadPool::globalInstance()->setMaxThreadCount(2);
    }
    void tearDown()
    {
        endPoolThreads();
        std::error_code ignored;
        std::filesystem::current_path("/", ignored);
        std::filesystem::remove_all(root, ignored);
    }

    // A fresh folder for one case: HOME, XDG_CONFIG_HOME, TMPDIR, working
    // directory and the serial scan's glob; no fault switch set; fresh
    // EEPROM images.
    void initCase()
    {
        static int cases = 0;
        dir = root + "/case" + std::to_string(++cases);
        std::filesystem::create_directories(dir + "/config");
        // Through Qt's environment lock: QtTest's watchdog thread reads the
        // environment at each test function, and a bare setenv may move the
        // environment under its reader.
        QVERIFY(qputenv("HOME", QByteArray::fromStdString(dir)));
        QVERIFY(qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir + "/config")));
        QVERIFY(qputenv("TMPDIR", QByteArray::fromStdString(dir)));
        std::filesystem::current_path(dir);
        qarn::timing::set_serial_port_patterns({{dir + "/tty*", false}});
        setFaults("");
        for (const auto& f : std::filesystem::directory_iterator(root + "/run"))
            if (f.path().extension() == ".eeprom")
                std::filesystem::remove(f.path());
    }
    void cleanupCase()
    {
        qarn::timing::reset_serial_port_patterns();
        std::filesystem::current_path(root);
    }

    // Fault switches of the stand-in ("ftdi.module.0.fault.cycle_error = 4"),
    // replacing the previous ones.
    void setFaults(const std::string& faults)
    {
        const std::string temp = root + "/sim.conf.new";
        {
            std::ofstream f(temp, std::ios::trunc);
            f << "ftdi.runtime_dir = " << root << "/run\n"
              << "ftdi.modules = " << moduleCount << "\n"
              << moduleLayout << faults;
        }
        std::filesystem::rename(temp, root + "/sim.conf");
    }

    // Fault lines that leave only the modules of `mask` (bit i: module i)
    // listed and openable.
    std::string onlyModules(unsigned mask) const
    {
        std::string out;
        for (int i = 0; i < moduleCount; ++i)
            if (!(mask & (1u << i)))
                out += "ftdi.module." + std::to_string(i) + ".fault.unplugged = 1\n";
        return out;
    }

    std::string root;
    std::string dir;
    int moduleCount = 1;
    std::string moduleLayout;
};

}  // namespace controller_test

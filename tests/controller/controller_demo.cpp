// A headless driver of the device controller, for trying it on the
// simulated instrument or a real one without the desktop program:
//
//   controller_demo list   the client layer's scan, one "port  identity" line
//                          per entry
//   controller_demo scan   a scan through the controller: its entries' labels
//                          and ports, then its message
//   controller_demo open PORT
//                          opens the instrument through the controller and
//                          prints its identity and whether a saved
//                          calibration was found for it
//   controller_demo capture --seconds N [--record DIR] [--share]
//                          opens the first instrument, captures its inputs
//                          for N seconds from the first tags on (a busy
//                          machine's slow start is not counted as capture
//                          time; none within a minute ends the capture)
//                          with the main window's arguments
//                          (display budget off, so every tag is counted),
//                          recording into DIR when given; prints tags/s,
//                          dropped and the recording's path. --share starts
//                          the relay server on ports the system picks and
//                          prints them first ("nc localhost <status port>"
//                          then shows its line every second)
//
// Exit codes: 0 done, 1 the scan, open or capture failed, 2 usage.
#include "DeviceController.hpp"
#include "support/pool_threads.hpp"

#include <qarn/timing/device_discovery.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>

using qarn::zandrel::gui::DeviceController;
using qarn::zandrel::gui::UiDiscoveredDevice;
using qarn::zandrel::gui::UiTimeTag;
using qarn::zandrel::gui::UiTimeTagRecordingConfig;

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: controller_demo list | scan | open PORT | capture --seconds N [--record DIR] [--share]\n");
    return 2;
}

int list()
{
    try {
        for (const auto& entry : qarn::timing::Device::discover())
            std::printf("%s  %s\n", entry.port.c_str(), entry.identity.id.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "controller_demo: %s\n", e.what());
        return 1;
    }
}

int scan(QCoreApplication& app)
{
    DeviceController controller;
    int result = 1;
    QObject::connect(&controller, &DeviceController::devicesDiscovered, &app,
                     [&](const QList<UiDiscoveredDevice>& devices, const QString& message) {
                         for (const auto& d : devices)
                             std::printf("%s  (%s)\n", qPrintable(d.label), qPrintable(d.port));
                         std::printf("%s\n", qPrintable(message));
                         std::fflush(stdout);
                         result = 0;
                         app.quit();
                     });
    QTimer::singleShot(0, &controller, &DeviceController::discoverDevices);
    app.exec();
    return result;
}

int open(QCoreApplication& app, const QString& port)
{
    DeviceController controller;
    int result = 1;
    QObject::connect(&controller, &DeviceController::opened, &app, [](const QString& identity) {
        std::printf("Opened %s\n", qPrintable(identity));
    });
    QObject::connect(&controller, &DeviceController::openFailed, &app, [&](const QString& message) {
        std::fprintf(stderr, "controller_demo: %s\n", qPrintable(message));
        app.quit();
    });
    const auto done = [&](const char* text, const QString& serial) {
        std::printf(text, qPrintable(serial));
        std::fflush(stdout);
        result = 0;
        app.quit();
    };
    QObject::connect(&controller, &DeviceController::calibrationLoaded, &app,
                     [&](const QString& serial) { done("Saved calibration of %s loaded.\n", serial); });
    QObject::connect(&controller, &DeviceController::calibrationMissing, &app,
                     [&](const QString& serial) { done("No saved calibration for %s.\n", serial); });
    QObject::connect(&controller, &DeviceController::calibrationRestoreFailed, &app,
                     [&](const QString& serial, const QString& message) {
                         std::printf("Saved calibration of %s not restored: %s\n", qPrintable(serial),
                                     qPrintable(message));
                         result = 0;
                         app.quit();
                     });
    QTimer::singleShot(0, &controller, [&] { controller.openPort(port); });
    app.exec();
    return result;
}

int capture(QCoreApplication& app, double seconds, const QString& folder, bool share)
{
    DeviceController controller;
    int result = 1;
    quint64 tags = 0;
    quint64 dropped = 0;
    bool failed = false;
    QElapsedTimer clock;
    UiTimeTagRecordingConfig recording;
    if (!folder.isEmpty())
        recording.path = QDir(folder).absoluteFilePath(
            QStringLiteral("capture_%1.qntime").arg(QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss")));
    QObject::connect(&controller, &DeviceController::openFailed, &app, [&](const QString& message) {
        std::fprintf(stderr, "controller_demo: %s\n", qPrintable(message));
        app.quit();
    });
    QObject::connect(&controller, &DeviceController::opened, &app, [&](const QString& identity) {
        std::printf("Opened %s\n", qPrintable(identity));
        if (share) {
            QString error;
            if (!controller.setRelayServerEnabled(true, 0, 0, &error)) {
                std::fprintf(stderr, "controller_demo: %s\n", qPrintable(error));
                app.quit();
                return;
            }
            const auto stats = controller.relayServerStats();
            std::printf("Sharing: stream port %u, status port %u\n", unsigned(stats.streamPort),
                        unsigned(stats.statusPort));
        }
        std::fflush(stdout);
        // After the open's own signals: the capture starts on a fresh turn.
        QTimer::singleShot(0, &controller, [&] {
            controller.startCapture("external", 0.0, 65536, 15, 0, recording);
            QTimer::singleShot(60000, &controller, [&] {
                if (!clock.isValid())
                    controller.stopCapture();
            });
        });
    });
    QObject::connect(&controller, &DeviceController::tagsBatch, &app, [&](const QList<UiTimeTag>& batch) {
        if (!clock.isValid()) {
            clock.start();
            QTimer::singleShot(static_cast<int>(seconds * 1000), &controller, [&] { controller.stopCapture(); });
        }
        tags += static_cast<quint64>(batch.size());
    });
    QObject::connect(&controller, &DeviceController::captureError, &app, [&](const QString& message) {
        const auto m = QRegularExpression("overflowed: (\\d+) tags").match(message);
        if (m.hasMatch())
            dropped = std::max<quint64>(dropped, m.captured(1).toULongLong());
        else
            failed = true;
        std::fprintf(stderr, "controller_demo: %s\n", qPrintable(message));
    });
    QObject::connect(&controller, &DeviceController::captureStopped, &app, [&] {
        const double s = clock.isValid() ? clock.elapsed() / 1000.0 : 0.0;
        std::printf("tags/s = %.0f\n", s > 0 ? static_cast<double>(tags) / s : 0.0);
        std::printf("dropped = %llu\n", static_cast<unsigned long long>(dropped));
        if (!recording.path.isEmpty())
            std::printf("Recording: %s\n", qPrintable(recording.path));
        std::fflush(stdout);
        result = failed ? 1 : 0;
        app.quit();
    });
    QTimer::singleShot(0, &controller, [&] { controller.openFirst(); });
    app.exec();
    return result;
}

int run(QCoreApplication& app)
{
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QLatin1String("open"))
        return open(app, args[2]);
    if (args.size() >= 4 && args[1] == QLatin1String("capture") && args[2] == QLatin1String("--seconds")) {
        bool ok = false;
        const double seconds = args[3].toDouble(&ok);
        if (!ok || seconds <= 0)
            return usage();
        QString folder;
        bool share = false;
        for (int i = 4; i < args.size(); ++i) {
            if (args[i] == QLatin1String("--share") && !share)
                share = true;
            else if (args[i] == QLatin1String("--record") && folder.isEmpty() && i + 1 < args.size())
                folder = args[++i];
            else
                return usage();
        }
        return capture(app, seconds, folder, share);
    }
    if (args.size() != 2)
        return usage();
    if (args[1] == QLatin1String("list"))
        return list();
    if (args[1] == QLatin1String("scan"))
        return scan(app);
    return usage();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int result = run(app);
    qarn::test::endPoolThreads();
    return result;
}

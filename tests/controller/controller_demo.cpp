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
//
// Exit codes: 0 done, 1 the scan or open failed, 2 usage.
#include "DeviceController.hpp"

#include <qarn/timing/device_discovery.hpp>

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <exception>

using qarn::zandrel::gui::DeviceController;
using qarn::zandrel::gui::UiDiscoveredDevice;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: controller_demo list | scan | open PORT\n");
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

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QLatin1String("open"))
        return open(app, args[2]);
    if (args.size() != 2)
        return usage();
    if (args[1] == QLatin1String("list"))
        return list();
    if (args[1] == QLatin1String("scan"))
        return scan(app);
    return usage();
}

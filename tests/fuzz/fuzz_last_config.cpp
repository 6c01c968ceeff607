// libFuzzer target: any byte string as "last_config.json", read by the
// program's configuration reader from a file as at start. A refused file
// must come with a reason. For an accepted one every experiment entry of a
// known type becomes its tab (each of the six kinds, offscreen) with the
// entry's "config" and "sharedConfig" loaded, as the start-up does; the
// tabs' entries are then written as the exit writes them, and that file
// must be one the reader takes, holding one entry per tab. Loading the
// written file into new tabs and writing again must give the same bytes:
// a setting that a tab writes is one it restores.
//
// Run with QARN_FUZZ_CONFIG_SEEDS=<folder>, the program writes its seeds
// there instead (a file with one tab of each kind with its defaults, and one
// per kind) and exits.
#include "fuzz_common.hpp"

#include "ConfigFile.hpp"
#include "ExperimentFactory.hpp"
#include "ExperimentTab.hpp"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace configfile = qarn::zandrel::gui::configfile;
using qarn::zandrel::gui::ExperimentTab;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// The tabs keep measurement settings in QSettings. A store that reads and
// writes nothing, cleared before each input, makes every input start from
// the defaults and touches no file.
bool readNothing(QIODevice&, QSettings::SettingsMap&) { return true; }
bool writeNothing(QIODevice&, const QSettings::SettingsMap&) { return true; }

// The tabs the start-up makes from an accepted file's experiments, and the
// bytes the exit writes for them (empty when the writer refuses).
QByteArray loadAndWrite(const QJsonObject& root, int& tabCount) {
    std::vector<std::unique_ptr<ExperimentTab>> tabs;
    for (const QJsonValue& value : root.value(QStringLiteral("experiments")).toArray())
        if (ExperimentTab* tab = configfile::tabFromEntry(value.toObject()))
            tabs.emplace_back(tab);
    QJsonArray experiments;
    for (const auto& tab : tabs)
        experiments.append(configfile::entryOf(*tab));
    tabCount = static_cast<int>(tabs.size());
    QJsonObject out;
    out.insert(QStringLiteral("version"), 1);
    // The window writes its own state here (theme, geometry, current tab);
    // the theme's text is the one it was given.
    const QJsonObject ui = root.value(QStringLiteral("ui")).toObject();
    out.insert(QStringLiteral("ui"), QJsonObject{{QStringLiteral("theme"), ui.value(QStringLiteral("theme")).toString()},
                                                 {QStringLiteral("geometry"), QString()},
                                                 {QStringLiteral("currentTab"), tabCount - 1}});
    out.insert(QStringLiteral("experiments"), experiments);
    return configfile::bytesToWrite(out);
}

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void writeSeeds(const QString& folder) {
    const auto write = [&folder](const QString& name, const QJsonArray& experiments) {
        QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("experiments"), experiments}};
        QFile file(folder + QLatin1Char('/') + name);
        const QByteArray bytes = configfile::bytesToWrite(root);
        check(!bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    };
    QJsonArray all;
    int n = 0;
    for (const QString& type : qarn::zandrel::gui::knownExperimentTypes()) {
        std::unique_ptr<ExperimentTab> tab(qarn::zandrel::gui::makeExperimentTab(type));
        check(tab != nullptr);
        const QJsonObject entry = configfile::entryOf(*tab);
        all.append(entry);
        write(QStringLiteral("kind_%1.json").arg(++n), QJsonArray{entry});
    }
    write(QStringLiteral("all_kinds.json"), all);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string home = fuzz::scratch_path("home");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    static int argc = 1;
    static char name[] = "fuzz_last_config";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QARN"));
    QCoreApplication::setApplicationName(QStringLiteral("Qarn Timing fuzz"));
    QSettings::setDefaultFormat(QSettings::registerFormat(QStringLiteral("none"), readNothing, writeNothing));
    if (const char* seeds = std::getenv("QARN_FUZZ_CONFIG_SEEDS")) {
        writeSeeds(QString::fromLocal8Bit(seeds));
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QSettings().clear();
    const QString path = QString::fromStdString(fuzz::write_input(data, size));

    QJsonObject root;
    QString why;
    if (!configfile::read(path, root, &why)) {
        check(!why.isEmpty());
        return 0;
    }
    int tabs = 0;
    const QByteArray written = loadAndWrite(root, tabs);
    check(!written.isEmpty());
    QJsonObject again;
    check(configfile::parse(written, again, nullptr));
    check(again.value(QStringLiteral("experiments")).toArray().size() == tabs);

    QSettings().clear();
    int tabsAgain = 0;
    check(loadAndWrite(again, tabsAgain) == written);
    check(tabsAgain == tabs);
    settle();
    return 0;
}

// Device scans and USB port cycles through the controller, on the stand-in
// FTDI modules and on simulated instruments behind pseudo-terminals, and the
// client layer's Device::discover under them. Entries the library never
// lists (no identity, an id alone, a port in capitals) and failing scans come
// through the controller's scan seam or the client layer's call table.
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "pty_front_end.hpp"

#include "controller_bench.hpp"

#include <qarn/timing/device_discovery.hpp>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

using namespace controller_test;
using namespace std::chrono_literals;
using qarn::timing::DiscoveredDevice;
using qarn::timing::Identity;
using qarn::zandrel::gui::UiDiscoveredDevice;

namespace {

// The client layer's call table over a fixed list of three entries.
namespace fake {
int listToken = 0;
int freed = 0;
zr_identity identities[3];

zr_status discoverOk(zr_discovery** out)
{
    *out = reinterpret_cast<zr_discovery*>(&listToken);
    return ZR_OK;
}
zr_status discoverFails(zr_discovery** out)
{
    *out = nullptr;
    return ZR_IO_ERROR;
}
size_t count(const zr_discovery*) { return 3; }
const char* port(const zr_discovery*, size_t i) { return i == 0 ? nullptr : i == 1 ? "ftdi://B" : "/dev/ttyC"; }
const zr_identity* identity(const zr_discovery*, size_t i) { return i == 1 ? nullptr : &identities[i]; }
void free(zr_discovery*) { ++freed; }
}  // namespace fake

zr_identity cIdentity(const char* mfg, const char* cls, const char* serial, const char* id)
{
    zr_identity out{};
    std::snprintf(out.mfg, sizeof out.mfg, "%s", mfg);
    std::snprintf(out.device_class, sizeof out.device_class, "%s", cls);
    std::snprintf(out.serial, sizeof out.serial, "%s", serial);
    std::snprintf(out.id, sizeof out.id, "%s", id);
    return out;
}

struct Entry {
    QString port, identity, label;
};

QList<Entry> entriesOf(const RecordedEvent& e)
{
    QList<Entry> out;
    for (const UiDiscoveredDevice& d : e.args.value(0).value<QList<UiDiscoveredDevice>>())
        out.push_back({d.port, d.identity, d.label});
    return out;
}

QString describe(const QList<Entry>& list)
{
    QStringList parts;
    for (const auto& e : list)
        parts << QString("[%1|%2|%3]").arg(e.port, e.identity, e.label);
    return parts.join(' ');
}

// A simulated instrument on a pseudo-terminal, linked into the scanned folder.
struct PtyInstrument {
    explicit PtyInstrument(const std::string& link) : model(qarn::sim::InstrumentConfig{}), pty(model, link) {}
    qarn::sim::Instrument model;
    qarn::sim::PtyFrontEnd pty;
};

// The probe of a serial port waits 250 ms for each reply. A simulated
// instrument in a starved process (ThreadSanitizer, a loaded machine) now
// and then answers after that, and the scan then rightly leaves its port
// out: that says nothing about the scan. So a scan that left out the
// instrument after it received the probe's frames runs once more, and the
// second scan counts; a port the scan never probed still fails the test.
class ProbeMark {
public:
    explicit ProbeMark(const PtyInstrument& instrument)
        : model_(instrument.model), frames_(instrument.model.stats().frames_received)
    {
    }
    // Whether the instrument received a frame since. Its serial front end,
    // starved too, may still hold the probe's frame when the scan ends: a
    // port left out is given time for it to arrive (a port never probed
    // waits the whole 5 s, and fails then).
    bool probed() const
    {
        const auto giveUp = std::chrono::steady_clock::now() + 5s;
        while (model_.stats().frames_received == frames_) {
            if (std::chrono::steady_clock::now() >= giveUp)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

private:
    const qarn::sim::Instrument& model_;
    uint64_t frames_;
};

void noteLateAnswer() { std::printf("  (the serial instrument answered the probe after its wait: once more)\n"); }

// `scan()`, once more when `lists(result)` is false after `instrument`
// answered late.
template <typename Scan, typename Lists>
auto scanOnceMoreIfLate(const PtyInstrument& instrument, Scan scan, Lists lists)
{
    const ProbeMark mark(instrument);
    auto result = scan();
    if (!lists(result) && mark.probed()) {
        noteLateAnswer();
        result = scan();
    }
    return result;
}

}  // namespace

class ControllerDiscovery : public QObject {
    Q_OBJECT

private slots:
    // FT1 is set up for FIFO operation, FT2's EEPROM still says UART.
    void initTestCase()
    {
        bench.setUp(3, "ftdi.module.0.serial = FT1\nftdi.module.1.serial = FT2\nftdi.module.1.eeprom = uart\n"
                       "ftdi.module.2.serial = FT3\n");
    }
    void cleanupTestCase() { bench.tearDown(); }
    void init() { bench.initCase(); }
    void cleanup() { bench.cleanupCase(); }

    void deviceDiscoverKeepsTheLibraryOrder()
    {
        PtyInstrument serial(bench.dir + "/tty0");
        const std::string port = bench.dir + "/tty0";
        const std::vector<DiscoveredDevice> entries = scanOnceMoreIfLate(
            serial, [] { return qarn::timing::Device::discover(); },
            [&](const std::vector<DiscoveredDevice>& found) {
                return std::any_of(found.begin(), found.end(),
                                   [&](const DiscoveredDevice& d) { return d.port == port; });
            });
        using List = std::unique_ptr<zr_discovery, void (*)(zr_discovery*)>;
        const List list = scanOnceMoreIfLate(
            serial,
            [] {
                zr_discovery* l = nullptr;
                return List(zr_discover(&l) == ZR_OK ? l : nullptr, zr_discover_free);
            },
            [&](const List& found) {
                for (size_t i = 0; i < zr_discover_count(found.get()); ++i) {
                    if (zr_discover_port(found.get(), i) == port)
                        return true;
                }
                return false;
            });
        QVERIFY(list);
        QCOMPARE(entries.size(), zr_discover_count(list.get()));
        QCOMPARE(entries.size(), size_t(4));
        for (size_t i = 0; i < entries.size(); ++i) {
            QCOMPARE(entries[i].port, std::string(zr_discover_port(list.get(), i)));
            QCOMPARE(entries[i].identity, Identity::from_c(*zr_discover_identity(list.get(), i)));
        }
        QCOMPARE(entries[0].port, std::string("ftdi://FT1"));
        QCOMPARE(entries[3].port, bench.dir + "/tty0");
        QCOMPARE(entries[3].identity.id, std::string("QARN-TDC-SIM00001"));
    }

    void deviceDiscoverThroughItsCallTable()
    {
        namespace d = qarn::timing::detail;
        fake::identities[0] = cIdentity("QARN", "TDC", "A", "QARN-TDC-A");
        fake::identities[2] = cIdentity("QARN", "TDC", "C", "QARN-TDC-C");
        fake::freed = 0;
        d::DiscoveryCalls calls{&fake::discoverOk, &fake::count, &fake::port, &fake::identity, &fake::free};
        const auto entries = d::discover_with(calls);
        QCOMPARE(entries.size(), size_t(3));
        QCOMPARE(entries[0].port, std::string());  // null port: empty text
        QCOMPARE(entries[0].identity.serial, std::string("A"));
        QCOMPARE(entries[1].port, std::string("ftdi://B"));
        QCOMPARE(entries[1].identity, Identity{});  // null identity: four empty texts
        QCOMPARE(entries[2].identity.id, std::string("QARN-TDC-C"));
        QCOMPARE(fake::freed, 1);

        calls.discover = &fake::discoverFails;
        try {
            d::discover_with(calls);
            QFAIL("a failing scan must throw");
        } catch (const qarn::timing::Error& e) {
            QCOMPARE(QString(e.what()), QString("discover: i/o error"));
            QCOMPARE(e.status, ZR_IO_ERROR);
        }
        QCOMPARE(fake::freed, 1);
    }

    void scanLabelsAndMessages()
    {
        using Seam = std::function<std::vector<DiscoveredDevice>()>;
        const auto listed = [](std::vector<DiscoveredDevice> list) -> Seam { return [list] { return list; }; };
        const struct Row {
            const char* name;
            unsigned modules;       // stand-in modules listed (bit i: module i)
            bool serialInstrument;  // a pty instrument in the scanned folder
            Seam seam;              // replaces the library's scan
            QList<Entry> expected;  // "@" in a port stands for the case folder
            QString message;
        } rows[] = {
            {"full identity", 1, false, {},
             {{"ftdi://FT1", "QARN-TDC-FT1", "QARN TDC  FT1"}}, "Found 1 customer USB device(s)."},
            {"EEPROM summary first", 2, false, {},
             {{"ftdi://FT2", "QARN-TDC-FT2", "QARN TDC  FT2"}},
             "Configured FT2 for High Speed USB. USB was cycled; rescanning. Found 1 customer USB device(s)."},
            {"serial-port instruments only", 0, true, {},
             {{"@/tty0", "QARN-TDC-SIM00001", "QARN TDC  SIM00001"}}, "No customer USB device was detected."},
            {"empty identity", 1, false, listed({{"/dev/ttyX", {}}}),
             {{"/dev/ttyX", "", "QARN timing"}}, "No customer USB device was detected."},
            {"id only", 1, false, listed({{"ftdi://X", {"", "", "", " ID-ONLY "}}}),
             {{"ftdi://X", "ID-ONLY", "ID-ONLY"}}, "Found 1 customer USB device(s)."},
            {"one name part", 1, false, listed({{"/dev/ttyY", {"QARN ", "", " S1", "QARN--S1"}}}),
             {{"/dev/ttyY", "QARN--S1", "QARN  S1"}}, "No customer USB device was detected."},
            {"port in capitals", 1, false,
             listed({{"FTDI://AB", {"QARN", "TDC", "AB", "QARN-TDC-AB"}}, {"ftdi://CD", {}}}),
             {{"FTDI://AB", "QARN-TDC-AB", "QARN TDC  AB"}, {"ftdi://CD", "", "QARN timing"}},
             "Found 2 customer USB device(s)."},
            {"scan throws", 1, false,
             [] () -> std::vector<DiscoveredDevice> { throw qarn::timing::Error("discover: i/o error", ZR_IO_ERROR); },
             {}, "discover: i/o error"},
        };
        for (const Row& row : rows) {
            for (bool firstRun = true;; firstRun = false) {
                bench.cleanupCase();
                bench.initCase();
                bench.setFaults(bench.onlyModules(row.modules));
                std::unique_ptr<PtyInstrument> serial;
                if (row.serialInstrument)
                    serial = std::make_unique<PtyInstrument>(bench.dir + "/tty0");
                std::optional<ProbeMark> mark;
                if (serial)
                    mark.emplace(*serial);
                DeviceController c;
                DeviceControllerTestAccess::seams(c).discover = row.seam;
                EventRecorder rec(&c);
                c.discoverDevices();
                QTRY_COMPARE_WITH_TIMEOUT(rec.count("devicesDiscovered"), 1, 10000);
                const RecordedEvent result = rec.named("devicesDiscovered").first();
                QList<Entry> expected = row.expected;
                for (auto& e : expected)
                    e.port.replace("@", QString::fromStdString(bench.dir));
                // A serial instrument that answered the probe late: the row once more.
                if (firstRun && mark && describe(entriesOf(result)) != describe(expected) && mark->probed()) {
                    noteLateAnswer();
                    continue;
                }
                QVERIFY2(describe(entriesOf(result)) == describe(expected),
                         qPrintable(QString("%1: %2").arg(row.name, describe(entriesOf(result)))));
                QVERIFY2(result.args.value(1).toString() == row.message,
                         qPrintable(QString("%1: %2").arg(row.name, result.args.value(1).toString())));
                QCOMPARE(rec.names(), (QStringList{"discoveryStarted", "devicesDiscovered"}));
                QVERIFY(!c.scanning);
                break;
            }
        }
    }

    void refreshTwiceScansOnceMoreAfterTheFirstEnds()
    {
        DeviceController c;
        std::atomic<int> scans{0};
        auto& seams = DeviceControllerTestAccess::seams(c);
        seams.eepromSetup = [] { return std::string(); };
        seams.discover = [&scans] {
            ++scans;
            return std::vector<DiscoveredDevice>{};
        };
        EventRecorder rec(&c);
        c.discoverDevices();
        c.discoverDevices();
        QVERIFY(c.rescanPending);
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("devicesDiscovered"), 2, 10000);
        const qint64 gap = rec.named("discoveryStarted")[1].ms - rec.named("devicesDiscovered")[0].ms;
        QVERIFY2(gap >= 245, qPrintable(QString::number(gap)));
        QCOMPARE(rec.names(), (QStringList{"discoveryStarted", "devicesDiscovered", "discoveryStarted",
                                           "devicesDiscovered"}));
        QTest::qWait(400);  // room for a third scan that must not come
        QCOMPARE(scans.load(), 2);
        QCOMPARE(rec.events.size(), 4);
    }

    void successfulCycleRescansWithoutEepromSetup()
    {
        bench.setFaults(bench.onlyModules(1));
        DeviceController c;
        std::atomic<int> setups{0};
        DeviceControllerTestAccess::seams(c).eepromSetup = [&setups] {
            ++setups;
            return std::string();
        };
        EventRecorder rec(&c);
        c.cycleUsbDevice("  ftdi://FT1 ");
        QVERIFY(c.usbCycling);
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("devicesDiscovered"), 1, 10000);
        QCOMPARE(rec.names(), (QStringList{"usbCycleStarted", "usbCycleFinished", "discoveryStarted",
                                           "devicesDiscovered"}));
        const RecordedEvent finished = rec.named("usbCycleFinished").first();
        QCOMPARE(finished.args[0].toBool(), true);
        QVERIFY(!finished.args[1].toString().isEmpty());
        const qint64 gap = rec.named("discoveryStarted")[0].ms - finished.ms;
        QVERIFY2(gap >= 1495, qPrintable(QString::number(gap)));
        QCOMPARE(setups.load(), 0);
        QVERIFY(!c.skipEepromSetup);

        c.discoverDevices();
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("devicesDiscovered"), 2, 10000);
        QCOMPARE(setups.load(), 1);
    }

    void cycleRefusals()
    {
        bench.setFaults(bench.onlyModules(1));
        const struct {
            const char* name;
            std::function<void(DeviceController&)> before;
            QString port;
            QString text;
        } rows[] = {
            {"cycle running", [](DeviceController& c) { c.cycleUsbDevice("ftdi://FT1"); }, "ftdi://FT1",
             "A USB reset is already in progress."},
            {"scan running", [](DeviceController& c) { c.discoverDevices(); }, "ftdi://FT1",
             "Wait for the current device scan to finish before resetting USB."},
            {"device open",
             [](DeviceController& c) { c.device = std::make_unique<qarn::timing::Device>(); }, "ftdi://FT1",
             "Close the current device before resetting a USB interface."},
            {"no port", [](DeviceController&) {}, " \t ", "Select a customer USB device first."},
        };
        for (const auto& row : rows) {
            DeviceController c;
            DeviceControllerTestAccess::seams(c).eepromSetup = [] { return std::string(); };
            row.before(c);
            EventRecorder rec(&c);
            c.cycleUsbDevice(row.port);
            QTRY_VERIFY2(rec.count("usbCycleFinished") >= 1, row.name);
            const RecordedEvent refusal = rec.named("usbCycleFinished").first();
            QVERIFY2(!refusal.args[0].toBool(), row.name);
            QVERIFY2(refusal.args[1].toString() == row.text, row.name);
            QVERIFY2(rec.names().first() == "usbCycleFinished", row.name);
            QVERIFY2(rec.count("usbCycleStarted") == 0, row.name);
            if (QString(row.name) == "scan running") {
                // The refused cycle left a rescan behind the running scan.
                QTRY_COMPARE(rec.count("devicesDiscovered"), 2);
            }
            // Let every task of the case end before the next case.
            QTRY_VERIFY(!c.usbCycling && !c.scanning);
            c.device.reset();
        }
    }

    void failedCycleRescansAfter250msWhenAsked()
    {
        bench.setFaults(bench.onlyModules(1) + "ftdi.module.0.fault.cycle_error = 4\n");
        DeviceController c;
        DeviceControllerTestAccess::seams(c).eepromSetup = [] { return std::string(); };
        EventRecorder rec(&c);
        c.cycleUsbDevice("ftdi://FT1");
        c.discoverDevices();  // during the cycle: remembered
        QVERIFY(c.rescanPending);
        QTRY_COMPARE_WITH_TIMEOUT(rec.count("devicesDiscovered"), 1, 10000);
        QCOMPARE(rec.names(), (QStringList{"usbCycleStarted", "usbCycleFinished", "discoveryStarted",
                                           "devicesDiscovered"}));
        const RecordedEvent finished = rec.named("usbCycleFinished").first();
        QCOMPARE(finished.args[0].toBool(), false);
        QVERIFY(!finished.args[1].toString().isEmpty());
        const qint64 gap = rec.named("discoveryStarted")[0].ms - finished.ms;
        QVERIFY2(gap >= 245 && gap < 1400, qPrintable(QString::number(gap)));
        QVERIFY(!c.rescanPending);
    }

private:
    Bench bench;
};

QTEST_GUILESS_MAIN(ControllerDiscovery)
#include "test_controller_discovery.moc"

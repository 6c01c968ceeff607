#pragma once
// The two instruments of the controller's capture and measurement suites,
// served in the test process behind the controller bench's stand-in FTDI
// library: module 0 "QT000001" a plain instrument, module 1 "QT000002" a
// busy one (Poisson inputs on a manual clock that a Pacer moves). A suite
// inherits the members and calls setUpInstruments / tearDownInstruments
// from initTestCase / cleanupTestCase.

#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"

#include "capture_support.hpp"
#include "controller_bench.hpp"

#include <QtTest>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace capture_test {

struct PlainAndBusy {
    std::string simDir;
    std::unique_ptr<qarn::sim::Instrument> plain, busy;
    std::unique_ptr<qarn::sim::InstrumentSocketServer> plainServer, busyServer;
    std::unique_ptr<Pacer> pacer;

    // `stem`: the folder of the sockets, "/tmp/<stem>-XXXXXX". Each busy
    // input fires at `busyRateHz`; both instruments re-sync packed-delta
    // streams every `plainSyncEvents` / 50 events. `plainOwnThread`: the
    // plain instrument runs on its own thread, as a real one runs beside
    // the host, so that its catching up never holds the host's reads (on a
    // starved machine it can hold one past a measurement's read wait).
    void setUpInstruments(controller_test::Bench& bench, const std::string& stem, double busyRateHz,
                          uint32_t plainSyncEvents, bool plainOwnThread = false)
    {
        std::string pattern = "/tmp/" + stem + "-XXXXXX";
        QVERIFY(mkdtemp(pattern.data()) != nullptr);
        simDir = pattern;
        qarn::sim::InstrumentConfig p;
        p.serial = "QT000001";
        p.packed_sync_events = plainSyncEvents;
        p.model_thread = plainOwnThread;
        qarn::sim::InstrumentConfig b;
        b.serial = "QT000002";
        b.manual_clock = true;
        b.pairs.clear();
        for (auto& s : b.inputs)
            s = {qarn::sim::SourceConfig::Kind::poisson, busyRateHz, 0, 0};
        b.packed_sync_events = 50;
        plain = std::make_unique<qarn::sim::Instrument>(p);
        busy = std::make_unique<qarn::sim::Instrument>(b);
        plainServer = std::make_unique<qarn::sim::InstrumentSocketServer>(*plain, simDir + "/plain.sock");
        busyServer = std::make_unique<qarn::sim::InstrumentSocketServer>(*busy, simDir + "/busy.sock");
        pacer = std::make_unique<Pacer>(*busy);
        bench.setUp(2, "ftdi.module.0.socket = " + simDir + "/plain.sock\nftdi.module.1.socket = " + simDir +
                           "/busy.sock\n");
    }

    void tearDownInstruments(controller_test::Bench& bench)
    {
        pacer.reset();
        plainServer.reset();
        busyServer.reset();
        plain.reset();
        busy.reset();
        bench.tearDown();
        std::error_code ignored;
        std::filesystem::remove_all(simDir, ignored);
    }
};

}  // namespace capture_test

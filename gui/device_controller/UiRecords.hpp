#pragma once
// Value records that the device controller exchanges with the program's
// windows and tabs. They carry no behaviour beyond copying; records that
// travel through queued signals are registered meta-types (the controller's
// constructor registers them).

#include <QList>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <string>

namespace qarn::zandrel::gui {

// One scan entry as the windows see it.
struct UiDiscoveredDevice {
    QString port;      // "ftdi://<FTDI serial>" or a serial device path
    QString identity;  // id-mfg-class-serial, trimmed; empty when unknown
    QString label;     // display text
};

// Reference-clock state reported with clockStatusChanged. Sources use the
// codes of qarn::timing::ReferenceClockSource (0 auto, 1 internal,
// 2 external); signal those of ReferenceSignal (0 10 MHz, 1 1 PPS).
struct UiClockStatus {
    bool deviceOpen = false;
    bool clockControlAvailable = false;
    quint32 requested = 0;
    quint32 active = 0;
    quint32 signal = 0;
    bool externalPresent = false;
    bool externalLocked = false;
    bool ppsPresent = false;
    bool fallback = false;
    bool missingWarning = false;
    quint32 raw = 0;
    QString message;  // why clock control is unavailable; empty otherwise
};

// One row of calibration statistics: one per pass (delay line) and input.
struct UiCalChannelStat {
    qint32 channel = 0;
    qint32 tdl = 0;
    quint64 samples = 0;
    quint64 codesPopulated = 0;
    double residualRmsPs = 0.0;
    bool calibrated = false;
    // Expected RMS error per code from the sample count (ps); the check
    // passes only when the table is calibrated and this is at most
    // residualRmsPs.
    double codeErrorRmsPs = 0.0;
    bool checkPassed = false;
};

// One hardware counter gate; counts[0] is input 0 (shown as input 1).
struct UiCounterSample {
    QList<quint64> counts;
    quint64 total = 0;
    quint32 periodCycles = 0;  // 300 MHz cycles as reported; 0 = not reported
    double gateSeconds = 0.0;
};

// One coincidence gate. Pairs in the order 0-1, 0-2, 0-3, 1-2, 1-3, 2-3;
// triples 0-1-2, 0-1-3, 0-2-3, 1-2-3.
struct UiCoincidenceSample {
    QList<quint64> singles;
    QList<quint64> pairs;
    QList<quint64> triples;
    quint64 quadruple = 0;
    quint64 total = 0;
    quint32 periodCycles = 0;
    quint32 windowCycles = 0;
    double gateSeconds = 0.0;
};

// A coincidence measurement request (windows and offsets in ps).
struct UiCoincidenceConfig {
    double gateSeconds = 0.0;
    qint64 pairWindowPs[6] = {0, 0, 0, 0, 0, 0};
    qint64 offsetPs[4] = {0, 0, 0, 0};
    quint8 channelMask = 15;
};

// One decoded tag: input 0..3 as decoded, time in ps on the capture's base.
// `tagsLeftOutBefore` > 0 marks a hole: that many tags of the stream (any
// input) came between the previous tag handed on and this one and were left
// out (display thinning, display back-pressure, a reader overflow), counted
// up to 2^32 - 1. `streamBreakBefore` marks the first tag after a stream
// break (stream bytes lost in the instrument): the instrument time from the
// tag before it to this one was not measured, and tags of any input are
// missing there in unknown number. Both sit in the padding after `channel`,
// so a tag stays 16 bytes; the constructor keeps `UiTimeTag{channel, timePs}`
// meaning what it says.
struct UiTimeTag {
    quint8 channel = 0;
    bool streamBreakBefore = false;
    quint32 tagsLeftOutBefore = 0;
    qint64 timePs = 0;

    constexpr UiTimeTag() noexcept = default;
    constexpr UiTimeTag(quint8 ch, qint64 t, quint32 leftOutBefore = 0) noexcept
        : channel(ch), tagsLeftOutBefore(leftOutBefore), timePs(t)
    {
    }
};
static_assert(sizeof(UiTimeTag) == 16, "display batches carry many tags");

// The count for `tagsLeftOutBefore`, held at its largest value.
constexpr quint32 saturatedLeftOutCount(quint64 count) noexcept {
    return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<quint32>(count);
}

// What a capture records: an empty path records nothing.
struct UiTimeTagRecordingConfig {
    QString path;                    // full base path of the ".qntime" file
    qint32 rotateSeconds = 0;        // > 0: a new part every so many seconds
    qint32 maximumDurationSeconds = 0;  // > 0: recording ends after so long
    quint64 id = 0;                  // names it in UiRecordingStatus; 0: unnamed
};

// Where a recording stands, reported while it runs (a few times a second)
// and once when it ends or fails.
struct UiRecordingStatus {
    enum State { Running, Ended, Failed };
    quint64 id = 0;       // UiTimeTagRecordingConfig::id
    State state = Running;
    QString path;         // the file written now (the latest part); empty when none was made
    quint64 bytes = 0;    // bytes handed to its files so far, all parts, headers included
    QString message;      // Failed: why, in words for the user
};

struct RelayServerStats {
    bool running = false;
    quint16 streamPort = 0;
    quint16 statusPort = 0;
    quint32 streamClients = 0;
    quint32 statusClients = 0;
    quint64 tagsPublished = 0;
    quint64 bytesPublished = 0;
    quint64 bytesSent = 0;
    quint64 slowClientsDisconnected = 0;
    quint64 ingressOverruns = 0;
    quint64 peersDisplaced = 0;  // peers dropped to make room for a newcomer at a full table
};

struct RelayEndpoint {
    std::string host;  // UTF-8, trimmed, never empty
    quint16 streamPort = 0;
    quint16 statusPort = 0;
};

}  // namespace qarn::zandrel::gui

Q_DECLARE_METATYPE(qarn::zandrel::gui::UiDiscoveredDevice)
Q_DECLARE_METATYPE(qarn::zandrel::gui::UiClockStatus)
Q_DECLARE_METATYPE(qarn::zandrel::gui::UiCalChannelStat)
Q_DECLARE_METATYPE(qarn::zandrel::gui::UiCounterSample)
Q_DECLARE_METATYPE(qarn::zandrel::gui::UiCoincidenceSample)
Q_DECLARE_METATYPE(qarn::zandrel::gui::UiTimeTag)

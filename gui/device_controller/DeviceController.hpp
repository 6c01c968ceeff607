#pragma once
// The desktop program's single path to an instrument or a relay source.
//
// The controller lives in the GUI thread. Every long job (device scan, USB
// port cycle, relay probe, capture or measurement, calibration run or
// upload) runs as a task on Qt's global thread pool, one future per kind of
// job. Tasks hand results back only as jobs queued to the GUI thread through
// the controller's mailbox; a job still queued when the controller is
// destroyed is dropped, never run.
//
// Shared between the GUI thread and the tasks are only the atomics below
// and the recording inbox, which locks itself.
// While `capturing` or `calibrating` is set the GUI thread issues no library
// call on the device. `close` asks the tasks to stop and returns; the device
// is destroyed, and `closed` emitted, once they have ended.

#include "CaptureRecordings.hpp"
#include "CaptureSupport.hpp"
#include "RelayServer.hpp"
#include "StreamTally.hpp"
#include "UiRecords.hpp"

#include <qarn/timing/calibration.hpp>
#include <qarn/timing/discovery.hpp>
#include <qarn/timing/reference_clock.hpp>
#include <qarn/timing/stream_header.hpp>
#include <qarn/timing/types.hpp>

#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qarn::zandrel::gui {

struct DeviceControllerTestAccess;

class DeviceController : public QObject {
    Q_OBJECT

public:
    // Offsets of delay lines 0..4 against line 0, per input (ps).
    using CalibrationOffsets = std::array<std::array<qint32, 5>, 4>;
    // Tables of one calibrated delay line.
    struct PendingCalTdl {
        quint8 tdl = 0;  // delay line 0..4 (a run produces 0..2)
        std::array<qarn::timing::FineLut, 4> luts;  // inputs 0..3
    };

    explicit DeviceController(QObject* parent = nullptr);
    // Closes the source, waiting for its tasks, then waits for a scan and a
    // USB cycle still running; nothing they queued is delivered.
    ~DeviceController() override;

    DeviceController(const DeviceController&) = delete;
    DeviceController& operator=(const DeviceController&) = delete;

    // ---- Discovery and USB port cycling -------------------------------
    void discoverDevices();
    void cycleUsbDevice(const QString& port);

    // ---- Opening and closing ------------------------------------------
    // While a close is under way, an open waits for it and runs once the
    // source has closed (the latest one asked for).
    void openPort(const QString& port);
    void openFirst();
    // GUI thread. Asks every task of the source (capture or measurement,
    // calibration, relay probe) to stop and returns at once. Once they have
    // ended the source is closed (the device destroyed) and `closed`
    // emitted, if one was open; with no task running that happens before
    // it returns. Until then closePending() holds and starts are refused.
    void close();
    bool closePending() const { return closing; }
    // The refusal of a start while a close is under way.
    static QString closePendingText();

    // ---- Reference clock ----------------------------------------------
    UiClockStatus makeClockStatus(const qarn::timing::ReferenceClockStatus& status, bool available,
                                  const QString& message) const;
    void emitClockUnavailable(const QString& message);
    bool trySetReferenceClock(qarn::timing::ReferenceClockSource source, qarn::timing::ReferenceSignal signal);
    bool applyReferenceClockConfig(qarn::timing::ReferenceClockSource source,
                                   qarn::timing::ReferenceSignal signal, QString* error = nullptr);
    void refreshClockStatus();
    // Pool thread, inside capture and measurement tasks; throws when the
    // selected external reference does not lock in time.
    void ensureReferenceClockReadyForMeasurement();

    // ---- Input settings -----------------------------------------------
    bool setThresholds(const std::array<double, 4>& volts, QString* error = nullptr);
    bool setInputDeadTimesNs(const std::array<double, 4>& ns, std::array<double, 4>* applied = nullptr,
                             QString* error = nullptr);
    bool setInputDeadTimeNs(double ns, double* applied = nullptr, QString* error = nullptr);
    bool setTdlMasks(const std::array<quint8, 4>& masks, QString* error = nullptr);
    // Threshold in volts to the DAC code sent for it.
    static quint16 thresholdDacCode(double volts);
    static std::array<quint16, 4> thresholdDacCodes(const std::array<double, 4>& volts);

    // ---- Calibration --------------------------------------------------
    void armCalSource(bool enable, double hz);
    void disarmCalSource();
    // The host table of one input in `pendingCalibration`: the entry whose
    // delay line is `tdlIndex` (the last of several), else the first with
    // the smallest delay line; null when there is none.
    const qarn::timing::FineLut* hostTable(int input) const;
    bool saveCalibrationFile(QString* error = nullptr);
    bool loadCalibrationFile(QString* error = nullptr);
    bool loadCalibrationFileFromPath(const QString& path, QString* error = nullptr);
    qarn::timing::FineCalibration currentCalibration() const;
    QString calibrationFilePath() const;
    void uploadCalibrationFileAsync(const QString& path);
    bool uploadCalibrationViaPublicApi(const QString& path, QString* error = nullptr);

    // ---- Measurements and captures ------------------------------------
    void startCounterMeasurements(double periodSeconds, bool internalSource, double internalRateHz);
    void startCoincidenceMeasurements(const UiCoincidenceConfig& config, bool internalSource,
                                      double internalRateHz);
    void startCoincidenceTagMeasurements(const QString& signalMode, double internalRateHz, int batchTags,
                                         const UiCoincidenceConfig& config);
    void startCapture(const QString& signalMode, double internalRateHz, int batchTags, quint8 channelMask,
                      int maxTagsPerSecond, const UiTimeTagRecordingConfig& recording);
    // Any thread.
    void stopCapture();
    // GUI thread: a recording of the running time-tag capture from now on
    // (a tab joining it), named by `recording.id` in recordingStatus. False
    // when no capture that records runs; then a Failed status saying why is
    // emitted at once.
    bool addRecording(const UiTimeTagRecordingConfig& recording);
    // GUI thread: ends the recording `id` of the running capture (its tab
    // left); its Ended status follows. Harmless when it has ended already.
    void endRecording(quint64 id);
    // The running tabs' tallies: every time-tag capture (instrument or
    // relay) feeds each of them every tag it takes, before the display
    // share is thinned. The main window pins a tab's tally here while the
    // tab consumes the stream.
    StreamTallies tallies;

    // ---- Network relay ------------------------------------------------
    bool setRelayServerEnabled(bool enabled, quint16 streamPort, quint16 statusPort, QString* error = nullptr);
    RelayServerStats relayServerStats() const;
    void openRelay(const QString& host, quint16 streamPort, quint16 statusPort);

    // ---- State (declared order; the main window reads and writes some
    // of these directly, on the GUI thread) ------------------------------
    std::unique_ptr<qarn::timing::Device> device;
    std::optional<RelayEndpoint> relayEndpoint;
    std::unique_ptr<RelayServer> relayServer;
    QString deviceIdentity;
    QString deviceSerial;
    bool calibrationApplied = false;
    bool skipCalibrationOnConnect = false;
    qarn::timing::ReferenceClockSource referenceClockSource = qarn::timing::ReferenceClockSource::internal;
    qarn::timing::ReferenceSignal referenceSignal = qarn::timing::ReferenceSignal::ten_mhz;
    bool clockControlAvailable = true;
    QFuture<void> discoveryFuture;
    QFuture<void> usbCycleFuture;
    QFuture<void> relayProbeFuture;
    QFuture<void> acquisitionFuture;
    QFuture<void> calibrationFuture;
    bool scanning = false;         // GUI thread only
    bool usbCycling = false;       // GUI thread only
    bool rescanPending = false;    // GUI thread only
    bool skipEepromSetup = false;  // GUI thread only
    std::atomic<bool> capturing{false};
    std::atomic<bool> calibrating{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<quint64> captureGeneration{0};
    std::atomic<quint64> relayOpenGeneration{0};
    std::atomic<bool> calCancel{false};
    // The tables held for an apply: restored from the saved file at an
    // open or an upload, or those of the last calibration run that passed.
    std::vector<PendingCalTdl> pendingCalibration;
    // The last calibration run failed (GUI thread): applyCalibration refuses
    // until a run passes or a calibration file is uploaded.
    bool runFailed = false;
    QList<UiCalChannelStat> calStats;
    std::array<double, 4> thresholdsV{0.35, 0.35, 0.35, 0.35};
    std::array<double, 4> deadTimesNs{0.0, 0.0, 0.0, 0.0};
    bool deadTimesApplied = false;
    std::array<quint8, 4> tdlMasks{0x07, 0x07, 0x07, 0x07};
    qint32 tdlOffsetPs[4][5] = {};
    int tdlIndex = 0;
    int streamTransport = 0;  // 0 USB FIFO, 1 UART service
    int streamFormat = 0;     // 0 packed delta, 1 delta32, 2 raw64
    bool uartServiceArmed = false;
    quint8 packedDeltaBits = 16;
    quint16 packedDeltaQuantumPs = 8;

signals:
    void discoveryStarted();
    void devicesDiscovered(const QList<qarn::zandrel::gui::UiDiscoveredDevice>& devices, const QString& message);
    void usbCycleStarted();
    void usbCycleFinished(bool ok, const QString& message);
    void opened(const QString& identity);
    void openFailed(const QString& message);
    void calibrationLoaded(const QString& serial);
    void calibrationMissing(const QString& serial);
    void calibrationRestoreFailed(const QString& serial, const QString& message);
    void closed();
    void calibrationStarted();
    void calibrationProgress(int percent, const QString& phase);
    void calibrationUploadStarted(const QString& path);
    void calibrationUploadProgress(int percent);
    void calibrationUploadFinished(bool ok, const QString& message);
    void calibrationFinished(bool ok, const QString& message);
    void clockStatusChanged(const qarn::zandrel::gui::UiClockStatus& status);
    void tagsBatch(const QList<qarn::zandrel::gui::UiTimeTag>& batch);
    void counterSample(const qarn::zandrel::gui::UiCounterSample& sample);
    void coincidenceSample(const qarn::zandrel::gui::UiCoincidenceSample& sample);
    void captureStopped();
    void captureError(const QString& message);
    // The tag stream broke `breaks` times so far in this capture: stream
    // bytes were lost inside the instrument (its FIFO overflowed) before the
    // computer read them. `lastBreakAfterPs`: the newest instrument time
    // decoded before the latest break (the recording's gap follows it);
    // `skippedBytes`: bytes discarded re-finding the stream after breaks.
    void streamBreaks(quint64 breaks, qint64 lastBreakAfterPs, quint64 skippedBytes);
    // A capture on a relay source has had no bytes from the relay's stream
    // port for `seconds` whole seconds (from a few seconds on, once a
    // second); 0 when data flows again or the capture ends after such a
    // notice. Only for the current capture.
    void relaySilent(int seconds);
    // A capture or measurement failed because the instrument no longer
    // answers (its cable was pulled, its USB module vanished). Emitted on
    // the GUI thread after the controller closed it (`closed` came first),
    // in place of that task's captureError and captureStopped. `message`
    // names the instrument and the library's last error.
    void deviceDisconnected(const QString& message);
    // Where a recording of the capture stands: a few times a second while
    // it runs, then once Ended or Failed (before captureStopped when the
    // capture ends).
    void recordingStatus(const qarn::zandrel::gui::UiRecordingStatus& status);

public slots:
    void runCalibration(std::size_t total_tags = 400000, std::size_t freq_steps = 72,
                        double base_freq_hz = 100000.0);
    void cancelCalibration();
    bool applyCalibration(bool upload, bool store, QString* report = nullptr);
    void uploadSavedCalibration();
    void uploadCalibrationFile(const QString& path);
    QList<qarn::zandrel::gui::UiCalChannelStat> calibrationStats() const;

private:
    friend struct DeviceControllerTestAccess;

    // The kinds of background job; one future each.
    enum class TaskKind { discovery, usbCycle, relayProbe, acquisition, calibration };

    // Replacements of slow or rare steps, set by tests before a task starts
    // (the task reads them on its pool thread). Empty: the real step.
    struct TestSeams {
        std::function<std::vector<qarn::timing::DiscoveredDevice>()> discover;
        std::function<std::string()> eepromSetup;  // returns the summary text
        // Around the end step of capture and calibration tasks (pool thread):
        // before the end is handed back, and after it was handed back but
        // before the task returns.
        std::function<void()> beforeTaskEnd;
        std::function<void()> afterTaskEnd;
        // How long a measurement waits for an external reference to lock
        // (0: the real 2.5 s).
        std::chrono::milliseconds clockLockTimeout{0};
        // Reads a calibration file in place of load_calibration_file, for
        // contents the file format cannot hold.
        std::function<bool(const std::string& path, qarn::timing::FineCalibration& out)> loadCalibration;
        // Runs one pass of a calibration run in place of the device's sweep
        // (same arguments, the device first; may call the real sweep).
        std::function<std::array<qarn::timing::FineLut, 4>(
            qarn::timing::Device& device, qarn::timing::FineCalibrationStats& stats,
            qarn::timing::FineCalibrationCapture& capture, std::uint64_t totalTags, std::uint64_t freqSteps,
            double baseFreqHz, std::uint8_t tdl, const std::function<void(std::uint64_t, std::uint64_t)>& progress)>
            calibrationSweep;
    };

    QFuture<void>& futureOf(TaskKind kind);
    // GUI thread. Runs `body` on the global pool as the task of `kind` and
    // makes its future that kind's future. A previous task of the kind whose
    // flag is already clear can only be at its last step (it handed back its
    // end and posts nothing more): it is waited for, never replaced while it
    // runs. False, nothing started, while a close is under way.
    bool startTask(TaskKind kind, std::function<void()> body);
    // GUI thread: waits for the task of `kind`, if any. A task that the pool
    // has not started yet is not run here: the wait lasts until a pool
    // thread has run it, so its hand-backs stay queued.
    void waitForTask(TaskKind kind);
    // Any thread: runs `job` later on the GUI thread, in order with every
    // other job handed back. Dropped when the controller is destroyed first.
    void postToGui(std::function<void()> job);
    Q_INVOKABLE void runPostedJobs();

    // The acquisition task around a capture or measurement loop: sets
    // `capturing`, clears `stopRequested` and runs `loop` then the end step.
    // The caller has checked its guards. False when nothing was started.
    bool startAcquisitionTask(std::function<void()> loop);
    // Last step of every capture and measurement task (pool thread): hands
    // back the job that clears `capturing` and emits captureStopped(), so a
    // start refused while the flag is set never takes the old task's end.
    // With a `disconnect` message the job closes the instrument instead and
    // emits deviceDisconnected.
    void finishAsyncOperation(const QString& disconnect = QString());
    // Pool thread, in an acquisition task that ended with `error` while it
    // still holds the instrument: whether the instrument is gone. An I/O
    // failure alone is not enough; the instrument must also fail to answer
    // an identification over the same handle.
    bool instrumentLost(const qarn::timing::Error& error) const;
    // GUI thread, after `stopRequested` was set: ends a hardware gate that
    // the measurement task waits for.
    void interruptInstrumentRun();
    // Last step of a calibration run or upload (pool thread): clears
    // `calibrating` on the GUI thread just before `emitEnd` runs there.
    void finishCalibrationTask(std::function<void()> emitEnd);

    // Pool thread: sends the stream format, interface, input mask `mask`
    // and signal source the tag tasks share, and returns the header that
    // describes the stream they start (DeviceControllerCapture.cpp).
    qarn::timing::StreamFileHeader configureTagStream(zr_device* handle, uint8_t mask, bool internal,
                                                      double internalRateHz);
    // Capture task thread: hands a display batch of the capture `generation`
    // to the GUI thread, which drops it once another capture has begun and
    // then gives its storage back to the share (DeviceControllerCapture.cpp).
    void postDisplayBatch(quint64 generation, const DisplayShare& share, QList<UiTimeTag> batch, int inFlightNow);
    // The capture task's body on an instrument (DeviceControllerCapture.cpp).
    void captureLoop(quint64 generation, const QString& signalMode, double internalRateHz, int batchTags,
                     quint8 channelMask, int maxTagsPerSecond, UiTimeTagRecordingConfig recording);
    // The measurement task bodies (DeviceControllerMeasurements.cpp and
    // DeviceControllerCoincidenceTags.cpp).
    void counterLoop(double periodSeconds, bool internalSource, double internalRateHz);
    void coincidenceLoop(UiCoincidenceConfig config, bool internalSource, double internalRateHz);
    void coincidenceTagLoop(quint64 generation, const QString& signalMode, double internalRateHz, int batchTags,
                            UiCoincidenceConfig config);
    // Capture task thread: hands a recording's status to the GUI thread.
    void postRecordingStatus(const UiRecordingStatus& status);
    // Capture task, at its end: takes no more recordings and reports those
    // asked for and never begun.
    void closeRecordingInbox();
    // The capture task's body on a relay source (DeviceControllerRelayCapture.cpp).
    void relayCaptureLoop(quint64 generation, RelayEndpoint endpoint, int batchTags, quint8 channelMask,
                          int maxTagsPerSecond, UiTimeTagRecordingConfig recording);

    // The calibration run's task body (pool thread) over the delay lines
    // `tdls`, ascending.
    void calibrationRunTask(std::uint64_t totalTags, std::uint64_t freqSteps, double baseFreqHz,
                            std::vector<std::uint8_t> tdls);
    // applyCalibration once its refusals have passed, with the device held
    // by the caller: the GUI thread's apply holds `calibrating` around it,
    // the upload task already holds it, an open holds the new device alone.
    bool applyCalibrationHeld(bool upload, bool store, QString* report);

    // GUI thread, while a close is under way: watches the first task of the
    // source still running; false when all have ended.
    bool watchClosingTask();
    void onClosingTaskEnded();
    // The end of a close, once the source's tasks have ended: destroys the
    // device, emits `closed` (if a source was open), then runs the open
    // asked for meanwhile.
    void finishClose();
    // `close`, then waiting for the tasks on this thread: for the
    // destructor, and for an instrument found gone by a task at its last
    // step.
    void closeAndWait();
    // The open refusal while a source is open or a relay probe runs.
    bool refuseOpenWhileBusy();
    // Everything of an open after its port step, which makes the device.
    // `answeredOnOpen`: the open step already had the instrument answer
    // (an FTDI open reads the identity; a scan probes each port).
    void openWith(const std::function<std::unique_ptr<qarn::timing::Device>()>& openStep, bool answeredOnOpen);
    UiClockStatus unavailableClockStatus(const QString& message) const;

    void onScanFinished(const QList<UiDiscoveredDevice>& devices, const QString& message);
    void onUsbCycleFinished(bool ok, const QString& message);

    TestSeams seams;
    CaptureTestSeams captureSeams;
    // Recordings asked for while a time-tag capture runs (addRecording).
    RecordingInbox recordingInbox;
    bool closing = false;  // GUI thread: a close is under way; starts are refused
    // Watches the source's tasks for a close under way.
    QFutureWatcher<void> closingTasks;
    // The open asked for while a close is under way (GUI thread).
    std::function<void()> openAfterClose;
    // Raised by `close` once the tasks of the closed source have ended. The
    // end step of a task hands back the value it saw; a hand-back of an
    // older session is dropped, so nothing of a closed source arrives after
    // the next open (close has cleared the flags itself).
    std::atomic<quint64> session{0};
    std::mutex postedMutex;
    std::deque<std::function<void()>> posted;  // guarded by postedMutex
    // Runs the next job handed back as a timer of its own, so that the
    // GUI thread's other timers get their turn between jobs.
    QTimer postedJobsTimer;
};

}  // namespace qarn::zandrel::gui

// Experiment orchestration in the main window, offscreen and without an
// instrument: which acquisition serves which tab, the switch and the queued
// start, pause, stop and reset, closing tabs, and routing.
//
// The controller's operations are replaced by recorders (the window's
// AcquisitionCalls), a handle-less device object stands for an open
// instrument, and `capturing` is set as the controller would set it. Every
// tab is a real tab of its kind whose lifecycle operations only record
// their calls, so the kind decides the start exactly as in the program.

#include "CoincidenceTab.hpp"
#include "CorrelationTab.hpp"
#include "CounterTab.hpp"
#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentTab.hpp"
#include "FrequencyTab.hpp"
#include "MainWindow.hpp"
#include "MultiCorrelationTab.hpp"
#include "TimeTagTab.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;

namespace {

// Every recorded tab call, "A:onStart", in order.
QStringList& callLog()
{
    // One list for the whole process, shared by the tabs of all rigs. It outlives a Rig, so the
    // Rig constructor and the tests clear it before the calls they want to compare.
    static QStringList log;
    return log;
}

// A tab of kind `Base` whose lifecycle operations record their calls and
// may run one hook each (code that reaches the window from inside the tab).
template <typename Base>
class Recording : public Base {
public:
    // The initialiser moves from the parameter, not from the member of the same name. The base
    // gets no parent; the tab is handed to the window later, in addTabs().
    explicit Recording(QString name) : Base(nullptr), name(std::move(name)) {}
    void onStart() override { callLog() << name + QStringLiteral(":onStart"); }
    void onResume() override { callLog() << name + QStringLiteral(":onResume"); }
    void onStop() override
    {
        // Logged before the hook runs, because the hook may close this very tab. For the same
        // reason nothing after runHook() may touch a member, here or in onTagsBatch().
        callLog() << name + QStringLiteral(":onStop");
        runHook(stopHook);
    }
    void resetMeasurement() override { callLog() << name + QStringLiteral(":resetMeasurement"); }
    void onTagsBatch(const QList<UiTimeTag>& batch) override
    {
        callLog() << name + QStringLiteral(":onTagsBatch");
        // Only the address of the first element is kept, which lets routing() tell a shared batch
        // from a copy by comparing pointers. Reading through it is valid only while the sender's
        // batch lives, for example from inside batchHook.
        lastBatchData = batch.constData();
        runHook(batchHook);
    }

    QString name;
    // Both hooks are empty unless a test sets them through Hooks. Each is emptied before it runs,
    // so it fires in one call of the tab and not in the next.
    std::function<void()> batchHook;
    std::function<void()> stopHook;
    const UiTimeTag* lastBatchData = nullptr;

private:
    // Static and given the hook by reference, so it needs no tab once the call has begun. The
    // exchange moves the callable out of the member into a temporary, which lives until the call
    // returns; a hook that deletes its tab therefore does not destroy the function it is running
    // in.
    static void runHook(std::function<void()>& hook)
    {
        if (hook)
            std::exchange(hook, {})();  // once; the tab may be gone after it
    }
};

// A tab of no known kind.
class PlainTab : public ExperimentTab {
public:
    // Recording constructs its base with a single null pointer, so a kind used with it needs a
    // constructor that takes just the parent.
    explicit PlainTab(QWidget* parent) : ExperimentTab(parent) {}
    QString experimentType() const override { return QStringLiteral("Plain"); }
};

// Hooks of any Recording<...> through one interface.
struct Hooks {
    // The pointers lead into the tab object itself and are not cleared when the tab is destroyed.
    // Use them only while the tab of that name exists; for that question ask Rig::tabs, whose
    // entries become null.
    std::function<void()>* batch = nullptr;
    std::function<void()>* stop = nullptr;
    const UiTimeTag** lastBatchData = nullptr;
};

// The Recording types share no base that knows the hooks, so their addresses have to be taken
// here, where the full type is still known. After the return the caller sees just an
// ExperimentTab.
template <typename Base>
ExperimentTab* makeRecording(const QString& name, Hooks& hooks)
{
    auto* tab = new Recording<Base>(name);
    hooks = {&tab->batchHook, &tab->stopHook, &tab->lastBatchData};
    return tab;
}

// The shared part of a tab's configuration. "enabled" is written out for false too, so a tab that
// must not record is told so and does not depend on a default.
QJsonObject recording(bool on, const QString& folder)
{
    return {{"timeTagRecording", QJsonObject{{"enabled", on}, {"directory", folder}}}};
}

// One window with recorded controller calls and named tabs. Steps are
// words separated by ";", see run().
class Rig {
public:
    // `c` is read out of `w`, which works because `w` is declared first and so is already built.
    // Exactly one source is set up: the relay endpoint or the device object, never both.
    explicit Rig(bool relay) : c(Access::controller(w))
    {
        // Drops what tabs of an earlier Rig left in the shared log. A test that holds two rigs at
        // once loses the first one's entries here.
        callLog().clear();
        if (relay)
            c->relayEndpoint = RelayEndpoint{"127.0.0.1", 7355, 7356};
        else
            c->device = std::make_unique<qarn::timing::Device>();
        // The recorders capture this Rig and stand in for the controller's operations. The start
        // recorders note the call first and then let began() act out the reaction, so a refused
        // start is in controllerCalls as well.
        MainWindow::AcquisitionCalls calls;
        calls.startCapture = [this](const QString& signal, double rate, int batch, quint8 mask, int budget,
                                    const UiTimeTagRecordingConfig& recording) {
            // Gives a text such as "startCapture(external, 10000, 65536, 15, 1000000, no
            // recording)". The recording's path lies in a temporary folder and differs from run to
            // run, so only its presence is noted.
            controllerCalls << QStringLiteral("startCapture(%1, %2, %3, %4, %5, %6)")
                                   .arg(signal)
                                   .arg(rate)
                                   .arg(batch)
                                   .arg(mask)
                                   .arg(budget)
                                   .arg(recording.path.isEmpty() ? "no recording" : "recording");
            began();
        };
        calls.startCounterMeasurements = [this](double gate, bool internal, double rate) {
            // The bool is formatted as a number, so an external clock reads as 0:
            // "startCounterMeasurements(0.25, 0, 10000)".
            controllerCalls << QStringLiteral("startCounterMeasurements(%1, %2, %3)").arg(gate).arg(internal).arg(rate);
            began();
        };
        calls.startCoincidenceMeasurements = [this](const UiCoincidenceConfig& config, bool internal, double rate) {
            // Of the pair windows only the first is noted. With the 3.333 ns that addTabs()
            // configures it reads 3333, since the configuration counts in nanoseconds and the call
            // in picoseconds.
            controllerCalls << QStringLiteral("startCoincidenceMeasurements(%1, %2, %3, %4, %5)")
                                   .arg(config.gateSeconds)
                                   .arg(config.pairWindowPs[0])
                                   .arg(config.channelMask)
                                   .arg(internal)
                                   .arg(rate);
            began();
        };
        // Records and nothing more: `capturing` stays true until a "stopped" step. That gap is
        // what holds the window in its stopping state, so that a script can play, pause or stop
        // tabs in between.
        calls.stopCapture = [this] { controllerCalls << QStringLiteral("stopCapture"); };
        calls.refreshClockStatus = [this] { controllerCalls << QStringLiteral("refreshClockStatus"); };
        // Answers true, so the window goes on as if the recording had been added. The id is logged
        // so that a later endRecording() can be matched to it.
        calls.addRecording = [this](const UiTimeTagRecordingConfig& recording) {
            controllerCalls << QStringLiteral("addRecording(%1)").arg(recording.id);
            return true;
        };
        calls.endRecording = [this](quint64 id) { controllerCalls << QStringLiteral("endRecording(%1)").arg(id); };
        w.setAcquisitionCalls(std::move(calls));
    }

    ~Rig()
    {
        // This body runs before any member is destroyed. `w` is declared first and goes last,
        // after controllerCalls, which the recorders write to; so the state that says a source is
        // open and running is taken away while everything still exists.
        c->capturing.store(false);
        c->device.reset();
        c->relayEndpoint.reset();
    }

    // "A=Frequency B=Correlation": tabs added in this order.
    void addTabs(const QString& spec)
    {
        // Splits into items such as "A=Frequency". Tabs are added in the order written, and the
        // numbers in their titles ("Correlation 2") follow from that order.
        for (const QString& item : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString name = item.section(QLatin1Char('='), 0, 0);
            const QString kind = item.section(QLatin1Char('='), 1);
            Hooks h;
            // Stays null for a kind that the chain below does not know. "RecordingCounter12" is
            // listed by name since it does not end in "Counter", while "HardwareCounter" and
            // "CoincidenceCounter" match by that ending.
            ExperimentTab* tab = nullptr;
            if (kind == "Frequency")
                tab = makeRecording<FrequencyTab>(name, h);
            else if (kind == "Correlation" || kind == "RecordingCorrelation")
                tab = makeRecording<CorrelationTab>(name, h);
            else if (kind == "MultiCorrelation")
                tab = makeRecording<MultiCorrelationTab>(name, h);
            else if (kind == "TimeTags")
                tab = makeRecording<TimeTagTab>(name, h);
            else if (kind == "HardwareCoincidence" || kind == "SoftwareCoincidence")
                tab = makeRecording<CoincidenceTab>(name, h);
            else if (kind.endsWith("Counter") || kind == "RecordingCounter12")
                tab = makeRecording<CounterTab>(name, h);
            else if (kind == "Plain")
                tab = makeRecording<PlainTab>(name, h);
            // A failing check in a helper leaves only the helper, so the calling test goes on with
            // the remaining tabs absent.
            QVERIFY2(tab, qPrintable(kind));
            // Both coincidence kinds are the same tab class; the loaded configuration decides
            // which acquisition the tab asks for.
            if (kind == "SoftwareCoincidence")
                tab->loadConfig({{"acquisitionMode", "software"}});
            if (kind == "HardwareCoincidence") {
                // These values come back in the expected call: 0.5 s stays 0.5 and 3.333 ns
                // becomes 3333 ps.
                tab->loadConfig({{"acquisitionMode", "hardware"}, {"gateSec", 0.5}, {"windowNs", 3.333}});
                // Makes sure the configuration took effect. If the tab still wanted tags, the
                // hardware rows would quietly run as tag streams.
                QVERIFY(!static_cast<CoincidenceTab*>(tab)->requiresTagStreaming());
            }
            // The two kinds differ in coincidenceEnabled alone: without coincidence traces the
            // counter runs in hardware with its 0.25 s gate, with them it needs the tag stream.
            if (kind == "HardwareCounter" || kind == "CoincidenceCounter")
                tab->loadConfig({{"channels", QJsonArray{true, true, true, true}},
                                 {"integrationSec", 0.25},
                                 {"coincidenceEnabled", kind == "CoincidenceCounter"}});
            // Two inputs give channel mask 3 (1 + 2). Coincidence traces are off, so what makes
            // this counter stream tags is the recording switched on below.
            if (kind == "RecordingCounter12")
                tab->loadConfig({{"channels", QJsonArray{true, true, false, false}}, {"coincidenceEnabled", false}});
            // The kind's name decides: those starting with "Recording" record into the rig's
            // temporary folder, which is removed together with the Rig.
            tab->loadSharedConfig(recording(kind.startsWith("Recording"), folder.path()));
            w.addExperimentTab(tab);
            // Held as a QPointer, so the entry turns null by itself when the window destroys the
            // tab. The name stays in the map.
            tabs[name] = tab;
            hooks[name] = h;
        }
    }

    // Steps: "play A", "pause A", "stop A", "reset A", "close A B",
    // "stopped" (the controller reports the stop), "refuse" (the next start
    // is refused at once), "warn" (the next start runs but reports an error
    // at once), "batch", "dock A", "closeall", "load" (a
    // configuration with one Correlation experiment), "on-batch A <step>"
    // and "on-stop A <step>" (the step runs inside A's next call).
    void run(const QString& script)
    {
        // The split at ";" comes before anything else, so the step carried by "on-batch" or
        // "on-stop" can be only one step.
        for (const QString& step : script.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            runStep(step.trimmed());
    }

    void runStep(const QString& step)
    {
        const QStringList words = step.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString verb = words.value(0);
        // Null when the step names no tab, an unknown one or one already closed. The verbs that
        // emit a signal or start a log use it without a check, so a script must name a living tab
        // there.
        ExperimentTab* tab = words.size() > 1 ? tabs.value(words.at(1)).data() : nullptr;
        if (verb == "play")
            emit tab->startRequested();
        else if (verb == "pause")
            emit tab->pauseRequested();
        else if (verb == "stop")
            emit tab->cancelRequested();
        else if (verb == "reset")
            emit tab->restartRequested();
        else if (verb == "close") {
            // The index is looked up again for each name, because closing a tab shifts the ones
            // after it. With A, B and C open, "close B A" closes index 1 and then index 0.
            for (const QString& name : words.mid(1))
                w.closeExperimentTab(Access::experimentTabs(w)->indexOf(tabs.value(name)));
        }
        else if (verb == "dock")
            Access::experimentTabs(w)->detachTab(Access::experimentTabs(w)->indexOf(tab));
        else if (verb == "closeall")
            w.closeAllExperiments();
        else if (verb == "closesource")
            c->close();  // as File > Close device or a pulled cable: emits closed
        else if (verb == "log")
            QVERIFY(tab->startLogInDirectory(folder.path()));
        else if (verb == "load")
            w.applyExperimentsConfig(QJsonArray{QJsonObject{{"type", "Correlation"}}});
        else if (verb == "stopped") {
            // Cleared before the window is told, since the window starts a queued acquisition from
            // inside onCaptureStopped(), and that start sets `capturing` again in began(). The
            // other order would leave a running acquisition marked as stopped.
            c->capturing.store(false);
            w.onCaptureStopped();
        } else if (verb == "refuse")
            refuseNext = true;
        else if (verb == "warn")
            warnNext = true;
        else if (verb == "batch")
            w.onTagsBatch(batch);
        else if (verb == "on-batch" || verb == "on-stop") {
            // Everything after the tab's name is the inner step: "on-batch C close B A" arms C
            // with "close B A".
            const QString inner = words.mid(2).join(QLatin1Char(' '));
            // Points at the hook inside the tab, so the assignment below arms the tab itself. The
            // inner step is captured by value because it runs long after this call has returned.
            std::function<void()>* hook =
                verb == "on-batch" ? hooks[words.at(1)].batch : hooks[words.at(1)].stop;
            *hook = [this, inner] { runStep(inner); };
        } else
            QFAIL(qPrintable("unknown step " + step));
    }

    // The tabs, by name, that exist and show running.
    QString runningTabs() const
    {
        // A QMap iterates by key, so the result is in name order whatever the order of the starts:
        // "A B" even when B was played first. Closed tabs have a null pointer and are passed over.
        QStringList out;
        for (auto it = tabs.cbegin(); it != tabs.cend(); ++it)
            if (it.value() && it.value()->isRunning())
                out << it.key();
        return out.join(QLatin1Char(' '));
    }

    // Must stay the first member: `c` is initialised from it, and the destructor relies on the
    // window being destroyed last.
    MainWindow w;
    DeviceController* c;
    QTemporaryDir folder;
    QMap<QString, QPointer<ExperimentTab>> tabs;
    // Entries stay after a tab is closed, and their pointers are then no longer valid.
    QMap<QString, Hooks> hooks;
    QStringList controllerCalls;
    // Both flags are spent by the next start call, whichever tab or acquisition causes it.
    bool refuseNext = false;
    bool warnNext = false;
    QString errorText;  // of "refuse" and "warn"; empty: their usual texts
    // Constant, so that no access detaches the list and its data address stays the same; routing()
    // compares against that address. Each tag is an input and a time in picoseconds.
    const QList<UiTimeTag> batch{UiTimeTag(0, 10), UiTimeTag(1, 20), UiTimeTag(2, 30)};

private:
    // The controller's reaction to a start: running, or a refusal at once
    // (captureError from inside the start call, nothing running).
    void began()
    {
        // Emitted from inside the start call and with `capturing` still false. That is how the
        // window can tell a refusal, which it has to undo, from an error in a running acquisition.
        if (std::exchange(refuseNext, false)) {
            emit c->captureError(errorText.isEmpty() ? QStringLiteral("Wait for calibration to finish") : errorText);
            return;
        }
        // Set before the possible warning. With the same signal after this line the start stands,
        // as the "warn" row expects.
        c->capturing.store(true);
        if (std::exchange(warnNext, false))
            emit c->captureError(errorText.isEmpty() ? QStringLiteral("The tag stream overflowed") : errorText);
    }
};

// The source and transfer text that the detail label shows in brackets for a stream from the
// device object; relay rows spell out their own.
const QString kUsb = QStringLiteral("external, USB / Packed delta (16 bit / 8 ps)");
// The form flagOf() returns: the label's text, a bar, and its flagState property.
const QString kStream = QStringLiteral("Acquisition: tag stream|active");
const QString kIdle = QStringLiteral("Acquisition: idle|muted");
// Expected for time tags too, which ask for the same settings as a frequency tab. Mask 15 stands
// for all four inputs (1 + 2 + 4 + 8).
const QString kFrequencyStart =
    QStringLiteral("startCapture(external, 10000, 65536, 15, 1000000, no recording)");
// Differs from the frequency start in the budget alone, 16000000 against 1000000. The rows about
// joining depend on that difference.
const QString kCorrelationStart =
    QStringLiteral("startCapture(external, 10000, 65536, 15, 16000000, no recording)");

// Joins what the flag says and how it is styled, so that one comparison covers both. The
// acquisition flag is the fourth in the window's list.
QString flagOf(MainWindow& w)
{
    QLabel* flag = Access::flags(w).at(3);
    return flag->text() + "|" + flag->property("flagState").toString();
}

}  // namespace

// The table in stateMachine_data() covers the window's reactions to scripts, checking the whole
// visible state after each. The later tests look at single rules that need values the table has no
// column for, such as pointers, sample counts or marked tags.
class TestShellExperiments : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before every test function and before every data row. Each row thus builds
    // its window without settings or a saved configuration left by the one before.
    void init()
    {
        qarn::shelltest::clearSettings();
        QFile::remove(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
                      QStringLiteral("/last_config.json"));
    }

    // Starting state (tabs, setup steps), action, then the tab calls and
    // controller calls of the action, the flag, the detail text, the tabs
    // showing running and the status-bar message.
    void stateMachine_data()
    {
        // Rows must stream their values in exactly this order and with these types. Only the calls
        // and the message of the action are compared; those of the setup are dropped before it
        // runs.
        QTest::addColumn<bool>("relay");
        QTest::addColumn<QString>("tabs");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("tabCalls");
        QTest::addColumn<QStringList>("controllerCalls");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("message");

        const QString shared = "shared stream (" + kUsb + ")";
        // The "kind table" rows play one tab with nothing running, so the tab's kind and
        // configuration alone determine the start call and the detail text.
        QTest::newRow("kind table: correlation") << false << "A=Correlation" << "" << "play A"
                                                 << QStringList{"A:onStart"} << QStringList{kCorrelationStart}
                                                 << kStream << "correlation (" + kUsb + ")" << "A" << "";
        QTest::newRow("kind table: multi correlation")
            << false << "A=MultiCorrelation" << "" << "play A" << QStringList{"A:onStart"}
            << QStringList{kCorrelationStart} << kStream << "multi correlation (" + kUsb + ")" << "A" << "";
        QTest::newRow("kind table: time tags")
            << false << "A=TimeTags" << "" << "play A" << QStringList{"A:onStart"} << QStringList{kFrequencyStart}
            << kStream << "time tags (" + kUsb + ")" << "A" << "";
        QTest::newRow("kind table: software coincidence")
            << false << "A=SoftwareCoincidence" << "" << "play A" << QStringList{"A:onStart"}
            << QStringList{kCorrelationStart} << kStream << "coincidence (" + kUsb + ")" << "A" << "";
        // The figures are those loaded in addTabs(): gate 0.5 s, window 3333 ps, mask 15. The flag
        // differs from a tag stream's in both text and state.
        QTest::newRow("kind table: hardware coincidence")
            << false << "A=HardwareCoincidence" << "" << "play A" << QStringList{"A:onStart"}
            << QStringList{"startCoincidenceMeasurements(0.5, 3333, 15, 0, 10000)"}
            << "Acquisition: hardware coincidence|good" << "coincidence (external, hardware)" << "A" << "";
        // A tab of no known kind still gets a stream, with settings of its own: a higher rate,
        // smaller batches of 4096 and a budget of 200000.
        QTest::newRow("kind table: another tab")
            << false << "A=Plain" << "" << "play A" << QStringList{"A:onStart"}
            << QStringList{"startCapture(external, 100000, 4096, 15, 200000, no recording)"} << kStream
            << "streaming (" + kUsb + ")" << "A" << "";
        QTest::newRow("kind table: recording requested")
            << false << "A=RecordingCorrelation" << "" << "play A" << QStringList{"A:onStart"}
            << QStringList{"startCapture(external, 10000, 65536, 15, 16000000, recording)"} << kStream
            << "correlation (" + kUsb + ")" << "A" << "";
        QTest::newRow("kind table: hardware counter")
            << false << "A=HardwareCounter" << "" << "play A" << QStringList{"A:onStart"}
            << QStringList{"startCounterMeasurements(0.25, 0, 10000)"} << "Acquisition: hardware counter|good"
            << "counter (external, hardware)" << "A" << "";
        QTest::newRow("kind table: counter with coincidence traces")
            << false << "A=CoincidenceCounter" << "" << "play A" << QStringList{"A:onStart"}
            << QStringList{kCorrelationStart} << kStream << "counter + coincidence (" + kUsb + ")" << "A" << "";
        // The same rate and budget as for a correlation, but mask 3: only the two inputs the
        // counter uses are streamed and recorded.
        QTest::newRow("kind table: recording counter streams its inputs")
            << false << "A=RecordingCounter12" << "" << "play A" << QStringList{"A:onStart"}
            << QStringList{"startCapture(external, 10000, 65536, 3, 16000000, recording)"} << kStream
            << "counter + coincidence (" + kUsb + ")" << "A" << "";
        // The same tab as in the hardware counter row, but with the relay as its source it gets a
        // tag stream instead of startCounterMeasurements.
        QTest::newRow("relay source always streams: counter")
            << true << "A=HardwareCounter" << "" << "play A" << QStringList{"A:onStart"}
            << QStringList{"startCapture(network relay, 10000, 65536, 15, 16000000, no recording)"} << kStream
            << "counter + coincidence (network relay, Network relay / Raw64)" << "A" << "";
        QTest::newRow("relay source always streams")
            << true << "A=HardwareCoincidence" << "" << "play A" << QStringList{"A:onStart"}
            << QStringList{"startCapture(network relay, 10000, 65536, 15, 16000000, no recording)"} << kStream
            << "coincidence (network relay, Network relay / Raw64)" << "A" << "";

        // B alone would ask for a budget of 16000000, yet joining makes no second start call, so
        // A's 1000000 stays in force. The batch reaches the newest consumer first: B, then A.
        QTest::newRow("join keeps the running capture at budget 1,000,000")
            << false << "A=Frequency B=Correlation" << "" << "play A; play B; batch"
            << QStringList{"A:onStart", "B:onStart", "B:onTagsBatch", "A:onTagsBatch"}
            << QStringList{kFrequencyStart} << kStream << shared << "A B" << "";
        // Alone this tab would measure in hardware. Since a stream is already running it is fed
        // from that, without any controller call.
        QTest::newRow("a hardware-capable tab joins a running stream")
            << false << "A=Frequency B=HardwareCoincidence" << "play A" << "play B; batch"
            << QStringList{"B:onStart", "B:onTagsBatch", "A:onTagsBatch"} << QStringList{} << kStream << shared
            << "A B" << "";
        QTest::newRow("a hardware counter joins a running stream")
            << false << "A=Frequency B=HardwareCounter" << "play A" << "play B; batch"
            << QStringList{"B:onStart", "B:onTagsBatch", "A:onTagsBatch"} << QStringList{} << kStream << shared
            << "A B" << "";
        // Two hardware measurements cannot share, even when they are of the same kind. B's start
        // waits until A's has ended, which the order of the controller calls shows.
        QTest::newRow("switch from a hardware counter")
            << false << "A=HardwareCounter B=HardwareCounter" << "play A" << "play B; stopped"
            << QStringList{"A:onStop", "B:onStart"}
            << QStringList{"stopCapture", "refreshClockStatus", "startCounterMeasurements(0.25, 0, 10000)"}
            << "Acquisition: hardware counter|good" << "counter (external, hardware)" << "B" << "";
        // The middle of a switch: the stop has been asked for, A still shows running, and B has
        // not been told to start.
        QTest::newRow("switch from a hardware measurement")
            << false << "A=HardwareCoincidence B=Correlation" << "play A" << "play B"
            << QStringList{} << QStringList{"stopCapture"} << "Acquisition: switching|active"
            << "switching acquisition" << "A" << "";
        // The same script carried to its end. A hears onStop only when the controller reports the
        // stop, and B starts after that, in the same step.
        QTest::newRow("switch completes at captureStopped")
            << false << "A=HardwareCoincidence B=Correlation" << "play A" << "play B; stopped"
            << QStringList{"A:onStop", "B:onStart"}
            << QStringList{"stopCapture", "refreshClockStatus", kCorrelationStart} << kStream
            << "correlation (" + kUsb + ")" << "B" << "";
        // There is room for one queued start. C takes B's place, and B never hears onStart.
        QTest::newRow("two starts while stopping: the later one starts")
            << false << "A=HardwareCoincidence B=Correlation C=Frequency" << "play A" << "play B; play C; stopped"
            << QStringList{"A:onStop", "C:onStart"}
            << QStringList{"stopCapture", "refreshClockStatus", kFrequencyStart} << kStream
            << "frequency (" + kUsb + ")" << "C" << "";
        // Here the first queued start is part of the setup. The second makes no call at all and
        // shows only in the detail text, which changes from "switching acquisition" to "stopping,
        // queued start".
        QTest::newRow("start while stopping is queued")
            << false << "A=HardwareCoincidence B=Correlation C=Frequency" << "play A; play B" << "play C"
            << QStringList{} << QStringList{} << "Acquisition: switching|active" << "stopping, queued start" << "A"
            << "";
        // A is the last consumer, so its pause only asks the controller to stop and A stays in the
        // list. The play finds it there and calls nothing; the reported stop then ends A with a
        // single onStop.
        QTest::newRow("play on a stopping stream joins it and ends with it")
            << false << "A=Frequency" << "play A" << "pause A; play A; stopped"
            << QStringList{"A:onStop"} << QStringList{"stopCapture", "refreshClockStatus"} << kIdle << "idle"
            << "" << "";
        // B joins a stream that is about to end. Its onStart comes before A's onStop, which shows
        // that the last consumer is told at the reported stop and not at the request.
        QTest::newRow("play just after a stop whose captureStopped is queued: tag stream")
            << false << "A=Frequency B=Correlation" << "play A" << "stop A; play B; stopped"
            << QStringList{"B:onStart", "A:onStop", "B:onStop"} << QStringList{"stopCapture", "refreshClockStatus"}
            << kIdle << "idle" << "" << "";
        // The same script as above, but B cannot join a hardware measurement. It is queued instead
        // and therefore survives the stop.
        QTest::newRow("play just after a stop whose captureStopped is queued: hardware")
            << false << "A=HardwareCoincidence B=Correlation" << "play A" << "stop A; play B; stopped"
            << QStringList{"A:onStop", "B:onStart"}
            << QStringList{"stopCapture", "refreshClockStatus", kCorrelationStart} << kStream
            << "correlation (" + kUsb + ")" << "B" << "";
        // With another consumer left, a pause is a matter for the tab alone: onStop comes at once
        // and the controller hears nothing. The next play gives onResume instead of onStart.
        QTest::newRow("pause with two consumers, play joins again with resume")
            << false << "A=Frequency B=Correlation" << "play A; play B" << "pause B; batch; play B; batch"
            << QStringList{"B:onStop", "A:onTagsBatch", "B:onResume", "B:onTagsBatch", "A:onTagsBatch"}
            << QStringList{} << kStream << shared << "A B" << "";
        // The controller sees the same calls as in the next row. The difference is in the tab:
        // after a pause it gets onResume, after a stop onStart.
        QTest::newRow("pause of the only consumer stops; play resumes")
            << false << "A=Frequency" << "play A" << "pause A; stopped; play A"
            << QStringList{"A:onStop", "A:onResume"}
            << QStringList{"stopCapture", "refreshClockStatus", kFrequencyStart} << kStream
            << "frequency (" + kUsb + ")" << "A" << "";
        QTest::newRow("stop of the only consumer stops; play starts fresh")
            << false << "A=Frequency" << "play A" << "stop A; stopped; play A"
            << QStringList{"A:onStop", "A:onStart"}
            << QStringList{"stopCapture", "refreshClockStatus", kFrequencyStart} << kStream
            << "frequency (" + kUsb + ")" << "A" << "";
        // A running measurement is cleared in place, without onStop, onStart or a controller call,
        // and the status bar says so.
        QTest::newRow("reset while running")
            << false << "A=Frequency" << "play A" << "reset A" << QStringList{"A:resetMeasurement"} << QStringList{}
            << kStream << "frequency (" + kUsb + ")" << "A" << "Measurement reset.";
        // When idle, the reset comes before the start, so the new measurement begins empty. The
        // status-bar message is left out here.
        QTest::newRow("reset while idle starts")
            << false << "A=Frequency" << "" << "reset A" << QStringList{"A:resetMeasurement", "A:onStart"}
            << QStringList{kFrequencyStart} << kStream << "frequency (" + kUsb + ")" << "A" << "";
        // The closed tab gets no onStop, so the tab log stays empty; only the controller is asked
        // to stop.
        QTest::newRow("closing the last consumer stops the acquisition")
            << false << "A=Frequency" << "play A" << "close A; stopped" << QStringList{}
            << QStringList{"stopCapture", "refreshClockStatus"} << kIdle << "idle" << "" << "";
        // The detail text keeps saying "shared stream" although only A is left.
        QTest::newRow("closing one of several consumers")
            << false << "A=Frequency B=Correlation" << "play A; play B" << "close B; batch"
            << QStringList{"A:onTagsBatch"} << QStringList{} << kStream << shared << "A" << "";

        // Mended faults.
        QTest::newRow("stop on the queued tab clears the queued start")
            << false << "A=HardwareCoincidence B=Correlation" << "play A" << "play B; stop B; stopped"
            << QStringList{"A:onStop"} << QStringList{"stopCapture", "refreshClockStatus"} << kIdle << "idle" << ""
            << "";
        // The same script before the stop is reported. Taking back B's start does not take back
        // the stop of A: the flag stays at switching, and the detail text loses the mention of a
        // queued start.
        QTest::newRow("stop on the queued tab shows stopping")
            << false << "A=HardwareCoincidence B=Correlation" << "play A" << "play B; stop B"
            << QStringList{} << QStringList{"stopCapture"} << "Acquisition: switching|active" << "stopping" << "A"
            << "";
        // The refusal arrives after onStart, so A gets an onStop to take that back. The batch at
        // the end must reach nobody.
        QTest::newRow("a refused start is undone")
            << false << "A=Frequency" << "" << "refuse; play A; batch" << QStringList{"A:onStart", "A:onStop"}
            << QStringList{kFrequencyStart} << kIdle << "idle" << "" << "";
        QTest::newRow("a refused hardware start is undone")
            << false << "A=HardwareCoincidence" << "" << "refuse; play A"
            << QStringList{"A:onStart", "A:onStop"}
            << QStringList{"startCoincidenceMeasurements(0.5, 3333, 15, 0, 10000)"} << kIdle << "idle" << "" << "";
        // The signal is the same as for a refusal, but `capturing` is already true, so there is no
        // onStop.
        QTest::newRow("an error from a start that runs is shown, the start stands")
            << false << "A=Frequency" << "" << "warn; play A" << QStringList{"A:onStart"}
            << QStringList{kFrequencyStart} << kStream << "frequency (" + kUsb + ")" << "A" << "";
        // C joined last and is served first. It closes the two tabs the walk has yet to reach, and
        // neither may be called any more.
        QTest::newRow("the walk survives tabs closed from inside a batch")
            << false << "A=Frequency B=Correlation C=TimeTags" << "play A; play B; play C"
            << "on-batch C close B A; batch" << QStringList{"C:onTagsBatch"} << QStringList{}
            << kStream << shared << "C" << "";
        // B leaves the list while C is being served. It gets its onStop but not the batch, and A
        // after it must not be skipped.
        QTest::newRow("the walk survives a pause from inside a batch")
            << false << "A=Frequency B=Correlation C=TimeTags" << "play A; play B; play C"
            << "on-batch C pause B; batch"
            << QStringList{"C:onTagsBatch", "B:onStop", "A:onTagsBatch"} << QStringList{} << kStream << shared
            << "A C" << "";
        // Stops are told from the oldest consumer to the newest, the opposite of batches. A closes
        // B, its neighbour in the list, and C must still be told. No stopCapture appears, since
        // the controller ended by itself.
        QTest::newRow("the stop walk survives a tab closed from inside onStop")
            << false << "A=Frequency B=Correlation C=TimeTags" << "play A; play B; play C"
            << "on-stop A close B; stopped" << QStringList{"A:onStop", "C:onStop"}
            << QStringList{"refreshClockStatus"} << kIdle << "idle" << "" << "";
        // The capture was started without a recording, so B's has to be added to it while it runs.
        // It gets id 1.
        QTest::newRow("a joining tab with recording on records the shared stream")
            << false << "A=Frequency B=RecordingCorrelation" << "play A" << "play B"
            << QStringList{"B:onStart"} << QStringList{"addRecording(1)"} << kStream << shared << "A B" << "";
        // B's recording must be ended by its id, because the stream goes on for A and there is no
        // stopCapture that would end it.
        QTest::newRow("a joining tab's recording ends when it leaves, the stream goes on")
            << false << "A=Frequency B=RecordingCorrelation" << "play A; play B" << "stop B"
            << QStringList{"B:onStop"} << QStringList{"endRecording(1)"} << kStream << shared << "A" << "";
        // As above for a tab that is closed: no onStop is logged, but the recording still has to
        // end.
        QTest::newRow("a joining tab's recording ends when it is closed")
            << false << "A=Frequency B=RecordingCorrelation" << "play A; play B" << "close B"
            << QStringList{} << QStringList{"endRecording(1)"} << kStream << shared << "A" << "";
        // Both tabs record. Id 1 belongs to A, which began the capture, so A's leaving must end
        // that one and leave B's alone.
        QTest::newRow("the starting tab's recording ends when it leaves, the joined one goes on")
            << false << "A=RecordingCorrelation B=RecordingCorrelation" << "play A; play B" << "pause A"
            << QStringList{"A:onStop"} << QStringList{"endRecording(1)"} << kStream << shared << "B" << "";
        // The capture began with mask 3, inputs 1 and 2, while B uses all four. B joins
        // nevertheless, and the message names the two inputs it will get nothing from.
        QTest::newRow("a joining tab's missing inputs are said")
            << false << "A=RecordingCounter12 B=HardwareCounter" << "play A" << "play B"
            << QStringList{"B:onStart"} << QStringList{} << kStream << shared << "A B"
            << "Counter 2 joined the running stream; inputs 3, 4 are not in it";
        // Loading replaces the open tabs, so this counts as closing the last consumer. The tab
        // made from the configuration is not in rig.tabs and does not show in the running column.
        QTest::newRow("load while running stops the acquisition")
            << false << "A=Frequency" << "play A" << "load; stopped" << QStringList{}
            << QStringList{"stopCapture", "refreshClockStatus"} << kIdle << "idle" << "" << "";
        // A is detached and no longer a page of the tab widget, so it has to be dealt with
        // separately. It hears onStop, while B, still a page, is closed without one.
        QTest::newRow("a running dock pane is told at close all")
            << false << "A=Frequency B=Correlation" << "play A; play B; dock A" << "closeall; batch"
            << QStringList{"A:onStop"} << QStringList{} << kStream << shared << "" << "";
        QTest::newRow("a running dock pane is told at load")
            << false << "A=Frequency" << "play A; dock A" << "load; stopped" << QStringList{"A:onStop"}
            << QStringList{"stopCapture", "refreshClockStatus"} << kIdle << "idle" << "" << "";
    }

    void stateMachine()
    {
        QFETCH(bool, relay);
        QFETCH(QString, tabs);
        QFETCH(QString, setup);
        QFETCH(QString, action);
        QFETCH(QStringList, tabCalls);
        QFETCH(QStringList, controllerCalls);
        QFETCH(QString, flag);
        QFETCH(QString, detail);
        QFETCH(QString, running);
        QFETCH(QString, message);

        // Built before the Rig, so it is destroyed after it. Its step must be in place before the
        // action, because the error box is modal and someone has to press OK.
        qarn::shelltest::ModalDriver driver;
        if (action.contains("refuse") || action.contains("warn"))
            driver.then([](QWidget* box) {
                QCOMPARE(box->windowTitle(), QStringLiteral("Capture error"));
                qarn::shelltest::findButton(box, QStringLiteral("OK"))->click();
            });
        Rig rig(relay);
        rig.addTabs(tabs);
        rig.run(setup);
        // Setup is finished here. Its calls and any status message are dropped so that the columns
        // describe the action alone.
        callLog().clear();
        rig.controllerCalls.clear();
        rig.w.statusBar()->clearMessage();

        rig.run(action);
        QCOMPARE(callLog(), tabCalls);
        QCOMPARE(rig.controllerCalls, controllerCalls);
        QCOMPARE(flagOf(rig.w), flag);
        QCOMPARE(Access::detailLabel(rig.w)->text(), detail);
        QCOMPARE(rig.runningTabs(), running);
        QCOMPARE(rig.w.statusBar()->currentMessage(), message);
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
        // The macro keeps the event loop turning for up to 20 seconds, so a box that opens only
        // after the action has returned is answered too.
        QTRY_VERIFY_WITH_TIMEOUT(driver.allStepsDone(), 20000);
        // No tab that shows running is fed by nothing.
        for (const QString& name : running.split(' ', Qt::SkipEmptyParts))
            QVERIFY2(rig.w.isRunningConsumer(rig.tabs.value(name)), qPrintable(name));
    }

    // A tab whose acquisition was ended by another tab's start or by the
    // source's close says why in its stop note and ends its measurement
    // log; a tab stopped by its own Stop says nothing, and the next start
    // clears the note. After a close every tab is still there.
    void stoppedTabsSayWhy_data()
    {
        QTest::addColumn<QString>("tabs");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("notes");  // "name|note" of every tab showing one
        QTest::addColumn<QString>("logging");
        QTest::addColumn<QString>("running");

        // B's log is opened before B ever runs. The switch ends only A's log, and the note names B
        // by its title, where 2 is its number in the window.
        QTest::newRow("a hardware counter stopped for the tag stream")
            << "A=HardwareCounter B=Correlation" << "play A; log A; log B; play B; stopped"
            << QStringList{"A|stopped: the Correlation 2 tab started the tag stream"} << "B" << "B";
        QTest::newRow("a hardware coincidence stopped for a hardware counter")
            << "A=HardwareCoincidence B=HardwareCounter" << "play A; log A; play B; stopped"
            << QStringList{"A|stopped: the Counter 2 tab started a hardware counter measurement"} << "" << "B";
        // Follows from the single queued start: C replaced B, so C is the one that ended A's
        // measurement.
        QTest::newRow("the later of two queued starts is named")
            << "A=HardwareCounter B=Correlation C=Frequency" << "play A; play B; play C; stopped"
            << QStringList{"A|stopped: the Frequency 3 tab started the tag stream"} << "" << "C";
        // Once B's start is withdrawn, no other tab is to blame. A gets no note and keeps its log,
        // as if it had been stopped by itself.
        QTest::newRow("a queued start stopped again names nobody")
            << "A=HardwareCounter B=Correlation" << "play A; log A; play B; stop B; stopped" << QStringList{}
            << "A" << "";
        QTest::newRow("its own stop says nothing")
            << "A=HardwareCounter" << "play A; log A; stop A; stopped" << QStringList{} << "A" << "";
        // A gets its note at the first "stopped". B is then stopped so that A's last play starts
        // at once, and that start removes the note.
        QTest::newRow("the next start clears the note")
            << "A=HardwareCounter B=Correlation" << "play A; play B; stopped; stop B; stopped; play A"
            << QStringList{} << "" << "A";
        // Only the tabs that were being fed are affected. C has a log open but was not running, so
        // it gets no note and its log goes on.
        QTest::newRow("the source closes under a shared stream")
            << "A=Frequency B=Correlation C=TimeTags" << "play A; play B; log B; log C; closesource"
            << QStringList{"A|stopped: instrument disconnected", "B|stopped: instrument disconnected"} << "C" << "";
        QTest::newRow("the source closes under a hardware counter")
            << "A=HardwareCounter" << "play A; log A; closesource"
            << QStringList{"A|stopped: instrument disconnected"} << "" << "";
    }

    void stoppedTabsSayWhy()
    {
        QFETCH(QString, tabs);
        QFETCH(QString, script);
        QFETCH(QStringList, notes);
        QFETCH(QString, logging);
        QFETCH(QString, running);

        Rig rig(false);
        rig.addTabs(tabs);
        // Taken once the tabs are in place and compared after the script, which shows that neither
        // a switch nor a closed source removes a tab.
        const int count = Access::experimentTabs(rig.w)->count();
        rig.run(script);
        QStringList shown;
        QStringList logs;
        for (auto it = rig.tabs.cbegin(); it != rig.tabs.cend(); ++it) {
            // A null entry would mean the tab was destroyed, and the lines below would then use
            // it.
            QVERIFY2(it.value(), qPrintable(it.key()));
            if (!it.value()->stopNote().isEmpty())
                shown << it.key() + "|" + it.value()->stopNote();
            if (it.value()->isLogging())
                logs << it.key();
        }
        QCOMPARE(shown, notes);
        QCOMPARE(logs.join(' '), logging);
        QCOMPARE(rig.runningTabs(), running);
        QCOMPARE(Access::experimentTabs(rig.w)->count(), count);
        for (const QString& name : running.split(' ', Qt::SkipEmptyParts))
            QVERIFY2(rig.w.isRunningConsumer(rig.tabs.value(name)), qPrintable(name));
    }

    // Stream breaks belong to the capture they happened in: a tab joining it
    // learns its count, and the next acquisition starts without any (a
    // hardware measurement has no stream that could break; a stale count
    // would show in its status line and measurement log).
    void streamBreaksStayWithTheirCapture_data()
    {
        QTest::addColumn<QString>("next");
        for (const char* kind : {"HardwareCoincidence", "HardwareCounter", "Correlation"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void streamBreaksStayWithTheirCapture()
    {
        QFETCH(QString, next);
        Rig rig(false);
        // The kind from the data row becomes C, which stays idle until the first capture is over.
        rig.addTabs("A=Frequency B=Correlation C=" + next);
        rig.run("play A");
        // The first argument is the number of breaks and the second the place in picoseconds. B is
        // not a consumer yet, so it can only learn the count when it joins.
        emit rig.c->streamBreaks(2, 5000000000000, 64);
        rig.run("play B");
        QCOMPARE(rig.tabs["A"]->streamBreakCount(), 2u);
        QCOMPARE(rig.tabs["B"]->streamBreakCount(), 2u);
        // B merely leaves, and A's stop ends the capture. C's play is thus a new acquisition and
        // must show 0 instead of the 2 from before.
        rig.run("stop B; stop A; stopped; play C");
        QCOMPARE(rig.runningTabs(), QStringLiteral("C"));
        QCOMPARE(rig.tabs["C"]->streamBreakCount(), 0u);
    }

    // A break's place, reported before the tags decoded after it, marks the
    // first tag past it, in whichever batch that comes; several places wait
    // for their tags in turn.
    void streamBreaksMarkTheFirstTagAfterThem()
    {
        const auto batch = [](std::initializer_list<qint64> times) {
            QList<UiTimeTag> b;
            for (const qint64 t : times) b << UiTimeTag(0, t);
            return b;
        };
        // Returns the times of the marked tags, so a failure shows which tag was hit and not just
        // how many.
        const auto marked = [](const QList<UiTimeTag>& b) {
            QList<qint64> at;
            for (const UiTimeTag& t : b)
                if (t.streamBreakBefore) at << t.timePs;
            return at;
        };
        // Both arguments are changed by markStreamBreaks(): tags get their mark, and places that
        // have found their tag are removed.
        QList<qint64> places{100, 400};
        // No tag lies past 100. The one at exactly 100 does not count, so nothing is marked and
        // both places wait for the next batch.
        QList<UiTimeTag> b = batch({50, 90, 100});
        MainWindow::markStreamBreaks(b, places);
        QCOMPARE(marked(b), QList<qint64>{});
        QCOMPARE(places, (QList<qint64>{100, 400}));
        // 350 is the first tag past 100 and uses up that place. 380 is still before 400, so the
        // second place goes to 900, and none is left.
        b = batch({350, 380, 900});
        MainWindow::markStreamBreaks(b, places);
        QCOMPARE(marked(b), (QList<qint64>{350, 900}));
        QCOMPARE(places, QList<qint64>{});

        // Through the window: the running tab gets the batch marked.
        Rig rig(false);
        rig.addTabs("B=Correlation");
        rig.run("play B");
        // Sent through the controller's own signal and not by a direct call, so the connection to
        // the window is covered as well.
        emit rig.c->tagsBatch({UiTimeTag(0, 1000), UiTimeTag(1, 1200)});
        // The place equals the time of the last tag already delivered, so the mark has to go to
        // the next batch.
        emit rig.c->streamBreaks(1, 1200, 64);
        QList<bool> seen;
        // A copy of the pointers, which still lead to B's own hook and data pointer.
        const Hooks hooks = rig.hooks["B"];
        *hooks.batch = [&] {
            // Read from inside the batch call, while the marked batch still exists; afterwards the
            // pointer would lead nowhere.
            const UiTimeTag* d = *hooks.lastBatchData;
            seen = {d[0].streamBreakBefore, d[1].streamBreakBefore};
        };
        emit rig.c->tagsBatch({UiTimeTag(0, 5000), UiTimeTag(1, 5100)});
        // 5000 is the first tag past 1200 and uses up the place, so 5100 stays unmarked.
        QCOMPARE(seen, (QList<bool>{true, false}));
    }

    // Paths and library texts reach the "Capture error" box; markup in them
    // shows as typed, on each of the box's three paths.
    void captureErrorsShowOutsideTextsLiterally()
    {
        const QString text = QStringLiteral("could not open /proc/<b>bold</b>/rec.qntime");
        // A refusal, an error in a running acquisition, and an error that comes with no start at
        // all.
        for (const char* script : {"refuse; play A", "warn; play A", ""}) {
            qarn::shelltest::ModalDriver driver;
            bool literal = false;
            driver.then([&](QWidget* box) {
                auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
                // The label's text() returns the markup even when it is drawn as rich text, so
                // that comparison alone proves little. The width does: with the tags interpreted,
                // the label would need less room than the raw text.
                literal = box->windowTitle() == QStringLiteral("Capture error") && label &&
                          label->text() == text &&
                          label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(text);
                // Pressed whatever the result, so the modal box closes; the verdict is checked
                // after the box is gone.
                qarn::shelltest::findButton(box, QStringLiteral("OK"))->click();
            });
            Rig rig(false);
            rig.addTabs("A=Frequency");
            rig.errorText = text;
            if (*script)
                rig.run(script);
            else
                emit rig.c->captureError(text);
            QTRY_VERIFY_WITH_TIMEOUT(driver.allStepsDone(), 20000);
            QVERIFY2(literal, script);
        }
    }

    // The refused start leaves nothing behind: the next Play starts again.
    void refusedStartLeavesTheWindowAsBefore()
    {
        qarn::shelltest::ModalDriver driver;
        driver.pressButton(QStringLiteral("OK"));
        Rig rig(false);
        rig.addTabs("A=Frequency");
        rig.run("refuse; play A");
        QCOMPARE(rig.w.runningConsumerCount(), 0);
        QCOMPARE(rig.w.firstRunningConsumer(), nullptr);
        // Exactly one box: undoing the start must not raise a second one.
        QCOMPARE(driver.seen(), QStringList{"QMessageBox 'Capture error'"});
        // The refusal was used up by the first start, so this play goes through. An A left behind
        // in the consumer list would show as a missing start call.
        rig.controllerCalls.clear();
        rig.run("play A");
        QCOMPARE(rig.controllerCalls, QStringList{kFrequencyStart});
        QCOMPARE(rig.runningTabs(), QStringLiteral("A"));
    }

    // Routing hands every consumer the same batch, never a copy, and
    // hardware samples reach only the tab whose measurement runs.
    void routing()
    {
        Rig rig(false);
        // A starts the stream and the others join it, F among them although it would measure in
        // hardware by itself.
        rig.addTabs("A=Frequency B=Correlation C=TimeTags D=MultiCorrelation E=SoftwareCoincidence F=HardwareCoincidence");
        rig.run("play A; play B; play C; play D; play E; play F; batch");
        QCOMPARE(rig.w.runningConsumerCount(), 6);
        // Compares addresses, not contents: an equal but copied list would fail here.
        for (const char* name : {"A", "B", "C", "D", "E", "F"})
            QCOMPARE(*rig.hooks[name].lastBatchData, rig.batch.constData());

        // E is a coincidence tab and a running consumer, but the acquisition was started by A.
        // Sharing the stream does not entitle it to hardware samples.
        auto* hardware = static_cast<CoincidenceTab*>(rig.tabs["E"].data());
        rig.w.onCoincidenceSample(UiCoincidenceSample{});
        QCOMPARE(hardware->samples(), quint64(0));  // the acquisition tab is A, a Frequency tab

        // Another window beside the first, in which the coincidence tab itself owns the
        // acquisition.
        Rig second(false);
        second.addTabs("H=HardwareCoincidence");
        second.run("play H");
        auto* measuring = static_cast<CoincidenceTab*>(second.tabs["H"].data());
        QVERIFY(measuring->hardwareAcquisition);
        UiCoincidenceSample sample;
        sample.gateSeconds = 0.5;
        second.w.onCoincidenceSample(sample);
        QCOMPARE(measuring->samples(), quint64(1));
        second.w.onCounterSample(UiCounterSample{});  // no counter tab: dropped
        // Once its measurement has ended, the same tab must drop a late sample, so the count stays
        // at 1.
        second.run("stop H; stopped");
        second.w.onCoincidenceSample(sample);
        QCOMPARE(measuring->samples(), quint64(1));
    }

    void consumerListOperations()
    {
        Rig rig(false);
        rig.addTabs("A=Frequency B=Correlation");
        ExperimentTab* a = rig.tabs["A"];
        ExperimentTab* b = rig.tabs["B"];
        // Null is ignored and so is a tab already in the list, which leaves 2 after four calls.
        rig.w.addRunningConsumer(nullptr);
        rig.w.addRunningConsumer(a);
        rig.w.addRunningConsumer(a);
        rig.w.addRunningConsumer(b);
        QCOMPARE(rig.w.runningConsumerCount(), 2);
        QCOMPARE(rig.w.firstRunningConsumer(), a);
        QVERIFY(!rig.w.isRunningConsumer(nullptr));
        callLog().clear();
        // The second argument decides whether the tab hears onStop. With false it just leaves the
        // list, and B moves up to first.
        rig.w.removeRunningConsumer(a, false);
        QCOMPARE(callLog(), QStringList{});
        QCOMPARE(rig.w.firstRunningConsumer(), b);
        rig.w.removeRunningConsumer(b, true);
        QCOMPARE(callLog(), QStringList{"B:onStop"});
        QCOMPARE(rig.w.runningConsumerCount(), 0);
        rig.w.addRunningConsumer(a);
        rig.w.addRunningConsumer(b);
        callLog().clear();
        // Tells the consumers in the order they were added, then empties the list.
        rig.w.clearRunningConsumers(true);
        QCOMPARE(callLog(), (QStringList{"A:onStop", "B:onStop"}));
        QCOMPARE(rig.w.runningConsumerCount(), 0);

        // Positions run from 0 to 1 here; both 2 and -1 give null instead of an invalid access.
        QCOMPARE(rig.w.experimentAt(0), a);
        QCOMPARE(rig.w.experimentAt(2), nullptr);
        QCOMPARE(rig.w.experimentAt(-1), nullptr);
        // The tab added last is the current one.
        QCOMPARE(rig.w.currentExperiment(), b);
        // The queries accept null, so callers may pass on the result of a lookup that found
        // nothing.
        QVERIFY(!rig.w.requiresTagStreaming(nullptr));
        QVERIFY(!rig.w.isTagStreamExperiment(nullptr));
        QCOMPARE(rig.w.timeTagRecordingFor(nullptr).path, QString());
    }

    // Titles count up and are not reused; a tab's close button closes it.
    void titlesAndClose()
    {
        Rig rig(false);
        rig.addTabs("A=Frequency B=Correlation");
        DetachableTabWidget* tabs = Access::experimentTabs(rig.w);
        emit tabs->tabCloseRequested(0);
        // Checked right after the signal with no event loop in between, so the tab must be
        // destroyed at once and not later.
        QVERIFY(!rig.tabs["A"]);
        rig.addTabs("C=Frequency");
        // A's number is not given out again: B keeps 2 although it is now first, and the new tab
        // gets 3.
        QCOMPARE(tabs->tabText(0), QStringLiteral("Correlation 2"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Frequency 3"));
        QCOMPARE(Access::activeExperiment(rig.w).data(), rig.tabs["C"].data());
        // An index beyond the last tab closes nothing.
        emit tabs->tabCloseRequested(7);
        QCOMPARE(tabs->count(), 2);
    }

    void newExperimentDialog()
    {
        qarn::shelltest::ModalDriver driver;
        QStringList offered;
        QString preselected;
        // Set up before onAddExperiment(), because that call returns only when the modal dialog
        // has been closed.
        driver.then([&](QWidget* dialog) {
            auto* list = dialog->findChild<QListWidget*>();
            QVERIFY(list);
            for (int i = 0; i < list->count(); ++i)
                offered << list->item(i)->text();
            preselected = list->currentItem()->text();
            QCOMPARE(dialog->size(), QSize(420, 310));
            // Row 1 is "Correlation", not the preselected row 0, so the tab title below shows that
            // the selection is used.
            list->setCurrentRow(1);
            qarn::shelltest::findButton(dialog, QStringLiteral("OK"))->click();
        });
        MainWindow w;
        w.onAddExperiment();
        // "Coincidence" is not offered, although createExperiment() makes such a tab for that
        // text.
        QCOMPARE(offered, (QStringList{"Counter", "Correlation", "Multi correlation", "Frequency", "Time tags"}));
        QCOMPARE(preselected, QStringLiteral("Counter"));
        QCOMPARE(Access::experimentTabs(w)->count(), 1);
        QCOMPARE(Access::experimentTabs(w)->tabText(0), QStringLiteral("Correlation 1"));
        QCOMPARE(driver.seen(), QStringList{"QDialog 'New experiment'"});

        // Leaving the dialog with Escape adds nothing, so the count stays at the one tab from
        // before.
        driver.rejectWithEscape();
        w.onAddExperiment();
        QCOMPARE(Access::experimentTabs(w)->count(), 1);
        QVERIFY(driver.failures().isEmpty());
    }

    // The kinds the window knows are the factory's: each type text makes a
    // tab of that kind and nothing else does.
    void createExperimentKinds()
    {
        MainWindow w;
        for (const char* type :
             {"Counter", "Coincidence", "Correlation", "Multi correlation", "Frequency", "Time tags"}) {
            // The tab is not added to the window, so the test owns it and deletes it at the end of
            // each round.
            std::unique_ptr<ExperimentTab> tab(w.createExperiment(QString::fromLatin1(type)));
            QVERIFY2(tab, type);
            QCOMPARE(tab->experimentType(), QString::fromLatin1(type));
            // Holds for Counter and Coincidence as well, the kinds that can also measure in
            // hardware.
            QVERIFY(w.isTagStreamExperiment(tab.get()));
        }
        // The text must match exactly: another case, a trailing blank or an empty text gives null,
        // and so does the type of PlainTab.
        for (const char* type : {"correlation", "Correlation ", "", "Plain"})
            QVERIFY2(!w.createExperiment(QString::fromLatin1(type)), type);
    }
};

// The test class is declared in a source file and not in a header, so its generated meta-object
// code has to be included after it.
QARN_SHELL_TEST_MAIN(TestShellExperiments)
#include "test_shell_experiments.moc"

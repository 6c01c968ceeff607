// The window keeps answering on a machine with one CPU while every kind of
// device task runs: the real main window on the simulated instrument, with
// the whole process (GUI thread, task threads, the stand-in's instrument)
// pinned to one CPU before the first thread starts. Qt then sizes its
// global thread pool to one thread, which every device task and Qt's own
// parallel painting share: a task that held it made the window hang for
// good at its first large fill.
//
// A 10 ms timer on the GUI thread measures how late it fires. Two parts of
// that lateness are not the GUI thread's and are taken off: the time it was
// runnable but waited for the CPU (other processes on a busy machine, the
// task threads it shares its CPU with; from the thread's scheduler
// statistics), and standstills of the whole process, which a reference
// thread on the same CPU sees as sleeps that end late without any wait for
// the CPU (a virtual machine's CPU held back by its host). What is left is
// the time the GUI thread was blocked or busy itself; a row fails when that
// exceeds 100 ms while its task runs. Taking off every wait for the CPU
// would also excuse a thread of this program that busy-polls on the
// window's one CPU, so a second bound takes off only the CPU that other
// processes held: the GUI thread's wait for the CPU less what this
// process's other threads ran meanwhile (every thread shares the one CPU,
// so that is the whole of their part of the wait). With that and the
// standstills taken off, the timer may come at most 1 s late, and each
// probe of a user (a tab switch, the switch back to the task's tab, a menu)
// must have shown its answer within 1 s: on a calm machine that is the wall
// clock a user sees, and on a busy one the program's own share of it (a
// busy machine slows the whole process; a task of this program that hogs
// the window's CPU is counted in full either way). Each row reports all of
// it. Meanwhile the test switches tabs and opens a menu as a user would.
//
// CTest runs it off screen: in an X server's window the GUI thread also
// waits for the server, which on a busy machine answers late whatever the
// program does (tools/soak-one-cpu.sh runs it in a real window).
//
// Rows: the hardware counter, the hardware coincidence measurement, a
// time-tag capture for each tab kind that runs on one, a calibration run,
// and the window closed while counting. Each row measures for 1.5 s once
// its task delivers data; QARN_ONE_CPU_SECONDS sets that time
// (tools/soak-one-cpu.sh runs this program as a soak of a minute or more).
// Further rows pick File > Close device or Reconnect while the counter, a
// capture or a calibration run goes on, measured from the pick until the
// instrument has closed (for Reconnect, not the open that follows).
//
// A GUI thread that never comes back (blocked for good) ends the program
// once it has been blocked for 30 s (time since its last tick that it
// spent neither on the CPU nor waiting for it: a busy machine that starves
// it, or its own long work, is no block), or after 5 minutes without a tick
// whatever it did, with the row's name, instead of at the test's time-out.

#include "desktop/desktop_fixture.hpp"

#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSpinBox>
#include <QThreadPool>

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

using namespace qarn::desktoptest;
using namespace qarn::zandrel::gui;

namespace {

using Clock = std::chrono::steady_clock;

// Longest time the GUI thread may be blocked or busy on its own. Under the
// address sanitizer the window's own work (painting, a correlation batch)
// runs several times slower and, with the whole test on one CPU beside
// other tests, a busy stretch reached 730 ms there. So the plain build
// judges the 100 ms, and the sanitizer build only that the GUI thread never
// waits for a task: such a wait lasts until the task ends (the hang this
// test was made for never ended), far beyond 5 s.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kStallLimitMs = 5000.0;
#else
constexpr double kStallLimitMs = 100.0;
#endif
// Longest a user waits, from a probe's action (a tab switch, a menu, the
// close question) until the window has shown its answer, and longest the
// 10 ms timer may come late, both less only the CPU other processes held
// and standstills. Unlike the limit above the waits for this program's own
// threads count: a task of this program that busy-polls on the window's CPU
// makes the window late while the GUI thread itself waits for the CPU.
constexpr double kWallLimitMs = std::max(1000.0, kStallLimitMs);
// How long the GUI thread may be blocked (off the CPU without waiting for
// it) before the watchdog gives up, and how long it may go without a tick
// at all.
constexpr auto kGiveUp = std::chrono::seconds(30);
constexpr auto kGiveUpAnyway = std::chrono::minutes(5);

const std::string kInstrument =
    "input0 = poisson 100000\n"
    "input1 = poisson 80000\n"
    "input2 = periodic 50000 jitter=20\n"
    "input3 = poisson 30000\n"
    "pair = none\n"
    "pair = herald=0 partners=2 fraction=0.25 delay=2500 jitter=20\n";

// The tabs, each a row of experimentTask: the kind, its settings (JSON),
// and a word of the window's acquisition label once it runs (the
// hardware measurements say "hardware", tag-stream captures name the USB
// transport). The hardware counter comes first.
struct TabRow {
    const char* row;
    const char* kind;
    const char* config;
    const char* detail;
};
constexpr TabRow kTabs[] = {
    {"hardware counter", "Counter", "{}", "hardware"},
    {"hardware coincidence", "Coincidence", R"j({"acquisitionMode": "hardware", "gateSec": 1.0, "windowNs": 10.0})j",
     "hardware"},
    {"capture: coincidence", "Coincidence", R"j({"acquisitionMode": "software", "gateSec": 0.2, "windowNs": 3.0})j",
     "USB"},
    {"capture: time tags", "Time tags", R"j({"binSeconds": 0.1})j", "USB"},
    {"capture: correlation", "Correlation",
     R"j({"sourceChannel": 1, "targetChannel": 2, "rangeNs": 15.0, "binNs": 0.008, "normalize": "g2(tau)"})j", "USB"},
    {"capture: multi correlation", "Multi correlation", "{}", "USB"},
    {"capture: frequency", "Frequency", R"j({"channel": 3})j", "USB"},
};

double measuredSeconds()
{
    bool ok = false;
    const double s = qEnvironmentVariable("QARN_ONE_CPU_SECONDS").toDouble(&ok);
    return ok && s > 0 ? s : 1.5;
}

// A thread's scheduler statistics: nanoseconds on the CPU and waiting on a
// run queue (runnable, not running); -1 each when the kernel does not say.
struct SchedStat {
    std::int64_t onCpuNs = -1;
    std::int64_t waitNs = -1;
};
SchedStat schedStat(const char* file = "/proc/thread-self/schedstat")
{
    std::ifstream f(file);
    SchedStat s;
    if (!(f >> s.onCpuNs >> s.waitNs))
        return {};
    return s;
}
std::int64_t runQueueWaitNs()
{
    return schedStat().waitNs;
}
// Nanoseconds of CPU the whole process has used (every thread).
std::int64_t processCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// What the GUI thread and the process had used at one moment; between two
// of them, the CPU that other processes held while the GUI thread waited
// for it: its wait less what this process's other threads ran meanwhile
// (they share its one CPU, so at most that much of the wait was theirs).
struct CpuMark {
    SchedStat gui;
    std::int64_t process = 0;
    static CpuMark now() { return {schedStat(), processCpuNs()}; }
};
double foreignWaitMs(const CpuMark& from, const CpuMark& to)
{
    if (from.gui.waitNs < 0 || to.gui.waitNs < 0)
        return 0.0;
    const std::int64_t waited = to.gui.waitNs - from.gui.waitNs;
    const std::int64_t othersRan = (to.process - from.process) - (to.gui.onCpuNs - from.gui.onCpuNs);
    return double(std::max<std::int64_t>(0, waited - std::max<std::int64_t>(0, othersRan))) / 1e6;
}

// The GUI thread's timer, and a reference thread on the same CPU that also
// watches the GUI thread.
//
// The reference thread sleeps 5 ms at a time. When it wakes later than that
// without having waited for the CPU, nothing of this process ran: a virtual
// machine's CPU that its host held back, timer interrupts held up. Those
// windows are not the GUI thread's either.
class StallProbe : public QObject {
public:
    StallProbe()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(kTickMs);
        connect(&timer, &QTimer::timeout, this, [this] { tick(); });
        guiTask = "/proc/self/task/" + std::to_string(gettid()) + "/schedstat";
        last = Clock::now();
        lastMark = CpuMark::now();
        lastWait = lastMark.gui.waitNs;
        lastTickNs.store(last.time_since_epoch().count());
        lastTickRunNs.store(lastMark.gui.onCpuNs + lastMark.gui.waitNs);
        timer.start();
        reference = std::thread([this] { watch(); });
    }
    ~StallProbe() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notify_all();
        reference.join();
    }

    bool schedStatsReadable() const { return lastWait >= 0; }

    // Starts a measured stretch named `what`.
    void begin(const QString& what)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = what.toStdString();
        }
        longestOwnMs = 0.0;
        longestLateMs = 0.0;
        longestLateOursMs = 0.0;
        longestProbeMs = 0.0;
        longestProbeOursMs = 0.0;
        longestProbe.clear();
        standstillMs = 0.0;
        ticks = 0;
        measuring = true;
    }
    void end() { measuring = false; }
    // Runs a probe's `action` and waits until the window has painted its
    // answer; records its wall-clock time.
    template <typename Action>
    void timeProbe(const QString& what, QWidget* window, Action&& action)
    {
        const Clock::time_point start = Clock::now();
        const CpuMark before = CpuMark::now();
        action();
        QCoreApplication::sendPostedEvents();
        window->repaint();
        const Clock::time_point end = Clock::now();
        const double ms = std::chrono::duration<double, std::milli>(end - start).count();
        const double oursMs = ms - foreignWaitMs(before, CpuMark::now()) - standstillWithin(start, end);
        if (measuring) {
            longestProbeMs = std::max(longestProbeMs, ms);
            if (oursMs > longestProbeOursMs) {
                longestProbeOursMs = oursMs;
                longestProbe = what;
            }
        }
    }
    // Ends the stretch with a reading taken now, as if the timer fired: a
    // stretch that ends inside a handler sees the GUI thread's time since
    // the last tick too.
    void endNow()
    {
        tick();
        measuring = false;
    }

    double longestOwnMs = 0.0;   // late, less waiting for the CPU and standstills
    double longestLateMs = 0.0;  // late on the wall clock
    double longestLateOursMs = 0.0;  // late, less other processes' CPU and standstills
    double longestProbeMs = 0.0;  // a probe's action until the window showed its answer, wall clock
    double longestProbeOursMs = 0.0;  // the same less other processes' CPU and standstills
    QString longestProbe;  // the probe of longestProbeOursMs
    double standstillMs = 0.0;   // the standstills of the whole process, in all
    int ticks = 0;

private:
    static constexpr int kTickMs = 10;
    static constexpr auto kReferenceSleep = std::chrono::milliseconds(5);

    void tick()
    {
        const Clock::time_point now = Clock::now();
        const CpuMark mark = CpuMark::now();
        const std::int64_t wait = mark.gui.waitNs;
        const Clock::time_point due = last + std::chrono::milliseconds(kTickMs);
        const double lateMs = std::max(0.0, std::chrono::duration<double, std::milli>(now - due).count());
        const double waitedMs = wait >= 0 && lastWait >= 0 ? double(wait - lastWait) / 1e6 : 0.0;
        const double foreignMs = foreignWaitMs(lastMark, mark);
        last = now;
        lastWait = wait;
        lastMark = mark;
        lastTickNs.store(now.time_since_epoch().count());
        lastTickRunNs.store(mark.gui.onCpuNs + mark.gui.waitNs);
        if (!measuring)
            return;
        const double stillMs = lateMs > 0.0 ? standstillWithin(due, now) : 0.0;
        ++ticks;
        standstillMs += stillMs;
        longestLateMs = std::max(longestLateMs, lateMs);
        longestLateOursMs = std::max(longestLateOursMs, lateMs - foreignMs - stillMs);
        longestOwnMs = std::max(longestOwnMs, lateMs - waitedMs - stillMs);
    }

    // Milliseconds of [from, to] in the standstills the reference thread saw.
    double standstillWithin(Clock::time_point from, Clock::time_point to)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Clock::duration sum{0};
        for (const auto& [a, b] : standstills) {
            const auto lo = std::max(a, from);
            const auto hi = std::min(b, to);
            if (hi > lo)
                sum += hi - lo;
        }
        return std::chrono::duration<double, std::milli>(sum).count();
    }

    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex);
        Clock::time_point before = Clock::now();
        std::int64_t waitBefore = runQueueWaitNs();
        while (!wake.wait_for(lock, kReferenceSleep, [this] { return quit; })) {
            const Clock::time_point now = Clock::now();
            const std::int64_t wait = runQueueWaitNs();
            const auto waited = std::chrono::nanoseconds(wait >= 0 && waitBefore >= 0 ? wait - waitBefore : 0);
            const auto overslept = now - before - kReferenceSleep - waited;
            if (overslept > std::chrono::milliseconds(2))
                standstills.emplace_back(now - overslept, now);
            while (!standstills.empty() && now - standstills.front().second > std::chrono::seconds(5))
                standstills.pop_front();
            before = now;
            waitBefore = wait;

            // Blocked: the time since the last tick that the GUI thread
            // spent neither on the CPU nor waiting for it.
            const Clock::time_point lastTick{Clock::duration(lastTickNs.load())};
            const auto sinceTick = now - lastTick;
            if (sinceTick < kGiveUp)
                continue;
            const SchedStat gui = schedStat(guiTask.c_str());
            const auto ran = std::chrono::nanoseconds(
                gui.onCpuNs >= 0 ? gui.onCpuNs + gui.waitNs - lastTickRunNs.load() : 0);
            if (sinceTick - ran < kGiveUp && sinceTick < kGiveUpAnyway)
                continue;
            std::fprintf(stderr,
                         "FAIL: the GUI thread has not come back for %.1f s during \"%s\" (%.1f s of it on the CPU or "
                         "waiting for it); it is blocked\n",
                         std::chrono::duration<double>(sinceTick).count(), current.c_str(),
                         std::chrono::duration<double>(ran).count());
            std::fflush(stderr);
            std::_Exit(1);
        }
    }

    QTimer timer;
    Clock::time_point last;
    CpuMark lastMark;
    std::int64_t lastWait = -1;
    std::string guiTask;  // the GUI thread's scheduler statistics file
    bool measuring = false;
    std::atomic<Clock::rep> lastTickNs{0};
    std::atomic<std::int64_t> lastTickRunNs{0};  // the GUI thread's time on and waiting for the CPU at it
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;                                                   // under mutex
    std::string current;                                                 // under mutex
    std::deque<std::pair<Clock::time_point, Clock::time_point>> standstills;  // under mutex
    std::thread reference;
};

}  // namespace

class TestDesktopOneCpu : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        QCOMPARE(sched_getaffinity(0, sizeof set, &set), 0);
        QCOMPARE(CPU_COUNT(&set), 1);
        // What makes one CPU different: a pool of one thread for the tasks
        // and Qt's painting alike.
        QCOMPARE(QThreadPool::globalInstance()->maxThreadCount(), 1);
        probe = std::make_unique<StallProbe>();
        QVERIFY2(probe->schedStatsReadable(), "/proc/thread-self/schedstat cannot be read");
        session = std::make_unique<DesktopSession>();
        QString why;
        QVERIFY2(session->connectFromSetupPage(kSimPort, &why), qPrintable(why));
        // One tab per row, from a configuration file: coincidence tabs come
        // only from one.
        QJsonArray experiments;
        for (const TabRow& row : kTabs)
            experiments.append(QJsonObject{{"type", row.kind},
                                           {"config", QJsonDocument::fromJson(row.config).object()}});
        const QString path = DesktopProcess::current()->root() + QStringLiteral("/tabs.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"version", 1}, {"experiments", experiments}}).toJson());
        file.close();
        QVERIFY2(session->loadConfiguration(path, &why), qPrintable(why));
        QCOMPARE(session->tabs()->count(), int(std::size(kTabs)));
        for (int i = 0; i < int(std::size(kTabs)); ++i)
            QCOMPARE(session->window.experimentAt(i)->experimentType(), QString::fromLatin1(kTabs[i].kind));
    }
    void cleanupTestCase()
    {
        session.reset();
        probe.reset();
    }

    void cleanup()
    {
        if (!session)
            return;
        DesktopSession& s = *session;
        for (int i = 0; i < s.tabs()->count(); ++i)
            if (ExperimentTab* tab = s.window.experimentAt(i); tab && tab->isRunning())
                press(tab, QStringLiteral("Stop"));
        if (QProgressDialog* progress = Access::calibrationProgressDialog(s.window); progress && progress->isVisible())
            if (QAbstractButton* stop = qarn::shelltest::findButton(progress, QStringLiteral("Stop")))
                stop->click();
        QTRY_VERIFY_WITH_TIMEOUT(!s.controller()->capturing.load() && !s.controller()->calibrating.load(),
                                 kOpenTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == nullptr, kOpenTimeoutMs);
    }

    void experimentTask_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("detail");  // what the window's acquisition label names
        for (int i = 0; i < int(std::size(kTabs)); ++i)
            QTest::newRow(kTabs[i].row) << i << QString::fromLatin1(kTabs[i].detail);
    }

    // Play on a tab; measured from the press until its task has ended after
    // Stop.
    void experimentTask()
    {
        QFETCH(int, index);
        QFETCH(QString, detail);
        DesktopSession& s = *session;
        DeviceController* c = s.controller();
        ExperimentTab* tab = s.window.experimentAt(index);
        QVERIFY(tab);
        s.tabs()->setCurrentWidget(tab);
        QSignalSpy counts(c, &DeviceController::counterSample);
        QSignalSpy coincidences(c, &DeviceController::coincidenceSample);
        QSignalSpy batches(c, &DeviceController::tagsBatch);
        QTest::qWait(200);  // the tab drawn

        probe->begin(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(press(tab, QStringLiteral("Play")));
        QTRY_VERIFY_WITH_TIMEOUT(c->capturing.load(), kOpenTimeoutMs);
        const QString label = Access::detailLabel(s.window)->text();
        QVERIFY2(label.contains(detail), qPrintable(label));
        QTRY_VERIFY_WITH_TIMEOUT(counts.count() + coincidences.count() + batches.count() > 0, kDataTimeoutMs);
        useWindowFor(tab);
        QVERIFY(c->capturing.load());
        QVERIFY(press(tab, QStringLiteral("Stop")));
        QTRY_VERIFY_WITH_TIMEOUT(!c->capturing.load(), kOpenTimeoutMs);
        probe->end();
        judge(counts.count() + coincidences.count() + batches.count());
    }

    // Device > Calibrate..., a run that would last minutes, stopped from its
    // progress dialog; measured from Start until the task has ended.
    void calibrationTask()
    {
        DesktopSession& s = *session;
        DeviceController* c = s.controller();
        QSignalSpy progress(c, &DeviceController::calibrationProgress);
        probe->begin(QStringLiteral("calibration"));
        QVERIFY(startCalibrationRun());
        QTRY_VERIFY_WITH_TIMEOUT(c->calibrating.load(), kOpenTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(progress.count() > 0, kDataTimeoutMs);
        useWindowFor(s.window.currentExperiment());
        QVERIFY2(c->calibrating.load(), "the calibration ended before it was stopped");
        QProgressDialog* dialog = Access::calibrationProgressDialog(s.window);
        QAbstractButton* stop = dialog ? qarn::shelltest::findButton(dialog, QStringLiteral("Stop")) : nullptr;
        QVERIFY(stop);
        stop->click();
        QTRY_VERIFY_WITH_TIMEOUT(!c->calibrating.load(), kOpenTimeoutMs);
        probe->end();
        judge(progress.count());
    }

    void closeOrReconnectDuringTask_data()
    {
        QTest::addColumn<int>("task");  // a tab of kTabs to play; -1: a calibration run
        QTest::addColumn<bool>("reconnect");
        const struct {
            const char* name;
            int task;
        } tasks[] = {{"hardware counter", 0}, {"capture: time tags", 3}, {"calibration", -1}};
        for (const auto& task : tasks)
            for (const bool reconnect : {false, true})
                QTest::addRow("%s during %s", reconnect ? "reconnect" : "close device", task.name)
                    << task.task << reconnect;
    }

    // File > Close device, or Reconnect (the setup page's Connect while the
    // instrument is open), picked while a task runs. (The menu disables
    // Close device while a task runs; its slot is called as the action
    // would.) Closed, the window shows the setup page; reconnected, the
    // instrument counts again. Measured from the pick until the instrument
    // has closed and the window has settled; for Reconnect, until `closed`
    // has been handled: the open that follows is synchronous by design,
    // and on one CPU the library's open and its clock switch alone hold
    // the GUI thread longer than the limit.
    void closeOrReconnectDuringTask()
    {
        QFETCH(int, task);
        QFETCH(bool, reconnect);
        DesktopSession& s = *session;
        DeviceController* c = s.controller();
        if (!c->device) {
            QString why;
            QVERIFY2(s.connectFromSetupPage(kSimPort, &why), qPrintable(why));
        }
        QSignalSpy counts(c, &DeviceController::counterSample);
        QSignalSpy batches(c, &DeviceController::tagsBatch);
        QSignalSpy progress(c, &DeviceController::calibrationProgress);
        if (task >= 0) {
            ExperimentTab* tab = s.window.experimentAt(task);
            QVERIFY(tab);
            s.tabs()->setCurrentWidget(tab);
            QVERIFY(press(tab, QStringLiteral("Play")));
            QTRY_VERIFY_WITH_TIMEOUT(counts.count() + batches.count() > 0, kDataTimeoutMs);
        } else {
            QVERIFY(startCalibrationRun());
            QTRY_VERIFY_WITH_TIMEOUT(progress.count() > 0, kDataTimeoutMs);
        }
        QVERIFY(c->capturing.load() || c->calibrating.load());
        const qsizetype surprises = s.unexpected().size();
        QSignalSpy closed(c, &DeviceController::closed);
        QSignalSpy opened(c, &DeviceController::opened);
        QTest::qWait(200);

        probe->begin(QString::fromLatin1(QTest::currentDataTag()));
        if (reconnect) {
            // After the window's own handlers of `closed`, before the open.
            connect(c, &DeviceController::closed, this, [this] { probe->endNow(); }, Qt::SingleShotConnection);
            emit Access::setupPage(s.window)->connectRequested(kSimPort);
        } else {
            s.window.onCloseDevice();
        }
        QTRY_VERIFY_WITH_TIMEOUT(closed.count() == 1, kOpenTimeoutMs);
        if (reconnect) {
            QTRY_VERIFY_WITH_TIMEOUT(opened.count() == 1 && !c->calibrating.load() &&
                                         QApplication::activeModalWidget() == nullptr,
                                     kOpenTimeoutMs);
        } else {
            QTest::qWait(200);  // the window settles
            probe->end();
        }
        QCOMPARE(s.unexpected().mid(surprises), QStringList{});
        QCOMPARE(closed.count(), 1);
        QCOMPARE(opened.count(), reconnect ? 1 : 0);
        if (!reconnect) {
            QVERIFY(!c->device);
            QCOMPARE(Access::pageStack(s.window)->currentWidget(), Access::setupPage(s.window));
            judge(closed.count());
            return;
        }
        QVERIFY(c->device);
        QCOMPARE(Access::pageStack(s.window)->currentWidget(), Access::workspace(s.window));
        ExperimentTab* counter = s.window.experimentAt(0);
        QVERIFY(counter);
        counts.clear();
        QVERIFY(press(counter, QStringLiteral("Play")));
        QTRY_VERIFY_WITH_TIMEOUT(counts.count() > 0, kDataTimeoutMs);
        QVERIFY(press(counter, QStringLiteral("Stop")));
        QTRY_VERIFY_WITH_TIMEOUT(!c->capturing.load(), kOpenTimeoutMs);
        judge(closed.count() + opened.count());
    }

    // Closing the window while the hardware counter runs: measured from the
    // close until its question is answered (the window answered the close
    // and kept answering); the configuration is then written, and the
    // program's end stops the task.
    void closeWhileCounting()
    {
        DesktopSession& s = *session;
        DeviceController* c = s.controller();
        ExperimentTab* tab = s.window.experimentAt(0);
        QVERIFY(tab);
        QSignalSpy counts(c, &DeviceController::counterSample);
        QVERIFY(press(tab, QStringLiteral("Play")));
        QTRY_VERIFY_WITH_TIMEOUT(counts.count() > 0, kDataTimeoutMs);
        QTest::qWait(500);
        bool asked = false;
        s.answer(QStringLiteral("Save settings?"), [this, &asked](QWidget* box) {
            // Answered a moment later, as a user does: the window keeps
            // answering meanwhile.
            QTimer::singleShot(200, box, [this, &asked, box] {
                probe->end();
                asked = true;
                // No: close without saving (Escape would cancel the close).
                if (auto* question = qobject_cast<QMessageBox*>(box))
                    question->button(QMessageBox::No)->click();
            });
        });
        probe->begin(QStringLiteral("close while counting"));
        QTimer::singleShot(0, &s.window, [&s] { s.window.close(); });
        QTRY_VERIFY_WITH_TIMEOUT(!s.window.isVisible(), kOpenTimeoutMs);
        QVERIFY(asked);
        QVERIFY(c->capturing.load());
        judge(counts.count());
        session.reset();
    }

private:
    // Device > Calibrate..., a run that would last minutes, its progress
    // dialog left to run; false when the action is not there.
    bool startCalibrationRun()
    {
        DesktopSession& s = *session;
        s.answer(QStringLiteral("Calibration"), [](QWidget* dialog) {
            auto spins = dialog->findChildren<QDoubleSpinBox*>();
            auto* steps = dialog->findChild<QSpinBox*>();
            QAbstractButton* start = qarn::shelltest::findButton(dialog, QStringLiteral("Start calibration"));
            if (spins.size() < 2 || !steps || !start) {
                QTest::keyClick(dialog, Qt::Key_Escape);
                return;
            }
            spins[0]->setValue(2.0);
            spins[1]->setValue(1000.0);
            steps->setValue(72);
            start->click();
        });
        s.answer(QStringLiteral("Calibration"), [](QWidget*) {});  // its progress: left to run
        QAction* calibrate = Access::actions(s.window).value(1);
        if (!calibrate || !calibrate->isEnabled())
            return false;
        calibrate->trigger();
        return true;
    }

    // Lets the task run for the measured time while a user switches tabs
    // and looks into a menu now and then.
    void useWindowFor(ExperimentTab* tab)
    {
        DesktopSession& s = *session;
        QMenu* menu = nullptr;
        if (QAction* calibrate = Access::actions(s.window).value(1))
            menu = qobject_cast<QMenu*>(calibrate->parent());
        QElapsedTimer clock;
        clock.start();
        int turn = 0;
        while (clock.elapsed() < qint64(1000 * measuredSeconds())) {
            QTest::qWait(250);
            if (++turn % 2 == 1 && s.tabs()->count() > 1) {
                const int here = tab ? s.tabs()->indexOf(tab) : s.tabs()->currentIndex();
                probe->timeProbe(QStringLiteral("tab switch"), &s.window,
                                 [&] { s.tabs()->setCurrentIndex(here == 0 ? 1 : 0); });
            } else if (tab) {
                probe->timeProbe(QStringLiteral("switch back to the tab"), &s.window,
                                 [&] { s.tabs()->setCurrentWidget(tab); });
            }
            if (menu && turn % 4 == 0) {
                probe->timeProbe(QStringLiteral("menu"), menu, [&] {
                    menu->popup(s.window.mapToGlobal(QPoint(40, 40)));
                });
                menu->hide();
            }
        }
    }

    void judge(qsizetype deliveries)
    {
        const char* tag = QTest::currentDataTag();
        const QString what =
            QStringLiteral("%1: the GUI thread was blocked or busy for at most %2 ms; the timer came at most %3 ms "
                           "late less other processes' CPU (%4 ms on the wall clock; %5 ms of standstill of the whole "
                           "process) over %6 timer ticks, %7 deliveries; longest probe %8 ms less other processes' "
                           "CPU (%9, %10 ms on the wall clock)")
                .arg(QString::fromLatin1(tag && *tag ? tag : QTest::currentTestFunction()))
                .arg(probe->longestOwnMs, 0, 'f', 1)
                .arg(probe->longestLateOursMs, 0, 'f', 1)
                .arg(probe->longestLateMs, 0, 'f', 1)
                .arg(probe->standstillMs, 0, 'f', 1)
                .arg(probe->ticks)
                .arg(deliveries)
                .arg(probe->longestProbeOursMs, 0, 'f', 1)
                .arg(probe->longestProbe.isEmpty() ? QStringLiteral("none") : probe->longestProbe)
                .arg(probe->longestProbeMs, 0, 'f', 1);
        qInfo().noquote() << what;
        QVERIFY2(probe->ticks > 0, qPrintable(what));
        QVERIFY2(probe->longestOwnMs <= kStallLimitMs, qPrintable(what));
        // The waits for this program's own threads included: what a user of
        // the window sees on a calm machine.
        QVERIFY2(probe->longestLateOursMs <= kWallLimitMs, qPrintable(what));
        QVERIFY2(probe->longestProbeOursMs <= kWallLimitMs, qPrintable(what));
    }

    std::unique_ptr<StallProbe> probe;
    std::unique_ptr<DesktopSession> session;
};

// Pins the process to the CPU it runs on before any thread starts, so that
// every thread it makes inherits the one CPU; then as every desktop test.
int main(int argc, char** argv)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    CPU_SET(cpu >= 0 ? cpu : 0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        std::perror("sched_setaffinity");
        return 1;
    }
    qarn::desktoptest::DesktopProcess process("TestDesktopOneCpu", kInstrument);
    if (!process.ok()) {
        std::fprintf(stderr, "cannot make the private folders\n");
        return 1;
    }
    QApplication app(argc, argv);
    qarn::shelltest::setProgramIdentity();
    TestDesktopOneCpu test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_desktop_one_cpu.moc"

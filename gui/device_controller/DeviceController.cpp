// The controller as a whole: construction, destruction, closing, and the
// task machinery every background job goes through (start, hand-back to the
// GUI thread, end step, wait).
#include "DeviceController.hpp"

#include <QMetaObject>
#include <QMetaType>
#include <QPointer>
#include <QPromise>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#include <exception>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

// A task's start and end also pass through these two mutexes. Qt's pool,
// event queue and futures already order them, but inside the uninstrumented
// Qt library, where ThreadSanitizer cannot see it; with these it sees that
// a task reads its arguments after the start and that a waiter reads the
// task's writes after its end.
std::mutex taskStartSync;
std::mutex taskEndSync;

// One background task: the body, then the end of its future. The future is
// a promise's, not QtConcurrent's, so waiting for it never runs a task that
// the pool has not started on the waiting (GUI) thread.
//
// A task holds its pool thread for as long as its job lasts (a measurement
// until Stop), and Qt's raster painter shares the global pool: it splits a
// large fill into jobs on the pool and waits for them on the GUI thread. On
// a machine with one core the pool has one thread, so a painter waiting for
// a thread that a measurement holds would hang the window. While the body
// runs, its thread does not count against the pool's limit, and the pool
// starts another thread for such work.
class TaskRunnable final : public QRunnable {
public:
    explicit TaskRunnable(std::function<void()> body) : body_(std::move(body)) { promise_.start(); }

    QFuture<void> future() { return promise_.future(); }

    void run() override
    {
        { std::lock_guard<std::mutex> sync(taskStartSync); }
        QThreadPool* const pool = QThreadPool::globalInstance();
        pool->releaseThread();
        try {
            body_();
        } catch (...) {
            // Bodies report their own failures; nothing may leave a pool thread.
        }
        pool->reserveThread();
        { std::lock_guard<std::mutex> sync(taskEndSync); }
        promise_.finish();
    }

private:
    std::function<void()> body_;
    QPromise<void> promise_;
};

}  // namespace

DeviceController::DeviceController(QObject* parent) : QObject(parent), relayServer(std::make_unique<RelayServer>())
{
    qRegisterMetaType<QList<UiTimeTag>>("QVector<qarn::zandrel::gui::UiTimeTag>");
    qRegisterMetaType<UiDiscoveredDevice>("qarn::zandrel::gui::UiDiscoveredDevice");
    qRegisterMetaType<QList<UiDiscoveredDevice>>(
        QMetaObject::normalizedType("QVector<qarn::zandrel::gui::UiDiscoveredDevice>").constData());
    qRegisterMetaType<UiCounterSample>("qarn::zandrel::gui::UiCounterSample");
    qRegisterMetaType<UiCoincidenceSample>("qarn::zandrel::gui::UiCoincidenceSample");
    qRegisterMetaType<UiClockStatus>("qarn::zandrel::gui::UiClockStatus");
    postedJobsTimer.setSingleShot(true);
    postedJobsTimer.setInterval(0);
    connect(&postedJobsTimer, &QTimer::timeout, this, &DeviceController::runPostedJobs);
    connect(&closingTasks, &QFutureWatcher<void>::finished, this, &DeviceController::onClosingTaskEnded);
}

DeviceController::~DeviceController()
{
    try {
        // Nothing starts from here on: an open waiting for the close is
        // dropped, and the tasks are waited for on this thread.
        openAfterClose = nullptr;
        closeAndWait();
        waitForTask(TaskKind::discovery);
        waitForTask(TaskKind::usbCycle);
    } catch (...) {
        // Nothing leaves the destructor.
    }
    // What the tasks handed back is dropped: the windows it was meant for
    // may be half destroyed already. Qt drops the queued wake-ups with us.
    std::lock_guard<std::mutex> lock(postedMutex);
    posted.clear();
}

QString DeviceController::closePendingText()
{
    return tr("The instrument is being closed; wait until it has closed.");
}

void DeviceController::close()
{
    if (closing)
        return;  // under way
    closing = true;
    stopRequested.store(true);
    captureGeneration.fetch_add(1);
    calCancel.store(true);
    relayOpenGeneration.fetch_add(1);
    interruptInstrumentRun();
    // The tasks stop at their next look at the flags above; the GUI thread
    // does not wait for them. Their ends handed back meanwhile are dropped
    // (see finishAsyncOperation), so `capturing` and `calibrating` keep the
    // device from the GUI thread until finishClose.
    if (!watchClosingTask())
        finishClose();
}

bool DeviceController::watchClosingTask()
{
    for (const TaskKind kind : {TaskKind::acquisition, TaskKind::calibration, TaskKind::relayProbe}) {
        const QFuture<void>& future = futureOf(kind);
        if (!future.isFinished()) {
            // Reports on this thread, also when the task has ended by now.
            closingTasks.setFuture(future);
            return true;
        }
    }
    return false;
}

void DeviceController::onClosingTaskEnded()
{
    // A report of a close that ended already (the destructor's) is stale.
    if (closing && !watchClosingTask())
        finishClose();
}

void DeviceController::closeAndWait()
{
    close();
    if (!closing)
        return;
    waitForTask(TaskKind::acquisition);
    waitForTask(TaskKind::calibration);
    waitForTask(TaskKind::relayProbe);
    finishClose();
}

void DeviceController::finishClose()
{
    // The tasks have ended (these waits return at once; they order the
    // tasks' writes before what follows for the thread checker). Their end
    // steps may still be queued, one per event-loop turn behind whatever
    // else was handed back. Those belong to this session and are dropped:
    // the flags are cleared here, so an open that follows at once (a
    // reconnect) finds the device free.
    waitForTask(TaskKind::acquisition);
    waitForTask(TaskKind::calibration);
    waitForTask(TaskKind::relayProbe);
    session.fetch_add(1);
    capturing.exchange(false);
    calibrating.exchange(false);

    const bool wasOpen = device != nullptr || relayEndpoint.has_value();
    device.reset();
    relayEndpoint.reset();
    if (relayServer)
        relayServer->stop();
    deviceIdentity = QString();
    deviceSerial = QString();
    calibrationApplied = false;
    runFailed = false;
    closing = false;
    const QPointer<DeviceController> self(this);
    if (wasOpen)
        emit closed();
    if (self && openAfterClose)
        std::exchange(openAfterClose, nullptr)();
}

void DeviceController::stopCapture()
{
    stopRequested.store(true);
    captureGeneration.fetch_add(1);
    // `device` is the GUI thread's to read.
    if (QThread::currentThread() == thread())
        interruptInstrumentRun();
}

void DeviceController::interruptInstrumentRun()
{
    // After `stopRequested`: a measurement that clears the interrupt at its
    // start then sees the stop. A hardware gate waiting in the library ends
    // within milliseconds instead of at the gate's end (up to 14 s).
    if (device)
        (void)zr_interrupt_runs(device->handle, 1);
}

// ---- Task machinery ------------------------------------------------------

QFuture<void>& DeviceController::futureOf(TaskKind kind)
{
    switch (kind) {
    case TaskKind::discovery:
        return discoveryFuture;
    case TaskKind::usbCycle:
        return usbCycleFuture;
    case TaskKind::relayProbe:
        return relayProbeFuture;
    case TaskKind::acquisition:
        return acquisitionFuture;
    case TaskKind::calibration:
        break;
    }
    return calibrationFuture;
}

bool DeviceController::startTask(TaskKind kind, std::function<void()> body)
{
    if (closing)
        return false;
    QFuture<void>& future = futureOf(kind);
    if (future.isRunning())
        waitForTask(kind);
    auto* task = new TaskRunnable(std::move(body));
    future = task->future();
    { std::lock_guard<std::mutex> sync(taskStartSync); }
    QThreadPool::globalInstance()->start(task);
    return true;
}

void DeviceController::waitForTask(TaskKind kind)
{
    QFuture<void>& future = futureOf(kind);
    if (!future.isFinished())
        future.waitForFinished();
    { std::lock_guard<std::mutex> sync(taskEndSync); }
}

void DeviceController::postToGui(std::function<void()> job)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(postedMutex);
        wake = posted.empty();
        posted.push_back(std::move(job));
    }
    // Always queued, also from the GUI thread itself: a hand-back never runs
    // inside the call that made it.
    if (wake)
        QMetaObject::invokeMethod(this, "runPostedJobs", Qt::QueuedConnection);
}

void DeviceController::runPostedJobs()
{
    // One job per call, the next one on a zero timer. A pool thread that
    // keeps handing back (a capture posts its next display batch as soon as
    // one is taken, and a batch keeps every running tab busy for
    // milliseconds) would otherwise hold the GUI thread here for as long as
    // it keeps pace; and a chain of posted calls, one job each, still kept
    // the thread's timers waiting for tens of milliseconds (the event loop
    // prefers posted events). On a timer, the next job takes its turn among
    // the due timers.
    std::function<void()> job;
    {
        std::lock_guard<std::mutex> lock(postedMutex);
        if (posted.empty())
            return;  // a nested event loop ran it
        job = std::move(posted.front());
        posted.pop_front();
    }
    const QPointer<DeviceController> self(this);
    job();
    if (!self)
        return;  // a receiver destroyed the controller
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(postedMutex);
        more = !posted.empty();
    }
    // A job handed back to an empty queue queued its own call; one handed
    // back behind others relies on this one.
    if (more)
        postedJobsTimer.start();
}

bool DeviceController::startAcquisitionTask(std::function<void()> loop)
{
    capturing.exchange(true);
    stopRequested.exchange(false);
    const bool started = startTask(TaskKind::acquisition, [this, loop = std::move(loop)] {
        QString disconnect;
        const auto postError = [this](const QString& message) {
            postToGui([this, message] { emit captureError(message); });
        };
        try {
            loop();
        } catch (const qarn::timing::Error& e) {
            const QString message = QString::fromUtf8(e.what());
            if (instrumentLost(e))
                disconnect = message;
            else
                postError(message);
        } catch (const std::exception& e) {
            postError(QString::fromUtf8(e.what()));
        } catch (...) {
            postError(tr("unknown error"));
        }
        finishAsyncOperation(disconnect);
    });
    if (!started)
        capturing.exchange(false);
    return started;
}

void DeviceController::finishAsyncOperation(const QString& disconnect)
{
    if (seams.beforeTaskEnd)
        seams.beforeTaskEnd();
    postToGui([this, ended = session.load(), disconnect] {
        // A closed source's end (`close` clears the flag), or one of a
        // source being closed (`close` keeps the flag until the device is
        // gone).
        if (ended != session.load() || closing)
            return;
        if (disconnect.isEmpty()) {
            capturing.exchange(false);
            emit captureStopped();
            return;
        }
        // The handle can do nothing more: close it as File > Close device
        // does (the task has ended; a window that handles captureStopped
        // would only poll the dead handle or start a queued experiment on
        // it), then say why.
        const QString message =
            deviceIdentity.isEmpty()
                ? tr("The instrument was disconnected. Last error: %1").arg(disconnect)
                : tr("The instrument %1 was disconnected. Last error: %2").arg(deviceIdentity, disconnect);
        closeAndWait();  // this task is at its last step
        emit deviceDisconnected(message);
    });
    if (seams.afterTaskEnd)
        seams.afterTaskEnd();
}

bool DeviceController::instrumentLost(const qarn::timing::Error& error) const
{
    // A relay source has no handle; timeouts and refusals leave an
    // instrument that still answers.
    if (!device || (error.status != ZR_IO_ERROR && error.status != ZR_INVALID_STATE))
        return false;
    zr_identity identity{};
    const zr_status status = zr_identify(device->handle, &identity);
    // A closed link ("port not open") or a failing one; a timeout is an
    // instrument that is there but slow.
    return status == ZR_IO_ERROR || status == ZR_INVALID_STATE;
}

void DeviceController::finishCalibrationTask(std::function<void()> emitEnd)
{
    if (seams.beforeTaskEnd)
        seams.beforeTaskEnd();
    postToGui([this, ended = session.load(), emitEnd = std::move(emitEnd)] {
        if (ended != session.load() || closing)
            return;  // a closed source's end, or one of a source being closed
        // Both in one GUI-thread step, the cancel first: a run started after
        // the end never has its Cancel erased by the old task.
        calCancel.exchange(false);
        calibrating.exchange(false);
        emitEnd();
    });
    if (seams.afterTaskEnd)
        seams.afterTaskEnd();
}

}  // namespace qarn::zandrel::gui

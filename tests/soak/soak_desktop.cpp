// Soak of the desktop program: the real main window, in a real window (run
// it under Xvfb), on the simulated instrument sending packed delta at close
// to the USB link's full rate through the stand-in FTDI library beside this
// program. Equipment, never installed.
//
// The instrument model runs in a child process of this program (the same
// instrument socket server as qarn_instrument_sim, `socket = PATH` of the
// stand-in's configuration), so its work stays out of the measured process
// and its counters (stream bytes, bytes lost, time behind real time) can be
// reported; --in-process runs it inside the stand-in instead. The model is
// lazy (generated when the host reads, in the instrument's process), so a
// starved machine slows it rather than losing stream bytes; --model-thread
// gives it its own real-time thread instead.
//
// Signals: periodic inputs near 4.15 MHz (--rate-hz): input 0, its partner
// on input 1 at a fixed delay (a pair of fraction 1), inputs 2 and 3
// independent at rates a little apart.
//
// Cases (--cases, comma separated; default all):
//   counter, coincidence, timetags, correlation, multicorrelation, frequency
//       each tab kind alone in its tag-stream mode (the counter with its
//       coincidence traces, the coincidence tab counting from the tags, the
//       time-tag tab with its own recording as it starts);
//   six      all six tabs on one stream started by the coincidence tab (a
//            16 M tags/s display budget), the others joining;
//   six-logs the same with every measurement log open and the starting
//            tab's time-tag recording on.
//
// Per case: a 10 ms repeating timer on the GUI thread records how late it
// fires (max, p99, and the moments it was 50 ms or more late); resident
// memory is sampled every second (growth after the warm-up: the first
// minute, or the first third of a shorter case); tags delivered to the tabs
// and tags left out (the hole marks of the display batches); CPU of this
// process, of its GUI thread and of the instrument model; the allocator's
// arenas that grew. A recording is read back while it is written, in a
// child process: it starts a new part every 20 s, and each finished part is
// read and then removed (kept with --keep-recordings), so a long case needs
// the disk for a few parts only. Every input is periodic, so a tag missing
// from it shows as a gap of whole periods in its input's sequence. With --stall-stacks the report
// also shows where the GUI thread was during its longest stalls (stacks
// sampled every 10 ms while the probe's timer is overdue). With
// --paint-counts it shows the widgets painted most often in the measured
// run (what a redraw repaints beyond what changed).
//
// Exit status: 0 when every case ran and measured (tags delivered, the probe
// fired, memory sampled), nothing failed, and every recording holds every
// tag; 1 otherwise. Speed figures are reported, never judged.

// The simulator's headers come before Qt's, whose `slots` macro would
// rewrite a member of the same name.
#include "instrument_socket_server.hpp"
#include "standin_stats.hpp"

#include <qarn_sim/instrument.hpp>
#include <qarn_sim/instrument_config.hpp>

#include "../controller/controller_bench.hpp"
#include "../shell/main_window_access.hpp"

#include "CaptureSupport.hpp"
#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "Themes.hpp"
#include "device/Discovery.hpp"

#include <qarn/timing/stream_file.hpp>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// ---- the instrument in its own process ----------------------------------------

// Child mode: serves one instrument on `socket` and prints its counters
// every 250 ms until SIGTERM or the parent's death.
int serveInstrument(const std::string& configPath, const std::string& socketPath)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    qarn::sim::InstrumentConfig config;
    std::string error;
    std::vector<std::pair<std::string, std::string>> others;
    if (!qarn::sim::load_instrument_config(configPath, config, error, &others)) {
        std::fprintf(stderr, "soak instrument: %s\n", error.c_str());
        return 2;
    }
    try {
        qarn::sim::Instrument instrument(config);
        qarn::sim::InstrumentSocketServer server(instrument, socketPath);
        std::atomic<bool> done{false};
        std::thread printer([&] {
            std::printf("ready\n");
            std::fflush(stdout);
            while (!done.load()) {
                const qarn::sim::InstrumentStats s = instrument.stats();
                std::printf("stats %llu %llu %llu %.3f %llu\n", (unsigned long long)s.stream_bytes,
                            (unsigned long long)s.stream_bytes_lost,
                            (unsigned long long)s.host_bytes_read[static_cast<int>(qarn::sim::Link::fifo)],
                            s.time_behind_ms, (unsigned long long)s.events);
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
        int signal = 0;
        sigwait(&stop, &signal);
        done = true;
        printer.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak instrument: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Starts this program again with `args` (args[0] its path): its standard
// output goes to a pipe whose reading end lands in *fromChild, and with
// `toChild` its standard input comes from a pipe whose writing end lands
// there. Returns the child's pid, 0 when it did not start.
pid_t spawnSelf(std::vector<std::string> args, int* toChild, int* fromChild)
{
    int in[2] = {-1, -1}, out[2];
    if (toChild && pipe(in) != 0)
        return 0;
    if (pipe(out) != 0) {
        if (toChild) {
            ::close(in[0]);
            ::close(in[1]);
        }
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (toChild) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (toChild)
        ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        if (toChild)
            ::close(in[1]);
        ::close(out[0]);
        return 0;
    }
    if (toChild)
        *toChild = in[1];
    *fromChild = out[0];
    return pid;
}

struct SimCounters {
    unsigned long long streamBytes = 0, lostBytes = 0, hostRead = 0, events = 0;
    double behindMs = 0;
};

// Where the soak reads the instrument's counters: the model's own process,
// or the stand-in library when the model runs inside this program.
class InstrumentCounters {
public:
    virtual ~InstrumentCounters() = default;
    virtual SimCounters counters() = 0;
    // The model's process, 0 when it runs in this one.
    virtual pid_t pid() const { return 0; }
    // Called on the capture's reader thread after each read that brought
    // stream bytes. A recording ends with the host's last read, so stream
    // bytes the instrument drops after it (the stop sequence stops reading
    // before it stops the stream) leave no gap there.
    virtual void noteHostRead() = 0;
    // The counters as they stood at the host's last read (in the model's
    // own process: as first reported after it, at most 250 ms on).
    virtual SimCounters atLastRead() = 0;
};

SimCounters fromStats(const qarn::sim::InstrumentStats& s)
{
    SimCounters c;
    c.streamBytes = s.stream_bytes;
    c.lostBytes = s.stream_bytes_lost;
    c.hostRead = s.host_bytes_read[static_cast<int>(qarn::sim::Link::fifo)];
    c.behindMs = s.time_behind_ms;
    c.events = s.events;
    return c;
}

// The in-process model's counters, from the stand-in library the timing
// library loaded (the first module: the one the soak opens).
class StandInCounters : public InstrumentCounters {
public:
    SimCounters counters() override
    {
        if (!stats_) {
            // Loaded by the timing library at its first FTDI call; looked up
            // without loading it a second time.
            void* library = dlopen("libftd2xx.so", RTLD_NOW | RTLD_NOLOAD);
            if (!library) {
                const std::string beside = fs::canonical("/proc/self/exe").parent_path() / "libftd2xx.so";
                library = dlopen(beside.c_str(), RTLD_NOW | RTLD_NOLOAD);
            }
            if (library) {
                stats_ = reinterpret_cast<qarn_sim_instrument_stats_fn>(dlsym(library, kStandInStatsSymbol));
                dlclose(library);
            }
        }
        qarn::sim::InstrumentStats s;
        if (!stats_ || !stats_(0, &s)) {
            ok_ = false;
            return {};
        }
        return fromStats(s);
    }
    // On the reader thread: the stats function was found on the GUI thread
    // before the capture thread began (the first counters() of a case), and
    // only the lost-byte count is kept.
    void noteHostRead() override
    {
        qarn::sim::InstrumentStats s;
        if (stats_ && stats_(0, &s))
            lostAtRead_.store(s.stream_bytes_lost);
    }
    SimCounters atLastRead() override
    {
        SimCounters c = counters();
        c.lostBytes = lostAtRead_.load();
        return c;
    }
    // False once a read found no counters (the library or its model absent).
    bool ok() const { return ok_; }

private:
    qarn_sim_instrument_stats_fn stats_ = nullptr;
    bool ok_ = true;
    std::atomic<unsigned long long> lostAtRead_{0};
};

class InstrumentProcess : public InstrumentCounters {
public:
    bool start(const std::string& self, const std::string& config, const std::string& socket)
    {
        int out = -1;
        pid_ = spawnSelf({self, "--serve-instrument", config, socket}, nullptr, &out);
        if (pid_ == 0)
            return false;
        file_ = fdopen(out, "r");
        char line[256];
        if (!file_ || !fgets(line, sizeof line, file_) || std::string(line) != "ready\n")
            return false;
        reader_ = std::thread([this] {
            char buf[256];
            while (fgets(buf, sizeof buf, file_)) {
                SimCounters c;
                if (std::sscanf(buf, "stats %llu %llu %llu %lf %llu", &c.streamBytes, &c.lostBytes, &c.hostRead,
                                &c.behindMs, &c.events) == 5) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    last_ = c;
                    // The first report after a read: the newest the host's
                    // last read can be matched with.
                    if (readSince_.exchange(false))
                        atRead_ = c;
                }
            }
        });
        return true;
    }
    ~InstrumentProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (reader_.joinable())
            reader_.join();
        if (file_)
            fclose(file_);
    }
    SimCounters counters() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    pid_t pid() const override { return pid_; }
    void noteHostRead() override { readSince_.store(true); }
    SimCounters atLastRead() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return atRead_;
    }

private:
    pid_t pid_ = 0;
    FILE* file_ = nullptr;
    std::thread reader_;
    std::mutex mutex_;
    SimCounters last_;
    SimCounters atRead_;
    std::atomic<bool> readSince_{false};
};

// ---- process measurements -------------------------------------------------------

double cpuSeconds(const std::string& statPath)
{
    std::ifstream f(statPath);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atof(field.c_str());
        if (i == 15)
            stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double residentMiB()
{
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The allocator's totals over every arena (malloc_info), in MiB: `inUse` is
// what it holds from the system less its free chunks, plus its mmapped
// blocks; `held` the same without taking the free chunks off. Beside the
// resident size they tell memory the program keeps from memory the
// allocator keeps after the program freed it, and that from memory the
// process took from the system anew.
// Arenas beyond these are left out of the per-arena figures (glibc makes
// at most eight per core).
constexpr std::size_t kMostArenas = 64;

struct HeapFigures {
    double inUse = 0;
    double held = 0;
    // The blocks mapped one by one (at least the program's threshold each):
    // how many and their MiB.
    double mappedBlocks = 0;
    double mapped = 0;
    // Per arena, in malloc_info's order (the first is the main thread's):
    // what it holds from the system and its free chunks, in MiB. Which
    // threads' blocks leave the free room.
    std::size_t arenaCount = 0;
    std::array<std::pair<double, double>, kMostArenas> arenas{};
};

// Reads malloc_info's report into `text` (the caller's, made once), so that
// taking the figures every second allocates nothing that would show in them.
HeapFigures heapFigures(std::vector<char>& text)
{
    FILE* f = fmemopen(text.data(), text.size(), "w");
    if (!f)
        return {};
    malloc_info(0, f);
    std::fflush(f);
    const long written = std::ftell(f);
    std::fclose(f);
    if (written <= 0 || static_cast<std::size_t>(written) >= text.size())
        return {};  // no report, or one cut short
    text[static_cast<std::size_t>(written)] = '\0';
    const std::string_view xml(text.data(), static_cast<std::size_t>(written));
    const auto numberAfter = [&](std::size_t from, std::string_view attribute) -> double {
        const std::size_t v = xml.find(attribute, from);
        return v == std::string_view::npos ? 0 : std::strtod(text.data() + v + attribute.size(), nullptr);
    };
    auto lastValue = [&](std::string_view tag) -> double {
        const std::size_t at = xml.rfind(tag);
        return at == std::string_view::npos ? 0 : numberAfter(at, "size=\"");
    };
    const double system = lastValue("<system type=\"current\"");
    const double freeChunks = lastValue("<total type=\"fast\"") + lastValue("<total type=\"rest\"");
    const double mapped = lastValue("<total type=\"mmap\"");
    HeapFigures out;
    out.inUse = (system - freeChunks + mapped) / 1048576.0;
    out.held = (system + mapped) / 1048576.0;
    out.mapped = mapped / 1048576.0;
    if (const std::size_t at = xml.rfind("<total type=\"mmap\""); at != std::string_view::npos)
        out.mappedBlocks = numberAfter(at, "count=\"");
    // Each "<heap nr=...>" section up to its "</heap>".
    for (std::size_t at = xml.find("<heap nr="); at != std::string_view::npos && out.arenaCount < kMostArenas;
         at = xml.find("<heap nr=", at + 1)) {
        const std::size_t end = xml.find("</heap>", at);
        if (end == std::string_view::npos)
            break;
        const auto value = [&](std::string_view tag) -> double {
            const std::size_t t = xml.find(tag, at);
            return t == std::string_view::npos || t > end ? 0 : numberAfter(t, "size=\"");
        };
        out.arenas[out.arenaCount++] = {
            value("<system type=\"current\"") / 1048576.0,
            (value("<total type=\"fast\"") + value("<total type=\"rest\"")) / 1048576.0};
    }
    return out;
}

std::string loadAverage()
{
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Samples resident memory every second on a thread of its own, so that a
// busy GUI thread does not thin the samples.
class MemorySampler {
public:
    // `queuePeak`: the most tags the capture saw waiting in the reader's
    // queue since it was last taken; each sample takes it and starts it anew.
    explicit MemorySampler(std::atomic<std::size_t>& queuePeak) : queuePeak_(queuePeak) {}

    // `seconds`: how long the case runs. The samples' storage is made for it
    // here, its pages written, so that the sampler's own memory does not grow
    // in what it measures.
    void start(double seconds)
    {
        stop_ = false;
        const auto n = static_cast<std::size_t>(seconds) + 16;
        for (auto* v : {&samples_, &heap_, &held_, &mapped_, &mappedBlocks_})
            madeFor(*v, n);
        madeFor(arenas_, n);
        madeFor(queue_, n);
        report_.assign(std::size_t{1} << 20, '\0');
        thread_ = std::thread([this] {
            auto next = Clock::now();
            while (!stop_.load()) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    samples_.push_back(residentMiB());
                    const HeapFigures figures = heapFigures(report_);
                    heap_.push_back(figures.inUse);
                    held_.push_back(figures.held);
                    mapped_.push_back(figures.mapped);
                    mappedBlocks_.push_back(figures.mappedBlocks);
                    arenas_.push_back({figures.arenaCount, figures.arenas});
                    queue_.push_back(queuePeak_.exchange(0));
                }
                next += std::chrono::seconds(1);
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_until(lock, next, [this] { return stop_.load(); });
            }
        });
    }
    std::vector<double> finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return samples_;
    }
    std::vector<double> heap() const { return heap_; }
    std::vector<double> held() const { return held_; }
    std::vector<double> mapped() const { return mapped_; }
    std::vector<double> mappedBlocks() const { return mappedBlocks_; }
    std::vector<std::vector<std::pair<double, double>>> arenas() const
    {
        std::vector<std::vector<std::pair<double, double>>> out;
        for (const auto& [count, figures] : arenas_)
            out.emplace_back(figures.begin(), figures.begin() + static_cast<std::ptrdiff_t>(count));
        return out;
    }
    std::vector<std::size_t> queuePeaks() const { return queue_; }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<double> samples_;
    std::vector<double> heap_;
    std::vector<double> held_;
    std::vector<double> mapped_;
    std::vector<double> mappedBlocks_;
    template <typename T>
    static void madeFor(std::vector<T>& v, std::size_t n)
    {
        v.assign(n, T{});
        v.clear();
    }
    std::vector<std::pair<std::size_t, std::array<std::pair<double, double>, kMostArenas>>> arenas_;
    std::vector<std::size_t> queue_;
    std::vector<char> report_;
    std::atomic<std::size_t>& queuePeak_;
};

// ---- where the GUI thread is when it stalls ----------------------------------------
//
// --stall-stacks: a watchdog thread sees the probe's timer stop firing and,
// every 10 ms of a stall, interrupts the GUI thread with SIGUSR2, whose
// handler takes the thread's backtrace. The report groups each stall of
// 50 ms or more with the stacks sampled inside it (symbolised at the end of
// the case, by dladdr for shared libraries and addr2line for this program).

namespace stallstacks {
constexpr int kDepth = 64;
std::atomic<int> pending{0};  // 1: the handler should take a stack; 2: taken
void* frames[kDepth];
int depth = 0;

void onSignal(int)
{
    if (pending.load() != 1)
        return;
    depth = backtrace(frames, kDepth);
    pending.store(2);
}
}  // namespace stallstacks

class StallStacks {
public:
    void install()
    {
        guiTid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        void* prime[4];
        backtrace(prime, 4);  // loads the unwinder outside the handler
        struct sigaction sa {};
        sa.sa_handler = stallstacks::onSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR2, &sa, nullptr);
        installed_ = true;
    }
    bool installed() const { return installed_; }
    // Display batches delivered so far (GUI thread).
    std::function<std::uint64_t()> countEvents;

    void start()
    {
        if (!installed_)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stalls_.clear();
            open_ = {};
        }
        lastTick_ = now();
        stop_ = false;
        thread_ = std::thread([this] { watch(); });
    }
    void stop()
    {
        if (!thread_.joinable())
            return;
        stop_ = true;
        thread_.join();
    }
    // The probe's timer fired (GUI thread).
    void tick()
    {
        if (!installed_)
            return;
        const std::int64_t t = now();
        const std::int64_t prev = lastTick_.exchange(t);
        const auto [ran, waited] = schedStat();
        const std::uint64_t events = countEvents ? countEvents() : 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_.start == prev && !open_.stacks.empty()) {
            open_.lateMs = (t - prev) / 1e6 - 10.0;
            open_.ranMs = (ran - lastRan_) / 1e6;
            open_.waitedMs = (waited - lastWaited_) / 1e6;
            open_.batches = events - lastEvents_;
            if (open_.lateMs >= 50.0)
                stalls_.push_back(std::move(open_));
        }
        open_ = {};
        lastRan_ = ran;
        lastWaited_ = waited;
        lastEvents_ = events;
    }
    // The stalls of 50 ms or more with their sampled stacks, symbolised:
    // the longest `most` of them.
    QString report(std::int64_t caseStartNs, std::size_t most);
    std::int64_t now() const
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

private:
    // The calling thread's time on a CPU and waiting for one, ns.
    static std::pair<std::int64_t, std::int64_t> schedStat()
    {
        std::ifstream f("/proc/thread-self/schedstat");
        long long ran = 0, waited = 0;
        f >> ran >> waited;
        return {ran, waited};
    }
    struct Stall {
        std::int64_t start = -1;
        double lateMs = 0;
        double ranMs = 0, waitedMs = 0;  // the GUI thread on a CPU / runnable without one
        std::uint64_t batches = 0;       // display batches delivered during the stall
        std::vector<std::vector<void*>> stacks;
    };
    void watch()
    {
        std::int64_t lastSample = 0;
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const std::int64_t t = now();
            const std::int64_t tick = lastTick_.load();
            if (t - tick < 30'000'000 || t - lastSample < 10'000'000)
                continue;
            lastSample = t;
            stallstacks::pending.store(1);
            ::syscall(SYS_tgkill, ::getpid(), guiTid_, SIGUSR2);
            const auto give = Clock::now() + std::chrono::milliseconds(200);
            while (stallstacks::pending.load() != 2 && Clock::now() < give)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (stallstacks::pending.load() == 2) {
                std::vector<void*> stack(stallstacks::frames, stallstacks::frames + stallstacks::depth);
                std::lock_guard<std::mutex> lock(mutex_);
                if (open_.start != tick) {
                    open_ = {};
                    open_.start = tick;
                }
                open_.stacks.push_back(std::move(stack));
            }
            stallstacks::pending.store(0);
        }
    }
    pid_t guiTid_ = 0;
    bool installed_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> lastTick_{0};
    std::thread thread_;
    std::mutex mutex_;
    Stall open_;
    std::vector<Stall> stalls_;
    std::int64_t lastRan_ = 0, lastWaited_ = 0;
    std::uint64_t lastEvents_ = 0;
};

// One function name per address: dladdr's symbol for shared libraries,
// addr2line for this program's own code (its symbols are not exported).
std::map<void*, std::string> symbolise(const std::vector<void*>& addresses)
{
    std::map<void*, std::string> names;
    std::map<std::string, std::vector<std::pair<void*, std::uintptr_t>>> byModule;
    const std::string self = fs::canonical("/proc/self/exe").string();
    for (void* a : addresses) {
        if (names.count(a))
            continue;
        Dl_info info{};
        // A return address points after its call: look up the call itself.
        void* lookup = static_cast<char*>(a) - 1;
        if (!dladdr(lookup, &info) || !info.dli_fname) {
            names[a] = "?";
            continue;
        }
        if (info.dli_sname) {
            int status = 0;
            char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            names[a] = status == 0 && d ? d : info.dli_sname;
            std::free(d);
            continue;
        }
        std::string module = info.dli_fname;
        std::error_code ec;
        const fs::path canonical = fs::canonical(module, ec);
        if (!ec)
            module = canonical.string();
        names[a] = fs::path(module).filename().string() + "+?";
        byModule[module].push_back(
            {a, reinterpret_cast<std::uintptr_t>(lookup) - reinterpret_cast<std::uintptr_t>(info.dli_fbase)});
    }
    for (const auto& [module, list] : byModule) {
        const std::string listFile = (fs::temp_directory_path() / "stall-addresses.txt").string();
        {
            std::ofstream f(listFile);
            for (const auto& [a, offset] : list)
                f << "0x" << std::hex << offset << "\n";
        }
        const std::string command = "addr2line -f -C -e '" + module + "' < '" + listFile + "'";
        FILE* p = popen(command.c_str(), "r");
        if (!p)
            continue;
        char line[4096];
        for (const auto& [a, offset] : list) {
            if (!fgets(line, sizeof line, p))
                break;
            std::string fn(line);
            if (!fn.empty() && fn.back() == '\n')
                fn.pop_back();
            if (!fgets(line, sizeof line, p))
                break;
            std::string where(line);
            if (!where.empty() && where.back() == '\n')
                where.pop_back();
            const auto slash = where.rfind('/');
            names[a] = fn + " [" + (slash == std::string::npos ? where : where.substr(slash + 1)) + "]";
        }
        pclose(p);
        fs::remove(listFile);
    }
    return names;
}

// A function's name with the insides of its parameter and template lists
// dropped ("Tab::onBatch()", "QList<>::append()"), to keep a stack readable.
std::string shortName(const std::string& full)
{
    const std::size_t bracket = full.find(" [");
    const std::string s = bracket == std::string::npos ? full : full.substr(0, bracket);
    std::string out;
    int depth = 0;
    for (const char ch : s) {
        if (ch == '(' || ch == '<') {
            if (depth++ == 0)
                out += ch;
        } else if (ch == ')' || ch == '>') {
            if (--depth == 0)
                out += ch;
            depth = std::max(depth, 0);
        } else if (depth == 0) {
            out += ch;
        }
    }
    return out + (bracket == std::string::npos ? std::string() : full.substr(bracket));
}

QString StallStacks::report(std::int64_t caseStartNs, std::size_t most)
{
    std::vector<Stall> stalls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stalls = stalls_;
    }
    std::sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.lateMs > b.lateMs; });
    if (stalls.size() > most)
        stalls.resize(most);
    std::vector<void*> all;
    for (const Stall& s : stalls)
        for (const auto& stack : s.stacks)
            all.insert(all.end(), stack.begin(), stack.end());
    const std::map<void*, std::string> names = symbolise(all);
    QString text;
    QTextStream t(&text);
    for (const Stall& s : stalls) {
        t << "  stall at " << QString::number((s.start - caseStartNs) / 1e9, 'f', 2) << " s, "
          << QString::number(s.lateMs, 'f', 0) << " ms late (GUI thread on a CPU "
          << QString::number(s.ranMs, 'f', 0) << " ms, waiting for one " << QString::number(s.waitedMs, 'f', 0)
          << " ms), " << s.batches << " display batches, " << s.stacks.size() << " stacks:\n";
        std::map<std::string, int> counts;
        for (const auto& stack : s.stacks) {
            std::string line;
            int shown = 0;
            // Frames 0-1 are the handler and the signal trampoline.
            for (std::size_t i = 2; i < stack.size() && shown < 18; ++i, ++shown)
                line += (shown ? " < " : "") + shortName(names.at(stack[i]));
            ++counts[line];
        }
        std::vector<std::pair<int, std::string>> ordered;
        for (const auto& [line, n] : counts)
            ordered.push_back({n, line});
        std::sort(ordered.rbegin(), ordered.rend());
        for (const auto& [n, line] : ordered)
            t << "    " << n << "x " << QString::fromStdString(line) << "\n";
    }
    return text;
}

// ---- the GUI-thread lateness probe ------------------------------------------------

class LatenessProbe : public QObject {
public:
    LatenessProbe()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] {
            stacks.tick();
            const qint64 now = clock_.nsecsElapsed();
            if (last_ >= 0) {
                const double late = std::max(0.0, (now - last_) / 1e6 - 10.0);
                lateMs.push_back(late);
                if (late >= 50.0)
                    longStalls.push_back({now / 1e9, late});
            }
            last_ = now;
        });
    }
    // `seconds`: how long the case runs; the probe's storage is made for it
    // here, out of the memory figures.
    void start(double seconds)
    {
        // Written once, so that its pages are resident from the start.
        lateMs.assign(static_cast<std::size_t>(seconds * 100) + 1024, 0.0);
        lateMs.clear();
        longStalls.clear();
        clock_.start();
        last_ = -1;
        timer_.start();
    }
    void stop() { timer_.stop(); }
    std::vector<double> lateMs;
    std::vector<std::pair<double, double>> longStalls;  // (s into the case, ms late)
    StallStacks stacks;

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(p * v.size())) - 1);
    return v[i];
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- the recording read back ---------------------------------------------------------

// A recording at the full link fills the disk at about 130 MB/s: the
// soak has it start a new part this often and removes each part once read.
constexpr int kRecordingPartSeconds = 20;

struct RecordingCheck {
    bool read = false;
    QString error;
    std::uint64_t tags = 0;
    std::uint64_t missing = 0;  // whole periods absent inside an input's sequence
    std::uint64_t gaps = 0;
    std::uint64_t disorder = 0;  // an input's time going back, or a jump of a second or more
    std::array<std::uint64_t, 4> perInput{};
    double bytes = 0;
};

// Reads a recording's parts in order and judges every input's sequence.
// Each part is read on its own (the capture starts a part afresh), the
// inputs' periods carry over from the first part.
class RecordingChecker {
public:
    // Reads one finished part; false (and the error kept) when it cannot.
    bool addPart(const std::string& path)
    {
        if (!out_.error.isEmpty())
            return false;
        last_.fill(INT64_MIN);
        try {
            out_.bytes += static_cast<double>(fs::file_size(path));
            qarn::timing::StreamFileReader reader;
            reader.open(path);
            for (;;) {
                const std::size_t n = reader.take_tags(1 << 20, 8 << 20, [&](const auto* tags, std::size_t count) {
                    for (std::size_t i = 0; i < count; ++i)
                        take(tags[i].channel & 3, tags[i].time_ps);
                });
                if (n == 0)
                    break;
            }
        } catch (const std::exception& e) {
            out_.error = QString::fromStdString(path + ": " + e.what());
            return false;
        }
        ++parts_;
        return true;
    }
    RecordingCheck result() const
    {
        RecordingCheck r = out_;
        r.read = parts_ > 0 && out_.error.isEmpty();
        if (parts_ == 0 && r.error.isEmpty())
            r.error = QStringLiteral("no recording");
        return r;
    }

private:
    void take(int ch, std::int64_t t)
    {
        ++out_.tags;
        ++out_.perInput[ch];
        if (last_[ch] != INT64_MIN) {
            const std::int64_t d = t - last_[ch];
            if (period_[ch] == 0) {
                // Each input's period, from the median of its first intervals.
                firstDeltas_[ch].push_back(d);
                if (firstDeltas_[ch].size() == 1001) {
                    std::vector<std::int64_t> s = firstDeltas_[ch];
                    std::nth_element(s.begin(), s.begin() + 500, s.end());
                    period_[ch] = static_cast<double>(s[500]);
                    for (std::int64_t p : firstDeltas_[ch])
                        judge(p, period_[ch]);
                    firstDeltas_[ch].clear();
                }
            } else {
                judge(d, period_[ch]);
            }
        }
        last_[ch] = t;
    }
    // One interval of an input: whole periods absent inside it; a stream
    // decoded from damaged bytes gives times out of order or far apart.
    void judge(std::int64_t d, double p)
    {
        if (d <= 0 || d >= 1000000000000LL || p <= 0) {
            ++out_.disorder;
            return;
        }
        const double whole = std::round(static_cast<double>(d) / p);
        if (whole >= 2) {
            ++out_.gaps;
            out_.missing += static_cast<std::uint64_t>(whole - 1);
        }
    }

    RecordingCheck out_;
    int parts_ = 0;
    std::array<std::int64_t, 4> last_{};
    std::array<double, 4> period_{};
    std::array<std::vector<std::int64_t>, 4> firstDeltas_;
};

// The recording's files in the order they were written: the first part's
// name sorts before its "_partNNN" followers.
QStringList recordingParts(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.qntime")}, QDir::Files, QDir::Name);
}

// Child mode: checks the recording in `folder` while it is written. A part
// is finished once a later one exists; each finished part is read, then
// removed unless `keep`, so a long run at the full link needs the disk for
// a few parts only. On "end" (or the parent's death) on stdin it reads what
// is left and prints one "result" line.
int checkRecordingLive(const QString& folder, bool keep)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    RecordingChecker checker;
    QStringList read;  // the parts read, in order
    bool ending = false;
    for (;;) {
        pollfd in{0, POLLIN, 0};
        if (::poll(&in, 1, 500) > 0) {
            char line[64];
            if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "end", 3) == 0)
                ending = true;
        }
        const QStringList parts = recordingParts(folder);
        const qsizetype finished = ending ? parts.size() : parts.size() - 1;
        for (qsizetype i = 0; i < finished; ++i) {
            if (read.contains(parts.at(i)))
                continue;
            read << parts.at(i);
            const QString path = QDir(folder).filePath(parts.at(i));
            checker.addPart(path.toStdString());
            if (!keep)
                QFile::remove(path);
        }
        if (ending)
            break;
    }
    const RecordingCheck r = checker.result();
    std::printf("result %d %llu %llu %llu %llu %.0f %llu %llu %llu %llu %s\n", r.read ? 1 : 0,
                (unsigned long long)r.tags, (unsigned long long)r.missing, (unsigned long long)r.gaps,
                (unsigned long long)r.disorder, r.bytes, (unsigned long long)r.perInput[0],
                (unsigned long long)r.perInput[1], (unsigned long long)r.perInput[2],
                (unsigned long long)r.perInput[3], qPrintable(r.error));
    std::fflush(stdout);
    return 0;
}

// The live check in its own process, so that its reading stays out of the
// measured program's CPU and memory.
class RecordingCheckProcess {
public:
    bool start(const std::string& self, const QString& folder, bool keep)
    {
        int out = -1;
        pid_ = spawnSelf({self, "--check-recording", folder.toStdString(), keep ? "keep" : "remove"}, &toChild_,
                         &out);
        if (pid_ == 0)
            return false;
        fromChild_ = fdopen(out, "r");
        return fromChild_ != nullptr;
    }
    // Tells the child the recording has ended and takes its result.
    RecordingCheck finish()
    {
        RecordingCheck r;
        r.error = QStringLiteral("the recording check gave no result");
        if (toChild_ >= 0) {
            const char end[] = "end\n";
            [[maybe_unused]] const auto n = ::write(toChild_, end, sizeof end - 1);
            ::close(toChild_);
            toChild_ = -1;
        }
        char line[512];
        if (fromChild_ && std::fgets(line, sizeof line, fromChild_)) {
            int read = 0;
            unsigned long long v[9] = {};
            double bytes = 0;
            int used = 0;
            if (std::sscanf(line, "result %d %llu %llu %llu %llu %lf %llu %llu %llu %llu %n", &read, &v[0], &v[1],
                            &v[2], &v[3], &bytes, &v[4], &v[5], &v[6], &v[7], &used) == 10) {
                r.read = read != 0;
                r.tags = v[0];
                r.missing = v[1];
                r.gaps = v[2];
                r.disorder = v[3];
                r.bytes = bytes;
                for (int i = 0; i < 4; ++i)
                    r.perInput[i] = v[4 + i];
                r.error = QString::fromLocal8Bit(line + used).trimmed();
            }
        }
        reap();
        return r;
    }
    ~RecordingCheckProcess()
    {
        if (toChild_ >= 0)
            ::close(toChild_);
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        reap();
    }

private:
    void reap()
    {
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        if (fromChild_) {
            fclose(fromChild_);
            fromChild_ = nullptr;
        }
    }
    pid_t pid_ = 0;
    int toChild_ = -1;
    FILE* fromChild_ = nullptr;
};

// ---- driving the window ------------------------------------------------------------

void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename Pred>
bool waitFor(Pred pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        spin(20);
    }
    return true;
}

bool press(ExperimentTab* tab, const QString& word)
{
    for (QAction* action : tab->findChildren<QAction*>()) {
        if (action->toolTip().startsWith(word) || action->text().startsWith(word)) {
            action->trigger();
            return true;
        }
    }
    return false;
}

// Answers every modal widget while the soak runs: the prompt for a missing
// calibration with Ignore, anything else with Escape, and notes it.
class ModalAnswers : public QObject {
public:
    ModalAnswers()
    {
        timer_.setInterval(100);
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }
    QStringList unexpected;

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w == last_)
            return;
        last_ = w;
        const QString title = w->windowTitle();
        QMetaObject::invokeMethod(
            this,
            [this, target = QPointer<QWidget>(w), title] {
                if (!target)
                    return;
                if (title == QStringLiteral("Calibration required")) {
                    for (auto* b : target->findChildren<QAbstractButton*>()) {
                        if (b->text().remove(QLatin1Char('&')) == QStringLiteral("Ignore") && b->isVisible()) {
                            b->click();
                            return;
                        }
                    }
                }
                QString text;
                for (auto* label : target->findChildren<QLabel*>())
                    text += label->text() + QLatin1Char(' ');
                unexpected << title + QStringLiteral(": ") + text.simplified();
                QTest::keyClick(target, Qt::Key_Escape);
            },
            Qt::QueuedConnection);
    }
    QTimer timer_;
    QPointer<QWidget> last_;
};

struct Options {
    double seconds = 90;
    double warmupSeconds = 60;
    double rateHz = 4.15e6;
    QStringList cases{QStringLiteral("counter"),          QStringLiteral("coincidence"),
                      QStringLiteral("timetags"),         QStringLiteral("correlation"),
                      QStringLiteral("multicorrelation"), QStringLiteral("frequency"),
                      QStringLiteral("six"),              QStringLiteral("six-logs")};
    bool inProcess = false;
    QString report;
    QString shots;
    bool keepRecordings = false;
    bool modelThread = false;
    bool stallStacks = false;
    bool paintCounts = false;
};

const std::map<QString, QString> kKinds{
    {QStringLiteral("counter"), QStringLiteral("Counter")},
    {QStringLiteral("coincidence"), QStringLiteral("Coincidence")},
    {QStringLiteral("timetags"), QStringLiteral("Time tags")},
    {QStringLiteral("correlation"), QStringLiteral("Correlation")},
    {QStringLiteral("multicorrelation"), QStringLiteral("Multi correlation")},
    {QStringLiteral("frequency"), QStringLiteral("Frequency")},
};

struct CaseResult {
    QString name;
    bool ran = false;
    QStringList failures;
    double seconds = 0;
    std::size_t probeSamples = 0;
    double lateMax = 0, lateP99 = 0;
    std::vector<std::pair<double, double>> stalls;
    std::vector<double> rss, heap, held, mapped, mappedBlocks;
    std::vector<std::vector<std::pair<double, double>>> arenas;  // per second: held and free per arena
    QString arenaGrowth;
    std::vector<std::size_t> queuePeaks;  // per second
    double rssWarm = 0, rssEnd = 0, growthPct = 0;
    double heapWarm = 0, heapEnd = 0;
    double heldWarm = 0, heldEnd = 0;
    double mappedWarm = 0, mappedEnd = 0;
    std::uint64_t delivered = 0, leftOut = 0;
    std::uint64_t batches = 0;
    double cpuProcess = 0, cpuGui = 0, cpuSim = 0;
    SimCounters simBefore, simAfter;
    // From Play to the stop: the span the recording covers, joining tabs
    // and opening logs included; and at the host's last read, where the
    // recording ends.
    SimCounters simAtPlay, simAtStop, simAtLastRead;
    double streamTagsPerSecond = 0;
    bool recording = false;
    RecordingCheck rec;
    // Where the recording's missing tags went: lost inside the instrument
    // (its FIFO full because the host did not read in time), dropped by the
    // program and reported (the reader's queue over its limit), and what
    // neither explains. Tags the model never sent (behind real time) leave
    // no gap: the stream's time runs on the model's clock.
    double instrumentLostTags = 0;
    std::uint64_t programDroppedTags = 0;
    double unexplainedTags = 0;
    double notSentTags = 0;
    QStringList captureErrors;
    QString load;
    QString stallStacks;
    QString paintCounts;
};

// Counts paint events per widget while installed on the application.
class PaintCounter : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++count_[o];
        else if (e->type() == QEvent::Resize || e->type() == QEvent::LayoutRequest || e->type() == QEvent::Move)
            ++other_[o][e->type()];
        return false;
    }
    // The `top` widgets painted most often, with their parents' names.
    QString report(int top, double seconds) const
    {
        std::vector<std::pair<int, QObject*>> order;
        for (auto it = count_.begin(); it != count_.end(); ++it)
            order.emplace_back(it->second, it->first);
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        QString out = QStringLiteral("  paints, the most painted widgets:\n");
        for (int i = 0; i < top && i < static_cast<int>(order.size()); ++i) {
            QString path;
            for (QObject* o = order[i].second; o; o = o->parent()) {
                const QString name =
                    o->objectName().isEmpty() ? QString() : QStringLiteral("\"%1\"").arg(o->objectName());
                path += (path.isEmpty() ? QString() : QStringLiteral(" < ")) +
                        QString::fromLatin1(o->metaObject()->className()) + name;
                if (path.size() > 160)
                    break;
            }
            const auto ev = other_.find(order[i].second);
            QString more;
            if (ev != other_.end())
                more = QStringLiteral(" [resize %1, move %2, layout %3]")
                           .arg(ev->second.count(QEvent::Resize) ? ev->second.at(QEvent::Resize) : 0)
                           .arg(ev->second.count(QEvent::Move) ? ev->second.at(QEvent::Move) : 0)
                           .arg(ev->second.count(QEvent::LayoutRequest) ? ev->second.at(QEvent::LayoutRequest) : 0);
            out += QStringLiteral("    %1 (%2/s)%3 %4\n")
                       .arg(order[i].first)
                       .arg(QString::number(order[i].first / seconds, 'f', 1), more, path);
        }
        return out;
    }

private:
    std::map<QObject*, int> count_;
    std::map<QObject*, std::map<int, int>> other_;  // resizes, moves, layout requests
};

class Soak : public QObject {
public:
    Soak(const Options& o, const QString& root, InstrumentCounters* sim) : opt(o), root_(root), sim_(sim) {}

    bool connectInstrument()
    {
        window = std::make_unique<MainWindow>();
        window->resize(1600, 1000);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) {
            std::fprintf(stderr, "soak: the main window was never exposed\n");
            return false;
        }
        DeviceController* c = Access::controller(*window);
        bool opened = false;
        QString failed;
        connect(c, &DeviceController::opened, this, [&opened] { opened = true; });
        connect(c, &DeviceController::openFailed, this, [&failed](const QString& m) { failed = m; });
        connect(c, &DeviceController::tagsBatch, this, [this](const QList<UiTimeTag>& batch) {
            ++batches_;
            delivered_ += static_cast<std::uint64_t>(batch.size());
            for (const UiTimeTag& t : batch)
                leftOut_ += t.tagsLeftOutBefore;
        });
        connect(c, &DeviceController::captureError, this,
                [this](const QString& m) { captureErrors_ << m; });
        // The capture thread notes how many tags wait in its reader's queue
        // at each pass: the backlog the reader's memory follows. Every case
        // here runs a tag-stream capture, whose loop calls both seams on its
        // own thread, the reader's start first.
        auto reader = std::make_shared<qarn::timing::TagStreamReader*>(nullptr);
        CaptureTestSeams& seams = DeviceControllerTestAccess::captureSeams(*c);
        InstrumentCounters* sim = sim_;
        seams.beforeReaderStart = [reader, sim](qarn::timing::TagStreamReader& r, const auto&) {
            *reader = &r;
            if (!sim)
                return;
            // The library's own read, noting each read that brought bytes.
            zr_device* handle = r.device->handle;
            r.byte_source = [handle, sim](uint8_t* b, size_t capacity, size_t& n, uint32_t timeoutMs,
                                          std::string& why) {
                n = 0;
                const zr_status st = zr_read_stream_bytes(handle, b, capacity, &n, timeoutMs);
                if (st != ZR_OK)
                    why = zr_last_error(handle);
                else if (n > 0)
                    sim->noteHostRead();
                return st;
            };
        };
        seams.beforePass = [reader, this] {
            if (!*reader)
                return;
            std::size_t waiting = 0;
            {
                std::lock_guard<std::mutex> lock((*reader)->mutex);
                waiting = (*reader)->queue.size();
            }
            std::size_t seen = queuePeak_.load();
            while (waiting > seen && !queuePeak_.compare_exchange_weak(seen, waiting)) {
            }
        };
        window->openStartupPort(QStringLiteral("ftdi://QT000001"));
        if (!waitFor([&] { return (opened && !c->calibrating.load()) || !failed.isEmpty(); }, 120000) || !opened) {
            std::fprintf(stderr, "soak: the instrument did not open: %s\n", qPrintable(failed));
            return false;
        }
        Access::pageStack(*window)->setCurrentWidget(Access::workspace(*window));
        spin(500);
        return true;
    }

    CaseResult runCase(const QString& name)
    {
        CaseResult r;
        r.name = name;
        DeviceController* c = Access::controller(*window);
        const bool six = name.startsWith(QStringLiteral("six"));
        const bool logs = name == QStringLiteral("six-logs");
        const QString dir = root_ + QStringLiteral("/") + name;
        const QString recordDir = dir + QStringLiteral("/recording");
        const QString logDir = dir + QStringLiteral("/logs");
        QDir().mkpath(recordDir);
        QDir().mkpath(logDir);

        // The tabs, the starting one first.
        QStringList kinds;
        if (six)
            kinds = {QStringLiteral("Coincidence"),       QStringLiteral("Counter"),
                     QStringLiteral("Time tags"),         QStringLiteral("Correlation"),
                     QStringLiteral("Multi correlation"), QStringLiteral("Frequency")};
        else if (kKinds.count(name))
            kinds = {kKinds.at(name)};
        else {
            r.failures << QStringLiteral("unknown case");
            return r;
        }
        QList<QPointer<ExperimentTab>> tabs;
        for (const QString& kind : kinds) {
            ExperimentTab* tab = window->createExperiment(kind);
            if (!tab) {
                r.failures << QStringLiteral("no tab of kind ") + kind;
                return r;
            }
            window->addExperimentTab(tab);
            // The tag-stream modes.
            if (kind == QStringLiteral("Counter"))
                tab->loadConfig(QJsonObject{{QStringLiteral("coincidenceEnabled"), true}});
            if (kind == QStringLiteral("Coincidence"))
                tab->loadConfig(QJsonObject{{QStringLiteral("acquisitionMode"), QStringLiteral("software")}});
            // The time-tag tab records as it starts (its own default) when it
            // starts the stream alone; in the six-tab cases only the starting
            // tab's recording counts, and it is on only with the logs.
            bool record = kind == QStringLiteral("Time tags") && !six;
            if (six && tabs.isEmpty())
                record = logs;
            tab->loadSharedConfig(QJsonObject{
                {QStringLiteral("timeTagRecording"),
                 QJsonObject{{QStringLiteral("enabled"), record},
                             {QStringLiteral("directory"), recordDir},
                             {QStringLiteral("rotateSeconds"), kRecordingPartSeconds}}},
                {QStringLiteral("dataLog"), QJsonObject{{QStringLiteral("directory"), logDir}}}});
            if (record)
                r.recording = true;
            tabs << tab;
        }
        window->setFocus();
        spin(300);

        // The recording is checked while it is written, part by part.
        RecordingCheckProcess recordingCheck;
        if (r.recording &&
            !recordingCheck.start(fs::canonical("/proc/self/exe").string(), recordDir, opt.keepRecordings)) {
            r.failures << QStringLiteral("the recording check did not start");
            closeTabs();
            return r;
        }

        batches_ = delivered_ = leftOut_ = 0;
        captureErrors_.clear();
        r.load = QString::fromStdString(loadAverage());

        // Start: the first tab starts the stream, the others join it.
        if (sim_)
            r.simAtPlay = sim_->counters();
        Access::experimentTabs(*window)->setCurrentWidget(tabs.first());
        if (!press(tabs.first(), QStringLiteral("Play"))) {
            r.failures << QStringLiteral("no Play action");
            return r;
        }
        if (!waitFor([&] { return c->capturing.load() && batches_ > 0; }, 60000)) {
            r.failures << QStringLiteral("no tags within 60 s of Play");
            stopAll(tabs, c);
            closeTabs();
            return r;
        }
        for (int i = 1; i < tabs.size(); ++i) {
            Access::experimentTabs(*window)->setCurrentWidget(tabs.at(i));
            press(tabs.at(i), QStringLiteral("Play"));
            spin(200);
        }
        if (six && window->runningConsumerCount() != tabs.size())
            r.failures << QStringLiteral("%1 of %2 tabs running").arg(window->runningConsumerCount()).arg(tabs.size());
        if (logs) {
            for (const QPointer<ExperimentTab>& tab : tabs)
                if (tab && tab->supportsLogging() && !tab->startLogInDirectory(logDir))
                    r.failures << QStringLiteral("the log of %1 did not open").arg(tab->experimentType());
        }

        // The measured run. In the six-tab cases the visible tab changes
        // every 5 s, as a user looking at each one in turn.
        batches_ = delivered_ = leftOut_ = 0;
        const std::string selfStat = "/proc/self/stat";
        const std::string guiStat = "/proc/self/task/" + std::to_string(getpid()) + "/stat";
        const bool simProcess = sim_ && sim_->pid() > 0;
        const std::string simStat = simProcess ? "/proc/" + std::to_string(sim_->pid()) + "/stat" : std::string();
        const double cpu0 = cpuSeconds(selfStat), gui0 = cpuSeconds(guiStat);
        const double sim0 = simProcess ? cpuSeconds(simStat) : 0;
        if (sim_)
            r.simBefore = sim_->counters();
        MemorySampler memory(queuePeak_);
        memory.start(opt.seconds);
        PaintCounter paints;
        if (opt.paintCounts)
            qApp->installEventFilter(&paints);
        const std::int64_t caseStartNs = probe.stacks.now();
        probe.stacks.start();
        probe.start(opt.seconds);
        QElapsedTimer clock;
        clock.start();
        int shown = 0;
        QTimer rotate;
        if (six) {
            rotate.setInterval(5000);
            connect(&rotate, &QTimer::timeout, this, [&] {
                shown = (shown + 1) % tabs.size();
                if (tabs.at(shown))
                    Access::experimentTabs(*window)->setCurrentWidget(tabs.at(shown));
            });
            rotate.start();
        }
        spin(static_cast<int>(opt.seconds * 1000));
        rotate.stop();
        r.seconds = clock.elapsed() / 1000.0;
        if (opt.paintCounts) {
            qApp->removeEventFilter(&paints);
            r.paintCounts = paints.report(40, r.seconds);
        }
        probe.stop();
        probe.stacks.stop();
        r.rss = memory.finish();
        r.heap = memory.heap();
        r.held = memory.held();
        r.mapped = memory.mapped();
        r.mappedBlocks = memory.mappedBlocks();
        r.arenas = memory.arenas();
        r.queuePeaks = memory.queuePeaks();
        r.cpuProcess = (cpuSeconds(selfStat) - cpu0) / r.seconds;
        r.cpuGui = (cpuSeconds(guiStat) - gui0) / r.seconds;
        if (sim_) {
            if (simProcess)
                r.cpuSim = (cpuSeconds(simStat) - sim0) / r.seconds;
            r.simAfter = sim_->counters();
        }
        r.delivered = delivered_;
        r.leftOut = leftOut_;
        r.batches = batches_;
        r.streamTagsPerSecond = (r.delivered + r.leftOut) / r.seconds;
        r.probeSamples = probe.lateMs.size();
        r.lateMax = percentile(probe.lateMs, 1.0);
        r.lateP99 = percentile(probe.lateMs, 0.99);
        r.stalls = probe.longStalls;
        memoryTrend(r);
        if (probe.stacks.installed())
            r.stallStacks = probe.stacks.report(caseStartNs, 12);

        if (!opt.shots.isEmpty()) {
            QDir().mkpath(opt.shots);
            window->grab().save(opt.shots + QStringLiteral("/soak_") + name + QStringLiteral(".png"));
        }

        // Stop: the joined tabs first, the starting one last.
        if (!stopAll(tabs, c))
            r.failures << QStringLiteral("the capture did not stop within 60 s");
        if (sim_ && r.recording) {
            if (sim_->pid() > 0)
                spin(600);  // the instrument's process reports its counters every 250 ms
            r.simAtStop = sim_->counters();
            r.simAtLastRead = sim_->atLastRead();
        }
        r.captureErrors = captureErrors_;
        closeTabs();

        if (r.recording) {
            r.rec = recordingCheck.finish();
            if (!r.rec.read)
                r.failures << QStringLiteral("recording: ") + r.rec.error;
            else {
                // The recording holds what the capture took: at least the
                // tags shown or left out during the measured run.
                if (r.rec.tags < r.delivered + r.leftOut)
                    r.failures << QStringLiteral("recording holds %1 tags, fewer than the %2 the display saw")
                                      .arg(r.rec.tags)
                                      .arg(r.delivered + r.leftOut);
                // Tags the instrument lost before they reached the host
                // are gaps the recording cannot fill; so are tags the
                // program dropped and reported (a failure of its own,
                // below). Any more is a loss nobody accounts for.
                account(r);
                if (r.unexplainedTags > 0 || (r.rec.disorder > 0 && r.instrumentLostTags == 0))
                    r.failures << QStringLiteral("recording lacks %1 tags in %2 gaps (the instrument lost about "
                                                 "%3, the program reported %4 dropped, %5 unexplained), %6 times "
                                                 "out of order")
                                      .arg(r.rec.missing)
                                      .arg(r.rec.gaps)
                                      .arg(static_cast<std::uint64_t>(r.instrumentLostTags))
                                      .arg(r.programDroppedTags)
                                      .arg(static_cast<std::uint64_t>(r.unexplainedTags))
                                      .arg(r.rec.disorder);
            }
            if (!opt.keepRecordings)
                QDir(recordDir).removeRecursively();
        }
        // A loss inside the instrument is the instrument's, counted above;
        // the program must report it (its stream breaks), never pass over it.
        const bool instrumentLost = std::max(r.simAfter.lostBytes, r.simAtStop.lostBytes) > r.simAtPlay.lostBytes;
        bool breaksReported = false;
        for (const QString& e : r.captureErrors) {
            if (e.contains(QStringLiteral("lost stream bytes before the computer read them"))) {
                breaksReported = true;
                if (instrumentLost)
                    continue;
            }
            if (r.recording || !e.contains(QStringLiteral("overflowed")))
                r.failures << QStringLiteral("capture error: ") + e;
        }
        if (r.recording && r.instrumentLostTags > 0 && r.rec.gaps > 0 && !breaksReported)
            r.failures << QStringLiteral("the instrument lost stream bytes and the recording has gaps, but the "
                                         "capture reported no stream break");
        if (r.delivered == 0)
            r.failures << QStringLiteral("no tags delivered during the run");
        if (r.probeSamples == 0)
            r.failures << QStringLiteral("the lateness probe never fired");
        if (r.rss.empty())
            r.failures << QStringLiteral("no memory sample");
        r.ran = true;
        return r;
    }

    std::unique_ptr<MainWindow> window;
    LatenessProbe probe;
    std::uint64_t batchesDelivered() const { return batches_; }

private:
    bool stopAll(const QList<QPointer<ExperimentTab>>& tabs, DeviceController* c)
    {
        for (qsizetype i = tabs.size() - 1; i >= 0; --i)
            if (tabs.at(i) && tabs.at(i)->isRunning())
                press(tabs.at(i), QStringLiteral("Stop"));
        return waitFor([&] { return !c->capturing.load() && window->runningConsumerCount() == 0; }, 60000);
    }

    void closeTabs()
    {
        while (Access::experimentTabs(*window)->count() > 0)
            window->closeExperimentTab(0);
        spin(300);
    }

    // Splits the recording's missing tags by cause (CaseResult).
    void account(CaseResult& r) const
    {
        r.instrumentLostTags = instrumentLostTags(r);
        r.programDroppedTags = programDroppedTags(r.captureErrors);
        // After a break in the stream each input is placed again at its
        // next sync group, within 1000 of its own events: up to that many
        // more tags per gap, besides those in the lost bytes.
        const double resync = r.instrumentLostTags > 0 ? 1000.0 * static_cast<double>(r.rec.gaps) : 0.0;
        const double explained =
            r.instrumentLostTags * 1.05 + resync + static_cast<double>(r.programDroppedTags);
        r.unexplainedTags = std::max(0.0, static_cast<double>(r.rec.missing) - explained);
        // Tags not sent: the model's growth of lag over the run, at the
        // run's tag rate.
        const double lagMs = std::max(0.0, r.simAtStop.behindMs - r.simAtPlay.behindMs);
        const double events = static_cast<double>(r.simAfter.events - r.simBefore.events);
        r.notSentTags = r.seconds > 0 ? lagMs / 1000.0 * events / r.seconds : 0.0;
    }

    // The tags the capture reported dropped (its overflow message carries
    // the total so far; the last one counts).
    static std::uint64_t programDroppedTags(const QStringList& errors)
    {
        static const QRegularExpression dropped(QStringLiteral("overflowed: (\\d+) tags were dropped"));
        std::uint64_t most = 0;
        for (const QString& e : errors) {
            const QRegularExpressionMatch m = dropped.match(e);
            if (m.hasMatch())
                most = std::max<std::uint64_t>(most, m.captured(1).toULongLong());
        }
        return most;
    }

    // The tags in the stream bytes the instrument lost while the recording
    // ran, at the run's own tags per stream byte (every input is streamed,
    // so each event is a tag).
    double instrumentLostTags(const CaseResult& r) const
    {
        if (!sim_ || r.simAtLastRead.lostBytes <= r.simAtPlay.lostBytes)
            return 0;
        const double bytes = static_cast<double>(r.simAfter.streamBytes - r.simBefore.streamBytes);
        const double events = static_cast<double>(r.simAfter.events - r.simBefore.events);
        if (bytes <= 0 || events <= 0)
            return 0;
        return static_cast<double>(r.simAtLastRead.lostBytes - r.simAtPlay.lostBytes) * events / bytes;
    }

    void memoryTrend(CaseResult& r) const
    {
        if (r.rss.empty())
            return;
        const double warm = std::min(opt.warmupSeconds, r.seconds / 3.0);
        const std::size_t w = std::min(r.rss.size() - 1, static_cast<std::size_t>(warm));
        const std::size_t end = r.rss.size();
        // Medians of five samples after the warm-up and at the end.
        const auto warmAndEnd = [w, end](const std::vector<double>& v, double& warmValue, double& endValue) {
            if (v.size() != end)
                return;
            warmValue = median(std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(w),
                                                   v.begin() + static_cast<std::ptrdiff_t>(std::min(end, w + 5))));
            endValue = median(std::vector<double>(v.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(end, 5)),
                                                  v.end()));
        };
        warmAndEnd(r.rss, r.rssWarm, r.rssEnd);
        r.growthPct = r.rssWarm > 0 ? 100.0 * (r.rssEnd - r.rssWarm) / r.rssWarm : 0;
        warmAndEnd(r.heap, r.heapWarm, r.heapEnd);
        warmAndEnd(r.held, r.heldWarm, r.heldEnd);
        warmAndEnd(r.mapped, r.mappedWarm, r.mappedEnd);
        // The arenas whose held memory changed by a quarter MiB or more
        // between the sample after the warm-up and the last.
        if (r.arenas.size() == end) {
            const auto& a = r.arenas[w];
            const auto& b = r.arenas.back();
            for (std::size_t i = 0; i < b.size(); ++i) {
                const std::pair<double, double> before = i < a.size() ? a[i] : std::pair<double, double>{0, 0};
                if (std::abs(b[i].first - before.first) >= 0.25)
                    r.arenaGrowth += QStringLiteral(" #%1 %2/%3 -> %4/%5")
                                         .arg(i)
                                         .arg(before.first, 0, 'f', 1)
                                         .arg(before.second, 0, 'f', 1)
                                         .arg(b[i].first, 0, 'f', 1)
                                         .arg(b[i].second, 0, 'f', 1);
            }
        }
    }

    const Options& opt;
    QString root_;
    InstrumentCounters* sim_;
    std::uint64_t batches_ = 0, delivered_ = 0, leftOut_ = 0;
    QStringList captureErrors_;
    std::atomic<std::size_t> queuePeak_{0};
};

QString fmt(double v, int digits = 1) { return QString::number(v, 'f', digits); }

QString describe(const CaseResult& r, bool hasSim)
{
    QString s;
    QTextStream t(&s);
    t << "case " << r.name << (r.failures.isEmpty() ? " ok" : " FAILED") << "\n";
    t << "  load average at start " << r.load << "; ran " << fmt(r.seconds) << " s\n";
    t << "  GUI-thread timer lateness: max " << fmt(r.lateMax) << " ms, p99 " << fmt(r.lateP99) << " ms ("
      << r.probeSamples << " fires); 50 ms or more late: " << r.stalls.size() << "x";
    for (std::size_t i = 0; i < std::min<std::size_t>(r.stalls.size(), 8); ++i)
        t << (i ? ", " : " at ") << fmt(r.stalls[i].first) << " s (" << fmt(r.stalls[i].second, 0) << " ms)";
    if (r.stalls.size() > 8) {
        // Where the worst ones were, when the first few do not show them.
        auto worst = r.stalls;
        std::sort(worst.begin(), worst.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (std::size_t i = 0; i < std::min<std::size_t>(worst.size(), 3); ++i)
            t << (i ? ", " : "; the longest at ") << fmt(worst[i].first) << " s (" << fmt(worst[i].second, 0) << " ms)";
    }
    t << "\n";
    t << "  resident memory: " << fmt(r.rss.empty() ? 0 : r.rss.front()) << " MiB at start, " << fmt(r.rssWarm)
      << " MiB after the warm-up, " << fmt(r.rssEnd) << " MiB at the end (" << (r.growthPct >= 0 ? "+" : "")
      << fmt(r.growthPct, 2) << " %), peak " << fmt(r.rss.empty() ? 0 : *std::max_element(r.rss.begin(), r.rss.end()))
      << " MiB\n";
    t << "  heap in use (all arenas): " << fmt(r.heapWarm) << " MiB after the warm-up, " << fmt(r.heapEnd)
      << " MiB at the end; held from the system (free chunks included): " << fmt(r.heldWarm) << " -> "
      << fmt(r.heldEnd) << " MiB; resident memory each minute:";
    for (std::size_t i = 0; i < r.rss.size(); i += 60)
        t << " " << fmt(r.rss[i]);
    t << " MiB\n";
    if (!r.mapped.empty()) {
        // The big blocks (display batches, the coincidence lanes, the
        // recording's buffers, grown queues): each taken from and given back
        // to the system on its own.
        t << "  blocks mapped on their own: " << fmt(r.mappedWarm) << " MiB after the warm-up, " << fmt(r.mappedEnd)
          << " MiB at the end; each minute:";
        for (std::size_t i = 0; i < r.mapped.size(); i += 60)
            t << " " << fmt(r.mapped[i]) << " (" << fmt(r.mappedBlocks[i], 0) << ")";
        t << " MiB (blocks)\n";
    }
    if (!r.arenaGrowth.isEmpty())
        t << "  allocator arenas that grew or shrank after the warm-up (held/free MiB, #0 the main thread's):"
          << r.arenaGrowth << "\n";
    if (!r.queuePeaks.empty()) {
        // The most tags waiting for the capture in each minute: the reader's
        // queue takes its memory as the backlog grows.
        t << "  tags waiting in the reader's queue, most in each minute:";
        for (std::size_t i = 0; i < r.queuePeaks.size(); i += 60) {
            const auto to = r.queuePeaks.begin() + static_cast<std::ptrdiff_t>(std::min(r.queuePeaks.size(), i + 60));
            t << " " << *std::max_element(r.queuePeaks.begin() + static_cast<std::ptrdiff_t>(i), to);
        }
        t << "\n";
    }
    t << "  stream " << fmt(r.streamTagsPerSecond / 1e6, 2) << " M tags/s reached the display share; delivered "
      << r.delivered << " (" << fmt(r.delivered / r.seconds / 1e6, 3) << " M/s) in " << r.batches
      << " batches, left out " << r.leftOut << " (" << fmt(r.leftOut / r.seconds / 1e6, 3) << " M/s)\n";
    t << "  CPU (cores): program " << fmt(r.cpuProcess, 2) << ", its GUI thread " << fmt(r.cpuGui, 2);
    if (hasSim)
        t << ", instrument model " << fmt(r.cpuSim, 2) << "\n";
    else
        t << " (instrument model inside the program)\n";
    {
        const double secs = r.seconds;
        t << "  instrument: " << fmt((r.simAfter.hostRead - r.simBefore.hostRead) / secs / 1e6, 2)
          << " MB/s read by the host, " << (r.simAfter.lostBytes - r.simBefore.lostBytes) << " bytes lost, "
          << fmt((r.simAfter.events - r.simBefore.events) / secs / 1e6, 2) << " M events/s, behind real time at most "
          << fmt(r.simAfter.behindMs, 1) << " ms (the most since the instrument started)\n";
    }
    if (r.recording) {
        t << "  recording: " << r.rec.tags << " tags (" << fmt(r.rec.bytes / 1e6, 0) << " MB), per input";
        for (auto n : r.rec.perInput)
            t << " " << n;
        t << "; missing " << r.rec.missing << " in " << r.rec.gaps << " gaps, " << r.rec.disorder
          << " intervals out of order or a second or longer"
          << (r.rec.read ? "" : (" (not read: " + r.rec.error + ")"));
        t << "\n";
        const unsigned long long lostWhileRead =
            r.simAtLastRead.lostBytes > r.simAtPlay.lostBytes ? r.simAtLastRead.lostBytes - r.simAtPlay.lostBytes : 0;
        const unsigned long long lostAfter =
            r.simAtStop.lostBytes > r.simAtLastRead.lostBytes ? r.simAtStop.lostBytes - r.simAtLastRead.lostBytes : 0;
        t << "  missing tags by cause: the instrument lost " << lostWhileRead
          << " stream bytes from Play to the host's last read (" << lostAfter
          << " more after it, outside the recording), about " << static_cast<std::uint64_t>(r.instrumentLostTags)
          << " tags; the program reported " << r.programDroppedTags << " dropped; "
          << static_cast<std::uint64_t>(r.unexplainedTags) << " unexplained; not sent (the model "
          << fmt(std::max(0.0, r.simAtStop.behindMs - r.simAtPlay.behindMs), 1) << " ms more behind real time) about "
          << static_cast<std::uint64_t>(r.notSentTags) << "\n";
    }
    t << r.stallStacks;
    t << r.paintCounts;
    for (const QString& e : r.captureErrors)
        t << "  capture error: " << e << "\n";
    for (const QString& f : r.failures)
        t << "  failure: " << f << "\n";
    return s;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: qarn_soak_desktop [--seconds S] [--warmup S] [--rate-hz F] [--cases a,b,...]\n"
                 "                         [--in-process] [--model-thread] [--report FILE] [--shots DIR]\n"
                 "                         [--keep-recordings] [--stall-stacks] [--paint-counts]\n"
                 "cases: counter coincidence timetags correlation multicorrelation frequency six six-logs\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--serve-instrument") == 0)
        return serveInstrument(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--check-recording") == 0)
        return checkRecordingLive(QString::fromLocal8Bit(argv[2]), std::strcmp(argv[3], "keep") == 0);

    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--seconds" && more)
            opt.seconds = std::atof(argv[++i]);
        else if (a == "--warmup" && more)
            opt.warmupSeconds = std::atof(argv[++i]);
        else if (a == "--rate-hz" && more)
            opt.rateHz = std::atof(argv[++i]);
        else if (a == "--cases" && more)
            opt.cases = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (a == "--in-process")
            opt.inProcess = true;
        else if (a == "--report" && more)
            opt.report = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--shots" && more)
            opt.shots = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--model-thread")
            opt.modelThread = true;
        else if (a == "--keep-recordings")
            opt.keepRecordings = true;
        else if (a == "--stall-stacks")
            opt.stallStacks = true;
        else if (a == "--paint-counts")
            opt.paintCounts = true;
        else
            return usage();
    }
    for (const QString& c : opt.cases)
        if (!kKinds.count(c) && c != QStringLiteral("six") && c != QStringLiteral("six-logs"))
            return usage();
    if (!(opt.seconds > 0) || !(opt.rateHz > 0))
        return usage();

    // A private folder: HOME, configuration, run-time and temporary files,
    // the stand-in's configuration, the instrument's socket, recordings, logs.
    std::string rootPattern = (fs::temp_directory_path() / "qarn-soak-XXXXXX").string();
    if (!mkdtemp(rootPattern.data())) {
        std::perror("soak: mkdtemp");
        return 1;
    }
    const std::string root = rootPattern;
    fs::create_directories(root + "/config");
    fs::create_directories(root + "/runtime");
    fs::permissions(root + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", root.c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    setenv("QT_QPA_PLATFORMTHEME", "", 1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The device scan probes no serial port of the machine.
    qarn::timing::set_serial_port_patterns({{root + "/tty*", false}});

    const std::string socketPath = root + "/instrument.sock";
    const std::string configPath = root + "/sim.conf";
    {
        char rates[3][64];
        std::snprintf(rates[0], sizeof rates[0], "%.0f", opt.rateHz);
        std::snprintf(rates[1], sizeof rates[1], "%.0f", opt.rateHz * (1 + 71e-6));
        std::snprintf(rates[2], sizeof rates[2], "%.0f", opt.rateHz * (1 - 53e-6));
        std::ofstream f(configPath);
        f << "# soak: periodic inputs, input 1 the partner of input 0 at a fixed delay\n"
          << "seed = 20261215\n"
          << "model_thread = " << (opt.modelThread ? 1 : 0) << "\n"
          // Every event generated: replayed stretches move each periodic
          // input's phase at their seams, which the recording check, reading
          // each input as one strict sequence, would count as lost tags.
          << "stream_replay_ms = 0\n"
          << "input0 = periodic " << rates[0] << "\n"
          << "input1 = none\n"
          << "input2 = periodic " << rates[1] << " phase=77777\n"
          << "input3 = periodic " << rates[2] << " phase=155555\n"
          << "pair = none\n"
          << "pair = herald=0 partners=0x2 fraction=1 delay=1500 jitter=0\n"
          << "ftdi.runtime_dir = " << root << "/runtime\n";
        if (!opt.inProcess)
            f << "socket = " << socketPath << "\n";
    }
    setenv("QARN_SIM_CONFIG", configPath.c_str(), 1);

    std::unique_ptr<InstrumentProcess> sim;
    if (!opt.inProcess) {
        sim = std::make_unique<InstrumentProcess>();
        if (!sim->start(fs::canonical("/proc/self/exe").string(), configPath, socketPath)) {
            std::fprintf(stderr, "soak: the instrument process did not start\n");
            return 1;
        }
    }

    mapLargeBlocks();  // as the program does at its start
    QApplication app(argc, argv);
    QApplication::setStyle(programStyle());
    QApplication::setApplicationName(QStringLiteral("Qarn Timing"));
    QApplication::setOrganizationName(QStringLiteral("QARN"));

    int status = 0;
    QString report;
    {
        ModalAnswers answers;
        StandInCounters standIn;
        Soak soak(opt, QString::fromStdString(root), sim ? static_cast<InstrumentCounters*>(sim.get()) : &standIn);
        if (opt.stallStacks) {
            soak.probe.stacks.install();
            soak.probe.stacks.countEvents = [&soak] { return soak.batchesDelivered(); };
        }
        report += QStringLiteral("soak of the desktop program: %1 s per case, inputs periodic at %2 MHz, "
                                 "instrument %3, platform %4, %5 CPUs\n")
                      .arg(fmt(opt.seconds, 0), fmt(opt.rateHz / 1e6, 3),
                           opt.inProcess ? QStringLiteral("inside the program") : QStringLiteral("in its own process"),
                           QGuiApplication::platformName())
                      .arg(std::thread::hardware_concurrency());
        std::fputs(qPrintable(report), stdout);
        if (!soak.connectInstrument()) {
            status = 1;
        } else if (!sim && (standIn.counters(), !standIn.ok())) {
            // Without them no gap of a recording could be told apart.
            std::fputs("soak: the in-process instrument's counters cannot be read from the stand-in library\n",
                       stdout);
            status = 1;
        } else {
            for (const QString& name : opt.cases) {
                const CaseResult r = soak.runCase(name);
                const QString text = describe(r, sim != nullptr);
                std::fputs(qPrintable(text), stdout);
                std::fflush(stdout);
                report += text;
                if (!r.ran || !r.failures.isEmpty())
                    status = 1;
            }
        }
        if (!answers.unexpected.isEmpty()) {
            const QString text = QStringLiteral("dialogs that appeared: ") + answers.unexpected.join(QStringLiteral("; ")) + "\n";
            std::fputs(qPrintable(text), stdout);
            report += text;
        }
        soak.window.reset();
    }
    if (!opt.report.isEmpty()) {
        QFile f(opt.report);
        if (f.open(QIODevice::WriteOnly | QIODevice::Text))
            f.write(report.toUtf8());
    }
    sim.reset();
    if (opt.keepRecordings) {
        // The recordings live in the private folder: it stays, with them.
        std::printf("recordings kept in %s\n", root.c_str());
    } else {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::printf("soak %s\n", status == 0 ? "passed" : "FAILED");
    return status;
}

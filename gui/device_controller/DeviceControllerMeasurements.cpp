// The instrument's own counting: the counter measurement turns the
// autonomous count stream into counter samples, the coincidence measurement
// repeats one-shot hardware coincidence runs. Both run as the acquisition
// task; their samples carry no generation and arrive also after a stop.
//
// Every setting is checked before anything reaches the instrument, so a
// refused measurement sends nothing. The period register holds 32 bits of
// 300 MHz cycles: a longer (or infinite) gate is refused rather than sent
// wrapped. A count stream read waits in short slices so a stop is seen
// within one slice even at the longest gate; the library keeps a partial
// sample from one slice to the next.
#include "DeviceController.hpp"

#include "HardwareMeasurementSettings.hpp"

#include <qarn/qarn_timing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace qarn::zandrel::gui {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kClockHz = 300'000'000.0;
// The longest wait of one count stream read call; the stop flag is read
// between calls.
constexpr std::chrono::milliseconds kReadSlice{200};

// Round half away from zero in extended precision.
long double wholeCycles(long double ps) { return std::round(ps * 300000000.0L / 1e12L); }
long double cyclesToPs(long double cycles) { return cycles * 1e12L / 300000000.0L; }

}  // namespace

double hardwareGateSeconds(double requested)
{
    // A NaN fails the comparison and takes the floor too.
    return requested > 0.001 ? requested : 0.001;
}

uint32_t hardwarePeriodCycles(double gateSeconds)
{
    const double cycles = std::trunc(kClockHz * gateSeconds);
    if (!(cycles <= 4294967295.0)) {
        throw std::runtime_error(
            DeviceController::tr("The instrument's gate can last at most 4294967295 clock cycles (14.316557 s); "
                                 "a gate of %1 s cannot be measured.")
                .arg(gateSeconds)
                .toStdString());
    }
    return std::max<uint32_t>(static_cast<uint32_t>(cycles), 1);
}

uint32_t counterReadTimeoutMs(double gateSeconds)
{
    return static_cast<uint32_t>(std::min(std::trunc(2000.0 * gateSeconds) + 500.0, 4294967295.0));
}

uint32_t coincidenceRunTimeoutMs(double gateSeconds)
{
    return static_cast<uint32_t>(std::min(std::max(std::trunc(1000.0 * gateSeconds) + 500.0, 1500.0), 4294967295.0));
}

HardwareCoincidenceSettings hardwareCoincidenceSettings(const UiCoincidenceConfig& config)
{
    HardwareCoincidenceSettings s;
    for (qint64 w : config.pairWindowPs) {
        if (w != config.pairWindowPs[0])
            throw std::runtime_error(
                DeviceController::tr("Hardware coincidence measurements require one shared window.").toStdString());
    }
    for (int i = 0; i < 4; ++i) {
        const qint64 o = config.offsetPs[i];
        if (o < std::numeric_limits<int32_t>::min() || o > std::numeric_limits<int32_t>::max())
            throw std::runtime_error(
                DeviceController::tr("Hardware coincidence offset is outside the supported range.").toStdString());
        const long double r = wholeCycles(static_cast<long double>(o));
        if (std::fabs(cyclesToPs(r) - static_cast<long double>(o)) > 0.5L)
            throw std::runtime_error(
                DeviceController::tr("The requested coincidence offset requires time-tag streaming.").toStdString());
        s.offsetsPs[i] = static_cast<int32_t>(o);
    }
    const qint64 w = config.pairWindowPs[0];
    const long double c = wholeCycles(static_cast<long double>(w > 0 ? w : 1));
    if (c < 1.0L || c > 4294967295.0L || std::fabs(cyclesToPs(c) - static_cast<long double>(w)) > 0.5L)
        throw std::runtime_error(
            DeviceController::tr("The requested coincidence window requires time-tag streaming.").toStdString());
    s.windowCycles = static_cast<uint32_t>(c);
    s.gateSeconds = hardwareGateSeconds(config.gateSeconds);
    s.periodCycles = hardwarePeriodCycles(s.gateSeconds);
    return s;
}

void DeviceController::startCounterMeasurements(double periodSeconds, bool internalSource, double internalRateHz)
{
    if (closing) {
        emit captureError(closePendingText());
        return;
    }
    if (!device) {
        emit captureError(tr("Device is not open"));
        return;
    }
    if (calibrating.load()) {
        emit captureError(tr("Wait for calibration or calibration upload to finish before starting counting"));
        return;
    }
    if (capturing.load())
        return;  // a capture or measurement runs
    startAcquisitionTask([this, periodSeconds, internalSource, internalRateHz] {
        counterLoop(periodSeconds, internalSource, internalRateHz);
    });
}

void DeviceController::startCoincidenceMeasurements(const UiCoincidenceConfig& config, bool internalSource,
                                                    double internalRateHz)
{
    if (closing) {
        emit captureError(closePendingText());
        return;
    }
    if (!device) {
        emit captureError(tr("Device is not open"));
        return;
    }
    if (calibrating.load()) {
        emit captureError(tr("Wait for calibration or calibration upload to finish before starting coincidences"));
        return;
    }
    if (capturing.load())
        return;
    startAcquisitionTask([this, config, internalSource, internalRateHz] {
        coincidenceLoop(config, internalSource, internalRateHz);
    });
}

void DeviceController::counterLoop(double periodSeconds, bool internalSource, double internalRateHz)
{
    namespace qt = qarn::timing;
    if (!device)
        return;
    const double period = hardwareGateSeconds(periodSeconds);
    const uint32_t cycles = hardwarePeriodCycles(period);
    const auto readTimeout = std::chrono::milliseconds(counterReadTimeoutMs(period));

    ensureReferenceClockReadyForMeasurement();
    armCalSource(internalSource, internalRateHz);
    zr_device* const handle = device->handle;
    try {
        uint32_t applied = 0;
        qt::detail::check(zr_set_period_cycles(handle, cycles, &applied), "set_period_cycles", handle);
        qt::detail::check(zr_start_count_stream(handle), "start_count_stream", handle);
    } catch (...) {
        // Nothing is counting: the test signal goes off with the failure.
        if (internalSource)
            disarmCalSource();
        throw;
    }

    try {
        int timeoutsInARow = 0;
        while (!stopRequested.load()) {
            if (captureSeams.beforePass)
                captureSeams.beforePass();
            // One read lasts up to the read time-out, in slices.
            const Clock::time_point deadline = Clock::now() + readTimeout;
            zr_counts record{};
            zr_status status = ZR_TIMEOUT;
            bool stopSeen = false;
            for (;;) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0)
                    break;
                const auto slice = std::min<std::chrono::milliseconds>(left, kReadSlice);
                record = zr_counts{};
                status = zr_read_count_stream_sample(handle, &record, static_cast<uint32_t>(slice.count()));
                if (status != ZR_TIMEOUT)
                    break;
                if (stopRequested.load()) {
                    stopSeen = true;
                    break;
                }
            }
            if (stopSeen)
                break;
            if (status == ZR_TIMEOUT) {
                if (++timeoutsInARow >= 3)
                    throw std::runtime_error("autonomous counter stream timed out; firmware did not emit count frames");
                continue;
            }
            qt::detail::check(status, "read_count_stream_sample", handle);
            timeoutsInARow = 0;
            UiCounterSample sample;
            sample.counts = {record.counts[0], record.counts[1], record.counts[2], record.counts[3]};
            sample.total = record.total;
            sample.periodCycles = record.period_cycles;
            sample.gateSeconds = record.period_cycles != 0 ? record.period_cycles / kClockHz : period;
            postToGui([this, sample] { emit counterSample(sample); });
        }
    } catch (...) {
        (void)zr_stop_measurement_stream(handle, 0);
        if (internalSource)
            disarmCalSource();
        throw;
    }
    qt::detail::check(zr_stop_measurement_stream(handle, 1), "stop_measurement_stream", handle);
    if (internalSource)
        disarmCalSource();
}

void DeviceController::coincidenceLoop(UiCoincidenceConfig config, bool internalSource, double internalRateHz)
{
    namespace qt = qarn::timing;
    if (!device)
        return;
    const HardwareCoincidenceSettings settings = hardwareCoincidenceSettings(config);
    const uint32_t runTimeoutMs = coincidenceRunTimeoutMs(settings.gateSeconds);

    zr_device* const handle = device->handle;
    // Runs of this measurement wait for their gate; a stop or close asked
    // for from here on interrupts the one that waits (before the flag's
    // first look below, so none is missed).
    (void)zr_interrupt_runs(handle, 0);
    ensureReferenceClockReadyForMeasurement();
    armCalSource(internalSource, internalRateHz);
    try {
        qt::detail::check(zr_set_hw_coincidence_mask(handle, config.channelMask), "set_hw_coincidence_mask", handle);
        for (uint8_t i = 0; i < 4; ++i)
            qt::detail::check(zr_set_hw_coincidence_offset_ps(handle, i, settings.offsetsPs[i]),
                              "set_hw_coincidence_offset_ps", handle);
        while (!stopRequested.load()) {
            if (captureSeams.beforePass)
                captureSeams.beforePass();
            uint32_t applied = 0;
            qt::detail::check(zr_set_period_cycles(handle, settings.periodCycles, &applied), "set_period_cycles",
                              handle);
            qt::detail::check(zr_set_window_cycles(handle, settings.windowCycles, &applied), "set_window_cycles",
                              handle);
            zr_coincidence_counts record{};
            const zr_status ran = zr_run_coincidence(handle, &record, runTimeoutMs);
            // A gate cut short by a stop or close: what it counted so far is
            // discarded, as the instrument reports only whole gates.
            if (ran != ZR_OK && stopRequested.load())
                break;
            qt::detail::check(ran, "run_coincidence", handle);
            UiCoincidenceSample sample;
            sample.singles = {record.singles[0], record.singles[1], record.singles[2], record.singles[3]};
            sample.pairs = {record.groups[0], record.groups[1], record.groups[2],
                            record.groups[3], record.groups[4], record.groups[5]};
            sample.triples = {record.groups[6], record.groups[7], record.groups[8], record.groups[9]};
            sample.quadruple = record.groups[10];
            sample.total = record.singles_total;
            sample.periodCycles = record.period_cycles;
            sample.windowCycles = record.window_cycles;
            sample.gateSeconds = record.period_cycles != 0 ? record.period_cycles / kClockHz : settings.gateSeconds;
            postToGui([this, sample] { emit coincidenceSample(sample); });
        }
    } catch (...) {
        if (internalSource)
            disarmCalSource();
        throw;
    }
    if (internalSource)
        disarmCalSource();
}

}  // namespace qarn::zandrel::gui

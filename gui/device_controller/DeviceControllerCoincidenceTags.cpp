// Coincidences counted on the computer: the instrument streams time tags as
// for a capture, and TagCoincidenceGates counts them in offset-adjusted time
// order and cuts them into gates of tag time, one sample per gate. The run
// raises the capture generation, so its samples drop on arrival once it was
// asked to stop.
//
// Once the stream start was attempted, every exit stops the reader and then
// the stream, each on its own, and reports the first error. Tags the reader
// had to drop are reported, as a capture reports them.
#include "DeviceController.hpp"

#include "TagCoincidenceGates.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_header.hpp>
#include <qarn/timing/tag_stream_reader.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qarn::zandrel::gui {

namespace {

using qarn::timing::TimeTag;

}  // namespace

void DeviceController::startCoincidenceTagMeasurements(const QString& signalMode, double internalRateHz,
                                                       int batchTags, const UiCoincidenceConfig& config)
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
    stopRequested.exchange(false);
    const quint64 generation = captureGeneration.fetch_add(1) + 1;
    startAcquisitionTask([this, generation, signalMode, internalRateHz, batchTags, config] {
        coincidenceTagLoop(generation, signalMode, internalRateHz, batchTags, config);
    });
}

void DeviceController::coincidenceTagLoop(quint64 generation, const QString& signalMode, double internalRateHz,
                                          int batchTags, UiCoincidenceConfig config)
{
    namespace qt = qarn::timing;
    if (!device)
        return;
    if (!TagCoincidenceGates::gateAccepted(config.gateSeconds)) {
        throw std::runtime_error(tr("A software coincidence gate can last at most %1 s; a gate of %2 s cannot be "
                                    "counted.")
                                     .arg(double(TagCoincidenceGates::kMaxGatePs) / 1e12, 0, 'f', 0)
                                     .arg(config.gateSeconds)
                                     .toStdString());
    }
    ensureReferenceClockReadyForMeasurement();
    zr_device* const handle = device->handle;
    const bool internal = signalMode.compare(QLatin1String("internal"), Qt::CaseInsensitive) == 0;
    batchTags = std::max(batchTags, 1);

    // ---- Stream format, interface, inputs and source --------------------
    const uint8_t mask = (config.channelMask & 15) == 0 ? 15 : (config.channelMask & 15);
    const qt::StreamFileHeader header = configureTagStream(handle, mask, internal, internalRateHz);

    // ---- Counting -------------------------------------------------------
    TagCoincidenceGates gates(config);
    gates.published = [this, generation](const UiCoincidenceSample& sample) {
        postToGui([this, generation, sample] {
            if (captureGeneration.load() == generation)
                emit coincidenceSample(sample);
        });
    };
    const auto postError = [this](const QString& message) {
        postToGui([this, message] { emit captureError(message); });
    };
    gates.gatesSkipped = [&postError](quint64 skipped) {
        postError(tr("Tag time jumped ahead by more than %1 empty gates: %2 empty gates were skipped.")
                      .arg(TagCoincidenceGates::kMaxEmptyGatesPerTag)
                      .arg(skipped));
    };
    gates.stopping = [this] { return stopRequested.load(); };

    std::atomic<bool> streamStarted{false};  // outlives the reader's thread
    qt::TagStreamReader reader(device.get());
    if (captureSeams.beforeReaderStart)
        captureSeams.beforeReaderStart(reader, header);
    readOnceStarted(reader, streamStarted);
    std::vector<TimeTag> taken;
    uint64_t droppedReported = 0;

    // ---- The stream runs from here: every exit goes through the stop ----
    std::exception_ptr firstError;
    try {
        // The reader first, its queue and buffers made (see the capture).
        taken.reserve(static_cast<std::size_t>(batchTags));
        reader.start(header, kReaderReadBytes,
                     std::max<std::size_t>(16 * static_cast<std::size_t>(batchTags), 131072));
        qt::detail::check(zr_start_stream_mode(handle, internal ? 0 : 1, static_cast<uint8_t>(tdlIndex)),
                          "start_stream(mode)", handle);
        streamStarted = true;
        while (!stopRequested.load()) {
            if (captureSeams.beforePass)
                captureSeams.beforePass();
            std::exception_ptr readerError;
            taken.clear();
            {
                std::lock_guard<std::mutex> lock(reader.mutex);
                const std::size_t n = std::min(reader.queue.size(), static_cast<std::size_t>(batchTags));
                taken.insert(taken.end(), reader.queue.begin(), reader.queue.begin() + static_cast<std::ptrdiff_t>(n));
                reader.queue.erase(reader.queue.begin(), reader.queue.begin() + static_cast<std::ptrdiff_t>(n));
                readerError = reader.error;
            }
            if (readerError)
                std::rethrow_exception(readerError);
            const uint64_t dropped = reader.dropped.load();
            if (dropped > 0 && droppedReported == 0) {
                postError(tr("The tag stream overflowed: %1 tags were dropped; the coincidence counts lack them.")
                              .arg(dropped));
                droppedReported = dropped;
            }
            const bool idle = taken.empty();
            gates.addTags(taken);
            if (idle)
                std::this_thread::sleep_for(kIdleSleep);
        }
    } catch (...) {
        firstError = std::current_exception();
    }

    // ---- Stop sequence: each step on its own, the first error wins ------
    const auto step = [&firstError](auto&& body) {
        try {
            body();
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    };
    const bool failed = firstError != nullptr;
    step([&] { reader.stop(); });
    step([&] { qt::detail::check(zr_stop_stream_mode(handle, failed ? 0 : 1), "stop_stream_any", handle); });
    const uint64_t dropped = reader.dropped.load();
    if (dropped > droppedReported) {
        postError(droppedReported == 0
                      ? tr("The tag stream overflowed: %1 tags were dropped; the coincidence counts lack them.")
                            .arg(dropped)
                      : tr("The tag stream overflowed: %1 tags were dropped in total.").arg(dropped));
    }
    // The open gate and the held events end with the run, never published.
    if (firstError)
        std::rethrow_exception(firstError);
}

}  // namespace qarn::zandrel::gui

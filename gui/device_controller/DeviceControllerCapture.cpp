// The time-tag capture: one acquisition task configures the stream, starts
// a tag stream reader thread and loops over the reader's queue, recording
// every tag, handing it to the relay's peers and posting thinned batches to
// the windows, until it is told to stop or something fails.
//
// What the recording promises: it holds every tag the reader decoded, or
// the capture reports plainly which it lacks. So the loop takes every tag
// still queued before it reports a reader failure, reads the reader's
// overflow count every pass, and every exit after the stream started stops
// the reader, the stream and the writer, each on its own.
//
// Stream bytes the instrument lost before the host read them (its FIFO full
// while the host was held up) never reach the reader; where the decoder
// sees the break they leave, the capture reports it at once with its count
// and the instrument time just before it, where the recording's gap lies.
//
// Besides the recording asked for with the start, a tab that joins the
// running capture may ask for one of its own (addRecording): it holds every
// tag from the pass that takes the request on, until the tab leaves
// (endRecording) or the capture ends.
#include "DeviceController.hpp"
#include "TallyFeed.hpp"

#include "CaptureRecordings.hpp"
#include "RecordingWriter.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_header.hpp>
#include <qarn/timing/tag_stream_reader.hpp>


#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace qarn::zandrel::gui {

namespace {

using Clock = std::chrono::steady_clock;
using qarn::timing::TimeTag;


// Reader queue capacity: recording needs room to ride out a slow disk.
std::size_t readerCapacity(int batchTags, bool recording)
{
    const std::size_t batch = static_cast<std::size_t>(batchTags);
    return recording ? std::max<std::size_t>(batch * 128, 8388608) : std::max<std::size_t>(batch * 16, 131072);
}

}  // namespace

void DeviceController::startCapture(const QString& signalMode, double internalRateHz, int batchTags,
                                    quint8 channelMask, int maxTagsPerSecond,
                                    const UiTimeTagRecordingConfig& recording)
{
    if (closing) {
        emit captureError(closePendingText());
        return;
    }
    if (!device && !relayEndpoint) {
        emit captureError(tr("Device is not open"));
        return;
    }
    if (calibrating.load()) {
        emit captureError(tr("Wait for calibration or calibration upload to finish before starting capture"));
        return;
    }
    if (capturing.load())
        return;  // a capture or measurement runs
    stopRequested.exchange(false);
    const quint64 generation = captureGeneration.fetch_add(1) + 1;
    const std::optional<RelayEndpoint> endpoint = relayEndpoint;
    // Open before the task runs, so a tab joining at once is not refused.
    recordingInbox.open();
    const bool started = startAcquisitionTask([this, generation, endpoint, signalMode, internalRateHz, batchTags,
                                               channelMask, maxTagsPerSecond, recording] {
        // Whatever way the loop ends, recordings asked for meanwhile and
        // never begun are told so.
        struct InboxCloser {
            DeviceController* controller;
            ~InboxCloser() { controller->closeRecordingInbox(); }
        } closer{this};
        if (endpoint) {
            relayCaptureLoop(generation, *endpoint, batchTags, channelMask, maxTagsPerSecond, recording);
            return;
        }
        captureLoop(generation, signalMode, internalRateHz, batchTags, channelMask, maxTagsPerSecond, recording);
    });
    if (!started)
        recordingInbox.close();
}

bool DeviceController::addRecording(const UiTimeTagRecordingConfig& recording)
{
    if (recordingInbox.requestStart(recording))
        return true;
    UiRecordingStatus status;
    status.id = recording.id;
    status.state = UiRecordingStatus::Failed;
    if (!capturing.load())
        status.message = tr("No time-tag capture runs to record.");
    else if (stopRequested.load())
        status.message = tr("The capture is stopping; this recording did not begin.");
    else
        status.message = tr("The running measurement does not stream time tags to record; start this tab on its "
                            "own to record.");
    emit recordingStatus(status);
    return false;
}

void DeviceController::endRecording(quint64 id)
{
    recordingInbox.requestEnd(id);
}

void DeviceController::closeRecordingInbox()
{
    for (const UiTimeTagRecordingConfig& unbegun : recordingInbox.close()) {
        UiRecordingStatus status;
        status.id = unbegun.id;
        status.state = UiRecordingStatus::Failed;
        status.message = tr("The capture ended before this recording began.");
        postToGui([this, status] { emit recordingStatus(status); });
    }
}

void DeviceController::postRecordingStatus(const UiRecordingStatus& status)
{
    postToGui([this, status] { emit recordingStatus(status); });
}

void DeviceController::postDisplayBatch(quint64 generation, const DisplayShare& share, QList<UiTimeTag> batch,
                                        int inFlightNow)
{
    postToGui([this, generation, batch = std::move(batch), inFlight = share.inFlight(),
               storage = share.storage()]() mutable {
        inFlight->fetch_sub(1);
        if (captureGeneration.load() == generation)
            emit tagsBatch(batch);
        storage->giveBack(batch);
    });
    if (captureSeams.displayPosted)
        captureSeams.displayPosted(inFlightNow);
}

qarn::timing::StreamFileHeader DeviceController::configureTagStream(zr_device* handle, uint8_t mask, bool internal,
                                                                  double internalRateHz)
{
    namespace qt = qarn::timing;
    if (streamTransport == 1 && !uartServiceArmed) {
        throw std::runtime_error(
            tr("UART-service streaming is a developer-only mode and is not armed. Enable it explicitly in "
               "Settings -> Developer settings, or use a USB transport.")
                .toStdString());
    }
    qt::Format format = qt::Format::packed_delta;
    uint8_t deltaBits = packedDeltaBits;
    uint16_t quantumPs = packedDeltaQuantumPs;
    if (streamFormat == 1) {
        format = qt::Format::delta32;
    } else if (streamFormat == 2) {
        format = qt::Format::raw64;
    } else {
        uint8_t appliedBits = 16;
        uint16_t appliedQuantum = 8;
        qt::detail::check(
            zr_set_packed_delta_config(handle, packedDeltaBits, packedDeltaQuantumPs, &appliedBits, &appliedQuantum),
            "set_packed_delta_config", handle);
        deltaBits = appliedBits;
        quantumPs = appliedQuantum;
    }
    const qt::Transport transport = streamTransport == 1 ? qt::Transport::uart : qt::Transport::usb;
    qt::detail::check(zr_set_stream_interface(handle, static_cast<zr_stream_transport>(transport),
                                              static_cast<zr_stream_format>(format)),
                      "set_stream_interface", handle);
    qt::detail::check(zr_set_stream_channel_mask(handle, mask), "set_stream_channels", handle);
    if (internal) {
        uint32_t divider = 0;
        qt::detail::check(zr_set_calibration_freq(handle, internalRateHz, &divider), "set_calibration_freq", handle);
        // Delta32 and packed-delta starts switch the source on themselves.
        if (format == qt::Format::raw64)
            qt::detail::check(zr_enable_calibration_source(handle), "enable_calibration_source", handle);
    } else {
        (void)zr_disable_calibration_source(handle);
    }

    qt::StreamFileHeader streamHeader;
    streamHeader.format = format;
    streamHeader.mode = internal ? qt::Mode::internal : qt::Mode::external;
    streamHeader.transport = transport;
    streamHeader.channel_mask = mask;
    streamHeader.tdl_index = static_cast<uint8_t>(tdlIndex);
    streamHeader.delta_bits = deltaBits;
    streamHeader.quantum_ps = quantumPs;
    streamHeader.raw64_tag_format = (format == qt::Format::raw64 && internal) ? "raw_cf" : "ps";
    return streamHeader;
}

void DeviceController::captureLoop(quint64 generation, const QString& signalMode, double internalRateHz,
                                   int batchTags, quint8 channelMask, int maxTagsPerSecond,
                                   UiTimeTagRecordingConfig recording)
{
    namespace qt = qarn::timing;
    if (!device)
        return;
    ensureReferenceClockReadyForMeasurement();
    zr_device* const handle = device->handle;
    const bool internal = signalMode.compare(QLatin1String("internal"), Qt::CaseInsensitive) == 0;
    batchTags = std::max(batchTags, 1);

    // ---- Stream format, interface, inputs and source --------------------
    const qt::StreamFileHeader streamHeader =
        configureTagStream(handle, channelMask == 0 ? 15 : channelMask, internal, internalRateHz);

    // ---- Recordings -----------------------------------------------------
    qt::StreamFileHeader recordingHeader;
    recordingHeader.format = qt::Format::raw64;
    recordingHeader.raw64_tag_format = "ps";
    recordingHeader.mode = streamHeader.mode;
    recordingHeader.transport = streamHeader.transport;
    recordingHeader.channel_mask = streamHeader.channel_mask;
    recordingHeader.tdl_index = streamHeader.tdl_index;
    recordingHeader.delta_bits = streamHeader.delta_bits;
    recordingHeader.quantum_ps = streamHeader.quantum_ps;
    // Where the file came from. The identity is the open instrument's: a
    // close waits for this task before it clears them.
    recordingHeader.application = recordingApplicationText();
    recordingHeader.device_product = deviceIdentity.toStdString();
    recordingHeader.device_serial = deviceSerial.toStdString();
    // One writer entry per pass.
    CaptureRecordings recordings(recordingHeader, 0, Clock::duration::zero(), 8 * static_cast<std::size_t>(batchTags),
                                 [this](const UiRecordingStatus& status) { postRecordingStatus(status); });
    if (captureSeams.beforeWriterEntry)
        recordings.equip = [stall = captureSeams.beforeWriterEntry](AsyncDecodedQntimeWriter& writer) {
            writer.beforeEntry = [stall](const auto&) { stall(); };
        };
    recordings.start(recording, Clock::now(), true);
    const bool recordingFromStart = recordings.any();

    std::atomic<bool> streamStarted{false};  // outlives the reader's thread
    qt::TagStreamReader reader(device.get());
    if (captureSeams.beforeReaderStart)
        captureSeams.beforeReaderStart(reader, streamHeader);
    readOnceStarted(reader, streamStarted);
    const Clock::time_point captureStart = Clock::now();
    recordings.startClock(captureStart);
    DisplayShare display(maxTagsPerSecond, batchTags, captureStart);
    const auto postBatch = [this, generation, &display](QList<UiTimeTag> batch, int posted) {
        postDisplayBatch(generation, display, std::move(batch), posted);
    };
    std::vector<TimeTag> taken;
    taken.reserve(static_cast<std::size_t>(batchTags));
    uint64_t droppedReported = 0;
    // Tags the reader dropped are left out of the display too: the next
    // displayed tag carries them in its hole mark.
    uint64_t droppedAtTake = 0;   // the reader's drops as of the last take
    uint64_t droppedInMarks = 0;  // of those, already handed to the display

    const auto postError = [this](const QString& message) {
        postToGui([this, message] { emit captureError(message); });
    };
    uint64_t breaksReported = 0;
    const auto breakText = [&](uint64_t breaks, int64_t afterPs, bool total) {
        const QString at = QString::number(static_cast<double>(afterPs) / 1e12, 'f', 6);
        QString text = total ? tr("The instrument lost stream bytes before the computer read them "
                                  "(stream breaks: %1 in total, the latest after %2 s of instrument time).")
                             : tr("The instrument lost stream bytes before the computer read them "
                                  "(stream breaks: %1, the latest after %2 s of instrument time); the capture "
                                  "goes on.");
        text = text.arg(breaks).arg(at);
        if (recordings.any())
            text += QLatin1Char(' ') + tr("The recording lacks the tags there.");
        return text;
    };
    // What the tabs count they count on a thread of their own, over every
    // tag: the capture only hands them each pass, and the stream's breaks.
    TallyFeed tallyFeed(tallies);
    // Every new break: the count for the status lines at once, the first
    // one as an error too (later ones would only repeat the message box),
    // and its place to the tallies.
    const auto noteBreaks = [&](bool atStop) {
        const uint64_t breaks = reader.stream_breaks.load();
        if (breaks == breaksReported)
            return;
        const int64_t afterPs = reader.last_break_after_ps.load();
        tallyFeed.noteStreamBreak(afterPs);
        const uint64_t skipped = reader.break_skipped_bytes.load();
        postToGui([this, generation, breaks, afterPs, skipped] {
            if (captureGeneration.load() == generation || stopRequested.load())
                emit streamBreaks(breaks, afterPs, skipped);
        });
        if (breaksReported == 0)
            postError(breakText(breaks, afterPs, false));
        else if (atStop)
            postError(breakText(breaks, afterPs, true));
        breaksReported = breaks;
    };
    const auto overflowText = [&](uint64_t dropped, bool total) {
        QString text = total ? tr("The tag stream overflowed: %1 tags were dropped in total.")
                             : tr("The tag stream overflowed: %1 tags were dropped; the capture goes on.");
        text = text.arg(dropped);
        if (recordings.any())
            text += QLatin1Char(' ') + tr("The recording lacks them.");
        return text;
    };

    // Records and relays the tags of one pass; rotation and the end of
    // each recording are decided by `now`.
    const auto recordAndRelay = [&](const TimeTag* tags, std::size_t n, Clock::time_point now) {
        recordings.record(tags, n, now);
        if (relayServer && n > 0 && relayServer->stats().streamClients > 0) {
            std::vector<uint8_t> relayed;
            relayed.reserve(8 * n);
            for (std::size_t i = 0; i < n; ++i)
                appendDecodedQntimeTag(relayed, tags[i].channel, tags[i].time_ps);
            relayServer->publishRaw64(std::move(relayed), n);
        }
    };

    // Takes up to `limit` tags from the front of the reader's queue into
    // `taken`, with the reader's stored error, in one locked step.
    const auto take = [&](std::size_t limit, std::exception_ptr& error) {
        taken.clear();
        std::lock_guard<std::mutex> lock(reader.mutex);
        const std::size_t n = std::min(reader.queue.size(), limit);
        taken.insert(taken.end(), reader.queue.begin(), reader.queue.begin() + static_cast<std::ptrdiff_t>(n));
        reader.queue.erase(reader.queue.begin(), reader.queue.begin() + static_cast<std::ptrdiff_t>(n));
        error = reader.error;
        // Read under the lock: every tag dropped so far came before the
        // first tag taken now (the reader drops the oldest).
        droppedAtTake = reader.dropped.load();
        return reader.queue.size();
    };

    // ---- The stream runs from here: every exit goes through the stop ----
    std::exception_ptr firstError;
    try {
        // The reader first, its queue and buffers made: from the stream's
        // start on, every millisecond nobody reads fills the instrument's
        // queues.
        reader.start(streamHeader, kReaderReadBytes, readerCapacity(batchTags, recordingFromStart));
        qt::detail::check(zr_start_stream_mode(handle, internal ? 0 : 1, static_cast<uint8_t>(tdlIndex)),
                          "start_stream(mode)", handle);
        streamStarted = true;
        const std::shared_ptr<qt::detail::QueueBlockPool> queueBlocks = [&reader] {
            std::lock_guard<std::mutex> lock(reader.mutex);
            return reader.queue.get_allocator().pool;
        }();
        BacklogTrim backlogTrim(queueBlocks->made(), static_cast<std::size_t>(batchTags));

        std::exception_ptr readerError;
        for (;;) {
            // A failed reader adds nothing more: its queue is emptied into
            // the outputs before its error is reported, stop or not.
            if (!readerError && stopRequested.load())
                break;
            if (captureSeams.beforePass)
                captureSeams.beforePass();
            const std::size_t left = take(static_cast<std::size_t>(batchTags), readerError);
            const std::size_t n = taken.size();

            const uint64_t dropped = reader.dropped.load();
            if (dropped > 0 && droppedReported == 0) {
                postError(overflowText(dropped, false));
                droppedReported = dropped;
            }

            noteBreaks(false);

            const Clock::time_point now = Clock::now();
            recordings.takeRequests(recordingInbox, now);
            recordAndRelay(taken.data(), n, now);
            recordings.reportProgress(now);

            // The tabs' tallies get every tag, on their own thread.
            tallyFeed.offer(taken.data(), n);

            // Display: a thinned share, unless the windows are behind.
            display.leaveOut(droppedAtTake - droppedInMarks);
            droppedInMarks = droppedAtTake;
            if (captureSeams.displaysPass && !captureSeams.displaysPass())
                display.leaveOut(n);
            else
                display.offer(taken.data(), n, now, postBatch);

            backlogTrim.afterPass(queueBlocks->made(), left);

            if (readerError && left == 0)
                std::rethrow_exception(readerError);
            if (n == 0)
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
    step([&] { reader.stop(); });
    step([&] { qt::detail::check(zr_stop_stream_mode(handle, 0), "stop_stream_any", handle); });
    // Tags the reader decoded after the last pass still belong in the
    // recording; the windows no longer want them.
    step([&] {
        std::exception_ptr ignored;
        while (take(static_cast<std::size_t>(batchTags), ignored) > 0 || !taken.empty())
            recordAndRelay(taken.data(), taken.size(), Clock::now());
    });
    step([&] { recordings.closeAll(); });
    // Every pass handed to the tallies is counted before the capture ends.
    step([&] { tallyFeed.finish(); });
    noteBreaks(true);
    const uint64_t dropped = reader.dropped.load();
    if (dropped > droppedReported && droppedReported > 0)
        postError(overflowText(dropped, true));
    else if (dropped > 0 && droppedReported == 0)
        postError(overflowText(dropped, false));
    // The pending display batch is discarded with the rest.
    if (firstError)
        std::rethrow_exception(firstError);
}

}  // namespace qarn::zandrel::gui

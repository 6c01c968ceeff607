// The capture on a relay source: one connection to the relay's stream port
// for the whole capture; every read is offered to this instance's own relay
// server (so instances chain), then the selected inputs are recorded and
// handed to the windows in thinned batches, as a device capture does.
//
// Reads are small (at most 64 KiB); the recording gathers them into entries
// of about 512 KiB or 50 ms, so the writer's bounded queue holds seconds of
// stream rather than milliseconds.
#include "DeviceController.hpp"

#include "RecordingWriter.hpp"
#include "RelayClient.hpp"

#include <qarn/timing/stream_header.hpp>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qarn::zandrel::gui {

namespace {

using Clock = std::chrono::steady_clock;
using qarn::timing::TimeTag;

// A recording entry is queued once it holds this much or is this old.
constexpr std::size_t kRecordEntryBytes = std::size_t{512} << 10;
constexpr auto kRecordEntryAge = std::chrono::milliseconds(50);

std::string utcNowText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

}  // namespace

void DeviceController::relayCaptureLoop(quint64 generation, RelayEndpoint endpoint, int batchTags,
                                        quint8 channelMask, int maxTagsPerSecond, UiTimeTagRecordingConfig recording)
{
    namespace qt = qarn::timing;
    batchTags = std::max(batchTags, 1);
    const uint8_t mask = channelMask == 0 ? 15 : channelMask;

    // ---- Recording ------------------------------------------------------
    std::unique_ptr<AsyncDecodedQntimeWriter> writer;
    qt::StreamFileHeader recordingHeader;
    QString basePath;
    const QString trimmedPath = recording.path.trimmed();
    if (!trimmedPath.isEmpty()) {
        const QString folder = QFileInfo(trimmedPath).absolutePath();
        if (!folder.isEmpty() && !QDir().mkpath(folder))
            throw std::runtime_error(tr("Could not create time-tag output folder: %1").arg(folder).toStdString());
        recordingHeader.format = qt::Format::raw64;
        recordingHeader.raw64_tag_format = "ps";
        recordingHeader.mode = qt::Mode::external;
        recordingHeader.transport = qt::Transport::usb;
        recordingHeader.channel_mask = mask;
        recordingHeader.tdl_index = 0;
        recordingHeader.delta_bits = 16;
        recordingHeader.quantum_ps = 8;
        recordingHeader.created_utc = utcNowText();
        writer = std::make_unique<AsyncDecodedQntimeWriter>(trimmedPath, recordingHeader);
        if (captureSeams.beforeWriterEntry)
            writer->beforeEntry = [stall = captureSeams.beforeWriterEntry](const auto&) { stall(); };
        basePath = writer->basePath();
    }
    bool recordingActive = writer != nullptr;
    int partIndex = 0;
    std::vector<uint8_t> records;
    if (writer)
        records.reserve(kRecordEntryBytes + 65536);

    const Clock::time_point captureStart = Clock::now();
    Clock::time_point partStart = captureStart;
    Clock::time_point lastEntry = captureStart;
    DisplayShare display(maxTagsPerSecond, batchTags, captureStart);
    const auto postBatch = [this, generation, &display](QList<UiTimeTag> batch, int posted) {
        postDisplayBatch(generation, display, std::move(batch), posted);
    };
    std::vector<TimeTag> kept;

    // Queues the gathered records as one entry of the current part.
    const auto queueRecords = [&](Clock::time_point now) {
        lastEntry = now;
        if (records.empty())
            return;
        AsyncDecodedQntimeWriter::Entry data;
        data.bytes = std::move(records);
        records = writer->takeBuffer(kRecordEntryBytes + 65536);
        writer->enqueue(std::move(data));
    };

    const auto onTags = [&](const std::vector<TimeTag>& tags) {
        // Peers of this instance get every tag received, whatever the mask,
        // and before anything here can wait for the disk.
        std::vector<uint8_t> relayed;
        if (relayServer && relayServer->stats().streamClients != 0) {
            relayed.reserve(8 * tags.size());
            for (const TimeTag& t : tags)
                appendDecodedQntimeTag(relayed, t.channel, t.time_ps);
        }
        const bool keepAll = mask == 15;  // every record carries an input 0..3
        if (!keepAll) {
            kept.clear();
            for (const TimeTag& t : tags)
                if ((mask >> t.channel) & 1u)
                    kept.push_back(t);
        }
        const std::vector<TimeTag>& shown = keepAll ? tags : kept;
        if (shown.empty()) {
            if (!relayed.empty())
                relayServer->publishRaw64(std::move(relayed), tags.size());
            return;
        }
        const Clock::time_point now = Clock::now();

        // Recording: decide where this read's tags go before they are queued.
        bool endNow = false;
        bool rotateNow = false;
        std::vector<uint8_t> previous;  // records of the part that ends here
        if (recordingActive) {
            endNow = recording.maximumDurationSeconds > 0 &&
                     now - captureStart >= std::chrono::seconds(recording.maximumDurationSeconds);
            rotateNow = !endNow && recording.rotateSeconds > 0 &&
                        now - partStart >= std::chrono::seconds(recording.rotateSeconds);
            if (endNow || rotateNow) {
                previous = std::move(records);
                records = std::vector<uint8_t>();
                records.reserve(kRecordEntryBytes + 65536);
            }
            if (!endNow) {
                if (keepAll && !relayed.empty()) {
                    // The recording's bytes are the relayed ones.
                    records.insert(records.end(), relayed.begin(), relayed.end());
                } else {
                    for (const TimeTag& t : shown)
                        appendDecodedQntimeTag(records, t.channel, t.time_ps);
                }
            }
        }
        if (!relayed.empty())
            relayServer->publishRaw64(std::move(relayed), tags.size());
        if (recordingActive) {
            if (!previous.empty()) {
                AsyncDecodedQntimeWriter::Entry data;
                data.bytes = std::move(previous);
                writer->enqueue(std::move(data));
            }
            if (endNow) {
                writer->finishRecording();
                recordingActive = false;
            } else if (rotateNow) {
                ++partIndex;
                recordingHeader.created_utc = utcNowText();
                AsyncDecodedQntimeWriter::Entry part;
                part.kind = AsyncDecodedQntimeWriter::Entry::OpenPart;
                part.path = recordingPartPath(basePath, partIndex);
                part.header = recordingHeader;
                writer->enqueue(std::move(part));
                partStart = now;
                lastEntry = now;
            }
            if (recordingActive && (records.size() >= kRecordEntryBytes || now - lastEntry >= kRecordEntryAge))
                queueRecords(now);
        }

        // Display: a thinned share, unless the windows are behind. Every
        // displayed tag carries the count of tags of the selected inputs
        // left out since the previous displayed one.
        display.offer(shown.data(), shown.size(), now, postBatch);
    };

    // The windows hear of a silent relay while the capture waits for it,
    // and that the silence is over, also when the capture ends during it:
    // that last word is not dropped with a stop's new generation, and it
    // reaches the GUI thread before the capture's end does.
    bool silenceShown = false;
    const auto postSilence = [this, generation, &silenceShown](int seconds) {
        silenceShown = seconds != 0;
        postToGui([this, generation, seconds] {
            if (captureGeneration.load() == generation)
                emit relaySilent(seconds);
        });
    };
    struct SilenceEnd {
        DeviceController* controller;
        const bool& shown;
        ~SilenceEnd()
        {
            if (shown)
                controller->postToGui([c = controller] { emit c->relaySilent(0); });
        }
    } silenceEnd{this, silenceShown};

    try {
        RelayClient().receive(endpoint, stopRequested, onTags, postSilence);
        if (writer) {
            if (recordingActive)
                queueRecords(Clock::now());
            writer->close();
        }
    } catch (...) {
        // What was received is still written; the first error is reported.
        if (writer) {
            try {
                if (recordingActive)
                    queueRecords(Clock::now());
            } catch (...) {
            }
            try {
                writer->close();
            } catch (...) {
            }
        }
        throw;
    }
    // The pending display batch is discarded with the rest.
}

}  // namespace qarn::zandrel::gui

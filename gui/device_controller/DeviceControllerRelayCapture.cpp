// The capture on a relay source: one connection to the relay's stream port
// for the whole capture; every read is offered to this instance's own relay
// server (so instances chain), then the selected inputs are recorded and
// handed to the windows in thinned batches, as a device capture does.
//
// Reads are small (at most 64 KiB); the recording gathers them into entries
// of about 512 KiB or 50 ms, so the writer's bounded queue holds seconds of
// stream rather than milliseconds.
#include "DeviceController.hpp"
#include "TallyFeed.hpp"

#include "CaptureRecordings.hpp"
#include "RecordingWriter.hpp"
#include "RelayClient.hpp"

#include <qarn/timing/stream_header.hpp>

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

}  // namespace

void DeviceController::relayCaptureLoop(quint64 generation, RelayEndpoint endpoint, int batchTags,
                                        quint8 channelMask, int maxTagsPerSecond, UiTimeTagRecordingConfig recording)
{
    namespace qt = qarn::timing;
    batchTags = std::max(batchTags, 1);
    const uint8_t mask = channelMask == 0 ? 15 : channelMask;

    // ---- Recordings -----------------------------------------------------
    qt::StreamFileHeader recordingHeader;
    recordingHeader.format = qt::Format::raw64;
    recordingHeader.raw64_tag_format = "ps";
    recordingHeader.mode = qt::Mode::external;
    recordingHeader.transport = qt::Transport::usb;
    recordingHeader.channel_mask = mask;
    recordingHeader.tdl_index = 0;
    recordingHeader.delta_bits = 16;
    recordingHeader.quantum_ps = 8;
    // Where the file came from: this program, through the relay named by
    // the source's identity ("Network relay host:port"); the instrument
    // behind the relay is not known here.
    recordingHeader.application = recordingApplicationText();
    recordingHeader.device_product = deviceIdentity.toStdString();
    CaptureRecordings recordings(recordingHeader, kRecordEntryBytes, kRecordEntryAge, kRecordEntryBytes + 65536,
                                 [this](const UiRecordingStatus& status) { postRecordingStatus(status); });
    if (captureSeams.beforeWriterEntry)
        recordings.equip = [stall = captureSeams.beforeWriterEntry](AsyncDecodedQntimeWriter& writer) {
            writer.beforeEntry = [stall](const auto&) { stall(); };
        };
    recordings.start(recording, Clock::now(), true);

    const Clock::time_point captureStart = Clock::now();
    recordings.startClock(captureStart);
    DisplayShare display(maxTagsPerSecond, batchTags, captureStart);
    const auto postBatch = [this, generation, &display](QList<UiTimeTag> batch, int posted) {
        postDisplayBatch(generation, display, std::move(batch), posted);
    };
    std::vector<TimeTag> kept;
    // What the tabs count they count on a thread of their own, over every tag.
    TallyFeed tallyFeed(tallies);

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

        if (!relayed.empty())
            relayServer->publishRaw64(std::move(relayed), tags.size());
        recordings.takeRequests(recordingInbox, now);
        recordings.record(shown.data(), shown.size(), now);
        recordings.reportProgress(now);

        // The tabs' tallies get every tag, on their own thread.
        tallyFeed.offer(shown.data(), shown.size());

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
        recordings.closeAll();
    } catch (...) {
        // What was received is still written; the first error is reported.
        try {
            recordings.closeAll();
        } catch (...) {
        }
        tallyFeed.finish();
        throw;
    }
    // Every pass handed to the tallies is counted before the capture ends.
    tallyFeed.finish();
    // The pending display batch is discarded with the rest.
}

}  // namespace qarn::zandrel::gui

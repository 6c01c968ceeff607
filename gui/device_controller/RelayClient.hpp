#pragma once
// Takes in another instance's shared tag stream: probes its status port and
// reads its stream port of raw64 "ps" records, handing the tags of each read
// to a callback.

#include "UiRecords.hpp"

#include <qarn/timing/types.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::zandrel::gui {

// Turns validated raw64 "ps" records back into times on one time base for
// the whole stream. A record carries its time modulo 3333 x 2^32 ps only;
// each goes into the period nearest the newest time seen on any input, so
// an input that was silent across a wrap comes back at the right time. A
// time beyond the 64-bit range ends the stream with an error instead.
class RelayRecordDecoder {
public:
    // Appends the tags of `count` whole records (8 bytes each, most
    // significant byte first). Throws std::runtime_error, appending nothing,
    // when a record has bit 63 or a bit of 60..44 set or when a time would
    // leave the 64-bit range.
    void decode(const uint8_t* records, std::size_t count, std::vector<qarn::timing::TimeTag>& out);

private:
    int64_t newest_ = -1;  // newest time handed out, ps; -1 before the first record
};

// True when `line` (without its line feed) is a relay server's status line:
// {"protocol":1,"stream_port":N,...,"ingress_overruns":N} with the nine keys
// in their order, unsigned decimal values without sign, leading zeros or
// blanks, and nothing else.
bool isRelayStatusLine(std::string_view line);

class RelayClient {
public:
    // A relay server sends its first status line within a second of a
    // connection; the probe allows for a busy machine.
    static constexpr int kStatusLineWaitMs = 5000;
    // A capture says the relay is silent once its stream port has sent
    // nothing for this long.
    static constexpr int kSilenceNoticeAfterS = 3;

    // True when the status port accepts a connection and sends a relay
    // status line (isRelayStatusLine) within kStatusLineWaitMs; nothing is
    // sent. False with a message otherwise: a port that answers with
    // anything else, or nothing, is no relay's status port.
    bool probe(const RelayEndpoint& endpoint, std::string* error) const;

    // Connects to the stream port and hands the tags of each read (at most
    // 8,192) to `onTags` until `stop` is seen (checked at least every
    // 100 ms). Throws std::runtime_error on every failure, also when the
    // relay closes the stream; an exception from `onTags` propagates.
    // `onSilence`, when given, hears the whole seconds the stream port has
    // been silent: once per second from kSilenceNoticeAfterS on, then 0
    // when bytes come again. Silence counts from the connection or the last
    // bytes received; it runs on the caller's thread, between reads.
    void receive(const RelayEndpoint& endpoint, const std::atomic<bool>& stop,
                 const std::function<void(const std::vector<qarn::timing::TimeTag>&)>& onTags,
                 const std::function<void(int seconds)>& onSilence = {}) const;
};

}  // namespace qarn::zandrel::gui

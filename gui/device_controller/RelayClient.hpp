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

class RelayClient {
public:
    // True when a TCP connection to the status port could be made; nothing
    // is sent or read. False with a message otherwise.
    bool probe(const RelayEndpoint& endpoint, std::string* error) const;

    // Connects to the stream port and hands the tags of each read (at most
    // 8,192) to `onTags` until `stop` is seen (checked at least every
    // 100 ms). Throws std::runtime_error on every failure, also when the
    // relay closes the stream; an exception from `onTags` propagates.
    void receive(const RelayEndpoint& endpoint, const std::atomic<bool>& stop,
                 const std::function<void(const std::vector<qarn::timing::TimeTag>&)>& onTags) const;
};

}  // namespace qarn::zandrel::gui

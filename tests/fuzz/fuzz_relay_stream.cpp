// libFuzzer target: any byte string as what another instance's relay sends
// on its stream port, received by the relay client over a loopback TCP
// connection exactly as a relay capture receives it (reads of any size,
// records split across reads). The first input byte sets how the sender
// cuts the rest into writes. The client must end with one of its own
// errors, never crash; the tags it handed out before the end must be those
// of the stream's whole records, in order, with inputs 0..3 and times of at
// least 0 ps, the same as decoding the records in one piece.
#include "fuzz_common.hpp"

#include "RelayClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using qarn::timing::TimeTag;
using qarn::zandrel::gui::RelayClient;
using qarn::zandrel::gui::RelayEndpoint;
using qarn::zandrel::gui::RelayRecordDecoder;

// One loopback listener for the whole run; each input is one connection.
int listener(uint16_t& port) {
  static uint16_t bound = 0;
  static const int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      std::abort();
    bound = ntohs(a.sin_port);
    return s;
  }();
  port = bound;
  return fd;
}

bool sameTags(const std::vector<TimeTag>& a, const std::vector<TimeTag>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].channel != b[i].channel || a[i].time_ps != b[i].time_ps) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;  // bytes per write
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;

  uint16_t port = 0;
  const int server = listener(port);
  // The sender: accepts the client's connection, writes the stream in
  // pieces and closes. Joined before the input ends.
  std::thread sender([&] {
    const int peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) std::abort();
    // Small writes go out at once (as the relay server sends them), not
    // held back for acknowledgements.
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t at = 0; at < length;) {
      const size_t n = std::min(piece, length - at);
      const ssize_t sent = ::send(peer, stream + at, n, MSG_NOSIGNAL);
      if (sent <= 0) break;  // the client stopped reading after an error
      at += static_cast<size_t>(sent);
    }
    ::close(peer);
  });

  std::vector<TimeTag> received;
  std::string ending;
  const std::atomic<bool> stop{false};
  try {
    RelayClient().receive(RelayEndpoint{"127.0.0.1", port, port}, stop,
                          [&](const std::vector<TimeTag>& tags) {
                            if (tags.empty() || tags.size() > 8192) std::abort();
                            received.insert(received.end(), tags.begin(), tags.end());
                          });
  } catch (const std::runtime_error& e) {
    ending = e.what();
  }
  sender.join();

  // Decoded in one piece for comparison.
  std::vector<TimeTag> whole;
  bool valid = true;
  try {
    RelayRecordDecoder().decode(stream, length / 8, whole);
  } catch (const std::runtime_error&) {
    valid = false;
  }
  for (const TimeTag& t : received)
    if (t.channel > 3 || t.time_ps < 0) std::abort();
  if (ending == "relay stream closed by peer") {
    // Every record arrived and was valid: the same tags as in one piece.
    if (!valid || !sameTags(received, whole)) std::abort();
  } else if (ending == "relay stream contains an invalid raw64-ps record" ||
             ending == "relay stream times left the 64-bit range of picoseconds") {
    if (valid) std::abort();
    // What was handed out before the bad read is a prefix of the stream.
    RelayRecordDecoder prefix;
    std::vector<TimeTag> expected;
    prefix.decode(stream, received.size(), expected);
    if (!sameTags(received, expected)) std::abort();
  } else {
    std::abort();  // no other ending is expected on loopback
  }
  return 0;
}

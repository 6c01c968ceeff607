// The relay client against crafted relays on loopback (ports chosen by the
// system): records split across reads, invalid records, the ends of a
// stream, connection failures, the stream's time base across wraps and at
// the 64-bit limit, signals while receiving, and descriptors above 1024.
// Plain threads only, so ThreadSanitizer sees all.

#include "RelayClient.hpp"
#include "RelayServer.hpp"
#include "relay_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using qarn::timing::TimeTag;
using qarn::zandrel::gui::appendDecodedQntimeTag;
using qarn::zandrel::gui::isRelayStatusLine;
using qarn::zandrel::gui::kRaw64PsModulus;
using qarn::zandrel::gui::RelayClient;
using qarn::zandrel::gui::RelayEndpoint;
using qarn::zandrel::gui::RelayServer;
using namespace std::chrono_literals;

using namespace relay_test;

namespace {

// Signed copy of the modulus at which raw times wrap, so it can be added to TimeTag::time_ps
// without mixing signed and unsigned arithmetic.
constexpr int64_t kPeriod = kRaw64PsModulus;

// RelayClient::receive on a thread of its own, keeping every call's tags.
class Receiver {
public:
    // Starts receiving at once. The endpoint is captured by value because the caller's object,
    // often a temporary, may be gone before the thread reads it. The thread starts in the
    // constructor body, when every member it touches is already initialised.
    explicit Receiver(const RelayEndpoint& endpoint)
    {
        thread_ = std::thread([this, endpoint] {
            try {
                RelayClient().receive(
                    endpoint, stop,
                    [this](const std::vector<TimeTag>& tags) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        calls_.push_back(tags);
                    },
                    [this](int seconds) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        silences_.push_back(seconds);
                    });
            } catch (const std::exception& e) {
                // receive reports failure by throwing. An exception leaving the thread function
                // would terminate the process, so its text is kept here; an empty error_ after the
                // end means a normal return.
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = e.what();
            }
            // Set on both the normal and the throwing path, and only after error_ is stored, so a
            // test that has seen ended() return true reads the final error text.
            ended_ = true;
        });
    }
    ~Receiver() { finish(); }
    void finish()
    {
        // The flag has to be set before the join, since an otherwise healthy receive has no other
        // reason to return. The joinable() check lets the destructor call finish() again after a
        // test already did.
        stop = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool ended() const { return ended_.load(); }
    // Waits for receive to end by itself, without setting stop; false means that it was still
    // running after the time limit.
    bool waitEnded() { return eventually([this] { return ended(); }, 60s); }
    // A copy that keeps the boundaries between calls, so tests can check how tags were grouped as
    // well as which ones came.
    std::vector<std::vector<TimeTag>> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Joins all calls into one sequence. It takes no lock itself: calls() locks the mutex, which
    // is not recursive, and hands back a copy.
    std::vector<TimeTag> tags()
    {
        std::vector<TimeTag> out;
        for (const auto& c : calls())
            out.insert(out.end(), c.begin(), c.end());
        return out;
    }
    // Counts under the lock without copying the tags, which keeps it cheap enough to poll while a
    // stream is running.
    size_t tagCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& c : calls_)
            n += c.size();
        return n;
    }
    std::string error()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }
    // What onSilence heard, in order.
    std::vector<int> silences()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return silences_;
    }
    // Valid for pthread_kill only until finish() has joined the thread.
    pthread_t nativeHandle() { return thread_.native_handle(); }

    std::atomic<bool> stop{false};

private:
    std::mutex mutex_;
    std::vector<std::vector<TimeTag>> calls_;
    std::vector<int> silences_;
    std::string error_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Makes the same stream for the same seed: channels 0 to 3 and times that never decrease, each 0
// to 1999999 ps after the last, so equal times can occur. Even 4000 tags span less than 8 ms, far
// from a wrap.
std::vector<TimeTag> randomStream(size_t count, uint32_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<TimeTag> tags;
    int64_t t = 1000;
    for (size_t i = 0; i < count; ++i) {
        t += static_cast<int64_t>(random() % 2000000);
        tags.push_back(TimeTag{static_cast<uint8_t>(random() % 4), t});
    }
    return tags;
}

}  // namespace

TEST(RelayClient, RecordsSplitAcrossReadsComeOutWholeAndInOrder)
{
    // 5 bytes, then the other 11 of two records: no tags, then both.
    const std::vector<TimeTag> two{{1, 123456789}, {2, 987654321}};
    // Eight bytes per record, 16 in all. The first 5 bytes end inside record one; the other 11
    // supply its last 3 bytes and the whole of record two.
    const std::vector<uint8_t> twoBytes = encode(two);
    std::atomic<bool> firstSent{false}, sendRest{false};
    CraftedRelay relay([&](int fd) {
        sendAll(fd, twoBytes.data(), 5);
        firstSent = true;
        while (!sendRest.load())
            std::this_thread::sleep_for(1ms);
        sendAll(fd, twoBytes.data() + 5, 11);
        // Returning from the script ends the stream, which the client reports as an error. Waiting
        // for quit keeps the connection open so that error() can stay empty.
        eventually([&] { return relay.quit().load(); });
    });
    Receiver receiver(relay.endpoint());
    ASSERT_TRUE(eventually([&] { return firstSent.load(); }));
    std::this_thread::sleep_for(200ms);  // room for a read of the 5 bytes alone
    // An incomplete record must not cause a call at all, not even one with an empty vector.
    EXPECT_TRUE(receiver.calls().empty());
    sendRest = true;
    ASSERT_TRUE(eventually([&] { return receiver.tagCount() == 2; }));
    // The completed record and the one behind it are expected together in a single call, not one
    // call each.
    EXPECT_EQ(receiver.calls().size(), 1u);
    EXPECT_EQ(receiver.tags(), two);
    receiver.finish();
    EXPECT_EQ(receiver.error(), "");

    // A longer stream in random pieces of 1 to 20 bytes.
    const std::vector<TimeTag> stream = randomStream(3000, 7);
    const std::vector<uint8_t> bytes = encode(stream);
    CraftedRelay pieces([&](int fd) {
        std::mt19937 random(11);
        for (size_t at = 0; at < bytes.size();) {
            // A piece may stop anywhere inside a record or cover two whole ones. The minimum trims
            // the last piece: with 3 bytes left and 12 drawn, 3 are sent.
            const size_t n = std::min<size_t>(bytes.size() - at, 1 + random() % 20);
            if (!sendAll(fd, bytes.data() + at, n))
                return;
            at += n;
        }
        eventually([&] { return pieces.quit().load(); });
    });
    Receiver second(pieces.endpoint());
    // Using >= lets surplus tags end the wait as well; the comparison of the full stream below
    // then shows them.
    ASSERT_TRUE(eventually([&] { return second.tagCount() >= stream.size(); }));
    second.finish();
    EXPECT_EQ(second.tags(), stream);
    EXPECT_EQ(second.error(), "");
}

TEST(RelayClient, AnInvalidRecordFailsItsWholeRead)
{
    // A record has its channel in bits 61 and 62 and a time below the modulus, about 14.3e12.
    // These words set bits outside both fields: 63, 60 and 44 alone, then 63 together with 60 to
    // 44. Bit 44 alone is about 17.6e12, already more than a period.
    const std::vector<uint64_t> invalid{1ull << 63, 1ull << 60, 1ull << 44, 0x9FFFF00000000000ull};
    for (uint64_t bad : invalid) {
        SCOPED_TRACE(bad);
        std::atomic<bool> sendSecond{false};
        CraftedRelay relay([&](int fd) {
            sendAll(fd, encode({{0, 10}, {1, 20}, {2, 30}}));
            while (!sendSecond.load() && !relay.quit().load())
                std::this_thread::sleep_for(1ms);
            // A valid record on each side of the bad one, sent as one block of 24 bytes. Neither
            // neighbour may be delivered, so the tag count has to stay at 3.
            std::vector<uint8_t> read = encode({{3, 40}});
            putBigEndian(read, bad);
            const std::vector<uint8_t> after = encode({{0, 50}});
            read.insert(read.end(), after.begin(), after.end());
            sendAll(fd, read);
            eventually([&] { return relay.quit().load(); });
        });
        Receiver receiver(relay.endpoint());
        // The first three tags must be out before the bad block is sent. If both arrived in one
        // read, the failure would take these tags with it.
        ASSERT_TRUE(eventually([&] { return receiver.tagCount() == 3; }));
        sendSecond = true;
        ASSERT_TRUE(receiver.waitEnded());
        EXPECT_EQ(receiver.error(), "relay stream contains an invalid raw64-ps record");
        EXPECT_EQ(receiver.tagCount(), 3u);
    }
}

TEST(RelayClient, EndsOfAStreamAndConnectionFailures)
{
    {  // the relay closes the stream
        // The script returns right after one record, which closes the stream. The tag has to be
        // delivered before the error ends receive.
        CraftedRelay relay([](int fd) { sendAll(fd, encode({{0, 1}})); });
        Receiver receiver(relay.endpoint());
        ASSERT_TRUE(receiver.waitEnded());
        EXPECT_EQ(receiver.error(), "relay stream closed by peer");
        EXPECT_EQ(receiver.tagCount(), 1u);
    }
    {  // stop while the relay is silent: a normal return
        std::atomic<bool> hold{true};
        CraftedRelay silent([&](int) {
            while (hold.load())
                std::this_thread::sleep_for(1ms);
        });
        Receiver receiver(silent.endpoint());
        // Gives the client time to connect, so that stop finds it waiting for data.
        std::this_thread::sleep_for(50ms);
        receiver.finish();
        // Released only after finish() has returned, so the relay neither sends nor closes while
        // the client is stopping, and the stop flag alone ends receive.
        hold = false;
        EXPECT_EQ(receiver.error(), "");
    }

    std::string error;
    const RelayClient client;
    quint16 closedPort = 0;
    {
        // Supplies a port number that was in use a moment ago and is closed once this block ends.
        // The probe inside the block also shows that the port answers while it is open.
        StatusPort relay;
        closedPort = relay.port();
        EXPECT_TRUE(client.probe(relay.endpoint(), &error)) << error;
    }
    struct Case {
        RelayEndpoint endpoint;
        std::string message;
    };
    // The fields are host, stream port, status port. probe connects to the status port, so
    // closedPort stands last here, while the receive check further down puts it in the middle. The
    // .invalid domain is reserved and does not resolve.
    const std::vector<Case> cases{
        {{"127.0.0.1", 1, closedPort}, "could not connect to relay 127.0.0.1:" + std::to_string(closedPort)},
        {{"no-such-relay-host.invalid", 1, 2}, "could not resolve relay host no-such-relay-host.invalid"},
        {{"", 1, 2}, "relay host is empty"},
    };
    for (const Case& c : cases) {
        // Cleared so that a message left by the previous case cannot satisfy the comparison.
        error.clear();
        EXPECT_FALSE(client.probe(c.endpoint, &error));
        EXPECT_EQ(error, c.message);
    }
    // The stream port closed: receive throws the connection text.
    Receiver receiver({"127.0.0.1", closedPort, 1});
    ASSERT_TRUE(receiver.waitEnded());
    EXPECT_EQ(receiver.error(), "could not connect to relay 127.0.0.1:" + std::to_string(closedPort));
}

TEST(RelayClient, StatusLineShape)
{
    const std::string good = statusLine(7355, 7356);
    const std::string valid = good.substr(0, good.size() - 1);  // without the line feed
    const auto replaced = [&valid](const std::string& from, const std::string& to) {
        std::string out = valid;
        // Changes the first match only. If the text is not found, find gives npos and replace
        // throws, so a change in the status line's format cannot turn a case into a test of the
        // unmodified line.
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // The accepted shape is exact text, not any equivalent JSON: key order, blanks and number
    // spelling all count. "protocol 10" guards against matching only the prefix "protocol":1, and
    // the largest 64-bit value, 18446744073709551615, has the 20 digits that are still allowed.
    const struct {
        const char* name;
        std::string line;
        bool accepted;
    } cases[] = {
        {"as the server sends it", valid, true},
        {"zero values and 20-digit values", replaced("\"bytes_sent\":0", "\"bytes_sent\":18446744073709551615"), true},
        {"21 digits", replaced("\"bytes_sent\":0", "\"bytes_sent\":184467440737095516150"), false},
        {"leading zero", replaced("\"stream_port\":7355", "\"stream_port\":07355"), false},
        {"protocol 2", replaced("\"protocol\":1", "\"protocol\":2"), false},
        {"protocol 10", replaced("\"protocol\":1", "\"protocol\":10"), false},
        {"a blank", replaced(",\"bytes_sent\"", ", \"bytes_sent\""), false},
        {"a sign", replaced("\"bytes_sent\":0", "\"bytes_sent\":-0"), false},
        {"keys swapped", replaced("\"stream_port\":7355,\"status_port\":7356", "\"status_port\":7356,\"stream_port\":7355"), false},
        {"last key missing", replaced(",\"ingress_overruns\":0", ""), false},
        {"a tenth key", replaced("}", ",\"status_clients\":0}"), false},
        {"a carriage return", valid + "\r", false},
        {"empty", "", false},
        {"another service", "HTTP/1.0 400 Bad Request", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRelayStatusLine(c.line), c.accepted) << c.name;
}

TEST(RelayClient, ProbeNeedsAStatusPortThatSpeaks)
{
    RelayServer server;
    std::string error;
    // Port 0 lets the system choose, so the real numbers can be read from stats() only after start
    // has succeeded.
    ASSERT_TRUE(server.start(0, 0, &error)) << error;
    const RelayEndpoint real{"127.0.0.1", server.stats().streamPort, server.stats().statusPort};
    EXPECT_TRUE(RelayClient().probe(real, &error)) << error;
    server.stop();

    const std::string line = statusLine();
    // Each script plays a status port. The message serves as the verdict too: an empty one means
    // that probe must accept.
    const struct {
        const char* name;
        std::function<void(int)> script;
        std::string message;  // after "127.0.0.1:<port> "; empty: accepted
    } cases[] = {
        {"a line in pieces",
         [&line](int fd) {
             // One byte at a time, so probe has to collect the line over many reads before judging
             // it.
             for (char ch : line) {
                 sendAll(fd, reinterpret_cast<const uint8_t*>(&ch), 1);
                 std::this_thread::sleep_for(1ms);
             }
         },
         ""},
        {"another service", [](int fd) { sendAll(fd, reinterpret_cast<const uint8_t*>("SSH-2.0-x\r\n"), 11); },
         "is not a relay status port: it sent something other than a status line"},
        {"endless text without a line feed",
         [](int fd) {
             // All 4096 bytes come without a line feed. The expected message is the one for wrong
             // content, not the one for the 5 s wait, so probe must give up on the text itself.
             const std::vector<uint8_t> text(4096, '{');
             sendAll(fd, text);
         },
         "is not a relay status port: it sent something other than a status line"},
        {"closes at once", [](int) {}, "is not a relay status port: it closed the connection without a status line"},
        {"silent",
         [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(RelayClient::kStatusLineWaitMs + 500)); },
         "is not a relay status port: it sent no status line within 5 s"},
    };
    // The silent script sleeps 500 ms longer than the client's own wait, so the client's time
    // limit is reached before the relay closes; the reverse order would produce the message about
    // a closed connection.
    for (const auto& c : cases) {
        CraftedRelay relay([&c](int fd) {
            c.script(fd);
            std::this_thread::sleep_for(100ms);  // the client reads before the close
        });
        error.clear();
        const bool accepted = RelayClient().probe(relay.endpoint(), &error);
        EXPECT_EQ(accepted, c.message.empty()) << c.name << ": " << error;
        if (!c.message.empty()) {
            EXPECT_EQ(error, "127.0.0.1:" + std::to_string(relay.port()) + " " + c.message) << c.name;
        }
    }
}

TEST(RelayClient, SilenceIsHeardEverySecondUntilDataFlows)
{
    std::atomic<bool> resume{false};
    CraftedRelay relay([&](int fd) {
        sendAll(fd, encode({{0, 10}}));
        // Holds back the second record until the test has heard two notices. Checking quit as well
        // lets the script finish if the test gives up early.
        eventually([&] { return resume.load() || relay.quit().load(); }, 60s);
        sendAll(fd, encode({{1, 20}}));
        eventually([&] { return relay.quit().load(); }, 60s);
    });
    Receiver receiver(relay.endpoint());
    ASSERT_TRUE(eventually([&] { return receiver.silences().size() >= 2; }, 60s));
    resume = true;
    ASSERT_TRUE(eventually([&] { return receiver.tagCount() == 2; }, 60s));
    // Waited for separately, because tags and silences arrive through different callbacks and the
    // second tag may be visible before the 0 is stored. back() is valid here since at least two
    // entries were seen above.
    ASSERT_TRUE(eventually([&] { return receiver.silences().back() == 0; }, 60s));
    receiver.finish();
    EXPECT_EQ(receiver.error(), "");
    // Growing whole seconds, none before the notice threshold, then 0 once
    // the bytes came.
    const std::vector<int> heard = receiver.silences();
    // Index of the first 0, or heard.size() if there is none, which the ASSERT_LT catches. For {3,
    // 4, 0} it is 2: two notices came first, and one pair is compared for growth.
    const size_t zero = std::find(heard.begin(), heard.end(), 0) - heard.begin();
    ASSERT_GE(zero, 2u);
    ASSERT_LT(zero, heard.size());
    EXPECT_GE(heard[0], RelayClient::kSilenceNoticeAfterS);
    for (size_t i = 1; i < zero; ++i)
        EXPECT_GT(heard[i], heard[i - 1]);
}

TEST(RelayClient, AnInputSilentAcrossAWrapKeepsItsTimeBase)
{
    // Input 1 speaks at 5 s, is silent for 10.5 s of stream time while input
    // 0 ticks every 0.5 s across the wrap at about 14.3 s, then speaks again.
    // Unwrapped against its own last value, its 15.5 s would come back a
    // whole period early.
    const int64_t second = 1000000000000;
    std::vector<TimeTag> stream{{1, 5 * second}};
    for (int64_t t = 5 * second + second / 2; t <= 15 * second; t += second / 2)
        stream.push_back({0, t});
    // With a period of about 14.3 s this goes out as about 1.2 s. Measured from input 1's last
    // time, 5 s, the nearest candidate is 1.2 s, as 15.5 s is more than half a period away.
    // Measured from input 0's 15 s, it is correctly 15.5 s.
    stream.push_back({1, 15 * second + second / 2});
    stream.push_back({0, 16 * second});
    stream.push_back({1, 16 * second + 3});
    // Another period on, the same again.
    const size_t first = stream.size();
    for (size_t i = 0; i < first; ++i)
        stream.push_back({stream[i].channel, stream[i].time_ps + kPeriod});

    CraftedRelay relay([&](int fd) {
        sendAll(fd, encode(stream));
        eventually([&] { return relay.quit().load(); });
    });
    Receiver receiver(relay.endpoint());
    ASSERT_TRUE(eventually([&] { return receiver.tagCount() == stream.size(); }));
    receiver.finish();
    EXPECT_EQ(receiver.tags(), stream);
}

TEST(RelayClient, TimesNearThe64BitLimitEndTheStreamWithAnError)
{
    // Each record lies just under half a period after the previous one, the
    // largest step the stream's time base takes forward: about 1.29 million
    // records (10 MB) reach the end of the 64-bit range.
    const uint64_t step = static_cast<uint64_t>(kPeriod) / 2 - 1;
    // The quotient is the number of steps that still fit into int64_t; the 10 extra records make
    // sure that the stream goes past the limit.
    const size_t count = static_cast<size_t>(INT64_MAX / step) + 10;
    CraftedRelay relay([&](int fd) {
        std::vector<uint8_t> chunk;
        uint64_t value = 0;
        for (size_t i = 0; i < count && !relay.quit().load(); ++i) {
            // Builds the record directly: the channel cycles through 0 to 3 in bits 61 and 62,
            // with the wrapped time below. Changing the input each time also shows that all inputs
            // share one time base.
            putBigEndian(chunk, (static_cast<uint64_t>(i & 3) << 61) | value);
            value = (value + step) % static_cast<uint64_t>(kPeriod);
            // Sends 8192 records at a time; the second condition flushes the shorter remainder
            // after the last record.
            if (chunk.size() >= 65536 || i + 1 == count) {
                if (!sendAll(fd, chunk))
                    return;
                chunk.clear();
            }
        }
        eventually([&] { return relay.quit().load(); });
    });
    Receiver receiver(relay.endpoint());
    ASSERT_TRUE(receiver.waitEnded());
    EXPECT_EQ(receiver.error(), "relay stream times left the 64-bit range of picoseconds");
    const std::vector<TimeTag> tags = receiver.tags();
    // Leaves room for tags that were read but not delivered when the error came; 20000 records are
    // 160000 bytes. It also guarantees that front() below has an element.
    ASSERT_GT(tags.size(), count - 20000);
    EXPECT_EQ(tags.front().time_ps, 0);
    // Collected into one flag, so a wrong time base gives a single failure instead of more than a
    // million.
    bool increasing = true;
    for (size_t i = 1; i < tags.size(); ++i)
        increasing = increasing && tags[i].time_ps - tags[i - 1].time_ps == static_cast<int64_t>(step);
    EXPECT_TRUE(increasing);
}

namespace {
// A handler has to be installed for the signal to interrupt a call: the default action of SIGUSR1
// ends the process, and an ignored signal interrupts nothing.
void noOp(int) {}
}  // namespace

TEST(RelayClient, SignalsWhileReceivingDoNotEndTheCapture)
{
    struct sigaction action {};
    // The flags stay zero from the initialisation, so a blocking call hit by the signal can fail
    // with EINTR, which receive must treat as a reason to try again.
    action.sa_handler = noOp;  // deliberately without SA_RESTART
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const std::vector<TimeTag> stream = randomStream(4000, 3);
    const std::vector<uint8_t> bytes = encode(stream);
    std::atomic<bool> sent{false};
    CraftedRelay relay([&](int fd) {
        // Small pieces with pauses, so the receiver mostly waits.
        for (size_t at = 0; at < bytes.size(); at += 800) {
            sendAll(fd, bytes.data() + at, std::min<size_t>(800, bytes.size() - at));
            std::this_thread::sleep_for(2ms);
        }
        sent = true;
        eventually([&] { return relay.quit().load(); });
    });
    Receiver receiver(relay.endpoint());
    // pthread_kill aims at the receiving thread; a signal to the whole process could land on
    // another one. The thread is not joined until finish(), so its handle stays valid throughout.
    while (!sent.load() && !receiver.ended()) {
        ::pthread_kill(receiver.nativeHandle(), SIGUSR1);
        std::this_thread::sleep_for(200us);
    }
    ASSERT_TRUE(eventually([&] { return receiver.tagCount() >= stream.size() || receiver.ended(); }));
    for (int i = 0; i < 100 && !receiver.ended(); ++i) {  // signals in the idle wait as well
        ::pthread_kill(receiver.nativeHandle(), SIGUSR1);
        std::this_thread::sleep_for(1ms);
    }
    // The join comes before the old SIGUSR1 action is restored, so no signal still on its way to
    // the receiver can meet the default action and end the process.
    receiver.finish();
    EXPECT_EQ(receiver.error(), "");
    EXPECT_EQ(receiver.tags(), stream);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(RelayClient, WorksWithDescriptorsAbove1024)
{
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit raised = saved;
    // A process may raise its soft limit up to the hard one without privileges. 2048 leaves space
    // for the 1100 duplicates and the sockets opened after them.
    raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, 2048);
    ::setrlimit(RLIMIT_NOFILE, &raised);
    std::vector<int> ballast;
    for (int i = 0; i < 1100; ++i) {
        // dup returns the lowest free number, so 1100 duplicates fill every gap below 1024 and the
        // sockets made afterwards get higher numbers. That is beyond what an fd_set for select can
        // hold, while poll has no such bound.
        const int fd = ::dup(0);
        if (fd < 0)
            break;
        ballast.push_back(fd);
    }
    ASSERT_EQ(ballast.size(), 1100u) << "descriptor limit too low for this test";

    const std::vector<TimeTag> stream = randomStream(500, 5);
    CraftedRelay relay([&](int fd) {
        sendAll(fd, encode(stream));
        eventually([&] { return relay.quit().load(); });
    });
    std::string error;
    const StatusPort status;
    // Covers the status connection; the block below does the same for the stream connection, both
    // while the ballast is still held.
    EXPECT_TRUE(RelayClient().probe(status.endpoint(), &error)) << error;
    {
        Receiver receiver(relay.endpoint());
        EXPECT_TRUE(eventually([&] { return receiver.tagCount() == stream.size() || receiver.ended(); }));
        receiver.finish();
        EXPECT_EQ(receiver.error(), "");
        EXPECT_EQ(receiver.tags(), stream);
    }
    for (int fd : ballast)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

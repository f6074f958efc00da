// Blocking and data streams with a time limit: a call that has waited that long returns with
// isTimedOut(), the stream usable, and no byte is lost, doubled or misaligned: a string cut by a
// time-out is the next readString()'s, a write that timed out is sent whole by the next call.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataStream.h"
#include "ostrel/io/LengthFormat.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned long limitMs = 50;

std::string frame(const std::string& value) {
    unsigned char length[lengthFormat::maxBytes];
    unsigned n = lengthFormat::encode(value.size(), length);
    return std::string(reinterpret_cast<const char*>(length), n) + value;
}

// A data stream over the server end of a raw pipe pair; the test drives the client end.
struct Peer {
    Peer()
        : stream(std::make_unique<EventFactory>(), &waiter, pipes.takeServer(), 4096, 4096),
          data(stream) {
        data.setTimeLimit(limitMs);
    }
    void send(const std::string& bytes) {
        EXPECT_TRUE(writeAll(pipes.client, bytes.data(), bytes.size())) << GetLastError();
    }
    std::string receive(std::size_t size) {
        std::string b(size, '\0');
        EXPECT_TRUE(readAll(pipes.client, &b[0], size)) << GetLastError();
        return b;
    }
    PipePair pipes;
    Waiter waiter;
    BufferedStream stream;
    DataStream data;
};

TEST(TimeLimit, AReadWithNothingToReadTimesOutNeverEarly) {
    Peer peer;
    const Clock::time_point start = Clock::now();
    unsigned char byte = 0;
    EXPECT_FALSE(peer.data.read(&byte, 1));
    EXPECT_TRUE(peer.data.isTimedOut());
    EXPECT_FALSE(peer.data.failed());
    EXPECT_FALSE(peer.data.isInterrupted());
    EXPECT_GE(millisecondsSince(start), static_cast<long long>(limitMs));
    peer.send("b");
    EXPECT_TRUE(peer.data.read(&byte, 1));
    EXPECT_EQ('b', byte);
    EXPECT_FALSE(peer.data.isTimedOut());
}

TEST(TimeLimit, AStringCutByATimeOutIsTheNextReadStrings) {
    Peer peer;
    // Less than the pipe holds, so that the sends here never wait for the reader.
    const std::string value = pattern(3000, 4);
    const std::string bytes = frame(value) + frame("after");
    peer.send(bytes.substr(0, 2000));
    EXPECT_EQ("", peer.data.readString());
    EXPECT_TRUE(peer.data.isTimedOut());
    EXPECT_FALSE(peer.data.failed());
    peer.send(bytes.substr(2000));
    EXPECT_TRUE(sameBytes(peer.data.readString(), value));
    EXPECT_EQ("after", peer.data.readString());
    EXPECT_TRUE(peer.data.isUsable());
}

TEST(TimeLimit, ALengthCutByATimeOutIsResumedToo) {
    Peer peer;
    unsigned char length[lengthFormat::maxBytes];
    const unsigned n = lengthFormat::encode(300000, length);
    peer.send(std::string(reinterpret_cast<const char*>(length), 1));
    peer.data.readLength(); // the value of the bytes read before the time-out
    EXPECT_TRUE(peer.data.isTimedOut());
    peer.send(std::string(reinterpret_cast<const char*>(length) + 1, n - 1));
    EXPECT_EQ(300000u, peer.data.readLength());
}

TEST(TimeLimit, AWriteThatTimedOutIsSentWholeByTheNextCall) {
    Peer peer;
    const std::string big = pattern(200000, 6);
    // Nobody reads: the pipe's buffers fill and the write times out part of the way through.
    EXPECT_FALSE(peer.data.writeString(big));
    EXPECT_TRUE(peer.data.isTimedOut());
    EXPECT_FALSE(peer.data.failed());
    std::string got;
    std::thread reader([&] { got = peer.receive(frame(big).size() + frame("next").size()); });
    peer.data.setTimeLimit(0);
    EXPECT_TRUE(peer.data.writeString("next"));
    EXPECT_TRUE(peer.data.flush());
    reader.join();
    EXPECT_TRUE(sameBytes(got, frame(big) + frame("next")));
}

} // namespace

// The blocking stream and the data stream over real pipes: one end is the stream under test, the
// other a raw handle (or a second thread or process) that the test drives.
#include "ostrel/io/DataStream.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Bytes.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// A data stream over the server end of a raw pipe pair; the test drives the client end itself.
struct RawPeerStream {
    // A size of 0 asks for a stream without that buffer, and withWaiter false hands the stream a
    // null Waiter although the member still exists; the precondition test uses both.
    explicit RawPeerStream(unsigned long long readSize = 4096, unsigned long long writeSize = 4096,
                           bool withWaiter = true)
        : stream(std::make_unique<EventFactory>(), withWaiter ? &waiter : nullptr,
                 pipes.takeServer(), readSize, writeSize),
          data(stream) {}

    // Tests mostly call this on the thread that reads the stream afterwards, so the whole payload
    // has to fit in the pipe: nothing drains it before this returns. A failed write is recorded
    // but does not stop the test.
    void send(const Bytes& b) {
        EXPECT_TRUE(writeAll(pipes.client, b.data(), b.size()))
            << "peer write failed: " << GetLastError();
    }
    // Takes exactly size bytes and leaves anything more in the pipe, which is why callers can
    // follow it with available() to show that no surplus was sent.
    Bytes receive(size_t size) {
        Bytes b(size, '\0');
        EXPECT_TRUE(readAll(pipes.client, b.data(), size))
            << "peer read of " << size << " bytes failed: " << GetLastError();
        return b;
    }
    // Bytes the peer could read now, without reading them.
    DWORD available() {
        // With no buffer to copy into, PeekNamedPipe still reports the total waiting. The count
        // stays 0 if the call fails, so the failure is recorded on its own rather than passing for
        // an empty pipe.
        DWORD count = 0;
        EXPECT_TRUE(PeekNamedPipe(pipes.client, nullptr, 0, nullptr, &count, nullptr))
            << "PeekNamedPipe failed: " << GetLastError();
        return count;
    }
    // The client handle leaves the pair here, so send(), receive() and available() have no end to
    // work on afterwards.
    void closePeer() { CloseHandle(pipes.takeClient()); }

    // The order of these members matters. The stream is built from the waiter's address and the
    // pair's server end, and data refers to stream; destruction runs backwards, so data goes first
    // and the waiter outlives the stream that points to it.
    PipePair pipes;
    Waiter waiter;
    BufferedStream stream;
    DataStream data;
};

// Text for failure messages: the error code, then the flags that are set, for example "error 109,
// end of stream".
std::string state(const BlockingStream& s) {
    return "error " + std::to_string(s.getErrorCode()) +
           (s.isInterrupted() ? ", interrupted" : "") +
           (s.isEndOfStream() ? ", end of stream" : "");
}

// A pipe reports its peer's close as ERROR_BROKEN_PIPE; a socket as a read of no bytes.
bool endedByPeer(const BlockingStream& s) {
    // An interrupted stream is ruled out first, so that an interrupt cannot pass for the peer's
    // close.
    return !s.isInterrupted() && (s.isEndOfStream() || s.getErrorCode() == ERROR_BROKEN_PIPE);
}

// The states a case may expect its stream to be left in; has() maps each one to a check.
enum class Outcome { Usable, InvalidData, PeerClosed };

::testing::AssertionResult has(const BlockingStream& s, Outcome outcome) {
    // The conditions differ in strictness: PeerClosed accepts either way a close can show, while
    // InvalidData wants that exact code and no interrupt. Returning an AssertionResult lets a
    // failed check print the state it found.
    bool ok = outcome == Outcome::Usable ? s.isUsable()
              : outcome == Outcome::InvalidData
                  ? s.getErrorCode() == ERROR_INVALID_DATA && !s.isInterrupted()
                  : endedByPeer(s);
    if (ok)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "stream state: " << state(s);
}

} // namespace

// Destroys a stream while the system still holds an overlapped read on its buffer, then has the
// peer write, to show that the teardown ended the read and closed the handle.
TEST(BlockingStreamInFlight, TeardownAfterAnInterruptedFill) {
    auto p = std::make_unique<RawPeerStream>();
    WorkerThread worker;
    interruptAFill(worker, p->data);
    // The interrupt may have come before the fill started its read: leave one pending, started
    // by the worker, which stays alive so that the system does not cancel it.
    bool pending = false;
    // A false result alone would not tell a pending read from a failed one, so the checks after it
    // also require the operation to be in flight and the stream to be without an error.
    worker.run("a read left pending", [&] { pending = !p->stream.getReadingBuffer()->read(); });
    ASSERT_TRUE(pending);
    ASSERT_TRUE(p->stream.getReadingBuffer()->getOverlapped()->isInFlight());
    ASSERT_FALSE(p->stream.failed()) << p->stream.getErrorCode();
    // The stream goes with its read pending; the peer's bytes must then land nowhere: the end
    // they are written to is closed (the heap-checked run also sees any write into freed memory).
    HANDLE peer = p->pipes.takeClient();
    // The client end was taken out beforehand because the pair is destroyed with p. The worker
    // that started the read is still alive at this point, so it is the stream's teardown, not the
    // end of a thread, that has to deal with the pending read.
    p.reset();
    Bytes late = pattern(64);
    EXPECT_FALSE(writeAll(peer, late.data(), late.size()))
        << "the stream's end took bytes after the stream was destroyed";
    CloseHandle(peer);
}

// Bytes sent before the close are still delivered; after the first read that comes up short, each
// further operation that needs the peer must fail.
TEST(BlockingStream, PeerCloseEndsTheStream) {
    RawPeerStream p;
    p.send("abc");
    p.closePeer();
    char got[4] = {};
    Watchdog deadline(10, "reads ending at the peer's close");
    ASSERT_TRUE(p.data.read(got, 2)) << state(p.data);
    EXPECT_EQ(Bytes(got, 2), "ab");
    // One byte is there, the second never comes.
    EXPECT_FALSE(p.data.read(got, 2));
    EXPECT_TRUE(has(p.data, Outcome::PeerClosed));
    EXPECT_FALSE(p.data.fill());
    EXPECT_FALSE(p.data.skip(1));
    EXPECT_FALSE(p.data.read(got, 1));
    // A read of no bytes needs nothing from the peer, so it succeeds even on an ended stream.
    EXPECT_TRUE(p.data.read(got, 0));
    // Writing still buffers while there is room; only sending fails.
    EXPECT_TRUE(p.data.write("z", 1));
    EXPECT_FALSE(p.data.flush());
    EXPECT_TRUE(has(p.data, Outcome::PeerClosed));
}

// The three parts are bytes 0 to 999, 1000 to 1999 (skipped) and 2000 to 2999. The skip starts in
// the middle of a 16-byte block, as 1000 = 62 * 16 + 8, and ends on a block boundary, as 2000 =
// 125 * 16.
TEST(BlockingStream, ReadAndSkipLargerThanTheReadingBuffer) {
    RawPeerStream p(16, 16);
    const Bytes sent = pattern(3000);
    p.send(sent);
    Bytes first(1000, '\0'), last(1000, '\0');
    Watchdog deadline(10, "3000 bytes read through a 16-byte buffer");
    ASSERT_TRUE(p.data.read(first.data(), first.size())) << state(p.data);
    ASSERT_TRUE(p.data.skip(1000)) << state(p.data);
    ASSERT_TRUE(p.data.read(last.data(), last.size())) << state(p.data);
    EXPECT_EQ(first, sent.substr(0, 1000));
    EXPECT_EQ(last, sent.substr(2000));
    EXPECT_TRUE(p.data.isUsable()) << state(p.data);
}

TEST(BlockingStream, WriteOfExactlyTheFreeSpaceSendsNothing) {
    RawPeerStream p(16, 64);
    const Bytes sent = pattern(65);
    Watchdog deadline(10, "writes into a 64-byte buffer");
    ASSERT_TRUE(p.data.write(sent.data(), 10));
    // 10 + 54 = 64 fills the buffer to its last byte. This is the edge where a check that flushed
    // on "full" instead of "does not fit" would send too early.
    ASSERT_TRUE(p.data.write(sent.data() + 10, 54)) << state(p.data);
    EXPECT_EQ(p.available(), 0u) << "a write that fits sent bytes";
    // One byte more overflows the full buffer: the 64 bytes go first, the new one stays.
    ASSERT_TRUE(p.data.write(sent.data() + 64, 1)) << state(p.data);
    EXPECT_EQ(p.available(), 64u);
    ASSERT_TRUE(p.data.flush()) << state(p.data);
    EXPECT_EQ(p.available(), 65u);
    EXPECT_EQ(p.receive(65), sent);
}

// Interrupts a flush whose transfer is already with the system, adds bytes behind it, then
// resumes. The peer must see the first 20000 bytes once, followed by the 5000 new ones.
TEST(BlockingStream, BytesWrittenWhileAFlushIsPendingAreKept) {
    RawPeerStream p(16, 32768);
    WorkerThread worker;
    // More than the pipe holds, so the flush's transfer stays pending until the peer reads.
    const Bytes first = pattern(20000, 1), second = pattern(5000, 2);
    ASSERT_TRUE(p.data.write(first.data(), first.size()));
    // Starts as true so that the false expected later can have come only from the interrupted
    // flush.
    bool flushed = true;
    worker.start([&] { flushed = p.data.flush(); });
    {
        Watchdog deadline(10, "the flush's transfer reaching the pipe");
        // Bytes visible at the peer prove that the transfer has started. Interrupting earlier
        // could stop the flush before it issued any write, and the case under test would not
        // arise.
        while (p.available() == 0)
            Sleep(1);
    }
    EXPECT_TRUE(p.data.interrupt());
    worker.finish("the interrupted flush returning");
    EXPECT_FALSE(flushed);
    EXPECT_TRUE(p.data.isInterrupted()) << state(p.data);

    bool wrote = false;
    worker.run("a write while the transfer is pending", [&] {
        // 20000 + 5000 = 25000 bytes fit in the 32768-byte buffer, so this write can succeed by
        // buffering alone, even though the stream is still interrupted. The interrupt is cleared
        // only after it.
        wrote = p.data.write(second.data(), second.size());
        p.data.clearInterrupt();
    });
    EXPECT_TRUE(wrote);
    Bytes received;
    // The peer must read on a thread of its own while the worker flushes: the pipe cannot hold all
    // the bytes, so the flush completes only if someone drains it. The received bytes are looked
    // at after the join.
    std::thread drain([&] { received = p.receive(first.size() + second.size()); });
    worker.start([&] { flushed = p.data.flush(); });
    worker.finish("the flush after clearInterrupt and the peer's drain", 20);
    {
        Watchdog deadline(10, "the peer receiving all 25000 bytes");
        drain.join();
    }
    EXPECT_TRUE(flushed) << state(p.data);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 25000-byte strings.
    EXPECT_TRUE(received == first + second) << "the peer got the bytes out of order or incomplete";
    EXPECT_EQ(p.available(), 0u);
}

// Each row leaves out one thing, the Waiter, the reading buffer or the writing buffer, and runs an
// operation that needs it. The call must fail at once with the error code instead of waiting or
// touching the absent part.
TEST(BlockingStream, MissingWaiterOrBufferFailsWithInvalidParameter) {
    struct Row {
        const char* what;
        bool withWaiter;
        unsigned long long readSize, writeSize;
        // Returns whether the call succeeded. Reads that return a value are adapted so that their
        // failure value, a length of 0 or an empty string, counts as false.
        std::function<bool(DataStream&)> operation;
    };
    char byte = 0;
    const Row rows[] = {
        {"fill without a Waiter", false, 16, 16, [](DataStream& d) { return d.fill(); }},
        {"flush without a Waiter", false, 16, 16, [](DataStream& d) { return d.flush(); }},
        {"readLength without a Waiter", false, 16, 16,
         [](DataStream& d) { return d.readLength() != 0; }},
        {"read without a reading buffer", true, 0, 16,
         [&](DataStream& d) { return d.read(&byte, 1); }},
        {"skip without a reading buffer", true, 0, 16, [](DataStream& d) { return d.skip(1); }},
        {"fill without a reading buffer", true, 0, 16, [](DataStream& d) { return d.fill(); }},
        {"readString without a reading buffer", true, 0, 16,
         [](DataStream& d) { return !d.readString().empty(); }},
        {"write without a writing buffer", true, 16, 0,
         [&](DataStream& d) { return d.write(&byte, 1); }},
        {"flush without a writing buffer", true, 16, 0, [](DataStream& d) { return d.flush(); }},
        {"writeLength without a writing buffer", true, 16, 0,
         [](DataStream& d) { return d.writeLength(300); }},
    };
    Watchdog deadline(10, "the precondition checks");
    for (const Row& row : rows) {
        // A new stream for each row, since an error left by one row would otherwise satisfy the
        // check of the next.
        RawPeerStream p(row.readSize, row.writeSize, row.withWaiter);
        EXPECT_FALSE(row.operation(p.data)) << row.what;
        EXPECT_EQ(p.data.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_PARAMETER))
            << row.what;
    }
}

// A length travels in groups of 7 bits, lowest first, with the high bit set on each byte but the
// last. For example 300 = 2 * 128 + 44 gives 44 | 0x80 = 0xAC, then 0x02. The rows sit on both
// sides of the points where a byte is added; nine bytes carry 63 bits, so bit 63 needs a tenth
// byte holding just 1.
TEST(DataStream, LengthsTravelInTheirShortestEncoding) {
    const struct {
        unsigned long long value;
        Bytes wire;
    } rows[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7F})},
        {128, bytes({0x80, 0x01})},
        {300, bytes({0xAC, 0x02})},
        {16383, bytes({0xFF, 0x7F})},
        {16384, bytes({0x80, 0x80, 0x01})},
        {1ull << 63, repeat(0x80, 9) + bytes({0x01})},
        {~0ull, repeat(0xFF, 9) + bytes({0x01})},
    };
    RawPeerStream p;
    Watchdog deadline(10, "the lengths' round trips");
    for (const auto& row : rows) {
        SCOPED_TRACE("value " + std::to_string(row.value));
        ASSERT_TRUE(p.data.writeLength(row.value) && p.data.flush()) << state(p.data);
        EXPECT_EQ(p.receive(row.wire.size()), row.wire);
        EXPECT_EQ(p.available(), 0u) << "more bytes than the encoding";
        // The Z marks where the encoding ends. A read that took too few bytes would leave one of
        // them to be read in place of the Z; one that took too many would swallow it and leave
        // readUInt8() waiting until the deadline.
        p.send(row.wire + "Z");
        EXPECT_EQ(p.data.readLength(), row.value);
        EXPECT_EQ(p.data.readUInt8(), 'Z') << "the read did not end with the encoding";
        ASSERT_TRUE(p.data.isUsable()) << state(p.data);
    }
}

// Checks the two directions separately against fixed bytes. A round trip alone would also pass if
// writing and reading shared the same mistake, such as a swapped byte order.
TEST(DataStream, EachValueWritesItsExactEncodingAndReadsItBack) {
    struct Row {
        const char* what;
        std::function<bool(DataStream&)> write;
        Bytes wire;
        std::function<bool(DataStream&)> readsBack;
    };
    // The values are picked so that order and sign show in the bytes: 0x1234 must travel as 34 12,
    // the 16-bit -2 as FE FF, and 1.5f, whose bits are 0x3FC00000, as 00 00 C0 3F. The string with
    // a zero byte is built with an explicit length of 4, because construction from the literal
    // alone would stop after "hi".
    const Row rows[] = {
        {"uint8", [](DataStream& d) { return d.writeUInt8(0xAB); }, bytes({0xAB}),
         [](DataStream& d) { return d.readUInt8() == 0xAB; }},
        {"uint16", [](DataStream& d) { return d.writeUInt16(0x1234); }, bytes({0x34, 0x12}),
         [](DataStream& d) { return d.readUInt16() == 0x1234; }},
        {"uint32", [](DataStream& d) { return d.writeUInt32(0x89ABCDEF); },
         bytes({0xEF, 0xCD, 0xAB, 0x89}),
         [](DataStream& d) { return d.readUInt32() == 0x89ABCDEF; }},
        {"uint64", [](DataStream& d) { return d.writeUInt64(0x0102030405060708ull); },
         bytes({8, 7, 6, 5, 4, 3, 2, 1}),
         [](DataStream& d) { return d.readUInt64() == 0x0102030405060708ull; }},
        {"int8", [](DataStream& d) { return d.writeInt8(-2); }, bytes({0xFE}),
         [](DataStream& d) { return d.readInt8() == -2; }},
        {"int16", [](DataStream& d) { return d.writeInt16(-2); }, bytes({0xFE, 0xFF}),
         [](DataStream& d) { return d.readInt16() == -2; }},
        {"int32", [](DataStream& d) { return d.writeInt32(INT32_MIN); }, bytes({0, 0, 0, 0x80}),
         [](DataStream& d) { return d.readInt32() == INT32_MIN; }},
        {"int64", [](DataStream& d) { return d.writeInt64(-1); }, repeat(0xFF, 8),
         [](DataStream& d) { return d.readInt64() == -1; }},
        {"float", [](DataStream& d) { return d.writeFloat(1.5f); }, bytes({0, 0, 0xC0, 0x3F}),
         [](DataStream& d) { return d.readFloat() == 1.5f; }},
        {"double", [](DataStream& d) { return d.writeDouble(-2.0); },
         bytes({0, 0, 0, 0, 0, 0, 0, 0xC0}), [](DataStream& d) { return d.readDouble() == -2.0; }},
        {"bool true", [](DataStream& d) { return d.writeBool(true); }, bytes({1}),
         [](DataStream& d) { return d.readBool(); }},
        {"bool false", [](DataStream& d) { return d.writeBool(false); }, bytes({0}),
         [](DataStream& d) { return !d.readBool(); }},
        {"string with a zero byte", [](DataStream& d) { return d.writeString(Bytes("hi\0x", 4)); },
         bytes({4, 'h', 'i', 0, 'x'}),
         [](DataStream& d) { return d.readString() == Bytes("hi\0x", 4); }},
        {"empty string", [](DataStream& d) { return d.writeString(""); }, bytes({0}),
         [](DataStream& d) { return d.readString().empty(); }},
    };
    // All rows share this stream, so a byte left over or a sticky error would spoil the rows after
    // it; hence the usability check that ends each round stops the test.
    RawPeerStream p;
    Watchdog deadline(10, "the values' round trips");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(row.write(p.data) && p.data.flush()) << state(p.data);
        EXPECT_EQ(p.receive(row.wire.size()), row.wire);
        EXPECT_EQ(p.available(), 0u) << "more bytes than the encoding";
        p.send(row.wire + "Z");
        EXPECT_TRUE(row.readsBack(p.data));
        EXPECT_EQ(p.data.readUInt8(), 'Z') << "the read did not end with the encoding";
        ASSERT_TRUE(p.data.isUsable()) << state(p.data);
    }
}

// A row's reads function tells whether the values came out as expected, and its outcome is the
// state the stream must be in afterwards. Both matter, since a failed read can return a value that
// a good stream could also deliver.
TEST(DataStream, MalformedAndCutInputReadAsDocumentedAndLeaveTheStatedOutcome) {
    struct Row {
        const char* what;
        Bytes input;
        // Rows that close the peer test input that is cut short. In the others the peer stays
        // open, so a read that wanted more bytes than were sent would hang until the deadline
        // instead of failing.
        bool peerCloses;
        std::function<bool(DataStream&)> reads;
        Outcome outcome;
    };
    // Builds a check that the length decodes to value and that the very next byte is the Z, so the
    // decoder consumed exactly the encoding. The value is captured by copy because the returned
    // function outlives this call.
    auto lengthThenZ = [](unsigned long long value) {
        return [value](DataStream& d) { return d.readLength() == value && d.readUInt8() == 'Z'; };
    };
    // Overlong encodings are accepted: 81 80 80 00 adds only zero groups to 1. Nine bytes fill
    // bits 0 to 62, so just bit 0 of a tenth has a place: 7F sets bit 63, while 7E has that bit
    // clear and adds nothing. A tenth byte that still has its high bit set announces an eleventh,
    // which is invalid. A length cut by the close returns the bits gathered so far, 1 for a lone
    // 81, so the stream's state must be checked before using it.
    const Row rows[] = {
        {"80 00 reads as 0", bytes({0x80, 0x00, 'Z'}), false, lengthThenZ(0), Outcome::Usable},
        {"ten bytes of an overlong 0", repeat(0x80, 9) + bytes({0x00, 'Z'}), false, lengthThenZ(0),
         Outcome::Usable},
        {"81 80 80 00 reads as 1", bytes({0x81, 0x80, 0x80, 0x00, 'Z'}), false, lengthThenZ(1),
         Outcome::Usable},
        {"of a tenth byte only bit 0 counts", repeat(0xFF, 9) + bytes({0x7F, 'Z'}), false,
         lengthThenZ(~0ull), Outcome::Usable},
        {"a tenth byte 7E adds nothing", repeat(0x80, 9) + bytes({0x7E, 'Z'}), false,
         lengthThenZ(0), Outcome::Usable},
        {"an eleven-byte length", repeat(0xFF, 10) + bytes({0x01}), false,
         [](DataStream& d) {
             // What the refused length returns is left open; the row is decided by its outcome
             // alone.
             d.readLength();
             return true;
         },
         Outcome::InvalidData},
        {"an eleven-byte run of 80", repeat(0x80, 10) + bytes({0x00}), false,
         [](DataStream& d) {
             d.readLength();
             return true;
         },
         Outcome::InvalidData},
        {"no byte before the close: length 0", Bytes(), true,
         [](DataStream& d) { return d.readLength() == 0; }, Outcome::PeerClosed},
        {"81 then the close: length 1", bytes({0x81}), true,
         [](DataStream& d) { return d.readLength() == 1; }, Outcome::PeerClosed},
        {"bool byte 2", bytes({2}), false, [](DataStream& d) { return !d.readBool(); },
         Outcome::InvalidData},
        {"bool byte FF", bytes({0xFF}), false, [](DataStream& d) { return !d.readBool(); },
         Outcome::InvalidData},
        {"three bytes of a uint32", bytes({1, 2, 3}), true,
         [](DataStream& d) { return d.readUInt32() == 0; }, Outcome::PeerClosed},
        {"a string cut by the close", bytes({10}) + "0123", true,
         [](DataStream& d) { return d.readString().empty(); }, Outcome::PeerClosed},
        {"a string cut by the close, into a buffer", bytes({10}) + "0123", true,
         [](DataStream& d) {
             // Ten bytes are announced and four arrive. The caller must get a count of 0 and an
             // empty string, not the partial "0123".
             char buffer[20];
             return d.readString(buffer, sizeof buffer) == 0 && buffer[0] == 0;
         },
         Outcome::PeerClosed},
        {"a string into a buffer after a failure", bytes({2, 3}) + "abc", false,
         [](DataStream& d) {
             // Filling the buffer beforehand shows that the zero at its start was stored by the
             // call, even though the stream had already failed at the bool byte 2 and the string
             // itself stays unread.
             char buffer[8] = "xxxxxxx";
             return !d.readBool() && d.readString(buffer, sizeof buffer) == 0 && buffer[0] == 0;
         },
         Outcome::InvalidData},
        {"nothing is delivered after a failure", bytes({2, 'Z'}), false,
         [](DataStream& d) { return !d.readBool() && d.readUInt8() == 0; }, Outcome::InvalidData},
        {"an empty string", bytes({0, 'Z'}), false,
         [](DataStream& d) { return d.readString().empty() && d.readUInt8() == 'Z'; },
         Outcome::Usable},
        {"an empty string into a buffer", bytes({0, 'Z'}), false,
         [](DataStream& d) {
             char buffer[4] = "xxx";
             return d.readString(buffer, sizeof buffer) == 0 && buffer[0] == 0 &&
                    d.readUInt8() == 'Z';
         },
         Outcome::Usable},
    };
    Watchdog deadline(10, "the malformed and cut inputs' reads");
    for (const Row& row : rows) {
        RawPeerStream p;
        // The input is written, and the peer closed where the row asks for it, before the first
        // read. Bytes already in a pipe stay readable after the writer closes, so the reads see
        // the data first and the close after it.
        p.send(row.input);
        if (row.peerCloses)
            p.closePeer();
        EXPECT_TRUE(row.reads(p.data)) << row.what;
        EXPECT_TRUE(has(p.data, row.outcome)) << row.what;
    }
}

// The call returns the full length of 10 whatever the buffer's size, which is how a caller can
// detect truncation, and the part that did not fit is still consumed.
TEST(DataStream, ReadStringIntoABufferTruncatesAndStaysAligned) {
    const Bytes text = "0123456789";
    // The sizes cover no room at all, room for the terminator only, truncation to 4 and to 9
    // bytes, an exact fit at 11 and room to spare at 16.
    const unsigned long long sizes[] = {0, 1, 5, 10, 11, 16};
    Watchdog deadline(10, "the strings read into buffers");
    for (unsigned long long size : sizes) {
        SCOPED_TRACE("buffer size " + std::to_string(size));
        RawPeerStream p;
        p.send(varint(text.size()) + text + "Z");
        // Eight extra marker bytes follow the size given to the call, so a store past the end is
        // noticed instead of landing outside the vector.
        std::vector<char> buffer(size + 8, '#');
        EXPECT_EQ(p.data.readString(buffer.data(), size), text.size());
        // Size 0 is handled apart because size - 1 would wrap around to the largest unsigned
        // value. With size 5, kept is 4: buffer[4] must be the terminator and the markers must be
        // intact from buffer[5] on.
        size_t kept = size == 0 ? 0 : std::min<size_t>(text.size(), size - 1);
        EXPECT_EQ(Bytes(buffer.data(), kept), text.substr(0, kept));
        EXPECT_TRUE(size == 0 || buffer[kept] == 0) << "no terminator after the bytes kept";
        size_t untouched = size == 0 ? 0 : kept + 1;
        EXPECT_TRUE(std::all_of(buffer.begin() + untouched, buffer.end(), [](char c) {
            return c == '#';
        })) << "bytes stored past the terminator";
        EXPECT_EQ(p.data.readUInt8(), 'Z') << "the rest of the string was not skipped";
        EXPECT_TRUE(p.data.isUsable()) << state(p.data);
    }
}

TEST(DataStream, ReadStringRefusesALengthAboveTheMaximumBeforeReadingIt) {
    const struct {
        unsigned long long maximum, announced;
        bool accepted;
    } rows[] = {
        {16ull << 20, (16ull << 20) + 1, false},
        {16ull << 20, ~0ull, false},
        {2, 3, false},
        {3, 3, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("maximum " + std::to_string(row.maximum) + ", announced " +
                     std::to_string(row.announced));
        RawPeerStream p;
        // Pins the default, 16 * 1048576 = 16777216 bytes, on which the first two rows depend.
        EXPECT_EQ(p.data.getMaxStringLength(), 16ull << 20);
        p.data.setMaxStringLength(row.maximum);
        // The peer stays open: a reader waiting for the announced bytes would block for good.
        p.send(varint(row.announced) + "abc");
        Watchdog deadline(10, "readString refusing an overlong length without waiting for it");
        Bytes got = p.data.readString();
        EXPECT_EQ(got, row.accepted ? "abc" : "");
        EXPECT_TRUE(has(p.data, row.accepted ? Outcome::Usable : Outcome::InvalidData));
    }
}

// Both announced lengths are below the row's maximum, so the length check lets them through and
// the failure has to come from the close after 100 bytes.
TEST(DataStream, ReadStringAllocatesOnlyForBytesThatArrive) {
    const struct {
        unsigned long long maximum, announced;
    } rows[] = {
        {16ull << 20, 10ull << 20},
        // No process could allocate 2^61 bytes up front: only a string that grows with its
        // bytes gets through to the end of the stream without an exception.
        {1ull << 62, 1ull << 61},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("announced " + std::to_string(row.announced));
        RawPeerStream p;
        p.data.setMaxStringLength(row.maximum);
        p.send(varint(row.announced) + pattern(100));
        p.closePeer();
        Watchdog deadline(10, "readString failing at the end of the stream");
        // A value the call cannot return here, so that the empty string checked below is known to
        // come from readString().
        Bytes got = "unset";
        EXPECT_NO_THROW(got = p.data.readString());
        EXPECT_EQ(got, "");
        EXPECT_TRUE(has(p.data, Outcome::PeerClosed));
    }
}

namespace {

// One item of the wire format and the read that takes it.
struct Item {
    // Kinds must stay last, because randomItem() draws a kind modulo it. The switches in encode(),
    // perform() and randomItem() end in a default that takes 8-byte values, so a kind added
    // without cases of its own would silently be handled as one.
    enum Kind { Length, String, StringInto, UInt8, UInt16, UInt32, UInt64, Bool, Double, Kinds };
    Kind kind = Length;
    unsigned long long value = 0; // a length or a fixed-size value (of a double, its bits)
    Bytes text;                   // a string
    unsigned long long size = 0;  // the caller's buffer size of StringInto
};

// String and StringInto have the same bytes on the wire; they differ only in the call that reads
// them. A double needs no case of its own because value already holds its bits.
Bytes encode(const Item& item) {
    switch (item.kind) {
    case Item::Length:
        return varint(item.value);
    case Item::String:
    case Item::StringInto:
        return varint(item.text.size()) + item.text;
    case Item::UInt8:
    case Item::Bool:
        return littleEndian(item.value, 1);
    case Item::UInt16:
        return littleEndian(item.value, 2);
    case Item::UInt32:
        return littleEndian(item.value, 4);
    default:
        return littleEndian(item.value, 8);
    }
}

// What one read delivered: a number (a length, a value, readString(buffer)'s count) and bytes.
struct Delivered {
    // The default state, number 0 and no bytes, stands for "nothing delivered", and the checks on
    // failed streams compare against it.
    unsigned long long number = 0;
    Bytes text;
    bool operator==(const Delivered& o) const { return number == o.number && text == o.text; }
};

std::ostream& operator<<(std::ostream& out, const Delivered& d) {
    // Prints the size of the text instead of its contents, which are random binary bytes.
    return out << "{number " << d.number << ", " << d.text.size() << " bytes}";
}

// What a good stream must deliver for the item. For a StringInto of 40 bytes read into a buffer of
// 10, that is the number 40 and the first 9 bytes; with size 0 it is the number alone.
Delivered expected(const Item& item) {
    Delivered d;
    if (item.kind == Item::String) {
        d.text = item.text;
    } else if (item.kind == Item::StringInto) {
        d.number = item.text.size();
        if (item.size > 0)
            d.text = item.text.substr(0, std::min<size_t>(item.text.size(), item.size - 1));
    } else {
        d.number = item.value;
    }
    return d;
}

// Makes the read of item's kind. A caller's buffer is checked for its terminator and for bytes
// stored past it; what is wrong is added to problems.
Delivered perform(DataStream& d, const Item& item, std::string& problems) {
    Delivered r;
    switch (item.kind) {
    case Item::Length:
        r.number = d.readLength();
        break;
    case Item::String:
        r.text = d.readString();
        break;
    case Item::StringInto: {
        std::vector<char> buffer(item.size + 8, '#');
        r.number = d.readString(buffer.data(), item.size);
        // Derived from the count the call returned, so a failed read, which returns 0, must still
        // have put a terminator at the start of the buffer.
        size_t kept = item.size == 0 ? 0 : std::min<unsigned long long>(r.number, item.size - 1);
        if (item.size > 0 && buffer[kept] != 0)
            problems += "no terminator at " + std::to_string(kept) + "; ";
        r.text.assign(buffer.data(), kept);
        // A failed read may leave consumed bytes behind the terminator, never past the size.
        size_t untouched = item.size == 0 ? 0 : r.number > 0 ? kept + 1 : item.size;
        // With size 10, a count of 3 means the markers must be intact from index 4. A count of 0
        // could be a failed read, so only the bytes from index 10 on are checked then.
        if (!std::all_of(buffer.begin() + untouched, buffer.end(), [](char c) { return c == '#'; }))
            problems += "bytes stored past the string; ";
        break;
    }
    case Item::UInt8:
        r.number = d.readUInt8();
        break;
    case Item::UInt16:
        r.number = d.readUInt16();
        break;
    case Item::UInt32:
        r.number = d.readUInt32();
        break;
    case Item::UInt64:
        r.number = d.readUInt64();
        break;
    case Item::Bool:
        r.number = d.readBool();
        break;
    default: {
        double x = d.readDouble();
        // Keeps the bits, the form that encode() writes and expected() returns. It also makes the
        // check on failed reads exact: the bits must all be zero, so -0.0 would not do.
        std::memcpy(&r.number, &x, sizeof x);
        break;
    }
    }
    return r;
}

Bytes randomBytes(std::mt19937_64& rng, size_t size) {
    Bytes b(size, '\0');
    for (char& c : b)
        c = static_cast<char>(rng() & 0xFF);
    return b;
}

// Draws from the generator in a fixed order, so a seed determines the item. Adding or moving a
// draw changes every later item of a seeded case.
Item randomItem(std::mt19937_64& rng) {
    Item item;
    item.kind = static_cast<Item::Kind>(rng() % Item::Kinds);
    unsigned long long r = rng();
    switch (item.kind) {
    case Item::Length:
        // The random shift spreads the lengths over all encoded sizes. Unshifted 64-bit values
        // would nearly all take nine or ten bytes.
        item.value = r >> (rng() % 64);
        break;
    case Item::String:
    case Item::StringInto:
        // Strings have 0 to 40 bytes and buffers 0 to 44, so a StringInto may truncate, fit
        // exactly or have room left. A plain String gets a size too, but its read ignores it.
        item.text = randomBytes(rng, r % 41);
        item.size = rng() % 45;
        break;
    case Item::UInt8:
        item.value = r & 0xFF;
        break;
    case Item::UInt16:
        item.value = r & 0xFFFF;
        break;
    case Item::UInt32:
        item.value = r & 0xFFFFFFFF;
        break;
    case Item::UInt64:
        item.value = r;
        break;
    case Item::Bool:
        item.value = r & 1;
        break;
    default: {
        // Converting from an integer keeps the double finite, whereas random bits could form a
        // NaN.
        double x = static_cast<double>(static_cast<long long>(r)) / 1024.0;
        std::memcpy(&item.value, &x, sizeof x);
        break;
    }
    }
    return item;
}

// Random bytes, or the encoding of good items spoilt: bytes changed, runs of continuation bytes
// or a huge length put in, or a stream made only of the bytes that matter to the format.
Bytes hostile(std::mt19937_64& rng, Bytes wire) {
    // The wire parameter is a copy, so the caller's encoding stays as it was. An empty result is
    // possible from the first and last kinds, and the peer then closes without sending a byte.
    switch (rng() % 5) {
    case 0:
        return randomBytes(rng, rng() % 200);
    case 1: {
        for (unsigned long long n = 1 + rng() % 4; n > 0; --n) {
            // Needs a non-empty wire, or the modulo would divide by zero. The caller builds at
            // least one item, and each item encodes to at least one byte.
            size_t at = rng() % wire.size();
            wire[at] = static_cast<char>(rng() & 0xFF);
        }
        return wire;
    }
    case 2: {
        // Between 5 and 34 bytes with the high bit set. Ten of them in a row read as a length are
        // refused; a shorter remainder merges with the bytes that follow.
        Bytes run = randomBytes(rng, 5 + rng() % 30);
        for (char& c : run)
            c = static_cast<char>(c | 0x80);
        return wire.insert(rng() % (wire.size() + 1), run);
    }
    case 3: {
        unsigned long long low = rng();
        // The shift binds before the or, so one bit from 20 to 63 is forced on and the length is
        // at least 2^20, far more than the bytes that follow it.
        Bytes huge = varint(low | 1ull << (20 + rng() % 44));
        return wire.insert(rng() % (wire.size() + 1), huge);
    }
    default: {
        static const char alphabet[] = {0x00, 0x01, 0x02, 0x7F, '\x80', '\xFF'};
        Bytes b(rng() % 100, '\0');
        // The alphabet is a list of characters rather than a string literal, so its sizeof is
        // exactly 6, with no terminator to be drawn.
        for (char& c : b)
            c = alphabet[rng() % sizeof alphabet];
        return b;
    }
    }
}

} // namespace

// Seeded cases, each a fresh pipe whose peer writes its bytes and closes, read through a random
// reading-buffer size so that items cross fills anywhere. Good streams must read back exactly,
// cut ones up to the cut; hostile ones must fail cleanly: no crash and no exception, a failure
// that is ERROR_INVALID_DATA or the peer's close, and after it nothing more delivered.
TEST(DataStream, HostileInputFailsCleanly) {
    enum class Mode { Good, Cut, Hostile };
    Watchdog deadline(50, "the hostile-input cases finishing");
    for (unsigned c = 0; c < 400; ++c) {
        // Each case has its own seed, so the case number in the trace is enough to reproduce a
        // failure without the cases before it.
        std::mt19937_64 rng(c + 1);
        std::vector<Item> items(1 + rng() % 12);
        Bytes wire;
        std::vector<size_t> ends;
        for (Item& item : items) {
            item = randomItem(rng);
            wire += encode(item);
            // Records the offset just past the item; later this tells which items lie wholly
            // before the cut.
            ends.push_back(wire.size());
        }
        // Of every four cases one is good, one cut and two hostile, which makes 100, 100 and 200.
        Mode mode = c % 4 == 0 ? Mode::Good : c % 4 == 1 ? Mode::Cut : Mode::Hostile;
        // A cut lies between 0 and size - 1, so at least one byte is missing. In the other modes
        // cut is the full size, which makes each item of a good stream count as whole.
        size_t cut = mode == Mode::Cut ? rng() % wire.size() : wire.size();
        Bytes input = mode == Mode::Hostile ? hostile(rng, wire) : wire.substr(0, cut);
        unsigned long long readSize = 1 + rng() % 64;
        SCOPED_TRACE("case " + std::to_string(c) + ": " + std::to_string(input.size()) +
                     " bytes, reading buffer " + std::to_string(readSize));

        RawPeerStream p(readSize, 16);
        DataStream& d = p.data;
        if (mode == Mode::Hostile && rng() % 3 == 0)
            d.setMaxStringLength(rng() % 64);
        // Everything is sent before the first read, which works because the input is small: 12
        // items of at most 41 bytes make 492, and hostile() adds at most 34 more.
        p.send(input);
        p.closePeer();

        std::string problems;
        for (size_t i = 0;; ++i) {
            // Each successful read consumes at least one byte, so at most input.size() reads can
            // succeed and the one with that index must fail. This bounds a loop that has no other
            // limit.
            ASSERT_LE(i, input.size()) << "the stream stayed usable after every byte was read";
            // Once the planned items are used up, random ones follow, so a good stream is also
            // read until it meets the peer's close.
            Item item = i < items.size() ? items[i] : randomItem(rng);
            Delivered got = perform(d, item, problems);
            ASSERT_TRUE(problems.empty()) << problems;
            ASSERT_FALSE(d.isInterrupted());
            // With item ends at 3 and 8 and a cut at 5, item 0 is whole and must read back
            // exactly, while item 1 must fail. Nothing can be predicted about a hostile stream's
            // items, so none of them counts as whole.
            bool whole = mode != Mode::Hostile && i < items.size() && ends[i] <= cut;
            if (whole) {
                EXPECT_EQ(got, expected(item)) << "item " << i;
                ASSERT_TRUE(d.isUsable()) << "item " << i << ": " << state(d);
                continue;
            }
            if (d.isUsable()) {
                // In the good and cut modes an item that is not whole has bytes missing, so a
                // stream still usable after reading it would have made up data.
                ASSERT_TRUE(mode == Mode::Hostile) << "item " << i << " read past the input";
                continue;
            }
            // Invalid data is an acceptable end for hostile input only; a good or cut stream can
            // end in no other way than the peer's close.
            bool invalid = mode == Mode::Hostile && d.getErrorCode() == ERROR_INVALID_DATA;
            EXPECT_TRUE(invalid || endedByPeer(d)) << state(d);
            // A failed readLength keeps what it had gathered; every other read delivers nothing.
            EXPECT_TRUE(item.kind == Item::Length || got == Delivered{})
                << "item " << i << " delivered " << got;
            break;
        }
        unsigned long code = d.getErrorCode();
        for (int k = 0; k < 3; ++k) {
            // Here a length must be 0 as well: the stream had failed before the call, so there are
            // no bytes for it to gather. The error code must remain that of the first failure.
            EXPECT_EQ(perform(d, randomItem(rng), problems), Delivered{})
                << "a failed stream delivered";
            EXPECT_EQ(d.getErrorCode(), code);
        }
        EXPECT_TRUE(problems.empty()) << problems;
        // Stops at the first failing case, whose trace holds the seed's number, instead of piling
        // up reports from those after it.
        if (::testing::Test::HasFailure())
            return;
    }
}

namespace {

// The records of the exchange tests: one per string size, sizes around the 4096-byte buffers
// and one far beyond them.
const size_t kSizes[] = {0, 1, 127, 128, 4095, 4096, 4097, 100000};

// Sends the records and checks each reply of the peer: the string reversed, the values changed.
void exchange(DataStream& d) {
    // The number of records goes first. The fatal assertions in this function return from it
    // alone, so the calling test continues and can still close the stream and wait for the peer.
    ASSERT_TRUE(d.writeUInt32(static_cast<std::uint32_t>(std::size(kSizes))));
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        Bytes text = pattern(kSizes[i], static_cast<unsigned>(i + 1));
        // The values depend on i, so a reply that belongs to another record is noticed. From
        // record 1 on, v needs more than 32 bits.
        auto k = static_cast<std::uint32_t>(0x01020304u * (i + 1));
        double x = -1.25 * static_cast<double>(i + 1);
        bool b = i % 2 == 0;
        auto v = static_cast<std::int64_t>(-0x1000000001ll * static_cast<long long>(i));
        float f = 0.5f * static_cast<float>(i);
        // The flush is needed because the end of the record would otherwise stay in the writing
        // buffer while both sides wait. Nothing is read here until the whole record is out, so the
        // peer has to keep taking in a long string rather than block on its reply.
        ASSERT_TRUE(d.writeString(text) && d.writeUInt32(k) && d.writeDouble(x) && d.writeBool(b) &&
                    d.writeInt64(v) && d.writeFloat(f) && d.flush())
            << state(d);
        std::reverse(text.begin(), text.end());
        EXPECT_TRUE(d.readString() == text) << "the reversed string of " << kSizes[i] << " bytes";
        EXPECT_EQ(d.readUInt32(), ~k);
        // Exact comparison is sound here: doubling x, and adding 1 to a small multiple of 0.5,
        // lose no bits in binary floating point.
        EXPECT_EQ(d.readDouble(), 2 * x);
        EXPECT_EQ(d.readBool(), !b);
        EXPECT_EQ(d.readInt64(), -v);
        EXPECT_EQ(d.readFloat(), f + 1);
        ASSERT_TRUE(d.isUsable()) << state(d);
    }
}

// The peer's side of exchange(), as tests/helpers/data_peer.cpp runs it in another process.
std::string echo(DataStream& d) {
    echoRecords(d);
    // Returns the problem as text, empty if there is none, so that a caller running this on
    // another thread can check it after the join.
    return d.isUsable() ? "" : "the echoing peer's stream: " + state(d);
}

} // namespace

TEST(DataStream, RecordsOfEverySizeRoundTripThroughAPeerThread) {
    PipePair pipes;
    HANDLE peerEnd = pipes.takeClient();
    // Replaced when the peer's function returns from echo(). It is written on the peer's thread
    // and read here after the join, so it needs no lock.
    std::string peerResult = "the peer did not run";
    Watchdog deadline(30, "the exchange between two threads");
    std::thread peer([&] {
        Waiter waiter;
        BufferedStream stream(std::make_unique<EventFactory>(), &waiter, peerEnd, 4096, 4096);
        DataStream d(stream);
        peerResult = echo(d);
    });
    {
        Waiter waiter;
        BufferedStream stream(std::make_unique<EventFactory>(), &waiter, pipes.takeServer(), 4096,
                              4096);
        DataStream d(stream);
        // If the exchange breaks off early, control still reaches the end of this scope, so the
        // join below does not wait for a peer that expects more records.
        exchange(d);
        // Leaving this scope closes our end, which ends a peer still waiting for a record.
    }
    peer.join();
    EXPECT_EQ(peerResult, "");
}

TEST(DataStream, RecordsOfEverySizeRoundTripThroughAPeerProcess) {
    Waiter waiter;
    std::string name = uniquePipeName();
    LocalServerSocket server(name.c_str(), &waiter);
    // No client exists yet, so the accept cannot complete at once; the next check tells this
    // pending state from a failure. It comes before the helper starts, so that the pipe is there
    // for it to connect to.
    ASSERT_FALSE(server.acceptor.accept());
    ASSERT_FALSE(server.failed()) << server.getErrorCode();

    HelperProcess peer("data_peer.exe", name);
    ASSERT_TRUE(peer.started()) << peer.getProblem();
    {
        Watchdog deadline(30, "the exchange with data_peer.exe", peer.getHandle());
        std::unique_ptr<BufferedStream> stream = takeAccepted(server);
        ASSERT_TRUE(stream) << "data_peer.exe did not connect";
        // Declared after the stream it refers to, so it is destroyed first. Both are gone before
        // the exit code is awaited, which lets a helper still waiting for a record see the close
        // and end.
        DataStream d(*stream);
        exchange(d);
    }
    EXPECT_EQ(peer.exitCode(2 * waitLimitMs), 0)
        << "data_peer.exe exit code (-1: it did not end in time, 2: connect failed, 3: stream "
           "failed)";
}

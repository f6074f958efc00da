// BufferedStream and its buffers over the raw ends of one pipe: pending reads, a peer that has
// gone away (its close during a pending transfer is in TransportTest), reads of 0 bytes, streams
// without buffers, failed event creation, writes that go pending or come back short, and teardown
// with transfers in flight.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// Each call makes a new factory, because the stream takes ownership of the one it is given.
std::unique_ptr<EventFactory> kernelEvents() {
    return std::make_unique<EventFactory>();
}

// Bytes waiting to be read at a pipe end.
DWORD available(HANDLE pipe) {
    // n starts at 0 because the result of the peek is not checked.
    DWORD n = 0;
    PeekNamedPipe(pipe, nullptr, 0, nullptr, &n, nullptr);
    return n;
}

// Puts the bytes behind those already held and does not touch the earlier ones, so it may be
// called while a write of them is pending. Nothing checks the space left: the caller must stay
// within the writing size given to the stream.
void append(WritingBuffer& buffer, const std::string& bytes) {
    std::memcpy(buffer.getData() + buffer.getLength(), bytes.data(), bytes.size());
    buffer.setLength(buffer.getLength() + bytes.size());
}

// Copies by length, since the buffer need not end in a 0 byte. The bytes stay held until the
// caller sets the length back to 0.
std::string held(const ReadingBuffer& buffer) {
    return std::string(buffer.getData(), buffer.getLength());
}

// Calls write() again after every wait until everything has been sent.
::testing::AssertionResult flush(Waiter* waiter, BufferedStream& stream) {
    // write() returns false both for a failure and for a pending write, so failed() is asked
    // first; waiting after a failure would only hide the error behind a time-out.
    while (!stream.getWritingBuffer()->write()) {
        if (stream.failed())
            return ::testing::AssertionFailure() << "write failed with " << stream.getErrorCode();
        // With no Waiter there is nothing to wait on, so there a single write() call has to send
        // everything and false counts as an error.
        if (waiter == nullptr || !waiter->wait(waitLimitMs))
            return ::testing::AssertionFailure() << "a pending write did not complete in time";
    }
    return ::testing::AssertionSuccess();
}

// Reads everything the stream sends, on a thread of its own, from the raw peer end.
class PeerReader {
public:
    // The thread starts in the constructor and reads exactly size bytes. A larger size than the
    // stream sends would leave it waiting for the rest.
    PeerReader(HANDLE pipe, size_t size)
        : bytes(size, '\0'), thread([this, pipe] { ok = readAll(pipe, &bytes[0], bytes.size()); }) {
    }
    // The bytes once all have arrived.
    const std::string& join() {
        // ok and bytes belong to the thread until this join, so they are read only after it. Call
        // it once, and before the object is destroyed, since destroying a std::thread that was not
        // joined ends the program.
        thread.join();
        EXPECT_TRUE(ok) << "the peer could not read all " << bytes.size() << " bytes";
        return bytes;
    }

private:
    // The order of these members matters: they are initialised as declared, so bytes and ok must
    // stand before thread, which uses both as soon as it starts.
    std::string bytes;
    bool ok = false;
    std::thread thread;
};

// A message-mode pipe, where a message of 0 bytes reaches the reader as a read of 0 bytes.
struct MessagePipe {
    // The server end must match its stream: overlapped for a stream with a Waiter, synchronous for
    // one without. The client end is overlapped in both cases.
    explicit MessagePipe(bool overlappedServer) {
        std::string path = "\\\\.\\pipe\\" + uniquePipeName();
        server = CreateNamedPipeA(
            path.c_str(), PIPE_ACCESS_DUPLEX | (overlappedServer ? FILE_FLAG_OVERLAPPED : 0),
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, nullptr);
        EXPECT_NE(server, INVALID_HANDLE_VALUE) << "CreateNamedPipeA failed: " << GetLastError();
        client = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_NE(client, INVALID_HANDLE_VALUE) << "CreateFileA failed: " << GetLastError();
    }
    // Closes the client end alone. The server end is handed to a BufferedStream, which closes it.
    ~MessagePipe() { CloseHandle(client); }
    // The client handle is overlapped, so even this write needs a record with an event. Waiting
    // for the result here keeps the record on the stack valid for as long as the system may use
    // it.
    bool writeEmptyMessage() {
        OVERLAPPED record{};
        record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        BOOL ok = WriteFile(client, "", 0, nullptr, &record);
        // A write that finished at once and one that is pending are both settled here. After
        // another error no transfer is under way and the event would never be signalled, so the
        // wait is skipped.
        if (ok || GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(client, &record, &n, TRUE);
        CloseHandle(record.hEvent);
        return ok != FALSE;
    }
    HANDLE server;
    HANDLE client;
};

// Hands the system at most `limit` bytes per write, as a socket may take fewer than offered.
class ShortWriteStream : public BufferedStream {
public:
    // A reading size of 0 leaves out the reading buffer. The 16384 bytes for writing hold the
    // 12345 that the test appends in one go.
    ShortWriteStream(Waiter* waiter, HANDLE handle, unsigned long limit)
        : BufferedStream(kernelEvents(), waiter, handle, 0, 16384), limit(limit) {}

protected:
    // The caller learns of the shorter transfer through sent, or through the record if it goes
    // pending. With a limit of 1000, 12345 bytes take at least 13 calls.
    bool startWrite(const void* buffer, unsigned long size, void* record,
                    unsigned long* sent) override {
        return BufferedStream::startWrite(buffer, std::min(size, limit), record, sent);
    }

private:
    unsigned long limit;
};

} // namespace

TEST(ReadingBuffer, PendingReadIsParkedOnceHoweverOftenPolled) {
    Waiter waiter;
    PipePair pipe;
    BufferedStream stream(kernelEvents(), &waiter, pipe.takeServer(), 4096, 4096);
    ReadingBuffer& buffer = *stream.getReadingBuffer();
    // The first call starts the read and parks its event; the nine after it must find it still
    // pending. Parking again on each call would raise the count above 1.
    for (int i = 0; i < 10; ++i) {
        ASSERT_FALSE(buffer.read());
        ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
        ASSERT_EQ(waiter.getNumEvents(), 1u);
        ASSERT_EQ(buffer.getLength(), 0u);
    }
    ASSERT_TRUE(writeAll(pipe.client, "hello", 5));
    ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the pending read did not complete";
    // The wait only reports the signal. It is this call that collects the result, takes the event
    // out of the Waiter and makes the bytes visible.
    ASSERT_TRUE(buffer.read());
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    EXPECT_EQ(held(buffer), "hello");

    // While bytes are held, read() starts nothing: later bytes stay in the pipe.
    ASSERT_TRUE(writeAll(pipe.client, "world", 5));
    EXPECT_TRUE(buffer.read());
    EXPECT_EQ(held(buffer), "hello");
    EXPECT_EQ(available(stream.getHandle()), 5u);
    // Length 0 is how the caller says it has used the bytes, and it lets the next read() go to the
    // system again.
    buffer.setLength(0);
    ASSERT_TRUE(buffer.read()) << "bytes already in the pipe come at once";
    EXPECT_EQ(held(buffer), "world");
}

// A buffer's array comes with its first use: a stream that has moved nothing holds none, a
// parked read holds the reading one only, and the bytes go through either way.
TEST(StreamBuffers, ArraysAreAllocatedByTheirFirstUse) {
    Waiter waiter;
    PipePair pipe;
    BufferedStream stream(kernelEvents(), &waiter, pipe.takeServer(), 4096, 4096);
    ReadingBuffer& in = *stream.getReadingBuffer();
    WritingBuffer& out = *stream.getWritingBuffer();
    EXPECT_FALSE(in.isAllocated());
    EXPECT_FALSE(out.isAllocated());
    EXPECT_EQ(4096u, in.getCapacity());
    ASSERT_FALSE(in.read());
    ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
    EXPECT_TRUE(in.isAllocated());
    EXPECT_FALSE(out.isAllocated()) << "a read allocates no writing array";
    std::memcpy(out.getData(), "ping", 4);
    out.setLength(4);
    EXPECT_TRUE(out.isAllocated());
    const bool sentAtOnce = out.write();
    ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
    char got[4] = {};
    ASSERT_TRUE(readAll(pipe.client, got, 4));
    EXPECT_EQ(0, std::memcmp(got, "ping", 4));
    ASSERT_TRUE(writeAll(pipe.client, "pong", 4));
    // The loop collects what the waits report: the write, if it went pending, and the read.
    for (bool sent = sentAtOnce; !(sent && in.read());) {
        ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the write or the parked read did not complete";
        sent = sent || out.write();
    }
    EXPECT_EQ(held(in), "pong");
}

TEST(BufferedStream, TransferStartedAfterThePeerClosedFailsAndTheStreamComesApart) {
    struct Case {
        bool withWaiter;
        bool reading;
        unsigned long error;
    };
    // The error depends on the direction alone: a read from a pipe whose peer has closed gives
    // ERROR_BROKEN_PIPE, a write gives ERROR_NO_DATA, with or without a Waiter.
    for (Case c : {Case{true, true, ERROR_BROKEN_PIPE}, Case{true, false, ERROR_NO_DATA},
                   Case{false, true, ERROR_BROKEN_PIPE}, Case{false, false, ERROR_NO_DATA}}) {
        SCOPED_TRACE(std::string(c.withWaiter ? "with" : "without") + " a Waiter, " +
                     (c.reading ? "read" : "write"));
        Waiter waiter;
        PipePair pipe(c.withWaiter);
        CloseHandle(pipe.takeClient());
        // A transfer refused at its start never completes. If the stream still took it for one in
        // flight, its destructor would wait for ever, and the watchdog would end the test.
        Watchdog dog(10, "a stream whose transfer failed at its start to be destroyed");
        {
            BufferedStream stream(kernelEvents(), c.withWaiter ? &waiter : nullptr,
                                  pipe.takeServer(), 64, 64);
            if (c.reading) {
                EXPECT_FALSE(stream.getReadingBuffer()->read());
            } else {
                append(*stream.getWritingBuffer(), "x");
                EXPECT_FALSE(stream.getWritingBuffer()->write());
            }
            EXPECT_EQ(stream.getErrorCode(), c.error);
            EXPECT_EQ(waiter.getNumEvents(), 0u);
        }
    }
}

// The return value of read() says that a read is done; the length cannot, as it is 0 here both
// before and after.
TEST(ReadingBuffer, ReadOfZeroBytesReturnsTrueWithNothingHeld) {
    for (bool withWaiter : {true, false}) {
        SCOPED_TRACE(withWaiter ? "with a Waiter" : "without a Waiter");
        Waiter waiter;
        MessagePipe pipe(withWaiter);
        BufferedStream stream(kernelEvents(), withWaiter ? &waiter : nullptr, pipe.server, 64, 64);
        ReadingBuffer& buffer = *stream.getReadingBuffer();
        auto readWithin = [&] {
            // Without a Waiter read() blocks until a message is there, so false can only be a
            // failure. With one, false may mean pending, and the loop waits and asks again.
            while (!buffer.read())
                if (stream.failed() || !withWaiter || !waiter.wait(waitLimitMs))
                    return false;
            return true;
        };
        // Only a stream with a Waiter can be asked before the message is sent; the synchronous
        // read would block this thread, which is also the one that sends.
        if (withWaiter) {
            ASSERT_FALSE(buffer.read());
            ASSERT_EQ(waiter.getNumEvents(), 1u);
        }
        ASSERT_TRUE(pipe.writeEmptyMessage()) << GetLastError();
        ASSERT_TRUE(readWithin()) << "the empty message did not arrive: " << stream.getErrorCode();
        EXPECT_EQ(buffer.getLength(), 0u);
        EXPECT_EQ(waiter.getNumEvents(), 0u);

        // A read of 0 bytes is not the end of the stream: the next read() starts a new transfer
        // and gets the 3 bytes.
        ASSERT_TRUE(writeAll(pipe.client, "abc", 3));
        ASSERT_TRUE(readWithin()) << "the next message did not arrive: " << stream.getErrorCode();
        EXPECT_EQ(held(buffer), "abc");
    }
}

TEST(BufferedStream, WithoutBuffersReadsAndWritesCallerMemory) {
    for (bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped ? "on the caller's Overlapped" : "synchronously");
        Waiter waiter;
        PipePair pipe(overlapped);
        BufferedStream stream(kernelEvents(), overlapped ? &waiter : nullptr, pipe.takeServer(), 0,
                              0);
        EXPECT_EQ(stream.getReadingBuffer(), nullptr);
        EXPECT_EQ(stream.getWritingBuffer(), nullptr);
        // Declared after the stream it refers to, so it is destroyed first.
        std::unique_ptr<Overlapped> record(overlapped ? new Overlapped(&stream) : nullptr);

        ASSERT_TRUE(stream.write("ping", 4, record.get())) << stream.getErrorCode();
        char sent[4];
        ASSERT_TRUE(readAll(pipe.client, sent, 4));
        EXPECT_EQ(std::string(sent, 4), "ping");

        char got[16] = {};
        if (overlapped) {
            // The -1 alone does not show that the read is pending, hence the check of failed()
            // after it. got and the record must stay alive until the read has completed.
            ASSERT_EQ(stream.read(got, sizeof got, record.get()), -1) << "nothing to read yet";
            ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
            ASSERT_TRUE(writeAll(pipe.client, "pong", 4));
            // The record was never added to the Waiter, so the test waits on its event directly
            // and then fetches the byte count itself.
            ASSERT_EQ(WaitForSingleObject(record->getHandle(), waitLimitMs), WAIT_OBJECT_0)
                << "the pending read did not complete";
            unsigned long n = 0;
            ASSERT_TRUE(record->getResult(n, stream.getHandle())) << stream.getErrorCode();
            EXPECT_EQ(n, 4u);
        } else {
            // Here the bytes must be sent first, because the synchronous read would block on an
            // empty pipe.
            ASSERT_TRUE(writeAll(pipe.client, "pong", 4));
            ASSERT_EQ(stream.read(got, sizeof got, nullptr), 4);
        }
        EXPECT_EQ(std::string(got, 4), "pong");
    }
}

TEST(BufferedStream, FailedEventCreationLeavesTheStreamFailedWithBothBuffers) {
    // The reading buffer is made first: with one event to spare, only the writing buffer lacks it.
    struct Case {
        // How many events the factory creates before it starts to fail.
        int successes;
        bool readingHasEvent;
    };
    for (Case c : {Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.successes);
        Waiter waiter;
        PipePair pipe;
        BufferedStream stream(
            std::make_unique<FailingEventFactory>(ERROR_NO_SYSTEM_RESOURCES, c.successes), &waiter,
            pipe.takeServer(), 64, 64);
        EXPECT_EQ(stream.getErrorCode(), static_cast<unsigned long>(ERROR_NO_SYSTEM_RESOURCES));
        ReadingBuffer* in = stream.getReadingBuffer();
        WritingBuffer* out = stream.getWritingBuffer();
        // Both buffers exist even after the failure, so callers may use the pointers without
        // asking failed() first.
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(in->getOverlapped()->getHandle() != nullptr, c.readingHasEvent);
        EXPECT_EQ(out->getOverlapped()->getHandle(), nullptr);

        // One byte is made ready in each direction so that a transfer started by mistake would
        // show: the "x" must still be in the pipe and the "y" must not have reached the peer.
        ASSERT_TRUE(writeAll(pipe.client, "x", 1));
        EXPECT_FALSE(in->read());
        append(*out, "y");
        EXPECT_FALSE(out->write());
        EXPECT_EQ(waiter.getNumEvents(), 0u);
        EXPECT_EQ(available(stream.getHandle()), 1u) << "a read was started";
        EXPECT_EQ(available(pipe.client), 0u) << "a write was started";
    }
}

TEST(WritingBuffer, BytesAppendedWhileAWriteIsPendingAllArriveInOrder) {
    Waiter waiter;
    PipePair pipe;
    BufferedStream stream(kernelEvents(), &waiter, pipe.takeServer(), 0, 256 * 1024);
    WritingBuffer& buffer = *stream.getWritingBuffer();
    const std::string bytes = pattern(96 * 1024);

    // Nobody reads yet, so the write stays pending. The buffer's 256 KB leave room for the other
    // 32 KB.
    append(buffer, bytes.substr(0, 64 * 1024));
    ASSERT_FALSE(buffer.write()) << "64 KB should not fit in the pipe";
    ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
    ASSERT_EQ(waiter.getNumEvents(), 1u);
    EXPECT_EQ(buffer.getLength(), 64 * 1024u) << "bytes in flight are still held";

    // These 32 KB land at offset 65536, behind the bytes the system is still sending. The write()
    // that follows must not start a second transfer beside the first.
    append(buffer, bytes.substr(64 * 1024));
    EXPECT_FALSE(buffer.write());
    EXPECT_FALSE(stream.failed()) << stream.getErrorCode();
    EXPECT_EQ(waiter.getNumEvents(), 1u);

    Watchdog dog(20, "the peer reading 96 KB");
    PeerReader peer(pipe.client, bytes.size());
    // The first write covers only the 64 KB it was started with, so flush() has to go on until the
    // 32 KB appended later are sent too.
    EXPECT_TRUE(flush(&waiter, stream));
    EXPECT_TRUE(sameBytes(peer.join(), bytes));
    EXPECT_EQ(buffer.getLength(), 0u);
    EXPECT_EQ(waiter.getNumEvents(), 0u);
}

TEST(WritingBuffer, ShortWritesKeepTheUnsentBytesAndSendThemInOrder) {
    for (bool withWaiter : {true, false}) {
        SCOPED_TRACE(withWaiter ? "with a Waiter" : "without a Waiter");
        Waiter waiter;
        PipePair pipe(withWaiter);
        ShortWriteStream stream(withWaiter ? &waiter : nullptr, pipe.takeServer(), 1000);
        const std::string bytes = pattern(12345, 7);
        append(*stream.getWritingBuffer(), bytes);

        Watchdog dog(20, "the peer reading 12345 bytes sent 1000 at a time");
        PeerReader peer(pipe.client, bytes.size());
        // Without a Waiter flush() accepts no false, so one write() call must repeat the short
        // writes until all 12345 bytes are gone.
        EXPECT_TRUE(flush(withWaiter ? &waiter : nullptr, stream));
        EXPECT_TRUE(sameBytes(peer.join(), bytes));
        EXPECT_EQ(stream.getWritingBuffer()->getLength(), 0u);
    }
}

TEST(BufferedStreamInFlight, DestroyedWithReadAndWritePending) {
    Watchdog dog(30, "destroying 50 streams with transfers in flight");
    for (int i = 0; i < 50; ++i) {
        Waiter waiter;
        PipePair pipe;
        {
            // The system may still use both buffers when this scope ends, so the destructor has to
            // end the transfers before their memory is freed.
            BufferedStream stream(kernelEvents(), &waiter, pipe.takeServer(), 4096, 65536);
            ASSERT_FALSE(stream.getReadingBuffer()->read());
            // Even rounds have a read and a write in flight, so two events are parked; odd rounds
            // have the read alone.
            if (i % 2 == 0) {
                append(*stream.getWritingBuffer(), pattern(65536, i));
                ASSERT_FALSE(stream.getWritingBuffer()->write());
            }
            ASSERT_FALSE(stream.failed()) << stream.getErrorCode();
            ASSERT_EQ(waiter.getNumEvents(), i % 2 == 0 ? 2u : 1u);
        }
        // The Waiter outlives the stream and must not keep the handles of its destroyed events.
        EXPECT_EQ(waiter.getNumEvents(), 0u);
        EXPECT_FALSE(writeAll(pipe.client, "x", 1)) << "the stream's end is still open";
    }
}

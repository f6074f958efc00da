// Resuming a data stream after an interrupt: an interrupt between items leaves the stream
// interrupted only, and the next item arrives whole after clearInterrupt(); one that lands after
// part of an item was consumed fails the stream, so no value is ever read from two items' bytes.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataStream.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Bytes.h"
#include "support/Fixtures.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// A stream whose writes can interrupt a blocking stream over it, the first time one is issued:
// the interrupt then lands exactly between two flushes of one write.
class InterruptingStream : public BufferedStream {
public:
    InterruptingStream(Waiter* waiter, HANDLE handle)
        : BufferedStream(std::make_unique<EventFactory>(), waiter, handle, 4096, 4096) {}
    BlockingStream* interruptOnWrite = nullptr;

protected:
    bool startWrite(const void* buffer, unsigned long size, void* record,
                    unsigned long* sent) override {
        if (interruptOnWrite != nullptr) {
            EXPECT_TRUE(interruptOnWrite->interrupt());
            interruptOnWrite = nullptr;
        }
        return BufferedStream::startWrite(buffer, size, record, sent);
    }
};

// A data stream over the server end of a raw pipe pair; the test drives the client end.
struct Peer {
    Peer() : stream(&waiter, pipes.takeServer()), data(stream) {}

    void send(const Bytes& b) {
        EXPECT_TRUE(writeAll(pipes.client, b.data(), b.size())) << GetLastError();
    }
    Bytes receive(size_t size) {
        Bytes b(size, '\0');
        EXPECT_TRUE(readAll(pipes.client, &b[0], size)) << GetLastError();
        return b;
    }
    PipePair pipes;
    Waiter waiter;
    InterruptingStream stream;
    DataStream data;
};

// A manual-reset event the reader thread sets once it has reached a point the test waits for.
struct Mark {
    Mark() : handle(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Mark() { CloseHandle(handle); }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    void set() { SetEvent(handle); }
    bool reached() { return WaitForSingleObject(handle, 5000) == WAIT_OBJECT_0; }
    HANDLE handle;
};

// The thread that runs the stream: it reads once (the read the test interrupts), signals, waits
// for the test's go-ahead, then runs `after`. It is the same thread throughout, since the system
// cancels a thread's pending reads when it ends.
class Reader {
public:
    Reader(std::function<void()> first, std::function<void()> after)
        : returned(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          go(CreateEventA(nullptr, TRUE, FALSE, nullptr)), thread([this, first, after] {
              first();
              SetEvent(returned);
              if (WaitForSingleObject(go, 5000) == WAIT_OBJECT_0)
                  after();
          }) {}
    ~Reader() {
        SetEvent(go);
        if (thread.joinable())
            thread.join();
        CloseHandle(returned);
        CloseHandle(go);
    }
    ::testing::AssertionResult firstReturned() {
        if (WaitForSingleObject(returned, 5000) == WAIT_OBJECT_0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the interrupted read did not return within 5 s";
    }
    void goOn() {
        SetEvent(go);
        thread.join();
    }

private:
    HANDLE returned, go;
    std::thread thread;
};

} // namespace

TEST(DataStreamResume, InterruptBetweenItemsResumesWithTheNextItemWhole) {
    Watchdog dog(20, "resuming after an interrupt between items");
    Peer p;
    p.send(bytes({0x2A, 0, 0, 0}));
    std::uint32_t before = 0, interrupted = 1, after = 0;
    std::string text;
    Mark firstItemRead;
    Reader reader(
        [&] {
            before = p.data.readUInt32();
            firstItemRead.set();
            // Waits for the next item, which does not come before the interrupt.
            interrupted = p.data.readUInt32();
        },
        [&] {
            p.data.clearInterrupt();
            after = p.data.readUInt32();
            text = p.data.readString();
        });
    ASSERT_TRUE(firstItemRead.reached()) << "the first item was not read";
    EXPECT_TRUE(p.data.interrupt());
    ASSERT_TRUE(reader.firstReturned());
    EXPECT_EQ(before, 42u);
    EXPECT_EQ(interrupted, 0u);
    EXPECT_TRUE(p.data.isInterrupted());
    EXPECT_FALSE(p.data.failed()) << "an interrupt between items failed the stream: "
                                  << p.data.getErrorCode();

    p.send(bytes({0x07, 0x01, 0, 0, 0x03, 'a', 'b', 'c'}));
    reader.goOn();
    EXPECT_EQ(after, 0x0107u);
    EXPECT_EQ(text, "abc");
    EXPECT_TRUE(p.data.isUsable()) << p.data.getErrorCode();
}

struct TornRead {
    const char* what;
    Bytes sentFirst;
    Bytes sentLater;
    std::function<void(DataStream&)> read;
};

TEST(DataStreamResume, InterruptInsideAnItemFailsTheStreamAndNoValueIsMisaligned) {
    const TornRead cases[] = {
        {"a 32-bit value after 2 of its 4 bytes", bytes({1, 2}), bytes({3, 4, 5, 6, 7, 8}),
         [](DataStream& d) { d.readUInt32(); }},
        {"a length after its first byte", bytes({0x81}), bytes({0x01, 0x05}),
         [](DataStream& d) { d.readLength(); }},
        {"a string after its length and 3 bytes", bytes({0x06, 'a', 'b', 'c'}),
         bytes({'d', 'e', 'f', 0x01, 'z'}), [](DataStream& d) { d.readString(); }},
        {"a string copied into a buffer", bytes({0x06, 'a', 'b', 'c'}),
         bytes({'d', 'e', 'f', 0x01, 'z'}),
         [](DataStream& d) {
             char buffer[4];
             d.readString(buffer, sizeof buffer);
         }},
    };
    for (const TornRead& c : cases) {
        SCOPED_TRACE(c.what);
        Watchdog dog(20, std::string("an interrupt inside ") + c.what);
        Peer p;
        p.send(c.sentFirst);
        std::uint32_t resumed = 1;
        std::string resumedText = "unread";
        Mark buffered;
        Reader reader(
            [&] {
                // The item's first bytes wait in the reading buffer before its read starts, so
                // the read consumes them before it can see the interrupt.
                if (p.data.fill())
                    buffered.set();
                c.read(p.data);
            },
            [&] {
                p.data.clearInterrupt();
                resumed = p.data.readUInt32();
                resumedText = p.data.readString();
            });
        ASSERT_TRUE(buffered.reached()) << "the item's first bytes did not arrive";
        EXPECT_TRUE(p.data.interrupt());
        ASSERT_TRUE(reader.firstReturned());
        EXPECT_TRUE(p.data.isInterrupted());
        EXPECT_EQ(p.data.getErrorCode(), static_cast<unsigned long>(ERROR_OPERATION_ABORTED));

        // The rest of the item and a next one arrive; resuming reads nothing of them.
        p.send(c.sentLater);
        reader.goOn();
        EXPECT_FALSE(p.data.isInterrupted());
        EXPECT_FALSE(p.data.isUsable());
        EXPECT_EQ(p.data.getErrorCode(), static_cast<unsigned long>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(resumed, 0u) << "a value was read from the middle of an item";
        EXPECT_EQ(resumedText, "");
    }
}

TEST(DataStreamResume, InterruptedFlushBetweenItemsResumesAndTheItemsArriveWhole) {
    Watchdog dog(20, "resuming a flush between items");
    Peer p;
    ASSERT_TRUE(p.data.writeUInt32(7));
    p.stream.interruptOnWrite = &p.data;
    ASSERT_TRUE(p.data.flush());
    // The interrupt came while the first item was sent; the second is buffered whole.
    ASSERT_TRUE(p.data.writeString("second"));
    EXPECT_FALSE(p.data.flush());
    EXPECT_TRUE(p.data.isInterrupted());
    EXPECT_FALSE(p.data.failed()) << p.data.getErrorCode();
    p.data.clearInterrupt();
    EXPECT_TRUE(p.data.flush()) << p.data.getErrorCode();
    EXPECT_EQ(p.receive(11), bytes({7, 0, 0, 0, 6, 's', 'e', 'c', 'o', 'n', 'd'}));
}

TEST(DataStreamResume, InterruptInsideAWrittenItemFailsTheStream) {
    Watchdog dog(20, "an interrupt inside a written item");
    Peer p;
    // Larger than the writing buffer: it is flushed in parts, and the interrupt lands between them.
    const std::string big = pattern(10000);
    p.stream.interruptOnWrite = &p.data;
    EXPECT_FALSE(p.data.writeString(big));
    EXPECT_TRUE(p.data.isInterrupted());
    EXPECT_EQ(p.data.getErrorCode(), static_cast<unsigned long>(ERROR_OPERATION_ABORTED));
    p.data.clearInterrupt();
    EXPECT_FALSE(p.data.writeUInt32(1) && p.data.flush()) << "the stream sent on after a torn item";
    EXPECT_FALSE(p.data.isUsable());
}

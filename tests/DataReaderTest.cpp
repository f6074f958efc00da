// The non-blocking data-stream reader and writer over real pipes: items split across arrivals in
// every way, malformed and oversized input against what DataStream does with the same bytes, and
// exchanges with DataStream in both directions.
#include "ostrel/io/DataReader.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/DataStream.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Bytes.h"
#include "support/Fixtures.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// One value of a message, with its encoding.
enum class Kind { Length, String, UInt8, UInt16, UInt32, UInt64, Int32, Double, Bool };
// For strings, number stays 0; for the other kinds, text stays empty. An item read back can
// therefore be checked against the expected one by comparing both fields, whatever the kind.
struct Item {
    Kind kind;
    unsigned long long number; // integers, bool, and the bits of a double
    Bytes text;                // strings

    // Gives the bytes the item should occupy on the wire, built without the writer under test.
    // Strings are a varint byte count followed by the bytes, so an empty string still takes one
    // byte. Fixed-size kinds are little-endian, and a bool takes one byte like a UInt8.
    Bytes encoded() const {
        switch (kind) {
        case Kind::Length:
            return varint(number);
        case Kind::String:
            return varint(text.size()) + text;
        case Kind::UInt8:
        case Kind::Bool:
            return littleEndian(number, 1);
        case Kind::UInt16:
            return littleEndian(number, 2);
        case Kind::UInt32:
        case Kind::Int32:
            return littleEndian(number, 4);
        case Kind::UInt64:
        case Kind::Double:
            return littleEndian(number, 8);
        }
        return {};
    }
};

Item length(unsigned long long v) {
    return {Kind::Length, v, {}};
}
Item string(const Bytes& s) {
    return {Kind::String, 0, s};
}
// The caller passes the value as the unsigned pattern of the kind's own width, for example
// 0xFFFFFFFE for the Int32 value -2. readItem produces the same form, so the two compare equal.
Item fixed(Kind kind, unsigned long long v) {
    return {kind, v, {}};
}
// Keeps the bit pattern instead of the value, so a double is compared bit for bit: -2.5 becomes
// 0xC004000000000000.
Item real(double v) {
    unsigned long long bits;
    std::memcpy(&bits, &v, sizeof bits);
    return {Kind::Double, bits, {}};
}

// Reads one item of the expected kind; on success stores what was read in got.
bool readItem(DataReader& r, const Item& expected, Item& got) {
    // Clears the result first, so that a "not yet" leaves no value of an earlier item in got, and
    // the field this kind doesn't use compares equal to the expected item's.
    got = {expected.kind, 0, {}};
    bool done = false;
    switch (expected.kind) {
    case Kind::Length:
        done = r.readLength(got.number);
        break;
    case Kind::String:
        done = r.readString(got.text);
        break;
    case Kind::UInt8: {
        std::uint8_t v = 0;
        done = r.readUInt8(v);
        got.number = v;
        break;
    }
    case Kind::UInt16: {
        std::uint16_t v = 0;
        done = r.readUInt16(v);
        got.number = v;
        break;
    }
    case Kind::UInt32: {
        std::uint32_t v = 0;
        done = r.readUInt32(v);
        got.number = v;
        break;
    }
    case Kind::UInt64: {
        std::uint64_t v = 0;
        done = r.readUInt64(v);
        got.number = v;
        break;
    }
    case Kind::Int32: {
        std::int32_t v = 0;
        done = r.readInt32(v);
        // The cast through uint32_t prevents sign extension: -2 becomes 0xFFFFFFFE, as in the
        // expected item, and not 0xFFFFFFFFFFFFFFFE.
        got.number = static_cast<std::uint32_t>(v);
        break;
    }
    case Kind::Double: {
        double v = 0;
        done = r.readDouble(v);
        std::memcpy(&got.number, &v, sizeof v);
        break;
    }
    case Kind::Bool: {
        bool v = false;
        done = r.readBool(v);
        got.number = v ? 1 : 0;
        break;
    }
    }
    return done;
}

// Describes the reader for failure messages: the error code, whether the stream ended, and how
// many bytes of an unfinished item it holds.
std::string state(const DataReader& r) {
    return "error " + std::to_string(r.getErrorCode()) + (r.isEndOfStream() ? ", end" : "") + ", " +
           std::to_string(r.getHeldCount()) + " bytes held";
}

// A reader and a writer over the server end of a pipe; the test drives the raw client end.
struct ReaderOverPipe {
    ReaderOverPipe()
        : stream(std::make_unique<EventFactory>(), &waiter, pipes.takeServer(), 4096, 4096),
          reader(stream), writer(stream) {}

    void send(const Bytes& b) {
        // ASSERT_TRUE returns from send() alone. The calling test goes on after a failed write,
        // although it is already marked as failed.
        ASSERT_TRUE(writeAll(pipes.client, b.data(), b.size())) << GetLastError();
    }

    // Reads the item, waiting (5 s at most per wait) while the reader says "not yet".
    ::testing::AssertionResult expect(const Item& expected) {
        Item got;
        for (int waits = 0;; ++waits) {
            // Tries to read before waiting, because the item may already be buffered from an
            // earlier arrival. A "not yet" is what leaves a transfer behind for the waiter to wait
            // on.
            if (readItem(reader, expected, got))
                break;
            // A false result means either "not yet" or a failure, and isUsable() tells them apart.
            // Without this check a malformed item would show up as a timeout instead of as the
            // reader's error.
            if (!reader.isUsable())
                return ::testing::AssertionFailure() << "reader stopped: " << state(reader);
            if (!waiter.wait(5000))
                return ::testing::AssertionFailure() << "no bytes arrived within 5 s";
        }
        if (got.number != expected.number || got.text != expected.text)
            return ::testing::AssertionFailure()
                   << "read " << got.number << " \"" << got.text.substr(0, 40) << "\" instead of "
                   << expected.number << " \"" << expected.text.substr(0, 40) << "\"";
        return ::testing::AssertionSuccess();
    }

    // The order of these members matters: stream is built from the pipe's server end and the
    // address of waiter, and reader and writer are built on stream. Members are constructed in
    // declaration order and destroyed in reverse, so each one outlives those that refer to it.
    PipePair pipes;
    Waiter waiter;
    BufferedStream stream;
    DataReader reader;
    DataWriter writer;
};

const std::vector<Item>& smallMessage() {
    // The values sit at the edges of the encoding: 300 needs two varint bytes, 16384 is the first
    // value that needs three, and ~0 needs ten. The explicit size 11 keeps the zero byte inside
    // the string. The whole message encodes to 67 bytes.
    static const std::vector<Item> items = {
        length(300),
        string("hello"),
        string(""),
        fixed(Kind::UInt16, 0xBEEF),
        length(0),
        fixed(Kind::UInt32, 0x01020304),
        length(~0ull),
        fixed(Kind::Int32, 0xFFFFFFFE),
        real(-2.5),
        string(Bytes("zero\0inside", 11)),
        fixed(Kind::Bool, 1),
        length(16384),
        fixed(Kind::UInt64, 0x1122334455667788ull),
        fixed(Kind::UInt8, 0x80),
        string("end"),
    };
    return items;
}

Bytes encode(const std::vector<Item>& items) {
    Bytes all;
    for (const Item& item : items)
        all += item.encoded();
    return all;
}

// Sends bytes from a thread of its own in two arrivals: the first at once, the second when
// released, so that arrivals larger than the pipe can hold still reach a reader on this thread.
class TwoArrivals {
public:
    // The thread captures both byte strings by value, so the temporaries passed in may go away at
    // once. The event is manual-reset: once set it stays set, so a release that comes before the
    // thread waits isn't lost, and a second one from the destructor does no harm.
    TwoArrivals(HANDLE peer, Bytes first, Bytes second)
        : released(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          thread([this, peer, first, second] {
              sent = writeAll(peer, first.data(), first.size());
              WaitForSingleObject(released, INFINITE);
              sent = sent && writeAll(peer, second.data(), second.size());
          }) {}
    ~TwoArrivals() {
        // The release has to come before the join, because the thread waits for the event without
        // a time limit. A test that returns early through a failed assertion would otherwise hang
        // here. The event is closed last, as the thread uses it until it ends.
        release();
        thread.join();
        CloseHandle(released);
    }
    TwoArrivals(const TwoArrivals&) = delete;
    TwoArrivals& operator=(const TwoArrivals&) = delete;
    void release() { SetEvent(released); }

    bool sent = false;

private:
    // The thread starts running while the constructor is still initializing members, and it uses
    // sent and released. Both must stay declared before thread so that they are ready by then.
    HANDLE released;
    std::thread thread;
};

// Sends the message in two arrivals cut at split: every item that lies wholly in the first is
// read, the one the cut goes through says "not yet" (also once every byte before the cut is
// held) without losing a byte, and after the second arrival every remaining item reads back
// unchanged.
void readAcrossOneCut(const std::vector<Item>& items, size_t split) {
    SCOPED_TRACE("cut after byte " + std::to_string(split));
    Watchdog deadline(20, "a message cut after byte " + std::to_string(split) + " being read");
    ReaderOverPipe p;
    Bytes all = encode(items);
    // Declared after p, so on any return the sending thread is joined before the pipe it writes to
    // is destroyed.
    TwoArrivals arrivals(p.pipes.client, all.substr(0, split), all.substr(split));
    size_t next = 0, start = 0;
    for (; next < items.size(); ++next) {
        size_t size = items[next].encoded().size();
        // The first item that doesn't fit before the cut ends this loop, with start at its first
        // byte. For the small message and split 4, the length 300 takes bytes 0 and 1, and "hello"
        // would end at byte 8, so the loop stops with next 1 and start 2.
        if (start + size > split)
            break;
        ASSERT_TRUE(p.expect(items[next])) << "item " << next << " before the cut";
        start += size;
    }
    // next doesn't change in here, so the loop ends at the break or at a failed assertion. When
    // the cut falls exactly between two items, split - start is 0 and one "not yet" with nothing
    // held is enough. When the cut is at the end of the message, no item is left and the loop is
    // skipped.
    while (next < items.size()) {
        Item got;
        ASSERT_FALSE(readItem(p.reader, items[next], got)) << "item " << next << " across the cut";
        ASSERT_TRUE(p.reader.isUsable()) << state(p.reader);
        // Until this count is reached, part of the first arrival may still be on its way.
        // Releasing the second arrival earlier could let both come in together, and the reader
        // would not be tested with everything before the cut held.
        if (p.reader.getHeldCount() == split - start)
            break;
        ASSERT_TRUE(p.waiter.wait(5000)) << "the first arrival did not come within 5 s";
    }
    arrivals.release();
    for (; next < items.size(); ++next)
        ASSERT_TRUE(p.expect(items[next])) << "item " << next << " after the cut";
    // Nothing may be left over, which shows that the items consumed exactly the bytes that were
    // sent.
    EXPECT_EQ(p.reader.getHeldCount(), 0u);
}

} // namespace

TEST(DataReader, EveryCutOfAMessageReadsTheSameValuesAsOneArrival) {
    const std::vector<Item>& items = smallMessage();
    size_t size = encode(items).size();
    // Both ends are included: at 0 the first arrival is empty, and at size the second one is.
    for (size_t split = 0; split <= size; ++split) {
        readAcrossOneCut(items, split);
        // A failed ASSERT inside readAcrossOneCut returns from that function alone, so the loop
        // has to check for it and stop.
        if (HasFatalFailure())
            return;
    }
}

TEST(DataReader, AMessageArrivingOneByteAtATimeReadsTheSameValues) {
    ReaderOverPipe p;
    const std::vector<Item>& items = smallMessage();
    Bytes all = encode(items);
    size_t sent = 0, end = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        size_t start = end;
        end += items[i].encoded().size();
        // Every byte but the item's last leaves it "not yet", with every byte so far held.
        for (; sent + 1 < end; ++sent) {
            p.send(all.substr(sent, 1));
            for (;;) {
                // A fresh result is used for each attempt, so the final value can't depend on
                // anything that an earlier "not yet" stored in it.
                Item got;
                ASSERT_FALSE(readItem(p.reader, items[i], got))
                    << "item " << i << " read complete after " << sent + 1 - start << " bytes";
                ASSERT_TRUE(p.reader.isUsable()) << state(p.reader);
                if (p.reader.getHeldCount() == sent + 1 - start)
                    break;
                ASSERT_TRUE(p.waiter.wait(5000)) << "byte " << sent << " did not arrive";
            }
        }
        p.send(all.substr(sent++, 1));
        ASSERT_TRUE(p.expect(items[i])) << "item " << i;
    }
}

// Strings larger than the 4096-byte reading buffer, cut inside their length, at buffer-full
// boundaries and inside their bytes.
TEST(DataReader, StringsLargerThanTheReadingBufferSurviveEveryKindOfCut) {
    Bytes large = pattern(70000, 7);
    std::vector<Item> items = {string("before"), string(large), string(pattern(5000, 3)),
                               length(1)};
    // The first item takes 7 bytes, so head is where the large string's length begins. 70000
    // encodes in three bytes, which puts the string's own bytes at head + 3 and its end at head +
    // 70003.
    size_t head = Item(string("before")).encoded().size();
    // head + 1 and head + 2 cut inside the large string's length, and head + 3 right after it.
    // head + 70003 lies between the two strings, head + 70004 inside the two-byte length of the
    // second, and head + 70006 one byte into its text. head + 75005 leaves just the final length
    // for the second arrival.
    std::vector<size_t> cuts = {
        0,           head + 1,    head + 2,     head + 3,     head + 100,   head + 4095,
        head + 4096, head + 4097, head + 69999, head + 70003, head + 70004, head + 70006,
        head + 75005};
    for (size_t cut : cuts) {
        readAcrossOneCut(items, cut);
        if (HasFatalFailure())
            return;
    }
}

namespace {

enum class Op { Length, String, Bool };

// The outcome of one read, in a form that both DataStream and DataReader can fill. number and text
// are compared when the read succeeded; after a failure just done, error and ended count.
struct Result {
    bool done;
    unsigned long long number;
    Bytes text;
    unsigned long error;
    bool ended;
};

// The operations run in order up to the first one that fails. With closeAfter false the sending
// end stays open, so bad input has to be refused from the bytes already there and not because the
// stream ended.
struct MalformedCase {
    const char* name;
    Bytes input;
    bool closeAfter;
    unsigned long long maxString; // 0: the default
    std::vector<Op> ops;
};

Result byDataStream(const MalformedCase& c, Op op, DataStream& d) {
    Result r{};
    if (op == Op::Length)
        r.number = d.readLength();
    else if (op == Op::String)
        r.text = d.readString();
    else
        r.number = d.readBool() ? 1 : 0;
    // DataStream returns the value itself, so success has to be taken from the stream's state
    // after the read. This works because the caller stops at the first failure.
    r.done = d.isUsable();
    r.error = d.getErrorCode();
    r.ended = d.isEndOfStream();
    (void)c;
    return r;
}

// Retries the operation until it succeeds or the reader stops, which makes the non-blocking reader
// comparable with a blocking DataStream call.
Result byDataReader(Op op, ReaderOverPipe& p) {
    Result r{};
    for (;;) {
        bool value = false;
        r.done = op == Op::Length   ? p.reader.readLength(r.number)
                 : op == Op::String ? p.reader.readString(r.text)
                                    : p.reader.readBool(value);
        if (op == Op::Bool)
            r.number = value ? 1 : 0;
        if (r.done || !p.reader.isUsable())
            break;
        if (!p.waiter.wait(5000)) {
            // ADD_FAILURE is used because the ASSERT macros need a function that returns void. The
            // result then goes back with done false, which ends the caller's loop over the
            // operations.
            ADD_FAILURE() << "the reader neither finished nor failed within 5 s";
            break;
        }
    }
    r.error = p.reader.getErrorCode();
    r.ended = p.reader.isEndOfStream();
    return r;
}

} // namespace

TEST(DataReader, MalformedAndOversizedInputFailsExactlyAsDataStream) {
    // Nine varint bytes carry 63 bits, so a tenth byte can add just bit 63: 0x01 fits there, while
    // 0x7E sets bits beyond it. The two oversized lengths are sent without any text, so a reader
    // that waited for the text would get no further. No outcome is written down here, as the
    // results of DataStream are the expected ones.
    const MalformedCase cases[] = {
        {"ten-byte length",
         bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         false,
         0,
         {Op::Length}},
        {"tenth byte beyond bit 63",
         bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E}),
         false,
         0,
         {Op::Length}},
        {"eleven-byte length",
         bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
         false,
         0,
         {Op::Length}},
        {"padded length", bytes({0x80, 0x00, 0x05}), false, 0, {Op::Length, Op::Length}},
        {"string one above the limit", varint(101) + Bytes(101, 'x'), false, 100, {Op::String}},
        {"string at the limit", varint(100) + Bytes(100, 'x'), false, 100, {Op::String}},
        {"string above the default limit", varint((16ull << 20) + 1), false, 0, {Op::String}},
        {"huge string length", varint(~0ull), false, 0, {Op::String}},
        {"bool 2", bytes({1, 0, 2}), false, 0, {Op::Bool, Op::Bool, Op::Bool}},
        {"truncated string", varint(10) + "abcde", true, 0, {Op::String}},
        {"truncated length", bytes({0x81}), true, 0, {Op::Length}},
        {"nothing then close", "", true, 0, {Op::Length}},
        {"whole items then close",
         varint(3) + "abc" + varint(7),
         true,
         0,
         {Op::String, Op::Length, Op::Length}},
        {"malformed after good items",
         varint(2) + "ok" + bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}),
         false,
         0,
         {Op::String, Op::Length}},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Result> expected, got;
        {
            PipePair pipes;
            Waiter waiter;
            BufferedStream stream(std::make_unique<EventFactory>(), &waiter, pipes.takeServer(),
                                  4096, 4096);
            DataStream d(stream);
            if (c.maxString != 0)
                d.setMaxStringLength(c.maxString);
            // The whole input is written before anything reads it, on the same thread. That works
            // because the inputs are short, the longest being 102 bytes; a case larger than the
            // pipe can hold would need a thread of its own, as in TwoArrivals.
            ASSERT_TRUE(writeAll(pipes.client, c.input.data(), c.input.size()));
            // Bytes already written stay readable after the close, so the reader meets the end of
            // the stream behind them.
            if (c.closeAfter)
                CloseHandle(pipes.takeClient());
            Watchdog deadline(10, std::string("DataStream reading \"") + c.name + "\"");
            for (Op op : c.ops) {
                expected.push_back(byDataStream(c, op, d));
                if (!expected.back().done)
                    break;
            }
        }
        {
            // The same bytes go through a second pipe, since DataStream consumed those in the
            // first.
            ReaderOverPipe p;
            if (c.maxString != 0)
                p.reader.setMaxStringLength(c.maxString);
            p.send(c.input);
            if (c.closeAfter)
                CloseHandle(p.pipes.takeClient());
            for (Op op : c.ops) {
                got.push_back(byDataReader(op, p));
                if (!got.back().done)
                    break;
            }
        }
        // Both sides stop after their first failure, so different counts mean that one accepted an
        // operation the other refused. It also keeps the indexing below within both vectors.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("operation " + std::to_string(i));
            EXPECT_EQ(got[i].done, expected[i].done);
            EXPECT_EQ(got[i].error, expected[i].error);
            EXPECT_EQ(got[i].ended, expected[i].ended);
            if (expected[i].done) {
                EXPECT_EQ(got[i].number, expected[i].number);
                EXPECT_TRUE(sameBytes(got[i].text, expected[i].text));
            }
        }
    }
}

namespace {

// Uses just the kinds that writeBlocking and readBlocking handle; an item of another kind needs a
// case in both. 127 and 128 lie on either side of the step from one to two varint bytes, 100000
// bytes exceed the buffers many times over, and 4096 matches their size.
std::vector<Item> mixedMessage() {
    return {string("first"),
            length(127),
            length(128),
            string(pattern(100000, 5)),
            real(1e300),
            fixed(Kind::Bool, 0),
            fixed(Kind::UInt64, ~0ull),
            string(""),
            string(pattern(4096, 9)),
            length(~0ull)};
}

// False means either that the writer is full or that it has failed. The caller has to ask isFull()
// or failed() before it tries the same item again.
bool writeItem(DataWriter& w, const Item& item) {
    switch (item.kind) {
    case Kind::Length:
        return w.writeLength(item.number);
    case Kind::String:
        return w.writeString(item.text);
    case Kind::UInt8:
        return w.writeUInt8(static_cast<std::uint8_t>(item.number));
    case Kind::UInt16:
        return w.writeUInt16(static_cast<std::uint16_t>(item.number));
    case Kind::UInt32:
        return w.writeUInt32(static_cast<std::uint32_t>(item.number));
    case Kind::UInt64:
        return w.writeUInt64(item.number);
    case Kind::Int32:
        return w.writeInt32(static_cast<std::int32_t>(item.number));
    case Kind::Double: {
        double v;
        std::memcpy(&v, &item.number, sizeof v);
        return w.writeDouble(v);
    }
    case Kind::Bool:
        return w.writeBool(item.number != 0);
    }
    return false;
}

// Writes items with DataStream (blocking) and flushes.
bool writeBlocking(DataStream& d, const std::vector<Item>& items) {
    for (const Item& item : items) {
        bool ok = true;
        switch (item.kind) {
        case Kind::Length:
            ok = d.writeLength(item.number);
            break;
        case Kind::String:
            ok = d.writeString(item.text);
            break;
        case Kind::UInt64:
            ok = d.writeUInt64(item.number);
            break;
        case Kind::Double: {
            double v;
            std::memcpy(&v, &item.number, sizeof v);
            ok = d.writeDouble(v);
            break;
        }
        case Kind::Bool:
            ok = d.writeBool(item.number != 0);
            break;
        default:
            // A kind without a case counts as a failed write; skipping it silently would put the
            // reading side out of step.
            ok = false;
        }
        if (!ok)
            return false;
    }
    return d.flush();
}

// Reads items with DataStream (blocking); an empty result when all matched.
std::string readBlocking(DataStream& d, const std::vector<Item>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        unsigned long long number = 0;
        Bytes text;
        switch (item.kind) {
        case Kind::Length:
            number = d.readLength();
            break;
        case Kind::String:
            text = d.readString();
            break;
        case Kind::UInt64:
            number = d.readUInt64();
            break;
        case Kind::Double: {
            double v = d.readDouble();
            std::memcpy(&number, &v, sizeof v);
            break;
        }
        case Kind::Bool:
            number = d.readBool() ? 1 : 0;
            break;
        default:
            break;
        }
        // Checked before the comparison, so that a broken stream is reported with its error code
        // and not as a differing value.
        if (!d.isUsable())
            return "item " + std::to_string(i) + ": stream error " +
                   std::to_string(d.getErrorCode());
        if (number != item.number || text != item.text)
            return "item " + std::to_string(i) + " differs";
    }
    return "";
}

} // namespace

TEST(DataReader, WhatADataWriterSendsADataStreamReadsAcrossAPipe) {
    ReaderOverPipe p;
    Waiter peerWaiter;
    BufferedStream peer(std::make_unique<EventFactory>(), &peerWaiter, p.pipes.takeClient(), 4096,
                        4096);
    std::vector<Item> items = mixedMessage();
    std::string peerResult = "did not run";
    // The peer must read while this thread writes: the message is far larger than the pipe, so the
    // flushes can't finish without it. peerResult belongs to that thread until the join.
    std::thread reader([&] {
        DataStream d(peer);
        peerResult = readBlocking(d, items);
    });
    {
        Watchdog deadline(20, "DataStream reading what DataWriter wrote");
        // A write refused while the writer is full is taken once a flush has made room.
        for (const Item& item : items) {
            // A refused item is offered again whole, which is correct because a refusal leaves
            // none of its bytes in the backlog. If the flush is still pending, the loop waits for
            // progress before trying again.
            while (!writeItem(p.writer, item)) {
                ASSERT_TRUE(p.writer.isFull()) << "refused, not full: " << p.writer.getErrorCode();
                if (!p.writer.flush()) {
                    ASSERT_TRUE(p.waiter.wait(5000)) << "the flush made no progress within 5 s";
                }
            }
        }
        // Accepted items may still be in the backlog, so it has to be emptied before the join; the
        // peer would otherwise wait for bytes that were not sent.
        while (!p.writer.flush()) {
            ASSERT_FALSE(p.writer.failed()) << p.writer.getErrorCode();
            ASSERT_TRUE(p.waiter.wait(5000)) << "the flush made no progress within 5 s";
        }
        EXPECT_EQ(p.writer.getBacklog(), 0u);
        reader.join();
    }
    EXPECT_EQ(peerResult, "");
}

TEST(DataReader, WhatADataStreamSendsADataReaderReadsAcrossAPipe) {
    ReaderOverPipe p;
    Waiter peerWaiter;
    BufferedStream peer(std::make_unique<EventFactory>(), &peerWaiter, p.pipes.takeClient(), 4096,
                        4096);
    std::vector<Item> items = mixedMessage();
    bool written = false;
    // The blocking writer needs its own thread, because it can't finish a message larger than the
    // pipe until this thread reads.
    std::thread writer([&] {
        DataStream d(peer);
        written = writeBlocking(d, items);
    });
    {
        Watchdog deadline(20, "DataReader reading what DataStream wrote");
        for (size_t i = 0; i < items.size(); ++i)
            ASSERT_TRUE(p.expect(items[i])) << "item " << i;
        writer.join();
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(p.reader.getHeldCount(), 0u);
}

TEST(DataReader, TheWriterTakesWholeItemsUntilItsBacklogReachesTheLimit) {
    ReaderOverPipe p;
    p.writer.setMaxBacklog(10000);
    Bytes text = pattern(3000, 4);
    Bytes expected;
    int accepted = 0;
    // Each string takes 3002 bytes with its two-byte length. Three make 9006, below the limit of
    // 10000, so the fourth is accepted and brings the backlog to 12008. The fifth is refused and
    // ends the loop.
    while (p.writer.writeString(text)) {
        expected += varint(text.size()) + text;
        ++accepted;
        ASSERT_LT(accepted, 10) << "the writer never said it was full";
    }
    // Three strings stay below the limit, so a fourth is taken whole, past it.
    EXPECT_EQ(accepted, 4);
    EXPECT_TRUE(p.writer.isFull());
    EXPECT_EQ(p.writer.getBacklog(), expected.size()) << "a refused write left bytes behind";
    // Even a one-byte item is refused while the writer is full, and the refusal doesn't count as a
    // failure.
    EXPECT_FALSE(p.writer.writeLength(1));
    EXPECT_FALSE(p.writer.failed());

    // The pipe holds less than the backlog: the flush goes pending until the peer reads.
    bool flushed = p.writer.flush();
    Bytes received;
    {
        Watchdog deadline(10, "the backlog reaching the peer");
        std::thread peer([&] {
            received.resize(expected.size());
            readAll(p.pipes.client, &received[0], received.size());
        });
        while (!flushed) {
            ASSERT_FALSE(p.writer.failed()) << p.writer.getErrorCode();
            ASSERT_TRUE(p.waiter.wait(5000)) << "the flush made no progress within 5 s";
            flushed = p.writer.flush();
        }
        peer.join();
    }
    EXPECT_EQ(p.writer.getBacklog(), 0u);
    EXPECT_FALSE(p.writer.isFull());
    EXPECT_TRUE(sameBytes(received, expected));
    EXPECT_TRUE(p.writer.writeLength(1));
}

TEST(DataReader, ReaderAndWriterWithoutTheirBufferFailWithInvalidParameter) {
    PipePair pipes;
    Waiter waiter;
    // Both buffer sizes are 0. Nothing is sent either, so the failure comes from the missing
    // buffers and not from the data.
    BufferedStream stream(std::make_unique<EventFactory>(), &waiter, pipes.takeServer(), 0, 0);
    DataReader reader(stream);
    DataWriter writer(stream);
    unsigned long long value = 0;
    EXPECT_FALSE(reader.readLength(value));
    EXPECT_EQ(reader.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(writer.writeLength(1));
    EXPECT_EQ(writer.getErrorCode(), static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
}

// isWaiting() tells, without a system call, whether the transfer that a "not yet" or a pending
// flush left behind is still in flight.
TEST(DataReader, IsWaitingWhileTheParkedTransferIsPending) {
    ReaderOverPipe p;
    std::string s;
    EXPECT_FALSE(p.reader.isWaiting()) << "nothing was parked yet";
    // This unsuccessful read is what starts the transfer that isWaiting() reports on; before it
    // there was none.
    ASSERT_FALSE(p.reader.readString(s));
    ASSERT_TRUE(p.reader.isUsable()) << state(p.reader);
    EXPECT_TRUE(p.reader.isWaiting());
    p.send(varint(2) + "ok");
    ASSERT_TRUE(p.waiter.wait(5000)) << "the bytes did not arrive";
    // The answer changes as soon as the transfer completes, before the reader has been asked for
    // the string again.
    EXPECT_FALSE(p.reader.isWaiting()) << "the read has completed";
    ASSERT_TRUE(p.expect(string("ok")));

    EXPECT_FALSE(p.writer.isWaiting());
    Bytes big = pattern(20000, 2);
    ASSERT_TRUE(p.writer.writeString(big));
    ASSERT_FALSE(p.writer.flush()) << "a pipe of 4096 bytes took 20,000 at once";
    ASSERT_FALSE(p.writer.failed()) << p.writer.getErrorCode();
    EXPECT_TRUE(p.writer.isWaiting());
    Bytes received;
    {
        Watchdog deadline(10, "the peer reading the flushed string");
        std::thread peer([&] {
            // The 3 extra bytes are the length: 20000 is above 16383, the largest value that fits
            // in two varint bytes.
            received.resize(big.size() + 3);
            readAll(p.pipes.client, &received[0], received.size());
        });
        while (!p.writer.flush()) {
            ASSERT_FALSE(p.writer.failed()) << p.writer.getErrorCode();
            ASSERT_TRUE(p.waiter.wait(5000)) << "the flush made no progress within 5 s";
        }
        peer.join();
    }
    EXPECT_FALSE(p.writer.isWaiting());
    EXPECT_TRUE(sameBytes(received, varint(big.size()) + big));
}

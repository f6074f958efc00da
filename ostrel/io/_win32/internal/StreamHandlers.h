#ifndef OSTREL_IO_WIN32_INTERNAL_STREAMHANDLERS_H
#define OSTREL_IO_WIN32_INTERNAL_STREAMHANDLERS_H

// The state of a BufferedStream served by handlers (StreamHandlers.cpp); internal to the library.
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/Completion.h"
#include "ostrel/io/Handler.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"

#include <cstddef>
#include <memory>
#include <string>

namespace ostrel::io {

struct BufferedStream::Handlers {
    template <void (Handlers::*step)()> struct Step final : Completion {
        explicit Step(Handlers& h) : h(h) {}
        void complete() override { (h.*step)(); }
        Handlers& h;
    };

    explicit Handlers(BufferedStream& stream) : stream(stream) {}
    ~Handlers() {
        for (StreamBuffer* b : {static_cast<StreamBuffer*>(stream.readingBuffer.get()),
                                static_cast<StreamBuffer*>(stream.writingBuffer.get())})
            if (b != nullptr && b->getOverlapped() != nullptr)
                b->getOverlapped()->setCompletion(nullptr);
        stream.setCompletion(nullptr);
    }

    Waiter& waiter() { return *stream.getWaiter(); }
    void read();
    void write();
    void close();
    void idleExpired();
    // Sends what is queued until a transfer has to wait; false when the stream failed.
    bool send();
    void touch() {
        if (idle && idleMs != 0 && !ended)
            idle->start(idleMs);
    }
    // The end, once; false when the handler destroyed the stream.
    bool end(unsigned long error) {
        if (ended)
            return true;
        ended = true;
        endedClean = error == 0 || error == ERROR_BROKEN_PIPE;
        if (idle)
            idle->cancel();
        if (Overlapped* o = stream.readingBuffer ? stream.readingBuffer->getOverlapped() : nullptr)
            if (!o->isInFlight())
                o->removeFromWaiter();
        return onEnd(error == ERROR_BROKEN_PIPE ? 0 : error);
    }
    // Writing failed: the end; or, after a clean end (reading is over, writing went on), the one
    // report that may follow it, when queued bytes cannot go, with the error as it is. False as
    // end().
    bool writingFailed() {
        if (!ended)
            return end(stream.getErrorCode());
        if (!endedClean || queued() == 0)
            return true;
        endedClean = false;
        return onEnd(stream.getErrorCode());
    }
    // Hands the reading buffer back to the call-again model: a read issued and not yet
    // collected stays parked for read() to collect; an idle record leaves the Waiter, where its
    // old result would be collected a second time.
    void releaseRead() {
        Overlapped& o = *stream.readingBuffer->getOverlapped();
        o.setCompletion(nullptr);
        if (readIssued && o.getWaiter() == nullptr)
            o.parkInFlight(waiter());
        else if (!readIssued)
            o.removeFromWaiter();
        readIssued = false;
    }
    std::size_t queued() const {
        return backlog.size() - backlogOffset +
               (stream.writingBuffer ? stream.writingBuffer->getLength() : 0);
    }

    BufferedStream& stream;
    Step<&Handlers::read> reading{*this};
    Step<&Handlers::write> writing{*this};
    Step<&Handlers::close> closing{*this};
    Handler<const char*, std::size_t> onData;
    Handler<unsigned long> onEnd;
    Handler<> onDrained;
    Handler<unsigned long> onClosed;
    std::string backlog;
    std::size_t backlogOffset = 0;
    std::size_t drainLevel = 0;
    bool aboveLevel = false;
    std::unique_ptr<Timer> idle;
    unsigned long idleMs = 0;
    bool readingOn = false, paused = false, ended = false;
    // The end reported was the peer's clean close, and no failure of writing has followed it.
    bool endedClean = false;
    // A read was issued on the record and not yet collected.
    bool readIssued = false;
    bool writeIssued = false;
    bool closingOn = false;
    // An empty message (message read mode) is delivered as zero bytes: MessageStream's handler
    // takes it for a message; the byte readers pass over it.
    bool deliverEmpty = false;
    unsigned long closeTimeoutMs = 0;
    // Counts the enqueue() calls: a data handler that made one has answered.
    unsigned long long enqueued = 0;
};

} // namespace ostrel::io

#endif

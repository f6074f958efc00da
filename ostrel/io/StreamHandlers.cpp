// A BufferedStream served by handlers.
//
// Three Completions, each named by what reports it: the reading buffer's Overlapped names the
// reading one, the writing buffer's the writing one, and during a close the stream itself (every
// Event of the stream and its close Timer) names the closing one, which runs the call-again
// closeGracefully() to its end. The idle time-out is a Timer with a handler of its own.
//
// Reading keeps the Overlapped in the Waiter from one transfer to the next: a completion is
// collected from the record (GetOverlappedResult without waiting, in the process) and the next
// ReadFile is issued on the same record, so the Waiter's arrays do not change. A transfer that
// completes at once is delivered in the same pass, up to maxPerTurn buffers; then the Completion
// posts itself and the others get their turn. The Overlapped leaves the Waiter whenever no
// transfer is in flight (paused, ended), since a wait reads the records of parked transfers and
// would report an idle one again and again. Writing does the same for the queue.
//
// Handlers are called from the Completions only, last in each step: when one destroyed the
// stream, the Handler says so and the step returns at once.
#include "ostrel/io/BufferedStream.h"

#include "ostrel/io/_win32/Waiter.h"
#include "ostrel/io/_win32/internal/StreamHandlers.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ostrel::io {

namespace {
// Buffers a stream delivers, or transfers it starts, in one turn of the loop before it posts
// itself for the rest.
constexpr unsigned maxPerTurn = 16;
} // namespace

BufferedStream::Handlers& BufferedStream::getHandlers() {
    if (!handlers)
        handlers = std::make_unique<Handlers>(*this);
    return *handlers;
}

void BufferedStream::refill() {
    if (!handlers || !writingBuffer)
        return;
    Handlers& h = *handlers;
    WritingBuffer& b = *writingBuffer;
    const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(
        b.getCapacity() - b.getLength(), h.backlog.size() - h.backlogOffset));
    if (n == 0)
        return;
    std::memcpy(b.getData() + b.getLength(), h.backlog.data() + h.backlogOffset, n);
    b.setLength(b.getLength() + n);
    h.backlogOffset += n;
    if (h.backlogOffset == h.backlog.size()) {
        h.backlog.clear();
        h.backlogOffset = 0;
    }
}

void BufferedStream::startReading(std::function<void(const char*, std::size_t)> onData) {
    Handlers& h = getHandlers();
    h.onData.set(std::move(onData));
    h.readingOn = true;
    h.paused = false;
    if (getWaiter() == nullptr || !readingBuffer) {
        if (!failed())
            setErrorCode(ERROR_INVALID_PARAMETER);
        if (getWaiter() != nullptr)
            getWaiter()->post(h.reading);
        return;
    }
    readingBuffer->getOverlapped()->setCompletion(&h.reading);
    // A read that the call-again model left parked is collected here from now on.
    h.readIssued = readingBuffer->getOverlapped()->getWaiter() != nullptr;
    getWaiter()->post(h.reading);
}

void BufferedStream::pauseReading() {
    getHandlers().paused = true;
}

void BufferedStream::resumeReading() {
    Handlers& h = getHandlers();
    h.paused = false;
    if (h.readingOn && getWaiter() != nullptr)
        getWaiter()->post(h.reading);
}

void BufferedStream::cancelReading() {
    Handlers& h = getHandlers();
    h.paused = true;
    if (readingBuffer && readingBuffer->cancel()) {
        h.readIssued = false;
        // Bytes that had arrived, or the end, are delivered in the next turn.
        if (getWaiter() != nullptr)
            getWaiter()->post(h.reading);
    }
}

void BufferedStream::stopReading() {
    if (!handlers)
        return;
    Handlers& h = *handlers;
    if (readingBuffer) {
        // A read cancelled here has been collected, what had arrived kept in the buffer.
        if (readingBuffer->cancel())
            h.readIssued = false;
        h.releaseRead();
    }
    h.readingOn = false;
    h.onData.set(nullptr);
    if (getWaiter() != nullptr)
        getWaiter()->unpost(h.reading);
}

bool BufferedStream::isReadingPaused() const {
    return handlers && handlers->paused;
}

void BufferedStream::setEndHandler(std::function<void(unsigned long)> onEnd) {
    getHandlers().onEnd.set(std::move(onEnd));
}

void BufferedStream::Handlers::read() {
    if (!readingOn || closingOn)
        return;
    ReadingBuffer* rb = stream.readingBuffer.get();
    if (rb == nullptr || stream.getWaiter() == nullptr) {
        readingOn = false;
        end(stream.getErrorCode());
        return;
    }
    Overlapped& o = *rb->getOverlapped();
    for (unsigned n = 0;; ++n) {
        if (rb->getLength() == 0) {
            if (ended)
                return;
            if (readIssued) {
                if (o.isInFlight())
                    return;
                readIssued = false;
                unsigned long bytes = 0;
                if (!o.getResult(bytes, stream.getHandle())) {
                    o.removeFromWaiter();
                    end(stream.getErrorCode());
                    return;
                }
                rb->handleWaitedResult(bytes);
                // No bytes is the end, but for an empty message in message read mode.
                if (stream.peerEnded) {
                    end(0);
                    return;
                }
            } else if (stream.failed()) {
                end(stream.getErrorCode());
                return;
            } else if (paused) {
                o.removeFromWaiter();
                return;
            } else if (n >= maxPerTurn) {
                waiter().post(reading);
                return;
            } else {
                const long long got = stream.read(rb->getData(), rb->getCapacity(), &o);
                if (got < 0) {
                    if (stream.failed()) {
                        o.removeFromWaiter();
                        end(stream.getErrorCode());
                        return;
                    }
                    readIssued = true;
                    if (o.getWaiter() == nullptr)
                        o.parkInFlight(waiter());
                    return;
                }
                rb->handleWaitedResult(static_cast<unsigned long>(got));
                if (stream.peerEnded) {
                    end(0);
                    return;
                }
            }
        }
        const std::size_t size = static_cast<std::size_t>(rb->getLength());
        // An empty message (message read mode) brings nothing to deliver to a byte reader.
        if (size == 0 && !deliverEmpty)
            continue;
        rb->setLength(0);
        touch();
        const unsigned long long answers = enqueued;
        if (!onData(reinterpret_cast<const char*>(rb->getData()), size))
            return;
        if (!readingOn || closingOn)
            return;
        // The handler answered: the peer's next bytes come after that answer, so a read issued
        // now would wait in flight, and one that completes in flight costs more requests under
        // Wine than one that finds its bytes. It is issued in the next turn instead.
        if (enqueued != answers && !ended && !stream.failed()) {
            waiter().post(reading);
            return;
        }
    }
}

bool BufferedStream::enqueue(const void* data, std::size_t size) {
    return enqueue(nullptr, 0, data, size);
}

bool BufferedStream::enqueue(const void* head, std::size_t headSize, const void* data,
                             std::size_t size) {
    Handlers& h = getHandlers();
    if (failed() || h.closingOn || isClosed())
        return false;
    if (getWaiter() == nullptr || !writingBuffer) {
        setErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (headSize != 0)
        h.backlog.append(static_cast<const char*>(head), headSize);
    h.backlog.append(static_cast<const char*>(data), size);
    ++h.enqueued;
    writingBuffer->getOverlapped()->setCompletion(&h.writing);
    if (h.queued() > h.drainLevel)
        h.aboveLevel = true;
    if (!h.writeIssued && !h.send())
        getWaiter()->post(h.writing);
    return true;
}

std::size_t BufferedStream::getQueued() const {
    return handlers ? handlers->queued() : (writingBuffer ? writingBuffer->getLength() : 0);
}

void BufferedStream::setDrainedHandler(std::size_t level, std::function<void()> onDrained) {
    Handlers& h = getHandlers();
    h.drainLevel = level;
    h.onDrained.set(std::move(onDrained));
    h.aboveLevel = h.queued() > level;
}

bool BufferedStream::Handlers::send() {
    WritingBuffer& wb = *stream.writingBuffer;
    Overlapped& o = *wb.getOverlapped();
    for (stream.refill(); wb.getLength() != 0; stream.refill()) {
        const long long sent = stream.send(wb.getData(), wb.getLength(), &o);
        if (sent < 0) {
            if (stream.failed()) {
                o.removeFromWaiter();
                return false;
            }
            writeIssued = true;
            if (o.getWaiter() == nullptr)
                o.parkInFlight(waiter());
            return true;
        }
        if (sent == 0) {
            stream.setErrorCode(ERROR_WRITE_FAULT);
            o.removeFromWaiter();
            return false;
        }
        wb.consume(static_cast<unsigned long long>(sent));
        touch();
    }
    o.removeFromWaiter();
    if (aboveLevel && queued() <= drainLevel)
        waiter().post(writing);
    return true;
}

void BufferedStream::Handlers::write() {
    if (closingOn)
        return;
    WritingBuffer* wb = stream.writingBuffer.get();
    if (wb == nullptr)
        return;
    Overlapped& o = *wb->getOverlapped();
    if (writeIssued) {
        if (o.isInFlight())
            return;
        writeIssued = false;
        unsigned long bytes = 0;
        if (!o.getResult(bytes, stream.getHandle())) {
            o.removeFromWaiter();
            writingFailed();
            return;
        }
        wb->consume(bytes);
        touch();
        if (!send()) {
            writingFailed();
            return;
        }
    } else if (stream.failed()) {
        writingFailed();
        return;
    }
    if (aboveLevel && queued() <= drainLevel) {
        aboveLevel = false;
        onDrained();
    }
}

void BufferedStream::setIdleTimeout(unsigned long ms) {
    Handlers& h = getHandlers();
    h.idleMs = ms;
    if (ms == 0 || getWaiter() == nullptr) {
        if (h.idle)
            h.idle->cancel();
        return;
    }
    if (!h.idle) {
        h.idle = std::make_unique<Timer>(*getWaiter());
        h.idle->setContextOwner(this);
        h.idle->setHandler([&h] { h.idleExpired(); });
    }
    h.touch();
}

void BufferedStream::Handlers::idleExpired() {
    if (ended || closingOn)
        return;
    if (paused || queued() != 0) {
        // Held back by the peer's pace, not idle: the count starts again.
        touch();
        return;
    }
    ReadingBuffer* rb = stream.readingBuffer.get();
    if (rb != nullptr && readIssued) {
        // A read that completed before the cancel stays issued, its result to be collected.
        const bool cancelled = rb->cancel();
        if (cancelled)
            readIssued = false;
        if (!cancelled || rb->getLength() != 0 || stream.peerEnded || stream.failed()) {
            // The bytes came as the time ran out: not idle after all.
            waiter().post(reading);
            return;
        }
    }
    end(ERROR_TIMEOUT);
}

void BufferedStream::closeGracefully(unsigned long timeoutMs,
                                     std::function<void(unsigned long)> onClosed) {
    Handlers& h = getHandlers();
    h.onClosed.set(std::move(onClosed));
    h.closingOn = true;
    h.closeTimeoutMs = timeoutMs;
    if (h.idle)
        h.idle->cancel();
    // From here the call-again close serves every transfer, collecting what is in flight.
    if (readingBuffer && readingBuffer->getOverlapped() != nullptr)
        h.releaseRead();
    if (writingBuffer && writingBuffer->getOverlapped() != nullptr) {
        Overlapped& o = *writingBuffer->getOverlapped();
        o.setCompletion(nullptr);
        if (o.isInFlight() && o.getWaiter() == nullptr)
            o.parkInFlight(*getWaiter());
    }
    setCompletion(&h.closing);
    if (getWaiter() != nullptr)
        getWaiter()->post(h.closing);
}

void BufferedStream::Handlers::close() {
    if (!closingOn)
        return;
    if (stream.getWaiter() == nullptr) {
        closingOn = false;
        onClosed(ERROR_INVALID_PARAMETER);
        return;
    }
    if (stream.closeGracefully(closeTimeoutMs)) {
        closingOn = false;
        stream.setCompletion(nullptr);
        onClosed(0);
    } else if (stream.failed()) {
        closingOn = false;
        stream.setCompletion(nullptr);
        onClosed(stream.getErrorCode());
    }
}

} // namespace ostrel::io

/*
 * Turns the parts a message-mode pipe delivers into whole messages, and sends each outgoing
 * message from a copy kept here. Bytes come in either through gather(), which the caller drives,
 * or through delivered(), which the stream's handler drives; both hand them to take(), which joins
 * them in gathered and refuses what passes the limit. Outgoing text waits in queue and moves into
 * sending one message at a time. transact() ties both sides together: it flushes first, then
 * gathers the reply, under a single deadline.
 */
#include "ostrel/io/MessageStream.h"

#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/internal/StreamHandlers.h"
#include "ostrel/io/_win32/internal/TimerQueue.h"

#include <algorithm>
#include <utility>

namespace ostrel::io {

namespace {
constexpr long long noDeadline = -1;

bool inFlight(const Completer& completer) {
    const Overlapped* record = completer.getOverlapped();
    return record != nullptr && record->getWaiter() != nullptr && record->isInFlight();
}
} // namespace

MessageStream::MessageStream(BufferedStream& stream) : Completer(&stream), stream(stream) {}

MessageStream::~MessageStream() {
    stopReading();
}

void MessageStream::startReading(std::function<void(std::string&)> onMessageFn,
                                 std::function<void(unsigned long)> onEndFn) {
    // Everything a delivery or an end will need is in place before the stream's reading starts at
    // the bottom.
    handled = true;
    onMessage.set(std::move(onMessageFn));
    onEnd.set(std::move(onEndFn));
    // The stream's reading then ends with this error, from the loop.
    if (!failed() && stream.getReadingBuffer() != nullptr && !stream.isMessageReadMode())
        setErrorCode(ERROR_INVALID_PARAMETER);
    // A read of zero bytes has to reach delivered() too, since it can be a whole empty message.
    stream.getHandlers().deliverEmpty = true;
    stream.setEndHandler([this](unsigned long error) {
        // A clean close is an error when a message was cut short. dropping is asked as well
        // because an overlong message leaves gathered empty while its remaining parts are still to
        // come.
        if (error == 0 && (dropping || !gathered.empty()))
            error = ERROR_HANDLE_EOF;
        onEnd(error);
    });
    stream.startReading([this](const char* data, std::size_t size) { delivered(data, size); });
}

void MessageStream::stopReading() {
    // The destructor comes here in every case; without this check it would clear stream handlers
    // that this object had not set.
    if (!handled)
        return;
    handled = false;
    stream.stopReading();
    stream.setEndHandler(nullptr);
    stream.getHandlers().deliverEmpty = false;
}

void MessageStream::delivered(const char* data, std::size_t size) {
    refusedError = 0;
    if (failed() || !take(data, size, !stream.getReadingBuffer()->isMessagePart()) ||
        refusedError != 0)
        return;
    // The message moves to a local string, so it outlives this object if the handler destroys it.
    // After a false result no member is touched.
    std::string message;
    message.swap(gathered);
    if (!onMessage(message))
        return;
    // A string the handler left keeps its capacity for the next message.
    if (gathered.empty() && !dropping) {
        gathered.swap(message);
        gathered.clear();
    }
}

bool MessageStream::isWaiting() const {
    const ReadingBuffer* in = stream.getReadingBuffer();
    return !failed() && (inFlight(*this) || (in != nullptr && inFlight(*in)));
}

bool MessageStream::closing() {
    // Each operation asks this before it starts work, and the call that finds the close started
    // also does the dropping.
    if (!stream.isCloseStarted())
        return false;
    // A write still in flight is ended and leaves the Waiter, where its completion would
    // otherwise end every wait at once.
    endOperation();
    if (getOverlapped() != nullptr)
        getOverlapped()->removeFromWaiter();
    // Swapping with a temporary gives the memory back, which clear() would not have to do.
    std::string().swap(gathered);
    dropping = false;
    queue.clear();
    transacting = false;
    if (deadlineTimer)
        deadlineTimer->cancel();
    return true;
}

bool MessageStream::readMessage(std::string& message) {
    refusedError = 0;
    return !closing() && gather(message, noDeadline);
}

// Without a Waiter a read with a deadline goes through the stream's blocking transfer, which
// cancels it when the deadline passes; everything else is the reading buffer's own read.
bool MessageStream::readPart(long long deadline) {
    ReadingBuffer& in = *stream.getReadingBuffer();
    // Bytes already in the buffer need no wait, so they are taken by the ordinary read even when
    // there is a deadline.
    if (deadline == noDeadline || stream.getWaiter() != nullptr || in.getLength() != 0)
        return in.read();
    // The transfer counts in 32 bits, so a larger buffer is filled only up to 4,294,967,295 bytes
    // at a time.
    const auto size =
        static_cast<unsigned long>(std::min<unsigned long long>(in.getCapacity(), 0xFFFFFFFFull));
    long long n = stream.transferBlocking(in.getData(), size, true, deadline);
    if (n == BufferedStream::timedOut)
        setErrorCode(ERROR_TIMEOUT);
    if (n < 0)
        return false;
    in.handleWaitedResult(static_cast<unsigned long>(n));
    return true;
}

bool MessageStream::gather(std::string& message, long long deadline) {
    if (failed())
        return false;
    ReadingBuffer* in = stream.getReadingBuffer();
    if (in == nullptr || !stream.isMessageReadMode()) {
        setErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (;;) {
        // What earlier parts left in gathered stays there when a read is not done, so the next
        // call goes on from the same place.
        if (!readPart(deadline))
            return false;
        const bool ended =
            take(in->getData(), static_cast<std::size_t>(in->getLength()), !in->isMessagePart());
        // The part has been copied or dropped by now; emptying the buffer keeps the next round
        // from taking it again.
        in->setLength(0);
        if (!ended)
            continue;
        if (refusedError != 0)
            return false;
        // The caller's old string keeps its capacity for the next message.
        message.swap(gathered);
        gathered.clear();
        return true;
    }
}

bool MessageStream::take(const char* data, std::size_t size, bool whole) {
    // With a limit of 10, 6 bytes gathered and 5 more arriving make 11, so the message is dropped;
    // exactly 10 is accepted. Once dropping is set, later parts are skipped without being counted.
    if (!dropping && gathered.size() + size > maxMessageLength) {
        dropping = true;
        gathered.clear();
    }
    if (!dropping)
        gathered.append(data, size);
    if (!whole)
        return false;
    // The refusal is reported only at the message's last part, so the next read begins at a
    // message boundary.
    if (dropping) {
        dropping = false;
        refusedError = ERROR_MESSAGE_EXCEEDS_MAX_SIZE;
        ++refusedCount;
    }
    return true;
}

bool MessageStream::writeMessage(const void* data, unsigned long long size) {
    if (failed() || closing())
        return false;
    if (size > 0xFFFFFFFFull) {
        setErrorCode(ERROR_INVALID_PARAMETER);
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    // A message may not overtake those before it: with A in flight and B queued, C goes behind B,
    // and flush() sends B and then C.
    if (isWaited() || !queue.empty()) {
        queue.emplace_back(bytes, static_cast<std::size_t>(size));
        return flush();
    }
    sending.assign(bytes, static_cast<std::size_t>(size));
    return startSending() && flush();
}

bool MessageStream::flush() {
    if (closing())
        return false;
    for (;;) {
        if (failed())
            return false;
        // sending must stay unchanged while its write is in flight, so the result is collected
        // before the next message is swapped in.
        if (isWaited() && !checkWaitedResult())
            return false;
        if (queue.empty())
            return true;
        sending.swap(queue.front());
        queue.pop_front();
        if (!startSending())
            return false;
    }
}

// One WriteFile of the whole message: a message-type pipe takes it whole or not at all.
bool MessageStream::startSending() {
    if (stream.write(sending.data(), sending.size(), getOverlapped()))
        return true;
    addInFlightToWaiter();
    return false;
}

void MessageStream::handleWaitedResult(unsigned long) {}

bool MessageStream::transact(const void* request, unsigned long long size, std::string& reply,
                             unsigned long timeoutMs) {
    refusedError = 0;
    if (failed() || closing())
        return false;
    // Only the first call gets in here; calls repeated after a wait leave the request and the
    // deadline as they are.
    if (!transacting) {
        if (stream.getReadingBuffer() == nullptr || !stream.isMessageReadMode()) {
            setErrorCode(ERROR_INVALID_PARAMETER);
            return false;
        }
        transacting = true;
        // The deadline is in units of 100 ns: 250 ms adds 2,500,000. Widening before the
        // multiplication matters, as 32 bits would overflow above 429,496 ms.
        transactDeadline = TimerQueue::now() + static_cast<long long>(timeoutMs) * 10000;
        if (stream.getWaiter() != nullptr) {
            if (!deadlineTimer) {
                deadlineTimer = std::make_unique<Timer>(*stream.getWaiter());
                deadlineTimer->setContextOwner(&stream);
            }
            deadlineTimer->start(timeoutMs);
        }
        // Its outcome is the flush's below: done, in flight, or failed.
        writeMessage(request, size);
    }
    const bool waited = stream.getWaiter() != nullptr;
    // With a Waiter the timer keeps the deadline, so the reads get none; without one the blocking
    // read has to end itself.
    const long long deadline = waited ? noDeadline : transactDeadline;
    const bool done = flush() && gather(reply, deadline);
    if (done || failed() || refusedError != 0) {
        transacting = false;
        if (deadlineTimer)
            deadlineTimer->cancel();
        return done;
    }
    // The timer is looked at only after the transfers, so a reply already complete wins over a
    // deadline that has just passed. It exists only when there is a Waiter, which is why waited is
    // tested first.
    return waited && deadlineTimer->expired() ? timeOut() : false;
}

// The request or its reply is still in flight at the deadline: both transfers are ended and
// leave the Waiter, and the stream fails.
bool MessageStream::timeOut() {
    transacting = false;
    // The reading buffer is not null here: transact() checked it before it set transacting.
    for (Completer* transfer :
         {static_cast<Completer*>(this), static_cast<Completer*>(stream.getReadingBuffer())}) {
        transfer->endOperation();
        if (transfer->getOverlapped() != nullptr)
            transfer->getOverlapped()->removeFromWaiter();
    }
    setErrorCode(ERROR_TIMEOUT);
    return false;
}

} // namespace ostrel::io

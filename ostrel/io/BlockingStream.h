#ifndef OSTREL_IO_BLOCKINGSTREAM_H
#define OSTREL_IO_BLOCKINGSTREAM_H

#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/_win32/Waiter.h"

#include <atomic>
#include <memory>
#include <string>

namespace ostrel::io {

/// Byte-wise blocking reads and writes over a BufferedStream that has a Waiter: it consumes the
/// reading buffer with a position of its own, appends to the writing buffer and, while a transfer
/// is pending, waits on the stream's Waiter. Another thread may break such a wait with
/// interrupt(). All other operations belong to the thread that runs the stream's Waiter.
///
/// The stream is usable while it has no error and is neither interrupted nor at its end. An
/// operation that needs a buffer or a Waiter the stream lacks fails with ERROR_INVALID_PARAMETER;
/// every operation after the stream's close has started (closeGracefully) fails with
/// ERROR_INVALID_HANDLE (6) and delivers nothing, since the close drops what was received.
///
/// A peer that closes its end cleanly shows differently on the two transports, as the system
/// reports it: on a named pipe the transfer fails with ERROR_BROKEN_PIPE (109) in getErrorCode();
/// on TCP the read delivers no bytes and isEndOfStream() turns true, with no error. The one check
/// for "the peer closed" on either is the stream's: getStream().isPeerClosed().
/// It is the reading side that sees the close: a pipe write started after it fails with
/// ERROR_NO_DATA (232); a TCP peer that resets the connection has not closed cleanly (10054, or
/// ERROR_NETNAME_DELETED, 64, when the reset ends a pending transfer).
class OSTREL_API BlockingStream : public Failable {
public:
    /// Over stream, which must outlive it; the interrupt's event object is added to the stream's
    /// Waiter. A failure to make the event object is recorded here.
    explicit BlockingStream(BufferedStream& stream)
        : stream(stream), eventFailable(std::make_unique<EventFactory>()),
          interruptEvent(&eventFailable) {
        // In the Waiter the event wakes a wait that an interrupt breaks.
        if (stream.getWaiter() != nullptr)
            interruptEvent.addTo(*stream.getWaiter());
    }
    BlockingStream(const BlockingStream&) = delete;
    BlockingStream& operator=(const BlockingStream&) = delete;

    /// Copies size bytes out of the stream; true when all arrived. A false result may come after
    /// part of the bytes were delivered.
    bool read(void* buffer, unsigned long long size);
    /// Passes over size bytes.
    bool skip(unsigned long long size);
    /// Discards what the reading buffer holds and waits for fresh bytes; false at the end of the
    /// stream, on an interrupt or a failure.
    bool fill();
    /// Appends size bytes to the writing buffer, flushing it whenever it overflows; nothing is
    /// sent while the bytes fit.
    bool write(const void* buffer, unsigned long long size);
    /// Sends what the writing buffer holds and waits until it has gone.
    bool flush();

    /// Breaks a wait of fill() or flush(): safe from any thread. False when it could not signal.
    /// The flag is raised after the event, so a pass that sees it may reset the event at once.
    bool interrupt() {
        if (!eventFailable.getEventFactory()->setEvent(interruptEvent.getHandle()))
            return false;
        interruptRequested.store(true);
        return true;
    }
    /// Lets the stream go on after an interrupt it has handled. A transfer that was pending
    /// when the interrupt came is collected by the next fill() or flush(), if the thread that
    /// started it is still alive: the system cancels a thread's pending I/O when the thread ends,
    /// and the stream then fails with ERROR_OPERATION_ABORTED. An interrupt() that another thread
    /// makes while this runs may be cleared with it; one made after it has returned breaks the
    /// next wait.
    void clearInterrupt();
    /// An interrupt() ended an operation and clearInterrupt() has not been called since.
    bool isInterrupted() const { return interrupted; }
    /// A read found the end of a TCP stream: the peer shut down its sending side.
    bool isEndOfStream() const { return endOfStream; }
    /// No error, no interrupt, not at the end: operations may go on.
    bool isUsable() const { return !failed() && !interrupted && !endOfStream && !timedOut; }

    ///@{
    /// A time limit on every call from now on, in milliseconds (0, the default: none). A read,
    /// skip, fill, write or flush that has waited that long returns false with isTimedOut(),
    /// the stream neither failed nor interrupted, and nothing is lost or doubled: a read gives
    /// back every byte it had taken (the next read delivers them again), a write keeps what it
    /// was given (the next write or flush sends it first: do not write it again), and a
    /// transfer in flight stays in flight for the next call. The wait ends on the Waiter's clock,
    /// never before the limit. DataStream resumes an item that a time-out cut.
    void setTimeLimit(unsigned long ms) { timeLimitMs = ms; }
    unsigned long getTimeLimit() const { return timeLimitMs; }
    ///@}
    /// The last call ended for its time limit; the next call starts afresh.
    bool isTimedOut() const { return timedOut; }
    /// The stream this one reads and writes.
    BufferedStream& getStream() const { return stream; }

protected:
    /// One time limit over the calls made while it lives (a framed item's reads or writes): the
    /// outermost starts the deadline, and when the calls time out, gives back what they read.
    class TimeLimit {
    public:
        /// Covers stream's calls while it lives; the outermost one starts the deadline.
        explicit TimeLimit(BlockingStream& stream);
        ~TimeLimit();
        TimeLimit(const TimeLimit&) = delete;
        TimeLimit& operator=(const TimeLimit&) = delete;

    private:
        BlockingStream& stream;
        bool outermost;
        std::string taken;
    };

    ///@{
    /// Bytes passed to the caller by read() and skip(), and bytes taken into the writing buffer by
    /// write(), since construction: a caller that frames items tells by them whether a failed
    /// operation had consumed part of an item.
    unsigned long long getDelivered() const { return delivered; }
    unsigned long long getAccepted() const { return accepted; }
    ///@}

private:
    bool waitFor(bool reading);
    bool require(bool reading, bool waiting);
    // Copies (or with a null out passes over) up to size held bytes: first those given back,
    // then the reading buffer's; the count.
    unsigned long long take(char* out, unsigned long long size);
    // Moves kept bytes of a timed-out write into the writing buffer; false while they do not
    // all fit and the flush that makes room fails.
    bool writeKept();
    bool append(const char* in, unsigned long long size);

    BufferedStream& stream;
    EventFailable eventFailable;
    Event interruptEvent;
    // Raised by interrupt() once interruptEvent is signalled: the passes test it in the process
    // instead of asking the system about the event.
    std::atomic<bool> interruptRequested{false};
    bool interrupted = false;
    unsigned long long readOffset = 0;
    bool endOfStream = false;
    unsigned long long delivered = 0;
    unsigned long long accepted = 0;
    unsigned long timeLimitMs = 0;
    bool timedOut = false;
    // While a TimeLimit lives: its deadline on the Waiter's clock (-1: none) and, under a
    // deadline, what its reads have taken.
    long long deadline = -1;
    std::string* taken = nullptr;
    // Bytes a timed-out read gave back, delivered before the reading buffer's.
    std::string givenBack;
    std::size_t givenBackOffset = 0;
    // Bytes a timed-out write kept, sent before any new ones.
    std::string kept;
};

} // namespace ostrel::io

#endif

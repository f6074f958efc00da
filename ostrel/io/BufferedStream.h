#ifndef OSTREL_IO_BUFFEREDSTREAM_H
#define OSTREL_IO_BUFFEREDSTREAM_H

#include "ostrel/io/Overlappable.h"

#include <cstddef>
#include <functional>
#include <memory>

namespace ostrel::io {

class Overlapped;
class ReadingBuffer;
class Timer;
class WritingBuffer;

/// A handle read with ReadFile and written with WriteFile (a pipe end or a socket), with an
/// optional reading buffer and an optional writing buffer (a size of 0 means none). With a Waiter
/// the buffers' transfers are overlapped and park in it while pending; without one they block
/// (also on a handle opened for overlapped I/O: each waits for a record of its own).
/// A single transfer moves at most 2^32 - 1 bytes; a larger buffer is received or sent in parts.
///
/// Ending a connection without losing what it owes: a TCP socket closed while received bytes lie
/// unread resets the connection, and the reset discards what the peer has not yet received,
/// however long ago it was sent. closeGracefully() sends what is owed, tells the peer that no
/// more comes and reads until the peer has closed too, so that nothing is left unread at the
/// close. A named pipe has no half-close, and closing its handle with unread input loses nothing
/// (the peer still reads every byte sent, then ERROR_BROKEN_PIPE; measured under Wine 8): there
/// the close ends once what is owed has gone.
class OSTREL_API BufferedStream : public Overlappable {
public:
    /// Owns handle (null: none yet) and makes a reading and a writing buffer of the sizes given (0:
    /// none). With a Waiter the transfers are overlapped: the handle must be opened for overlapped
    /// I/O.
    BufferedStream(std::unique_ptr<EventFactory> eventFactory, Waiter* waiter, void* handle,
                   unsigned long long readingBufferSize, unsigned long long writingBufferSize);
    /// Ends transfers still in flight, destroys the writing and then the reading buffer, then
    /// closes the handle.
    ~BufferedStream() override;

    /// The bytes the system delivered at once, or -1: failed (error recorded) or pending on
    /// overlapped (nothing recorded). A null overlapped reads synchronously.
    long long read(void* buffer, unsigned long long size, Overlapped* overlapped);
    /// True when the system took the bytes at once; false when failed or pending, as for read.
    bool write(const void* buffer, unsigned long long size, Overlapped* overlapped);

    ///@{
    /// The buffers, or null for a direction made without one.
    ReadingBuffer* getReadingBuffer() const { return readingBuffer.get(); }
    WritingBuffer* getWritingBuffer() const { return writingBuffer.get(); }
    ///@}

    /// Sends what the writing buffer holds, then shuts down the sending side: over TCP the peer
    /// reads the end of the stream after the last byte and may go on sending; writes after it
    /// fail. A named pipe has no half-close: there only the writing buffer is
    /// sent, the pipe still takes writes, and the peer sees the end (ERROR_BROKEN_PIPE) only when
    /// the handle is closed. True once done (at once when called again); false while the transfer
    /// is parked in the Waiter (call again after the wait) or when the stream has failed. Without
    /// a Waiter it blocks until the bytes have gone.
    bool shutdownSending();

    /// Closes the stream without losing what it owes: sends what the writing buffer holds (reading
    /// and dropping what arrives meanwhile, so that a peer blocked in sending does not keep it
    /// from reading), shuts down sending and, over TCP, reads and drops until the peer closes too
    /// or timeoutMs have passed since the first call; then ends every transfer and closes the
    /// handle (it is null from then on: transfers fail). A pipe closes once the bytes have gone.
    /// Bytes a DataWriter keeps beyond the writing buffer are not seen here: flush it first.
    ///
    /// A parked operation: true when closed (at once when called again); false while a transfer
    /// or the deadline is parked in the Waiter (call again after the wait, nothing else); false
    /// with failed() when it cannot end well: the peer reset the connection or the pipe broke
    /// while bytes were owed, or the deadline passed before they had gone (ERROR_TIMEOUT, 1460).
    /// A failed close leaves nothing parked, and the handle to the destructor. A stream that has
    /// failed refuses the close, but for a pipe whose peer closed (109) with nothing owed: that is
    /// the clean end, and the close takes the handle and returns true. Bytes received and
    /// not consumed when it starts are dropped, and so is what a read in flight then brings.
    ///
    /// Without a Waiter it blocks for at most timeoutMs, one transfer at a time: what is owed is
    /// sent, then what arrives is read. With one, a stream without a reading buffer gets one (4096
    /// bytes) for the drain. Only the first call's timeoutMs counts.
    ///
    /// A client stream whose connect has not been collected yet (connector.connect() has not
    /// returned true) has nothing to send or drain: the close ends the attempt (nothing of it
    /// stays parked) and closes the handle at once.
    ///
    /// Each call takes no more of the loop than a read: it drops what has arrived, at most one
    /// buffer-full more that came at once, and then parks the next read, also when that one
    /// completes at once, so that a peer that keeps sending cannot hold the loop for the time-out.
    bool closeGracefully(unsigned long timeoutMs);
    /// closeGracefully() has finished: the handle is closed.
    bool isClosed() const { return closeState == CloseState::closed; }
    /// closeGracefully() has been called: the close is under way or done. From then on the bytes
    /// received are the close's to drop, and the readers over the stream (DataReader,
    /// BlockingStream) hand out nothing more.
    bool isCloseStarted() const { return closeState != CloseState::open; }

    /// The peer closed its end cleanly, on either transport: a read failed with ERROR_BROKEN_PIPE
    /// (109: a pipe's peer closed) or delivered nothing (the end of a TCP stream; this library
    /// writes zero bytes to a pipe only as an empty message, which a stream in message read mode
    /// does not take for the end and byte reads of a message-type pipe pass over). A reset is not
    /// a clean close (10054, or ERROR_NETNAME_DELETED, 64, when it ends a pending transfer); nor is
    /// a pipe write into a closed pipe, which fails with ERROR_NO_DATA (232) before a read has seen
    /// the close.
    /// Under Wine 8 a TCP reset that arrives before the read reads as the end of the stream too.
    bool isPeerClosed() const;

    /// The handle is a pipe end in message read mode (the acceptor and the connector of a
    /// message-mode pipe set it; a caller who hands over such a handle sets it too). A read then
    /// brings at most one message: one that ends inside it (ERROR_MORE_DATA) delivers its bytes,
    /// and the reading buffer's isMessagePart() tells that more of the message follows; an empty
    /// message delivers none and is not the end of the stream. MessageStream reads whole
    /// messages; the byte readers (BlockingStream, DataStream, DataReader) read the messages'
    /// bytes one after another and pass over empty ones.
    void setMessageReadMode(bool on) { messageReadMode = on; }
    /// The handle is in message read mode (setMessageReadMode).
    bool isMessageReadMode() const { return messageReadMode; }

    // Streams that complete themselves: handlers that Waiter::run()/runOnce() call on the loop's
    // thread, never from inside the call that sets them. They need a Waiter, and a stream is
    // served either this way or by calling its operations again, not both. A handler may end
    // the stream (destroy it) and any other object; see Handler.h and WaiterRun.cpp.

    /// Reads on until paused: each buffer of bytes that arrives is handed to onData (the bytes
    /// stay valid until it returns). The read keeps its place in the Waiter from one transfer to
    /// the next, and at most 16 buffers are delivered per turn of the loop before others get
    /// theirs. Bytes the reading buffer already holds come first. The end comes to the end
    /// handler. Without a reading buffer the stream fails with ERROR_INVALID_PARAMETER (87) and
    /// the end handler is told; without a Waiter it fails with 87 and no handler is ever called.
    void startReading(std::function<void(const char* data, std::size_t size)> onData);
    ///@{
    /// Back-pressure: no new read is started; a read already in flight still delivers its bytes
    /// once. resumeReading() reads on (in the next turn).
    void pauseReading();
    void resumeReading();
    ///@}
    /// Cancels a read in flight (ReadingBuffer::cancel: CancelIoEx, then its completion), keeping
    /// the stream usable: bytes that had arrived are still delivered, in the next turn, and reading
    /// is paused until resumeReading(), which gets the next bytes.
    void cancelReading();
    /// Ends the reading that startReading() began: a read in flight is cancelled (bytes that had
    /// arrived stay in the reading buffer) and the data handler is dropped.
    void stopReading();
    /// Reading is paused (pauseReading(), cancelReading()) and resumeReading() has not been called
    /// since.
    bool isReadingPaused() const;

    /// Called once when the connection ends, for reading or writing: error 0 for the peer's
    /// clean close (the end of a TCP stream, a pipe's ERROR_BROKEN_PIPE 109), otherwise the
    /// reset (10054, 64) or failure, ERROR_TIMEOUT (1460) for the idle time-out. The stream is
    /// then still to be closed (closeGracefully) or destroyed. A clean close leaves writing on
    /// (a TCP peer that has ended its sending side still reads): should bytes queued then fail to
    /// go, before a close has started, the handler is called once more, with that error (never
    /// 0), so that a caller who waits for the queue to drain is not left waiting.
    void setEndHandler(std::function<void(unsigned long error)> onEnd);

    /// Queues size bytes and sends them by itself, in order, behind what is queued; the
    /// system may take them at once. False (nothing queued) once the stream has failed or is
    /// closing, or without a Waiter or writing buffer (87 recorded).
    bool enqueue(const void* data, std::size_t size);
    /// A handler has been set on the stream, or enqueue() used: it is served by handlers, and
    /// DataWriter frames into its queue.
    bool isServedByHandlers() const { return handlers != nullptr; }
    /// Bytes queued and not yet handed to the system (the writing buffer's and the backlog).
    std::size_t getQueued() const;
    /// onDrained is called (in a turn of the loop) each time the queue, having been above
    /// level, has fallen to level or below.
    void setDrainedHandler(std::size_t level, std::function<void()> onDrained);

    /// An idle time-out, one Timer in the Waiter's heap restarted by every byte read or sent
    /// (no system call): after ms without either, reading is cancelled (bytes that had arrived
    /// are still delivered, and restart it) and the end handler gets ERROR_TIMEOUT. A stream
    /// held back by its peer is not idle: while reading is paused (isReadingPaused()) or the
    /// queue holds bytes (getQueued() != 0) the time-out that comes starts the count again.
    /// 0 turns it off.
    void setIdleTimeout(unsigned long ms);

    /// closeGracefully(timeoutMs) run to its end by itself: reading stops, the whole queue is
    /// sent, and onClosed gets 0 once closed, or the error (as closeGracefully's failed()).
    void closeGracefully(unsigned long timeoutMs, std::function<void(unsigned long)> onClosed);

protected:
    /// Ends the buffers' transfers still in flight; for subclasses that release the handle first.
    void endTransfers();
    /// Issues one write: WriteFile, overlapped on record when it is not null. Socket streams
    /// override it; the caller reads GetLastError() right after a false result.
    virtual bool startWrite(const void* buffer, unsigned long size, void* record,
                            unsigned long* sent);
    /// Shuts down the handle's sending side. True when done; false when the handle has none to
    /// shut down (this one: a pipe or a file), or failed with the error recorded.
    virtual bool endSending();
    /// Closes the handle and leaves it null; this one with CloseHandle.
    virtual void closeHandle();
    /// For a client stream: ends a connect that has not been collected (nothing of it stays
    /// parked) and returns true; false when the stream is connected or is not a client's.
    virtual bool endConnect();

private:
    enum class CloseState { open, closing, closed };
    // write() returning the count the system took at once, or -1.
    long long send(const void* buffer, unsigned long long size, Overlapped* overlapped);
    // One transfer without an Overlapped, waited for; the count, or -1 with the error recorded.
    // With a deadline (on the performance counter, see BufferedStream.cpp) a transfer still
    // pending then is cancelled and gives timedOut, nothing recorded.
    long long transferBlocking(void* buffer, unsigned long size, bool reading,
                               long long deadline = -1);
    static constexpr long long timedOut = -2;

    bool closeWaited(unsigned long timeoutMs);
    bool closeBlocking(unsigned long timeoutMs);
    // Drops what has arrived and parks the next read (see closeGracefully); true once the end
    // is read.
    bool drain();
    bool closeDeadlinePassed();
    // Ends the buffers' transfers and takes them out of the Waiter.
    void stopTransfers();
    void finishClose();
    bool abandonClose();

    std::unique_ptr<ReadingBuffer> readingBuffer;
    std::unique_ptr<WritingBuffer> writingBuffer;
    // The events of transfers without an Overlapped, reading and writing; made on first use.
    void* transferEvents[2] = {nullptr, nullptr};
    // A read delivered nothing: the peer has ended its sending side.
    bool peerEnded = false;
    // shutdownSending() has sent the writing buffer; halfClosed: and the peer was told.
    bool sendingShutDown = false, halfClosed = false;
    CloseState closeState = CloseState::open;
    // While a close with a Waiter runs: its deadline, the clock's at the first call.
    std::unique_ptr<Timer> closeTimer;
    long long closeDeadline = 0;
    bool closeExpired = false;
    bool messageReadMode = false;
    // The last read without an Overlapped ended inside a message (ERROR_MORE_DATA).
    bool blockingReadInsideMessage = false;
    // The handlers' state, made by the first call that sets one (StreamHandlers.cpp).
    struct Handlers;
    std::unique_ptr<Handlers> handlers;
    Handlers& getHandlers();
    // Moves queued bytes into the writing buffer's free room; nothing without a queue.
    void refill();
    // enqueue() of two pieces as one: both are queued before anything is sent, so a stream with
    // nothing in flight sends them in one write.
    bool enqueue(const void* head, std::size_t headSize, const void* data, std::size_t size);

    friend class ReadingBuffer;
    friend class WritingBuffer;
    // Its request-reply call without a Waiter reads with a deadline.
    friend class MessageStream;
    // Frames an item (its length, then its bytes) into the queue as one piece.
    friend class DataWriter;
};

} // namespace ostrel::io

#endif

#ifndef OSTREL_IO_MESSAGESTREAM_H
#define OSTREL_IO_MESSAGESTREAM_H

#include "ostrel/io/Completer.h"
#include "ostrel/io/Handler.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::io {

class BufferedStream;
class Timer;

/// Whole messages over a named pipe of message type (PipeMode::message): a stream the acceptor
/// of such a server hands out, or a client stream whose connector reads in message mode. One
/// thread: the one that runs the stream's Waiter. Destroy it before the stream.
///
/// Every operation follows the library's call-again pattern. With a Waiter it never blocks:
/// false with the stream not failed means "not yet", the transfer parked in the Waiter; call the
/// same operation again after the wait. Without a Waiter each call blocks until it is done or
/// has failed. Errors are the stream's (failed(), getErrorCode()); a pipe whose peer closed
/// fails with ERROR_BROKEN_PIPE (109), as on byte streams. A message that is too long is no
/// failure of the stream (see readMessage).
///
/// Reading gathers a message across as many reads of the stream's reading buffer as it needs,
/// so a message may be much longer than the buffer, up to getMaxMessageLength(). Writing sends
/// each message in one WriteFile from a copy of its own, so a message is never split or joined
/// with another, whatever its size; messages written while one is in flight wait in order.
///
/// Once the stream's close has started (BufferedStream::closeGracefully) every operation here
/// returns false at once, recording nothing: a message write in flight is ended, and what a
/// message being read had gathered and the messages waiting to be sent are dropped. Flush
/// before the close.
class OSTREL_API MessageStream : public Completer {
public:
    /// Over stream, which must outlive it. Reading needs the stream's reading buffer and message
    /// read mode; any end of a message-type pipe can write messages.
    explicit MessageStream(BufferedStream& stream);
    /// Ends its write still in flight; queued messages are dropped; a reading started by
    /// startReading() stops.
    ~MessageStream() override;

    /// True with the next message whole in message (its length is message.size(); an empty
    /// message is a message). False when no message can be handed out now:
    /// - failed(): the stream failed, or it cannot read messages (ERROR_INVALID_PARAMETER: no
    ///   reading buffer, or not in message read mode, BufferedStream::isMessageReadMode);
    /// - getRefusedError() == ERROR_MESSAGE_EXCEEDS_MAX_SIZE (4336): the message was longer
    ///   than getMaxMessageLength(); its bytes have all been read and dropped, message is left
    ///   as it was and the next call reads the next message whole;
    /// - neither: not yet (a read is parked in the Waiter).
    /// Bytes the reading buffer holds when it is called are the start of the next message.
    bool readMessage(std::string& message);
    /// The code of the call of readMessage (or transact) that has just refused a message; 0 when
    /// it refused none. Each call sets it anew.
    unsigned long getRefusedError() const { return refusedError; }
    /// Reads messages by handlers (see BufferedStream::startReading, on which it is built): each
    /// whole message goes to onMessage once, in order, from Waiter::run()/runOnce() only, never
    /// inside this call; an empty message is a message. The string is the handler's to keep
    /// (swap it out) or leave; it may be moved from. A message longer than
    /// getMaxMessageLength() is refused as readMessage refuses it: its bytes are read and
    /// dropped, getRefusedCount() counts it, and reading goes on with the next message whole.
    /// The end goes to onEnd once: 0 for the peer's clean close between messages,
    /// ERROR_HANDLE_EOF (38) for a close inside a message, otherwise the stream's error
    /// (ERROR_INVALID_PARAMETER, 87, for a stream without a reading buffer, not in message read
    /// mode, or without a Waiter, which calls no handler). A handler may destroy this object, or
    /// this object and then the stream. What an earlier readMessage had gathered of a message is
    /// kept as its start. The stream is then served by handlers: readMessage and transact are no
    /// longer used.
    void startReading(std::function<void(std::string& message)> onMessage,
                      std::function<void(unsigned long error)> onEnd);
    /// Stops a reading started by startReading(): the stream reads no more for it and neither
    /// handler is called again.
    void stopReading();
    /// Messages refused for their length since this object was made, by readMessage, transact
    /// or startReading.
    unsigned long long getRefusedCount() const { return refusedCount; }
    ///@{
    /// The longest message readMessage and transact hand out, in bytes: 16 MiB unless set. A
    /// message is gathered in memory, so the limit bounds what a peer can make it hold.
    void setMaxMessageLength(unsigned long long value) { maxMessageLength = value; }
    unsigned long long getMaxMessageLength() const { return maxMessageLength; }
    ///@}

    ///@{
    /// Sends size bytes from data as one message (copied first, so data may go at once). True
    /// when it and every message before it have been sent; false while one is in flight (this
    /// one then waits its turn: flush() after the wait) or when the stream has failed. A message
    /// of more than 4,294,967,295 bytes, which one system call cannot carry, fails the stream
    /// with ERROR_INVALID_PARAMETER.
    bool writeMessage(const void* data, unsigned long long size);
    bool writeMessage(const std::string& message) {
        return writeMessage(message.data(), message.size());
    }
    ///@}
    /// Sends the messages waiting, in order. True when all have gone; false while one is in
    /// flight (call again after the wait) or when the stream has failed.
    bool flush();
    /// Messages written and not yet handed to the system.
    std::size_t getQueuedCount() const { return queue.size(); }

    /// The request-reply call of a client, like TransactNamedPipe: sends request as one message
    /// and reads the next message as the reply. The first call sends the request and starts the
    /// deadline, timeoutMs from then; call again with the same reply (the request is ignored)
    /// after each wait until it returns true with the reply whole. A reply longer than
    /// getMaxMessageLength() is refused as readMessage refuses it, and ends the call.
    /// At the deadline the call fails the stream with ERROR_TIMEOUT (1460): a reply that came
    /// later would be taken for the reply to the next request. Without a Waiter it blocks: the
    /// request is written as any message, and the wait for the reply ends at the deadline.
    bool transact(const void* request, unsigned long long size, std::string& reply,
                  unsigned long timeoutMs);
    /// A request-reply call is in progress.
    bool isTransacting() const { return transacting; }

    /// True while a read or write that a call parked is still in flight; makes no system call.
    bool isWaiting() const;

    /// A message write has completed (a message-type pipe takes it whole).
    void handleWaitedResult(unsigned long bytes) override;

private:
    // One read into the reading buffer; without a Waiter, with the deadline of a transact.
    bool readPart(long long deadline);
    // Reads until a message is whole, or refused; a transact without a Waiter gives a deadline.
    bool gather(std::string& message, long long deadline);
    bool startSending();
    // Takes the bytes of one read; true when they ended a message, refused or not, which it
    // then leaves in gathered (refused: empty, refusedError set).
    bool take(const char* data, std::size_t size, bool whole);
    // Served by startReading(): a read's bytes come from the stream's handler.
    void delivered(const char* data, std::size_t size);
    // The stream's close has started: drops what is kept here.
    bool closing();
    bool timeOut();

    BufferedStream& stream;
    // The message being gathered; swapped with the caller's string when it is whole.
    std::string gathered;
    bool dropping = false;
    unsigned long refusedError = 0;
    unsigned long long refusedCount = 0;
    bool handled = false;
    Handler<std::string&> onMessage;
    Handler<unsigned long> onEnd;
    unsigned long long maxMessageLength = 16ull << 20;
    // The message in flight (or last sent, its capacity kept) and those waiting behind it.
    std::string sending;
    std::deque<std::string> queue;
    bool transacting = false;
    long long transactDeadline = 0;
    std::unique_ptr<Timer> deadlineTimer;
};

} // namespace ostrel::io

#endif

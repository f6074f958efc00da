#ifndef OSTREL_IO_PIPEMODE_H
#define OSTREL_IO_PIPEMODE_H

namespace ostrel::io {

/// How a named pipe carries data.
/// - byte: a stream of bytes; writes may be joined and split as the reader reads them.
/// - message: each write is one message, never split or joined; a pipe end in message read mode
///   reads one message at a time (see MessageStream). A pipe end in byte read mode reads the
///   messages' bytes one after another, as if the pipe were of byte type.
enum class PipeMode { byte, message };

} // namespace ostrel::io

#endif

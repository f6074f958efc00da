#ifndef OSTREL_IO_LOCALSERVERSOCKETBASE_H
#define OSTREL_IO_LOCALSERVERSOCKETBASE_H

#include "ostrel/io/Overlappable.h"

#include <utility>

namespace ostrel::io {

class Overlapped;

// The server side of a named pipe: its handle is the instance currently offered to clients
// (null before the first accept and after each hand-out). With a Waiter, instances are opened
// for overlapped I/O.
class OSTREL_API LocalServerSocketBase : public Overlappable {
public:
    LocalServerSocketBase(std::unique_ptr<EventFactory> eventFactory, Waiter* waiter)
        : Overlappable(std::move(eventFactory), waiter, nullptr) {}
    ~LocalServerSocketBase() override;

    // Creates a duplex byte-stream instance of the pipe at path name (4096-byte buffers, local
    // clients only) into the handle.
    bool createNamedPipe(const char* name);
    // Connects a client to the current instance: true once connected; with an overlapped, false
    // while pending (nothing recorded); false with the error recorded on failure.
    bool connectNamedPipe(Overlapped* overlapped);
};

} // namespace ostrel::io

#endif

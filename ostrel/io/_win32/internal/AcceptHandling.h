#ifndef OSTREL_IO_WIN32_INTERNAL_ACCEPTHANDLING_H
#define OSTREL_IO_WIN32_INTERNAL_ACCEPTHANDLING_H

#include "ostrel/io/BufferedStreamAcceptor.h"
#include "ostrel/io/Completion.h"
#include "ostrel/io/Handler.h"

#include <functional>
#include <memory>

namespace ostrel::io {

class EventFailable;
class Overlappable;
class Waiter;

// An acceptor served by a handler: the server names this Completion for every Event and Timer it
// parks (the acceptor's Overlapped, a pipe acceptor's spare instances, the delay after a
// shortage), and each turn that reports one takes up to maxPerTurn clients through the acceptor's
// own accept(), handing each out as a std::unique_ptr. Internal to the library.
class AcceptHandling final : public Completion {
public:
    using Function = std::function<void(std::unique_ptr<BufferedStream>)>;

    AcceptHandling(EventFailable& server, Waiter& waiter, BufferedStreamAcceptor& acceptor,
                   std::function<bool()> accept);
    ~AcceptHandling();

    // Serves acceptor by handler from the next turn on, making handling on first use; without
    // a Waiter the server fails with ERROR_INVALID_PARAMETER instead.
    static void start(std::unique_ptr<AcceptHandling>& handling, Overlappable& server,
                      BufferedStreamAcceptor& acceptor, std::function<bool()> accept,
                      Function handler);
    // Starts handing out clients, from the next turn on.
    void start(Function handler);
    void stop();
    void complete() override;

private:
    static constexpr unsigned maxPerTurn = 16;

    EventFailable& server;
    Waiter& waiter;
    BufferedStreamAcceptor& acceptor;
    std::function<bool()> accept;
    Handler<std::unique_ptr<BufferedStream>> handler;
    bool on = false;
};

} // namespace ostrel::io

#endif

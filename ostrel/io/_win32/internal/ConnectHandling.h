#ifndef OSTREL_IO_WIN32_INTERNAL_CONNECTHANDLING_H
#define OSTREL_IO_WIN32_INTERNAL_CONNECTHANDLING_H

// A connect served by a handler; internal to the library.
#include "ostrel/io/Completion.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/Handler.h"
#include "ostrel/io/_win32/Waiter.h"

#include <functional>
#include <utility>

namespace ostrel::io {

// The client stream names this Completion for every Event and Timer its connector parks (the
// attempt's Event, a retry, a deadline); each report makes the connector's attempt again, and
// once it is done or has failed the handler gets 0 or the stream's error, once.
class ConnectHandling final : public Completion {
public:
    ConnectHandling(EventFailable& stream, Waiter& waiter, std::function<bool()> attempt,
                    std::function<void(unsigned long)> handler)
        : stream(stream), attempt(std::move(attempt)) {
        this->handler.set(std::move(handler));
        stream.setCompletion(this);
        waiter.post(*this);
    }
    ~ConnectHandling() { release(); }

    void complete() override {
        const bool connected = attempt();
        if (!connected && !stream.failed())
            return;
        release();
        handler(connected ? 0 : stream.getErrorCode());
    }

private:
    void release() {
        if (stream.getCompletion() == this)
            stream.setCompletion(nullptr);
    }

    EventFailable& stream;
    std::function<bool()> attempt;
    Handler<unsigned long> handler;
};

} // namespace ostrel::io

#endif

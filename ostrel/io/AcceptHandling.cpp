#include "ostrel/io/_win32/internal/AcceptHandling.h"

#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/Overlappable.h"
#include "ostrel/io/_win32/Waiter.h"

#include <utility>
#include <windows.h>

namespace ostrel::io {

AcceptHandling::AcceptHandling(EventFailable& server, Waiter& waiter,
                               BufferedStreamAcceptor& acceptor, std::function<bool()> accept)
    : server(server), waiter(waiter), acceptor(acceptor), accept(std::move(accept)) {}

AcceptHandling::~AcceptHandling() {
    stop();
}

void AcceptHandling::start(std::unique_ptr<AcceptHandling>& handling, Overlappable& server,
                           BufferedStreamAcceptor& acceptor, std::function<bool()> accept,
                           Function handler) {
    if (server.getWaiter() == nullptr) {
        if (!server.failed())
            server.setErrorCode(ERROR_INVALID_PARAMETER);
        return;
    }
    if (!handling)
        handling = std::make_unique<AcceptHandling>(server, *server.getWaiter(), acceptor,
                                                    std::move(accept));
    handling->start(std::move(handler));
}

void AcceptHandling::start(Function f) {
    handler.set(std::move(f));
    on = true;
    server.setCompletion(this);
    waiter.post(*this);
}

void AcceptHandling::stop() {
    on = false;
    if (server.getCompletion() == this)
        server.setCompletion(nullptr);
    waiter.unpost(*this);
}

void AcceptHandling::complete() {
    for (unsigned n = 0; on; ++n) {
        if (n == maxPerTurn) {
            waiter.post(*this);
            return;
        }
        if (!accept()) {
            if (server.failed()) {
                // The server's failure, once: a null stream, the error in the server.
                stop();
                handler(nullptr);
            }
            return;
        }
        if (!handler(std::unique_ptr<BufferedStream>(acceptor.getAcceptedBufferedStream(nullptr))))
            return;
    }
}

} // namespace ostrel::io

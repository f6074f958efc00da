#include "ostrel/io/LocalAcceptor.h"

#include "ostrel/io/LocalPipePath.h"
#include "ostrel/io/LocalServerSocketBase.h"
#include "ostrel/io/LocalSocket.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"
#include "ostrel/io/_win32/internal/AcceptHandling.h"

namespace ostrel::io {

LocalAcceptor::LocalAcceptor(LocalServerSocketBase* socket, const char* name)
    : Completer(socket), retry(socket->getWaiter(), socket) {
    unsigned long refused = makeLocalPipePath(name, path);
    if (refused != 0 && !socket->failed())
        socket->setErrorCode(refused);
    socket->waitOutShortages();
}

// An instance offered beside the server socket's handle, with its own Overlapped. The instance
// is closed only after the system has let go of the record.
class LocalAcceptor::Spare {
public:
    explicit Spare(LocalServerSocketBase* server) : overlapped(server) {}
    ~Spare() {
        if (instance != nullptr) {
            overlapped.end(instance);
            CloseHandle(instance);
        }
    }
    Spare(const Spare&) = delete;
    Spare& operator=(const Spare&) = delete;

    Overlapped overlapped;
    void* instance = nullptr;
};

LocalAcceptor::LocalAcceptor(LocalServerSocketBase* socket, const char* name, unsigned instances)
    : LocalAcceptor(socket, name) {
    if (socket->getWaiter() == nullptr)
        return;
    for (unsigned i = 1; i < instances; ++i)
        spares.push_back(std::make_unique<Spare>(socket));
}

LocalAcceptor::~LocalAcceptor() = default;

LocalServerSocketBase& LocalAcceptor::server() const {
    return static_cast<LocalServerSocketBase&>(*getOverlappable());
}

bool LocalAcceptor::accept() {
    if (deadline.isArmed() && !failed() && !accepted && deadline.passed()) {
        cancel();
        if (!accepted && !failed())
            setErrorCode(ERROR_TIMEOUT);
    }
    const bool done = acceptOnce();
    if (done || failed())
        deadline.clear();
    return done;
}

bool LocalAcceptor::cancel() {
    bool ended = false;
    bool completed = false;
    unsigned long bytes = 0, error = 0;
    if (getOverlapped() != nullptr &&
        getOverlapped()->cancel(server().getHandle(), completed, bytes, error)) {
        ended = true;
        if (completed) {
            checkWaitedResult();
        } else {
            getOverlapped()->removeFromWaiter();
            CloseHandle(server().takeHandle());
        }
    }
    for (auto& spare : spares) {
        if (!spare->overlapped.cancel(spare->instance, completed, bytes, error))
            continue;
        ended = true;
        // One whose client came stays parked, for accept() to collect.
        if (!completed) {
            spare->overlapped.removeFromWaiter();
            CloseHandle(spare->instance);
            spare->instance = nullptr;
        }
    }
    return ended;
}

void LocalAcceptor::cancelAfter(unsigned long ms) {
    if (server().getWaiter() != nullptr)
        deadline.start(server().getWaiter(), &server(), ms);
}

bool LocalAcceptor::acceptOnce() {
    if (failed())
        return false;
    if (accepted)
        return true;
    if (retry.passFull())
        return false;
    // Ends the delay after a shortage once it has passed; instances are created again then.
    retry.due();
    if (acceptFirst()) {
        retry.countInPass();
        return true;
    }
    for (std::size_t i = 0; i < spares.size() && !failed(); ++i) {
        if (acceptSpare(*spares[i])) {
            accepted = true;
            acceptedSpare = static_cast<int>(i);
            retry.countInPass();
            return true;
        }
    }
    if (failed())
        leaveWaiter();
    return false;
}

// The server socket's handle, as the completion pattern runs it.
bool LocalAcceptor::acceptFirst() {
    if (isWaited())
        return checkWaitedResult();
    if (retry.isDelaying())
        return false;
    while (!server().createNamedPipe(path.c_str())) {
        if (!putOff())
            return false;
    }
    retry.taken();
    if (server().connectNamedPipe(getOverlapped())) {
        accepted = true;
        return true;
    }
    addInFlightToWaiter();
    return false;
}

// The same steps for a spare instance: offered when empty, collected when parked.
bool LocalAcceptor::acceptSpare(Spare& spare) {
    unsigned long bytes = 0;
    if (spare.overlapped.getWaiter() != nullptr) {
        if (spare.overlapped.getResult(bytes, spare.instance)) {
            spare.overlapped.removeFromWaiter();
            return true;
        }
        return false;
    }
    if (retry.isDelaying())
        return false;
    spare.instance = server().createLaterInstance(path.c_str());
    if (spare.instance == nullptr) {
        putOff();
        return false;
    }
    retry.taken();
    if (server().connectInstance(spare.instance, &spare.overlapped))
        return true;
    if (!failed())
        spare.overlapped.parkInFlight(*server().getWaiter());
    return false;
}

// After a failure no spare stays parked, so none keeps waking the loop.
void LocalAcceptor::leaveWaiter() {
    for (auto& spare : spares)
        spare->overlapped.removeFromWaiter();
}

bool LocalAcceptor::putOff() {
    const unsigned long e = server().takeShortage();
    if (e == 0)
        return false;
    if (!retry.shortage(e)) {
        setErrorCode(e);
        return false;
    }
    if (server().getWaiter() != nullptr)
        return false;
    retry.sleep();
    return true;
}

void LocalAcceptor::handleWaitedResult(unsigned long) {
    accepted = true;
}

void LocalAcceptor::setStreamBufferSizes(unsigned long long reading, unsigned long long writing) {
    readingBufferSize = reading;
    writingBufferSize = writing;
}

BufferedStream* LocalAcceptor::getAcceptedBufferedStream(Waiter* waiter) {
    if (!accepted)
        return nullptr;
    Waiter* streamWaiter = waiter != nullptr ? waiter : server().getWaiter();
    void* instance = nullptr;
    if (acceptedSpare < 0) {
        instance = server().takeHandle();
    } else {
        // The server socket's handle stays offered; the spare is offered again by the next
        // accept().
        instance = spares[acceptedSpare]->instance;
        spares[acceptedSpare]->instance = nullptr;
        acceptedSpare = -1;
    }
    auto* stream = new LocalSocket(std::make_unique<EventFactory>(), streamWaiter, instance,
                                   readingBufferSize, writingBufferSize);
    stream->setMessageReadMode(server().getPipeMode() == PipeMode::message);
    accepted = false;
    return stream;
}

void LocalAcceptor::startAccepting(std::function<void(std::unique_ptr<BufferedStream>)> handler) {
    AcceptHandling::start(
        handling, *getOverlappable(), *this, [this] { return accept(); }, std::move(handler));
}

void LocalAcceptor::stopAccepting() {
    if (handling)
        handling->stop();
}

} // namespace ostrel::io

#include "ostrel/io/EventFactory.h"

#include "ostrel/io/SocketEventFactory.h"
#include "ostrel/io/WSAInterface.h"

#include <cstddef>
#include <typeinfo>

#include <winsock2.h>

namespace ostrel::io {

namespace {

// Event objects kept for reuse, per kind; bounded, so that a burst of closed connections does
// not hold many handles. Closed with their kind's call when the process ends.
class KeptEvents {
public:
    explicit KeptEvents(void (*close)(void*)) : close(close) {}
    ~KeptEvents() {
        for (std::size_t i = 0; i < count; ++i)
            close(events[i]);
    }
    KeptEvents(const KeptEvents&) = delete;
    KeptEvents& operator=(const KeptEvents&) = delete;

    void* take() {
        AcquireSRWLockExclusive(&lock);
        void* event = count > 0 ? events[--count] : nullptr;
        ReleaseSRWLockExclusive(&lock);
        return event;
    }
    // True means that the stock owns the event from now on; on false, as for a 65th one, it still
    // belongs to the caller.
    bool put(void* event) {
        AcquireSRWLockExclusive(&lock);
        bool room = count < capacity;
        if (room)
            events[count++] = event;
        ReleaseSRWLockExclusive(&lock);
        return room;
    }

private:
    static constexpr std::size_t capacity = 64;
    void (*close)(void*);
    SRWLOCK lock = SRWLOCK_INIT;
    void* events[capacity] = {};
    // The events held are events[0] to events[count - 1]; take() hands out the one put last.
    std::size_t count = 0;
};

KeptEvents& kept(bool socketEvents, bool finished) {
    if (socketEvents) {
        // Made after the Windows Sockets interface, so destroyed before it shuts Windows Sockets
        // down.
        WSAInterface::get();
        static KeptEvents clean([](void* event) { WSACloseEvent(event); });
        static KeptEvents done([](void* event) { WSACloseEvent(event); });
        return finished ? done : clean;
    }
    static KeptEvents clean([](void* event) { CloseHandle(event); });
    static KeptEvents done([](void* event) { CloseHandle(event); });
    return finished ? done : clean;
}

} // namespace

void* EventFactory::createEvent() {
    if (typeid(*this) == typeid(EventFactory)) {
        if (void* event = takeKept(false))
            return event;
    }
    // Manual reset and initially unsignalled: once set, it stays signalled through any number of
    // waits until resetEvent().
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

bool EventFactory::setEvent(void* event) {
    return SetEvent(event) != FALSE;
}

bool EventFactory::resetEvent(void* event) {
    return ResetEvent(event) != FALSE;
}

bool EventFactory::isOwnFactory(const EventFactory& factory) {
    const std::type_info& type = typeid(factory);
    return type == typeid(EventFactory) || type == typeid(SocketEventFactory);
}

void EventFactory::destroyEvent(void* event) {
    if (event != nullptr)
        CloseHandle(event);
}

void* EventFactory::takeKept(bool socketEvents) {
    return kept(socketEvents, false).take();
}

EventFactory::Kept EventFactory::takeKeptFor(const EventFactory& factory) {
    if (!isOwnFactory(factory))
        return {nullptr, false};
    const bool socketEvents = typeid(factory) == typeid(SocketEventFactory);
    if (void* event = kept(socketEvents, true).take())
        return {event, true};
    return {takeKept(socketEvents), false};
}

bool EventFactory::keep(const EventFactory& factory, void* event, bool finished) {
    if (!isOwnFactory(factory))
        return false;
    return kept(typeid(factory) == typeid(SocketEventFactory), finished).put(event);
}

} // namespace ostrel::io

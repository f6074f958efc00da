/*
 * Runs the steps shared by operations that may finish only after a wait, all on one Overlapped
 * record. An unfinished operation is parked in the owner's Waiter; a later call finds it there,
 * collects its result and takes it out again. Without a record the parking and cancelling steps do
 * nothing.
 */
#include "ostrel/io/Completer.h"

#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"

namespace ostrel::io {

Completer::Completer(Overlappable* overlappable) : overlappable(overlappable) {
    if (overlappable->getWaiter() != nullptr)
        overlapped = std::make_unique<Overlapped>(overlappable);
}

Completer::~Completer() {
    endOperation();
}

void Completer::endOperation() {
    if (overlapped)
        overlapped->end(overlappable->getHandle());
}

bool Completer::isWaited() const {
    return overlapped && overlapped->getWaiter() != nullptr;
}

bool Completer::checkWaitedResult() {
    unsigned long bytes = 0;
    if (overlapped->getResult(bytes, overlappable->getHandle())) {
        // Leaving the Waiter comes first: if handleWaitedResult() parks a further operation on the
        // same record, a removal after it would undo that.
        overlapped->removeFromWaiter();
        handleWaitedResult(bytes);
        return true;
    }
    if (failed())
        overlapped->removeFromWaiter();
    return false;
}

void Completer::addToWaiter() {
    if (!failed() && overlapped && overlappable->getWaiter() != nullptr)
        overlapped->addTo(*overlappable->getWaiter());
}

bool Completer::cancelInFlight(bool& completed, unsigned long& bytes, unsigned long& error) {
    if (!overlapped || !overlapped->cancel(overlappable->getHandle(), completed, bytes, error))
        return false;
    overlapped->removeFromWaiter();
    return true;
}

void Completer::addInFlightToWaiter() {
    if (!failed() && overlapped && overlappable->getWaiter() != nullptr)
        overlapped->parkInFlight(*overlappable->getWaiter());
}

} // namespace ostrel::io

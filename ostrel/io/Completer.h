#ifndef OSTREL_IO_COMPLETER_H
#define OSTREL_IO_COMPLETER_H

#include "ostrel/io/Failable.h"
#include "ostrel/io/Overlappable.h"

#include <memory>

namespace ostrel::io {

class Overlapped;

/// The base of every object that runs one kind of operation for an Overlappable (its owner) and
/// completes it after a wait. Its errors are the owner's. It has an Overlapped only when the owner
/// had a Waiter at construction, and must be destroyed before the owner's Overlappable part.
///
/// Every operation follows one pattern: return false if the owner has failed; true if the done
/// state holds; if isWaited(), return checkWaitedResult(); else start the operation, apply a result
/// that came at once and return true, or addToWaiter() and return false.
class OSTREL_API Completer : public FailableReference<Completer> {
public:
    /// Runs operations for overlappable, its owner; makes an Overlapped when the owner has a Waiter
    /// (a failure to make its event object is recorded in the owner).
    explicit Completer(Overlappable* overlappable);
    /// Ends an operation the system still holds, then leaves the Waiter and frees the Overlapped.
    virtual ~Completer();

    Completer(const Completer&) = delete;
    Completer& operator=(const Completer&) = delete;

    /// Applies the result of a finished operation of bytes bytes.
    virtual void handleWaitedResult(unsigned long bytes) = 0;

    /// The owner.
    Overlappable* getOverlappable() const { return overlappable; }
    /// The operation record, or null when the owner had no Waiter at construction.
    Overlapped* getOverlapped() const { return overlapped.get(); }
    /// The owner, which keeps this Completer's error code.
    Failable& getReferencedFailable() const { return *overlappable; }

    /// Cancels an operation still in flight and waits until the system has let go of the record
    /// and the buffer. An owner whose handle goes away before its completers calls it first.
    void endOperation();

protected:
    /// An operation is in progress: the Overlapped is added to a Waiter.
    bool isWaited() const;
    /// Collects a parked operation without blocking: on completion leaves the Waiter, applies the
    /// result and returns true; leaves the Waiter on failure; stays parked while in progress.
    bool checkWaitedResult();
    /// Parks the Overlapped in the owner's Waiter unless the owner has failed.
    void addToWaiter();
    /// addToWaiter() for an overlapped read, write or pipe connect that the system holds on the
    /// record (Overlapped::parkInFlight): a wait may report its completion from the record.
    void addInFlightToWaiter();
    /// Cancels the operation in flight and collects it before returning (Overlapped::cancel),
    /// then leaves the Waiter. False when none was in flight (one that completed before stays
    /// parked, its result to be collected); true with completed and its byte count, or with the
    /// error it ended with (995: cancelled). Records nothing.
    bool cancelInFlight(bool& completed, unsigned long& bytes, unsigned long& error);

private:
    Overlappable* overlappable;
    std::unique_ptr<Overlapped> overlapped;
};

} // namespace ostrel::io

#endif

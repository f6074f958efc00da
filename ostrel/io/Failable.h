#ifndef OSTREL_IO_FAILABLE_H
#define OSTREL_IO_FAILABLE_H

#include "ostrel/Export.h"

namespace ostrel::io {

/// Keeps the Win32 error code of an object's failure; 0 means none. Nothing sets it back to 0.
class OSTREL_API Failable {
public:
    /// An error has been recorded.
    bool failed() const { return errorCode != 0; }
    /// The recorded Win32 or Windows Sockets error code, 0 when none.
    unsigned long getErrorCode() const { return errorCode; }
    /// Records code; every later operation of the object refuses to run.
    void setErrorCode(unsigned long code) { errorCode = code; }

private:
    unsigned long errorCode = 0;
};

/// Gives T the error operations of the Failable that T refers to (T::getReferencedFailable()).
template <class T> class FailableReference {
public:
    /// As Failable, for the referenced error holder.
    bool failed() const { return referenced().failed(); }
    /// As Failable, for the referenced error holder.
    unsigned long getErrorCode() const { return referenced().getErrorCode(); }
    /// As Failable, for the referenced error holder.
    void setErrorCode(unsigned long code) { referenced().setErrorCode(code); }

private:
    Failable& referenced() const { return static_cast<const T*>(this)->getReferencedFailable(); }
};

} // namespace ostrel::io

#endif

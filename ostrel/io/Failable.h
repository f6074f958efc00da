#ifndef OSTREL_IO_FAILABLE_H
#define OSTREL_IO_FAILABLE_H

#include "ostrel/Export.h"

namespace ostrel::io {

/// Keeps the Win32 error code of an object's failure; 0 means none. Nothing sets it back to 0.
class OSTREL_API Failable {
public:
    bool failed() const { return errorCode != 0; }
    unsigned long getErrorCode() const { return errorCode; }
    void setErrorCode(unsigned long code) { errorCode = code; }

private:
    unsigned long errorCode = 0;
};

/// Gives T the error operations of the Failable that T refers to (T::getReferencedFailable()).
template <class T> class FailableReference {
public:
    bool failed() const { return referenced().failed(); }
    unsigned long getErrorCode() const { return referenced().getErrorCode(); }
    void setErrorCode(unsigned long code) { referenced().setErrorCode(code); }

private:
    Failable& referenced() const { return static_cast<const T*>(this)->getReferencedFailable(); }
};

} // namespace ostrel::io

#endif

#ifndef OSTREL_ERRORTEXT_H
#define OSTREL_ERRORTEXT_H

#include "ostrel/Export.h"

#include <string>

namespace ostrel {

// The system's message for a Win32 or Windows Sockets error code (the codes the library records),
// in English where the system has that language and otherwise in its default one, without the
// trailing line break. A code the system has no message for gives "error <code>". Nothing is
// thrown except an allocation failure of the string.
OSTREL_API std::string errorText(unsigned long code);

} // namespace ostrel

#endif

#ifndef OSTREL_ERRORTEXT_H
#define OSTREL_ERRORTEXT_H

#include "ostrel/Export.h"

#include <string>

namespace ostrel {

/// The system's message for a Win32 or Windows Sockets error code (the codes the library records),
/// as UTF-8, in English where the system has that language and otherwise in its default one,
/// without the trailing line break. A code the system has no message for gives "error <code>".
/// Where the system's text misleads, the library's own sentence is given instead: 10048 and 10013
/// say that an address is already in use (10013 is what a bind of a port held exclusively by
/// another socket answers, on Windows and under Wine); 5 and 231 say, besides the system's
/// meaning, that for a pipe server another process already serves a pipe of that name (what a
/// server's first instance answers then). Nothing is thrown except an allocation failure of the
/// string.
OSTREL_API std::string errorText(unsigned long code);

} // namespace ostrel

#endif

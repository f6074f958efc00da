#ifndef OSTREL_IO_LOCALPIPEPATH_H
#define OSTREL_IO_LOCALPIPEPATH_H

#include "ostrel/Export.h"

#include <string>

namespace ostrel::io {

/// Builds the path "\\.\pipe\" and name (UTF-8) into path, as the server and the client both do,
/// and returns 0; or refuses the name, leaves path empty and returns the reason:
/// - ERROR_NO_UNICODE_TRANSLATION (1113): the name is not well-formed UTF-8;
/// - ERROR_INVALID_NAME (123): an empty name, or one that path normalisation would rewrite or let
///   out of the pipe namespace: a '\' or '/' (so no "." or ".." component can follow), a name
///   that is "." or "..", one that ends in '.' or ' ' (both are stripped, so "a." would reach
///   "a"), or one with a control character (U+0001 to U+001F);
/// - ERROR_FILENAME_EXCED_RANGE (206): the path would be longer than 255 characters as Windows
///   counts them (UTF-16 units: a character beyond U+FFFF counts twice), that is a name of more
///   than 246. A name is never cut, so two names never reach one pipe.
/// Every other name is kept as it is (pipe names are compared without regard to case).
OSTREL_API unsigned long makeLocalPipePath(const char* name, std::string& path);

} // namespace ostrel::io

#endif

/*
 * Defines the pipe stream's destructor, which adds no cleanup itself.
 */
#include "ostrel/io/LocalSocket.h"

namespace ostrel::io {

LocalSocket::~LocalSocket() = default;

} // namespace ostrel::io

#ifndef OSTREL_OSTREL_H
#define OSTREL_OSTREL_H

/// \file
/// The whole public interface in one include. It brings in windows.h and winsock2.h (through the
/// headers that embed system records); include the single headers instead to keep them out.

/// \namespace ostrel
/// The utilities for an application's threads and processes: Mutex, CondVar, Thread, Log,
/// PseudoRandom, errorText().

/// \namespace ostrel::io
/// The I/O classes: the Waiter and what parks in it, the streams, the named-pipe and TCP servers
/// and clients.

#include "ostrel/CondVar.h"
#include "ostrel/ErrorText.h"
#include "ostrel/Export.h"
#include "ostrel/Log.h"
#include "ostrel/Mutex.h"
#include "ostrel/PseudoRandom.h"
#include "ostrel/Thread.h"
#include "ostrel/Version.h"
#include "ostrel/io/AcceptRetry.h"
#include "ostrel/io/BlockingStream.h"
#include "ostrel/io/Buffer.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/BufferedStreamAcceptor.h"
#include "ostrel/io/Completer.h"
#include "ostrel/io/Completion.h"
#include "ostrel/io/DataReader.h"
#include "ostrel/io/DataStream.h"
#include "ostrel/io/DataWriter.h"
#include "ostrel/io/Deadline.h"
#include "ostrel/io/Event.h"
#include "ostrel/io/EventFactory.h"
#include "ostrel/io/EventFailable.h"
#include "ostrel/io/Failable.h"
#include "ostrel/io/Handler.h"
#include "ostrel/io/LengthFormat.h"
#include "ostrel/io/LocalAcceptor.h"
#include "ostrel/io/LocalClientSocket.h"
#include "ostrel/io/LocalConnector.h"
#include "ostrel/io/LocalPipePath.h"
#include "ostrel/io/LocalServerSocket.h"
#include "ostrel/io/LocalServerSocketBase.h"
#include "ostrel/io/LocalSocket.h"
#include "ostrel/io/MessageStream.h"
#include "ostrel/io/Overlappable.h"
#include "ostrel/io/PipeMode.h"
#include "ostrel/io/PipeSecurity.h"
#include "ostrel/io/Process.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/SocketAddress.h"
#include "ostrel/io/SocketEventFactory.h"
#include "ostrel/io/SocketMixin.h"
#include "ostrel/io/StreamBuffer.h"
#include "ostrel/io/TCPAcceptor.h"
#include "ostrel/io/TCPClientSocket.h"
#include "ostrel/io/TCPConnector.h"
#include "ostrel/io/TCPServerSocket.h"
#include "ostrel/io/TCPServerSocketBase.h"
#include "ostrel/io/TCPSocket.h"
#include "ostrel/io/Timer.h"
#include "ostrel/io/WSAInterface.h"
#include "ostrel/io/WakeUp.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Overlapped.h"
#include "ostrel/io/_win32/Waiter.h"

#endif

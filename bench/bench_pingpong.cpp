// pingpong-pipe, pingpong-tcp: round trips per second of one 64-byte data-stream string (its
// length 0x40 as a one-byte varint, then the 64 bytes): the client sends it, the server reads it
// and sends it back, the client reads the echo and checks it. The count is the number of round
// trips. ostrel goes through DataStream.
// pingpong-loop-pipe, pingpong-loop-tcp: the same exchange on the service-loop path, through
// ReadingBuffer::read and WritingBuffer::write with a wait on the Waiter while pending (the frame
// parsed by hand); raw and asio as in pingpong-pipe and -tcp.
// pingpong-handler-pipe, pingpong-handler-tcp: the same exchange served by handlers (a stream
// that keeps reading and queues its writes, each end's Waiter::run()); raw and asio as above.
#include "bench_common.h"

#include "ostrel/io/DataStream.h"

#include <array>
#include <functional>

namespace {

using bench::chunkSize;
using bench::Transport;

// Must stay below 128. frameAt() writes the length as one byte and the servers compare that single
// byte, so a longer message would need a longer prefix and a different frameSize.
constexpr std::size_t messageSize = 64;
constexpr std::size_t frameSize = messageSize + 1;
using Frame = std::array<char, frameSize>;

// Message i is a 64-byte window into the shared pattern: i = 2 starts at offset 128, reduced
// modulo the period. The offset can fall close to the end of the period, so the pattern must stay
// readable for a message's length beyond it.
const char* messageAt(long long i) {
    return reinterpret_cast<const char*>(bench::pattern()) +
           (static_cast<std::size_t>(i) * messageSize) % bench::period();
}

// The result depends on i alone, so a client can rebuild the frame it sent and compare the echo
// with it, without keeping a history.
Frame frameAt(long long i) {
    Frame frame;
    frame[0] = static_cast<char>(messageSize);
    std::memcpy(frame.data() + 1, messageAt(i), messageSize);
    return frame;
}

double pingPongOstrel(Transport transport, long long trips) {
    // The pair is connected before timeEnds() is called, so setup is not part of the work handed
    // over for timing. The first callable is the server's end, the second the client's, and
    // neither can finish without the other.
    bench::OstrelPair pair(transport);
    double seconds = bench::timeEnds(
        [&] {
            ostrel::io::DataStream data(*pair.server);
            for (long long i = 0; i < trips; ++i) {
                std::string message = data.readString();
                data.writeString(message);
                // The flush is needed on each trip. An echo left in the write buffer would keep
                // the client waiting in readString() while this end waits for the next message.
                bench::check(data.flush(), "ostrel echo", data.getErrorCode());
            }
        },
        [&] {
            ostrel::io::DataStream data(*pair.client);
            for (long long i = 0; i < trips; ++i) {
                data.writeString(messageAt(i), messageSize);
                bench::check(data.flush(), "ostrel send", data.getErrorCode());
                std::string echo = data.readString();
                // The size is compared first, so memcmp does not run past the end of a short
                // string.
                bench::check(echo.size() == messageSize &&
                                 std::memcmp(echo.data(), messageAt(i), messageSize) == 0,
                             "ostrel echo check", data.getErrorCode());
            }
        });
    // A message and its echo count as one trip: 5000 trips in 0.25 s give 20000 per second.
    return static_cast<double>(trips) / seconds;
}

// Reads one frame on the service-loop path into frame.
void loopReadFrame(ostrel::io::BufferedStream& stream, Frame& frame) {
    // A frame may arrive in pieces, and got is where the next one goes: pieces of 40 and 25 bytes
    // move it from 0 to 40 to 65, which ends the loop.
    for (std::size_t got = 0; got < frameSize;) {
        const char* data = nullptr;
        std::size_t n = bench::loopRead(stream, data);
        // Tested before the copy because frame has room for 65 bytes. A piece reaching into a
        // following frame is an error here, which holds as long as the client waits for each echo
        // before sending again.
        bench::check(n > 0 && got + n <= frameSize, "ostrel loop ping-pong: bad frame");
        std::memcpy(frame.data() + got, data, n);
        got += n;
    }
}

double pingPongOstrelLoop(Transport transport, long long trips) {
    bench::OstrelPair pair(transport);
    double seconds = bench::timeEnds(
        [&] {
            Frame frame;
            for (long long i = 0; i < trips; ++i) {
                loopReadFrame(*pair.server, frame);
                // The server looks at the length byte alone; the payload is compared once, by the
                // client, after both directions.
                bench::check(frame[0] == static_cast<char>(messageSize), "ostrel frame length");
                bench::loopWrite(*pair.server, frame.data(), frameSize);
            }
        },
        [&] {
            Frame echo;
            for (long long i = 0; i < trips; ++i) {
                Frame frame = frameAt(i);
                bench::loopWrite(*pair.client, frame.data(), frameSize);
                loopReadFrame(*pair.client, echo);
                // Comparing the arrays covers all 65 bytes, the length prefix included.
                bench::check(echo == frame, "ostrel loop echo check");
            }
        });
    return static_cast<double>(trips) / seconds;
}

// One end served by handlers: each whole frame that arrives is passed to onFrame; run() until
// trips frames have arrived.
void handlerEnd(ostrel::io::Waiter& waiter, ostrel::io::BufferedStream& stream, long long trips,
                const std::function<void(const Frame&, long long)>& onFrame) {
    // The reading handler captures these three by reference to carry a partial frame from one call
    // to the next. They must outlive its calls, so run() is called within this same function.
    Frame frame;
    std::size_t got = 0;
    long long frames = 0;
    stream.startReading([&](const char* data, std::size_t n) {
        bench::check(got + n <= frameSize, "ostrel handler ping-pong: bad frame");
        std::memcpy(frame.data() + got, data, n);
        got += n;
        // An incomplete frame stays in place, and the next call appends to it at got.
        if (got < frameSize)
            return;
        got = 0;
        // onFrame gets the zero-based index, since frames is raised afterwards. With 5000 trips
        // the last call has index 4999, then the count reaches 5000 and the waiter is stopped.
        onFrame(frame, frames);
        if (++frames == trips)
            waiter.stop();
    });
    // The loop is meant to end through stop(), so an end of stream reported while it runs is a
    // failure whatever its code.
    stream.setEndHandler([](unsigned long e) { bench::fail("ostrel handler ping-pong end", e); });
    bench::check(waiter.run(), "ostrel handler run", waiter.getErrorCode());
}

double pingPongOstrelHandler(Transport transport, long long trips) {
    bench::OstrelPair pair(transport);
    double seconds = bench::timeEnds(
        [&] {
            handlerEnd(pair.serverWaiter, *pair.server, trips, [&](const Frame& frame, long long) {
                bench::check(frame[0] == static_cast<char>(messageSize), "ostrel frame length");
                pair.server->enqueue(frame.data(), frameSize);
            });
        },
        [&] {
            // The handlers act only on frames that arrive, so the client has to queue the first
            // one itself. Without it both ends would wait for each other forever.
            Frame first = frameAt(0);
            pair.client->enqueue(first.data(), frameSize);
            handlerEnd(pair.clientWaiter, *pair.client, trips, [&](const Frame& echo, long long i) {
                bench::check(echo == frameAt(i), "ostrel handler echo check");
                // Each echo releases the next frame, which keeps one frame in flight. With 5000
                // trips, echo 4998 sends frame 4999 and echo 4999 sends nothing, so the server
                // gets exactly the number it counts to.
                if (i + 1 < trips) {
                    Frame next = frameAt(i + 1);
                    pair.client->enqueue(next.data(), frameSize);
                }
            });
        });
    return static_cast<double>(trips) / seconds;
}

// Reads one frame through a 4096-byte buffer, as the library's reading buffer does.
void rawReadFrame(bench::RawIo& io, char (&buffer)[chunkSize]) {
    // Each read offers all the remaining room, not just the rest of the frame, so one call can
    // take a whole frame. Bytes beyond the 65th would be dropped unnoticed; the callers avoid that
    // by having one frame in flight at a time.
    for (DWORD got = 0; got < frameSize;) {
        DWORD n = io.read(buffer + got, chunkSize - got);
        bench::check(n > 0, "raw ping-pong: early end of stream");
        got += n;
    }
}

double pingPongRaw(Transport transport, long long trips) {
    bench::RawPair pair(transport);
    double seconds = bench::timeEnds(
        [&] {
            bench::RawIo io(pair.server, pair.socket);
            char buffer[chunkSize];
            for (long long i = 0; i < trips; ++i) {
                rawReadFrame(io, buffer);
                bench::check(buffer[0] == static_cast<char>(messageSize), "raw frame length");
                // The echo goes out straight from the read buffer, limited to the 65 bytes of the
                // frame.
                io.writeAll(buffer, frameSize);
            }
        },
        [&] {
            bench::RawIo io(pair.client, pair.socket);
            char buffer[chunkSize];
            for (long long i = 0; i < trips; ++i) {
                Frame frame = frameAt(i);
                io.writeAll(frame.data(), frameSize);
                rawReadFrame(io, buffer);
                bench::check(std::memcmp(buffer, frame.data(), frameSize) == 0, "raw echo check");
            }
        });
    return static_cast<double>(trips) / seconds;
}

#ifdef OSTREL_BENCH_ASIO
template <class Stream> void asioEcho(Stream& stream, asio::io_context& context, long long trips) {
    char buffer[chunkSize];
    long long i = 0;
    // next starts one read, whose handler starts the write, whose handler calls next again. The
    // handlers hold references to these locals, so the function must not return before the chain
    // has ended.
    std::function<void()> next = [&] {
        if (i == trips)
            return;
        // Without the completion condition async_read would wait until all 4096 bytes of buffer
        // were filled, and the exchange would hang. It completes at 65 bytes or more, and the
        // handler then insists on exactly 65.
        asio::async_read(stream, asio::buffer(buffer), asio::transfer_at_least(frameSize),
                         [&](const asio::error_code& e, std::size_t n) {
                             bench::check(!e && n == frameSize &&
                                              buffer[0] == static_cast<char>(messageSize),
                                          "asio echo read", e.value());
                             asio::async_write(stream, asio::buffer(buffer, frameSize),
                                               [&](const asio::error_code& e, std::size_t) {
                                                   bench::check(!e, "asio echo write", e.value());
                                                   ++i;
                                                   next();
                                               });
                         });
    };
    next();
    // run() returns once no operation is outstanding, which happens when next finds i equal to
    // trips and starts nothing new.
    context.run();
}

template <class Stream> void asioPing(Stream& stream, asio::io_context& context, long long trips) {
    char buffer[chunkSize];
    // Declared outside next because asio::buffer() refers to this memory without copying it. It
    // has to survive the write and then serve for comparing the echo.
    Frame frame;
    long long i = 0;
    std::function<void()> next = [&] {
        if (i == trips)
            return;
        // Overwriting frame is possible here because the previous write and the read of its echo
        // have both completed.
        frame = frameAt(i);
        asio::async_write(stream, asio::buffer(frame), [&](const asio::error_code& e, std::size_t) {
            bench::check(!e, "asio write", e.value());
            asio::async_read(stream, asio::buffer(buffer), asio::transfer_at_least(frameSize),
                             [&](const asio::error_code& e, std::size_t n) {
                                 bench::check(!e && n == frameSize &&
                                                  std::memcmp(buffer, frame.data(), frameSize) == 0,
                                              "asio echo check", e.value());
                                 ++i;
                                 next();
                             });
        });
    };
    next();
    context.run();
}

template <class Pair> double pingPongAsio(long long trips) {
    Pair pair;
    // Each end runs its own io_context, so the handlers of one end are not run by the other end's
    // run().
    double seconds = bench::timeEnds([&] { asioEcho(pair.server, pair.serverContext, trips); },
                                     [&] { asioPing(pair.client, pair.clientContext, trips); });
    return static_cast<double>(trips) / seconds;
}
#endif

} // namespace

int main(int argc, char** argv) {
    bench::Runner run(argc, argv);
    // This is the count handed to the runner; the benchmark functions work with the number they
    // are called with.
    const long long trips = 5000;
    for (bool loop : {false, true}) {
        for (Transport t : {Transport::pipe, Transport::tcp}) {
            const char* name = t == Transport::pipe
                                   ? (loop ? "pingpong-loop-pipe" : "pingpong-pipe")
                                   : (loop ? "pingpong-loop-tcp" : "pingpong-tcp");
            run(name, "ostrel", trips, "round-trips/s", [t, loop](long long n) {
                return loop ? pingPongOstrelLoop(t, n) : pingPongOstrel(t, n);
            });
            run(name, "raw", trips, "round-trips/s",
                [t](long long n) { return pingPongRaw(t, n); });
#ifdef OSTREL_BENCH_ASIO
            // The transport is a run-time value but the asio pair is a template argument, so each
            // transport needs its own instantiation.
            if (t == Transport::pipe)
                run(name, "asio", trips, "round-trips/s", pingPongAsio<bench::AsioPipePair>);
            else
                run(name, "asio", trips, "round-trips/s", pingPongAsio<bench::AsioTcpPair>);
#endif
        }
    }
    for (Transport t : {Transport::pipe, Transport::tcp}) {
        const char* name = t == Transport::pipe ? "pingpong-handler-pipe" : "pingpong-handler-tcp";
        run(name, "ostrel", trips, "round-trips/s",
            [t](long long n) { return pingPongOstrelHandler(t, n); });
        run(name, "raw", trips, "round-trips/s", [t](long long n) { return pingPongRaw(t, n); });
#ifdef OSTREL_BENCH_ASIO
        if (t == Transport::pipe)
            run(name, "asio", trips, "round-trips/s", pingPongAsio<bench::AsioPipePair>);
        else
            run(name, "asio", trips, "round-trips/s", pingPongAsio<bench::AsioTcpPair>);
#endif
    }
    return 0;
}

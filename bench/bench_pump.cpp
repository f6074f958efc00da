// pump-pipe, pump-tcp: one-way bulk transfer from the client end to the server end in 4096-byte
// writes, in MB/s (10^6 bytes). The count is the number of 4096-byte chunks (default 64 MiB).
// The receiver's checksum must equal the sender's. ostrel goes through BlockingStream.
// pump-loop-pipe, pump-loop-tcp: the same transfer on the service-loop path, through
// ReadingBuffer::read and WritingBuffer::write with a wait on the Waiter while pending; raw and
// asio are the same programs as in pump-pipe and pump-tcp.
// pump-handler-pipe, pump-handler-tcp: the same transfer served by handlers: the sender queues
// chunks while less than 64 KiB is queued and tops up when the queue drains to 32 KiB, the
// receiver keeps reading; each end's Waiter::run().
#include "bench_common.h"

#include "ostrel/io/BlockingStream.h"

#include <functional>

namespace {

using bench::chunkSize;
using bench::Transport;

// Chunk 3 starts at offset 12288, reduced modulo the period. As the offset can lie near the
// period's end, the pattern must be readable for a whole chunk beyond it. The memory belongs to
// the pattern, so the pointer stays usable after the call.
const unsigned char* chunkAt(long long i) {
    return bench::pattern() + (static_cast<std::size_t>(i) * chunkSize) % bench::period();
}

// No rate is given unless both ends saw the same number of bytes with the same checksum. For 16384
// chunks that is 67108864 bytes, or about 67.1 MB; in 0.05 s this makes roughly 1342 MB/s.
double figure(long long chunks, double seconds, const bench::Checksum& sent,
              const bench::Checksum& received) {
    bench::check(sent.count() == received.count() && sent.value() == received.value(),
                 "pump checksum");
    return static_cast<double>(chunks) * chunkSize / 1e6 / seconds;
}

double pumpOstrel(Transport transport, long long chunks) {
    bench::OstrelPair pair(transport);
    // Each end updates its own checksum, and the two are compared after timeEnds() has returned,
    // so the ends share no running total.
    bench::Checksum sent, received;
    double seconds = bench::timeEnds(
        [&] {
            ostrel::io::BlockingStream in(*pair.server);
            char buffer[chunkSize];
            for (long long i = 0; i < chunks; ++i) {
                // A successful read has to mean a full chunk, since the checksum then takes in all
                // 4096 bytes of buffer.
                bench::check(in.read(buffer, chunkSize), "BlockingStream::read", in.getErrorCode());
                received.update(buffer, chunkSize);
            }
        },
        [&] {
            ostrel::io::BlockingStream out(*pair.client);
            for (long long i = 0; i < chunks; ++i) {
                // Checksums are computed inside the timed work in every variant, so their cost
                // weighs on all the columns.
                sent.update(chunkAt(i), chunkSize);
                bench::check(out.write(chunkAt(i), chunkSize), "BlockingStream::write",
                             out.getErrorCode());
            }
            // The final chunks may still be in the write buffer, and the receiver waits for every
            // one of them.
            bench::check(out.flush(), "BlockingStream::flush", out.getErrorCode());
        });
    return figure(chunks, seconds, sent, received);
}

double pumpOstrelLoop(Transport transport, long long chunks) {
    bench::OstrelPair pair(transport);
    bench::Checksum sent, received;
    double seconds = bench::timeEnds(
        [&] {
            // Counted in bytes because loopRead() hands out pieces of varying size that need not
            // match the sender's chunks.
            for (long long left = chunks * chunkSize; left > 0;) {
                const char* data = nullptr;
                std::size_t n = bench::loopRead(*pair.server, data);
                bench::check(n > 0, "ostrel loop pump: early end of stream");
                received.update(data, n);
                left -= static_cast<long long>(n);
            }
        },
        [&] {
            for (long long i = 0; i < chunks; ++i) {
                sent.update(chunkAt(i), chunkSize);
                bench::loopWrite(*pair.client, chunkAt(i), chunkSize);
            }
        });
    return figure(chunks, seconds, sent, received);
}

double pumpOstrelHandler(Transport transport, long long chunks) {
    bench::OstrelPair pair(transport);
    bench::Checksum sent, received;
    double seconds = bench::timeEnds(
        [&] {
            // The handler lowers this count from within run(), and the waiter is stopped when it
            // reaches zero. Pieces need not line up with chunks.
            long long left = chunks * chunkSize;
            pair.server->startReading([&](const char* data, std::size_t n) {
                received.update(data, n);
                left -= static_cast<long long>(n);
                if (left <= 0)
                    pair.serverWaiter.stop();
            });
            pair.server->setEndHandler(
                [](unsigned long e) { bench::fail("ostrel handler pump: early end", e); });
            bench::check(pair.serverWaiter.run(), "ostrel handler run");
        },
        [&] {
            ostrel::io::BufferedStream& out = *pair.client;
            // Kept outside topUp so that each call resumes with the first chunk not yet queued.
            long long i = 0;
            std::function<void()> topUp = [&] {
                // If nothing is written meanwhile, an empty queue takes 16 chunks before reaching
                // 65536 bytes. After a drain to 32768, 8 more fill it again. The limit bounds the
                // memory in use, however long the transfer is.
                for (; i < chunks && out.getQueued() < 65536; ++i) {
                    sent.update(chunkAt(i), chunkSize);
                    bench::check(out.enqueue(chunkAt(i), chunkSize), "ostrel enqueue",
                                 out.getErrorCode());
                }
                // With everything queued, refilling gives way to a handler for an empty queue.
                // Stopping the waiter right here would end the loop with up to 64 KiB still
                // unsent.
                if (i == chunks)
                    out.setDrainedHandler(0, [&] { pair.clientWaiter.stop(); });
            };
            // Registered before the first topUp() call. A run of 16 chunks or fewer can be queued
            // whole in that call, which then sets the final handler, and registering this one
            // afterwards would take its place.
            out.setDrainedHandler(32768, topUp);
            // The first fill is made by hand, as there is nothing queued yet that could drain.
            topUp();
            bench::check(pair.clientWaiter.run(), "ostrel handler run");
        });
    return figure(chunks, seconds, sent, received);
}

double pumpRaw(Transport transport, long long chunks) {
    bench::RawPair pair(transport);
    bench::Checksum sent, received;
    double seconds = bench::timeEnds(
        [&] {
            bench::RawIo in(pair.server, pair.socket);
            char buffer[chunkSize];
            for (long long left = chunks * chunkSize; left > 0;) {
                // The request is capped at what is still expected. After short reads the remainder
                // need not be a multiple of 4096: with 1000 bytes left, 1000 are requested.
                DWORD n = in.read(buffer, static_cast<DWORD>(std::min<long long>(left, chunkSize)));
                bench::check(n > 0, "raw pump: early end of stream");
                received.update(buffer, n);
                left -= n;
            }
        },
        [&] {
            bench::RawIo out(pair.client, pair.socket);
            for (long long i = 0; i < chunks; ++i) {
                sent.update(chunkAt(i), chunkSize);
                out.writeAll(chunkAt(i), chunkSize);
            }
        });
    return figure(chunks, seconds, sent, received);
}

#ifdef OSTREL_BENCH_ASIO
// Each end is a chain of asynchronous operations run by its own io_context.
template <class Stream>
void asioSend(Stream& stream, asio::io_context& context, long long chunks, bench::Checksum& sent) {
    long long i = 0;
    // One write is outstanding at a time, as i advances and next runs again only in the completion
    // handler. No local buffer is needed, because the chunk lies in the pattern, which stays put
    // while the write is pending.
    std::function<void()> next = [&] {
        if (i == chunks)
            return;
        sent.update(chunkAt(i), chunkSize);
        asio::async_write(stream, asio::buffer(chunkAt(i), chunkSize),
                          [&](const asio::error_code& e, std::size_t) {
                              bench::check(!e, "asio write", e.value());
                              ++i;
                              next();
                          });
    };
    next();
    context.run();
}

template <class Stream>
void asioReceive(Stream& stream, asio::io_context& context, long long chunks,
                 bench::Checksum& received) {
    // Pending reads fill this buffer and the handlers refer to these locals, so they must live
    // until run() returns at the end of the function.
    char buffer[chunkSize];
    long long left = chunks * chunkSize;
    std::function<void()> next = [&] {
        // Testing for exactly zero is enough: a read asks for no more than left, so the count
        // cannot become negative. Starting no further read lets run() return.
        if (left == 0)
            return;
        auto size = static_cast<std::size_t>(std::min<long long>(left, chunkSize));
        // async_read_some may deliver fewer bytes than requested, hence the checksum and the count
        // use n. An early end of stream arrives as an error and fails the check.
        stream.async_read_some(asio::buffer(buffer, size),
                               [&](const asio::error_code& e, std::size_t n) {
                                   bench::check(!e, "asio read", e.value());
                                   received.update(buffer, n);
                                   left -= static_cast<long long>(n);
                                   next();
                               });
    };
    next();
    context.run();
}

template <class Pair> double pumpAsio(long long chunks) {
    Pair pair;
    bench::Checksum sent, received;
    // The server end receives and the client end sends, each blocking in the run() of its own
    // context until its chain is finished.
    double seconds =
        bench::timeEnds([&] { asioReceive(pair.server, pair.serverContext, chunks, received); },
                        [&] { asioSend(pair.client, pair.clientContext, chunks, sent); });
    return figure(chunks, seconds, sent, received);
}
#endif

} // namespace

int main(int argc, char** argv) {
    bench::Runner run(argc, argv);
    // 67108864 bytes divided by 4096 gives 16384 chunks.
    const long long chunks = (64ll << 20) / chunkSize;
    // The raw and asio programs are run again under each workload name, so every ostrel figure has
    // its own counterparts measured in the same group.
    for (bool loop : {false, true}) {
        for (Transport t : {Transport::pipe, Transport::tcp}) {
            const char* name = t == Transport::pipe ? (loop ? "pump-loop-pipe" : "pump-pipe")
                                                    : (loop ? "pump-loop-tcp" : "pump-tcp");
            run(name, "ostrel", chunks, "MB/s",
                [t, loop](long long n) { return loop ? pumpOstrelLoop(t, n) : pumpOstrel(t, n); });
            run(name, "raw", chunks, "MB/s", [t](long long n) { return pumpRaw(t, n); });
#ifdef OSTREL_BENCH_ASIO
            if (t == Transport::pipe)
                run(name, "asio", chunks, "MB/s", pumpAsio<bench::AsioPipePair>);
            else
                run(name, "asio", chunks, "MB/s", pumpAsio<bench::AsioTcpPair>);
#endif
        }
    }
    for (Transport t : {Transport::pipe, Transport::tcp}) {
        const char* name = t == Transport::pipe ? "pump-handler-pipe" : "pump-handler-tcp";
        // The lambda captures the transport by value and takes its chunk count from the runner's
        // argument, not from the constant above.
        run(name, "ostrel", chunks, "MB/s", [t](long long n) { return pumpOstrelHandler(t, n); });
        run(name, "raw", chunks, "MB/s", [t](long long n) { return pumpRaw(t, n); });
#ifdef OSTREL_BENCH_ASIO
        if (t == Transport::pipe)
            run(name, "asio", chunks, "MB/s", pumpAsio<bench::AsioPipePair>);
        else
            run(name, "asio", chunks, "MB/s", pumpAsio<bench::AsioTcpPair>);
#endif
    }
    return 0;
}

// latency-<transport>[-6k]-p50 and -p99: round-trip time of one data-stream request and its
// response, in microseconds (median and 99th percentile), lower is better. The client sends a
// string (its varint length, then the bytes), the server reads it whole and sends it back, the
// client reads the echo and checks it; each round trip is timed on its own. Strings are 64 bytes;
// the -6k rows send 6000 bytes, which leave the 4096-byte writing buffer in two writes, the case
// in which Nagle's algorithm would hold the second write back for the peer's delayed
// acknowledgement. latency-tcp-6k-8k is the 6000-byte exchange with 8192-byte reading and
// writing buffers at both ends (the server's chosen with setStreamBufferSizes), so that a frame
// leaves in one write and arrives in one read. raw writes and reads in pieces of the same buffer
// size; asio writes each frame at once. The count is the number of round trips.
#include "bench_common.h"

#include "ostrel/io/DataStream.h"

#include <vector>

namespace {

using bench::chunkSize;
using bench::Transport;

// The frame of a string of size bytes: its varint length, then the bytes.
std::string frameOf(std::size_t size, long long i) {
    std::string frame;
    for (std::size_t v = size;; v >>= 7) {
        frame.push_back(static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
        if (v < 0x80)
            break;
    }
    frame.append(reinterpret_cast<const char*>(bench::pattern()) +
                     (static_cast<std::size_t>(i) * 64) % bench::period(),
                 size);
    return frame;
}

// Prints the 99th percentile under name-p99 and returns the median, both in microseconds.
double percentiles(const std::string& name, const char* impl, std::vector<double>& trips) {
    std::sort(trips.begin(), trips.end());
    auto at = [&](double q) {
        return trips[std::min(trips.size() - 1, static_cast<std::size_t>(q * trips.size()))] * 1e6;
    };
    std::printf("RESULT %s-p99 %s %.6g us\n", name.c_str(), impl, at(0.99));
    std::fflush(stdout);
    return at(0.5);
}

// Times each round trip of the client end; the server end echoes.
template <class Echo, class Exchange>
std::vector<double> timed(long long trips, Echo echo, Exchange exchange) {
    std::vector<double> times(static_cast<std::size_t>(trips));
    bench::timeEnds(echo, [&] {
        for (long long i = 0; i < trips; ++i) {
            double start = bench::now();
            exchange(i);
            times[static_cast<std::size_t>(i)] = bench::now() - start;
        }
    });
    return times;
}

double latencyOstrel(const std::string& name, Transport transport, std::size_t size,
                     DWORD bufferSize, long long trips) {
    bench::OstrelPair pair(transport, bufferSize);
    ostrel::io::DataStream server(*pair.server), client(*pair.client);
    std::vector<double> times = timed(
        trips,
        [&] {
            for (long long i = 0; i < trips; ++i) {
                std::string message = server.readString();
                server.writeString(message);
                bench::check(server.flush(), "ostrel echo", server.getErrorCode());
            }
        },
        [&](long long i) {
            std::string frame = frameOf(size, i);
            const char* message = frame.data() + (frame.size() - size);
            client.writeString(message, size);
            bench::check(client.flush(), "ostrel send", client.getErrorCode());
            std::string echo = client.readString();
            bench::check(echo.size() == size && std::memcmp(echo.data(), message, size) == 0,
                         "ostrel echo check", client.getErrorCode());
        });
    return percentiles(name, "ostrel", times);
}

// Writes in pieces of at most one writing buffer (piece bytes), as a flushed DataStream does.
void rawWriteFrame(bench::RawIo& io, const std::string& frame, DWORD piece) {
    for (std::size_t done = 0; done < frame.size(); done += piece)
        io.writeAll(frame.data() + done,
                    static_cast<DWORD>(std::min<std::size_t>(piece, frame.size() - done)));
}

void rawReadFrame(bench::RawIo& io, std::string& frame, std::size_t frameSize, DWORD piece) {
    frame.resize(frameSize);
    for (std::size_t got = 0; got < frameSize;) {
        DWORD n =
            io.read(&frame[got], static_cast<DWORD>(std::min<std::size_t>(piece, frameSize - got)));
        bench::check(n > 0, "raw latency: early end of stream");
        got += n;
    }
}

double latencyRaw(const std::string& name, Transport transport, std::size_t size, DWORD piece,
                  long long trips) {
    bench::RawPair pair(transport);
    bench::RawIo server(pair.server, pair.socket), client(pair.client, pair.socket);
    const std::size_t frameSize = frameOf(size, 0).size();
    std::vector<double> times = timed(
        trips,
        [&] {
            std::string frame;
            for (long long i = 0; i < trips; ++i) {
                rawReadFrame(server, frame, frameSize, piece);
                rawWriteFrame(server, frame, piece);
            }
        },
        [&](long long i) {
            std::string frame = frameOf(size, i), echo;
            rawWriteFrame(client, frame, piece);
            rawReadFrame(client, echo, frameSize, piece);
            bench::check(echo == frame, "raw echo check");
        });
    return percentiles(name, "raw", times);
}

#ifdef OSTREL_BENCH_ASIO
template <class Pair>
double latencyAsio(const std::string& name, std::size_t size, long long trips) {
    Pair pair;
    const std::size_t frameSize = frameOf(size, 0).size();
    std::vector<double> times = timed(
        trips,
        [&] {
            std::string frame(frameSize, '\0');
            for (long long i = 0; i < trips; ++i) {
                asio::read(pair.server, asio::buffer(&frame[0], frameSize));
                asio::write(pair.server, asio::buffer(frame));
            }
        },
        [&](long long i) {
            std::string frame = frameOf(size, i), echo(frameSize, '\0');
            asio::write(pair.client, asio::buffer(frame));
            asio::read(pair.client, asio::buffer(&echo[0], frameSize));
            bench::check(echo == frame, "asio echo check");
        });
    return percentiles(name, "asio", times);
}
#endif

} // namespace

int main(int argc, char** argv) {
    bench::Runner run(argc, argv);
    const long long trips = 3000;
    struct Row {
        const char* name;
        Transport transport;
        std::size_t size;
        DWORD bufferSize;
    };
    for (const Row& row : {Row{"latency-pipe", Transport::pipe, 64, chunkSize},
                           Row{"latency-tcp", Transport::tcp, 64, chunkSize},
                           Row{"latency-tcp-6k", Transport::tcp, 6000, chunkSize},
                           Row{"latency-tcp-6k-8k", Transport::tcp, 6000, 8192}}) {
        std::string name = row.name;
        std::string p50 = name + "-p50";
        run(p50.c_str(), "ostrel", trips, "us", [row, name](long long n) {
            return latencyOstrel(name, row.transport, row.size, row.bufferSize, n);
        });
        run(p50.c_str(), "raw", trips, "us", [row, name](long long n) {
            return latencyRaw(name, row.transport, row.size, row.bufferSize, n);
        });
#ifdef OSTREL_BENCH_ASIO
        run(p50.c_str(), "asio", trips, "us", [row, name](long long n) {
            return row.transport == Transport::pipe
                       ? latencyAsio<bench::AsioPipePair>(name, row.size, n)
                       : latencyAsio<bench::AsioTcpPair>(name, row.size, n);
        });
#endif
    }
    return 0;
}

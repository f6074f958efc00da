// cancel-read-pipe, cancel-read-tcp: reads cancelled and made again, per second. Each operation
// starts a read on the server end (nothing has come, so it stays in flight), cancels it (the
// cancel collects its completion before it returns), has the client send one byte and reads it
// with a new read. ostrel goes through ReadingBuffer::read and cancel(); raw is the same
// sequence by hand: ReadFile, CancelIoEx and a blocking GetOverlappedResult, then a write and a
// second ReadFile. One thread drives both ends.
// deadline-met-pipe, deadline-met-tcp: the client sends one byte and the server reads it, per
// second, each read with a deadline (cancelAfter, 5 s) that it meets; the raw column is the same
// ostrel loop without the deadline, so the traced counts of the two show what a met deadline
// costs in requests.
#include "bench_common.h"

namespace {

using bench::chunkSize;
using bench::Transport;

double cancelReadOstrel(Transport transport, long long count) {
    bench::OstrelPair pair(transport);
    ostrel::io::ReadingBuffer& in = *pair.server->getReadingBuffer();
    const double start = bench::now();
    for (long long i = 0; i < count; ++i) {
        bench::check(!in.read(), "ostrel read stayed in flight", pair.server->getErrorCode());
        bench::check(in.cancel() && !pair.server->failed(), "ostrel cancel",
                     pair.server->getErrorCode());
        const char byte = static_cast<char>(i);
        bench::loopWrite(*pair.client, &byte, 1);
        while (!in.read()) {
            bench::check(!pair.server->failed(), "ostrel read", pair.server->getErrorCode());
            pair.serverWaiter.wait(-1);
        }
        bench::check(in.getLength() == 1 && in.getData()[0] == byte, "ostrel next byte");
        in.setLength(0);
    }
    return static_cast<double>(count) / (bench::now() - start);
}

double readWithDeadline(Transport transport, long long count, bool deadline) {
    bench::OstrelPair pair(transport);
    ostrel::io::ReadingBuffer& in = *pair.server->getReadingBuffer();
    const double start = bench::now();
    for (long long i = 0; i < count; ++i) {
        if (deadline)
            in.cancelAfter(5000);
        const char byte = static_cast<char>(i);
        bench::loopWrite(*pair.client, &byte, 1);
        while (!in.read()) {
            bench::check(!pair.server->failed(), "ostrel read", pair.server->getErrorCode());
            pair.serverWaiter.wait(-1);
        }
        bench::check(in.getLength() == 1 && in.getData()[0] == byte, "ostrel byte");
        in.setLength(0);
    }
    return static_cast<double>(count) / (bench::now() - start);
}

double cancelReadRaw(Transport transport, long long count) {
    bench::RawPair pair(transport);
    bench::RawIo out(pair.client, pair.socket);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buffer[chunkSize];
    const double start = bench::now();
    for (long long i = 0; i < count; ++i) {
        OVERLAPPED record{};
        record.hEvent = event;
        DWORD n = 0;
        bench::check(!ReadFile(pair.server, buffer, chunkSize, nullptr, &record) &&
                         GetLastError() == ERROR_IO_PENDING,
                     "raw read stayed in flight", GetLastError());
        CancelIoEx(pair.server, &record);
        bench::check(!GetOverlappedResult(pair.server, &record, &n, TRUE) &&
                         GetLastError() == ERROR_OPERATION_ABORTED,
                     "raw cancel", GetLastError());
        const char byte = static_cast<char>(i);
        out.writeAll(&byte, 1);
        record = OVERLAPPED{};
        record.hEvent = event;
        if (!ReadFile(pair.server, buffer, chunkSize, nullptr, &record))
            bench::check(GetLastError() == ERROR_IO_PENDING, "raw read", GetLastError());
        bench::check(GetOverlappedResult(pair.server, &record, &n, TRUE) && n == 1 &&
                         buffer[0] == byte,
                     "raw next byte", GetLastError());
    }
    const double seconds = bench::now() - start;
    CloseHandle(event);
    return static_cast<double>(count) / seconds;
}

} // namespace

int main(int argc, char** argv) {
    bench::Runner run(argc, argv);
    const long long count = 5000;
    for (Transport t : {Transport::pipe, Transport::tcp}) {
        const char* name = t == Transport::pipe ? "cancel-read-pipe" : "cancel-read-tcp";
        run(name, "ostrel", count, "cancels/s",
            [t](long long n) { return cancelReadOstrel(t, n); });
        run(name, "raw", count, "cancels/s", [t](long long n) { return cancelReadRaw(t, n); });
        const char* met = t == Transport::pipe ? "deadline-met-pipe" : "deadline-met-tcp";
        std::printf("ALT %s the same ostrel reads without a deadline\n", met);
        run(met, "ostrel", count, "reads/s",
            [t](long long n) { return readWithDeadline(t, n, true); });
        run(met, "raw", count, "reads/s",
            [t](long long n) { return readWithDeadline(t, n, false); });
    }
    return 0;
}

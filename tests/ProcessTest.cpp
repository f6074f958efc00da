// Child processes: arguments that reach the child exactly, only the child's own ends inherited,
// output and error read at once without a deadlock, the exit collected through the Waiter, the
// job that ends a forgotten child, failures as codes with nothing left behind, and teardown in
// every order with output in flight.
#include "ostrel/io/Process.h"
#include "ostrel/io/BufferedStream.h"
#include "ostrel/io/ReadingBuffer.h"
#include "ostrel/io/WritingBuffer.h"
#include "ostrel/io/_win32/Waiter.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

using namespace ostrel::io;
using namespace ostrel::test;

namespace {

// The directory of the running test program, UTF-8, with its trailing separator.
std::string testDirectory() {
    // GetModuleFileNameW returns the length without the terminating NUL, so path and n together
    // give the exact text.
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring text(path, n);
    // Both separators are looked for, and the + 1 keeps the one found: "C:\t\a.exe" becomes
    // "C:\t\". Callers append a bare file name to the result.
    text.erase(text.find_last_of(L"\\/") + 1);
    return utf8Of(text);
}

// The helper is looked for beside the test program, so the current directory of the test run does
// not matter.
std::string childPath() {
    return testDirectory() + "process_child.exe";
}

// Options for the helper child in mode, with the given extra arguments.
ProcessOptions child(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    // The path goes first, as the child's argv[0], and program stays unset. The mode is thus at
    // index 1, where roundTrips() inserts its own.
    options.arguments.push_back(childPath());
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return options;
}

// Reads what has arrived on stream into into; true once the stream has ended (the child closed
// its end). A failure other than the end is a problem.
bool drain(BufferedStream* stream, std::string& into, std::string& problem) {
    // A stream that was not asked for as a pipe, or was merged or taken, counts as ended, so
    // runToEnd() does not wait for it.
    if (stream == nullptr)
        return true;
    ReadingBuffer* buffer = stream->getReadingBuffer();
    while (buffer->read()) {
        if (buffer->getLength() == 0)
            return true;
        into.append(buffer->getData(), buffer->getLength());
        // The bytes have been copied out, so the buffer is emptied before the next read().
        buffer->setLength(0);
    }
    // read() gave nothing without a failure: the read is pending, and the caller has to wait in
    // the Waiter before it drains again.
    if (!stream->failed())
        return false;
    // The child closing its end also shows as a failed stream, but it is the normal end. Any other
    // failure is described in problem, and both return true because nothing more can be read.
    if (!stream->isPeerClosed())
        problem = "a read failed with " + std::to_string(stream->getErrorCode());
    return true;
}

// An empty problem means the run went to its end; only then do the other fields describe a
// finished child.
struct ChildRun {
    std::string output, error, problem;
    unsigned long exitCode = 0;
};

// Runs the child to its end in waiter: writes input (then closes the input), reads output and
// error to their ends and collects the exit.
constexpr int childQuietMs = 40000;

// One thread serves the input, both outputs and the exit in turn, as far as each goes without
// waiting, and only then waits. Neither side can therefore block the other by a full pipe. The
// first problem ends the loop and is returned in the result.
ChildRun runToEnd(Process& process, Waiter& waiter, const std::string& input = std::string()) {
    ChildRun run;
    bool outputEnded = false, errorEnded = false, exited = false;
    size_t sent = 0;
    // Taking the stream moves its ownership here, so that in.reset() below really closes the pipe
    // and the child sees the end of its input. It is null if the input is no pipe.
    std::unique_ptr<BufferedStream> in = process.takeInput();
    while (run.problem.empty()) {
        if (in) {
            WritingBuffer* buffer = in->getWritingBuffer();
            // write() comes before the test of sent, so that the chunk filled in the last turn is
            // still handed over once sent has reached the size.
            while (buffer->write() && sent < input.size()) {
                size_t n = std::min<size_t>(buffer->getCapacity(), input.size() - sent);
                std::memcpy(buffer->getData(), input.data() + sent, n);
                buffer->setLength(n);
                sent += n;
            }
            // All bytes being copied is not enough: a length above 0 means that the last chunk is
            // still in the buffer, and closing now would cut it off. Empty input meets the
            // condition at once. A failed write only drops the input; what the child printed is
            // still collected.
            if (in->failed() || (sent == input.size() && buffer->getLength() == 0))
                in.reset(); // the end of the child's input
        }
        // The flags stay set, and the short-circuit keeps a stream that has ended from being read
        // again.
        outputEnded = outputEnded || drain(process.getOutput(), run.output, run.problem);
        errorEnded = errorEnded || drain(process.getError(), run.error, run.problem);
        exited = exited || process.exited();
        if (process.failed())
            run.problem = "the process failed with " + std::to_string(process.getErrorCode());
        // All three are needed, in whatever order they come: a child that has exited may have left
        // output in the pipe, and closed outputs do not mean an exit. The test stands before the
        // wait, since after the last event nothing would wake it.
        if (outputEnded && errorEnded && exited)
            break;
        // A child may work for seconds without a word (the handle scan does, on a loaded
        // machine), so the bound on one quiet wait is the test's, not a single wait's.
        if (!waiter.wait(childQuietMs))
            run.problem = "nothing happened within the bound";
    }
    run.exitCode = process.getExitCode();
    return run;
}

// An empty line is kept as an empty string, which parseSplit() needs for empty arguments. A final
// newline adds no further line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Two digits make one byte: "6120" gives "a ". In hex, an argument with a newline in it still
// takes just one line of the child's output.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// What the child's "args" printed: the vectors of CommandLineToArgvW and of the C run-time.
struct Split {
    std::vector<std::string> argv, crt;
};

// A heading line selects the vector that the lines after it go to. The headings cannot be mistaken
// for data, because 'r', 'g', 'v' and 't' are no hex digits. An empty line decodes to an empty
// argument and is added like any other.
Split parseSplit(const std::string& text) {
    Split split;
    std::vector<std::string>* into = nullptr;
    for (const std::string& line : lines(text)) {
        if (line.rfind("argv ", 0) == 0)
            into = &split.argv;
        else if (line.rfind("crt ", 0) == 0)
            into = &split.crt;
        else if (into != nullptr)
            into->push_back(fromHex(line));
    }
    return split;
}

::testing::AssertionResult roundTrips(const std::vector<std::string>& arguments) {
    Waiter waiter;
    ProcessOptions options = child(arguments);
    // The mode goes between the path and the tested arguments: {"a b"} becomes {path, "args", "a
    // b"}. options.arguments is then the whole vector that the child must see, its own path
    // included, and can be compared as it stands.
    options.arguments.insert(options.arguments.begin() + 1, "args");
    options.output = ProcessStream::pipe;
    Process process(options, &waiter);
    if (process.failed())
        return ::testing::AssertionFailure() << "not started: " << process.getErrorCode();
    ChildRun run = runToEnd(process, waiter);
    if (!run.problem.empty())
        return ::testing::AssertionFailure() << run.problem;
    Split split = parseSplit(run.output);
    // The two parsers are separate implementations whose rules differ in places, so a command line
    // that suits one does not prove anything about the other.
    if (split.argv != options.arguments)
        return ::testing::AssertionFailure() << "CommandLineToArgvW gave " << split.argv.size()
                                             << " arguments from " << process.getCommandLine();
    if (split.crt != options.arguments)
        return ::testing::AssertionFailure() << "the C run-time gave " << split.crt.size()
                                             << " arguments from " << process.getCommandLine();
    return ::testing::AssertionSuccess();
}

// Waits until the process of id has ended (true) or the bound has passed.
bool endsWithin(unsigned long id) {
    // Waiting needs no more than SYNCHRONIZE. The open handle also keeps the id from being given
    // to another process during the wait.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (h == nullptr)
        return true; // gone already
    DWORD r = WaitForSingleObject(h, waitLimitMs);
    CloseHandle(h);
    return r == WAIT_OBJECT_0;
}

} // namespace

// --- Arguments ---

TEST(ProcessArguments, EveryVectorComesBackFromBothParsers) {
    // Backslashes are special only in front of a quote, so they appear alone, doubled, before a
    // quote and at the end, with and without a space that forces quoting. The non-ASCII texts have
    // UTF-8 sequences of two, three and four bytes, the last a surrogate pair in UTF-16. Wildcards
    // must not be expanded, and the characters special to a command interpreter must arrive as
    // they are.
    const std::vector<std::vector<std::string>> table = {
        {""},
        {"", ""},
        {"plain"},
        {"with space"},
        {"with\ttab"},
        {"two  spaces", " lead", "trail "},
        {"\""},
        {"a\"b"},
        {"\"quoted\""},
        {"back\\slash"},
        {"back\\\\slashes"},
        {"before\\\"quote"},
        {"before\\\\\"quote"},
        {"trailing\\"},
        {"trailing space\\"},
        {"trailing\\\\"},
        {"\\"},
        {"\\\\\\"},
        {"\\\"\\\\\"\\"},
        {"new\nline", "vertical\vtab"},
        {"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80 smile"},
        {"*", "?", "a*b"},
        {"%PATH%", "^&|<>()"},
    };
    for (const auto& arguments : table) {
        // The brackets make empty arguments and outer spaces visible in a failure message.
        std::string shown;
        for (const std::string& a : arguments)
            shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        EXPECT_TRUE(roundTrips(arguments));
    }
}

TEST(ProcessArguments, LongestCommandLineIsTakenAndOnePastItIsRefused) {
    std::string line;
    // The path's length varies with the build directory, so the room is computed from a real line.
    // If the line with the empty argument had 60 units, 58 would be left without its quotes, and
    // 32,708 times 'x' would fill it. An 'x' needs no quoting and adds exactly one unit. The count
    // is taken from the UTF-16 text, not from the UTF-8 bytes.
    ASSERT_EQ(Process::quoteArguments({childPath(), "args", ""}, line), 0u);
    // The last argument, without the two quotes of the empty one, fills the line to 32,766
    // units, the most besides the terminating NUL.
    const size_t room = 32766 - (wideOf(line).size() - 2);
    EXPECT_TRUE(roundTrips({std::string(room, 'x')}));
    Waiter waiter;
    // One 'x' more makes 32,767 units besides the NUL. The id of 0 below shows that no process was
    // made.
    ProcessOptions options = child({"args", std::string(room + 1, 'x')});
    Process refused(options, &waiter);
    EXPECT_EQ(refused.getErrorCode(), static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(refused.getProcessId(), 0u);
}

TEST(ProcessArguments, QuotingFollowsTheBackslashRules) {
    std::string line;
    ASSERT_EQ(Process::quoteArguments({"p", "a b", "x\\\"y", "end\\", "", "q\\\\"}, line), 0u);
    EXPECT_EQ(line, "p \"a b\" \"x\\\\\\\"y\" end\\ \"\" q\\\\");
    // Here the space forces quotes, and the final backslash would escape the closing one. It is
    // therefore doubled, while the backslashes inside the path stay single.
    ASSERT_EQ(Process::quoteArguments({"C:\\Program Files\\p.exe", "with space\\"}, line), 0u);
    EXPECT_EQ(line, "\"C:\\Program Files\\p.exe\" \"with space\\\\\"");
    EXPECT_EQ(Process::quoteArguments({}, line),
              static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    // The first argument is parsed by simpler rules, in which a backslash does not escape a quote,
    // so no quoting could carry this name.
    EXPECT_EQ(Process::quoteArguments({"p\"q"}, line),
              static_cast<unsigned long>(ERROR_BAD_ARGUMENTS));
    // The explicit length keeps the NUL and the 'b' in the string. In a command line the NUL would
    // end the text early.
    EXPECT_EQ(Process::quoteArguments({"p", std::string("a\0b", 3)}, line),
              static_cast<unsigned long>(ERROR_BAD_ARGUMENTS));
}

// --- Refused before anything starts, and failures of the start ---

TEST(ProcessStart, BadTextIsRefusedBeforeAnythingStarts) {
    // The error is compared exactly, so each case shows which check refused it and not merely that
    // the start failed.
    struct Case {
        const char* what;
        ProcessOptions options;
        unsigned long error;
    };
    std::vector<Case> cases;
    cases.push_back({"NUL in an argument", child({"exit", std::string("1\0", 2)}), 160});
    // 0xC3 opens a sequence of two bytes, and '(' cannot continue it.
    cases.push_back({"not UTF-8 in an argument", child({"exit", "\xC3("}), 1113});
    ProcessOptions o = child({"exit", "0"});
    o.variables.push_back({"NAME", std::string("a\0b", 3)});
    cases.push_back({"NUL in a variable", o, 160});
    o = child({"exit", "0"});
    // An environment entry is written as name=value, so this one would read A=B=c and set A
    // instead.
    o.variables.push_back({"A=B", "c"});
    cases.push_back({"'=' in a variable's name", o, 160});
    o = child({"exit", "0"});
    o.variables.push_back({"", "c"});
    cases.push_back({"an empty variable name", o, 160});
    o = child({"exit", "0"});
    // The length of 4 counts 'C', ':', the backslash and the NUL, which a plain literal would
    // lose.
    o.directory = std::string("C:\\\0", 4);
    cases.push_back({"NUL in the directory", o, 160});
    o = child({"exit", "0"});
    o.program = childPath() + "\xFF";
    cases.push_back({"not UTF-8 in the program", o, 1113});
    cases.push_back({"no arguments", ProcessOptions(), 87});
    o = child({"exit", "0"});
    o.bufferSize = 0;
    cases.push_back({"no buffer", o, 87});
    ProcessOptions batch;
    // Windows runs a batch file through cmd.exe, which reads the line by its own rules and takes
    // '&' as the start of another command. The quoting that suits argv does not hold there.
    batch.arguments = {"script.bat", "&calc"};
    cases.push_back({"a batch file with arguments", batch, 50});
    // Windows drops trailing dots and spaces from a file name, so this still names script.CMD. The
    // check must see through them and ignore case.
    batch.arguments = {"C:\\dir\\script.CMD. . ", "x"};
    cases.push_back({"a batch file with trailing dots and spaces", batch, 50});
    // The program decides here, not the first argument, which names an ordinary executable.
    batch.arguments = {"cmd.exe"};
    batch.program = "run.Bat";
    cases.push_back({"a batch file as the program", batch, 50});
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiter waiter;
        // Pipes are requested in each case, so the null streams and the empty Waiter below show
        // that a refusal hands out nothing. A child that never started has not exited either.
        c.options.output = ProcessStream::pipe;
        c.options.input = ProcessStream::pipe;
        Process process(c.options, &waiter);
        EXPECT_EQ(process.getErrorCode(), c.error);
        EXPECT_EQ(process.getProcessId(), 0u);
        EXPECT_EQ(process.getOutput(), nullptr);
        EXPECT_EQ(process.getInput(), nullptr);
        EXPECT_EQ(waiter.getNumEvents(), 0u);
        EXPECT_FALSE(process.exited());
    }
}

TEST(ProcessStart, SystemFailuresAreItsCodesAndLeaveNothingBehind) {
    // A file that is not a program, under a name of its own.
    const std::string notProgram = testDirectory() + "not-a-program-" + uniquePipeName() + ".exe";
    {
        HANDLE f = CreateFileW(wideOf(notProgram).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        // The text has no executable header, so the file is found but cannot be loaded.
        WriteFile(f, "just text\r\n", 11, &written, nullptr);
        // The file was opened without sharing. It has to be closed before the start, which would
        // otherwise fail for the open handle and not for the content.
        CloseHandle(f);
    }
    struct Case {
        const char* what;
        ProcessOptions options;
        unsigned long error;
    };
    std::vector<Case> cases;
    ProcessOptions o;
    o.arguments = {testDirectory() + "no-such-program.exe"};
    cases.push_back({"no such program", o, ERROR_FILE_NOT_FOUND});
    o.arguments = {notProgram};
    cases.push_back({"not a program", o, ERROR_BAD_EXE_FORMAT});
    // The program exists in this case, so the missing directory is the only reason for the
    // failure.
    o = child({"exit", "0"});
    o.directory = testDirectory() + "no-such-directory";
    cases.push_back({"no such directory", o, ERROR_DIRECTORY});
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Waiter waiter;
        // With all three pipes requested, a failed start must leave no stream and no parked event
        // behind.
        c.options.input = c.options.output = c.options.error = ProcessStream::pipe;
        Process process(c.options, &waiter);
        EXPECT_EQ(process.getErrorCode(), c.error);
        EXPECT_EQ(process.getProcessId(), 0u);
        EXPECT_EQ(process.getInput(), nullptr);
        EXPECT_EQ(process.getOutput(), nullptr);
        EXPECT_EQ(process.getError(), nullptr);
        EXPECT_EQ(waiter.getNumEvents(), 0u);
        EXPECT_FALSE(process.exited());
        // There is no process to end, so terminate() reports false, unlike for a child that has
        // already ended.
        EXPECT_FALSE(process.terminate(1));
    }
    DeleteFileW(wideOf(notProgram).c_str());
}

// --- Inheritance ---

namespace {
// The handles the child "pipes" reports: its standard ones and every other pipe it holds.
struct Held {
    // The values stay text, as the child printed them, and are compared as text.
    std::vector<std::string> standard, otherPipes;
};
// Each line is a label followed by handle values: "std 4 8 12" puts three entries in standard. A
// line with any other label goes to otherPipes, so an unexpected one fails the tests that want it
// empty.
Held heldBy(const std::string& output) {
    Held held;
    for (const std::string& line : lines(output)) {
        std::istringstream words(line);
        std::string label, word;
        words >> label;
        while (words >> word)
            (label == "std" ? held.standard : held.otherPipes).push_back(word);
    }
    return held;
}
} // namespace

TEST(ProcessInheritance, InheritableHandleOfTheParentIsNotInTheChild) {
    // TRUE marks both ends as inheritable. A child started with general handle inheritance would
    // get them, so their absence shows that only chosen handles are passed on.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    Waiter waiter;
    ProcessOptions options = child({"pipes"});
    options.input = options.output = options.error = ProcessStream::pipe;
    Process process(options, &waiter);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    ChildRun run = runToEnd(process, waiter);
    ASSERT_EQ(run.problem, "");
    Held held = heldBy(run.output);
    EXPECT_EQ(held.standard.size(), 3u) << run.output;
    EXPECT_TRUE(held.otherPipes.empty()) << run.output;
    for (HANDLE h : {readEnd, writeEnd}) {
        // An inherited handle has the same value in the child as in the parent, so the parent's
        // value can be looked for in the child's list.
        const std::string value = std::to_string(reinterpret_cast<unsigned long long>(h));
        EXPECT_EQ(std::count(held.otherPipes.begin(), held.otherPipes.end(), value), 0);
    }
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

TEST(ProcessInheritance, TwoChildrenStartedAtOnceFromTwoThreadsEachHoldOnlyTheirOwnEnds) {
    // Each thread counts itself in and spins until both are there, so that the first starts fall
    // together. A pipe end made for one child could then be inherited by the other, which the
    // check on otherPipes would show.
    std::atomic<int> ready{0};
    // Each thread writes only its own entry, and the entries are read after both joins, so they
    // need no lock.
    std::string problems[2];
    auto start = [&](int i) {
        Waiter waiter;
        ProcessOptions options = child({"pipes"});
        options.input = options.output = options.error = ProcessStream::pipe;
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        // The rounds repeat the overlap, since one pair of starts may miss it. The first problem
        // stops its thread and stays in place for the report.
        for (int round = 0; round < 5 && problems[i].empty(); ++round) {
            Process process(options, &waiter);
            if (process.failed()) {
                problems[i] = "not started: " + std::to_string(process.getErrorCode());
                break;
            }
            ChildRun run = runToEnd(process, waiter);
            problems[i] = run.problem;
            Held held = heldBy(run.output);
            if (held.standard.size() != 3 || !held.otherPipes.empty())
                problems[i] = "the child holds: " + run.output;
        }
    };
    std::thread first(start, 0), second(start, 1);
    first.join();
    second.join();
    EXPECT_EQ(problems[0], "");
    EXPECT_EQ(problems[1], "");
}

// --- Streams ---

TEST(ProcessStreams, OutputAndErrorOf64MiBEachWrittenAtOnceAreReadWhole) {
    Watchdog dog(100, "reading 64 MiB of output and error");
    // This is far more than a pipe holds. If the parent read one stream to its end first, the
    // child would block on the other and neither side would go on.
    const unsigned long long size = 64ull << 20;
    Waiter waiter;
    ProcessOptions options = child({"write", std::to_string(size)});
    options.output = options.error = ProcessStream::pipe;
    Process process(options, &waiter);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    ChildRun run = runToEnd(process, waiter);
    ASSERT_EQ(run.problem, "");
    EXPECT_EQ(run.exitCode, 0u);
    // The sizes are asserted, not just expected, because the loop below indexes both strings up to
    // size.
    ASSERT_EQ(run.output.size(), size);
    ASSERT_EQ(run.error.size(), size);
    // Byte i is the letter i % 26. The step leaves 11 when divided by 26, so the samples run
    // through 'a', 'l', 'w' and on through the whole alphabet, and a lost or shifted block shows
    // without a test of each byte.
    for (unsigned long long i = 0; i < size; i += 4093) {
        ASSERT_EQ(run.output[i], static_cast<char>('a' + i % 26)) << i;
        ASSERT_EQ(run.error[i], static_cast<char>('a' + i % 26)) << i;
    }
}

TEST(ProcessStreams, MergedErrorArrivesOnTheOutputPipe) {
    Waiter waiter;
    ProcessOptions options = child({"write", "100000"});
    options.output = ProcessStream::pipe;
    options.error = ProcessStream::pipe; // ignored: merged
    options.mergeErrorIntoOutput = true;
    Process process(options, &waiter);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    EXPECT_EQ(process.getError(), nullptr);
    ChildRun run = runToEnd(process, waiter);
    ASSERT_EQ(run.problem, "");
    // The child writes 100,000 bytes to each of its two streams, so the sum shows that both
    // arrived. Their order is not checked.
    EXPECT_EQ(run.output.size(), 200000u);
}

TEST(ProcessStreams, InputWrittenIsReadBackAndItsEndEndsTheChild) {
    Waiter waiter;
    ProcessOptions options = child({"cat"});
    options.input = options.output = ProcessStream::pipe;
    Process process(options, &waiter);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    std::string input;
    // Since 7 is odd, i * 7 takes all 256 byte values, among them NUL, CR, LF and 0x1A, which a
    // text-mode stream on the way would change.
    for (int i = 0; i < 300000; ++i)
        input.push_back(static_cast<char>(i * 7));
    ChildRun run = runToEnd(process, waiter, input);
    ASSERT_EQ(run.problem, "");
    // Comparing to true keeps a failure from printing both strings of 300,000 bytes; the size is
    // shown instead.
    EXPECT_EQ(run.output == input, true) << run.output.size();
}

TEST(ProcessStreams, ChildThatExitsWithoutReadingItsInputFailsTheWritesNotTheLoop) {
    Waiter waiter;
    ProcessOptions options = child({"exit", "4"});
    options.input = ProcessStream::pipe;
    Process process(options, &waiter);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    // The stream is only borrowed here; process still owns it, and the write end stays open until
    // the child breaks the pipe.
    BufferedStream* in = process.getInput();
    WritingBuffer* buffer = in->getWritingBuffer();
    // Writes until the pipe breaks: the child ends without reading, and its end closes.
    for (int i = 0; i < 100000 && !in->failed(); ++i) {
        // The buffer is free, so it is filled completely. Once the pipe is full, write() returns
        // false without a failure, and the wait lasts until the child's exit breaks the pipe.
        if (buffer->write()) {
            std::memset(buffer->getData(), 'x', buffer->getCapacity());
            buffer->setLength(buffer->getCapacity());
        } else if (!in->failed()) {
            ASSERT_TRUE(waiter.wait(waitLimitMs)) << "the write neither went nor failed";
        }
    }
    ASSERT_TRUE(in->failed());
    // Which of the two codes comes depends on how far the closing of the child's end has got when
    // the write meets it.
    EXPECT_TRUE(in->getErrorCode() == ERROR_NO_DATA || in->getErrorCode() == ERROR_BROKEN_PIPE)
        << in->getErrorCode();
    // The pipe can break before the process has fully ended, so the exit is waited for separately.
    while (!process.exited())
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "no exit";
    EXPECT_EQ(process.getExitCode(), 4u);
}

TEST(ProcessStreams, NullDeviceAndParentHandlesWithoutAWaiter) {
    ProcessOptions options = child({"cat"}); // reads the null device: ends at once
    options.output = ProcessStream::pipe;
    options.error = ProcessStream::parent;
    Process process(options, nullptr);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    ReadingBuffer* buffer = process.getOutput()->getReadingBuffer();
    // Without a Waiter the read blocks until the child's end closes.
    EXPECT_FALSE(buffer->read());
    EXPECT_TRUE(process.getOutput()->isPeerClosed());
    // There is no Waiter to collect the exit, so this first call has to give the answer itself.
    EXPECT_TRUE(process.exited());
    EXPECT_EQ(process.getExitCode(), 0u);
}

TEST(ProcessStreams, EnvironmentIsTheParentsWithChangesOrItsOwnSorted) {
    // The parent's names are in capitals and the options below use small letters, because Windows
    // ignores case in variable names. A case-sensitive match would leave the old entries in place.
    SetEnvironmentVariableW(L"OSTREL_PROCESS_TEST_REMOVED", L"1");
    SetEnvironmentVariableW(L"OSTREL_PROCESS_TEST_KEPT", L"kept");
    Waiter waiter;
    ProcessOptions options = child({"env"});
    options.output = ProcessStream::pipe;
    options.variables = {{"ostrel_process_test_kept", "changed"},
                         {"OSTREL_PROCESS_TEST_NEW", "caf\xC3\xA9"}};
    options.removedVariables = {"ostrel_process_test_removed"};
    {
        Process process(options, &waiter);
        ASSERT_FALSE(process.failed()) << process.getErrorCode();
        ChildRun run = runToEnd(process, waiter);
        ASSERT_EQ(run.problem, "");
        std::vector<std::string> entries = lines(run.output);
        auto has = [&](const std::string& entry) {
            return std::find(entries.begin(), entries.end(), entry) != entries.end();
        };
        EXPECT_TRUE(has("ostrel_process_test_kept=changed")) << run.output;
        EXPECT_TRUE(has("OSTREL_PROCESS_TEST_NEW=caf\xC3\xA9")) << run.output;
        EXPECT_FALSE(has("OSTREL_PROCESS_TEST_KEPT=kept"));
        // The name is searched for in the whole output, so a removed variable left with an empty
        // value would be found too.
        EXPECT_EQ(run.output.find("OSTREL_PROCESS_TEST_REMOVED"), std::string::npos);
    }
    options.inheritEnvironment = false;
    // "A" and "a" are the same variable, and the later one wins with its own spelling and value.
    options.variables = {
        {"b", "2"}, {"A", "1"}, {"C", "3"}, {"a", "one"}, {"SystemRoot", "C:\\windows"}};
    options.removedVariables.clear();
    // The child finds the run-time DLLs of the build through PATH.
    wchar_t path[32767];
    // The buffer has room for the longest value a variable can have, and n is its length without
    // the NUL.
    DWORD n = GetEnvironmentVariableW(L"PATH", path, 32767);
    options.variables.push_back({"Path", utf8Of(std::wstring(path, n))});
    options.error = ProcessStream::pipe;
    Process own(options, &waiter);
    ASSERT_FALSE(own.failed()) << own.getErrorCode();
    ChildRun run = runToEnd(own, waiter);
    ASSERT_EQ(run.problem, "");
    // Sorted without regard to case; "a" replaced "A".
    std::vector<std::string> entries = lines(run.output);
    // By plain character codes "C" would stand before "b", so this order also proves that the
    // sorting ignores case.
    std::vector<std::string> expected = {
        "a=one", "b=2", "C=3", "Path=" + utf8Of(std::wstring(path, n)), "SystemRoot=C:\\windows"};
    // The child may list entries beyond these, so only the expected ones are kept, in the order in
    // which they were printed. Comparing the vectors then checks presence and order at once.
    std::vector<std::string> ours;
    for (const std::string& e : entries)
        if (std::find(expected.begin(), expected.end(), e) != expected.end())
            ours.push_back(e);
    EXPECT_EQ(ours, expected) << run.output << run.error << own.getExitCode();
}

TEST(ProcessStreams, WorkingDirectoryWithANonAsciiName) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The name mixes characters that no single ANSI code page covers, the last of them a surrogate
    // pair, so it survives only if UTF-16 is used all the way to the system.
    const std::wstring directory =
        std::wstring(temp) + wideOf(uniquePipeName()) + L"-\u00e9\u65e5\U0001F600";
    ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr)) << GetLastError();
    {
        // The block destroys the Process before the directory is removed, since Windows does not
        // remove a directory that is still the current one of a running process.
        Waiter waiter;
        ProcessOptions options = child({"cwd"});
        options.directory = utf8Of(directory);
        options.output = ProcessStream::pipe;
        Process process(options, &waiter);
        ASSERT_FALSE(process.failed()) << process.getErrorCode();
        ChildRun run = runToEnd(process, waiter);
        ASSERT_EQ(run.problem, "");
        EXPECT_EQ(run.output, utf8Of(directory) + "\n");
    }
    RemoveDirectoryW(directory.c_str());
}

// --- The end ---

TEST(ProcessExit, TerminateEndsTheChildWithTheCode) {
    Waiter waiter;
    ProcessOptions options = child({"sleep"});
    options.output = ProcessStream::pipe;
    Process process(options, &waiter);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    EXPECT_FALSE(process.exited());
    EXPECT_EQ(waiter.getNumEvents(), 1u); // the exit, and nothing else until a read starts
    // The end is only brought about here; runToEnd() still collects the exit and reads the output
    // to its end.
    ASSERT_TRUE(process.terminate(42));
    ChildRun run = runToEnd(process, waiter);
    ASSERT_EQ(run.problem, "");
    EXPECT_EQ(run.exitCode, 42u);
    EXPECT_TRUE(process.terminate(1)); // it has ended: nothing to do
    EXPECT_EQ(process.getExitCode(), 42u);
    EXPECT_EQ(waiter.getNumEvents(), 0u);
}

TEST(ProcessExit, HundredChildrenInOneWaiterEachReportTheirExitCode) {
    Watchdog dog(100, "a hundred children");
    Waiter waiter;
    std::vector<std::unique_ptr<Process>> children;
    for (int i = 0; i < 100; ++i) {
        // A hundred children are more than the 64 handles that one WaitForMultipleObjects call
        // accepts, so the Waiter has to serve them beyond that limit.
        children.push_back(std::make_unique<Process>(child({"exit", std::to_string(i)}), &waiter));
        ASSERT_FALSE(children.back()->failed()) << i << ": " << children.back()->getErrorCode();
        // The context leads from a ready event back to its Process. The unique_ptr keeps that
        // address valid while the vector grows.
        children.back()->setContext(children.back().get());
    }
    size_t left = children.size();
    while (left > 0) {
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << left << " children have not ended";
        void* context = nullptr;
        // One wait may make several children ready, so all of them are taken before the next wait.
        // Each counts once, and left reaches 0 when the last has reported.
        while (waiter.nextReady(context)) {
            auto* process = static_cast<Process*>(context);
            ASSERT_TRUE(process->exited());
            --left;
        }
    }
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(children[i]->getExitCode(), static_cast<unsigned long>(i));
}

// --- The end on handlers ---

// run() returns once nothing but its own wake-up is parked: the exits have left the Waiter.

// How often an exit handler ran and with which code.
struct ExitSeen {
    // The start value of code is none of the exit codes used in these tests, so a handler that
    // never ran cannot pass for one that did.
    int calls = 0;
    unsigned long code = ~0ul;
    // The handler keeps a pointer to this object, which must stay at its address and outlive any
    // call.
    std::function<void(unsigned long)> handler() {
        return [this](unsigned long c) {
            ++calls;
            code = c;
        };
    }
};

TEST(ProcessExitHandler, RunCallsItOnceWithTheCodeAndNeverInsideTheCall) {
    Watchdog dog(60, "a child served by run()");
    Waiter waiter;
    Process process(child({"exit", "7"}), &waiter);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    ExitSeen seen;
    // The child may have ended by now, but the handler must still wait for the Waiter's turn, so
    // calls is 0 right after this line.
    process.setExitHandler(seen.handler());
    EXPECT_EQ(seen.calls, 0);
    ASSERT_TRUE(waiter.run()) << waiter.getErrorCode();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.code, 7u);
    EXPECT_TRUE(process.exited());
    EXPECT_EQ(process.getExitCode(), 7u);
    // Once only, whatever is set later.
    process.setExitHandler(seen.handler());
    ASSERT_TRUE(waiter.run());
    EXPECT_EQ(seen.calls, 1);
}

TEST(ProcessExitHandler, SetAfterTheEndWasCollectedRunsInTheNextTurn) {
    Watchdog dog(60, "a child collected before its handler");
    Waiter waiter;
    Process process(child({"exit", "9"}), &waiter);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    // exited() collects the end here without a handler, which uses up the exit's event. A handler
    // set afterwards has to be scheduled by setExitHandler() itself, or run() would have nothing
    // to call it for.
    while (!process.exited()) {
        ASSERT_FALSE(process.failed()) << process.getErrorCode();
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "no exit";
    }
    ExitSeen seen;
    process.setExitHandler(seen.handler());
    EXPECT_EQ(seen.calls, 0);
    ASSERT_TRUE(waiter.run());
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.code, 9u);
}

TEST(ProcessExitHandler, HundredChildrenInOneWaiterEachGetTheirCode) {
    Watchdog dog(100, "a hundred children on handlers");
    Waiter waiter;
    std::vector<std::unique_ptr<Process>> children;
    // The vector gets its full size first: the handlers point at its elements, and growing it
    // later would move them.
    std::vector<ExitSeen> seen(100);
    for (int i = 0; i < 100; ++i) {
        children.push_back(std::make_unique<Process>(child({"exit", std::to_string(i)}), &waiter));
        ASSERT_FALSE(children.back()->failed()) << i << ": " << children.back()->getErrorCode();
        children.back()->setExitHandler(seen[i].handler());
    }
    ASSERT_TRUE(waiter.run()) << waiter.getErrorCode();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[i].calls, 1) << i;
        EXPECT_EQ(seen[i].code, static_cast<unsigned long>(i)) << i;
    }
}

TEST(ProcessExitHandler, HandlerMayDestroyItsOwnProcess) {
    Watchdog dog(60, "a handler that destroys its Process");
    Waiter waiter;
    auto process = std::make_unique<Process>(child({"exit", "3"}), &waiter);
    ASSERT_FALSE(process->failed()) << process->getErrorCode();
    unsigned long code = 0;
    // The code is stored before the reset, because the reset destroys the Process that was given
    // this handler, and the captured references may go with it. After the handler returns, the
    // Waiter must not touch the Process again.
    process->setExitHandler([&](unsigned long c) {
        code = c;
        process.reset();
    });
    ASSERT_TRUE(waiter.run()) << waiter.getErrorCode();
    EXPECT_EQ(process, nullptr);
    EXPECT_EQ(code, 3u);
}

TEST(ProcessExitHandler, TerminatedChildReportsTheTerminationCode) {
    Watchdog dog(60, "a terminated child on a handler");
    Waiter waiter;
    Process process(child({"sleep"}), &waiter);
    ASSERT_FALSE(process.failed()) << process.getErrorCode();
    ExitSeen seen;
    process.setExitHandler(seen.handler());
    // Ending the child must not call the handler from inside terminate(); the call belongs to
    // run().
    ASSERT_TRUE(process.terminate(42));
    EXPECT_EQ(seen.calls, 0);
    ASSERT_TRUE(waiter.run()) << waiter.getErrorCode();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.code, 42u);
}

TEST(ProcessExitHandler, NeverCalledAfterTheDestructionNorForAFailedStart) {
    Watchdog dog(60, "Processes whose handlers must not run");
    Waiter waiter;
    // Both are declared outside the block below, so a wrong late call would still find a living
    // object and be counted.
    ExitSeen destroyed, refused;
    {
        // The child sleeps, so its exit is still parked when the block destroys the Process, and
        // the destructor has to withdraw it.
        Process process(child({"sleep"}), &waiter);
        ASSERT_FALSE(process.failed()) << process.getErrorCode();
        process.setExitHandler(destroyed.handler());
    }
    ProcessOptions missing;
    missing.arguments = {testDirectory() + "no-such-program.exe"};
    Process failed(missing, &waiter);
    ASSERT_TRUE(failed.failed());
    // Setting a handler after a failed start must change nothing: the start's error code is still
    // there at the end of the test.
    failed.setExitHandler(refused.handler());
    // Nothing is parked: run() returns at once.
    EXPECT_EQ(waiter.getNumEvents(), 0u);
    ASSERT_TRUE(waiter.run()) << waiter.getErrorCode();
    EXPECT_EQ(destroyed.calls, 0);
    EXPECT_EQ(refused.calls, 0);
    EXPECT_FALSE(failed.exited());
    EXPECT_EQ(failed.getErrorCode(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
}

TEST(ProcessExit, DestroyedWhileTheChildWritesTheJobEndsItInFlight) {
    Waiter waiter;
    ProcessOptions options = child({"spam"});
    options.output = ProcessStream::pipe;
    auto process = std::make_unique<Process>(options, &waiter);
    ASSERT_FALSE(process->failed()) << process->getErrorCode();
    // The id is taken now, as it is the only way to find the child once the Process is gone.
    const unsigned long id = process->getProcessId();
    std::string got, problem;
    while (got.size() < (1u << 20)) {
        // An ended stream would mean that the child had stopped writing, so true is a failure
        // here. After 1 MiB the child is surely in the midst of its output.
        ASSERT_FALSE(drain(process->getOutput(), got, problem)) << problem;
        ASSERT_TRUE(waiter.wait(waitLimitMs)) << "no output";
    }
    process.reset();
    EXPECT_TRUE(endsWithin(id)) << "the child still runs";
    EXPECT_EQ(waiter.getNumEvents(), 0u);
}

TEST(ProcessExit, DetachedChildOutlivesItsProcess) {
    unsigned long id = 0;
    {
        Waiter waiter;
        ProcessOptions options = child({"sleep"});
        options.detached = true;
        Process process(options, &waiter);
        ASSERT_FALSE(process.failed()) << process.getErrorCode();
        id = process.getProcessId();
    }
    // The Process is gone, so the child is opened by its id, with the right to terminate it as
    // well: no job will do that for a detached child.
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
    ASSERT_NE(h, nullptr);
    // A timeout of 0 only asks: WAIT_TIMEOUT means that the child still runs.
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it has ended";
    TerminateProcess(h, 0);
    WaitForSingleObject(h, waitLimitMs);
    CloseHandle(h);
}

// --- Teardown in every order with output in flight (also run with heap checking) ---

enum class Order { processFirst, waiterFirst, streamsOutlive, streamsFirst };

// The parameter selects the order of destruction; the set-up before it is the same for each.
class ProcessTeardown : public ::testing::TestWithParam<Order> {};

TEST_P(ProcessTeardown, EveryOrderWithOutputInFlight) {
    // The Waiter and the Process are held by pointers so that the test, and not the scope, decides
    // which goes first.
    auto waiter = std::make_unique<Waiter>();
    ProcessOptions options = child({"spam"});
    options.output = options.error = options.input = ProcessStream::pipe;
    auto process = std::make_unique<Process>(options, waiter.get());
    ASSERT_FALSE(process->failed()) << process->getErrorCode();
    const unsigned long id = process->getProcessId();
    std::string got, problem;
    // A read completed and one in flight; the error pipe's read is pending throughout.
    while (got.empty()) {
        ASSERT_FALSE(drain(process->getOutput(), got, problem)) << problem;
        ASSERT_FALSE(drain(process->getError(), got, problem)) << problem;
        ASSERT_TRUE(waiter->wait(waitLimitMs)) << "no output";
    }
    // This takes what has arrived and leaves a new read pending, so the teardown meets an
    // operation in flight.
    drain(process->getOutput(), got, problem);
    std::unique_ptr<BufferedStream> output, error, input;
    if (GetParam() == Order::streamsOutlive || GetParam() == Order::streamsFirst) {
        // Taking the streams makes them independent of the Process, so they can be destroyed
        // before or after it. In the other two orders they stay inside and go with it.
        output = process->takeOutput();
        error = process->takeError();
        input = process->takeInput();
    }
    switch (GetParam()) {
    case Order::processFirst:
        process.reset();
        waiter.reset();
        break;
    case Order::waiterFirst:
        // The Process and its streams were given this Waiter and still have reads in flight. Their
        // destructors must cope with its being gone.
        waiter.reset();
        process.reset();
        break;
    case Order::streamsOutlive:
        // The streams outlive the Process, and two of them the Waiter as well: output goes while
        // the Waiter still exists, error and input after it.
        process.reset();
        output.reset();
        waiter.reset();
        error.reset();
        input.reset();
        break;
    case Order::streamsFirst:
        error.reset();
        output.reset();
        input.reset();
        process.reset();
        waiter.reset();
        break;
    }
    // The child is not detached, and each order has destroyed the Process by now, so the child
    // must end whichever went first.
    EXPECT_TRUE(endsWithin(id));
}

// The value of the enumerator is the index, so the names must stand in the order in which Order
// declares them. A new order needs a name here and an entry in the list of values below.
std::string orderName(const ::testing::TestParamInfo<Order>& info) {
    static const char* const names[] = {"ProcessFirst", "WaiterFirst", "StreamsOutlive",
                                        "StreamsFirst"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Orders, ProcessTeardown,
                         ::testing::Values(Order::processFirst, Order::waiterFirst,
                                           Order::streamsOutlive, Order::streamsFirst),
                         orderName);

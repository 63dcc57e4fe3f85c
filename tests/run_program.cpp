/*
 * Runs a program in a child process, feeds and collects its standard streams through pipes, and
 * reports how it ended. The argument and environment arrays, the CPU mask and the pipes are made
 * before the fork, and the child then only sets itself up and calls exec. A status pipe tells a
 * failed start from a running program: a successful exec closes it, a failed step writes to it
 * first. After that the parent loops over the child's end, the deadline and the non-blocking pipes
 * in a single thread, then drains what is left.
 */
#include "run_program.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How often a running child is checked for its end while no pipe is ready.
constexpr int POLL_INTERVAL_MS = 20;  // bounds the delay after the child's exit
constexpr std::size_t OBSERVED_READ_BYTES = 1024 * 1024;  // 1 MiB: the largest pipe of a default system

// What the child reports through the status pipe when it cannot start the
// program: the step that failed and its errno.
struct StartFailure {
    int step;
    int error;
};

// Indexed by the numbers StartChild passes to FailStart, so the order here must match them. Step 3
// stands for a failed dup2 on any stream, step 9 for either resource limit.
const char* const START_STEPS[] = {
    "chdir", "open standard input", "open standard output", "dup2",
    "setgroups", "setgid", "setuid", "exec", "set O_NONBLOCK on standard output", "setrlimit",
    "sched_setaffinity",
};

// Sole owner of a file descriptor, with -1 for none. A move leaves -1 behind, so each descriptor
// is closed once.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int value) : value_(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : value_(std::exchange(other.value_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        // Without this test, moving an object onto itself would close the descriptor it is meant
        // to keep.
        if (this != &other) {
            Close();
            value_ = std::exchange(other.value_, -1);
        }
        return *this;
    }
    ~Descriptor() { Close(); }
    int Get() const { return value_; }
    void Close()
    {
        if (value_ >= 0)
            close(value_);
        value_ = -1;
    }

private:
    int value_ = -1;
};

// Both ends are close-on-exec, so the program does not inherit them; the copies that dup2 makes
// for its standard streams do not carry the flag. On failure errno is still that of pipe2, which
// the caller reports.
bool MakePipe(Descriptor& read_end, Descriptor& write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    read_end = Descriptor(ends[0]);
    write_end = Descriptor(ends[1]);
    return true;
}

// The environment of the child: ours (none where `empty`), with `extra` put
// in place of any variable of the same name.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra, bool empty)
{
    std::vector<std::string> environment;
    for (char** variable = empty ? nullptr : environ; variable != nullptr && *variable != nullptr; ++variable) {
        const std::string entry(*variable);
        bool replaced = false;
        // The "=" is part of the comparison, so an extra variable A replaces "A=1" but leaves
        // "AB=1" alone.
        for (const auto& [name, value] : extra)
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            environment.push_back(entry);
    }
    for (const auto& [name, value] : extra)
        environment.push_back(name + "=" + value);
    return environment;
}

// The result points into the strings, which must outlive it and stay unchanged. The closing null
// pointer is how exec finds the end of the array.
std::vector<char*> PointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void FailStart(int status_pipe, int step)
{
    // errno is saved before write can change it. The record is far smaller than PIPE_BUF, so it
    // reaches the parent in one piece, and _exit avoids flushing stdio buffers copied from the
    // parent.
    const StartFailure failure{step, errno};
    [[maybe_unused]] ssize_t written = write(status_pipe, &failure, sizeof failure);
    _exit(127);
}

// A negative input or output means that there is no pipe for that stream. Control never comes back
// from here: either exec replaces the process or FailStart ends it.
[[noreturn]] void StartChild(const ProgramRun& run, int input, int output, int error,
                             int status_pipe, char* const* argv, char* const* envp, const cpu_set_t* cpus)
{
    setpgid(0, 0);  // its own group, so that a kill reaches what it started
    // Comes before the files are opened, so relative stream paths, and a relative program path
    // with a slash, start from the working directory.
    if (!run.working_directory.empty() && chdir(run.working_directory.c_str()) != 0)
        FailStart(status_pipe, 0);
    if (input < 0) {
        const char* path = run.standard_input_path.empty() ? "/dev/null"
                                                            : run.standard_input_path.c_str();
        input = open(path, O_RDONLY);
        if (input < 0)
            FailStart(status_pipe, 1);
    }
    // output is negative both for a file path and for a stream to be closed; only the first opens
    // a file.
    if (output < 0 && !run.close_standard_output) {
        output = open(run.standard_output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (output < 0)
            FailStart(status_pipe, 2);
    }
    if (dup2(input, STDIN_FILENO) < 0 || dup2(error, STDERR_FILENO) < 0)
        FailStart(status_pipe, 3);
    if (run.close_standard_output)
        close(STDOUT_FILENO);
    else if (dup2(output, STDOUT_FILENO) < 0)
        FailStart(status_pipe, 3);
    // The flag belongs to the open file description, so it survives exec and is shared by whatever
    // inherits this output.
    if (run.non_blocking_standard_output &&
        fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK) != 0)
        FailStart(status_pipe, 8);
    // The user goes last: once setuid has given up root, setgroups and setgid would be refused.
    // The stream files are already open by now, so they were opened with the original rights.
    if (run.run_as) {
        if (setgroups(0, nullptr) != 0)
            FailStart(status_pipe, 4);
        if (setgid(run.run_as->second) != 0)
            FailStart(status_pipe, 5);
        if (setuid(run.run_as->first) != 0)
            FailStart(status_pipe, 6);
    }
    if (run.cpu_count && sched_setaffinity(0, sizeof *cpus, cpus) != 0)
        FailStart(status_pipe, 10);
    // Soft and hard limits are set alike, so a program without privileges cannot raise its own
    // limit again.
    if (run.stack_limit_bytes) {
        const rlimit limit = {static_cast<rlim_t>(*run.stack_limit_bytes), static_cast<rlim_t>(*run.stack_limit_bytes)};
        if (setrlimit(RLIMIT_STACK, &limit) != 0)
            FailStart(status_pipe, 9);
    }
    if (run.address_space_limit_bytes) {
        const rlimit limit = {static_cast<rlim_t>(*run.address_space_limit_bytes),
                              static_cast<rlim_t>(*run.address_space_limit_bytes)};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            FailStart(status_pipe, 9);
    }
    // An ignored signal stays ignored across exec, so the default is restored whatever this
    // process has chosen.
    signal(SIGPIPE, SIG_DFL);
    // A name without a slash is searched for in the PATH of this process, not the one in envp.
    // Returning at all means that exec failed.
    execvpe(run.executable.c_str(), argv, envp);
    FailStart(status_pipe, 7);
}

void SetNonBlocking(int descriptor)
{
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

// Appends what can be read now. Returns false at end of file or on an error.
bool ReadAvailable(int descriptor, std::string& into, std::size_t at_most = SIZE_MAX)
{
    char block[4096];
    // The descriptor must be non-blocking, or the read after the last available byte would wait.
    // The limit is tested between reads, so the total can pass it by up to 4095 bytes.
    for (std::size_t taken = 0; taken < at_most;) {
        const ssize_t got = read(descriptor, block, sizeof block);
        if (got > 0) {
            into.append(block, static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // EAGAIN means the pipe is empty but still has a writer, so it counts as open.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

}  // namespace

ProgramResult RunProgram(const ProgramRun& run)
{
    ProgramResult result;
    // These copies give exec the writable strings its signature asks for, and must stay untouched
    // while argv and envp point into them.
    std::vector<std::string> arguments = run.arguments;
    std::vector<std::string> environment = ChildEnvironment(run.extra_environment, run.empty_environment);
    const std::vector<char*> argv = PointersTo(arguments);
    const std::vector<char*> envp = PointersTo(environment);
    // The first cpu_count CPUs of our own mask, worked out before the fork.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (run.cpu_count) {
        cpu_set_t ours;
        CPU_ZERO(&ours);
        sched_getaffinity(0, sizeof ours, &ours);
        int taken = 0;
        // With our mask at CPUs 2, 3 and 5 and a count of 2, the child gets 2 and 3. A count above
        // what we have gives it all of ours.
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < *run.cpu_count; ++cpu)
            if (CPU_ISSET(cpu, &ours)) {
                CPU_SET(cpu, &cpus);
                ++taken;
            }
    }

    Descriptor input_read, input_write, output_read, output_write;
    Descriptor error_read, error_write, status_read, status_write;
    const bool output_to_pipe = run.standard_output_path.empty() && !run.close_standard_output;
    // A pipe is made only where it is needed. The others stay at -1, which StartChild and the loop
    // below take as absent.
    if ((run.standard_input_bytes && !MakePipe(input_read, input_write)) ||
        (output_to_pipe && !MakePipe(output_read, output_write)) ||
        !MakePipe(error_read, error_write) || !MakePipe(status_read, status_write)) {
        result.failure = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    const pid_t child = fork();
    if (child < 0) {
        result.failure = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (child == 0)
        StartChild(run, input_read.Get(), output_write.Get(), error_write.Get(),
                   status_write.Get(), argv.data(), envp.data(), &cpus);

    setpgid(child, child);  // also here, so that a kill cannot miss the group
    // The parent drops its copies of the child's ends. If status_write stayed open here, the read
    // below would never see end of file after a successful exec.
    input_read.Close();
    output_write.Close();
    error_write.Close();
    status_write.Close();

    StartFailure failure{};
    ssize_t status_bytes;
    do
        status_bytes = read(status_read.Get(), &failure, sizeof failure);
    while (status_bytes < 0 && errno == EINTR);
    // A full record means the program never ran, and the child is reaped at once. Zero bytes mean
    // that exec closed the last write end.
    if (status_bytes == static_cast<ssize_t>(sizeof failure)) {
        waitpid(child, nullptr, 0);
        result.failure = std::string(START_STEPS[failure.step]) + ": " + std::strerror(failure.error);
        return result;
    }
    result.started = true;

    std::size_t input_written = 0;
    if (input_write.Get() >= 0) {
        SetNonBlocking(input_write.Get());
        // Nothing to send, so the program sees end of file straight away.
        if (run.standard_input_bytes->empty())
            input_write.Close();
    }
    if (output_read.Get() >= 0)
        SetNonBlocking(output_read.Get());
    SetNonBlocking(error_read.Get());

    // The limit counts from after the exec, on a clock that changes to the system time do not
    // move.
    const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
    int wait_status = 0;
    for (;;) {
        // Asked before the deadline is tested, so a child that has already ended is not reported
        // as timed out.
        const pid_t ended = waitpid(child, &wait_status, WNOHANG);
        if (ended == child)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            // The negative number addresses the whole process group. SIGKILL cannot be caught, so
            // the wait that follows may block.
            kill(-child, SIGKILL);
            waitpid(child, &wait_status, 0);
            result.timed_out = true;
            break;
        }
        pollfd watched[3];
        nfds_t count = 0;
        if (output_read.Get() >= 0)
            watched[count++] = {output_read.Get(), POLLIN, 0};
        if (error_read.Get() >= 0)
            watched[count++] = {error_read.Get(), POLLIN, 0};
        if (input_write.Get() >= 0)
            watched[count++] = {input_write.Get(), POLLOUT, 0};
        // The events returned are not looked at: each open end is simply tried below, which is
        // cheap as none of them blocks. With no end left open this is a plain sleep between checks
        // on the child.
        poll(watched, count, POLL_INTERVAL_MS);

        if (output_read.Get() >= 0) {
            const std::size_t collected = result.standard_output.size();
            // At most a pipe's worth at a time: an observer is called while
            // the program is still writing, however fast it writes.
            const bool open = ReadAvailable(output_read.Get(), result.standard_output, OBSERVED_READ_BYTES);
            // The observer is called only when new bytes came, and gets all the output so far. Its
            // false closes the read end, so the program's later writes to the pipe fail.
            const bool wanted = !run.output_observer || result.standard_output.size() == collected ||
                                run.output_observer(result.standard_output);
            if (!open || !wanted)
                output_read.Close();
        }
        if (error_read.Get() >= 0 && !ReadAvailable(error_read.Get(), result.standard_error))
            error_read.Close();
        if (input_write.Get() >= 0) {
            const std::string& bytes = *run.standard_input_bytes;
            const ssize_t put = write(input_write.Get(), bytes.data() + input_written,
                                      bytes.size() - input_written);
            // A write may take only part of the input, so input_written keeps the place, and a
            // full pipe is tried again next round. Closing after the last byte is what gives the
            // program its end of file.
            if (put > 0)
                input_written += static_cast<std::size_t>(put);
            if (input_written == bytes.size() || (put < 0 && errno != EAGAIN && errno != EINTR))
                input_write.Close();
        }
    }

    // Whatever the program wrote before it ended is in the pipes. A process
    // it left behind may hold their write ends open, so read only what is
    // there now rather than wait for end of file.
    if (output_read.Get() >= 0)
        ReadAvailable(output_read.Get(), result.standard_output);
    if (error_read.Get() >= 0)
        ReadAvailable(error_read.Get(), result.standard_error);

    if (WIFEXITED(wait_status)) {
        result.exit_status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.terminating_signal = WTERMSIG(wait_status);
    }
    return result;
}

// The order of the tests matters: a run that timed out has normally also been killed by signal 9,
// and must be described by its time limit.
std::string DescribeEnd(const ProgramResult& result, const ProgramRun& run)
{
    if (!result.started)
        return "not started (" + result.failure + ")";
    if (result.timed_out)
        return "timed out after " + std::to_string(run.time_limit.count()) + " ms";
    if (result.terminating_signal != 0)
        return "killed by signal " + std::to_string(result.terminating_signal);
    return "status " + std::to_string(result.exit_status);
}

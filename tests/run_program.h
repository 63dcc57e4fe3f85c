// Runs a program as a separate process, without a shell, and collects what
// it wrote: the process runner of the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ProgramRun {
    // The program to start, looked up in PATH when it has no slash.
    std::string executable;
    // The argument vector exactly as the program receives it, entry 0
    // included; nothing is split, quoted or expanded.
    std::vector<std::string> arguments;
    // Empty: the runner's own working directory.
    std::string working_directory;
    // Standard input: these bytes through a pipe, else the file at
    // `standard_input_path`, else /dev/null.
    std::optional<std::string> standard_input_bytes;
    std::string standard_input_path;
    // Empty: standard output goes to a pipe and is collected; otherwise it
    // is this file, opened for writing (/dev/full, say).
    std::string standard_output_path;
    // Set: the program starts with standard output closed (the shell's
    // `>&-`), and `standard_output_path` is not used.
    bool close_standard_output = false;
    // Set: the program's standard output is non-blocking (O_NONBLOCK), as a
    // parent that shares its pipe or terminal may leave it.
    bool non_blocking_standard_output = false;
    // Set: called with all of standard output collected so far, each time
    // more has come through the pipe. Returning false closes the read end,
    // as a reader that goes away; nothing more is collected.
    std::function<bool(const std::string& output_so_far)> output_observer;
    // Added to the runner's environment, replacing variables of the same
    // name, for this run only.
    std::vector<std::pair<std::string, std::string>> extra_environment;
    // Set: the child drops to this user and group (and no supplementary
    // groups) before the program starts. Needs the runner to be root.
    std::optional<std::pair<uid_t, gid_t>> run_as;
    // Set: the child's address space is limited to this many bytes
    // (RLIMIT_AS, as `ulimit -v` sets it) just before the program starts.
    std::optional<unsigned long long> address_space_limit_bytes;
    // Set: the child's stack is limited to this many bytes (RLIMIT_STACK,
    // as `ulimit -s` sets it) just before the program starts.
    std::optional<unsigned long long> stack_limit_bytes;
    // Set: the child may use only the first this many CPUs of the runner's
    // affinity mask (all of them where it has fewer), set before any limit
    // above, so that no helper such as taskset runs under the limits.
    std::optional<int> cpu_count;
    // Set: the child's environment holds `extra_environment` alone.
    bool empty_environment = false;
    // The process and everything it started are killed once this has passed.
    std::chrono::milliseconds time_limit{10'000};
};

struct ProgramResult {
    // False when the program could not be started; `failure` says why.
    bool started = false;
    bool timed_out = false;
    // The exit status, or -1 when the process ended by a signal.
    int exit_status = -1;
    int terminating_signal = 0;
    std::string standard_output;  // empty when it went to a file
    std::string standard_error;
    std::string failure;
};

ProgramResult RunProgram(const ProgramRun& run);

// "status 0", "killed by signal 9", "timed out after 10000 ms", ... for
// failure messages.
std::string DescribeEnd(const ProgramResult& result, const ProgramRun& run);

#include "scan_capture.h"

#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

#include "output.h"

namespace {

std::string ReadAll(std::FILE* file)
{
    std::string bytes;
    std::rewind(file);
    char block[4096];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        bytes.append(block, got);
    return bytes;
}

// Standard output points at `sink` from construction to destruction.
class RedirectedOutput {
public:
    explicit RedirectedOutput(std::FILE* sink)
    {
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        dup2(fileno(sink), STDOUT_FILENO);
    }
    ~RedirectedOutput()
    {
        std::fflush(stdout);
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
    }
    RedirectedOutput(const RedirectedOutput&) = delete;
    RedirectedOutput& operator=(const RedirectedOutput&) = delete;

private:
    int saved_stdout_;
};

// Makes `source` hold exactly `input`, positioned at its start.
void Refill(std::FILE* source, std::string_view input)
{
    const int descriptor = fileno(source);
    if (ftruncate(descriptor, 0) != 0 || pwrite(descriptor, input.data(), input.size(), 0) !=
                                             static_cast<ssize_t>(input.size()))
        throw std::runtime_error("writing the input failed");
    std::rewind(source);
    lseek(descriptor, 0, SEEK_SET);  // the scan reads the descriptor
}

}  // namespace

std::string CaptureScan(std::string_view input, std::string_view search, const Scanner& scanner)
{
    std::FILE* source = std::tmpfile();
    std::FILE* sink = std::tmpfile();
    if (source == nullptr || sink == nullptr)
        throw std::runtime_error("tmpfile failed");
    if (std::fwrite(input.data(), 1, input.size(), source) != input.size() || std::fflush(source) != 0)
        throw std::runtime_error("writing the input failed");
    std::rewind(source);

    bool complete;
    {
        RedirectedOutput redirect(sink);
        StartOutput();
        scanner(source, SearchString{search.data(), search.size()});
        complete = FinishOutput();
    }
    if (!complete)
        throw std::runtime_error("output failed");

    std::string written = ReadAll(sink);
    std::fclose(source);
    std::fclose(sink);
    return written;
}

std::vector<std::string> CaptureScans(const std::vector<ScanRun>& runs)
{
    std::FILE* source = std::tmpfile();
    std::FILE* sink = std::tmpfile();
    if (source == nullptr || sink == nullptr)
        throw std::runtime_error("tmpfile failed");

    std::vector<off_t> ends;  // where each run's output ends in the sink
    bool complete = true;
    {
        RedirectedOutput redirect(sink);
        StartOutput();
        const char* filled = nullptr;
        std::size_t filled_size = 0;
        for (const ScanRun& run : runs) {
            if (run.input.data() != filled || run.input.size() != filled_size) {
                Refill(source, run.input);
                filled = run.input.data();
                filled_size = run.input.size();
            } else {
                std::rewind(source);
                lseek(fileno(source), 0, SEEK_SET);  // the scan reads the descriptor
            }
            run.scanner(source, SearchString{run.search.data(), run.search.size()});
            complete = FinishOutput() && complete;
            ends.push_back(lseek(STDOUT_FILENO, 0, SEEK_CUR));
        }
    }
    if (!complete)
        throw std::runtime_error("output failed");

    const std::string all = ReadAll(sink);
    std::fclose(source);
    std::fclose(sink);
    std::vector<std::string> written;
    off_t start = 0;
    for (const off_t end : ends) {
        written.push_back(all.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        start = end;
    }
    return written;
}

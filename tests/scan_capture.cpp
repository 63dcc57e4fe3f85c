/*
 * Collects what scanners write to standard output by pointing descriptor 1 at a temporary file and
 * cutting that file into one string per run. CaptureScans does the work and CaptureScan is a batch
 * of one; the scanners either pass bytes from memory block by block or read the file behind the
 * descriptor through the reading unit. Runs share the source file, the sink and descriptor 1, so
 * they go strictly one after another, each between StartOutput and CloseOutput.
 */
#include "scan_capture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "output/output.h"
#include "posix/reading/read_entry.h"

namespace {

std::string ReadAll(std::FILE* file)
{
    std::string bytes;
    // The scans write through descriptors that share this file's offset, which leaves it at the
    // end of the data.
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
        // Text buffered earlier must reach the old standard output, not the sink.
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        dup2(fileno(sink), STDOUT_FILENO);
    }
    ~RedirectedOutput()
    {
        std::fflush(stdout);
        // Works even when descriptor 1 is closed, as CloseOutput leaves it after a scan.
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    RedirectedOutput(const RedirectedOutput&) = delete;
    RedirectedOutput& operator=(const RedirectedOutput&) = delete;

private:
    int saved_stdout_;
};

// Makes `source` hold exactly `input`.
void Refill(std::FILE* source, std::string_view input)
{
    const int descriptor = fileno(source);
    // Truncating first drops the tail of a longer previous input. pwrite leaves the file offset
    // alone, so the caller has to seek to the start itself; a short write counts as failure.
    if (ftruncate(descriptor, 0) != 0 || pwrite(descriptor, input.data(), input.size(), 0) !=
                                             static_cast<ssize_t>(input.size()))
        throw std::runtime_error("writing the input failed");
}

// An open regular file as the reading unit takes it, read into `buffer`.
EntryStream StreamOn(int descriptor, BlockReader& reader)
{
    EntryStream stream;
    // Only borrowed: the reader must outlive the stream.
    stream.reader = &reader;
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        throw std::runtime_error("fstat failed");
    stream.descriptor = descriptor;
    stream.regular = S_ISREG(status.st_mode);
    stream.size = status.st_size;
    return stream;
}

}  // namespace

void ScanFileAsTheToolDoes(const ScanInput& input, const SearchString& search)
{
    const auto reader = std::make_unique<BlockReader>();
    EntryStream stream = StreamOn(input.descriptor, *reader);
    ScanStream(&stream, search, StandardOutput());
}

Scanner BlockScanner(std::size_t block_bytes, const ScanKernel& kernel, SearchMethod method)
{
    // The kernel is held by reference and must outlive the returned scanner; the other settings
    // are copied.
    return [block_bytes, &kernel, method](const ScanInput& input, const SearchString& search) {
        ScanWith(search, kernel, method, [&](BlockConsumer& scan) {
            std::vector<char> buffer(CARRY_BYTES + block_bytes);
            std::size_t kept = 0;
            std::size_t position = 0;
            for (;;) {
                // Ten bytes in blocks of 4 come as 4, 4, 2 and then 0; the empty round hands over
                // just the kept bytes, flagged as the end.
                const std::size_t got = std::min(block_bytes, input.bytes.size() - position);
                std::memcpy(buffer.data() + kept, input.bytes.data() + position, got);
                position += got;
                const std::size_t length = kept + got;
                const std::size_t unfinished = scan.Consume(buffer.data(), length, got == 0);
                if (got == 0 || unfinished == STOP_READING)
                    return;
                // Keeps the carried bytes plus a full block within the buffer on the next round.
                if (unfinished > CARRY_BYTES)
                    throw std::logic_error("more left unfinished than a piece");
                // The ranges may overlap: with length 10 and 6 unfinished, bytes 4 to 9 move to 0
                // to 5.
                std::memmove(buffer.data(), buffer.data() + length - unfinished, unfinished);
                kept = unfinished;
            }
        });
    };
}

Scanner FileScanner(std::size_t block_bytes, std::size_t window_bytes, long map_threshold_bytes,
                    const ScanKernel& kernel)
{
    return [=, &kernel](const ScanInput& input, const SearchString& search) {
        const auto reader = std::make_unique<BlockReader>();
        EntryStream stream = StreamOn(input.descriptor, *reader);
        // Mapped wherever the file lies, a temporary directory on tmpfs too.
        ReadLimits limits{block_bytes, window_bytes, 0, static_cast<off_t>(map_threshold_bytes)};
        limits.tests.map_any_file = true;
        ScanWith(search, kernel, SearchMethod::Filtered,
                 [&](BlockConsumer& scan) { ReadEntryWithLimits(&stream, scan, limits); });
    };
}

std::string CaptureScan(std::string_view input, std::string_view search, const Scanner& scanner)
{
    return CaptureScans({{input, search, scanner}}).front();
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
        // The inner scope restores standard output before any result is examined, and also when a
        // scanner throws.
        RedirectedOutput redirect(sink);
        const char* filled = nullptr;
        std::size_t filled_size = 0;
        for (const ScanRun& run : runs) {
            // Compares address and size, not content, so the inputs must stay alive and unchanged
            // for the whole batch.
            if (run.input.data() != filled || run.input.size() != filled_size) {
                Refill(source, run.input);
                filled = run.input.data();
                filled_size = run.input.size();
            }
            lseek(fileno(source), 0, SEEK_SET);
            // Each scan is a run's output of its own, ended as the tool
            // ends it, which closes standard output: it is pointed at the
            // sink again for every scan.
            dup2(fileno(sink), STDOUT_FILENO);
            StartOutput();
            run.scanner({run.input, fileno(source)}, SearchString{run.search.data(), run.search.size()});
            // CloseOutput stands first so that it runs even after an earlier run has failed.
            complete = CloseOutput() && complete;
            ends.push_back(lseek(fileno(sink), 0, SEEK_CUR));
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
        // Ends of 6, 6 and 9 give strings of 6, 0 and 3 bytes; a run that wrote nothing still gets
        // its entry.
        written.push_back(all.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        start = end;
    }
    return written;
}

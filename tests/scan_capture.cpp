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

    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);

    StartOutput();
    scanner(source, SearchString{search.data(), search.size()});
    const bool complete = FinishOutput();

    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    if (!complete)
        throw std::runtime_error("output failed");

    std::string written = ReadAll(sink);
    std::fclose(source);
    std::fclose(sink);
    return written;
}

// The Windows reading and writing against the runtime's own text mode, run
// under Wine (or on Windows): what the tool reads from a file must be what
// the runtime's text-mode fread gives, what it writes for a file must be
// what a literal scan through fgetws and wcsstr writes through the
// runtime's text-mode output, and what it writes out must be what the
// runtime's text-mode fwrite makes of the same bytes. The block size of the
// reads is varied so that block edges fall on every offset; every text-mode
// kernel is run. Then the open's share rules, devices and directories, and
// a read that fails.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <share.h>
#include <windows.h>

#include "output/output.h"
#include "pluck.h"
#include "scan/scan_internal.h"
#include "windows/reading/read_entry.h"
#include "windows/text_mode/text_mode.h"

namespace {

using namespace std::string_literals;

constexpr std::size_t PIECE_CHARS = LINE_BUFFER_CHARS - 1;

// A directory of its own under the temporary directory, removed with its
// files at the end of the test program.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        wchar_t base[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, base);
        if (length == 0 || length > MAX_PATH)
            std::abort();
        path_ = std::wstring(base) + L"pluck_text_mode_" + std::to_wstring(GetCurrentProcessId());
        if (!CreateDirectoryW(path_.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            std::abort();
    }
    ~ScratchDirectory()
    {
        for (const std::wstring& file : files_)
            DeleteFileW(file.c_str());
        RemoveDirectoryW(path_.c_str());
    }
    std::wstring File(const wchar_t* name)
    {
        std::wstring file = path_ + L"\\" + name;
        if (std::find(files_.begin(), files_.end(), file) == files_.end())
            files_.push_back(file);
        return file;
    }
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
    std::vector<std::wstring> files_;
};

ScratchDirectory& Scratch()
{
    static ScratchDirectory scratch;
    return scratch;
}

void WriteWholeFile(const std::wstring& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    const BOOL wrote = bytes.empty() || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(wrote && written == bytes.size());
}

// Every byte that `stream` gives up to its end; closes it.
std::string ReadToEnd(std::FILE* stream)
{
    if (stream == nullptr)
        return "<cannot open>";
    std::string bytes;
    char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, stream)) > 0)
        bytes.append(block, got);
    std::fclose(stream);
    return bytes;
}

std::string ReadWholeFile(const std::wstring& path)
{
    return ReadToEnd(_wfopen(path.c_str(), L"rb"));
}

// The runtime's text-mode reading of the file, as the tool's open of old did it.
std::string RuntimeTextModeRead(const std::wstring& path)
{
    return ReadToEnd(_wfsopen(path.c_str(), L"r", _SH_DENYWR));
}

// The scan as its rules read, on the runtime's own text mode: pieces read
// with fgetws into 512 characters, the first occurrence found with wcsstr,
// and the tail from seven characters past it written, each character
// narrowed to its byte, through a text-mode stream into `output`. Returns
// the bytes that stream wrote.
std::string RuntimeTextModeScan(const std::wstring& input, const std::string& search, const std::wstring& output)
{
    std::wstring wide_search;
    for (const char byte : search)
        wide_search += static_cast<wchar_t>(static_cast<unsigned char>(byte));
    std::FILE* stream = _wfsopen(input.c_str(), L"r", _SH_DENYWR);
    std::FILE* written = _wfopen(output.c_str(), L"w");
    if (stream == nullptr || written == nullptr)
        return "<cannot open>";
    wchar_t piece[LINE_BUFFER_CHARS];
    while (std::fgetws(piece, LINE_BUFFER_CHARS, stream) != nullptr) {
        const wchar_t* occurrence = std::wcsstr(piece, wide_search.c_str());
        if (occurrence == nullptr)
            continue;
        const std::size_t text_length = std::wcslen(piece);
        for (std::size_t at = static_cast<std::size_t>(occurrence - piece) + MATCH_SKIP_CHARS; at < text_length;
             ++at)
            std::fputc(static_cast<unsigned char>(piece[at]), written);
    }
    std::fclose(stream);
    std::fclose(written);
    return ReadWholeFile(output);
}

// Standard output is the file `path` from construction to destruction.
class OutputToFile {
public:
    explicit OutputToFile(const std::wstring& path) : saved_(GetStdHandle(STD_OUTPUT_HANDLE))
    {
        file_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE)
            std::abort();
        SetStdHandle(STD_OUTPUT_HANDLE, file_);
    }
    ~OutputToFile()
    {
        SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        CloseHandle(file_);
    }
    OutputToFile(const OutputToFile&) = delete;
    OutputToFile& operator=(const OutputToFile&) = delete;

private:
    HANDLE saved_;
    HANDLE file_;
};

// The tool's scan of the file at `input`, read in blocks of `block_bytes`
// with `kernel` and written through the output buffer into `output`.
// Returns the bytes written there.
std::string ToolScan(const std::wstring& input, const std::string& search, std::size_t block_bytes,
                     const TextModeKernel& kernel, const std::wstring& output)
{
    {
        OutputToFile redirected(output);
        const auto buffer = std::make_unique<ReadBuffer>();
        EntryStream stream{};
        stream.buffer = buffer.get();
        if (!OpenEntryStream(input.c_str(), stream))
            return "<cannot open>";
        ScanWith({search.data(), search.size()}, *ScanKernels().front(), SearchMethod::Filtered,
                 [&](BlockConsumer& scan) { ReadEntryWith(&stream, scan, block_bytes, kernel); });
        CloseEntryStream(stream);
        if (!FinishOutput())
            return "<output failed>";
    }
    return ReadWholeFile(output);
}

// Takes the blocks as the scan does, and puts the entry together from
// them: each block must begin with the bytes the last one left unfinished,
// of which it leaves a random count unfinished in turn.
class BlockRecorder final : public BlockConsumer {
public:
    explicit BlockRecorder(std::uint64_t seed) : random_(seed) {}

    std::size_t Consume(const char* data, std::size_t length, bool at_end) override
    {
        if (ended_ || length < unfinished_.size() || std::string(data, unfinished_.size()) != unfinished_) {
            broken_ = true;
            return STOP_READING;
        }
        entry_.append(data + unfinished_.size(), length - unfinished_.size());
        if (at_end) {
            ended_ = true;
            return 0;
        }
        const std::size_t most = std::min(length, CARRY_BYTES);
        const std::size_t kept = std::uniform_int_distribution<std::size_t>(0, most)(random_);
        unfinished_.assign(data + length - kept, kept);
        return kept;
    }

    // Asked only after a fault in bytes read in place, which this reading
    // never maps.
    std::size_t Finished() const override { return 0; }

    // The entry as handed over, or a note of how the contract was broken.
    std::string Entry() const
    {
        if (broken_)
            return "<a block did not begin with the unfinished bytes, or came after the end>";
        if (!ended_)
            return "<no block came with at_end>";
        return entry_;
    }

private:
    std::mt19937_64 random_;
    std::string entry_;
    std::string unfinished_;
    bool ended_ = false;
    bool broken_ = false;
};

std::string ToolRead(const std::wstring& input, std::size_t block_bytes, const TextModeKernel& kernel,
                     std::uint64_t seed)
{
    const auto buffer = std::make_unique<ReadBuffer>();
    EntryStream stream{};
    stream.buffer = buffer.get();
    if (!OpenEntryStream(input.c_str(), stream))
        return "<cannot open>";
    BlockRecorder recorder(seed);
    ReadEntryWith(&stream, recorder, block_bytes, kernel);
    CloseEntryStream(stream);
    return recorder.Entry();
}

// Bytes weighted toward those that text mode treats apart (CR, LF, 26) and
// NUL, which cuts a piece's text; `line_feeds_per_1000` sets how long the
// lines run, so that some inputs hold lines of more than a piece.
std::string RandomText(std::mt19937_64& random, std::size_t length, unsigned line_feeds_per_1000,
                       bool with_end_of_text)
{
    std::string text;
    std::uniform_int_distribution<unsigned> draw(0, 999);
    while (text.size() < length) {
        const unsigned roll = draw(random);
        if (roll < line_feeds_per_1000)
            text += roll % 2 == 0 ? "\r\n" : "\n";
        else if (roll < line_feeds_per_1000 + 60)
            text += '\r';
        else if (roll < line_feeds_per_1000 + 70)
            text += with_end_of_text ? '\x1a' : 'z';
        else if (roll < line_feeds_per_1000 + 90)
            text += '\0';
        else if (roll < line_feeds_per_1000 + 110)
            text += static_cast<char>(0x80 + roll % 128);
        else
            text += "ab="[roll % 3];
    }
    return text;
}

std::string RandomSearch(std::mt19937_64& random)
{
    static const char* const SEARCHES[] = {"a", "ab", "b=a", "=", "\r", "a\r", "\rb", "", "ab=ab", "\xe9"};
    return SEARCHES[std::uniform_int_distribution<std::size_t>(0, std::size(SEARCHES) - 1)(random)];
}

std::string Printable(const std::string& bytes)
{
    std::string shown;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        if (value >= 0x20 && value < 0x7f && value != '\\') {
            shown += byte;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", value);
            shown += escaped;
        }
    }
    return shown;
}

// Block sizes from one byte to the tool's own: every size up to a little
// more than a piece and its carry, then a few large ones.
std::vector<std::size_t> BlockSizes()
{
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1; size <= 1100; ++size)
        sizes.push_back(size);
    for (const std::size_t size : {4096u, 65536u})
        sizes.push_back(size);
    sizes.push_back(READ_BLOCK_BYTES);
    return sizes;
}

TEST(TextModeReading, SameBytesAsTheRuntimeOnRandomInputs)
{
    const std::wstring input = Scratch().File(L"random_read.txt");
    const std::vector<std::size_t> sizes = BlockSizes();
    std::mt19937_64 random(20240601);
    constexpr int INPUTS = 3000;
    for (int index = 0; index < INPUTS; ++index) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, index % 10 == 0 ? 6000 : 1200)(random);
        const unsigned line_feeds = index % 3 == 0 ? 2 : 150;
        const std::string text = RandomText(random, length, line_feeds, index % 4 != 0);
        WriteWholeFile(input, text);
        const std::string expected = RuntimeTextModeRead(input);
        // Each input at a few block sizes; over all of them every size is run.
        for (const std::size_t block : {sizes[index % sizes.size()], sizes[(index * 7 + 3) % sizes.size()]}) {
            for (const TextModeKernel* kernel : TextModeKernels()) {
                const std::string got = ToolRead(input, block, *kernel, static_cast<std::uint64_t>(index));
                ASSERT_EQ(got, expected) << "input " << index << " \"" << Printable(text) << "\", block " << block
                                         << ", kernel " << kernel->name;
            }
        }
    }
}

// Threads that each have a stream and buffers of their own open and read
// at the same time, each getting its own file's bytes as the runtime reads
// them: the reading keeps nothing of an entry outside its stream.
TEST(TextModeReading, StreamsOfTheirOwnReadAtOnce)
{
    constexpr std::size_t THREADS = 4;
    std::mt19937_64 random(20261225);
    std::vector<std::wstring> inputs;
    std::vector<std::string> expected;
    for (std::size_t thread = 0; thread < THREADS; ++thread) {
        inputs.push_back(Scratch().File((L"at_once_" + std::to_wstring(thread) + L".txt").c_str()));
        WriteWholeFile(inputs.back(), RandomText(random, 1 << 20, 40, false));
        expected.push_back(RuntimeTextModeRead(inputs.back()));
    }
    std::vector<std::string> got(THREADS);
    std::vector<std::thread> threads;
    for (std::size_t thread = 0; thread < THREADS; ++thread)
        threads.emplace_back([&, thread] {
            got[thread] = ToolRead(inputs[thread], 4096, *TextModeKernels().front(), thread);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t thread = 0; thread < THREADS; ++thread)
        EXPECT_TRUE(got[thread] == expected[thread]) << "thread " << thread << ": " << got[thread].size()
                                                     << " bytes against " << expected[thread].size();
}

// The bytes around a block edge that text mode treats apart, moved across
// every offset of a block by the block sizes.
std::vector<std::string> EdgeInputs()
{
    const std::string line_of_503 = "k=12345" + std::string(496, 'v');
    return {
        "k=1234567a\r\nk=1234567b\r\n",
        "k=1234567a\rb\r\r\nk=1234567c\r",     // a lone CR, CR CR LF, CR at the very end
        "\x1ak=1234567never\n",               // 26 as the first byte
        "k=1234567cut\x1a short\n",           // 26 in the middle of a piece
        "k=1234567cr\r\x1a k=1234567never\n", // 26 right after a CR
        "k=1234567\0\r\nk=1234567\r\0x\n"s,   // NUL before and after a CR
        line_of_503 + "\r\n" + line_of_503 + "w\r\n" + line_of_503 + "wx\r\nk=1234567end\r\n",  // 510, 511, 512
        std::string(1500, '\r'),              // nothing but CR
        std::string(700, '\r') + "k=1234567\r\n",
        "k=1234567" + std::string(600, '\n') + "k=1234567\r\r\n",
    };
}

TEST(TextModeReading, EdgesAtEveryBlockSizeScanAsTheRuntimeReads)
{
    const std::wstring input = Scratch().File(L"edge.txt");
    const std::wstring output = Scratch().File(L"edge_out.txt");
    const std::wstring expected_output = Scratch().File(L"edge_expected.txt");
    const std::vector<std::string> inputs = EdgeInputs();
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        WriteWholeFile(input, inputs[index]);
        const std::string expected = RuntimeTextModeScan(input, "k=", expected_output);
        for (std::size_t block = 1; block <= 1100; ++block) {
            const std::string got = ToolScan(input, "k=", block, *TextModeKernels().front(), output);
            ASSERT_EQ(got, expected) << "edge input " << index << " \"" << Printable(inputs[index]) << "\", block "
                                     << block;
        }
    }
}

// Every read lands at its file position's offset within a page, whatever
// the carry and the CR held back in front of it, and whatever the reads
// came to before (short reads, every block size); the entry comes out as
// the runtime reads it. The reads are the test's own, served from the
// bytes, and each destination is checked as it is asked for.
TEST(TextModeReading, EveryReadLandsAtItsPositionsOffsetInAPage)
{
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const std::uintptr_t page = system.dwPageSize;
    const std::wstring input = Scratch().File(L"placed.txt");
    std::mt19937_64 random(35);
    std::vector<std::string> inputs = EdgeInputs();
    for (int index = 0; index < 6; ++index)
        inputs.push_back(RandomText(random, 9000 + random() % 9000, index % 2 == 0 ? 2 : 150, true));
    BlockReader reader(8192);
    ASSERT_TRUE(reader.Ready());
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const std::string& bytes = inputs[index];
        WriteWholeFile(input, bytes);
        const std::string expected = RuntimeTextModeRead(input);
        for (const std::size_t block : {1u, 2u, 3u, 511u, 512u, 513u, 4095u, 4096u, 4097u, 5000u, 8192u}) {
            for (const bool short_reads : {false, true}) {
                std::size_t position = 0;
                std::vector<std::string> misplaced;
                auto read = [&](char* to, std::size_t length) -> std::ptrdiff_t {
                    if (reinterpret_cast<std::uintptr_t>(to) % page != position % page)
                        misplaced.push_back("a read at " + std::to_string(position));
                    std::size_t got = std::min(length, bytes.size() - position);
                    if (short_reads && got > 1)
                        got = 1 + random() % got;
                    std::memcpy(to, bytes.data() + position, got);
                    position += got;
                    return static_cast<std::ptrdiff_t>(got);
                };
                BlockRecorder recorder(index * 131 + block);
                EXPECT_TRUE(reader.ReadTranslatedWith(0, recorder, block, *TextModeKernels().front(), read));
                ASSERT_TRUE(misplaced.empty()) << misplaced.front() << " landed elsewhere in its page: input "
                                               << index << ", block " << block << ", short reads " << short_reads;
                ASSERT_EQ(recorder.Entry(), expected) << "input " << index << " \"" << Printable(bytes).substr(0, 200)
                                                      << "\", block " << block << ", short reads " << short_reads;
            }
        }
    }
}

TEST(TextModeReading, ScanWritesWhatTheRuntimesScanWritesOnRandomInputs)
{
    const std::wstring input = Scratch().File(L"random_scan.txt");
    const std::wstring output = Scratch().File(L"random_scan_out.txt");
    const std::wstring expected_output = Scratch().File(L"random_scan_expected.txt");
    const std::vector<std::size_t> sizes = BlockSizes();
    std::mt19937_64 random(777);
    constexpr int INPUTS = 2000;
    for (int index = 0; index < INPUTS; ++index) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, index % 10 == 0 ? 5000 : 1500)(random);
        const std::string text = RandomText(random, length, index % 3 == 0 ? 1 : 120, index % 4 != 0);
        const std::string search = RandomSearch(random);
        WriteWholeFile(input, text);
        const std::string expected = RuntimeTextModeScan(input, search, expected_output);
        const std::size_t block = sizes[(index * 13) % sizes.size()];
        const TextModeKernel& kernel = *TextModeKernels()[static_cast<std::size_t>(index) % TextModeKernels().size()];
        const std::string got = ToolScan(input, search, block, kernel, output);
        ASSERT_EQ(got, expected) << "input " << index << " \"" << Printable(text) << "\", search \""
                                 << Printable(search) << "\", block " << block << ", kernel " << kernel.name;
    }
}

// The runtime's text-mode write of `bytes`, read back.
std::string RuntimeTextModeWrite(const std::string& bytes, const std::wstring& path)
{
    std::FILE* stream = _wfopen(path.c_str(), L"w");
    if (stream == nullptr)
        return "<cannot open>";
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fclose(stream);
    return ReadWholeFile(path);
}

TEST(TextModeWriting, SameBytesAsTheRuntimesTextModeWrite)
{
    const std::wstring output = Scratch().File(L"write_out.txt");
    const std::wstring expected_output = Scratch().File(L"write_expected.txt");
    std::mt19937_64 random(4242);
    for (int index = 0; index < 600; ++index) {
        // Every length up to a few vectors, then tails of any length.
        const std::size_t length =
            index < 300 ? static_cast<std::size_t>(index)
                        : std::uniform_int_distribution<std::size_t>(0, 3000)(random);
        const std::string bytes = RandomText(random, length, index % 2 == 0 ? 300 : 20, true).substr(0, length);
        const std::string expected = RuntimeTextModeWrite(bytes, expected_output);
        for (const TextModeKernel* kernel : TextModeKernels()) {
            std::string translated(2 * bytes.size(), '\0');
            translated.resize(kernel->translate_write(bytes.data(), bytes.size(), translated.data()));
            ASSERT_EQ(translated, expected) << "bytes \"" << Printable(bytes) << "\", kernel " << kernel->name;
        }
        // And through the output buffer and WriteFile, cut into tails.
        {
            OutputToFile redirected(output);
            for (std::size_t at = 0; at < bytes.size();) {
                const std::size_t tail = std::min(bytes.size() - at, std::uniform_int_distribution<std::size_t>(
                                                                         0, PIECE_CHARS)(random));
                ASSERT_TRUE(WriteOutput(bytes.data() + at, tail));
                at += tail;
            }
            ASSERT_TRUE(FinishOutput());
        }
        ASSERT_EQ(ReadWholeFile(output), expected) << "bytes \"" << Printable(bytes) << "\" as tails";
    }
}

TEST(TextModeWriting, WritesLargerThanTheBufferPassThroughIt)
{
    const std::wstring output = Scratch().File(L"large_out.txt");
    const std::wstring expected_output = Scratch().File(L"large_expected.txt");
    std::mt19937_64 random(99);
    // Larger than the 64 KiB buffer, and as large as it once its LFs double.
    for (const std::size_t length : {40000u, 70000u, 200000u}) {
        const std::string bytes = RandomText(random, length, 100, false).substr(0, length);
        {
            OutputToFile redirected(output);
            ASSERT_TRUE(WriteOutput("k\n", 2));
            ASSERT_TRUE(WriteOutput(bytes.data(), bytes.size()));
            ASSERT_TRUE(FinishOutput());
        }
        ASSERT_EQ(ReadWholeFile(output), RuntimeTextModeWrite("k\n" + bytes, expected_output)) << length;
    }
}

TEST(EntryOpen, SharedWithOtherProcessesForReadingOnly)
{
    const std::wstring path = Scratch().File(L"shared.txt");
    WriteWholeFile(path, "k=1234567held\n");

    // A file held open for writing is not opened.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const auto buffer = std::make_unique<ReadBuffer>();
    EntryStream stream{};
    stream.buffer = buffer.get();
    EXPECT_FALSE(OpenEntryStream(path.c_str(), stream));
    CloseHandle(writer);

    // While it is open, nobody can open it for writing; reading is shared.
    ASSERT_TRUE(OpenEntryStream(path.c_str(), stream));
    HANDLE second_writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(second_writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (second_writer != INVALID_HANDLE_VALUE)
        CloseHandle(second_writer);
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE)
        CloseHandle(reader);
    CloseEntryStream(stream);
}

TEST(EntryOpen, OnlyFilesOnDiskOpen)
{
    const auto buffer = std::make_unique<ReadBuffer>();
    EntryStream stream{};
    stream.buffer = buffer.get();
    EXPECT_FALSE(OpenEntryStream(Scratch().Path().c_str(), stream)) << "a directory";
    EXPECT_FALSE(OpenEntryStream(L"NUL", stream)) << "a device";
    EXPECT_FALSE(OpenEntryStream(Scratch().File(L"missing.txt").c_str(), stream));
}

// A pipe whose writer has gone: ReadFile hands over what was written, then
// fails (ERROR_BROKEN_PIPE).
EntryStream PipeHolding(const std::string& bytes, ReadBuffer& buffer)
{
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 16))
        std::abort();
    DWORD written = 0;
    if (!WriteFile(write_end, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size())
        std::abort();
    CloseHandle(write_end);
    return {read_end, &buffer};
}

TEST(ReadError, EndsTheEntryAsItsEndWouldKeepingWhatCameBefore)
{
    const std::string bytes = "k=1234567one\r\nk=1234567two\r";
    const auto buffer = std::make_unique<ReadBuffer>();
    {
        EntryStream stream = PipeHolding(bytes, *buffer);
        char block[64];
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(stream.file, block, sizeof block, &got, nullptr));
        EXPECT_FALSE(ReadFile(stream.file, block, sizeof block, &got, nullptr)) << "the read must fail";
        CloseEntryStream(stream);
    }
    for (const std::size_t block : {1u, 5u, 64u}) {
        EntryStream stream = PipeHolding(bytes, *buffer);
        BlockRecorder recorder(block);
        ReadEntryWith(&stream, recorder, block, *TextModeKernels().front());
        CloseEntryStream(stream);
        // The CR that ended the bytes stays, as at the end of a file.
        EXPECT_EQ(recorder.Entry(), "k=1234567one\nk=1234567two\r") << "block " << block;
    }
    const std::wstring output = Scratch().File(L"read_error_out.txt");
    {
        OutputToFile redirected(output);
        EntryStream stream = PipeHolding(bytes, *buffer);
        ScanStream(&stream, {"k=", 2}, StandardOutput());
        CloseEntryStream(stream);
        ASSERT_TRUE(FinishOutput());
    }
    EXPECT_EQ(ReadWholeFile(output), "67one\r\n67two\r");
}

}  // namespace

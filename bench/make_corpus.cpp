// Corpus generator for `make bench`, and the digest that checks the tool's
// output against what the generator knows it must be.
//
//   make_corpus ensure DIRECTORY PART SCALE
//       PART: log | many | empty | adversarial | memory | mid-1mib |
//       mid-10mib | mid-100kib | mid-100mib | mid-mixed | mid-rotated; SCALE: full | small.
//       Reuses DIRECTORY/PART.stamp when it names this generator's version
//       and the scale; otherwise writes the part, then for each of its cases
//       CASE.needle, CASE.expected (the digest of the right output) and
//       CASE.info, and the stamp last, so that a broken-off run is redone.
//   make_corpus digest < OUTPUT
//       Prints the digest of standard input: "BYTES LINES LINE_HASH_SUM".
//   make_corpus copy FILE...
//       Copies the files to standard output: the read floor for many files.
//   make_corpus memchr FILE...
//       Maps each file and runs memchr over it for a byte it does not hold:
//       the in-place floor.
//   make_corpus memchr-threads K FILE
//       The same with K threads, each mapping its own share of the file (a
//       K-th, at 2 MiB boundaries) and searching it: the floor of a scan of
//       one file on K cores.
//   make_corpus folder-floor DIRECTORY [OFFSET]
//       The floor for a folder: as many threads as the process may use CPUs
//       each take the next *.log file of DIRECTORY, read(2) it in 256 KiB
//       blocks into a buffer of their own, OFFSET bytes (default 0) past the
//       start of a page, and run memchr over each block for a byte it does
//       not hold. No order, no output. Where the kernel's copy out of the
//       page cache is slower into a destination at another offset within
//       its page than the source's, OFFSET shows it.
//   make_corpus settle PATH...
//       Puts each regular file under the paths out of the page cache and
//       reads it back in order, so that the cache holds it as after a read
//       from the disk (in large folios), whatever happened to it before.
//   make_corpus write FILE
//       Maps FILE and writes it to standard output: the floor of writing a
//       given output (saved once) through the same pipe.
//
// The corpus is deterministic: one fixed seed per part, no clock, no
// locale. The expected output is worked out while the bytes are written, by
// a reference scan that cuts the same 511-byte pieces as the tool.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bump whenever the bytes of any part change, so that old corpora are redone.
constexpr int CORPUS_VERSION = 2;

constexpr std::size_t PIECE_BYTES = 511;  // the tool's piece: 512-byte buffer, one null
constexpr std::size_t SKIP_BYTES = 7;     // a tail starts seven bytes past the occurrence
constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
constexpr std::size_t GIB = 1024 * MIB;
constexpr std::size_t WRITE_BUFFER_BYTES = 4 * MIB;  // fewer system calls, still small

// The needles. None of them can come out of the filler text: its words are
// lower case, FATAL is written only where it is planted, and no key ends in
// "req". The common-words needles are drawn from the filler's own phrases
// and keys (DrawWordNeedles).
constexpr std::string_view RARE_NEEDLE = "FATAL";
constexpr std::string_view COMMON_NEEDLE = "ERROR";
constexpr std::string_view DENSE_NEEDLE = "req=";
constexpr std::size_t RARE_PLANTS = 5;
constexpr std::size_t PHRASE_NEEDLES = 8;      // two or three words out of one phrase
constexpr std::size_t KEY_NEEDLES = 4;         // a key and its '='
constexpr std::uint64_t WORD_NEEDLE_SEED = 0x0e1d1e5;
// A byte that no part of the corpus holds (it is all ASCII), for the
// in-place floor's memchr, which must read every byte.
constexpr unsigned char ABSENT_BYTE = 0xff;

// Order-independent digest of a byte stream cut at line feeds: the count of
// bytes, the count of lines (a last one without a line feed counted), and
// the sum of the lines' 64-bit FNV-1a hashes. Independent of the order of
// lines, so that a walk may visit files in any order; a line that is cut,
// merged, lost or changed still alters it.
struct Digest {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t hash_sum = 0;
    std::uint64_t line_hash = 14695981039346656037ull;
    bool line_open = false;

    void Add(const char* data, std::size_t length)
    {
        bytes += length;
        std::uint64_t hash = line_hash;
        for (std::size_t i = 0; i < length; ++i) {
            hash ^= static_cast<unsigned char>(data[i]);
            hash *= 1099511628211ull;
            if (data[i] == '\n') {
                hash_sum += hash;
                ++lines;
                hash = 14695981039346656037ull;
                line_open = false;
            } else {
                line_open = true;
            }
        }
        line_hash = hash;
    }

    std::string Text()
    {
        std::uint64_t sum = hash_sum;
        std::uint64_t count = lines;
        if (line_open) {
            sum += line_hash;
            ++count;
        }
        char text[96];
        std::snprintf(text, sizeof text, "%llu %llu %016llx", static_cast<unsigned long long>(bytes),
                      static_cast<unsigned long long>(count), static_cast<unsigned long long>(sum));
        return text;
    }
};

// The tool's semantics, kept naive and apart from its code: pieces of up to
// 511 bytes ending at a line feed, text up to the first null byte, the first
// occurrence, the tail from seven bytes past it (nothing when that lies at
// or past the end of the text).
struct ReferenceScan {
    std::string needle;
    std::boyer_moore_horspool_searcher<const char*> searcher;
    Digest output;
    std::uint64_t pieces_matched = 0;
    char piece[PIECE_BYTES];
    std::size_t piece_length = 0;  // always < PIECE_BYTES between calls

    explicit ReferenceScan(std::string_view text)
        : needle(text), searcher(needle.data(), needle.data() + needle.size())
    {
    }

    void ScanPiece()
    {
        const char* end = static_cast<const char*>(std::memchr(piece, 0, piece_length));
        const std::size_t text_length = end ? static_cast<std::size_t>(end - piece) : piece_length;
        const char* found = std::search(piece, piece + text_length, searcher);
        piece_length = 0;
        if (needle.size() > text_length || found == piece + text_length)
            return;
        ++pieces_matched;
        const std::size_t start = static_cast<std::size_t>(found - piece) + SKIP_BYTES;
        if (start < text_length)
            output.Add(piece + start, text_length - start);
    }

    void Feed(const char* data, std::size_t length)
    {
        while (length > 0) {
            const std::size_t room = PIECE_BYTES - piece_length;
            const std::size_t window = std::min(room, length);
            const char* feed = static_cast<const char*>(std::memchr(data, '\n', window));
            const std::size_t take = feed ? static_cast<std::size_t>(feed - data) + 1 : window;
            std::memcpy(piece + piece_length, data, take);
            piece_length += take;
            data += take;
            length -= take;
            if (feed || piece_length == PIECE_BYTES)
                ScanPiece();
        }
    }

    // The end of one file: a last piece without a line feed is scanned too.
    void EndFile()
    {
        if (piece_length > 0)
            ScanPiece();
    }
};

// splitmix64: small, fast, and the same on every platform.
struct Random {
    std::uint64_t state;

    std::uint64_t Next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    // Uniform enough in [low, high] for text; the modulo bias is immaterial.
    std::size_t Between(std::size_t low, std::size_t high)
    {
        return low + static_cast<std::size_t>(Next() % (high - low + 1));
    }

    bool OneIn(std::size_t odds) { return Next() % odds == 0; }
};

// One output file whose bytes also go through the reference scans.
class CorpusFile {
public:
    CorpusFile(const std::filesystem::path& path, std::vector<ReferenceScan*> scans)
        : scans_(std::move(scans))
    {
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) {
            std::perror(path.c_str());
            std::exit(1);
        }
        buffer_.reserve(WRITE_BUFFER_BYTES);
    }

    ~CorpusFile()
    {
        Flush();
        for (ReferenceScan* scan : scans_)
            scan->EndFile();
        if (std::fclose(file_) != 0) {
            std::perror("close");
            std::exit(1);
        }
    }

    void Write(const char* data, std::size_t length)
    {
        if (buffer_.size() + length > WRITE_BUFFER_BYTES)
            Flush();
        buffer_.append(data, length);
        written_ += length;
    }

    std::size_t Written() const { return written_; }

private:
    void Flush()
    {
        for (ReferenceScan* scan : scans_)
            scan->Feed(buffer_.data(), buffer_.size());
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
            std::perror("write");
            std::exit(1);
        }
        buffer_.clear();
    }

    std::FILE* file_;
    std::vector<ReferenceScan*> scans_;
    std::string buffer_;
    std::size_t written_ = 0;
};

constexpr const char* WORDS[] = {
    "request", "handled", "connection", "closed", "opened", "client", "server", "upstream",
    "timeout", "retrying", "cache", "miss", "hit", "evicted", "user", "session", "token",
    "refreshed", "expired", "query", "executed", "rows", "returned", "slow", "fast", "batch",
    "queued", "started", "finished", "job", "worker", "scheduled", "heartbeat", "received",
    "sent", "bytes", "payload", "parsed", "validated", "rejected", "accepted", "config",
    "reloaded", "listener", "bound", "port", "socket", "reset", "by", "peer", "for", "from",
    "to", "the", "a", "of", "in", "on", "with", "after", "before", "while", "lock", "acquired",
    "released", "contention", "snapshot", "written", "compaction", "segment", "merged",
    "index", "rebuilt", "shard", "replica", "leader", "elected", "follower", "lagging",
    "disk", "usage", "memory", "pressure", "gc", "pause", "thread", "pool", "exhausted",
    "backoff", "circuit", "breaker", "half-open", "tls", "handshake", "certificate",
    "renewed", "dns", "resolved", "route", "matched", "middleware", "invoked", "response",
    "status", "redirect", "not", "found", "forbidden", "unauthorized", "ok", "degraded",
};
constexpr std::size_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];

// Many keys, so that each one is in a few % of lines, as in real logs.
constexpr const char* KEYS[] = {
    "user", "path", "status", "latency_ms", "bytes", "retry", "conn", "shard", "trace",
    "method", "host", "region", "attempt", "size", "code", "tenant", "zone", "pid", "tid",
    "span", "queue", "topic", "partition", "offset", "lag", "version", "build", "node", "pod",
    "cluster", "env", "port", "peer", "session", "job", "worker", "thread", "pool", "cache",
};
constexpr std::size_t KEY_COUNT = sizeof KEYS / sizeof KEYS[0];

// Phrases of the words above that records repeat, as real logs do: one token
// in eight is one of them, so each phrase is in a few % of lines and a
// needle of two of its words is common as a whole, not only word by word.
constexpr const char* PHRASES[] = {
    "connection reset by peer", "cache miss", "request handled", "token expired",
    "lock acquired", "retrying after timeout", "gc pause", "thread pool exhausted",
    "circuit breaker half-open", "tls handshake", "dns resolved", "route matched",
    "replica lagging", "leader elected", "disk usage", "memory pressure", "job scheduled",
    "heartbeat received", "rows returned", "query executed", "session token refreshed",
    "config reloaded", "listener bound to port", "snapshot written", "index rebuilt",
    "segment merged", "connection closed", "upstream timeout", "payload rejected",
    "certificate renewed",
};
constexpr std::size_t PHRASE_COUNT = sizeof PHRASES / sizeof PHRASES[0];

constexpr const char* COMPONENTS[] = {
    "http.server", "http.client", "db.pool", "db.query", "cache", "auth", "scheduler",
    "queue.consumer", "storage", "replication", "gc", "tls", "router", "metrics",
};
constexpr std::size_t COMPONENT_COUNT = sizeof COMPONENTS / sizeof COMPONENTS[0];

constexpr const char* FRAMES[] = {
    "com.example.http.Server.handle", "com.example.db.Pool.acquire",
    "com.example.cache.Lru.get", "com.example.auth.TokenStore.refresh",
    "java.base/java.lang.Thread.run", "com.example.queue.Consumer.poll",
    "java.base/java.util.concurrent.ThreadPoolExecutor.runWorker",
};
constexpr std::size_t FRAME_COUNT = sizeof FRAMES / sizeof FRAMES[0];

void AppendNumber(std::string& line, std::uint64_t value, int width)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 || count < width);
    while (count > 0)
        line += digits[--count];
}

void AppendHex(std::string& line, std::uint64_t value, int width)
{
    static constexpr char HEX[] = "0123456789abcdef";
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
        line += HEX[(value >> shift) & 15];
}

enum class Level { Debug, Info, Warn, Error, Fatal };

// Writes log-ish lines: mostly timestamped records with a level, a request
// id and a component, some stack-trace continuation lines without them.
class LogWriter {
public:
    explicit LogWriter(std::uint64_t seed) : random_{seed} {}

    // One line of exactly `length` bytes, its line feed counted (a record
    // shorter than its prefix is cut short). With `line_feed` false the
    // line feed becomes a space, for the file without any.
    void Line(std::string& line, std::size_t length, Level level, bool continuation,
              bool line_feed = true)
    {
        line.clear();
        clock_us_ += random_.Between(1, 5000);
        if (continuation) {
            line += random_.OneIn(2) ? "\tat " : "    at ";
            line += FRAMES[random_.Between(0, FRAME_COUNT - 1)];
            line += "(";
            line += WORDS[random_.Between(0, WORD_COUNT - 1)];
            line += ".java:";
            AppendNumber(line, random_.Between(1, 2000), 1);
            line += ")";
        } else {
            Prefix(line, level);
            const bool payload = length > 400 && random_.OneIn(2);
            while (line.size() + 1 < length && !(payload && line.size() > 120)) {
                const std::size_t roll = random_.Between(0, 7);
                if (roll < 2) {
                    line += KEYS[random_.Between(0, KEY_COUNT - 1)];
                    line += '=';
                    AppendNumber(line, random_.Between(0, 99999), 1);
                } else if (roll == 2) {
                    line += PHRASES[random_.Between(0, PHRASE_COUNT - 1)];
                } else {
                    line += WORDS[random_.Between(0, WORD_COUNT - 1)];
                }
                line += ' ';
            }
            if (payload) {
                line += "payload={";
                while (line.size() + 1 < length) {
                    line += '"';
                    line += WORDS[random_.Between(0, WORD_COUNT - 1)];
                    line += "\":";
                    AppendNumber(line, random_.Between(0, 1000000), 1);
                    line += ',';
                }
            }
        }
        while (line.size() + 1 < length)
            line += ' ';
        line.resize(length - 1);
        line += line_feed ? '\n' : ' ';
    }

    Random& Source() { return random_; }

private:
    void Prefix(std::string& line, Level level)
    {
        const std::uint64_t seconds = clock_us_ / 1000000;
        line += "2026-12-22T";
        AppendNumber(line, seconds / 3600 % 24, 2);
        line += ':';
        AppendNumber(line, seconds / 60 % 60, 2);
        line += ':';
        AppendNumber(line, seconds % 60, 2);
        line += '.';
        AppendNumber(line, clock_us_ % 1000000, 6);
        line += "Z ";
        static constexpr const char* LEVEL_NAMES[] = {"DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
        line += LEVEL_NAMES[static_cast<int>(level)];
        line += " req=";
        AppendHex(line, random_.Next(), 8);
        line += " [";
        line += COMPONENTS[random_.Between(0, COMPONENT_COUNT - 1)];
        line += "] ";
    }

    Random random_;
    std::uint64_t clock_us_ = 0;
};

// Line lengths, line feed counted: most records short, some up to a piece,
// a few over it (20 to 1,500 bytes in all).
std::size_t RecordLength(Random& random)
{
    const std::size_t roll = random.Between(0, 99);
    if (roll < 80)
        return random.Between(70, 250);
    if (roll < 95)
        return random.Between(251, 511);
    return random.Between(512, 1500);
}

// About 1% of all lines are ERROR records; continuation lines are one in ten.
Level RandomLevel(Random& random)
{
    const std::size_t roll = random.Between(0, 899);
    if (roll < 10)
        return Level::Error;
    if (roll < 60)
        return Level::Warn;
    if (roll < 240)
        return Level::Debug;
    return Level::Info;
}

struct Scales {
    std::size_t log_bytes;
    std::size_t many_files;
    std::size_t decoy_files;
    std::size_t empty_files;
    std::size_t adversarial_bytes;
    std::size_t memory_bytes;
};

constexpr Scales FULL = {GIB, 50000, 500, 1000000, 256 * MIB, 2 * GIB};
constexpr Scales SMALL = {16 * MIB, 500, 20, 1000, 4 * MIB, 16 * MIB};

void WriteText(const std::filesystem::path& path, const std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// CASE.needle, CASE.expected and CASE.info for one case; with the corpus's
// count of lines, the info gives the share of lines that match.
void WriteCase(const std::filesystem::path& directory, const std::string& name, ReferenceScan& scan,
               const std::string& corpus, std::size_t lines = 0)
{
    WriteText(directory / (name + ".needle"), scan.needle);
    WriteText(directory / (name + ".expected"), scan.output.Text() + "\n");
    char share[64] = "";
    if (lines > 0)
        std::snprintf(share, sizeof share, " (%.2f%% of lines)", 100.0 * static_cast<double>(scan.pieces_matched) / static_cast<double>(lines));
    char info[256];
    std::snprintf(info, sizeof info, "%s; %llu matching pieces%s, %llu output bytes\n", corpus.c_str(),
                  static_cast<unsigned long long>(scan.pieces_matched), share,
                  static_cast<unsigned long long>(scan.output.bytes));
    WriteText(directory / (name + ".info"), info);
    std::printf("  %-12s needle %-.20s%s: %s", name.c_str(), scan.needle.c_str(),
                scan.needle.size() > 20 ? "..." : "", info);
}

std::string Size(std::size_t bytes)
{
    char text[64];
    if (bytes >= GIB && bytes % GIB == 0)
        std::snprintf(text, sizeof text, "%zu GiB", bytes / GIB);
    else if (bytes >= MIB)
        std::snprintf(text, sizeof text, "%zu MiB", bytes / MIB);
    else
        std::snprintf(text, sizeof text, "%zu KiB", bytes / KIB);
    return text;
}

// The common-words needle set: PHRASE_NEEDLES runs of consecutive words out
// of phrases (the first half three words long, out of phrases that have
// three, the rest two), and KEY_NEEDLES keys with their '=', all different,
// drawn with a fixed seed so that every corpus has the same set.
std::vector<std::string> DrawWordNeedles()
{
    std::vector<std::vector<std::string>> phrases;
    for (std::string_view phrase : PHRASES) {
        std::vector<std::string>& words = phrases.emplace_back();
        for (std::size_t start = 0; start <= phrase.size();) {
            const std::size_t end = std::min(phrase.find(' ', start), phrase.size());
            words.emplace_back(phrase.substr(start, end - start));
            start = end + 1;
        }
    }
    Random random{WORD_NEEDLE_SEED};
    std::vector<std::string> needles;
    auto add = [&needles](const std::string& needle) {
        if (std::find(needles.begin(), needles.end(), needle) == needles.end())
            needles.push_back(needle);
    };
    while (needles.size() < PHRASE_NEEDLES) {
        const std::size_t count = needles.size() < PHRASE_NEEDLES / 2 ? 3 : 2;
        const std::vector<std::string>& words = phrases[random.Between(0, PHRASE_COUNT - 1)];
        if (words.size() < count)
            continue;
        const std::size_t first = random.Between(0, words.size() - count);
        std::string needle = words[first];
        for (std::size_t index = first + 1; index < first + count; ++index)
            needle += ' ' + words[index];
        add(needle);
    }
    while (needles.size() < PHRASE_NEEDLES + KEY_NEEDLES)
        add(std::string(KEYS[random.Between(0, KEY_COUNT - 1)]) + "=");
    return needles;
}

// One file for rare, common, dense and the common-words set: FATAL planted
// RARE_PLANTS times at even spacing, ERROR in about 1% of lines, req= in
// every record (nine lines in ten), each word needle in a few % of lines.
// The word cases are listed in words.cases, one name a line.
void MakeLog(const std::filesystem::path& directory, const Scales& scales)
{
    ReferenceScan rare(RARE_NEEDLE), common(COMMON_NEEDLE), dense(DENSE_NEEDLE);
    std::vector<std::unique_ptr<ReferenceScan>> words;  // a scan holds pointers into itself
    std::vector<ReferenceScan*> scans = {&rare, &common, &dense};
    for (const std::string& needle : DrawWordNeedles()) {
        words.push_back(std::make_unique<ReferenceScan>(needle));
        scans.push_back(words.back().get());
    }
    std::size_t lines = 0;
    {
        CorpusFile file(directory / "log.log", scans);
        LogWriter writer(0x10c0ffee);
        Random& random = writer.Source();
        std::string line;
        std::size_t planted = 0;
        while (file.Written() < scales.log_bytes) {
            const bool plant = planted < RARE_PLANTS
                               && file.Written() >= scales.log_bytes / (RARE_PLANTS + 1) * (planted + 1);
            const bool continuation = !plant && random.OneIn(10);
            std::size_t length = continuation ? random.Between(20, 120) : RecordLength(random);
            if (plant) {
                length = random.Between(100, 400);
                ++planted;
            }
            length = std::min(length, scales.log_bytes - file.Written());
            writer.Line(line, length, plant ? Level::Fatal : RandomLevel(random), continuation);
            file.Write(line.data(), line.size());
            ++lines;
        }
    }
    const std::string corpus = "log.log, " + Size(scales.log_bytes) + ", " + std::to_string(lines) + " lines";
    WriteCase(directory, "rare", rare, corpus);
    WriteCase(directory, "common", common, corpus);
    WriteCase(directory, "dense", dense, corpus);
    std::string names;
    for (std::size_t index = 0; index < words.size(); ++index) {
        if (words[index]->pieces_matched == 0) {
            std::fprintf(stderr, "make_corpus: the word needle '%s' is not in the log\n",
                         words[index]->needle.c_str());
            std::exit(1);
        }
        char name[32];
        std::snprintf(name, sizeof name, "words-%02zu", index + 1);
        WriteCase(directory, name, *words[index], "log.log", lines);
        names += name;
        names += '\n';
    }
    WriteText(directory / "words.cases", names);
}

// Files of 200 to 4,000 bytes with lines of 20 to 300, so every tail ends
// with its line feed and the digest does not depend on the walk's order.
// The *.txt decoys hold the needle too and must not be scanned.
void MakeMany(const std::filesystem::path& directory, const Scales& scales)
{
    const std::filesystem::path many = directory / "many";
    std::filesystem::remove_all(many);
    std::filesystem::create_directories(many);
    ReferenceScan expected(COMMON_NEEDLE), decoys(COMMON_NEEDLE);
    LogWriter writer(0x5eed0002);
    Random& random = writer.Source();
    std::string line;
    std::size_t total = 0;
    auto fill = [&](const std::string& name, ReferenceScan& scan, bool decoy) {
        CorpusFile file(many / name, {&scan});
        const std::size_t size = random.Between(200, 4000);
        while (file.Written() < size) {
            const bool continuation = random.OneIn(10);
            std::size_t length = continuation ? random.Between(20, 120) : random.Between(60, 300);
            length = std::min(length, size - file.Written());
            writer.Line(line, length, decoy || random.OneIn(90) ? Level::Error : Level::Info, continuation);
            file.Write(line.data(), line.size());
        }
        total += size;
    };
    char name[64];
    for (std::size_t index = 0; index < scales.many_files; ++index) {
        std::snprintf(name, sizeof name, "app-%05zu.log", index);
        fill(name, expected, false);
    }
    const std::size_t log_total = total;
    for (std::size_t index = 0; index < scales.decoy_files; ++index) {
        std::snprintf(name, sizeof name, "notes-%03zu.txt", index);
        fill(name, decoys, true);
    }
    const std::string corpus = "many/, " + std::to_string(scales.many_files) + " *.log files, "
                               + Size(log_total) + " (and " + std::to_string(scales.decoy_files)
                               + " *.txt decoys)";
    WriteCase(directory, "many", expected, corpus);
}

// Empty files in empty/, for the cost of the walk and the opens alone; each
// is made with one mknodat, without a descriptor to open and close.
void MakeEmpty(const std::filesystem::path& directory, const Scales& scales)
{
    const std::filesystem::path empty = directory / "empty";
    std::filesystem::remove_all(empty);
    std::filesystem::create_directories(empty);
    const int listing = open(empty.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        std::perror(empty.c_str());
        std::exit(1);
    }
    char name[32];
    for (std::size_t index = 0; index < scales.empty_files; ++index) {
        std::snprintf(name, sizeof name, "%07zu", index);
        if (mknodat(listing, name, S_IFREG | 0644, 0) != 0) {
            std::perror(name);
            std::exit(1);
        }
    }
    close(listing);
    ReferenceScan nothing(COMMON_NEEDLE);
    WriteCase(directory, "empty", nothing, "empty/, " + std::to_string(scales.empty_files) + " empty files");
}

// Lines of 400 'a' searched for 'a' * 200 + 'b': a scan that tries every
// position and compares forwards does 200 steps at each of 200 positions
// per line. Three lines hold one 'b', so that the output is not empty.
void MakeAdversarial(const std::filesystem::path& directory, const Scales& scales)
{
    constexpr std::size_t LINE_BYTES = 401;  // 400 'a' and a line feed
    ReferenceScan scan(std::string(200, 'a') + "b");
    {
        CorpusFile file(directory / "adversarial.log", {&scan});
        const std::size_t lines = scales.adversarial_bytes / LINE_BYTES;
        std::string plain(LINE_BYTES - 1, 'a');
        plain += '\n';
        std::string planted = plain;
        planted[250] = 'b';
        for (std::size_t index = 0; index < lines; ++index) {
            const bool plant = index == lines / 4 || index == lines / 2 || index == lines / 4 * 3;
            const std::string& line = plant ? planted : plain;
            file.Write(line.data(), line.size());
        }
    }
    WriteCase(directory, "adversarial", scan,
              "adversarial.log, " + Size(scales.adversarial_bytes) + ", lines of 400 'a'");
}

// Log text with every line feed turned into a space: one line of the whole
// file. FATAL planted RARE_PLANTS times.
void MakeMemory(const std::filesystem::path& directory, const Scales& scales)
{
    ReferenceScan scan(RARE_NEEDLE);
    {
        CorpusFile file(directory / "memory.log", {&scan});
        LogWriter writer(0x3e3034);
        Random& random = writer.Source();
        std::string line;
        std::size_t planted = 0;
        while (file.Written() < scales.memory_bytes) {
            const bool plant = planted < RARE_PLANTS
                               && file.Written() >= scales.memory_bytes / (RARE_PLANTS + 1) * (planted + 1);
            planted += plant;
            const std::size_t length = std::min(RecordLength(random), scales.memory_bytes - file.Written());
            writer.Line(line, length, plant ? Level::Fatal : Level::Info, false, false);
            file.Write(line.data(), line.size());
        }
    }
    WriteCase(directory, "memory", scan, "memory.log, " + Size(scales.memory_bytes) + ", no line feed");
}

// The mid-size folders: rotated logs of 4 KiB to 200 MiB, each folder
// flat, its files named app-NNNNN.log in an order that mixes their sizes.
// The layouts: how many files of which size, at each scale.
struct FolderShare {
    std::size_t files;
    std::size_t bytes;
};

std::vector<FolderShare> FolderLayout(const std::string& part, bool full)
{
    if (part == "mid-1mib")
        return {full ? FolderShare{1000, MIB} : FolderShare{40, 64 * KIB}};
    if (part == "mid-10mib")
        return {full ? FolderShare{100, 10 * MIB} : FolderShare{8, 512 * KIB}};
    if (part == "mid-100kib")
        return {full ? FolderShare{10000, 100 * KIB} : FolderShare{200, 8 * KIB}};
    if (part == "mid-100mib")  // each past the size from which the walk splits a file
        return {full ? FolderShare{20, 100 * MIB} : FolderShare{4, 1 * MIB}};
    if (part == "mid-mixed") {
        if (full)
            return {{2000, 4 * KIB}, {300, MIB}, {20, 10 * MIB}, {1, 200 * MIB}};
        return {{50, 4 * KIB}, {12, 64 * KIB}, {3, 512 * KIB}, {1, 2 * MIB}};
    }
    if (part == "mid-rotated") {  // logs just rotated: small ones, and many past the size from which one is split
        if (full)
            return {{2000, 4 * KIB}, {20, 100 * MIB}};
        return {{50, 4 * KIB}, {4, MIB}};
    }
    return {};
}

// About this many files of a folder hold FATAL, once each, half-way in.
constexpr std::size_t FOLDER_PLANTED_FILES = 20;

// The scans of one generating thread, summed when all are done. Every file
// ends with a line feed and every line that holds a needle fits in one piece
// (FATAL records are 100 to 400 bytes, ERROR records at most 511), so every
// tail ends with its line feed: the digests of the files add up whatever
// the order in which a walk visits them.
struct FolderScans {
    ReferenceScan rare{RARE_NEEDLE};
    ReferenceScan sparse{COMMON_NEEDLE};
    std::size_t lines = 0;
};

void AddScan(ReferenceScan& sum, const ReferenceScan& part)
{
    if (part.output.line_open) {
        std::fprintf(stderr, "make_corpus: a folder's tail does not end with a line feed\n");
        std::exit(1);
    }
    sum.output.bytes += part.output.bytes;
    sum.output.lines += part.output.lines;
    sum.output.hash_sum += part.output.hash_sum;
    sum.pieces_matched += part.pieces_matched;
}

// One file of a folder, from its own seed, so that the threads that write
// the folder may take the files in any order.
void MakeFolderFile(const std::filesystem::path& path, std::size_t size, std::uint64_t seed, bool plant,
                    FolderScans& scans)
{
    CorpusFile file(path, {&scans.rare, &scans.sparse});
    LogWriter writer(seed);
    Random& random = writer.Source();
    std::string line;
    bool planted = !plant;
    while (file.Written() < size) {
        const bool plant_now = !planted && file.Written() >= size / 2;
        const bool continuation = !plant_now && random.OneIn(10);
        const Level level = plant_now ? Level::Fatal : RandomLevel(random);
        std::size_t length = continuation ? random.Between(20, 120) : RecordLength(random);
        if (plant_now) {
            length = random.Between(100, 400);
            planted = true;
        } else if (level == Level::Error) {
            length = std::min(length, PIECE_BYTES);
        }
        length = std::min(length, size - file.Written());
        writer.Line(line, length, level, continuation);
        file.Write(line.data(), line.size());
        ++scans.lines;
    }
}

// The case of a folder part with ERROR (in about 1% of lines) for its
// needle, where it has one: mid-1mib's mid-sparse, mid-mixed's
// mid-mixed-sparse; empty otherwise.
std::string SparseCaseOf(const std::string& part)
{
    if (part == "mid-1mib")
        return "mid-sparse";
    if (part == "mid-mixed")
        return "mid-mixed-sparse";
    return "";
}

// A folder part: its files written by a few threads; the case PART (FATAL,
// in about FOLDER_PLANTED_FILES files) and its sparse case (SparseCaseOf).
void MakeFolder(const std::filesystem::path& directory, const std::string& part, bool full)
{
    const std::filesystem::path folder = directory / part;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::vector<FolderShare> layout = FolderLayout(part, full);
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (const FolderShare& share : layout)
        for (std::size_t index = 0; index < share.files; ++index) {
            sizes.push_back(share.bytes);
            total += share.bytes;
        }
    std::uint64_t part_seed = 0x3d1df01d;
    for (char c : part)
        part_seed = part_seed * 131 + static_cast<unsigned char>(c);
    Random shuffle{part_seed};
    for (std::size_t index = sizes.size(); index > 1; --index)
        std::swap(sizes[index - 1], sizes[shuffle.Between(0, index - 1)]);
    const std::size_t stride = std::max<std::size_t>(1, sizes.size() / FOLDER_PLANTED_FILES);

    const std::size_t thread_count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::vector<std::unique_ptr<FolderScans>> scans;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};
    for (std::size_t thread = 0; thread < thread_count; ++thread) {
        FolderScans& own = *scans.emplace_back(std::make_unique<FolderScans>());
        threads.emplace_back([&, &own = own] {
            char name[32];
            for (std::size_t index; (index = next.fetch_add(1)) < sizes.size();) {
                std::snprintf(name, sizeof name, "app-%05zu.log", index);
                MakeFolderFile(folder / name, sizes[index], part_seed ^ (0x9e3779b97f4a7c15ull * (index + 1)),
                               index % stride == stride / 2, own);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    FolderScans sum;
    for (const std::unique_ptr<FolderScans>& own : scans) {
        AddScan(sum.rare, own->rare);
        AddScan(sum.sparse, own->sparse);
        sum.lines += own->lines;
    }
    std::string shape;
    for (const FolderShare& share : layout) {
        shape += shape.empty() ? "" : " + ";
        shape += std::to_string(share.files) + " of " + Size(share.bytes);
    }
    const std::string corpus = part + "/, " + std::to_string(sizes.size()) + " *.log files (" + shape + "), "
                               + Size(total) + ", " + std::to_string(sum.lines) + " lines";
    WriteCase(directory, part, sum.rare, corpus);
    if (!SparseCaseOf(part).empty())
        WriteCase(directory, SparseCaseOf(part), sum.sparse, corpus, sum.lines);
}

int Ensure(const std::filesystem::path& directory, const std::string& part, const std::string& scale)
{
    if (scale != "full" && scale != "small") {
        std::fprintf(stderr, "make_corpus: scale is full or small, not %s\n", scale.c_str());
        return 2;
    }
    const Scales& scales = scale == "full" ? FULL : SMALL;
    const std::string stamp_text = "pluck corpus " + std::to_string(CORPUS_VERSION) + " " + scale + "\n";
    const std::filesystem::path stamp = directory / (part + ".stamp");
    std::filesystem::create_directories(directory);
    if (std::FILE* file = std::fopen(stamp.c_str(), "rb")) {
        char text[128] = {};
        const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
        std::fclose(file);
        // A part made before its sparse case was added is made again.
        const std::string sparse = SparseCaseOf(part);
        if (std::string(text, length) == stamp_text
            && (sparse.empty() || std::filesystem::exists(directory / (sparse + ".expected")))) {
            std::printf("  %s: reused (%s)\n", part.c_str(), stamp.c_str());
            return 0;
        }
    }
    std::filesystem::remove(stamp);
    std::printf("  %s: generating (%s scale)\n", part.c_str(), scale.c_str());
    std::fflush(stdout);
    if (part == "log")
        MakeLog(directory, scales);
    else if (part == "many")
        MakeMany(directory, scales);
    else if (part == "empty")
        MakeEmpty(directory, scales);
    else if (part == "adversarial")
        MakeAdversarial(directory, scales);
    else if (part == "memory")
        MakeMemory(directory, scales);
    else if (!FolderLayout(part, true).empty())
        MakeFolder(directory, part, scale == "full");
    else {
        std::fprintf(stderr, "make_corpus: no part %s\n", part.c_str());
        return 2;
    }
    WriteText(stamp, stamp_text);
    return 0;
}

int DigestInput()
{
    Digest digest;
    static char buffer[1 * MIB];
    std::size_t length;
    while ((length = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        digest.Add(buffer, length);
    std::printf("%s\n", digest.Text().c_str());
    return 0;
}

// The floor for many files: each named file read whole through one fixed
// buffer and copied to standard output. Unlike cat, which maps and unmaps a
// fresh 128 KiB buffer for every file, it costs little more than the opens
// and reads themselves. Returns 1 when a file cannot be read.
int CopyFiles(int count, char** names)
{
    alignas(4096) static char buffer[256 * KIB];  // as the floor's dd reads single files, on a page
    int status = 0;
    for (int index = 0; index < count; ++index) {
        const int file = open(names[index], O_RDONLY);
        if (file < 0) {
            status = 1;
            continue;
        }
        ssize_t length;
        while ((length = read(file, buffer, sizeof buffer)) > 0) {
            if (write(STDOUT_FILENO, buffer, static_cast<std::size_t>(length)) != length) {
                close(file);
                return 1;
            }
        }
        if (length < 0)
            status = 1;
        close(file);
    }
    return status;
}

// The in-place floor: each named file mapped whole, read-only, and searched
// with memchr for ABSENT_BYTE, as a search over the page cache's own pages
// costs at the least. An empty file is opened and closed (a mapping cannot
// be empty). Returns 1 when a file cannot be opened or mapped, or holds the
// byte, since then it was not read to its end.
int SearchMapped(int count, char** names)
{
    int status = 0;
    for (int index = 0; index < count; ++index) {
        const int file = open(names[index], O_RDONLY | O_CLOEXEC);
        struct stat status_of_file;
        if (file < 0 || fstat(file, &status_of_file) != 0) {
            status = 1;
            if (file >= 0)
                close(file);
            continue;
        }
        const std::size_t size = static_cast<std::size_t>(status_of_file.st_size);
        if (size > 0) {
            void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
            if (mapped == MAP_FAILED || std::memchr(mapped, ABSENT_BYTE, size) != nullptr)
                status = 1;
            if (mapped != MAP_FAILED)
                munmap(mapped, size);
        }
        close(file);
    }
    return status;
}

// The threaded in-place floor: share `index` of `count` of the file, mapped
// whole and searched. Returns false when it cannot be mapped or holds the byte.
bool SearchShare(int file, std::size_t size, std::size_t index, std::size_t count)
{
    constexpr std::size_t ALIGNMENT = 2 << 20;
    const std::size_t share = (size / count + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    const std::size_t start = std::min(size, index * share);
    const std::size_t end = std::min(size, start + share);
    if (start == end)
        return true;
    void* mapped = mmap(nullptr, end - start, PROT_READ, MAP_PRIVATE, file, static_cast<off_t>(start));
    if (mapped == MAP_FAILED)
        return false;
    const bool absent = std::memchr(mapped, ABSENT_BYTE, end - start) == nullptr;
    munmap(mapped, end - start);
    return absent;
}

int SearchMappedInThreads(const char* count_text, const char* name)
{
    const long count = std::atol(count_text);
    const int file = open(name, O_RDONLY | O_CLOEXEC);
    struct stat status_of_file;
    if (count < 1 || file < 0 || fstat(file, &status_of_file) != 0)
        return 1;
    const auto size = static_cast<std::size_t>(status_of_file.st_size);
    std::vector<char> found(static_cast<std::size_t>(count), 1);
    std::vector<std::thread> threads;
    for (long index = 0; index < count; ++index)
        threads.emplace_back([&, index] {
            found[static_cast<std::size_t>(index)] =
                SearchShare(file, size, static_cast<std::size_t>(index), static_cast<std::size_t>(count));
        });
    for (std::thread& thread : threads)
        thread.join();
    close(file);
    return std::all_of(found.begin(), found.end(), [](char ok) { return ok != 0; }) ? 0 : 1;
}

// The floor for a folder: the *.log entries of DIRECTORY listed once, then
// as many threads as the process may use CPUs each take the next name, open
// it, read(2) it in 256 KiB blocks into a buffer of its own, `offset` bytes
// past a page, and run memchr over each block for ABSENT_BYTE. Returns 1
// when the folder cannot be listed, a file cannot be read, or a block holds
// the byte.
int FolderFloor(const char* name, std::size_t offset)
{
    DIR* listing = opendir(name);
    if (!listing) {
        std::perror(name);
        return 1;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view entry_name = entry->d_name;
        if (entry_name.size() > 4 && entry_name.ends_with(".log")
            && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN))
            names.emplace_back(entry_name);
    }
    const int folder = dirfd(listing);
    cpu_set_t cpus;
    std::size_t thread_count = 1;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        thread_count = static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus)));
    std::atomic<std::size_t> next{0};
    std::atomic<int> status{0};
    auto work = [&] {
        constexpr std::size_t BLOCK = 256 * KIB;
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* memory = nullptr;
        if (posix_memalign(&memory, page, BLOCK + (offset + page - 1) / page * page) != 0) {
            status = 1;
            return;
        }
        char* const buffer = static_cast<char*>(memory) + offset;
        for (std::size_t index; (index = next.fetch_add(1, std::memory_order_relaxed)) < names.size();) {
            const int file = openat(folder, names[index].c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0) {
                status = 1;
                continue;
            }
            ssize_t length;
            while ((length = read(file, buffer, BLOCK)) > 0)
                if (std::memchr(buffer, ABSENT_BYTE, static_cast<std::size_t>(length)) != nullptr)
                    status = 1;
            if (length < 0)
                status = 1;
            close(file);
        }
        std::free(memory);
    };
    std::vector<std::thread> threads;
    for (std::size_t thread = 1; thread < thread_count; ++thread)
        threads.emplace_back(work);
    work();
    for (std::thread& thread : threads)
        thread.join();
    closedir(listing);
    return status.load();
}

// Each regular file under `paths` put out of the page cache and read back
// in order through a page-aligned buffer: the cache then holds it as after
// a read from the disk, however it was brought in before (a mapping's
// faults, reads that a reclaim cut into). Returns 1 when a file cannot be
// read.
int Settle(int count, char** paths)
{
    alignas(4096) static char buffer[1 * MIB];
    int status = 0;
    const auto settle = [&](const std::filesystem::path& path) {
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            status = 1;
            return;
        }
        posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
        posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
        ssize_t length;
        while ((length = read(file, buffer, sizeof buffer)) > 0) {
        }
        if (length < 0)
            status = 1;
        close(file);
    };
    for (int index = 0; index < count; ++index) {
        std::error_code error;
        const std::filesystem::path path = paths[index];
        if (std::filesystem::is_directory(path, error)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error))
                if (entry.is_regular_file(error))
                    settle(entry.path());
        } else if (std::filesystem::is_regular_file(path, error)) {
            settle(path);
        }
    }
    return status;
}

// The floor for a large output: FILE (the output, saved once) mapped and
// written to standard output, as a tool that writes it from memory costs at
// the least. Returns 1 when it cannot be mapped or written.
int WriteMapped(const char* name)
{
    const int file = open(name, O_RDONLY | O_CLOEXEC);
    struct stat status_of_file;
    if (file < 0 || fstat(file, &status_of_file) != 0) {
        std::perror(name);
        return 1;
    }
    const auto size = static_cast<std::size_t>(status_of_file.st_size);
    if (size == 0) {
        close(file);
        return 0;
    }
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file, 0);
    close(file);
    if (mapped == MAP_FAILED) {
        std::perror(name);
        return 1;
    }
    // A pipe enlarged to what the system allows, as pluck enlarges it: the
    // floor is the write, not the wake-ups of a 64 KiB pipe.
    if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        int bytes = 0;
        if (std::fscanf(limit, "%d", &bytes) == 1 && bytes > 0)
            fcntl(STDOUT_FILENO, F_SETPIPE_SZ, bytes);
        std::fclose(limit);
    }
    const char* data = static_cast<const char*>(mapped);
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = write(STDOUT_FILENO, data + done, size - done);
        if (written <= 0)
            return 1;
        done += static_cast<std::size_t>(written);
    }
    munmap(mapped, size);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "ensure") == 0)
        return Ensure(argv[2], argv[3], argv[4]);
    if (argc == 2 && std::strcmp(argv[1], "digest") == 0)
        return DigestInput();
    if (argc >= 2 && std::strcmp(argv[1], "copy") == 0)
        return CopyFiles(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "memchr") == 0)
        return SearchMapped(argc - 2, argv + 2);
    if (argc == 4 && std::strcmp(argv[1], "memchr-threads") == 0)
        return SearchMappedInThreads(argv[2], argv[3]);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "folder-floor") == 0)
        return FolderFloor(argv[2], argc == 4 ? static_cast<std::size_t>(std::atol(argv[3])) : 0);
    if (argc >= 3 && std::strcmp(argv[1], "settle") == 0)
        return Settle(argc - 2, argv + 2);
    if (argc == 3 && std::strcmp(argv[1], "write") == 0)
        return WriteMapped(argv[2]);
    std::fprintf(stderr,
                 "usage: make_corpus ensure DIRECTORY PART full|small\n"
                 "       (PART: log|many|empty|adversarial|memory|mid-1mib|mid-10mib|mid-100kib|mid-100mib|mid-mixed|mid-rotated)\n"
                 "       make_corpus digest < OUTPUT\n"
                 "       make_corpus copy FILE...\n"
                 "       make_corpus memchr FILE...\n"
                 "       make_corpus memchr-threads K FILE\n"
                 "       make_corpus folder-floor DIRECTORY [OFFSET]\n"
                 "       make_corpus settle PATH...\n"
                 "       make_corpus write FILE\n");
    return 2;
}

#include "output/output.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console.h"

namespace {

constexpr std::size_t OUTPUT_BUFFER_BYTES = 64 * 1024;  // 64 KiB

char output_buffer[OUTPUT_BUFFER_BYTES];
std::size_t output_used = 0;  // always <= OUTPUT_BUFFER_BYTES
bool output_failed = false;
bool output_written = false;  // some bytes were handed to standard output
bool output_to_terminal = false;

void WriteThrough(const char* bytes, std::size_t length)
{
    if (output_failed || length == 0)
        return;
    output_written = true;
    if (!WriteStandardOutput(bytes, length))
        output_failed = true;
}

void FlushBuffer()
{
    WriteThrough(output_buffer, output_used);
    output_used = 0;
}

}  // namespace

void StartOutput()
{
    // Our own buffer does the buffering; the runtime's, where the platform
    // writes through it, would only copy.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    output_used = 0;
    output_failed = false;
    output_written = false;
    output_to_terminal = StandardOutputIsTerminal();
}

bool WriteOutput(const char* bytes, std::size_t length)
{
    if (output_failed)
        return false;
    if (OUTPUT_GROWTH * length >= OUTPUT_BUFFER_BYTES - output_used) {
        FlushBuffer();
        if (OUTPUT_GROWTH * length >= OUTPUT_BUFFER_BYTES) {
            if (OUTPUT_GROWTH > 1) {
                // Bytes that grow on the way must pass through the buffer.
                const std::size_t half = length / 2;
                return WriteOutput(bytes, half) && WriteOutput(bytes + half, length - half);
            }
            WriteThrough(bytes, length);
            return !output_failed;
        }
    }
    // Copied first, counted after: a copy cut short by a fault in mapped
    // bytes (see posix/reading/fault_guard.cpp) leaves nothing counted.
    const std::size_t stored = CopyOutputBytes(output_buffer + output_used, bytes, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    output_used += stored;
    if (output_to_terminal)
        FlushBuffer();
    return !output_failed;
}

bool FinishOutput()
{
    FlushBuffer();
    return !output_failed;
}

bool CloseOutput()
{
    FlushBuffer();
    // With nothing written, no write of ours can have failed: a close that
    // reports an error then has none of our bytes to lose.
    if (output_written && !output_failed && !CloseStandardOutput())
        output_failed = true;
    return !output_failed;
}

bool OutputFailed()
{
    return output_failed;
}

namespace {

class StandardOutputBuffer final : public TailOutput {
public:
    bool Write(const char* bytes, std::size_t length) override { return WriteOutput(bytes, length); }
    bool WritesEachTail() const override { return output_to_terminal; }
};

StandardOutputBuffer standard_output;

}  // namespace

TailOutput& StandardOutput()
{
    return standard_output;
}

bool WriteHeldTails(TailOutput& output, const char* held, std::size_t length, bool apart)
{
    if (!apart)
        return length == 0 || output.Write(held, length);
    std::size_t at = 0;
    while (at + HELD_TAIL_HEADER_BYTES <= length) {
        std::uint32_t size = 0;
        std::memcpy(&size, held + at, sizeof size);
        at += sizeof size;
        if (!output.Write(held + at, size))
            return false;
        at += size;
    }
    return true;
}

bool HeldTails::Write(const char* bytes, std::size_t length)
{
    const std::size_t header = apart_ ? HELD_TAIL_HEADER_BYTES : 0;
    if (overflowed_ || length > capacity_ - used_ || header > capacity_ - used_ - length) {
        overflowed_ = true;
        return false;
    }
    if (apart_) {
        const auto size = static_cast<std::uint32_t>(length);
        std::memcpy(buffer_ + used_, &size, sizeof size);
    }
    std::memcpy(buffer_ + used_ + header, bytes, length);
    used_ += header + length;
    return true;
}

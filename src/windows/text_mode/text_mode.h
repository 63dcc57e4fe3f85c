// The runtime's text mode, done on the bytes by the tool itself: what a
// text-mode read makes of a file's bytes, and what a text-mode write makes
// of the bytes written. In a scalar form and in SIMD forms; the reading and
// the writing take the first of TextModeKernels(), the tests run them all.
#pragma once

#include <cstddef>
#include <span>

inline constexpr char CARRIAGE_RETURN = '\r';
inline constexpr char LINE_FEED = '\n';
inline constexpr char END_OF_TEXT = 26;  // Ctrl-Z: a text-mode read ends at it

// What a translation of read bytes came to.
struct ReadTranslation {
    std::size_t length;     // translated bytes, at the front of the data
    bool ended;             // a byte 26 was met: nothing from it on belongs to the entry
    bool held_back;         // the last byte was a CR that the next byte decides; not counted in `length`
};

struct TextModeKernel {
    const char* name;
    // Translates data[0, length) in place as a text-mode read does: CR LF
    // becomes LF, a CR before any other byte stays, a byte 26 ends the text
    // (it and everything after it are dropped), every other byte passes.
    // A CR as the very last byte stays when `final`; otherwise it is held
    // back (held_back), to be put in front of the bytes that follow.
    // One pass; a block without CR and 26 is only read, never written.
    ReadTranslation (*translate_read)(char* data, std::size_t length, bool final);
    // Copies bytes[0, length) to `out` with every LF written as CR LF, as a
    // text-mode write does; `out` holds 2 * length bytes. Returns the bytes
    // stored.
    std::size_t (*translate_write)(const char* bytes, std::size_t length, char* out);
};

// The kernels this build holds, fastest first: AVX2 where the CPU has it,
// SSE2, and the scalar form.
std::span<const TextModeKernel* const> TextModeKernels();

/*
 * Works out what a scan should write in one forward pass, handling each piece on its own: only the
 * read position and the output carry over.
 */
#include "reference_scan.h"

namespace {

constexpr std::size_t PIECE_BYTES = 511;
constexpr std::size_t SKIP_BYTES = 7;

}  // namespace

std::string ReferenceScan(std::string_view input, std::string_view search)
{
    std::string written;
    std::size_t next = 0;
    while (next < input.size()) {
        // Read one piece.
        std::size_t end = next;
        // The line feed is counted before the loop breaks, so it stays in its piece. A line of 600
        // bytes becomes pieces of 511 and 89.
        while (end < input.size() && end - next < PIECE_BYTES) {
            ++end;
            if (input[end - 1] == '\n')
                break;
        }
        std::string_view piece = input.substr(next, end - next);
        next = end;

        // Cut its text at the first NUL.
        std::size_t text_length = 0;
        while (text_length < piece.size() && piece[text_length] != '\0')
            ++text_length;
        std::string_view text = piece.substr(0, text_length);

        // Find the first occurrence by trying every position in turn.
        for (std::size_t at = 0; at + search.size() <= text.size(); ++at) {
            if (text.substr(at, search.size()) == search) {
                // A match at 2 in ten bytes writes the last byte; in nine bytes it writes nothing.
                if (at + SKIP_BYTES < text.size())
                    written.append(text.substr(at + SKIP_BYTES));
                break;
            }
        }
    }
    return written;
}

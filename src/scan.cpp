#include "scan.h"

#include <cstring>
#include <string_view>

#include "output.h"

void ScanStream(std::FILE* stream, const SearchString& search)
{
    const std::string_view needle(search.bytes, search.length);
    char line[LINE_BUFFER_CHARS];
    // fgets stores one piece: up to and including a line feed, at most 511
    // bytes. A NUL inside the piece ends its text.
    while (!OutputFailed() && std::fgets(line, static_cast<int>(LINE_BUFFER_CHARS), stream)) {
        const std::string_view text(line, std::strlen(line));
        const std::size_t at = text.find(needle);
        if (at == std::string_view::npos)
            continue;
        // An occurrence within seven bytes of the end writes nothing.
        const std::size_t start = at + MATCH_SKIP_CHARS;
        if (start < text.size())
            WriteOutput(text.data() + start, text.size() - start);
    }
}

// A literal reference scanner: the scan as its rules read, one piece at a
// time, with no regard for speed. The fast scan must agree with it byte for
// byte on every input.
#pragma once

#include <string>
#include <string_view>

// The bytes that a scan of `input` for `search` writes: each piece (at most
// 511 bytes, up to and including a line feed) is cut at its first NUL; the
// first occurrence of `search` in that text, if any, writes the text from
// seven bytes past its start, and nothing if that lies at or past the end.
std::string ReferenceScan(std::string_view input, std::string_view search);

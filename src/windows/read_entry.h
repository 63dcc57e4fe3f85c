// The Windows reading unit: one text-mode stream at a time.
#pragma once

#include <cstdio>

#include "reading.h"

struct EntryStream {
    std::FILE* file;  // open in text mode ("r")
};

// The program entry on Windows: the wide wmain, whose argument parsing
// expands no wildcards.
#include "pluck.h"

int wmain(int argc, wchar_t** argv)
{
    return RunTool(argc, argv);
}

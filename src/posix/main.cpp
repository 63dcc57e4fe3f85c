// The program entry on POSIX.
#include "pluck.h"

int main(int argc, char** argv)
{
    return RunTool(argc, argv);
}

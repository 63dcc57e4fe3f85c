// The program entry on POSIX.
#include "pluck.h"
#include "posix/system/output_pipe.h"

int main(int argc, char** argv)
{
    EnlargeOutputPipe();
    return RunTool(argc, argv);
}

// Standard output as a pipe, on POSIX: the console's own set-up beyond console.h.
#pragma once

// When standard output is a pipe, enlarges it to what the system allows
// (/proc/sys/fs/pipe-max-size), so that dense output goes out in fewer
// writes that wake its reader; where that is refused, the pipe is kept as
// it is, silently.
void EnlargeOutputPipe();

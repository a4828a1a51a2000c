#include "update/front/front.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Line by line, so that a log capturing both streams keeps the order of the run (standard
    // error is unbuffered); the buffer is fixed, no heap.
    static char stdout_buffer[BUFSIZ];
    setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    return upfw_main(argc, argv);
}

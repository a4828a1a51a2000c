// Opening files whose names others can plant things at (/tmp, /dev/shm, /mnt/nand).
#pragma once

#include <cstddef>
#include <sys/types.h>

// Opens a file that we only read, never blocking (a FIFO planted at the path would hang us) and
// close-on-exec; extra_flags are added (O_NOFOLLOW, say). Anything but a regular file counts as
// missing: -1 with errno EISDIR for a directory, ENXIO for the other kinds.
int open_regular(const char* path, int extra_flags = 0);

// Opens our own file for writing, emptied, never through a planted name: an existing entry is
// kept only when it is a regular file of ours with a single link; anything else (a link, a hard
// link to another file, somebody else's file) is removed and the file created anew, exclusively,
// with the given mode. The descriptor, or -1 with errno set.
int open_own_file(const char* path, mode_t mode);

// Reads the next line of fd as fgets does: at most size - 1 characters, up to and including the
// newline, terminated. false at the end of the file or on a read error, with nothing read.
bool read_line(int fd, char* buf, size_t size);

/*
 * Opens files through the platform's pf_ calls, refusing or replacing planted entries, and reads
 * lines a byte at a time, consuming nothing past the newline.
 */
#include "common/files.h"

#include "common/unique_fd.h"
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

int open_regular(const char* path, int extra_flags)
{
    // UniqueFd closes the descriptor on each early return; release hands it over only once it is
    // known to be a regular file.
    UniqueFd fd(pf_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags));
    struct stat st;
    if (!fd.ok() || pf_fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return -1;
    }
    return fd.release();
}

int open_own_file(const char* path, mode_t mode)
{
    {
        UniqueFd fd(pf_open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        // O_NOFOLLOW turns a symlink into ELOOP; a file that is kept is emptied, not created anew.
        if (fd.ok() && pf_fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == pf_geteuid() &&
            st.st_nlink == 1)
            return pf_ftruncate(fd.get(), 0) == 0 ? fd.release() : -1;
        if (!fd.ok() && errno == ENOENT)
            return pf_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (!fd.ok() && errno != ELOOP && errno != ENXIO)
            return -1;  // no link or socket in the way: a failure of its own, reported as it is
    }
    // The inner scope has already closed the descriptor; an entry that is already missing is no
    // error.
    if (pf_unlink(path) != 0 && errno != ENOENT)
        return -1;
    // Exclusive: should something be planted again meanwhile, we fail rather than follow it.
    return pf_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool read_line(int fd, char* buf, size_t size)
{
    if (size == 0)
        return false;
    size_t n = 0;
    // n + 1 < size keeps room for the terminator; a size of 1 gives an empty string and false.
    while (n + 1 < size) {
        char c;
        if (pf_read(fd, &c, 1) != 1)
            break;
        buf[n++] = c;
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n > 0;
}

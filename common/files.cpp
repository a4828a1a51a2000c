#include "common/files.h"

#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

int open_regular(const char* path, int extra_flags)
{
    int fd = pf_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
    if (fd < 0)
        return -1;
    struct stat st;
    if (pf_fstat(fd, &st) != 0) {
        int saved = errno;
        pf_close(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        pf_close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return -1;
    }
    return fd;
}

int open_own_file(const char* path, mode_t mode)
{
    int fd = pf_open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (pf_fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == pf_geteuid() && st.st_nlink == 1) {
            if (pf_ftruncate(fd, 0) == 0)
                return fd;
            int saved = errno;
            pf_close(fd);
            errno = saved;
            return -1;
        }
        pf_close(fd);
    } else if (errno == ENOENT) {
        return pf_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } else if (errno != ELOOP && errno != ENXIO) {
        return -1;  // no link or socket in the way: a failure of its own, reported as it is
    }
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

// The Linux platform: every call goes straight to the C library and the kernel.
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

int pf_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int pf_close(int fd) { return ::close(fd); }
ssize_t pf_read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t pf_write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
ssize_t pf_pread(int fd, void* buf, size_t count, off_t offset) { return ::pread(fd, buf, count, offset); }
ssize_t pf_pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    return ::pwrite(fd, buf, count, offset);
}
off_t pf_lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int pf_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int pf_stat(const char* path, struct stat* st) { return ::stat(path, st); }
int pf_lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int pf_access(const char* path, int mode) { return ::access(path, mode); }
int pf_mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
DIR* pf_opendir(const char* path) { return ::opendir(path); }
struct dirent* pf_readdir(DIR* dir) { return ::readdir(dir); }
int pf_closedir(DIR* dir) { return ::closedir(dir); }
int pf_unlink(const char* path) { return ::unlink(path); }
int pf_ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int pf_fsync(int fd) { return ::fsync(fd); }
int pf_rename(const char* from, const char* to) { return ::rename(from, to); }
FILE* pf_fopen(const char* path, const char* mode) { return ::fopen(path, mode); }
int pf_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int pf_ioctl_arg(int fd, unsigned long request, unsigned long arg) { return ::ioctl(fd, request, arg); }
int pf_socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
int pf_bind(int fd, const struct sockaddr* address, socklen_t length) { return ::bind(fd, address, length); }
int pf_accept4(int fd, struct sockaddr* address, socklen_t* length, int flags)
{
    return ::accept4(fd, address, length, flags);
}
ssize_t pf_send(int fd, const void* buf, size_t count, int flags) { return ::send(fd, buf, count, flags); }
int pf_lock_file(const char* path)
{
    // No O_CREAT, so a missing path fails with open's errno; O_NONBLOCK keeps the open of a device
    // or FIFO from waiting.
    const int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A failed open returns -1 with open's errno untouched; a taken lock returns the descriptor.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    // close may change errno, and the caller needs flock's EWOULDBLOCK.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

pid_t pf_spawn(const char* command)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0)
        ::setpgid(pid, pid);  // either side may come first: the group exists before a stop
    return pid;
}
int pf_child_ended(pid_t pid, int* status)
{
    pid_t r;
    // Retried only on EINTR; with WNOHANG, 0 means the child still runs.
    while ((r = ::waitpid(pid, status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // -1 also covers a process that is not this caller's child (ECHILD).
    return r == pid ? 1 : r == 0 ? 0 : -1;
}
// The negative pid signals the whole group, then the blocking waitpid collects the child so no
// zombie is left.
void pf_child_stop(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void pf_sync() { ::sync(); }

int pf_system(const char* command) { return ::system(command); }
FILE* pf_popen(const char* command, const char* mode) { return ::popen(command, mode); }
int pf_pclose(FILE* stream) { return ::pclose(stream); }

void* pf_mmio_map(int fd, size_t length, off_t phys_addr)
{
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, phys_addr);
    // MAP_FAILED becomes nullptr, leaving mmap's errno for the caller.
    return p == MAP_FAILED ? nullptr : p;
}
int pf_mmio_unmap(void* base, size_t length) { return ::munmap(base, length); }
uint32_t pf_mmio_read32(void* base, size_t offset)
{
    // volatile makes each call exactly one 32-bit access that the compiler cannot merge, reorder
    // away or cache; offset counts bytes, not registers.
    return *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(base) + offset);
}
void pf_mmio_write32(void* base, size_t offset, uint32_t value)
{
    *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(base) + offset) = value;
}

int pf_usleep(unsigned long usec) { return ::usleep(static_cast<useconds_t>(usec)); }
unsigned pf_sleep(unsigned seconds) { return ::sleep(seconds); }
time_t pf_time() { return ::time(nullptr); }
// CLOCK_REALTIME follows changes to the system clock, so two readings can go backwards.
int pf_clock_gettime(struct timespec* ts) { return ::clock_gettime(CLOCK_REALTIME, ts); }

pid_t pf_getpid() { return ::getpid(); }
uid_t pf_geteuid() { return ::geteuid(); }
const char* pf_getenv(const char* name) { return ::getenv(name); }
int pf_sigaction(int sig, const struct sigaction* act, struct sigaction* old)
{
    return ::sigaction(sig, act, old);
}

// The message is passed as an argument to "%s", so a % inside it is logged as written rather than
// read as a format.
void pf_syslog(int priority, const char* message) { ::syslog(priority, "%s", message); }

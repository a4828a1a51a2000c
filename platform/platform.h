// The operating-system boundary of the camera programs.
//
// Product code reaches the operating system only through these calls. They behave like the
// POSIX/Linux calls of the same name (same arguments, results and errno), so the product reads
// as ordinary Linux code. Two implementations exist and the choice is made at link time:
// platform/linux (the programs that go on the camera) and sim/ (the simulated camera used by
// the -sim programs and the tests).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

// The camera is 32-bit: offsets past 2 GiB and times past 2038 need the 64-bit types there too.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "build with _TIME_BITS=64");

// Files and devices. The MTD, i2c-dev and watchdog devices are files too: their requests go
// through pf_ioctl (a pointer argument) or pf_ioctl_arg (an integer argument).
int pf_open(const char* path, int flags, mode_t mode = 0);
int pf_close(int fd);
ssize_t pf_read(int fd, void* buf, size_t count);
ssize_t pf_write(int fd, const void* buf, size_t count);
ssize_t pf_pread(int fd, void* buf, size_t count, off_t offset);
ssize_t pf_pwrite(int fd, const void* buf, size_t count, off_t offset);
off_t pf_lseek(int fd, off_t offset, int whence);
int pf_fstat(int fd, struct stat* st);
int pf_stat(const char* path, struct stat* st);
int pf_lstat(const char* path, struct stat* st);
int pf_access(const char* path, int mode);
int pf_mkdir(const char* path, mode_t mode);
int pf_unlink(const char* path);
int pf_ftruncate(int fd, off_t length);
int pf_fsync(int fd);
int pf_rename(const char* from, const char* to);
FILE* pf_fopen(const char* path, const char* mode);
DIR* pf_opendir(const char* path);
struct dirent* pf_readdir(DIR* dir);
int pf_closedir(DIR* dir);
int pf_ioctl(int fd, unsigned long request, void* arg);
int pf_ioctl_arg(int fd, unsigned long request, unsigned long arg);
// An exclusive lock shared by every process that names the same path, held until the
// descriptor is closed or the process ends: the existing file or device is opened for reading
// and writing (never created, never through a link, without waiting, close-on-exec) and locked
// without waiting. The descriptor, or -1 with errno set: EWOULDBLOCK when another process holds
// the lock.
int pf_lock_file(const char* path);

// Sockets, for the kernel's crypto API (AF_ALG): a hash is bound, accepted, sent and read.
int pf_socket(int domain, int type, int protocol);
int pf_bind(int fd, const struct sockaddr* address, socklen_t length);
int pf_accept4(int fd, struct sockaddr* address, socklen_t* length, int flags);
ssize_t pf_send(int fd, const void* buf, size_t count, int flags);

// Shell commands, run through the system shell and waited for. pf_system returns what
// system(3) returns (a wait status); pf_pclose what pclose(3) returns. Neither flushes the
// caller's stdio buffers: callers do that (see common/shell.h).
int pf_system(const char* command);
FILE* pf_popen(const char* command, const char* mode);
int pf_pclose(FILE* stream);

// A shell command started without waiting for it, in a process group of its own: its process
// id, or -1. pf_child_ended: 1 once it ended (*status as waitpid(2) sets it), 0 while it runs,
// -1 for a process that is no such child. pf_child_stop: kills its process group and collects it.
pid_t pf_spawn(const char* command);
int pf_child_ended(pid_t pid, int* status);
void pf_child_stop(pid_t pid);

// Flushes every file system's buffers to its device, as sync(2) does.
void pf_sync();

// Physical memory, for the SoC's register windows: a mapping of a descriptor of /dev/mem and
// 32-bit register accesses into it. pf_mmio_map returns nullptr on failure (errno set).
void* pf_mmio_map(int fd, size_t length, off_t phys_addr);
int pf_mmio_unmap(void* base, size_t length);
uint32_t pf_mmio_read32(void* base, size_t offset);
void pf_mmio_write32(void* base, size_t offset, uint32_t value);

// Time and sleeping. pf_usleep and pf_sleep return early when a signal arrives, as the real
// calls do (pf_usleep then gives -1 with EINTR, pf_sleep the seconds left).
int pf_usleep(unsigned long usec);
unsigned pf_sleep(unsigned seconds);
time_t pf_time();
int pf_clock_gettime(struct timespec* ts);  // wall-clock time

// Process and signals.
pid_t pf_getpid();
uid_t pf_geteuid();
// The value of an environment variable of the process, or nullptr, as getenv(3).
const char* pf_getenv(const char* name);
int pf_sigaction(int sig, const struct sigaction* act, struct sigaction* old);

// The system log.
void pf_syslog(int priority, const char* message);

// The kernel's crypto API as the simulated camera has it: AF_ALG hash sockets when sim/af_alg
// exists, bound to sha256 or to a sha256 driver that proc/crypto lists. Whatever the driver, the
// simulated kernel hashes with BearSSL: what is simulated is the interface and its failures.
#include "platform/platform.h"
#include "sim/devices.h"
#include "sim/internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_alg.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace sim;

namespace {

// The path recorded on every simulated socket, which is also the path every socket call hands to
// fault().
constexpr char alg_path[] = "AF_ALG";

// EBADF when fd is not in the table, ENOTSOCK when it is a tracked file of another kind.
OpenFile* alg_socket(int fd)
{
    auto& files = state().files;
    auto it = files.find(fd);
    if (it == files.end() || it->second.kind != Kind::alg) {
        errno = it == files.end() ? EBADF : ENOTSOCK;
        return nullptr;
    }
    return &it->second;
}

// A descriptor that stands for a socket; its close-on-exec flag is the socket's.
int new_socket(bool cloexec, const std::string& alg, bool hashing)
{
    // A real /dev/null descriptor reserves a number the host will not hand out again while it is
    // open, and gives close() and O_CLOEXEC their usual behaviour; all socket state lives in
    // state().files.
    int fd = ::open("/dev/null", O_RDONLY | (cloexec ? O_CLOEXEC : 0));
    if (fd < 0)
        return -1;
    OpenFile f;
    f.kind = Kind::alg;
    f.path = alg_path;
    f.alg = alg;
    f.hashing = hashing;
    // The hash state starts fresh on both the listening socket and each accepted one.
    br_sha256_init(&f.sha);
    state().files[fd] = f;
    return fd;
}

// Whether proc/crypto lists a sha256 with this driver (blocks of "key : value" lines).
bool sha256_driver_listed(const std::string& driver)
{
    std::string text;
    // With no proc/crypto there is no driver to match, so binding by any name other than sha256
    // fails with ENOENT.
    if (!read_text(map_path("/proc/crypto"), text))
        return false;
    // The extra blank line ends the last block even when the text has no trailing blank line, so
    // that block's name and driver still get tested.
    std::istringstream lines(text + "\n\n");
    std::string line, name, this_driver;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        // A line without a colon closes a block: the driver matches if the block named sha256 with
        // it; otherwise both fields reset for the next block.
        if (colon == std::string::npos) {
            if (name == "sha256" && this_driver == driver)
                return true;
            name.clear();
            this_driver.clear();
            continue;
        }
        std::vector<std::string> key = split_words(line.substr(0, colon));
        std::vector<std::string> value = split_words(line.substr(colon + 1));
        // A key or value of more than one word is skipped; "name : sha256" counts.
        if (key.size() != 1 || value.size() != 1)
            continue;
        if (key[0] == "name")
            name = value[0];
        else if (key[0] == "driver")
            this_driver = value[0];
    }
    return false;
}

}  // namespace

namespace sim {

// Only an accepted socket reads. It returns up to 32 bytes of the digest of everything sent since
// the last read, then resets the hash. A count under 32 truncates the digest and the remaining
// bytes are lost.
ssize_t alg_read(OpenFile& f, void* buf, size_t count)
{
    if (!f.hashing) {
        errno = EINVAL;
        return -1;
    }
    uint8_t digest[32];
    br_sha256_out(&f.sha, digest);
    br_sha256_init(&f.sha);
    f.final = false;
    const size_t n = count < sizeof digest ? count : sizeof digest;
    memcpy(buf, digest, n);
    return static_cast<ssize_t>(n);
}

}  // namespace sim

int pf_socket(int domain, int type, int protocol)
{
    state();
    if (fault("socket", alg_path))
        return -1;
    struct stat st;
    // AF_ALG exists only when the root has sim/af_alg; every other domain is EAFNOSUPPORT.
    if (domain != AF_ALG || ::stat(map_path("/sim/af_alg").c_str(), &st) != 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // Only SOCK_SEQPACKET with protocol 0, optionally with SOCK_CLOEXEC; any other flag, such as
    // SOCK_NONBLOCK, gives EINVAL.
    if ((type & ~SOCK_CLOEXEC) != SOCK_SEQPACKET || protocol != 0) {
        errno = EINVAL;
        return -1;
    }
    // The new socket has no algorithm until bind and cannot hash.
    return new_socket(type & SOCK_CLOEXEC, "", false);
}

int pf_bind(int fd, const struct sockaddr* address, socklen_t length)
{
    OpenFile* f = alg_socket(fd);
    if (!f || fault("bind", alg_path))
        return -1;
    const auto* alg = reinterpret_cast<const sockaddr_alg*>(address);
    // A listening socket binds only once; binding it again, or binding an accepted socket, gives
    // EINVAL.
    if (length < sizeof(sockaddr_alg) || alg->salg_family != AF_ALG || !f->alg.empty() || f->hashing) {
        errno = EINVAL;
        return -1;
    }
    // The type and name fields are fixed arrays that need not end in a NUL, so strnlen bounds each
    // one.
    const std::string type(reinterpret_cast<const char*>(alg->salg_type),
                           strnlen(reinterpret_cast<const char*>(alg->salg_type), sizeof alg->salg_type));
    const std::string name(reinterpret_cast<const char*>(alg->salg_name),
                           strnlen(reinterpret_cast<const char*>(alg->salg_name), sizeof alg->salg_name));
    // "sha256" is always accepted; any other name only as a driver that proc/crypto lists for
    // sha256.
    if (type != "hash" || (name != "sha256" && !sha256_driver_listed(name))) {
        errno = ENOENT;
        return -1;
    }
    f->alg = name;
    return 0;
}

int pf_accept4(int fd, struct sockaddr*, socklen_t*, int flags)
{
    OpenFile* f = alg_socket(fd);
    if (!f || fault("accept", alg_path))
        return -1;
    // accept needs a bound listening socket; an accepted socket cannot accept again.
    if (f->alg.empty() || f->hashing) {
        errno = EINVAL;
        return -1;
    }
    // Each accept gives an independent hash under the bound name and leaves the listener
    // unchanged.
    return new_socket(flags & SOCK_CLOEXEC, f->alg, true);
}

ssize_t pf_send(int fd, const void* buf, size_t count, int flags)
{
    OpenFile* f = alg_socket(fd);
    if (!f || fault("send", alg_path))
        return -1;
    if (!f->hashing) {
        errno = ENOTCONN;
        return -1;
    }
    if (f->final) {  // a new input after a finished one, as the kernel starts it
        br_sha256_init(&f->sha);
        f->final = false;
    }
    br_sha256_update(&f->sha, buf, count);
    // With MSG_MORE the input stays open. A send without it finishes the input, and the next send
    // starts a new hash: "ab" with MSG_MORE then "c" hashes "abc", and a later "d" hashes "d"
    // alone.
    f->final = !(flags & MSG_MORE);
    return static_cast<ssize_t>(count);
}

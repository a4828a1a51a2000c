/*
 * Chooses a SHA-256 engine for component hashes and computes them with it. hash_engine_probe takes
 * the highest-priority usable sha256 driver listed in /proc/crypto, turns down one whose name ends
 * in "-generic", and proves that an AF_ALG hash socket binds to it; on any miss it keeps BearSSL
 * and writes why in the choice's reason. hash_engine probes once and then returns the stored
 * choice. ComponentHash streams data either to BearSSL or to an AF_ALG socket of its own, and
 * keeps the first kernel error for out to return.
 */
#include "update/image/hash.h"

#include "common/unique_fd.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_alg.h>
#include <sys/socket.h>

namespace {

// One algorithm of /proc/crypto as far as the choice needs it.
struct CryptoEntry {
    bool sha256;
    bool unusable;  // internal, or its self-test not passed
    char driver[64];
    long priority;
};

// The highest-priority usable sha256 in /proc/crypto (entries are blank-line separated blocks
// of "key : value" lines): 1, 0 when there is none, -1 when the list cannot be read (errno).
int best_sha256(CryptoEntry* best)
{
    FILE* list = pf_fopen("/proc/crypto", "re");
    if (!list)
        return -1;
    bool found = false;
    CryptoEntry entry{};
    char line[160];
    // After the end of the file the loop runs once more with more false, so the last entry is
    // judged even without a blank line after it.
    for (bool more = true; more;) {
        more = fgets(line, sizeof line, list) != nullptr;
        char key[16], value[64];
        // Any line that does not read as "key : value", such as the blank line between entries,
        // goes on to the closing step below.
        if (more && sscanf(line, "%15s : %63s", key, value) == 2) {
            if (strcmp(key, "name") == 0)
                entry.sha256 = strcmp(value, "sha256") == 0;
            else if (strcmp(key, "driver") == 0)
                memcpy(entry.driver, value, sizeof value);
            else if (strcmp(key, "priority") == 0)
                entry.priority = atol(value);
            else if (strcmp(key, "internal") == 0)
                entry.unusable |= strcmp(value, "yes") == 0;
            else if (strcmp(key, "selftest") == 0)
                entry.unusable |= strcmp(value, "passed") != 0;
            continue;
        }
        // A blank line, or the end, closes the entry.
        if (entry.sha256 && !entry.unusable && entry.driver[0] && (!found || entry.priority > best->priority)) {
            *best = entry;
            found = true;
        }
        // Reset after every closing line, so no flag carries over into the next entry.
        entry = CryptoEntry{};
    }
    fclose(list);
    return found ? 1 : 0;
}

// A socket bound to the driver, or -1 with errno set.
int bind_driver(const char* driver)
{
    UniqueFd tfm(pf_socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!tfm.ok())
        return -1;
    sockaddr_alg address{};
    address.salg_family = AF_ALG;
    strcpy(reinterpret_cast<char*>(address.salg_type), "hash");
    snprintf(reinterpret_cast<char*>(address.salg_name), sizeof address.salg_name, "%s", driver);
    if (pf_bind(tfm.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Kept across the close so the caller's strerror reports the bind's error.
        const int err = errno;
        tfm.close();
        errno = err;
        return -1;
    }
    return tfm.release();
}

}  // namespace

HashChoice hash_engine_probe()
{
    HashChoice choice{HashEngine::bearssl, {}, {}};
    CryptoEntry best{};
    const int listed = best_sha256(&best);
    if (listed <= 0) {
        snprintf(choice.reason, sizeof choice.reason, "%s%s", listed < 0 ? "/proc/crypto: " : "no sha256 in /proc/crypto",
                 listed < 0 ? strerror(errno) : "");
        return choice;
    }
    const size_t length = strlen(best.driver);
    // The last 8 characters are compared, so "sha256-generic" (length 14) is refused, and so is
    // any name of exactly "-generic".
    if (length >= 8 && strcmp(best.driver + length - 8, "-generic") == 0) {
        snprintf(choice.reason, sizeof choice.reason, "the kernel's is its generic C code (%s)", best.driver);
        return choice;
    }
    // Bound only to prove that it works: the socket closes at the end of this function, and each
    // ComponentHash binds its own.
    UniqueFd tfm(bind_driver(best.driver));
    if (!tfm.ok()) {
        snprintf(choice.reason, sizeof choice.reason, "no AF_ALG hash socket for %s: %s", best.driver,
                 strerror(errno));
        return choice;
    }
    choice.engine = HashEngine::kernel;
    memcpy(choice.driver, best.driver, sizeof choice.driver);
    return choice;
}

namespace {
HashChoice run_choice;
bool chosen;
}  // namespace

const HashChoice& hash_engine_choose()
{
    run_choice = hash_engine_probe();
    chosen = true;
    return run_choice;
}

// The first call probes; later calls return the stored choice, so one run hashes with one engine.
// A direct call of hash_engine_choose probes again.
const HashChoice& hash_engine() { return chosen ? run_choice : hash_engine_choose(); }

ComponentHash::ComponentHash(const HashChoice& choice) : kernel_(choice.engine == HashEngine::kernel)
{
    br_sha256_init(&bearssl_);
    if (!kernel_)
        return;
    errno = 0;
    UniqueFd tfm(bind_driver(choice.driver));
    // accept on the bound socket gives the descriptor that the data is sent to and the digest read
    // from; the bound socket closes when the constructor ends.
    fd_ = tfm.ok() ? pf_accept4(tfm.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd_ < 0)
        error_ = errno ? errno : EIO;
}

ComponentHash::~ComponentHash()
{
    if (fd_ >= 0)
        pf_close(fd_);
}

void ComponentHash::update(const void* data, size_t size)
{
    if (!kernel_) {
        br_sha256_update(&bearssl_, data, size);
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0 && error_ == 0) {
        // MSG_MORE leaves the hash open, so it is finished only by the read in out. A partial send
        // moves on by what was sent, and once error_ is set the remaining data is dropped.
        ssize_t sent = pf_send(fd_, bytes, size, MSG_MORE);
        if (sent <= 0) {
            // A send that returns 0 is recorded as EIO.
            error_ = sent < 0 && errno ? errno : EIO;
            break;
        }
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
}

int ComponentHash::out(Digest* digest)
{
    if (!kernel_) {
        br_sha256_out(&bearssl_, digest->data());
        return 0;
    }
    if (error_ == 0) {
        ssize_t got = pf_read(fd_, digest->data(), digest->size());
        // A short read counts as a failure, as EIO when errno gives no cause.
        if (got != static_cast<ssize_t>(digest->size()))
            error_ = got < 0 && errno ? errno : EIO;
    }
    // 0, or the first error of the constructor, update or read; the BearSSL path always returns 0.
    return error_;
}

// mkupgrade: packs component files into an UpgradeImage.
//
//   mkupgrade [--version A.B.C.D] [--date YYYY-MM-DD] [--ai-mask MASK]
//             [--sign KEY | --public-key PUB --digest-out FILE] [--security-counter N]
//             -o OUT SLOT=FILE[@A.B.C.D]...
//   mkupgrade --signature-in SIG --public-key PUB IMAGE
//   mkupgrade --list IMAGE
//   mkupgrade --verify IMAGE --public-key PUB...
//
// Without --date the components are dated from SOURCE_DATE_EPOCH when it is set, else today
// (UTC), so a release rebuilt from the same inputs is the same image byte for byte.
// Every entry is named and carries a version (the slot's own, else --version, else 0.0.0.0);
// present components follow the header back to back in slot order, each padded with 0xFF to
// its slot's unit, with the CRC-32 taken over the padded data. An empty file gives an entry
// without data. On any error nothing is left at OUT: the image is built in a temporary file
// beside it and renamed into place only when complete.
//
// A signed image carries the manifest of update/image/manifest.h: signed here with a private key
// (--sign), or prepared for a key held elsewhere (--public-key, --digest-out) and completed with
// that key's signature (--signature-in), which is checked before it is written.
// --verify judges an image as a camera holding the given public keys would, with the checks
// of --list and then the signature.
#include "tools/mkupgrade/mkupgrade.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>

namespace mkupgrade {

__attribute__((format(printf, 1, 2))) int complain(const char* format, ...)
{
    fprintf(stderr, "mkupgrade: ");
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    return EXIT_USAGE;
}

ssize_t read_small(const std::string& path, uint8_t* buf, size_t size)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        complain("cannot read '%s': %s", path.c_str(), strerror(errno));
        return -1;
    }
    size_t have = 0;
    for (;;) {
        uint8_t spill;
        const bool full = have == size;
        const ssize_t n = full ? read(fd.get(), &spill, 1) : read(fd.get(), buf + have, size - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            complain("cannot read '%s': %s", path.c_str(), strerror(errno));
            return -1;
        }
        if (n == 0)
            return static_cast<ssize_t>(have);
        if (full)
            return static_cast<ssize_t>(size) + 1;
        have += static_cast<size_t>(n);
    }
}

bool write_all(int fd, const void* data, size_t count)
{
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace mkupgrade

using namespace mkupgrade;

int main(int argc, char** argv)
{
    Options opts;
    int rc = parse_options(argc, argv, opts);
    if (rc == EXIT_HELP)
        return 0;
    if (rc == 0 && !opts.list.empty())
        return list_image(opts.list);
    if (rc == 0 && !opts.verify.empty())
        return verify_image(opts.verify, opts.public_keys);
    if (rc == 0 && !opts.signature_in.empty())
        return attach_signature(opts);
    SigningKey key;
    if (rc == 0 && !opts.sign.empty())
        rc = load_private_key(opts.sign, &key);
    if (rc == 0 && !opts.public_key.empty())
        rc = load_public_key(opts.public_key, &key);
    if (rc == 0)
        rc = open_components(opts);
    if (rc == 0)
        rc = pack(opts, key);
    for (const Component& c : opts.slots)
        if (c.fd >= 0)
            close(c.fd);
    return rc;
}

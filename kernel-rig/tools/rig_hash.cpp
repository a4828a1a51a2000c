// rig_hash FILE: the SHA-256 of the first SIZE bytes of FILE, for sizes on both sides of
// SHA-256's 64-byte block, its 56-byte padding limit, a page and 64 KiB, by the kernel's engine
// (update's choice, AF_ALG) and by BearSSL, both fed the same uneven pieces. One line a size:
// "SIZE KERNEL BEARSSL" in hex, after a first line "engine DRIVER". Exit status 1 when the
// kernel offers no engine (the reason on stderr) or a hash fails.
#include "update/image/hash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 4095, 4096, 4097, 65535, 65536, 65537, (1 << 20) + 3};
// Pieces that straddle the block, the page and the kernel's send buffer in turn.
constexpr size_t pieces[] = {1, 63, 2, 64, 55, 4097, 3, 65537, 7, 4095, 129, 200000};
unsigned char data[sizes[sizeof sizes / sizeof sizes[0] - 1]];

bool hash(const HashChoice& choice, const unsigned char* data, size_t size, Digest* digest)
{
    ComponentHash hash(choice);
    size_t at = 0;
    for (size_t i = 0; at < size; i = (i + 1) % (sizeof pieces / sizeof pieces[0])) {
        const size_t n = pieces[i] < size - at ? pieces[i] : size - at;
        hash.update(data + at, n);
        at += n;
    }
    const int error = hash.out(digest);
    if (error != 0)
        fprintf(stderr, "rig_hash: %s failed on %zu bytes: %s\n", choice.engine == HashEngine::kernel ? choice.driver : "BearSSL",
                size, strerror(error));
    return error == 0;
}

void print_hex(const Digest& digest)
{
    for (unsigned char byte : digest)
        printf("%02x", byte);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: rig_hash FILE\n");
        return 2;
    }
    const HashChoice kernel = hash_engine_probe();
    if (kernel.engine != HashEngine::kernel) {
        fprintf(stderr, "rig_hash: no kernel engine: %s\n", kernel.reason);
        return 1;
    }
    const HashChoice bearssl{HashEngine::bearssl, {}, {}};
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0 || read(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)) {
        fprintf(stderr, "rig_hash: %s: %s\n", argv[1], fd < 0 ? strerror(errno) : "too short");
        return 1;
    }
    close(fd);
    printf("engine %s\n", kernel.driver);
    int status = 0;
    for (size_t size : sizes) {
        Digest by_kernel{}, by_bearssl{};
        if (!hash(kernel, data, size, &by_kernel) || !hash(bearssl, data, size, &by_bearssl))
            status = 1;
        printf("%zu ", size);
        print_hex(by_kernel);
        putchar(' ');
        print_hex(by_bearssl);
        putchar('\n');
    }
    return status;
}

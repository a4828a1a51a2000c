// rig_floor IMAGE: the floor that the rig's install benchmark measures `update -u` against. It
// does only what the install cannot do without: erase bank 2's kernel and root filesystem
// partitions with flash_erase, write the image's kernel and root filesystem into them page by
// page, read them back page by page, and take one CRC of what it read. No image check, no
// environment, no cache dropping, no bad-block handling (the benchmark's flash has none there).
// Prints one line per partition; exit status 0 when both read back with the image's CRC.
#include "common/crc32.h"
#include "update/image/image.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct Target {
    int slot;
    const char* dev;
};
constexpr Target targets[] = {{SLOT_KER, "/dev/mtd4"}, {SLOT_FS, "/dev/mtd6"}};  // ker2, fs2

unsigned char page[8192];

int install(int image, const ComponentEntry& e, const char* dev)
{
    char command[64];
    snprintf(command, sizeof command, "/usr/sbin/flash_erase %s 0 0", dev);
    if (system(command) != 0)
        return -1;
    int fd = open(dev, O_RDWR);
    mtd_info_user info{};
    if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0 || info.writesize > sizeof page) {
        perror(dev);
        return -1;
    }
    const uint32_t size = info.writesize;
    for (uint32_t at = 0; at < e.size; at += size) {
        if (pread(image, page, size, e.offset + at) != static_cast<ssize_t>(size) ||
            pwrite(fd, page, size, at) != static_cast<ssize_t>(size)) {
            perror(dev);
            close(fd);
            return -1;
        }
    }
    uint32_t crc = 0;
    for (uint32_t at = 0; at < e.size; at += size) {
        if (pread(fd, page, size, at) != static_cast<ssize_t>(size)) {
            perror(dev);
            close(fd);
            return -1;
        }
        crc = crc32(crc, page, size);
    }
    close(fd);
    printf("%s: %u bytes, crc 0x%08x, image 0x%08x\n", dev, e.size, crc, e.crc32);
    return crc == e.crc32 ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: rig_floor IMAGE\n");
        return 2;
    }
    int image = open(argv[1], O_RDONLY);
    ImageHeader header;
    if (image < 0 || pread(image, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        perror(argv[1]);
        return 1;
    }
    int status = 0;
    for (const Target& t : targets)
        if (install(image, header.entries[t.slot], t.dev) != 0)
            status = 1;
    close(image);
    return status;
}

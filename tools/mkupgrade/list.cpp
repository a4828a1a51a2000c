// Listing an image, and checking on the build host what the camera relies on.
#include "tools/mkupgrade/mkupgrade.h"

#include "common/crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace mkupgrade {
namespace {

bool all_zero(const uint8_t* bytes, size_t size)
{
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}
}  // namespace

int component_sums(int fd, const ComponentEntry& e, uint32_t* crc, Digest* digest)
{
    std::array<uint8_t, 65536> buf;
    uint32_t sum = 0;
    Sha256 sha;
    for (uint64_t done = 0; done < e.size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), e.size - done));
        const ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(e.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            return -1;
        }
        sum = crc32(sum, buf.data(), static_cast<size_t>(n));
        sha.update(buf.data(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    *crc = sum;
    *digest = sha.out();
    return 0;
}

// Lists the image and checks what the camera relies on: every name terminated and its slot's,
// every present entry inside the file, every present entry's CRC-32 and, in a signed image, its
// SHA-256. 0, or EXIT_BAD_IMAGE after a line on stderr for each fault.
int list_image(const std::string& path)
{
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        complain("cannot read '%s': %s", path.c_str(), strerror(errno));
        return EXIT_BAD_IMAGE;
    }
    ImageHeader header;
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (file_size < IMAGE_HEADER_SIZE ||
        pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        complain("'%s' is not an UpgradeImage: shorter than its 2048-byte header", path.c_str());
        return EXIT_BAD_IMAGE;
    }
    const ImageManifest manifest = manifest_get(header);
    const bool signed_image = manifest_present(header) && manifest.format == MANIFEST_FORMAT;
    int faults = 0;
    printf("%s: %llu bytes, AI mask 0x%016llx\n", path.c_str(), static_cast<unsigned long long>(file_size),
           static_cast<unsigned long long>(uint64_t{header.ai_mask_hi} << 32 | header.ai_mask_lo));
    for (size_t i = 0; i < component_slots.size(); ++i) {
        const ComponentEntry& e = header.entries[i];
        const char* slot = component_slots[i].name.data();
        const bool terminated = memchr(e.name, '\0', sizeof e.name) != nullptr;
        if (!terminated || entry_name(e) != component_slots[i].name)
            faults += complain("'%s': entry %zu is named '%.*s', not '%s'", path.c_str(), i, entry_name_length(e),
                               e.name, slot) != 0;
        printf("%-4s %u.%u.%u.%u", slot, e.version >> 24, e.version >> 16 & 0xFF, e.version >> 8 & 0xFF,
               e.version & 0xFF);
        if (!entry_is_present(e)) {
            printf("  no data\n");
            if (signed_image && manifest.digests[i] != Digest{})
                faults += complain("'%s': entry %zu (%s) has no data but a SHA-256 in the manifest", path.c_str(), i,
                                   slot) != 0;
            continue;
        }
        printf("  %04u-%02u-%02u  offset 0x%08X  size %u  crc32 0x%08X", e.date >> 16, e.date >> 8 & 0xFF,
               e.date & 0xFF, e.offset, e.size, e.crc32);
        if (uint64_t{e.offset} + e.size > file_size) {
            printf("  past the end\n");
            faults += complain("'%s': entry %zu (%s) runs past the end of the file", path.c_str(), i, slot) != 0;
            continue;
        }
        uint32_t sum;
        Digest digest;
        if (component_sums(fd.get(), e, &sum, &digest) != 0) {
            printf("\n");
            complain("cannot read '%s': %s", path.c_str(), errno != 0 ? strerror(errno) : "it ended early");
            return EXIT_BAD_IMAGE;
        }
        const bool digest_ok = !signed_image || digest == manifest.digests[i];
        printf("  %s", sum == e.crc32 ? "ok" : "CRC MISMATCH");
        if (signed_image)
            printf("  sha256 %s", digest_ok ? "ok" : "MISMATCH");
        printf("\n");
        if (sum != e.crc32)
            faults += complain("'%s': entry %zu (%s) has CRC-32 0x%08X, its header says 0x%08X", path.c_str(), i,
                               slot, sum, e.crc32) != 0;
        if (!digest_ok)
            faults += complain("'%s': entry %zu (%s) does not match its SHA-256 in the manifest", path.c_str(), i,
                               slot) != 0;
    }
    if (!manifest_present(header)) {
        printf("manifest  none\n");
    } else if (!signed_image) {
        printf("manifest  format %u\n", manifest.format);
        faults += complain("'%s': manifest format %u, not %u", path.c_str(), manifest.format, MANIFEST_FORMAT) != 0;
    } else {
        printf("manifest  key id %s  security counter %u  signature %s\n", key_id_text(manifest.key_id).data(),
               manifest.security_counter, all_zero(manifest.signature, SIGNATURE_SIZE) ? "none" : "present");
    }
    return faults == 0 ? 0 : EXIT_BAD_IMAGE;
}

}  // namespace mkupgrade

// Listing an image, and checking on the build host what the camera relies on.
#include "tools/mkupgrade/mkupgrade.h"

#include "common/crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace mkupgrade {
namespace {

// Gives true for size 0.
bool all_zero(const uint8_t* bytes, size_t size)
{
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}
}  // namespace

// Reads e.size bytes from e.offset in 64 KiB chunks and runs a CRC-32 from 0 and a SHA-256 over
// them, retrying interrupted reads. *crc and *digest are set only on success. A size of 0 gives
// CRC 0 and the digest of empty input.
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
        // A file ending early returns -1 with errno cleared, so check_image can report "it ended
        // early" instead of a stale error text.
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

namespace {

// The header of an image checked, for --verify to judge its signature.
struct Checked {
    // The header as read from offset 0; verify_image judges the signature over it.
    ImageHeader header;
    // The manifest taken from the header, kept even when it is absent or of an unknown format.
    ImageManifest manifest;
};

// The listing's output: printed when listing, nothing when verifying.
__attribute__((format(printf, 2, 3))) void show(bool listing, const char* format, ...)
{
    if (!listing)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

// Checks what the camera relies on: every name terminated and its slot's, every present entry
// inside the file, every present entry's CRC-32 and, in a signed image, its SHA-256, a manifest
// of the known format. Listing, it prints the image line by line and names every fault; else it
// prints nothing and stops at the first fault. 0, or EXIT_BAD_IMAGE after a line on stderr for
// each fault found.
int check_image(const std::string& path, bool listing, Checked* checked)
{
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        complain("cannot read '%s': %s", path.c_str(), strerror(errno));
        return EXIT_BAD_IMAGE;
    }
    ImageHeader& header = checked->header;
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (file_size < IMAGE_HEADER_SIZE ||
        pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        complain("'%s' is not an UpgradeImage: shorter than its 2048-byte header", path.c_str());
        return EXIT_BAD_IMAGE;
    }
    const ImageManifest& manifest = checked->manifest = manifest_get(header);
    // A manifest counts as signed only in MANIFEST_FORMAT. A present manifest in another format
    // skips the SHA-256 checks and is reported as a fault after the entries.
    const bool signed_image = manifest_present(header) && manifest.format == MANIFEST_FORMAT;
    int faults = 0;
    // Counts a fault whose line was written; when verifying the first one ends the check.
    const auto fault = [&faults, listing](int) {
        ++faults;
        return !listing;
    };
    show(listing, "%s: %llu bytes, AI mask 0x%016llx\n", path.c_str(), static_cast<unsigned long long>(file_size),
         static_cast<unsigned long long>(uint64_t{header.ai_mask_hi} << 32 | header.ai_mask_lo));
    for (size_t i = 0; i < component_slots.size(); ++i) {
        const ComponentEntry& e = header.entries[i];
        const char* slot = component_slots[i].name.data();
        // The name field must hold a terminator and equal the slot's name. The report prints
        // entry_name_length(e) characters, so an unterminated field is not read past its end.
        const bool terminated = memchr(e.name, '\0', sizeof e.name) != nullptr;
        if (!terminated || entry_name(e) != component_slots[i].name)
            if (fault(complain("'%s': entry %zu is named '%.*s', not '%s'", path.c_str(), i, entry_name_length(e),
                               e.name, slot)))
                return EXIT_BAD_IMAGE;
        // Each version byte prints as one part, so 0x01020304 shows as 1.2.3.4.
        show(listing, "%-4s %u.%u.%u.%u", slot, e.version >> 24, e.version >> 16 & 0xFF, e.version >> 8 & 0xFF,
             e.version & 0xFF);
        if (!entry_is_present(e)) {
            show(listing, "  no data\n");
            // In a signed image, an entry without data must have an all-zero digest in the
            // manifest.
            if (signed_image && manifest.digests[i] != Digest{})
                if (fault(complain("'%s': entry %zu (%s) has no data but a SHA-256 in the manifest", path.c_str(), i,
                                   slot)))
                    return EXIT_BAD_IMAGE;
            continue;
        }
        // The date is packed as year << 16 | month << 8 | day.
        show(listing, "  %04u-%02u-%02u  offset 0x%08X  size %u  crc32 0x%08X", e.date >> 16, e.date >> 8 & 0xFF,
             e.date & 0xFF, e.offset, e.size, e.crc32);
        // The offset is widened to 64 bits so that offset + size cannot wrap past 32 bits and pass
        // the end-of-file test.
        if (uint64_t{e.offset} + e.size > file_size) {
            show(listing, "  past the end\n");
            if (fault(complain("'%s': entry %zu (%s) runs past the end of the file", path.c_str(), i, slot)))
                return EXIT_BAD_IMAGE;
            continue;
        }
        uint32_t sum;
        Digest digest;
        // A read failure ends the check even when listing, and it is not counted as a fault.
        if (component_sums(fd.get(), e, &sum, &digest) != 0) {
            show(listing, "\n");
            complain("cannot read '%s': %s", path.c_str(), errno != 0 ? strerror(errno) : "it ended early");
            return EXIT_BAD_IMAGE;
        }
        // Unsigned images skip the SHA-256 test, so only the CRC-32 decides them.
        const bool digest_ok = !signed_image || digest == manifest.digests[i];
        show(listing, "  %s", sum == e.crc32 ? "ok" : "CRC MISMATCH");
        if (signed_image)
            show(listing, "  sha256 %s", digest_ok ? "ok" : "MISMATCH");
        show(listing, "\n");
        if (sum != e.crc32)
            if (fault(complain("'%s': entry %zu (%s) has CRC-32 0x%08X, its header says 0x%08X", path.c_str(), i,
                               slot, sum, e.crc32)))
                return EXIT_BAD_IMAGE;
        if (!digest_ok)
            if (fault(complain("'%s': entry %zu (%s) does not match its SHA-256 in the manifest", path.c_str(), i,
                               slot)))
                return EXIT_BAD_IMAGE;
    }
    if (!manifest_present(header)) {
        show(listing, "manifest  none (unsigned)\n");
    } else if (!signed_image) {
        show(listing, "manifest  format %u\n", manifest.format);
        // This is the last check, so fault's answer is not needed to stop early.
        fault(complain("'%s': manifest format %u, not %u", path.c_str(), manifest.format, MANIFEST_FORMAT));
    } else {
        show(listing, "manifest  key id %s  security counter %u  signature %s\n", key_id_text(manifest.key_id).data(),
             manifest.security_counter,
             all_zero(manifest.signature, SIGNATURE_SIZE) ? "none (not signed yet: attach one with --signature-in)"
                                                          : "present");
    }
    return faults == 0 ? 0 : EXIT_BAD_IMAGE;
}

}  // namespace

int list_image(const std::string& path)
{
    Checked checked;
    return check_image(path, true, &checked);
}

// Every key is loaded before the image is opened, and the first key that fails to load returns its
// code.
int verify_image(const std::string& path, const std::vector<std::string>& key_paths)
{
    std::vector<std::unique_ptr<SigningKey>> keys;
    for (const std::string& key_path : key_paths) {
        keys.push_back(std::make_unique<SigningKey>());
        if (int rc = load_public_key(key_path, keys.back().get()); rc != 0)
            return rc;
    }
    Checked checked;
    // When not listing, check_image stops at the first fault and has already printed its line.
    if (int rc = check_image(path, false, &checked); rc != 0)
        return rc;
    const ImageManifest& manifest = checked.manifest;
    const char* image = path.c_str();
    if (!manifest_present(checked.header)) {
        complain("'%s' is unsigned: it has no manifest", image);
        return EXIT_BAD_IMAGE;
    }
    // An all-zero signature marks an image packed with --digest-out whose signature was never
    // attached.
    if (all_zero(manifest.signature, SIGNATURE_SIZE)) {
        complain("'%s' is not signed yet: its signature is all zero (attach one with --signature-in)", image);
        return EXIT_BAD_IMAGE;
    }
    // The first given key whose id matches the manifest's is the one used.
    const auto named = std::find_if(keys.begin(), keys.end(), [&](const std::unique_ptr<SigningKey>& key) {
        return memcmp(key->pub.id.data(), manifest.key_id, KEY_ID_SIZE) == 0;
    });
    const auto id = key_id_text(manifest.key_id);
    if (named == keys.end()) {
        complain("'%s' is signed by key %s: none of the keys given is that key", image, id.data());
        return EXIT_BAD_IMAGE;
    }
    // keys and key_paths share one index, because each key was pushed in the order of key_paths.
    const char* key_path = key_paths[static_cast<size_t>(named - keys.begin())].c_str();
    if (!manifest_signature_valid(checked.header, (*named)->pub)) {
        complain("'%s': the signature is not valid under key %s (%s)", image, id.data(), key_path);
        return EXIT_BAD_IMAGE;
    }
    // This line is printed only when every check and the signature have passed.
    printf("%s: signed by key %s (%s), security counter %u\n", image, id.data(), key_path,
           manifest.security_counter);
    return 0;
}

}  // namespace mkupgrade

// Packing: the components streamed into a new image behind its header, and the image (with the
// digest to sign, when the key signs elsewhere) put in place only when complete.
#include "tools/mkupgrade/mkupgrade.h"

#include "common/crc32.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace mkupgrade {
namespace {

// Entry offsets and sizes are stored as uint32_t in write_image, so the image's end, header
// included, may not pass 2^32 bytes.
constexpr uint64_t OFFSET_LIMIT = uint64_t{1} << 32;  // an image may not reach past 32-bit offsets

// Rounds up to a multiple of unit: 1000 with 512 gives 1024, 1024 stays 1024 and 0 stays 0. unit
// must not be 0.
uint64_t padded_length(uint64_t length, uint32_t unit) { return (length + unit - 1) / unit * unit; }

// Streams one component into the image: its bytes, then 0xFF up to its padded length.
int copy_component(int out, const std::string& out_path, const Component& c, uint32_t* crc, Sha256* sha)
{
    std::array<uint8_t, 65536> buf;
    uint32_t sum = 0;
    uint64_t copied = 0;
    for (;;) {
        ssize_t n = read(c.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return complain("cannot read '%s': %s", c.file.c_str(), strerror(errno));
        if (n == 0)
            break;
        copied += static_cast<uint64_t>(n);
        // Bytes beyond the length fstat reported are neither summed nor written. The size check
        // below then refuses the file, as it also does when the file ends early.
        if (copied > c.length)
            break;
        sum = crc32(sum, buf.data(), static_cast<size_t>(n));
        sha->update(buf.data(), static_cast<size_t>(n));
        if (!write_all(out, buf.data(), static_cast<size_t>(n)))
            return complain("cannot write '%s': %s", out_path.c_str(), strerror(errno));
    }
    if (copied != c.length)
        return complain("cannot read '%s': %s", c.file.c_str(), "it changed size while being packed");
    // The 0xFF padding goes into the CRC and the SHA-256 as well, so both sums cover the entry's
    // whole padded size.
    buf.fill(0xFF);
    for (uint64_t left = c.padded - c.length; left > 0;) {
        size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        sum = crc32(sum, buf.data(), n);
        sha->update(buf.data(), n);
        if (!write_all(out, buf.data(), n))
            return complain("cannot write '%s': %s", out_path.c_str(), strerror(errno));
        left -= n;
    }
    *crc = sum;
    return 0;
}

// Writes the image; with a manifest, *digest is what its signature signs.
int write_image(int out, const std::string& out_path, const Options& opts, const SigningKey& key, Digest* digest)
{
    // The zeroed header is written first only so the components follow it. The real header is
    // written over it at offset 0 once its entries, CRCs and manifest are known.
    ImageHeader header;
    memset(&header, 0, sizeof header);
    if (!write_all(out, &header, sizeof header))
        return complain("cannot write '%s': %s", out_path.c_str(), strerror(errno));
    ImageManifest manifest{};
    uint64_t offset = IMAGE_HEADER_SIZE;
    for (size_t i = 0; i < opts.slots.size(); ++i) {
        const Component& c = opts.slots[i];
        ComponentEntry& e = header.entries[i];
        // Every entry gets its slot name and a version, even when the slot is unused. Only given,
        // non-empty components get an offset, size, date and sums, so an empty file leaves its
        // entry with size 0.
        memcpy(e.name, component_slots[i].name.data(), component_slots[i].name.size());
        e.version = c.version.value_or(opts.version);
        if (!c.given || c.padded == 0)
            continue;
        e.offset = static_cast<uint32_t>(offset);
        e.size = static_cast<uint32_t>(c.padded);
        e.date = *opts.date;
        Sha256 sha;
        if (int rc = copy_component(out, out_path, c, &e.crc32, &sha); rc != 0)
            return rc;
        manifest.digests[i] = sha.out();
        offset += c.padded;
    }
    // The 64-bit mask is stored as two 32-bit halves; ai_mask in gate.cpp joins them again.
    header.ai_mask_lo = static_cast<uint32_t>(opts.ai_mask);
    header.ai_mask_hi = static_cast<uint32_t>(opts.ai_mask >> 32);
    if (opts.manifest()) {
        memcpy(manifest.magic, MANIFEST_MAGIC.data(), sizeof manifest.magic);
        manifest.format = MANIFEST_FORMAT;
        manifest.security_counter = opts.security_counter.value_or(0);
        memcpy(manifest.key_id, key.pub.id.data(), sizeof manifest.key_id);
        // The digest is taken after manifest_put so it covers the manifest. It is the value
        // sign_header signs here, or the value pack writes to --digest-out for signing elsewhere.
        manifest_put(&header, manifest);
        *digest = manifest_signed_digest(header);
        if (key.has_secret)
            if (int rc = sign_header(&header, key, opts.sign); rc != 0)
                return rc;
    }
    // pwrite at offset 0 overwrites the placeholder header without moving the file offset.
    if (pwrite(out, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return complain("cannot write '%s': %s", out_path.c_str(), strerror(errno));
    return 0;
}

// umask can only be read by setting it, so it is set and restored at once. The result is the mode
// open would give with 0666, replacing the 0600 mkstemp creates with.
mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

// The temporary file sits beside the target, so rename stays within one filesystem and replaces
// the file in a single step.
Staged::Staged(std::string path) : path_(std::move(path)), temp_(path_ + ".XXXXXX") {}

// Only a temporary file this object created and never renamed is removed.
Staged::~Staged()
{
    if (fd_ >= 0)
        close(fd_);
    if (created_ && !placed_)
        unlink(temp_.c_str());
}

int Staged::create()
{
    // mkstemp rewrites the X's in temp_, so temp_ then names the created file for rename and
    // unlink.
    fd_ = mkstemp(temp_.data());
    created_ = fd_ >= 0;
    return created_ ? 0 : failed();
}

int Staged::finish(mode_t mode)
{
    if (fchmod(fd_, mode) != 0)
        return failed();
    // fd_ is cleared before close, so the destructor never closes it a second time, even when
    // close fails.
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 ? 0 : failed();
}

int Staged::place()
{
    if (rename(temp_.c_str(), path_.c_str()) != 0)
        return failed();
    placed_ = true;
    return 0;
}

int Staged::failed() const { return complain("cannot write '%s': %s", path_.c_str(), strerror(errno)); }

// Each given component's descriptor is left open for copy_component, with its length and padded
// length taken from fstat. The padded sizes plus the header are then checked against OFFSET_LIMIT
// before anything is written.
int open_components(Options& opts)
{
    uint64_t end = IMAGE_HEADER_SIZE;
    for (size_t i = 0; i < opts.slots.size(); ++i) {
        Component& c = opts.slots[i];
        if (!c.given)
            continue;
        c.fd = open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (c.fd < 0)
            return complain("cannot read '%s': %s", c.file.c_str(), strerror(errno));
        struct stat st;
        if (fstat(c.fd, &st) != 0)
            return complain("cannot read '%s': %s", c.file.c_str(), strerror(errno));
        // Only a regular file has an st_size that tells how much will be read.
        if (!S_ISREG(st.st_mode))
            return complain("cannot read '%s': %s", c.file.c_str(), "not a regular file");
        c.length = static_cast<uint64_t>(st.st_size);
        c.padded = padded_length(c.length, component_slots[i].padding_unit);
        end += c.padded;
    }
    if (end > OFFSET_LIMIT)
        return complain("components too large: the image would be %llu bytes, past what 32-bit offsets reach",
                        static_cast<unsigned long long>(end));
    return 0;
}

// Order matters: the image is written and closed, then the digest file is written, closed and
// placed, and the image is placed last. If that final rename fails, the placed digest is removed.
int pack(const Options& opts, const SigningKey& key)
{
    Staged image(opts.out);
    Digest digest{};
    if (int rc = image.create(); rc != 0)
        return rc;
    if (int rc = write_image(image.fd(), opts.out, opts, key, &digest); rc != 0)
        return rc;
    if (int rc = image.finish(new_file_mode()); rc != 0)
        return rc;
    // Without --digest-out only the image is staged.
    if (opts.digest_out.empty())
        return image.place();
    Staged digest_file(opts.digest_out);
    if (int rc = digest_file.create(); rc != 0)
        return rc;
    if (!write_all(digest_file.fd(), digest.data(), digest.size()))
        return complain("cannot write '%s': %s", opts.digest_out.c_str(), strerror(errno));
    if (int rc = digest_file.finish(new_file_mode()); rc != 0)
        return rc;
    if (int rc = digest_file.place(); rc != 0)
        return rc;
    if (int rc = image.place(); rc != 0) {
        unlink(opts.digest_out.c_str());  // a digest without its image would be signed in vain
        return rc;
    }
    return 0;
}

}  // namespace mkupgrade

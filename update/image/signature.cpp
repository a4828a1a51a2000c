// The camera's side of signed images: its keys, the check before anything is written, and the
// signed hashes that every component used must match.
#include "update/image/manifest.h"

#include "common/files.h"
#include "common/unique_fd.h"
#include "platform/platform.h"
#include "update/env/env.h"
#include "update/result_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>

namespace {

constexpr size_t KEY_FILE_LIMIT = 4096;  // a PEM public key is about 180 bytes

struct KeyRing {
    PublicKey keys[MAX_KEYS];
    int count;
};

// What the check found, for the rest of the run.
struct Checked {
    bool required;
    ImageHeader header;
    ImageManifest manifest;  // the header's, read once
};
Checked checked;

struct DirCloser {
    void operator()(DIR* dir) const { pf_closedir(dir); }
};

int read_key(const char* path, PublicKey* key)
{
    UniqueFd fd(open_regular(path));
    if (!fd.ok()) {
        fprintf(stderr, "Error: key file \"%s\": %s\n", path, strerror(errno));
        return -1;
    }
    uint8_t text[KEY_FILE_LIMIT + 1];
    size_t have = 0;
    for (ssize_t got; have < sizeof text && (got = pf_read(fd.get(), text + have, sizeof text - have)) != 0;) {
        if (got < 0) {
            fprintf(stderr, "Error: key file \"%s\": %s\n", path, strerror(errno));
            return -1;
        }
        have += static_cast<size_t>(got);
    }
    if (have > KEY_FILE_LIMIT || public_key_from_pem({text, have}, key) != 0) {
        fprintf(stderr, "Error: key file \"%s\" holds no P-256 public key\n", path);
        return -1;
    }
    return 0;
}

// Reads every key file (names starting with a dot are not keys). 0, or UPFW_KEY_UNREADABLE
// after its message: a camera whose keys cannot all be read does not guess which would do.
int load_keys(KeyRing* ring)
{
    ring->count = 0;
    std::unique_ptr<DIR, DirCloser> dir(pf_opendir(KEY_DIR));
    if (!dir) {
        if (errno == ENOENT)
            return 0;
        fprintf(stderr, "Error: key folder \"%s\": %s\n", KEY_DIR, strerror(errno));
        return UPFW_KEY_UNREADABLE;
    }
    errno = 0;
    while (const dirent* entry = pf_readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        char path[256];
        if (snprintf(path, sizeof path, "%s/%s", KEY_DIR, entry->d_name) >= static_cast<int>(sizeof path) ||
            ring->count == MAX_KEYS) {
            fprintf(stderr, "Error: key file \"%s\": more than %d keys, or its name too long\n", entry->d_name,
                    MAX_KEYS);
            return UPFW_KEY_UNREADABLE;
        }
        if (read_key(path, &ring->keys[ring->count]) != 0)
            return UPFW_KEY_UNREADABLE;
        ++ring->count;
        errno = 0;
    }
    if (errno != 0) {
        fprintf(stderr, "Error: key folder \"%s\": %s\n", KEY_DIR, strerror(errno));
        return UPFW_KEY_UNREADABLE;
    }
    return 0;
}

const PublicKey* find_key(const KeyRing& ring, const ImageManifest& manifest)
{
    for (int i = 0; i < ring.count; ++i)
        if (memcmp(ring.keys[i].id.data(), manifest.key_id, KEY_ID_SIZE) == 0)
            return &ring.keys[i];
    return nullptr;
}

// The manifest's verdict under the ring's keys: 0 or the refusal's code, with no message.
int judge(const KeyRing& ring, const ImageHeader& header)
{
    if (!manifest_present(header))
        return UPFW_NOT_SIGNED;
    const ImageManifest manifest = manifest_get(header);
    if (manifest.format != MANIFEST_FORMAT)
        return UPFW_BAD_SIGNATURE;
    const PublicKey* key = find_key(ring, manifest);
    if (!key)
        return UPFW_UNKNOWN_KEY;
    return manifest_signature_valid(header, *key) ? 0 : UPFW_BAD_SIGNATURE;
}

}  // namespace

int image_signature_check(const char* path, const uint32_t* camera_counter, const char* counter_unknown)
{
    checked.required = false;
    KeyRing ring;
    if (int rc = load_keys(&ring))
        return rc;
    if (ring.count == 0)
        return 0;
    checked.required = true;  // from here on nothing unsigned is used, whatever follows
    ImageHeader header;
    if (image_get_header_info(path, &header) != 0)
        return UPFW_FAILED;
    const ImageManifest manifest = manifest_get(header);
    switch (int verdict = judge(ring, header)) {
    case 0:
        break;
    case UPFW_NOT_SIGNED:
        fprintf(stderr, "Error: \"%s\" is not signed; this camera installs signed images only\n", path);
        return verdict;
    case UPFW_UNKNOWN_KEY:
        fprintf(stderr, "Error: \"%s\" is signed by key %s, which this camera does not hold\n", path,
                key_id_text(manifest.key_id).data());
        return verdict;
    default:
        fprintf(stderr, "Error: the signature of \"%s\" is not valid\n", path);
        return verdict;
    }
    if (!camera_counter) {
        fprintf(stderr, "Error: %s: no image is newer\n", counter_unknown);
        return UPFW_ROLLBACK;
    }
    if (manifest.security_counter < *camera_counter) {
        fprintf(stderr, "Error: \"%s\" has security counter %u, below the camera's %u\n", path,
                manifest.security_counter, *camera_counter);
        return UPFW_ROLLBACK;
    }
    checked.header = header;
    checked.manifest = manifest;
    return 0;
}

const Digest* image_signed_digest(int slot)
{
    if (!checked.required || slot < 0 || slot >= COMPONENT_COUNT)
        return nullptr;
    return &checked.manifest.digests[slot];
}

bool image_header_signed(const ImageHeader& header)
{
    return !checked.required || memcmp(&header, &checked.header, sizeof header) == 0;
}

const uint32_t* image_signed_counter() { return checked.required ? &checked.manifest.security_counter : nullptr; }

int image_digest_compare(const Digest* digest, const Sha256& sha, const char* what)
{
    if (!digest || sha.out() == *digest)
        return 0;
    fprintf(stderr, "Error: %s does not match its signed SHA-256\n", what);
    return UPFW_HASH_MISMATCH;
}

void image_signature_list(const ImageHeader& header)
{
    if (!manifest_present(header))
        return;
    const ImageManifest manifest = manifest_get(header);
    printf("Signature: \n");
    printf("key id  = %s\n", key_id_text(manifest.key_id).data());
    printf("counter = %u\n", manifest.security_counter);
    KeyRing ring;
    const char* verdict = "valid";
    if (load_keys(&ring) != 0)
        verdict = "not checked, a key file is unreadable";
    else if (ring.count == 0)
        verdict = "not checked, no key installed";
    else if (int rc = judge(ring, header))
        verdict = rc == UPFW_UNKNOWN_KEY ? "not valid here, key not installed" : "not valid";
    printf("signed  = %s\n", verdict);
}

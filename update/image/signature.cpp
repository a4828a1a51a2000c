// The camera's side of signed images: its keys, the check before anything is written, and the
// signed hashes that every component used must match.
#include "update/image/manifest.h"

#include "common/files.h"
#include "common/unique_fd.h"
#include "platform/platform.h"
#include "update/env/env.h"
#include "update/image/hash.h"
#include "update/result_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace {

constexpr size_t KEY_FILE_LIMIT = 4096;  // a PEM public key is about 180 bytes
constexpr char KEY_SUFFIX[] = ".pem";

#ifdef QV_EMBEDDED_KEYS
#include "embedded_keys.inc"
static_assert(sizeof embedded_keys / sizeof embedded_keys[0] <= MAX_KEYS);
#endif
#if defined(QV_EMBEDDED_KEYS) || defined(QV_REQUIRE_SIGNED)
constexpr bool SIGNED_ONLY = true;  // the build says so: a missing key folder refuses too
#else
constexpr bool SIGNED_ONLY = false;
#endif

struct KeyRing {
    PublicKey keys[MAX_KEYS];
    int count;
};

// What the camera's keys came to. Each refusal has said why on stderr.
enum class Keys {
    none,            // no key folder at all: signatures are not asked for
    held,            // the ring holds at least one key
    folder_refused,  // the folder is something else than a folder of *.pem files, or missing where required
    file_refused,    // a key file cannot be read or holds no key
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

// A key file that gives no key stops every install: its line says what lifts that.
constexpr const char* key_file_blocks = "until then no image is accepted";

int read_key(const char* path, PublicKey* key)
{
    UniqueFd fd(open_regular(path));
    if (!fd.ok()) {
        fprintf(stderr, "Error: key file \"%s\": %s: make it readable or remove it; %s\n", path, strerror(errno),
                key_file_blocks);
        return -1;
    }
    uint8_t text[KEY_FILE_LIMIT + 1];
    size_t have = 0;
    for (ssize_t got; have < sizeof text && (got = pf_read(fd.get(), text + have, sizeof text - have)) != 0;) {
        if (got < 0) {
            fprintf(stderr, "Error: key file \"%s\": %s: make it readable or remove it; %s\n", path,
                    strerror(errno), key_file_blocks);
            return -1;
        }
        have += static_cast<size_t>(got);
    }
    if (have > KEY_FILE_LIMIT || public_key_from_pem({text, have}, key) != 0) {
        fprintf(stderr, "Error: key file \"%s\" holds no P-256 public key: replace it with a public key (openssl ec "
                        "-pubout) or remove it; %s\n", path, key_file_blocks);
        return -1;
    }
    return 0;
}

Keys refuse_folder(const char* why, int error = 0)
{
    if (error != 0)
        fprintf(stderr, "Error: %s %s (%s): no image is accepted\n", KEY_DIR, why, strerror(error));
    else
        fprintf(stderr, "Error: %s %s: no image is accepted\n", KEY_DIR, why);
    return Keys::folder_refused;
}

// lstat said ENOENT. The folder is missing, or a link above it leads nowhere (a filesystem not
// mounted yet, say), which must not pass for a camera without keys.
bool behind_dangling_link()
{
    char path[sizeof KEY_DIR];
    memcpy(path, KEY_DIR, sizeof path);
    for (char* slash; (slash = strrchr(path, '/')) != nullptr && slash != path;) {
        *slash = '\0';
        struct stat st;
        if (pf_lstat(path, &st) == 0)
            return S_ISLNK(st.st_mode) && pf_stat(path, &st) != 0;
    }
    return false;
}

bool is_key_name(const char* name)
{
    const size_t length = strlen(name), suffix = sizeof KEY_SUFFIX - 1;
    return length >= suffix && memcmp(name + length - suffix, KEY_SUFFIX, suffix) == 0;
}

// The key folder's every *.pem file, whatever its name starts with; other names are no keys.
// Only no entry at all at the folder's path means no keys (unless the build requires them):
// any other folder that yields no key refuses every image rather than let unsigned ones in.
[[maybe_unused]] Keys load_folder(KeyRing* ring)
{
    struct stat st;
    if (pf_lstat(KEY_DIR, &st) != 0) {
        const int error = errno;
        if (error != ENOENT)
            return refuse_folder("cannot be looked at", error);
        if (behind_dangling_link())
            return refuse_folder("lies behind a link that leads nowhere");
        return SIGNED_ONLY ? refuse_folder("does not exist, and this program installs signed images only") : Keys::none;
    }
    if (S_ISLNK(st.st_mode))
        return refuse_folder("is a link");
    if (!S_ISDIR(st.st_mode))
        return refuse_folder("is not a folder");
    std::unique_ptr<DIR, DirCloser> dir(pf_opendir(KEY_DIR));
    if (!dir)
        return refuse_folder("cannot be opened", errno);
    errno = 0;
    while (const dirent* entry = pf_readdir(dir.get())) {
        if (!is_key_name(entry->d_name))
            continue;
        char path[256];
        if (snprintf(path, sizeof path, "%s/%s", KEY_DIR, entry->d_name) >= static_cast<int>(sizeof path) ||
            ring->count == MAX_KEYS) {
            fprintf(stderr, "Error: key file \"%s\": more than %d keys, or its name too long\n", entry->d_name,
                    MAX_KEYS);
            return Keys::file_refused;
        }
        if (read_key(path, &ring->keys[ring->count]) != 0)
            return Keys::file_refused;
        ++ring->count;
        errno = 0;
    }
    if (errno != 0)
        return refuse_folder("cannot be read", errno);
    return ring->count > 0 ? Keys::held : refuse_folder("holds no key file (*.pem)");
}

// A camera whose keys cannot all be read does not guess which would do.
Keys load_keys(KeyRing* ring)
{
    ring->count = 0;
#ifdef QV_EMBEDDED_KEYS
    // The build's keys alone: nothing on the camera adds a key or takes one away.
    for (const PublicKey& key : embedded_keys)
        ring->keys[ring->count++] = key;
    return Keys::held;
#else
    return load_folder(ring);
#endif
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

int image_keys_count(const char** where)
{
#ifdef QV_EMBEDDED_KEYS
    *where = "built into update";
#else
    *where = KEY_DIR;
#endif
    KeyRing ring;
    switch (load_keys(&ring)) {
    case Keys::none:
        return 0;
    case Keys::held:
        return ring.count;
    default:
        return -1;
    }
}

int image_signature_check(const char* path, const uint32_t* camera_counter, const char* counter_unknown)
{
    checked.required = false;
    KeyRing ring;
    switch (load_keys(&ring)) {
    case Keys::none:
        return 0;
    case Keys::held:
        break;
    default:
        return UPFW_KEY_UNREADABLE;
    }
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
    hash_engine_choose();  // the components are hashed from here on, each by the same engine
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

int image_digest_compare(const Digest* digest, ComponentHash* hash, const char* what)
{
    if (!digest)
        return 0;
    Digest got;
    if (const int err = hash->out(&got)) {
        fprintf(stderr, "Error: the kernel's SHA-256 (%s) failed on %s: %s\n", hash_engine().driver, what,
                strerror(err));
        return UPFW_HASH_FAILED;
    }
    if (got == *digest)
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
    switch (load_keys(&ring)) {
    case Keys::none:
        verdict = "not checked, no key installed";
        break;
    case Keys::folder_refused:
        verdict = "not checked, the key folder is not usable";
        break;
    case Keys::file_refused:
        verdict = "not checked, a key file is unreadable";
        break;
    case Keys::held:
        if (int rc = judge(ring, header))
            verdict = rc == UPFW_UNKNOWN_KEY ? "not valid here, key not installed" : "not valid";
        break;
    }
    printf("signed  = %s\n", verdict);
}

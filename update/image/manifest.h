// The signed manifest: SHA-256 of every component and an ECDSA P-256 signature over the whole
// header, kept in the header's reserved area (zero in an unsigned image, ignored by cameras that
// know no keys). Layout: docs/signed-images.md.
#pragma once

#include "update/image/image.h"

#include <array>
#include <bearssl/bearssl_hash.h>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t KEY_ID_SIZE = 8;
constexpr size_t SIGNATURE_SIZE = 64;  // r then s, 32 bytes each, big-endian
constexpr size_t EC_POINT_SIZE = 65;   // 0x04, X, Y
constexpr uint32_t MANIFEST_FORMAT = 1;
constexpr std::array<char, 8> MANIFEST_MAGIC{'Q', 'V', 'S', 'I', 'G', 'N', 'E', 'D'};

using KeyId = std::array<uint8_t, KEY_ID_SIZE>;

// At offsetof(ImageHeader, reserved); every other reserved byte stays zero and is signed too.
struct ImageManifest {
    char magic[8];
    uint32_t format;
    uint32_t security_counter;
    uint8_t key_id[KEY_ID_SIZE];
    Digest digests[COMPONENT_COUNT];  // of exactly `size` bytes; zero for an entry without data
    uint8_t signature[SIGNATURE_SIZE];
};
static_assert(sizeof(ImageManifest) == 280 && sizeof(ImageManifest) <= sizeof(ImageHeader::reserved));

ImageManifest manifest_get(const ImageHeader& header);
void manifest_put(ImageHeader* header, const ImageManifest& manifest);
// Whether the header carries a manifest at all (its magic).
bool manifest_present(const ImageHeader& header);
// What the signature signs: SHA-256 of the 2048-byte header with the signature bytes zero.
Digest manifest_signed_digest(const ImageHeader& header);

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t size);
    Digest out() const;

private:
    br_sha256_context context_;
};

// Feeds the decoded body of the first PEM object that `wanted` accepts (it sees each object's
// name) to sink. 0 when such an object ended, -1 when none did or the text is no PEM.
using PemSink = void (*)(void* context, const void* data, size_t size);
int pem_decode_object(std::span<const uint8_t> text, bool (*wanted)(const char* name, void* context),
                      void* wanted_context, PemSink sink, void* sink_context);

// A P-256 public key as the camera keeps it.
struct PublicKey {
    uint8_t point[EC_POINT_SIZE];
    KeyId id;  // the first 8 bytes of SHA-256 of point
};
// Reads a public key as `openssl ec -pubout` writes it (PEM SubjectPublicKeyInfo, P-256,
// uncompressed point). 0, or -1 when the text holds no such key.
int public_key_from_pem(std::span<const uint8_t> pem, PublicKey* key);
KeyId key_id_of(const uint8_t (&point)[EC_POINT_SIZE]);
// Whether the manifest's signature (r, s) is key's over manifest_signed_digest(header).
bool manifest_signature_valid(const ImageHeader& header, const PublicKey& key);
// The 16 lower-case hexadecimal digits of a key id, NUL-terminated.
std::array<char, 2 * KEY_ID_SIZE + 1> key_id_text(std::span<const uint8_t, KEY_ID_SIZE> id);

// On the camera. The owner's public keys, one *.pem file each; no entry at all at this path:
// images need no signature and nothing of this applies (unless the program was built with keys
// or to require signatures). Any other state without a usable key refuses every image.
constexpr char KEY_DIR[] = "/etc/update/keys";
constexpr int MAX_KEYS = 16;

// Checks the image against the installed keys before anything is written. 0 when no key is
// installed (no key folder at all), or when the header is signed by an installed key and its
// security counter is not below camera_counter (nullptr: the camera's counter is unknown, and no
// image passes, after a line saying why: counter_unknown); else
// the refusal's code (UPFW_NOT_SIGNED ... UPFW_KEY_UNREADABLE, or UPFW_FAILED for an unreadable
// image) after its message. On 0 with a key installed, every component must hash to
// image_signed_digest of its slot.
int image_signature_check(const char* path, const uint32_t* camera_counter,
                          const char* counter_unknown = "security_counter in the environment is not a number");
// The keys this camera takes images by (where: the folder, or "built into update"): how many,
// 0 when it takes unsigned images (no key folder at all), or -1 after the line saying why it
// takes no image.
int image_keys_count(const char** where);
// The signed SHA-256 of the slot's component, or nullptr when no key is installed.
const Digest* image_signed_digest(int slot);
// Whether header is the one whose signature was checked (always, when no key is installed).
bool image_header_signed(const ImageHeader& header);
// The security counter of the image checked, or nullptr when no key is installed.
const uint32_t* image_signed_counter();
// 0 when digest is nullptr or what hash computed matches it; else UPFW_HASH_MISMATCH after a
// line naming what did not match, or UPFW_HASH_FAILED after one saying the kernel's hash failed.
class ComponentHash;
int image_digest_compare(const Digest* digest, ComponentHash* hash, const char* what);
// The listing's lines on the header's manifest (none for an unsigned image): key id, security
// counter, and whether the signature is valid on this camera.
void image_signature_list(const ImageHeader& header);

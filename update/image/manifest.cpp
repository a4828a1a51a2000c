// The signed manifest's format and its cryptography (BearSSL): shared by the camera's checks
// and by mkupgrade, which signs.
#include "update/image/manifest.h"

#include <bearssl/bearssl_ec.h>
#include <bearssl/bearssl_pem.h>
#include <cstddef>
#include <cstring>

namespace {

// The signature's byte offset in the header: reserved starts after six 80-byte entries and two
// 4-byte masks (488), and the signature follows magic, format, counter, key id and six 32-byte
// digests (216), giving 704.
constexpr size_t SIGNATURE_OFFSET = offsetof(ImageHeader, reserved) + offsetof(ImageManifest, signature);

// SubjectPublicKeyInfo of a P-256 key up to its point: SEQUENCE { SEQUENCE { id-ecPublicKey,
// prime256v1 }, BIT STRING { 0 unused bits, point } }.
constexpr uint8_t spki_p256_prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                        0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// 26 prefix bytes plus the 65-byte point make 91, the only DER length public_key_from_pem accepts.
constexpr size_t SPKI_SIZE = sizeof spki_p256_prefix + EC_POINT_SIZE;

struct DerSink {
    uint8_t bytes[SPKI_SIZE];
    size_t length;
    bool overflow;
};

// A chunk that does not fit whole is dropped and overflow stays set, so an overlong object is
// refused rather than cut to a key-sized prefix.
void collect(void* context, const void* data, size_t size)
{
    DerSink& sink = *static_cast<DerSink*>(context);
    if (size > sizeof sink.bytes - sink.length) {
        sink.overflow = true;
        return;
    }
    memcpy(sink.bytes + sink.length, data, size);
    sink.length += size;
}

}  // namespace

// On an unsigned image, whose reserved bytes are zero, every field of the result is zero.
ImageManifest manifest_get(const ImageHeader& header)
{
    ImageManifest manifest;
    memcpy(&manifest, header.reserved, sizeof manifest);
    return manifest;
}

void manifest_put(ImageHeader* header, const ImageManifest& manifest)
{
    memcpy(header->reserved, &manifest, sizeof manifest);
}

bool manifest_present(const ImageHeader& header)
{
    return memcmp(header.reserved, MANIFEST_MAGIC.data(), MANIFEST_MAGIC.size()) == 0;
}

// Three updates: the 704 bytes before the signature, 64 zero bytes in its place, then the
// remaining 1280. The digest is therefore the same before and after a signature is written.
Digest manifest_signed_digest(const ImageHeader& header)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    static constexpr uint8_t zero[SIGNATURE_SIZE] = {};
    Sha256 sha;
    sha.update(bytes, SIGNATURE_OFFSET);
    sha.update(zero, sizeof zero);
    sha.update(bytes + SIGNATURE_OFFSET + SIGNATURE_SIZE, sizeof header - SIGNATURE_OFFSET - SIGNATURE_SIZE);
    return sha.out();
}

Sha256::Sha256() { br_sha256_init(&context_); }

void Sha256::update(const void* data, size_t size) { br_sha256_update(&context_, data, size); }

// The context is const here, so out does not end the hash and more updates may follow.
Digest Sha256::out() const
{
    Digest digest;
    br_sha256_out(&context_, digest.data());
    return digest;
}

KeyId key_id_of(const uint8_t (&point)[EC_POINT_SIZE])
{
    Sha256 sha;
    sha.update(point, sizeof point);
    const Digest digest = sha.out();
    KeyId id;
    memcpy(id.data(), digest.data(), id.size());
    return id;
}

// The text is pushed in runs that stop at each CR, and every CR is skipped on its own, so the
// decoder sees CRLF text as LF text.
int pem_decode_object(std::span<const uint8_t> text, bool (*wanted)(const char* name, void* context),
                      void* wanted_context, PemSink sink, void* sink_context)
{
    br_pem_decoder_context decoder;
    br_pem_decoder_init(&decoder);
    bool in_object = false, ended = false;
    static constexpr uint8_t newline[] = {'\n'};
    while (!text.empty()) {
        // The decoder takes LF line ends only: the CRs of CRLF ones are left out.
        size_t run = 0;
        while (run < text.size() && text[run] != '\r')
            ++run;
        if (run == 0) {
            text = text.subspan(1);
        } else {
            // push returns how many bytes it took; it stops early at an event, so the rest of the
            // run is pushed on the next pass after the event is handled.
            text = text.subspan(br_pem_decoder_push(&decoder, text.data(), run));
            switch (br_pem_decoder_event(&decoder)) {
            case BR_PEM_BEGIN_OBJ:
                in_object = wanted(br_pem_decoder_name(&decoder), wanted_context);
                // Objects that are not wanted are still decoded, but into no destination, so only
                // the wanted body reaches sink.
                br_pem_decoder_setdest(&decoder, in_object ? sink : nullptr, sink_context);
                break;
            case BR_PEM_END_OBJ:
                if (in_object)
                    return 0;
                break;
            case BR_PEM_ERROR:
                return -1;
            default:
                break;
            }
        }
        // Done once (ended): when the text runs out inside a wanted object, a newline is fed so
        // that a final END line without one still closes the object.
        if (text.empty() && in_object && !ended) {
            ended = true;
            text = newline;  // a last line without its newline
        }
    }
    return -1;
}

int public_key_from_pem(std::span<const uint8_t> pem, PublicKey* key)
{
    DerSink sink{};
    const auto is_public_key = [](const char* name, void*) { return strcmp(name, "PUBLIC KEY") == 0; };
    const bool found = pem_decode_object(pem, is_public_key, nullptr, collect, &sink) == 0;
    // Any other key type, curve or length fails the prefix or length test.
    if (!found || sink.overflow || sink.length != SPKI_SIZE ||
        memcmp(sink.bytes, spki_p256_prefix, sizeof spki_p256_prefix) != 0)
        return -1;
    memcpy(key->point, sink.bytes + sizeof spki_p256_prefix, EC_POINT_SIZE);
    // A point off the curve (or compressed) is no key: multiplying it by 1 checks it.
    uint8_t check[EC_POINT_SIZE];
    memcpy(check, key->point, sizeof check);
    static constexpr uint8_t one[] = {1};
    // mul overwrites its buffer and returns 1 on success, so it works on a copy.
    if (check[0] != 0x04 || br_ec_p256_m15.mul(check, sizeof check, one, sizeof one, BR_EC_secp256r1) != 1)
        return -1;
    key->id = key_id_of(key->point);
    return 0;
}

bool manifest_signature_valid(const ImageHeader& header, const PublicKey& key)
{
    const ImageManifest manifest = manifest_get(header);
    const Digest digest = manifest_signed_digest(header);
    uint8_t point[EC_POINT_SIZE];
    // br_ec_public_key takes a pointer to non-const data, hence a local copy of the const key's
    // point.
    memcpy(point, key.point, sizeof point);
    const br_ec_public_key public_key{BR_EC_secp256r1, point, sizeof point};
    return br_ecdsa_i15_vrfy_raw(&br_ec_p256_m15, digest.data(), digest.size(), &public_key, manifest.signature,
                                 sizeof manifest.signature) == 1;
}

// High nibble first: a byte 0xA3 becomes "a3". The value-initialised array supplies the final NUL.
std::array<char, 2 * KEY_ID_SIZE + 1> key_id_text(std::span<const uint8_t, KEY_ID_SIZE> id)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::array<char, 2 * KEY_ID_SIZE + 1> text{};
    for (size_t i = 0; i < KEY_ID_SIZE; ++i) {
        text[2 * i] = hex[id[i] >> 4];
        text[2 * i + 1] = hex[id[i] & 0xF];
    }
    return text;
}

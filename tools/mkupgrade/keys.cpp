// Keys and signatures: private and public keys read from PEM, the header signed here, or a
// signature made elsewhere checked and attached.
#include "tools/mkupgrade/mkupgrade.h"

#include <array>
#include <bearssl/bearssl_ec.h>
#include <bearssl/bearssl_pem.h>
#include <bearssl/bearssl_x509.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace mkupgrade {
namespace {

constexpr size_t KEY_FILE_LIMIT = 16384;  // far above any PEM key of P-256
constexpr size_t SIGNATURE_FILE_LIMIT = 256;  // a DER signature of P-256 is at most 72 bytes

// Callback for pem_decode_object, with the decoder as its context: each chunk of decoded DER is
// pushed into BearSSL's private-key decoder.
void to_key_decoder(void* context, const void* data, size_t size)
{
    br_skey_decoder_push(static_cast<br_skey_decoder_context*>(context), data, size);
}

// br_ecdsa_asn1_to_raw converts in place, so the DER is first copied into a local buffer. Its r||s
// output of n bytes must be even, non-zero and at most SIGNATURE_SIZE long, and each half is
// right-aligned in its half of raw with zeros in front. For example, n = 62 with a 64-byte
// SIGNATURE_SIZE gives half = 31: r goes to raw[1..31], s to raw[33..63], and raw[0] and raw[32]
// stay 0.
bool der_to_raw(const uint8_t* der, size_t length, uint8_t (&raw)[SIGNATURE_SIZE])
{
    uint8_t buf[2 * SIGNATURE_FILE_LIMIT];
    if (length > SIGNATURE_FILE_LIMIT)
        return false;
    memcpy(buf, der, length);
    const size_t n = br_ecdsa_asn1_to_raw(buf, length);
    if (n == 0 || n % 2 != 0 || n > SIGNATURE_SIZE)
        return false;
    const size_t half = n / 2;
    memset(raw, 0, sizeof raw);
    memcpy(raw + SIGNATURE_SIZE / 2 - half, buf, half);
    memcpy(raw + SIGNATURE_SIZE - half, buf + half, half);
    return true;
}

// Puts the signature file's signature into the header when it is key's over the header: read as
// DER, else as the raw 64 bytes (a raw r||s may happen to parse as DER).
bool take_signature(ImageHeader* header, const uint8_t* sig, size_t length, const PublicKey& key)
{
    ImageManifest manifest = manifest_get(*header);
    uint8_t raw[SIGNATURE_SIZE];
    const bool der = der_to_raw(sig, length, raw);
    // Up to two tries in order: the DER reading first, then the bytes as given if they are exactly
    // SIGNATURE_SIZE long. A null entry means that reading does not apply.
    const std::array<const uint8_t*, 2> candidates{der ? raw : nullptr, length == SIGNATURE_SIZE ? sig : nullptr};
    for (const uint8_t* candidate : candidates) {
        if (!candidate)
            continue;
        // Each candidate is written into the header and checked there, because
        // manifest_signature_valid judges the header itself. If none verifies, the header keeps
        // the last one tried, and attach_signature then writes nothing.
        memcpy(manifest.signature, candidate, SIGNATURE_SIZE);
        manifest_put(header, manifest);
        if (manifest_signature_valid(*header, key))
            return true;
    }
    return false;
}

}  // namespace

// The first private key of a PEM file: "EC PRIVATE KEY" (openssl ecparam -genkey) or PKCS#8
// "PRIVATE KEY" (openssl genpkey), on P-256 only.
int load_private_key(const std::string& path, SigningKey* key)
{
    uint8_t text[KEY_FILE_LIMIT];
    // text and, below, the decoder hold key material, and each is paired with a Wipe over its
    // bytes.
    Wipe wipe_text(text, sizeof text);
    const ssize_t length = read_small(path, text, sizeof text);
    if (length < 0)
        return EXIT_USAGE;
    // read_small returns one more than the buffer size when the file has more bytes than fit, so
    // this test catches a file over KEY_FILE_LIMIT.
    if (static_cast<size_t>(length) > sizeof text)
        return complain("'%s' holds no EC private key in PEM: it is too large", path.c_str());
    br_skey_decoder_context decoder;
    Wipe wipe_decoder(&decoder, sizeof decoder);
    br_skey_decoder_init(&decoder);
    bool encrypted = false;
    // Name filter for PEM objects: it accepts only the two unencrypted names. Seeing "ENCRYPTED
    // PRIVATE KEY" sets the flag in context, so a file holding only an encrypted key gets its own
    // message.
    const auto is_private_key = [](const char* name, void* context) {
        *static_cast<bool*>(context) |= strcmp(name, "ENCRYPTED PRIVATE KEY") == 0;
        return strcmp(name, "EC PRIVATE KEY") == 0 || strcmp(name, "PRIVATE KEY") == 0;
    };
    const bool found = pem_decode_object({text, static_cast<size_t>(length)}, is_private_key, &encrypted,
                                         to_key_decoder, &decoder) == 0;
    // A key is taken only when an object was found and decoded without error;
    // br_skey_decoder_get_ec gives null for a key that is not EC.
    const br_ec_private_key* sk =
        found && br_skey_decoder_last_error(&decoder) == 0 ? br_skey_decoder_get_ec(&decoder) : nullptr;
    if (!sk && encrypted)
        return complain("'%s' holds an encrypted key: give it unencrypted", path.c_str());
    if (!sk)
        return complain("'%s' holds no EC private key in PEM", path.c_str());
    if (sk->curve != BR_EC_secp256r1)
        return complain("'%s' holds a key on another curve: P-256 only", path.c_str());
    // The secret must be non-empty and fit key->secret. br_ec_compute_pub writes the public point
    // into key->pub.point and returns its length, and any length other than EC_POINT_SIZE is
    // refused.
    if (sk->xlen == 0 || sk->xlen > sizeof key->secret ||
        br_ec_compute_pub(&br_ec_p256_m15, nullptr, key->pub.point, sk) != EC_POINT_SIZE)
        return complain("'%s' holds no usable P-256 private key", path.c_str());
    memcpy(key->secret, sk->x, sk->xlen);
    key->secret_length = sk->xlen;
    key->has_secret = true;
    // The key id is derived from the public point, which is how a manifest names its key.
    key->pub.id = key_id_of(key->pub.point);
    return 0;
}

int load_public_key(const std::string& path, SigningKey* key)
{
    uint8_t text[KEY_FILE_LIMIT];
    const ssize_t length = read_small(path, text, sizeof text);
    if (length < 0)
        return EXIT_USAGE;
    // The same size rule as for private keys applies; an oversized file and an unparsable one get
    // the same message.
    if (static_cast<size_t>(length) > sizeof text ||
        public_key_from_pem({text, static_cast<size_t>(length)}, &key->pub) != 0)
        return complain("'%s' holds no P-256 public key in PEM (as openssl ec -pubout writes)", path.c_str());
    return 0;
}

int sign_header(ImageHeader* header, const SigningKey& key, const std::string& key_path)
{
    ImageManifest manifest = manifest_get(*header);
    const Digest digest = manifest_signed_digest(*header);
    // br_ec_private_key takes a non-const pointer, so the const key's secret is copied into a
    // local buffer that is wiped on exit.
    uint8_t secret[sizeof key.secret];
    Wipe wipe(secret, sizeof secret);
    memcpy(secret, key.secret, sizeof secret);
    const br_ec_private_key sk{BR_EC_secp256r1, secret, key.secret_length};
    // BearSSL returns the raw signature length, or 0 on failure; only a full SIGNATURE_SIZE result
    // is accepted.
    if (br_ecdsa_i15_sign_raw(&br_ec_p256_m15, &br_sha256_vtable, digest.data(), &sk, manifest.signature) !=
        SIGNATURE_SIZE)
        return complain("cannot sign with '%s'", key_path.c_str());
    manifest_put(header, manifest);
    // The fresh signature is checked against key.pub. The header has already been changed at this
    // point, even when this check fails.
    if (!manifest_signature_valid(*header, key.pub))
        return complain("'%s' holds no usable P-256 private key: its signature does not verify", key_path.c_str());
    return 0;
}

// Completes an image packed with --digest-out with its signature. Everything is checked first:
// the manifest names the key, the components match their digests, the signature verifies; then
// the image is rewritten beside itself (the file a symbolic link names, keeping its mode) and
// renamed into place, so a refusal or failure leaves it as it was.
int attach_signature(const Options& opts)
{
    SigningKey key;
    if (int rc = load_public_key(opts.public_key, &key); rc != 0)
        return rc;
    uint8_t sig[SIGNATURE_FILE_LIMIT];
    const ssize_t sig_length = read_small(opts.signature_in, sig, sizeof sig);
    if (sig_length < 0)
        return EXIT_USAGE;
    // read_small returns SIGNATURE_FILE_LIMIT + 1 for a file with more bytes than sig holds.
    if (static_cast<size_t>(sig_length) > sizeof sig)
        return complain("'%s' is no P-256 signature, DER or raw r||s: it is too large", opts.signature_in.c_str());

    const char* image = opts.image.c_str();
    std::unique_ptr<char, decltype(&free)> real(realpath(image, nullptr), free);
    if (!real)
        return complain("cannot read '%s': %s", image, strerror(errno));
    const Fd fd(open(real.get(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return complain("cannot read '%s': %s", image, strerror(errno));
    ImageHeader header;
    // The image must be a regular file at least IMAGE_HEADER_SIZE bytes long, with a complete
    // header read from offset 0.
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(IMAGE_HEADER_SIZE) ||
        pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return complain("'%s' is not an UpgradeImage", image);
    const ImageManifest manifest = manifest_get(header);
    if (!manifest_present(header) || manifest.format != MANIFEST_FORMAT)
        return complain("'%s' has no manifest to sign: pack it with --public-key and --digest-out", image);
    // The manifest must name the given public key by id before any hashing is done.
    if (memcmp(manifest.key_id, key.pub.id.data(), KEY_ID_SIZE) != 0)
        return complain("'%s' names key %s in its manifest, '%s' is key %s", image,
                        key_id_text(manifest.key_id).data(), opts.public_key.c_str(), key_id_text(key.pub.id).data());
    // Every present entry must lie inside the file and hash to its manifest digest. For an absent
    // entry the digest stays all zero, so the manifest must hold zeros for that slot too.
    for (size_t i = 0; i < component_slots.size(); ++i) {
        const ComponentEntry& e = header.entries[i];
        Digest digest{};
        uint32_t sum;
        if (entry_is_present(e) && (uint64_t{e.offset} + e.size > static_cast<uint64_t>(st.st_size) ||
                                    component_sums(fd.get(), e, &sum, &digest) != 0))
            return complain("'%s': entry %zu (%s) is not inside the file", image, i, component_slots[i].name.data());
        if (digest != manifest.digests[i])
            return complain("'%s': entry %zu (%s) does not match its SHA-256 in the manifest", image, i,
                            component_slots[i].name.data());
    }
    if (!take_signature(&header, sig, static_cast<size_t>(sig_length), key.pub))
        return complain("'%s' is no signature of '%s' over the header of '%s'", opts.signature_in.c_str(),
                        opts.public_key.c_str(), image);

    // Up to here nothing has been written. The staged file gets the signed header, then every byte
    // from IMAGE_HEADER_SIZE onward copied unchanged.
    Staged out(real.get());
    if (int rc = out.create(); rc != 0)
        return rc;
    if (!write_all(out.fd(), &header, sizeof header))
        return complain("cannot write '%s': %s", image, strerror(errno));
    std::array<uint8_t, 65536> buf;
    uint64_t copied = IMAGE_HEADER_SIZE;
    // Copies until pread reports end of file, retrying reads interrupted by a signal.
    for (ssize_t n; (n = pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(copied))) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return complain("cannot read '%s': %s", image, strerror(errno));
        if (!write_all(out.fd(), buf.data(), static_cast<size_t>(n)))
            return complain("cannot write '%s': %s", image, strerror(errno));
        copied += static_cast<uint64_t>(n);
    }
    // If the bytes copied differ from the size fstat gave, the file changed while it was read, and
    // it is refused.
    if (copied != static_cast<uint64_t>(st.st_size))
        return complain("cannot read '%s': %s", image, "it changed size while being signed");
    // st_mode & 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits.
    if (int rc = out.finish(st.st_mode & 07777); rc != 0)
        return rc;
    return out.place();
}

}  // namespace mkupgrade

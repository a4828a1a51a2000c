// Signed UpgradeImages for the tests: keys made by openssl at test time, images signed with
// openssl (the manifest filled here).
#pragma once

#include "tests/support/run.h"
#include "tests/upgrade/upgrade_fixture.h"
#include "update/image/manifest.h"

#include <bearssl/bearssl_ec.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace upgradetest {

// Holds the paths of a P-256 key pair's PEM files, not their contents; make_key fills both from
// one directory and one name.
struct TestKey {
    std::string private_pem;  // paths
    std::string public_pem;
};

// Generates a prime256v1 private key with openssl, then derives the public PEM from it. A failing
// openssl call is only recorded by EXPECT, and the paths are returned either way.
inline TestKey make_key(const std::string& dir, const std::string& name)
{
    TestKey key{dir + "/" + name + ".key.pem", dir + "/" + name + ".pub.pem"};
    EXPECT_EQ(qvtest::run("/usr/bin/openssl",
                          {"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", key.private_pem})
                  .status,
              0);
    EXPECT_EQ(qvtest::run("/usr/bin/openssl", {"ec", "-in", key.private_pem, "-pubout", "-out", key.public_pem}).status,
              0);
    return key;
}

// Parses the public PEM that make_key wrote and returns the id that public_key_from_pem stores in
// the key. sign_image writes this id into the manifest.
inline KeyId test_key_id(const TestKey& key)
{
    const std::string pem = qvtest::read_file(key.public_pem);
    PublicKey pk{};
    EXPECT_EQ(public_key_from_pem({reinterpret_cast<const uint8_t*>(pem.data()), pem.size()}, &pk), 0);
    return pk.id;
}

// Fills the image's manifest (every present entry's SHA-256, counter, key id) and signs it.
inline void sign_image(TestImage& image, const TestKey& key, uint32_t counter, const std::string& work)
{
    ImageManifest m{};
    memcpy(m.magic, MANIFEST_MAGIC.data(), sizeof m.magic);
    m.format = MANIFEST_FORMAT;
    m.security_counter = counter;
    const KeyId id = test_key_id(key);
    memcpy(m.key_id, id.data(), id.size());
    // Only present entries get a digest, each stored at its own slot index.
    for (int i = 0; i < COMPONENT_COUNT; ++i) {
        const ComponentEntry& e = image.entry(i);
        if (!entry_is_present(e))
            continue;
        Sha256 sha;
        // Entry offsets count from the start of the whole image, header included, while data holds
        // only the bytes after the header, hence the subtraction.
        sha.update(image.data.data() + (e.offset - IMAGE_HEADER_SIZE), e.size);
        m.digests[i] = sha.out();
    }
    // The manifest is put first so the signed digest covers the filled counter, key id and
    // digests. It is put again at the end, once the signature is set.
    manifest_put(&image.header, m);
    const Digest digest = manifest_signed_digest(image.header);
    const std::string digest_file = work + "/digest.bin", sig_file = work + "/sig.der";
    qvtest::write_file(digest_file, std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    // An ASSERT failure here returns only from sign_image, and the header keeps a manifest without
    // a signature.
    ASSERT_EQ(qvtest::run("/usr/bin/openssl",
                          {"pkeyutl", "-sign", "-inkey", key.private_pem, "-in", digest_file, "-out", sig_file})
                  .status,
              0);
    std::string sig = qvtest::read_file(sig_file);
    // openssl writes a DER signature; BearSSL rewrites it in place as raw r and s and returns
    // their length, or 0 if the DER cannot be read.
    const size_t raw = br_ecdsa_asn1_to_raw(sig.data(), sig.size());
    ASSERT_EQ(raw, SIGNATURE_SIZE);
    memcpy(m.signature, sig.data(), SIGNATURE_SIZE);
    manifest_put(&image.header, m);
}

}  // namespace upgradetest

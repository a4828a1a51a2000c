// A file in the camera's key folder: the key it holds, and the check of an image signed by the
// seed key before an install.
//
// Input: the key file's bytes.
#include "fuzz/fuzz.h"

#include "update/image/manifest.h"
#include "update/result_codes.h"

#include <bearssl/bearssl_ec.h>
#include <cstring>

namespace {

constexpr const char* image_rel = "dev/shm/updateFM.bin";
constexpr const char* image_path = "/dev/shm/updateFM.bin";
constexpr size_t key_file_limit = 4096;  // the camera reads no more of a key file

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    PublicKey key;
    memset(&key, 0x5A, sizeof key);
    const bool accepted = public_key_from_pem({data, size}, &key) == 0;
    if (accepted) {
        // BearSSL's generic i31 code, not the P-256 code the product checks with.
        uint8_t point[EC_POINT_SIZE];
        memcpy(point, key.point, sizeof point);
        static constexpr uint8_t one[] = {1};
        fuzz::check(point[0] == 0x04 && br_ec_prime_i31.mul(point, sizeof point, one, sizeof one, BR_EC_secp256r1) == 1,
                    "a key file yields a point off the curve");
        const Digest digest = fuzz::sha256({reinterpret_cast<const char*>(key.point), sizeof key.point});
        fuzz::check(memcmp(key.id.data(), digest.data(), key.id.size()) == 0, "a key's id is not that of its point");
    }
    // What openssl writes is a key, with or without the last line's newline.
    const std::string_view seed = fuzz::seed_key_pem();
    if (file == seed || file == seed.substr(0, seed.size() - 1))
        fuzz::check(accepted && memcmp(key.point, fuzz::seed_key_point(), EC_POINT_SIZE) == 0,
                    "the seed key's own file is not read as the seed key");

    fuzz::Camera& cam = fuzz::Camera::get();
    cam.reset();
    cam.plant(image_rel, std::string(fuzz::signed_seed_image()));
    cam.plant(std::string(fuzz::key_folder) + "/owner.pem", std::string(file));
    const uint32_t counter = 0;
    const int code = image_signature_check(image_path, &counter);
    // The camera reads the file as public_key_from_pem does; the image is the seed key's.
    int expected = UPFW_KEY_UNREADABLE;
    if (accepted && size <= key_file_limit)
        expected = memcmp(key.point, fuzz::seed_key_point(), EC_POINT_SIZE) == 0 ? 0 : UPFW_UNKNOWN_KEY;
    fuzz::check(code == expected, "the check's verdict is not the key file's",
                std::to_string(code) + " instead of " + std::to_string(expected));
    cam.check_closed();
    cam.finish({});
    return 0;
}

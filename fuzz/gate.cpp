// The gate's device facts: the EEPROM's bytes, `chipinfo` and the root filesystem records in the
// environment, the sensor and codec texts, the PHY's MDIO word, and the image's version and AI
// mask.
//
// Input: 12 bytes (the root filesystem's version, the AI mask's low and high words, little-
// endian), then pieces cut at "\n----\n": EEPROM registers, `chipinfo` (empty: none), the `fs1`
// record ("-": the factory one), /tmp/sensor_type, /tmp/codec_type, the MDIO word (sim/mdio).
#include "fuzz/fuzz.h"

#include "sim/sim.h"
#include "update/compat/compat.h"
#include "update/env/env.h"
#include "update/image/image.h"

#include <cstring>

namespace {

constexpr const char* image_path = "/dev/shm/updateFM.bin";

int gate(std::string& message)
{
    env_store_release();
    sim_reset();
    env_store_open();
    return fuzz::gate_checked(image_path, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12)
        return 0;
    uint32_t words[3];
    memcpy(words, data, sizeof words);
    auto piece = fuzz::pieces(data + 12, size - 12, 6);

    fuzz::Camera& cam = fuzz::Camera::get();
    cam.reset();
    std::string image = fuzz::good_image();
    ImageHeader header;
    memcpy(&header, image.data(), sizeof header);
    header.entries[SLOT_FS].version = words[0];
    header.ai_mask_lo = words[1];
    header.ai_mask_hi = words[2];
    image.replace(0, sizeof header, reinterpret_cast<const char*>(&header), sizeof header);
    cam.plant("dev/shm/updateFM.bin", image);
    cam.plant("dev/i2c-3", piece[0]);
    cam.plant("tmp/sensor_type", piece[3]);
    cam.plant("tmp/codec_type", piece[4]);
    cam.plant("sim/mdio", piece[5]);

    // The environment in use with the facts of the input.
    cam.plant_environment([&piece](std::vector<std::string>& entries) {
        std::erase_if(entries, [&piece](const std::string& e) {
            return e.rfind("chipinfo=", 0) == 0 || (piece[2] != "-" && e.rfind("fs1=", 0) == 0);
        });
        if (!piece[1].empty())
            entries.push_back("chipinfo=" + std::string(piece[1].c_str()));
        if (piece[2] != "-")
            entries.push_back("fs1=" + std::string(piece[2].c_str()));
    });

    std::string message, again;
    const int code = gate(message);
    fuzz::check(code == 0 || code == -1 || code == -14 || code == -15 || code == -16, "an unknown gate code",
                std::to_string(code));
    // The first run may store the ProductCode it found; the next run must come to the same end.
    const int second = gate(again);
    fuzz::check(second == code && again == message, "a second gate run decides otherwise",
                std::to_string(code) + " " + message + " / " + std::to_string(second) + " " + again);

    cam.check_closed();
    cam.finish({cam.device("env1"), cam.device("env2")});
    return 0;
}

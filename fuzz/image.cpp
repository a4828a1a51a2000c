// The UpgradeImage as uploaded: header, listing, CRC check, unpacking, the compatibility gate and
// a whole `update -u` run on a factory camera.
#include "fuzz/fuzz.h"

#include "update/compat/compat.h"
#include "update/env/env.h"
#include "update/front/front.h"
#include "update/image/image.h"
#include "update/upgrade/upgrade.h"

#include <cstring>

namespace {

constexpr const char* image_rel = "dev/shm/updateFM.bin";
constexpr const char* image_path = "/dev/shm/updateFM.bin";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Camera& cam = fuzz::Camera::get();
    cam.reset();
    const std::string image(reinterpret_cast<const char*>(data), size);
    cam.plant(image_rel, image);

    ImageHeader header;
    memset(&header, 0x5A, sizeof header);
    if (image_get_header_info(image_path, &header) == 0)
        fuzz::check(size >= sizeof header && memcmp(&header, data, sizeof header) == 0,
                    "the header read is not the image's first 2048 bytes");
    image_list_info(image_path);
    const bool crc_ok = check_img_crc(image_path) == 0;
    image_analysis(image_path);

    // As update -u runs it: the gate, then the install and its ResultLog.
    env_store_open();
    std::string message;
    const int gate = fuzz::gate_checked(image_path, message);

    int rc = -1;
    if (gate == 0) {
        rc = UPFW_run_update(image_path);
        char result[RESULT_BLOCK_SIZE];
        upfw_result_message(rc, result, sizeof result);
        upfw_write_result(rc, result);

        std::string log = cam.read("mnt/nand/upfw.log");
        std::string expect(2 * RESULT_BLOCK_SIZE, '\0');
        std::string code = std::to_string(rc) + "\n";
        expect.replace(0, code.size(), code);
        expect.replace(RESULT_BLOCK_SIZE, strlen(result), result);
        fuzz::check(log == expect, "the ResultLog does not hold the run's code and message");
    }

    std::set<std::string> allowed{"dev/shm/update", "mnt/nand/fyi2/FYI_config.bin", "mnt/nand/upfw.log",
                                  cam.device("env1"), cam.device("env2")};
    if (gate == 0) {
        // The bank that is not running, and the boot loader when the image carries one.
        allowed.insert(cam.device("ker2"));
        allowed.insert(cam.device("fs2"));
        if (size >= sizeof header &&
            (entry_is_present(header.entries[SLOT_BLD]) || entry_is_present(header.entries[SLOT_BLD2])))
            allowed.insert(cam.device("uboot"));
    }

    if (rc == 0) {
        fuzz::check(crc_ok, "an image that failed its CRC check was installed");
        for (auto [slot, part] : {std::pair{SLOT_KER, "ker2"}, std::pair{SLOT_FS, "fs2"}}) {
            const ComponentEntry& e = header.entries[slot];
            std::string flash = cam.read(cam.device(part));
            fuzz::check(uint64_t(e.offset) + e.size <= size && flash.size() >= e.size &&
                            flash.compare(0, e.size, image, e.offset, e.size) == 0,
                        "a component is not on flash byte for byte as listed", part);
        }
    }
    cam.check_closed();
    cam.finish(allowed);
    return 0;
}

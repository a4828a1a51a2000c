// The UpgradeImage as uploaded: header, listing, CRC check, unpacking, the compatibility gate and
// a whole `update -u` run, on a camera whose boot texts and I/O the input also chooses.
//
// Input: a byte of camera state, two bytes of fault, then the image.
// Camera state: the low three bits pick a `Boot` below; bit 3 puts a file where the tool's folder
// belongs; bit 4 installs the seed key (fuzz/keys/seed.pem) in the camera's key folder.
// Fault: byte 1 picks a call and a path (0: none), byte 2 gives which of its calls fails with EIO,
// from 1 (bit 7: that one and every later one).
#include "fuzz/fuzz.h"

#include "sim/internal.h"
#include "update/compat/compat.h"
#include "update/env/env.h"
#include "update/front/front.h"
#include "update/image/image.h"
#include "update/image/manifest.h"
#include "update/upgrade/upgrade.h"

#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

constexpr const char* image_rel = "dev/shm/updateFM.bin";
constexpr const char* image_path = "/dev/shm/updateFM.bin";
constexpr size_t prefix = 3;

// How the boot texts and the running system stand before the run.
enum Boot {
    bank1,         // factory: bank 1 runs
    bank2,         // bank 2 runs
    address,       // bootargs hold an address token inside
    address_last,  // ... as their last word
    nfs,           // bootargs name no root filesystem partition
    mismatch,      // the running kernel's command line names the other bank
    no_bootcmd,
    no_cmdline,
    boot_count
};

constexpr const char* fault_calls[] = {"open", "read", "write", "pread", "pwrite", "lseek", "fstat", "MEMERASE"};
constexpr size_t call_count = sizeof fault_calls / sizeof fault_calls[0];

void replace(std::string& text, const std::string& from, const std::string& to)
{
    if (size_t at = text.find(from); at != std::string::npos)
        text.replace(at, from.size(), to);
}

void set_boot(fuzz::Camera& cam, Boot boot)
{
    if (boot == bank1)
        return;
    std::string cmdline = cam.factory("proc/cmdline");
    if (boot == bank2 || boot == mismatch)
        replace(cmdline, "ubi.mtd=fs1", "ubi.mtd=fs2");
    if (boot == no_cmdline)
        cam.remove("proc/cmdline");
    else
        cam.plant("proc/cmdline", cmdline);
    cam.plant_environment([boot](std::vector<std::string>& entries) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            std::string& e = *it;
            if (e.rfind("bootargs=", 0) == 0) {
                if (boot == bank2)
                    replace(e, "ubi.mtd=fs1", "ubi.mtd=fs2");
                if (boot == address)
                    replace(e, " rw ", " rw ip=192.168.1.88:192.168.1.100:192.168.1.1:255.255.255.0::eth0:off ");
                if (boot == address_last)
                    e += " ip=dhcp";
                if (boot == nfs)
                    replace(e, "ubi.mtd=fs1 root=ubi0:rootfs rootfstype=ubifs",
                            "root=/dev/nfs nfsroot=192.168.1.100:/cam");
            } else if (e.rfind("bootcmd=", 0) == 0) {
                if (boot == bank2)
                    replace(e, "ker1", "ker2");
                if (boot == no_bootcmd) {
                    entries.erase(it);
                    return;
                }
            }
        }
    });
}

// The paths a fault may hit: the image, every partition the run may write, what it unpacks.
std::vector<std::string> fault_paths(const fuzz::Camera& cam)
{
    std::vector<std::string> paths{image_path, "/dev/shm/update.new", "/mnt/nand/fyi2/FYI_config.bin.new"};
    for (const char* part : {"uboot", "env1", "env2", "ker1", "ker2", "fs1", "fs2"})
        paths.push_back("/" + cam.device(part));
    return paths;
}

void set_fault(fuzz::Camera& cam, uint8_t which, uint8_t nth)
{
    if (which == 0)
        return;
    static const std::vector<std::string> paths = fault_paths(cam);
    const std::string line = std::string("fail ") + fault_calls[which % call_count] + " " +
                             paths[which / call_count % paths.size()] + " " + std::to_string((nth & 0x7F) + 1) +
                             (nth & 0x80 ? "+" : "") + " EIO\n";
    cam.plant("sim/faults", line);
}

// With the key installed, a file unpacked from the image holds a component that the key signed.
void check_unpacked(fuzz::Camera& cam, const char* rel, const ImageHeader& header, std::string_view name)
{
    if (::access(cam.path(rel).c_str(), F_OK) != 0)
        return;
    const Digest digest = fuzz::sha256(cam.read(rel));
    const ImageManifest manifest = manifest_get(header);
    bool signed_component = false;
    for (int i = 0; i < COMPONENT_COUNT; ++i)
        signed_component |= entry_is_present(header.entries[i]) && entry_name(header.entries[i]) == name &&
                            manifest.digests[i] == digest;
    fuzz::check(signed_component, "an unpacked file is not a component the key signed", rel);
}

sim::BootChoice boot_choice(fuzz::Camera& cam)
{
    sim::BootChoice choice;
    sim::boot_choice(cam.root(), choice);
    return choice;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < prefix)
        return 0;
    static_assert(boot_count == 8, "the low three bits pick the boot texts");
    const Boot boot = Boot(data[0] & 7);
    const int running = boot == bank2 ? 2 : 1;
    const bool fault = data[1] != 0;
    const bool key = data[0] & 16;
    const std::string image(reinterpret_cast<const char*>(data + prefix), size - prefix);

    fuzz::Camera& cam = fuzz::Camera::get();
    cam.reset();
    cam.plant(image_rel, image);
    set_boot(cam, boot);
    if (data[0] & 8)
        cam.plant("mnt/nand/fyi2", "");
    if (key)
        cam.plant(std::string(fuzz::key_folder) + "/seed.pem", std::string(fuzz::seed_key_pem()));
    // Before the run the camera is its factory self with the boot texts of `boot`.
    static std::optional<sim::BootChoice> choices[boot_count];
    if (!choices[boot])
        choices[boot] = boot_choice(cam);
    const sim::BootChoice& before = *choices[boot];
    set_fault(cam, data[1], data[2]);
    cam.reset();

    // As update -u -a runs it: the keys' verdict before the image is used at all.
    env_store_open();
    uint32_t counter = 0;
    const int signature = image_signature_check(image_path, security_counter_get(&counter) == 0 ? &counter : nullptr);
    fuzz::check(key || signature == 0, "a camera without keys refused an image", std::to_string(signature));

    ImageHeader header;
    memset(&header, 0x5A, sizeof header);
    if (image_get_header_info(image_path, &header) == 0)
        fuzz::check(image.size() >= sizeof header && memcmp(&header, image.data(), sizeof header) == 0,
                    "the header read is not the image's first 2048 bytes");
    // What the properties below judge by: the image's own header, also when a fault kept the
    // read above from getting it.
    if (image.size() >= sizeof header)
        memcpy(&header, image.data(), sizeof header);
    image_list_info(image_path);
    // A refused image goes no further: its ResultLog and nothing else.
    bool crc_ok = false;
    int gate = -1;
    if (signature == 0) {
        crc_ok = check_img_crc(image_path) == 0;
        if (image_analysis(image_path) == 0 && key)
            check_unpacked(cam, "dev/shm/update", header, "cmd");
        std::string message;
        gate = fuzz::gate_checked(image_path, message);
    }

    int rc = -1;
    if (signature != 0 || gate == 0) {
        rc = signature != 0 ? signature : UPFW_run_update(image_path);
        char result[RESULT_BLOCK_SIZE];
        upfw_result_message(rc, result, sizeof result);
        upfw_write_result(rc, result);

        const std::string& log = cam.read("mnt/nand/upfw.log");
        std::string expect(2 * RESULT_BLOCK_SIZE, '\0');
        std::string code = std::to_string(rc) + "\n";
        expect.replace(0, code.size(), code);
        expect.replace(RESULT_BLOCK_SIZE, strlen(result), result);
        fuzz::check(log == expect, "the ResultLog does not hold the run's code and message");
    }
    cam.check_closed();
    env_store_release();

    const char* other_ker = running == 1 ? "ker2" : "ker1";
    const char* other_fs = running == 1 ? "fs2" : "fs1";
    // Nobody but make_seeds.sh can sign with the seed key: with it installed, an image whose
    // header it did not sign writes its ResultLog and nothing else.
    const bool trusted = !key || fuzz::signed_by_seed_key(header);
    std::set<std::string> allowed{"mnt/nand/upfw.log"};
    if (trusted)
        allowed.insert({"dev/shm/update", "dev/shm/update.new", "mnt/nand/fyi2/FYI_config.bin",
                        cam.device("env1"), cam.device("env2")});
    if (gate == 0 && trusted) {
        // The bank that is not running, and the boot loader when the image carries one.
        allowed.insert(cam.device(other_ker));
        allowed.insert(cam.device(other_fs));
        if (image.size() >= sizeof header &&
            (entry_is_present(header.entries[SLOT_BLD]) || entry_is_present(header.entries[SLOT_BLD2])))
            allowed.insert(cam.device("uboot"));
    }

    // What the boot loader starts next: the new bank, installed as listed, or the old one untouched.
    const sim::BootChoice after = boot_choice(cam);
    if (rc == 0) {
        fuzz::check(crc_ok || fault, "an image that failed its CRC check was installed");
        fuzz::check(trusted, "an image that the installed key did not sign was installed");
        if (key) {
            // The run hashed what it installed: the image's components are the signed ones.
            const ImageManifest manifest = manifest_get(header);
            for (int i = 0; i < COMPONENT_COUNT; ++i) {
                const ComponentEntry& e = header.entries[i];
                if (!entry_is_present(e))
                    continue;
                fuzz::check(uint64_t(e.offset) + e.size <= image.size(), "an installed component lies past the image");
                const Digest digest = fuzz::sha256(std::string_view(image).substr(e.offset, e.size));
                fuzz::check(manifest.digests[i] == digest,
                            "an installed component is not the one the key signed", std::to_string(i));
            }
            check_unpacked(cam, "mnt/nand/fyi2/FYI_config.bin", header, "tool");
        }
        for (auto [slot, part] : {std::pair{SLOT_KER, other_ker}, std::pair{SLOT_FS, other_fs}}) {
            const ComponentEntry& e = header.entries[slot];
            const std::string& flash = cam.read(cam.device(part));
            fuzz::check(uint64_t(e.offset) + e.size <= image.size() && flash.size() >= e.size &&
                            flash.compare(0, e.size, image, e.offset, e.size) == 0,
                        "a component is not on flash byte for byte as listed", part);
        }
        const ComponentEntry& ker = header.entries[SLOT_KER];
        const ComponentEntry& fs = header.entries[SLOT_FS];
        fuzz::check(after.bank == 3 - running && after.kernel.name == other_ker && after.rootfs.name == other_fs &&
                        after.kernel.size == ker.size && after.kernel.crc == ker.crc32 &&
                        after.rootfs.size == fs.size && after.rootfs.crc == fs.crc32,
                    "an installed image is not what the boot loader starts next");
    } else {
        fuzz::check(after.bank == before.bank && after.kernel == before.kernel && after.rootfs == before.rootfs,
                    "a run that failed changed what the boot loader starts",
                    std::to_string(before.bank) + " -> " + std::to_string(after.bank) + " (" +
                        std::to_string(rc) + ")");
    }
    cam.finish(allowed);
    return 0;
}

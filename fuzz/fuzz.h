// Support shared by the fuzz targets: a factory camera that every input starts from, the
// pieces of an input, and the property checks.
//
// A target is one LLVMFuzzerTestOneInput. Built with clang and libFuzzer it searches for inputs;
// built into the test suite it replays the corpus (fuzz/replay.cpp).
#pragma once

#include "sim/sweep.h"
#include "update/image/manifest.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// A broken property: the message goes to the standard error the process started with (libFuzzer
// may have closed the current one), then abort(), which both libFuzzer and the replay report.
[[noreturn]] void fail(const char* what, const std::string& detail = "");
inline void check(bool ok, const char* what, const std::string& detail = "")
{
    if (!ok)
        fail(what, detail);
}

// The input cut at each separator line "\n----\n", always `count` pieces (missing ones empty,
// the last one takes the rest); `present`, when given, learns how many the input had.
std::vector<std::string> pieces(const uint8_t* data, size_t size, size_t count, size_t* present = nullptr);

// An UpgradeImage that passes the CRC check and the factory camera's gate: a kernel and a root
// filesystem of one page each, firmware 1.7.0.80.
std::string good_image();

// The seed key's public half (fuzz/keys/seed.pem), as a camera keeps it in its key folder, and
// its point. make_seeds.sh signed the seed images with it and threw its private half away.
std::string_view seed_key_pem();
const uint8_t (&seed_key_point())[EC_POINT_SIZE];
// An UpgradeImage signed by the seed key: kernel and root filesystem, security counter 0.
std::string_view signed_seed_image();
// Whether the header carries a valid signature by the seed key, judged with BearSSL directly and
// none of the product's code: only headers that make_seeds.sh signed do.
bool signed_by_seed_key(const ImageHeader& header);
Digest sha256(std::string_view bytes);
// The camera's folder of public keys.
constexpr const char* key_folder = "etc/update/keys";

// The compatibility gate on an image: its code, and its message (empty on success). Fails when
// the gate writes its message buffer on success, or refuses without a terminated message.
int gate_checked(const char* image_path, std::string& message);

// A factory-fresh simulated camera in a folder of its own (on /dev/shm when there is one), made
// once per process and put back to its factory state for every input. CAMSIM_ROOT names it.
class Camera {
public:
    static Camera& get();

    // The start of an input's run: the simulated platform and the environment store forgotten.
    void reset();
    // Puts an input's file on the camera; planted files do not count as written by the run.
    void plant(const std::string& rel, const std::string& content);
    // Overwrites part of a camera file for an input's run, as plant does.
    void plant_at(const std::string& rel, off_t offset, const std::string& bytes);
    // Plants the environment copy in use (env1's) with the factory's entries as `edit` leaves
    // them, its flag kept and its CRC right.
    void plant_environment(const std::function<void(std::vector<std::string>& entries)>& edit);
    // Takes a file away for an input's run; like planted files, it does not count as written.
    void remove(const std::string& rel);
    // A camera file's contents (empty when missing), valid until the next read of that file.
    const std::string& read(const std::string& rel);
    // A file's contents in the factory state.
    const std::string& factory(const std::string& rel) const;
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    const std::string& root() const { return root_; }
    // The end of an input's run: fails when a flash page was programmed again without an erase
    // or a bad block was written; puts the camera back into its factory state, and fails unless
    // every file (root-relative) that differed from it, was new or was gone is among `allowed`
    // (planted files and the simulator's own sim/ folder aside).
    void finish(const std::set<std::string>& allowed);
    // Fails when the run left a descriptor or a command stream of the camera open.
    void check_closed() const;
    // The device file ("dev/mtdN") of a partition of the factory camera.
    std::string device(const std::string& partition) const;

private:
    Camera();
    void shrink_second_bank();
    std::string root_;
    CameraTemplate factory_;
    std::set<std::string> planted_;
    std::map<std::string, std::string> devices_;
    std::map<std::string, std::string> scratch_;  // read buffers, kept for their storage
};

}  // namespace fuzz

// Replays inputs through a fuzz target without libFuzzer: every file named, and every file in
// every folder named, once each in name order. A broken property aborts, as under libFuzzer.
#include "fuzz/fuzz.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Reads the whole file in 64 KiB chunks into `out`, replacing what it held only once the file has
// opened; it gives false when the open fails or a read error occurs.
bool read_input(const std::string& path, std::vector<uint8_t>& out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    // fread returns 0 both at end of file and on an error, so ferror tells the two apart.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    // Runs before the arguments are read, as under libFuzzer; it gets them by address, so the loop
    // sees argc and argv as it leaves them.
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        struct stat st {};
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "replay: %s: no such input\n", argv[i]);
            return 2;
        }
        if (!S_ISDIR(st.st_mode)) {
            inputs.push_back(argv[i]);
            continue;
        }
        std::vector<std::string> names;
        // Names starting with '.' are skipped, "." and ".." among them. Sorting happens per
        // folder, while named files keep their command-line order.
        if (DIR* dir = opendir(argv[i])) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.')
                    names.push_back(std::string(argv[i]) + "/" + e->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        inputs.insert(inputs.end(), names.begin(), names.end());
    }
    if (inputs.empty()) {
        fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    std::vector<uint8_t> data;
    for (const auto& path : inputs) {
        if (!read_input(path, data)) {
            fprintf(stderr, "replay: %s: cannot read\n", path.c_str());
            return 2;
        }
        fprintf(stderr, "replay: %s\n", path.c_str());
        // The return value goes unused: a broken property aborts inside the call.
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    fflush(stdout);
    fprintf(stderr, "replay: %zu inputs, every property held\n", inputs.size());
    return 0;
}

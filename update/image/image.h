// The UpgradeImage: a 2048-byte ImageHeader describing up to six components, then their data.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <sys/types.h>

static_assert(std::endian::native == std::endian::little, "images are little-endian on flash and in files");

constexpr uint32_t IMAGE_HEADER_SIZE = 2048;
constexpr int COMPONENT_COUNT = 6;

struct ComponentEntry {
    uint32_t offset;  // 0 when the entry carries no data
    uint32_t size;    // padded length; 0 when the entry carries no data
    uint32_t version; // a.b.c.d, a in the top byte
    uint32_t addr;
    uint32_t flag;
    uint32_t date;    // year << 16 | month << 8 | day
    char name[52];
    uint32_t crc32;
};
static_assert(sizeof(ComponentEntry) == 80);

struct ImageHeader {
    ComponentEntry entries[COMPONENT_COUNT];
    uint32_t ai_mask_lo;
    uint32_t ai_mask_hi;
    uint8_t reserved[1560];
};
static_assert(sizeof(ImageHeader) == IMAGE_HEADER_SIZE);

inline bool entry_is_named(const ComponentEntry& e) { return e.name[0] != '\0'; }
inline bool entry_is_present(const ComponentEntry& e) { return e.offset != 0 && e.size != 0; }
// The entry's name, never read past its field: an image may carry a name without terminator.
inline std::string_view entry_name(const ComponentEntry& e) { return {e.name, strnlen(e.name, sizeof e.name)}; }
inline int entry_name_length(const ComponentEntry& e) { return static_cast<int>(entry_name(e).size()); }

// The fixed meaning of header entry i.
struct ComponentSlot {
    std::string_view name;
    uint32_t padding_unit;
    const char* install_path;  // nullptr: the slot goes straight from the image to flash
};

enum SlotIndex : int { SLOT_CMD = 0, SLOT_BLD = 1, SLOT_KER = 2, SLOT_FS = 3, SLOT_TOOL = 4, SLOT_BLD2 = 5 };

constexpr std::array<ComponentSlot, COMPONENT_COUNT> component_slots{{
    {"cmd", 2048, "/dev/shm/update"},
    {"bld", 131072, nullptr},
    {"ker", 2048, nullptr},
    {"fs", 2048, nullptr},
    {"tool", 2048, "/mnt/nand/fyi2/FYI_config.bin"},
    {"bld2", 131072, nullptr},
}};

// AiCapabilityMask bits: bit n allows the device AI type ai_type_codes[n].
constexpr std::array<std::string_view, 6> ai_type_codes{"10", "1C", "1B", "1A", "2A", "2B"};

// A component's SHA-256, as a signed image's manifest carries it.
constexpr size_t SHA256_SIZE = 32;
using Digest = std::array<uint8_t, SHA256_SIZE>;

constexpr uint32_t IMAGE_DATA_PIECE = 1024;  // components are streamed in pieces of this size

// Opens the image for reading, never blocking and never through a symbolic link: anything but a
// regular file counts as missing. While an ImagePin lives, the first open pins the file (device,
// inode, size, change time) and every later open must find that same file unchanged, else
// ESTALE: the image that the gate judged and the CRC check verified is the one unpacked and
// written. The descriptor, or -1 with errno set.
int image_open(const char* path);

// Whether the pinned image's CRCs were checked, so that a check done early is not done again.
bool image_pin_verified();
void image_pin_set_verified();

// Pins the image for its lifetime (see image_open); nested pins share the outermost one.
class ImagePin {
public:
    ImagePin();
    ~ImagePin();
    ImagePin(const ImagePin&) = delete;
    ImagePin& operator=(const ImagePin&) = delete;
};

// Whether a header read from a file of file_size bytes describes an UpgradeImage: every name
// terminated within its field, every present entry inside the file. Anything else (a kernel, a
// truncated download) is refused before its bytes are taken for names or components.
bool image_header_valid(const ImageHeader& header, uint64_t file_size);
// The one message for a file that is no UpgradeImage, with its path.
constexpr const char* IMAGE_NOT_UPGRADE_IMAGE = "Error: \"%s\" is not an UpgradeImage\n";
// A read that ends before the count it asked for sets no error of its own.
constexpr const char* IMAGE_ENDED_EARLY = "read output imager: the file ended early";

// Image reading. Each returns 0 on success and -1 on failure, after its messages.
int image_get_header_info(const char* path, ImageHeader* header);
int image_list_info(const char* path);
int check_img_crc(const char* path);
// Copies size bytes from offset of the open image into out_path, which ends up exactly as long as
// what was copied; an image that ends early gives a shorter file and 0. Whatever is planted at
// out_path (a link, another user's file) is replaced, never written through. Leaves the image
// positioned after the last byte read.
int image_extract_data(int image_fd, const char* out_path, uint32_t offset, uint32_t size);
// Installs the component e of the open image as out_path so that the old file stays whole until
// the new one is complete: written to out_path.new in the same folder, its CRC-32 compared with
// e's (and its SHA-256 with digest, when given), flushed, then renamed over out_path (which is
// replaced, never written through). A full file system, a bad copy or a power cut leaves the
// old file as it was. 0, or -1, UPFW_HASH_MISMATCH or UPFW_HASH_FAILED after its report (errno
// set). The file is created with mode (less the process's mask); report: its bytes count as
// progress done.
int image_extract_checked(int image_fd, const char* out_path, const ComponentEntry& e, const Digest* digest,
                          mode_t mode = 0666, bool report = false);
int image_analysis(const char* path);

// The EnvStore's copy in use, as the variable operations see it.
#pragma once

#include <cstdint>

// The data area of the copy in use (env_data_size bytes), or nullptr when no copy is in use:
// the store was never opened, its opening failed, or it was released.
char* env_store_data();
// Stores the CRC of the data area into the copy in use.
void env_store_set_crc(uint32_t crc);
// Whether both copies on flash hold the data area in use, as far as this run knows: read so at
// the opening, or written so by the last save, with no definition since.
bool env_store_in_sync();
// A definition changed the data area in use: it differs from flash until the next save.
void env_store_changed();

// romforge_inspect_json: the inspection document of a flash as it is held in memory. The flat
// image is laid out from the partition buffers (as flash_simple_save writes them, or the one
// partition of a standalone image) and viewed as the inspect command views a file.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/last_error.h"
#include "flash/fs_op.h"
#include "inspect/inspect.h"
#include "romforge/romforge.h"

using namespace romforge;

extern "C" {

int romforge_inspect_json(flash* entry, int files, char** json) {
    return api_guard("romforge_inspect_json", -1, [&]() -> int {
        if (!entry || !json) {
            error_set(ERR_ARGUMENT, "no image or no result pointer given");
            return -1;
        }
        *json = nullptr;
        std::vector<uint8_t> bytes;
        int n = flash_partition_count(entry);
        if (entry->standalone && n == 1) {
            const partition_data* p = flash_partition_at(entry, 0);
            uint32_t used = std::min(p->info->used_size, p->buf_size);
            if (p->buf) bytes.assign(p->buf, p->buf + used);
        } else {
            bytes.assign(entry->flash_size, 0xFF);
            for (int i = 0; i < n; ++i) {
                const partition_data* p = flash_partition_at(entry, i);
                if (!p->buf || !p->info || p->info->start_addr >= bytes.size()) continue;
                size_t len =
                    std::min<size_t>({p->info->total_size, p->buf_size, bytes.size() - p->info->start_addr});
                std::memcpy(bytes.data() + p->info->start_addr, p->buf, len);
            }
        }
        inspect::image_view v = inspect::view_image(bytes.data(), bytes.size(), true, files != 0);
        std::string doc = inspect::inspect_json(v, files != 0);
        char* out = static_cast<char*>(std::malloc(doc.size() + 1));
        if (!out) {
            error_set(ERR_NO_MEMORY, "out of memory");
            return -1;
        }
        std::memcpy(out, doc.c_str(), doc.size() + 1);
        *json = out;
        return 0;
    });
}

}  // extern "C"

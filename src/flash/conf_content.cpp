#include "flash/conf_content.h"

#include "archive/archive_build.h"
#include "common/message.h"
#include "common/util.h"
#include "flash/fs_layer.h"

namespace romforge {

int conf_build_content(const std::string& path, const char* partition, int fs_type, uint32_t size,
                       std::vector<uint8_t>& out) {
    bool dir = is_directory(path);
    const fs_ops* ops = fs_ops_for(fs_type);
    // Only a filesystem partition reads an archive as a tree; any other keeps its bytes.
    bool archive = !dir && ops && is_archive_file(path);
    if (!dir && !archive) return 0;
    const char* what = dir ? "directory" : "archive";
    if (!ops || !ops->build) {
        const std::string words = fs_words_text();
        msg_error("error: partition %s: content %s is a %s, but only a %s partition is built from one\n",
                  partition, path.c_str(), what, words.c_str());
        return -1;
    }
    fs_build_source src;
    src.path = path;
    src.archive = archive;
    src.partition = partition;
    src.size = size;
    if (!ops->build(src, out)) {
        msg_error("error: partition %s: no filesystem could be built from the %s %s\n", partition, what,
                  path.c_str());
        return -1;
    }
    return 1;
}

}  // namespace romforge

// The filesystem registry (fs_layer.h): the table of handlers, the table of type codes and
// their configuration words, and the attach / serialise / release hooks of the flash core.
#include "flash/fs_layer.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/message.h"
#include "flash/flash_internal.h"

namespace romforge {

extern const fs_ops cramfs_fs_ops;
extern const fs_ops squashfs_fs_ops;
extern const fs_ops squashfs3_fs_ops;
extern const fs_ops minifs_fs_ops;

namespace {

// The handlers, in rebuild order. A new format is one row here.
const fs_ops* const fs_table[] = {&cramfs_fs_ops, &squashfs_fs_ops, &squashfs3_fs_ops, &minifs_fs_ops};

// Every code of the table's file system column and its configuration words (compared
// case-insensitively); the first word of a code is its name. Codes with a handler take their
// word from it; the others are partitions of raw bytes whatever they are called.
struct type_word {
    const char* word;
    int code;
};
constexpr type_word raw_type_words[] = {
    {"RAW", 0}, {"ROMFS", 1}, {"JFFS2", 3}, {"YAFFS2", 4}, {"YAFFS", 4}, {"RAMFS", 5}, {"HIDE", 126},
};
// The listing has never named this code; every other code shows its configuration word.
constexpr int unnamed_in_listing = 5;

// The dispatch tests' stand-in rows (fs_override_rows); empty in every real run.
std::span<const fs_ops* const> stand_in_rows;

}  // namespace

std::span<const fs_ops* const> fs_rows() {
    return stand_in_rows.empty() ? std::span<const fs_ops* const>(fs_table) : stand_in_rows;
}

void fs_override_rows(std::span<const fs_ops* const> rows) { stand_in_rows = rows; }

const fs_ops* fs_ops_for(int file_system_type) {
    for (const fs_ops* ops : fs_rows())
        if (ops->type == file_system_type) return ops;
    return nullptr;
}

const fs_ops* fs_handler_for_bytes(int file_system_type, const uint8_t* data, size_t used) {
    const fs_ops* first = nullptr;
    int rows = 0;
    for (const fs_ops* ops : fs_rows()) {
        if (ops->type != file_system_type) continue;
        if (!first) first = ops;
        ++rows;
    }
    // Only a code shared by several formats needs a look at the bytes.
    if (rows > 1 && data && used)
        for (const fs_ops* ops : fs_rows())
            if (ops->type == file_system_type && ops->probe && ops->probe(data, used)) return ops;
    return first;
}

const fs_ops* flash_partition_fs(const partition_data* p) {
    if (!p || !p->info) return nullptr;
    uint32_t used = p->buf ? (p->info->used_size <= p->buf_size ? p->info->used_size : p->buf_size) : 0;
    return fs_handler_for_bytes(p->info->file_system_type, p->buf, used);
}

const fs_ops* fs_probe_image(const uint8_t* data, size_t size, uint64_t* length) {
    if (!data) return nullptr;
    for (const fs_ops* ops : fs_rows())
        if (ops->probe)
            if (uint64_t n = ops->probe(data, size)) {
                if (length) *length = n;
                return ops;
            }
    return nullptr;
}

int fs_type_of_word(const std::string& word) {
    for (const fs_ops* ops : fs_rows())
        if (strcasecmp(word.c_str(), ops->word) == 0) return ops->type;
    for (const type_word& w : raw_type_words)
        if (strcasecmp(word.c_str(), w.word) == 0) return w.code;
    return -1;
}

const char* fs_type_word(int code) {
    if (const fs_ops* ops = fs_ops_for(code)) return ops->word;
    for (const type_word& w : raw_type_words)
        if (w.code == code) return w.word;
    return nullptr;
}

const char* get_fstype(int code) {
    const char* word = code == unnamed_in_listing ? nullptr : fs_type_word(code);
    return word ? word : "UNKNOWN";
}

std::string fs_words_text(bool lower) {
    std::vector<std::string> words;
    for (const fs_ops* ops : fs_rows()) {
        std::string w = ops->word;
        if (lower)
            for (char& c : w) c = char(std::tolower(static_cast<unsigned char>(c)));
        bool seen = false;
        for (const std::string& x : words) seen = seen || x == w;
        if (!seen) words.push_back(w);
    }
    std::string text;
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return text;
}

bool fs_type_known(int code) { return fs_type_word(code) != nullptr; }

uint32_t fs_start_align(int code) {
    const fs_ops* ops = fs_ops_for(code);
    return ops && ops->limits.start_align ? ops->limits.start_align : 1;
}

void slot_release_fs(partition_data* p) {
    if (!p->fs) return;
    const fs_ops* ops = flash_partition_fs(p);
    if (ops && ops->release) ops->release(p->fs);
    p->fs = nullptr;
}

namespace {

// Restores the handler in force when the load began, whichever way the load ends.
struct throwing_fatal {
    fatal_handler previous = set_fatal_handler(fatal_throw_handler);
    ~throwing_fatal() { set_fatal_handler(previous); }
};

// Passes every message on to the sink in force and remembers whether an error line naming the
// partition ("APP: ...") went by, so a loader that named its own failure is not named a second
// time; the readers' own lines ("squashfs error: ...") do not say which partition failed. With
// `drop_info`, informational lines go nowhere.
struct error_tap {
    msg_sink previous = nullptr;
    void* previous_ctx = nullptr;
    std::string prefix;
    std::atomic<bool> saw_error{false};
    bool drop_info = false;
    static void sink(void* ctx, msg_level level, const char* text) {
        auto* t = static_cast<error_tap*>(ctx);
        if (level == msg_level::error && std::strncmp(text, t->prefix.c_str(), t->prefix.size()) == 0)
            t->saw_error = true;
        if (level == msg_level::info && t->drop_info) return;
        if (t->previous)
            t->previous(t->previous_ctx, level, text);
        else
            process_msg_sink(nullptr, level, text);
    }
    explicit error_tap(const char* name) : prefix(std::string(name) + ": ") {
        previous = set_msg_sink(&error_tap::sink, this, &previous_ctx);
    }
    ~error_tap() { set_msg_sink(previous, previous_ctx); }
    error_tap(const error_tap&) = delete;
    error_tap& operator=(const error_tap&) = delete;
};

bool holds_content(const partition_data* p, uint32_t used) {
    for (uint32_t i = 0; i < used; ++i)
        if (p->buf[i] != 0xFF) return true;
    return false;
}

}  // namespace

void fs_attach(partition_data* p, bool from_conf) {
    const fs_ops* ops = flash_partition_fs(p);
    if (!ops || !ops->load || !p->buf) return;
    if (from_conf && !ops->attach_on_conf) return;
    slot_release_fs(p);
    p->fs_damaged = 0;
    // The loaders see the whole buffer; used_size never exceeds it.
    uint32_t used = p->info->used_size <= p->buf_size ? p->info->used_size : p->buf_size;
    uint32_t total = p->info->total_size <= p->buf_size ? p->info->total_size : p->buf_size;
    // A device mounted in place may write to its buffer while it scans (retiring blocks,
    // dropping orphans); a damaged partition must keep exactly the bytes it was loaded with.
    std::vector<uint8_t> loaded;
    if (!ops->attach_on_conf && !ops->load_keeps_damaged) loaded.assign(p->buf, p->buf + total);
    // A filesystem that cannot be read is a fact about this partition, not the end of the
    // session: its failure comes back here instead of ending the process.
    std::string problem;
    bool reported = false;
    {
        error_tap tap(p->info->name);
        try {
            throwing_fatal guard;
            p->fs = ops->load(p->buf, used, total, p->info->name);
        } catch (const FatalExit&) {
            p->fs = nullptr;
        } catch (const std::bad_alloc&) {
            p->fs = nullptr;
            problem = "out of memory";
        }
        reported = tap.saw_error && !p->fs;
    }
    if (p->fs) {
        if (ops->problem && ops->problem(p->fs)) problem = ops->problem(p->fs);
    } else if (used > 0 && holds_content(p, used)) {
        if (problem.empty()) problem = ops->load_error;
    }
    if (problem.empty()) return;
    p->fs_damaged = 1;
    // A device that changed its bytes while mounting cannot stay over the restored ones; one
    // that did not stays, for reading.
    if (!loaded.empty() && std::memcmp(p->buf, loaded.data(), loaded.size()) != 0) {
        slot_release_fs(p);
        std::memcpy(p->buf, loaded.data(), loaded.size());
    }
    if (!from_conf && !reported)
        msg_error("error: partition %s is damaged (%s): kept as loaded, changes refused\n", p->info->name,
                  problem.c_str());
}

bool fs_serialise(partition_data* p, std::vector<uint8_t>& img) {
    const fs_ops* ops = flash_partition_fs(p);
    if (!ops || !ops->serialise || !p->fs) return false;
    bool made = false;
    try {
        throwing_fatal guard;
        made = ops->serialise(p->fs, img);
    } catch (const FatalExit&) {
        made = false;
    } catch (const std::bad_alloc&) {
        msg_error("error: out of memory\n");
        made = false;
    }
    if (!made) msg_error("error: partition %s cannot be rebuilt, nothing saved\n", p->info->name);
    return made;
}

void fs_reattach_quietly(partition_data* p) {
    error_tap quiet(p->info->name);
    quiet.drop_info = true;
    int changed = p->fs_changed;
    fs_attach(p, false);
    p->fs_changed = changed;
}

void fs_attach_all(flash* entry, bool from_conf) {
    for (int i = 0; i < entry->count && i < FLASH_MAX_PARTITIONS; ++i) {
        fs_attach(&entry->list[i], from_conf);
        // A flash built from a configuration rebuilds its filesystems at save (unless told to
        // keep them): the content files are inputs, not images to preserve.
        if (from_conf) entry->list[i].fs_changed = 1;
    }
}

}  // namespace romforge

// The library on several threads at once, one object per thread: each thread builds, loads,
// lists, reads, edits and saves images of its own, with settings of its own (table version,
// squashfs compressor and block size), in a directory of its own. Nothing one thread does may
// show in another's results, and nothing may crash, hang or race (this suite also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/fatal.h"
#include "common/message.h"
#include "flash/flash.h"
#include "romforge/romforge.h"
#include "support/test_util.h"

namespace romforge::test {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 3;

// What each thread asks for; every row differs from the others in every setting.
struct ThreadSettings {
    int table_version;
    const char* compressor;
    uint16_t compressor_id;  // the superblock's compression field for it
    uint32_t block_size;
};
constexpr ThreadSettings kSettings[kThreads] = {
    {1, "xz", 4, 131072},
    {2, "gzip", 1, 65536},
    {1, "zstd", 6, 32768},
    {2, "lz4", 5, 16384},
};

// Every partition holding a filesystem, with where its content comes from.
constexpr const char* kFsPartitions[] = {"ROOT", "APP", "OLD", "DATA"};

// Failures of one thread, checked on the main thread once every thread has ended.
struct Report {
    std::vector<std::string> failures;
    void fail(const std::string& what) { failures.push_back(what); }
    bool check(bool ok, const std::string& what) {
        if (!ok) fail(what + (romforge_last_error()[0] ? std::string(": ") + romforge_last_error() : ""));
        return ok;
    }
};

int collect_name(void* ctx, const char* name, const romforge_entry_stat*) {
    static_cast<std::set<std::string>*>(ctx)->insert(name);
    return 0;
}

std::string read_file(flash* f, const std::string& full) {
    uint8_t* data = nullptr;
    size_t size = 0;
    if (romforge_read_file(f, full.c_str(), &data, &size) != 0) return "<unreadable>";
    std::string s(reinterpret_cast<const char*>(data), size);
    romforge_free(data);
    return s;
}

std::set<std::string> list(flash* f, const std::string& dir) {
    std::set<std::string> names;
    if (romforge_readdir(f, dir.c_str(), collect_name, &names) != 0) names.insert("<unlistable>");
    return names;
}

// The squashfs superblock of a partition: compression and block size as stored.
bool squashfs_settings(flash* f, const char* part, uint16_t& comp, uint32_t& block) {
    partition_data* p = flash_get_partition(f, part);
    if (!p || !p->buf || p->info->used_size < 96) return false;
    comp = get_le16(p->buf + 20);
    block = get_le32(p->buf + 12);
    return true;
}

// One thread's whole job. Names and contents carry the thread's number, so a file, a table or a
// message of another thread is seen as such.
void thread_job(int t, Report& r) {
    const ThreadSettings& s = kSettings[t];
    TempDir d;
    const std::string tag = "T" + std::to_string(t);
    make_dirs(d / "src/etc");
    write_text(d / "src/etc/own.txt", "thread " + tag + "\n");
    write_bytes(d / "src/zblob.bin", pseudo_random(40000 + size_t(t) * 1000, uint32_t(t + 1)));
    write_bytes(d / "kernel.bin", pseudo_random(3000, uint32_t(100 + t)));

    // Images through the builder, with this thread's squashfs settings.
    romforge_build_options o4{};
    o4.compressor = s.compressor;
    o4.block_size = s.block_size;
    romforge_build_options o3{};
    o3.squashfs_version = 3;
    romforge_build_options om{};
    om.size = 0x100000;
    if (!r.check(romforge_build("SQUASHFS", (d / "src").c_str(), (d / "app.img").c_str(), &o4) == 0,
                 "build APP") ||
        !r.check(romforge_build("SQUASHFS", (d / "src").c_str(), (d / "old.img").c_str(), &o3) == 0,
                 "build OLD") ||
        !r.check(romforge_build("MINIFS", (d / "src").c_str(), (d / "data.img").c_str(), &om) == 0,
                 "build DATA") ||
        !r.check(romforge_build("CRAMFS", (d / "src").c_str(), (d / "root.img").c_str(), nullptr) == 0,
                 "build ROOT"))
        return;

    // A configuration with this thread's table version (a version 2 table has a reserved
    // column); the cramfs partition is built from the directory while the configuration loads.
    const bool v2 = s.table_version == 2;
    std::string conf = v2 ? "table_version 2\n" : "";
    conf += "flash_size 0x2a0000\ncrc32 true\n";
    const std::string rsv = v2 ? " 0x100" : "";
    conf += "TABLE tbl-" + tag + ".bin false RAW ro 0 0 0 0x10000" + rsv + "\n";
    conf += "KERNEL kernel.bin true RAW ro 0 0 auto 0x10000" + rsv + "\n";
    conf += "ROOT src true CRAMFS ro 0 0 auto 0x80000\n";
    conf += "APP app.img true SQUASHFS ro 0 0 auto 0x80000\n";
    conf += "OLD old.img true SQUASHFS ro 0 0 auto 0x80000\n";
    conf += "DATA data.img false MINIFS rw 0 0 auto 0x100000\n";
    write_text(d / "flash.conf", conf);

    flash* f = flash_load_conf((d / "flash.conf").c_str());
    if (!r.check(f != nullptr, "load flash.conf")) return;
    r.check((f->table_version == 2) == v2, "table version of the configuration");
    r.check(flash_save(f, (d / "image.bin").c_str(), 0) == 0, "first save");
    flash_free(f);
    r.check(exists(d / ("tbl-" + tag + ".bin")), "table file of the configuration beside it");

    std::vector<std::string> added;
    for (int round = 0; round < kRounds; ++round) {
        const std::string rt = tag + " round " + std::to_string(round);
        f = flash_load_bin((d / "image.bin").c_str());
        if (!r.check(f != nullptr, rt + ": load image")) return;
        r.check(f->table_version == s.table_version, rt + ": table version of the image");
        r.check(f->flash_table.magic == (v2 ? 0xdd1c2bfau : 0xaabcdefau), rt + ": table magic");
        r.check(flash_get_partition(f, "KERNEL")->info->reserved_size == (v2 ? 0x100u : 0u),
                rt + ": reserved size");
        partition_data* k = flash_get_partition(f, "KERNEL");
        r.check(k->buf &&
                    std::vector<uint8_t>(k->buf, k->buf + k->info->used_size) == read_bytes(d / "kernel.bin"),
                rt + ": raw partition");
        uint16_t comp = 0;
        uint32_t block = 0;
        r.check(squashfs_settings(f, "APP", comp, block) && comp == s.compressor_id && block == s.block_size,
                rt + ": APP keeps compressor " + s.compressor + " and its block size (found " +
                    std::to_string(comp) + ", " + std::to_string(block) + ")");
        for (const char* part : kFsPartitions) {
            const std::string p = part;
            std::set<std::string> root = list(f, p + "/");
            r.check(root.count("etc") && root.count("zblob.bin"), rt + ": " + p + " lists its root");
            for (const std::string& a : added)
                r.check(root.count(a) == 1, rt + ": " + p + " kept " + a + " from an earlier round");
            r.check(read_file(f, p + "/etc/own.txt") == "thread " + tag + "\n",
                    rt + ": " + p + " reads its file");
            r.check(read_file(f, p + "/zblob.bin").size() == 40000 + size_t(t) * 1000,
                    rt + ": " + p + " blob");
            // A failure's reason is this thread's own.
            uint8_t* none = nullptr;
            size_t none_size = 0;
            r.check(romforge_read_file(f, (p + "/missing-" + tag).c_str(), &none, &none_size) != 0 &&
                        std::strstr(romforge_last_error(), ("missing-" + tag).c_str()) != nullptr,
                    rt + ": " + p + " reports its own failure");
        }
        const std::string name = "added-" + std::to_string(round) + ".txt";
        write_text(d / name, rt + "\n");
        for (const char* part : kFsPartitions)
            r.check(flash_add(f, (std::string(part) + "/" + name).c_str(), (d / name).c_str()) == 0,
                    rt + ": add to " + part);
        added.push_back(name);
        r.check(romforge_set_basedir(f, d.path().c_str()) == 0, rt + ": base directory");
        r.check(flash_save(f, (d / "image.bin").c_str(), 0) == 0, rt + ": save");
        flash_free(f);
        r.check(read_bytes(d / "table.bin").size() == (v2 ? 1024u : 512u), rt + ": table file of the save");

        // The standalone images, opened, edited and saved as they are.
        for (const char* img : {"app.img", "old.img", "data.img", "root.img"}) {
            flash* b = flash_load_bin((d / img).c_str());
            if (!r.check(b != nullptr, rt + ": open " + img)) continue;
            const std::string part = flash_partition_at(b, 0)->info->name;
            r.check(read_file(b, part + "/etc/own.txt") == "thread " + tag + "\n",
                    rt + ": " + img + " reads");
            r.check(flash_add(b, (part + "/" + name).c_str(), (d / name).c_str()) == 0,
                    rt + ": add to " + img);
            r.check(flash_save(b, (d / img).c_str(), 0) == 0, rt + ": save " + img);
            flash_free(b);
        }
        comp = 0;
        block = 0;
        flash* b = flash_load_bin((d / "app.img").c_str());
        r.check(b && squashfs_settings(b, "SQUASHFS", comp, block) && comp == s.compressor_id &&
                    block == s.block_size,
                rt + ": app.img keeps compressor " + s.compressor);
        if (b) r.check(list(b, "SQUASHFS/").count(name) == 1, rt + ": app.img holds " + name);
        flash_free(b);
    }
}

void drop(void*, int, const char*) {}

TEST(Threads, DistinctImagesOnDistinctThreadsDoNotMeet) {
    romforge_set_message_handler(drop, nullptr);
    std::vector<Report> reports(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) pool.emplace_back(thread_job, t, std::ref(reports[size_t(t)]));
    for (auto& th : pool) th.join();
    romforge_set_message_handler(nullptr, nullptr);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        for (const std::string& f : reports[size_t(t)].failures) ADD_FAILURE() << f;
    }
}

// A thread's own sink hears that thread's lines and no other's, while other threads print too;
// the process-wide handler hears none of them.
TEST(Threads, EachThreadHearsItsOwnLines) {
    std::atomic<int> heard_by_process{0};
    romforge_set_message_handler([](void* ctx, int, const char*) { ++*static_cast<std::atomic<int>*>(ctx); },
                                 &heard_by_process);
    std::vector<std::string> heard(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([t, &heard] {
            TempDir d;
            std::string& mine = heard[size_t(t)];
            void* old_ctx = nullptr;
            msg_sink old = set_msg_sink(
                [](void* ctx, msg_level, const char* text) { *static_cast<std::string*>(ctx) += text; },
                &mine, &old_ctx);
            const std::string tag = "only-T" + std::to_string(t);
            make_dirs(d / tag);
            write_text(d / (tag + "/f"), tag);
            for (int round = 0; round < 20; ++round) {
                flash_free(
                    flash_load_bin((d / (tag + ".bin")).c_str()));  // a missing file: a message naming it
                flash_free(flash_load_conf((d / (tag + ".conf")).c_str()));
            }
            set_msg_sink(old, old_ctx);
        });
    for (auto& th : pool) th.join();
    romforge_set_message_handler(nullptr, nullptr);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_NE(heard[size_t(t)].find("only-T" + std::to_string(t)), std::string::npos) << heard[size_t(t)];
        for (int u = 0; u < kThreads; ++u) {
            if (u == t) continue;
            EXPECT_EQ(heard[size_t(t)].find("only-T" + std::to_string(u)), std::string::npos);
        }
    }
    EXPECT_EQ(heard_by_process.load(), 0);
}

}  // namespace
}  // namespace romforge::test

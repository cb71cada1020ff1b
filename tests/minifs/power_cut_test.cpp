// Power cuts: a sequence of edits (create, append, overwrite, rewrite in place, rename, delete,
// enough rewrites to make the collector move live pages) runs on a small device whose driver
// records every page program and block erase. The medium a cut would leave is then rebuilt for
// every page program k of the sequence, with that program not done (the page as it was), half
// done (half of the bits it clears cleared, as a program stopped midway leaves them) or done, and
// nothing after it. Each such medium is mounted: the tree must be the one before the
// interrupted edit or the one after it, with no damage reported; a second mount must give the
// same tree. The one cut the format does not survive is named below: there the mount must
// report the damage instead of showing a wrong file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "minifs/minifs_core.h"
#include "minifs_test_util.h"

namespace romforge::test {
namespace {

// One driver call as the medium saw it.
struct Op {
    bool erase = false;
    int where = 0;  // page, or block for an erase
    bool has_data = false, has_tags = false;
    uint8_t data[MINIFS_DATA_BYTES];
    minifs_PageTags tags;
};

std::vector<Op>* g_log = nullptr;
minifs_WritePage g_write = nullptr;
minifs_EraseBlock g_erase = nullptr;

int logged_write(minifs_device* dev, int page, const uint8_t* data, const minifs_PageTags* tags) {
    Op op;
    op.where = page;
    op.has_data = data != nullptr;
    op.has_tags = tags != nullptr;
    if (data) std::memcpy(op.data, data, MINIFS_DATA_BYTES);
    if (tags) op.tags = *tags;
    g_log->push_back(op);
    return g_write(dev, page, data, tags);
}

int logged_erase(minifs_device* dev, int block) {
    Op op;
    op.erase = true;
    op.where = block;
    g_log->push_back(op);
    return g_erase(dev, block);
}

int logged_init(minifs_device* dev) {
    if (!ramdisk_Init(dev)) return 0;
    g_write = dev->writePage;
    g_erase = dev->eraseBlock;
    dev->writePage = logged_write;
    dev->eraseBlock = logged_erase;
    return 1;
}

enum class Cut { not_done, half_done, done };
const char* cut_name(Cut c) {
    return c == Cut::not_done ? "not done" : c == Cut::half_done ? "half done" : "done";
}

// Applies one recorded call to a copy of the medium, as the RAM disk does it; a cut program is
// applied as `cut` says.
void apply_op(std::vector<uint8_t>& mem, const Op& op, Cut cut = Cut::done) {
    if (op.erase) {
        size_t at = size_t(op.where - 1) * MINIFS_BLOCK_BYTES;
        std::memset(mem.data() + at, 0xFF, MINIFS_BLOCK_BYTES);
        return;
    }
    uint8_t* p = mem.data() + size_t(op.where - 1) * MINIFS_PAGE_BYTES;
    uint8_t want[MINIFS_PAGE_BYTES];
    std::memcpy(want, p, MINIFS_PAGE_BYTES);
    if (op.has_data) std::memcpy(want, op.data, MINIFS_DATA_BYTES);
    if (op.has_tags) minifs_encode_tags(op.tags, want + MINIFS_DATA_BYTES);
    if (cut == Cut::done) {
        std::memcpy(p, want, MINIFS_PAGE_BYTES);
    } else if (cut == Cut::half_done) {
        // A program only clears bits; stopped halfway, the first half of the bits it clears are.
        int to_clear = 0;
        for (int i = 0; i < MINIFS_PAGE_BYTES; ++i) to_clear += __builtin_popcount(p[i] & ~want[i] & 0xFF);
        int left = (to_clear + 1) / 2;
        for (int i = 0; i < MINIFS_PAGE_BYTES && left > 0; ++i)
            for (int bit = 0; bit < 8 && left > 0; ++bit)
                if ((p[i] >> bit & 1) && !(want[i] >> bit & 1)) {
                    p[i] = uint8_t(p[i] & ~(1u << bit));
                    --left;
                }
    }
}

// The tree as a reader sees it: path -> "d", "l:<target>" or "f:<bytes>" ("unreadable" when the
// content cannot be loaded).
using Tree = std::map<std::string, std::string>;

Tree tree_of(minifs_device* dev) {
    Tree out;
    std::vector<std::pair<minifs_Object*, std::string>> todo{{dev->root, ""}};
    while (!todo.empty()) {
        auto [obj, path] = todo.back();
        todo.pop_back();
        list_head* head = &obj->variant.dirVariant.children;
        for (list_head* l = head->next; l != head; l = l->next) {
            minifs_Object* c = minifs_sibling_object(l);
            std::string p = path + "/" + c->Header.name;
            if (minifs_is_dir(c)) {
                out[p] = "d";
                todo.emplace_back(c, p);
            } else if (c->Header.type == MINIFS_OBJECT_TYPE_SYMLINK) {
                out[p] = std::string("l:") + c->Header.alias.c_str();
            } else {
                bool ok = true;
                std::vector<uint8_t> bytes = get_file(dev, p, &ok);
                out[p] = ok ? "f:" + std::string(bytes.begin(), bytes.end()) : "unreadable";
            }
        }
    }
    return out;
}

std::string describe(const Tree& t) {
    std::string s;
    for (const auto& [p, v] : t)
        s += p +
             (v == "d"      ? "/"
              : v[0] == 'f' ? " (" + std::to_string(v.size() - 2) + " bytes)"
                            : " " + v) +
             "\n";
    return s.empty() ? "(empty)\n" : s;
}

// Writes `data` at `offset` of an existing file (creating it when `create`), then closes it.
bool write_at(minifs_device* dev, const std::string& path, const std::vector<uint8_t>& data, uint32_t offset,
              bool create) {
    minifs_Handle* h = minifs_open(dev, path.c_str(), create ? 0x102 : 0x2, 0664);
    if (!h) return false;
    int n = data.empty() ? 0 : minifs_write(h, data.data(), uint32_t(data.size()), offset);
    minifs_close(h);
    return n == int(data.size());
}

bool create_empty(minifs_device* dev, const std::string& path) {
    minifs_Handle* h = minifs_open(dev, path.c_str(), 0x102, 0664);
    return h && minifs_close(h) == 0;
}

// The two windows in which the format cannot survive a cut. The mount must then report the
// damage, and no file may show bytes it never held:
//   rewrite:  a file whose stored stream is being written again carries an in-progress header
//             from before its first data page to its final header; a mount drops such a file
//             as a whole ("object N has no header").
//   deletion: a file's data pages are marked deleted before its header; a cut between leaves
//             the header with part of the data, and the file cannot be read ("content of ...
//             cannot be read whole").
enum class Window { none, rewrite, deletion };

// One edit. `middle`, when set, is a third tree the edit passes through on the medium (the
// format does the edit in two steps, each whole).
struct Step {
    std::string what;
    std::function<bool(minifs_device*)> run;
    std::function<Tree(const Tree& before)> middle;
    Window window = Window::none;
};

Tree without(Tree t, const std::string& path) {
    t.erase(path);
    return t;
}

TEST(MinifsPowerCut, EveryProgramCutLeavesTheTreeBeforeOrAfterItsEdit) {
    const size_t size = 3 * size_t(MINIFS_BLOCK_BYTES);
    const std::vector<uint8_t> a1 = pseudo_random(1800, 11), a2 = pseudo_random(700, 12),
                               a3 = pseudo_random(2600, 13), c1 = pseudo_random(900, 14),
                               patch = pseudo_random(300, 15);
    std::vector<Step> steps = {
        {"mkdir /d", [](minifs_device* d) { return minifs_mkdir(d, "/d", 0755) == 0; }, nullptr},
        {"create /a", [](minifs_device* d) { return create_empty(d, "/a"); }, nullptr},
        {"write /a", [&](minifs_device* d) { return write_at(d, "/a", a1, 0, false); }, nullptr,
         Window::rewrite},
        {"create /d/c", [](minifs_device* d) { return create_empty(d, "/d/c"); }, nullptr},
        {"write /d/c", [&](minifs_device* d) { return write_at(d, "/d/c", c1, 0, false); }, nullptr,
         Window::rewrite},
        {"symlink /l", [](minifs_device* d) { return minifs_symlink(d, "/d/c", "/l") == 0; }, nullptr},
        {"append to /a", [&](minifs_device* d) { return write_at(d, "/a", a2, uint32_t(a1.size()), false); },
         nullptr, Window::rewrite},
        // Opening with create replaces a file by deleting it, then creating the new one.
        {"replace /a by an empty file", [](minifs_device* d) { return create_empty(d, "/a"); },
         [](const Tree& t) { return without(t, "/a"); }, Window::deletion},
        {"write /a again", [&](minifs_device* d) { return write_at(d, "/a", a3, 0, false); }, nullptr,
         Window::rewrite},
        {"rewrite part of /d/c", [&](minifs_device* d) { return write_at(d, "/d/c", patch, 100, false); },
         nullptr, Window::rewrite},
        {"rename /a to /d/a", [](minifs_device* d) { return minifs_rename(d, "/a", "/d/a") == 0; }, nullptr},
        {"delete /d/c", [](minifs_device* d) { return minifs_rmfile(d, "/d/c") == 1; }, nullptr,
         Window::deletion},
        {"create /b", [](minifs_device* d) { return create_empty(d, "/b"); }, nullptr},
    };
    // Rewrites until the collector has moved live pages more than once.
    for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> b = pseudo_random(2500 + 97 * size_t(i), 20 + uint32_t(i));
        steps.push_back({"rewrite /b #" + std::to_string(i),
                         [b](minifs_device* d) { return write_at(d, "/b", b, 0, false); }, nullptr,
                         Window::rewrite});
    }

    // The sequence runs once on the recording driver; each step's calls and trees are kept.
    std::vector<uint8_t> mem(size, 0xFF);
    std::vector<Op> log;
    g_log = &log;
    minifs_device* dev = minifs_mount("", "/", mem.data(), mem.size(), logged_init);
    ASSERT_NE(dev, nullptr);
    const std::vector<uint8_t> start = mem;
    std::vector<size_t> first_op;  // index in log where each step starts
    std::vector<Tree> trees{tree_of(dev)};
    int erases_by_collector = 0;
    for (const Step& s : steps) {
        first_op.push_back(log.size());
        ASSERT_TRUE(s.run(dev)) << s.what;
        trees.push_back(tree_of(dev));
    }
    for (const Op& op : log) erases_by_collector += op.erase;
    minifs_umount(dev);
    g_log = nullptr;
    ASSERT_GT(erases_by_collector, 2) << "the sequence never made the collector erase a block";

    int cuts = 0, survived = 0, reported = 0, dropped_files = 0, unreadable_files = 0;
    std::vector<uint8_t> medium = start;
    size_t applied = 0;
    for (size_t s = 0; s < steps.size(); ++s) {
        size_t end = s + 1 < steps.size() ? first_op[s + 1] : log.size();
        for (size_t k = first_op[s]; k < end; ++k) {
            if (log[k].erase) continue;
            // The medium just before call k: every call up to it done.
            while (applied < k) apply_op(medium, log[applied++]);
            for (Cut cut : {Cut::not_done, Cut::half_done, Cut::done}) {
                SCOPED_TRACE("step \"" + steps[s].what + "\", program " +
                             std::to_string(k - first_op[s] + 1) + " (page " + std::to_string(log[k].where) +
                             ") " + cut_name(cut));
                std::vector<uint8_t> m = medium;
                apply_op(m, log[k], cut);
                ++cuts;
                std::string damage;
                Tree got, again;
                bool mounted = false;
                std::string transcript = captured([&] {
                    minifs_device* d = minifs_mount("", "/", m.data(), m.size());
                    if (!d) return;
                    damage = minifs_check(d);
                    got = tree_of(d);
                    minifs_umount(d);
                    d = minifs_mount("", "/", m.data(), m.size());
                    if (!d) return;
                    again = tree_of(d);
                    minifs_umount(d);
                    mounted = true;
                });
                ASSERT_TRUE(mounted) << transcript;
                EXPECT_EQ(describe(again), describe(got)) << "a second mount shows another tree";
                EXPECT_TRUE(again == got) << "a second mount shows other content";
                const Tree &before = trees[s], &after = trees[s + 1];
                bool whole =
                    got == before || got == after || (steps[s].middle && got == steps[s].middle(before));
                if (whole && damage.empty()) {
                    ++survived;
                    continue;
                }
                ++reported;
                EXPECT_FALSE(whole) << "damage reported for a cut that left the tree whole: " << damage;
                const bool dropped =
                    damage.rfind("object ", 0) == 0 && damage.find(" has no header") != std::string::npos;
                const bool unreadable = damage.rfind("content of ", 0) == 0;
                if (steps[s].window == Window::rewrite) {
                    EXPECT_TRUE(dropped) << "a cut in a rewrite reported \"" << damage << "\"";
                } else if (steps[s].window == Window::deletion) {
                    EXPECT_TRUE(unreadable) << "a cut in a deletion reported \"" << damage << "\"";
                } else {
                    ADD_FAILURE() << "not the tree before or after the edit, nor a window the format cannot "
                                     "survive (damage \""
                                  << damage << "\"):\n"
                                  << describe(got) << "before:\n"
                                  << describe(before) << "after:\n"
                                  << describe(after) << transcript;
                }
                ++(dropped ? dropped_files : unreadable_files);
                for (const auto& [path, v] : got) {
                    auto b = before.find(path), a = after.find(path);
                    bool known =
                        (b != before.end() && b->second == v) || (a != after.end() && a->second == v);
                    EXPECT_TRUE(known || v == "d" || v == "unreadable")
                        << path << " shows bytes it never held";
                }
            }
        }
    }
    std::printf(
        "%d power cuts over %zu edits: %d left the tree before or after the edit with a clean mount; %d "
        "reported "
        "damage (%d in a rewrite: the file dropped, %d in a deletion: the file unreadable)\n",
        cuts, steps.size(), survived, reported, dropped_files, unreadable_files);
}

}  // namespace
}  // namespace romforge::test

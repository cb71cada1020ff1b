// The recursive extraction of a scan (see scan.h).
//
// Layout under the target directory, for a blob (the input, a decompressed stream, a payload, a
// file of an unpacked tree) and each of its top-level findings at offset O of type T:
//   0xO.T.bin    the finding's bytes (not written again when it is the whole blob)
//   0xO.T/       what it holds: "content" (a stream decompressed) or "payload" (a U-Boot
//                image's) with the findings in them beside it; the unpacked tree (archives,
//                filesystems, a flash image's partitions, a merge container's sub-files); or,
//                for a container that is neither, the findings inside its bytes
//   0xO.T.scan/  for an unpacked tree: per file that holds findings, a directory at the file's
//                path holding them
// Offsets are relative to the blob. Names are made from numbers and our own type words; names
// from the input (archive members, filesystem entries) are written through ConfinedDir, one
// plain component at a time, so nothing leaves the target directory.
//
// Limits: an expansion below `max_depth` levels is skipped ("depth"); a write that would take
// the bytes written past the budget is skipped ("budget"). Both are listed in the summary.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/confined.h"
#include "common/message.h"
#include "inspect/inspect.h"
#include "inspect/scan_recognisers.h"

namespace romforge::inspect {

namespace {

std::string offset_name(uint64_t off, const std::string& kind) {
    char b[64];
    std::snprintf(b, sizeof b, "0x%08llx.%s", static_cast<unsigned long long>(off), kind.c_str());
    return b;
}

bool entry_exists(const ConfinedDir& d, const std::string& name) {
    struct stat st;
    return ::fstatat(d.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A file of a target directory mapped for reading (never through a link).
struct mapped {
    void* p = MAP_FAILED;
    size_t n = 0;
    bool open(const ConfinedDir& d, const std::string& name) {
        int fd = ::openat(d.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st;
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (ok && st.st_size > 0) {
            n = size_t(st.st_size);
            p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
            ok = p != MAP_FAILED;
        }
        ::close(fd);
        return ok;
    }
    const uint8_t* data() const { return p == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(p); }
    ~mapped() {
        if (p != MAP_FAILED) ::munmap(p, n);
    }
};

// A directory made only when something goes into it.
struct lazy_dir {
    lazy_dir(const lazy_dir* p, const ConfinedDir* f, std::string n, std::string r)
        : parent(p), fixed(f), name(std::move(n)), rel(std::move(r)) {}
    const lazy_dir* parent = nullptr;
    const ConfinedDir* fixed = nullptr;
    std::string name, rel;
    mutable ConfinedDir dir;
    mutable bool opened = false;
    const ConfinedDir* get() const {
        if (fixed) return fixed;
        if (opened) return &dir;
        const ConfinedDir* p = parent->get();
        if (!p || !p->open_subdir(name, dir, true)) {
            if (p) msg_error("error: %s: %s\n", p->child_path(name).c_str(), std::strerror(errno));
            return nullptr;
        }
        opened = true;
        return &dir;
    }
};

class extractor {
   public:
    extractor(const extract_limits& lim, extract_summary& sum, bool verbose)
        : lim_(lim), sum_(sum), verbose_(verbose) {}

    // The findings `which` of `rep` (in `data`, offsets taken from `base`) into `dir`.
    void blob(const uint8_t* data, size_t size, uint64_t base, const scan_report& rep,
              const std::vector<size_t>& which, const lazy_dir& dir, int depth, bool is_file) {
        for (size_t i : which) {
            if (stop_) return;
            const finding& f = rep.findings[i];
            std::string name = offset_name(f.offset - base, f.kind);
            std::string rel = dir.rel + name;
            bool whole = is_file && f.offset == base && f.size == size;
            if (!whole)
                carve(dir, name + ".bin", rel + ".bin", f.kind, data + f.offset, size_t(f.size), "carved");
            if (stop_) return;
            std::vector<size_t> kids;
            for (size_t k = i + 1; k < rep.findings.size() && rep.findings[k].offset < f.offset + f.size; ++k)
                if (rep.findings[k].parent == int(i)) kids.push_back(k);
            if (f.expand == scan_expand::none && kids.empty()) continue;
            if (depth >= lim_.max_depth) {
                skip(rel + "/", f.kind, "depth");
                continue;
            }
            lazy_dir sub{&dir, nullptr, name, rel + "/"};
            expand(f, data + f.offset, size_t(f.size), rep, kids, sub, depth + 1);
        }
    }

    // Scans `data` and extracts what it holds.
    void scan_and_extract(const uint8_t* data, size_t size, const lazy_dir& dir, int depth) {
        scan_options o;
        o.deep = lim_.deep;
        o.threads = size < (size_t(4) << 20) ? 1 : lim_.threads;
        scan_report rep = scan_dump(data, size, o);
        std::vector<size_t> top;
        for (size_t i = 0; i < rep.findings.size(); ++i)
            if (rep.findings[i].parent < 0) top.push_back(i);
        blob(data, size, 0, rep, top, dir, depth, true);
    }

    bool stopped() const { return stop_; }

   private:
    void skip(const std::string& rel, const std::string& kind, const std::string& reason) {
        sum_.skipped.push_back({rel, kind, reason});
        if (verbose_) msg_info("skipped %s/%s: %s\n", sum_.dir.c_str(), rel.c_str(), reason.c_str());
    }
    void wrote(const std::string& rel, const std::string& kind, uint64_t n, const char* what) {
        sum_.written.push_back({rel, kind, n, what});
        sum_.bytes += n;
        if (verbose_) msg_info("wrote %s/%s\n", sum_.dir.c_str(), rel.c_str());
    }
    void fail(const std::string& path, const char* why) {
        msg_error("error: %s: %s\n", path.c_str(), why);
        sum_.failed = true;
        stop_ = true;
    }
    uint64_t left() const { return sum_.budget > sum_.bytes ? sum_.budget - sum_.bytes : 0; }

    // One file of ours; an entry already standing at its name ends the extraction.
    bool carve(const lazy_dir& dir, const std::string& name, const std::string& rel, const std::string& kind,
               const uint8_t* p, size_t n, const char* what) {
        if (n > left()) {
            skip(rel, kind, "budget");
            return false;
        }
        const ConfinedDir* d = dir.get();
        if (!d) return fail(sum_.dir + "/" + dir.rel, "cannot be created"), false;
        if (entry_exists(*d, name)) return fail(d->child_path(name), std::strerror(EEXIST)), false;
        if (!d->write_file(name, p, n)) return fail(d->child_path(name), std::strerror(errno)), false;
        wrote(rel, kind, n, what);
        return true;
    }

    void expand(const finding& f, const uint8_t* p, size_t n, const scan_report& rep,
                const std::vector<size_t>& kids, const lazy_dir& sub, int depth) {
        const recogniser& row = recognisers()[size_t(f.row)];
        stream_kind sk;
        switch (f.expand) {
            case scan_expand::stream:
                if (stream_kind_of(f.kind, sk)) decompress(f, sk, p, n, sub, depth);
                return;
            case scan_expand::payload: {
                size_t po = size_t(std::min<uint64_t>(f.payload_offset, n));
                size_t pn = size_t(std::min<uint64_t>(f.payload_size, n - po));
                if (!carve(sub, "payload", sub.rel + "payload", f.kind, p + po, pn, "payload")) return;
                scan_and_extract(p + po, pn, sub, depth);
                return;
            }
            case scan_expand::archive:
            case scan_expand::filesystem:
            case scan_expand::flash:
            case scan_expand::merge:
                unpack(f, row, p, n, sub, depth);
                return;
            case scan_expand::none:
                blob(p - f.offset, size_t(f.offset + n), f.offset, rep, kids, sub, depth, false);
                return;
        }
    }

    void decompress(const finding& f, stream_kind k, const uint8_t* p, size_t n, const lazy_dir& sub,
                    int depth) {
        std::string rel = sub.rel + "content";
        const ConfinedDir* d = sub.get();
        if (!d) return fail(sum_.dir + "/" + sub.rel, "cannot be created");
        if (entry_exists(*d, "content")) return fail(d->child_path("content"), std::strerror(EEXIST));
        ConfinedFile out;
        if (!out.open(*d, "content")) return fail(d->child_path("content"), std::strerror(errno));
        uint64_t room = left();
        bool write_ok = true;
        stream_result r = decoder_.decode(k, p, n, room + 1, false, [&](const uint8_t* b, size_t m) {
            write_ok = out.write(b, m);
            return write_ok;
        });
        if (!write_ok) return fail(d->child_path("content"), std::strerror(errno));
        if (r.out > room) {
            out.abandon();
            return skip(rel, f.kind, "budget");
        }
        if (!out.commit()) return fail(d->child_path("content"), std::strerror(errno));
        wrote(rel, f.kind, r.out, "decompressed");
        mapped m;
        if (r.out && m.open(*d, "content")) scan_and_extract(m.data(), m.n, sub, depth);
    }

    void unpack(const finding& f, const recogniser& row, const uint8_t* p, size_t n, const lazy_dir& sub,
                int depth) {
        const ConfinedDir* d = sub.get();
        if (!d) return fail(sum_.dir + "/" + sub.rel, "cannot be created");
        unpack_result r;
        bool ok = row.unpack ? row.unpack(p, n, *d, left(), r) : unpack_archive(p, n, *d, r);
        if (r.error == "budget") {
            sum_.bytes += r.bytes;  // what was written before the limit was met stays
            return skip(sub.rel, f.kind, "budget");
        }
        if (!ok && r.files == 0 && r.bytes == 0 && !r.error.empty())
            return skip(sub.rel, f.kind, "error: " + r.error);
        sum_.written.push_back({sub.rel, f.kind, r.bytes, "unpacked"});
        sum_.bytes += r.bytes;
        if (verbose_)
            msg_info("unpacked %s/%s (%s)\n", sum_.dir.c_str(), sub.rel.c_str(), human_size(r.bytes).c_str());
        if (r.failures)
            skip(sub.rel, f.kind,
                 "error: " + count_word(uint64_t(r.failures), "entry", "entries") + " not written");
        // Every file of the tree is scanned; findings go to a sibling tree of their own.
        std::string scan_name = sub.name + ".scan";
        lazy_dir scans{sub.parent, nullptr, scan_name, sub.parent->rel + scan_name + "/"};
        walk(*d, scans, depth, 0);
    }

    void walk(const ConfinedDir& d, const lazy_dir& out, int depth, int level) {
        if (level > 64 || stop_) return;
        int fd = ::openat(d.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0) ::close(fd);
            return;
        }
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") && names.size() < 1000000)
                names.push_back(e->d_name);
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (stop_) return;
            struct stat st;
            if (::fstatat(d.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            lazy_dir here{&out, nullptr, name, out.rel + name + "/"};
            if (S_ISDIR(st.st_mode)) {
                ConfinedDir sd;
                if (d.open_subdir(name, sd, false)) walk(sd, here, depth, level + 1);
            } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
                mapped m;
                if (m.open(d, name)) scan_and_extract(m.data(), m.n, here, depth);
            }
        }
    }

    // tar, cpio and zip through libarchive: directories, files and symbolic links; a member whose
    // path is not made of plain components, or that would pass the budget, is left out.
    bool unpack_archive(const uint8_t* p, size_t n, const ConfinedDir& root, unpack_result& r) {
        std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
        archive_read_support_format_tar(a.get());
        archive_read_support_format_cpio(a.get());
        archive_read_support_format_zip(a.get());
        archive_read_support_filter_none(a.get());
        if (archive_read_open_memory(a.get(), p, n) != ARCHIVE_OK) {
            r.error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "not readable";
            return false;
        }
        archive_entry* e;
        int rc;
        while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
            const char* path = archive_entry_pathname(e);
            std::vector<std::string> parts;
            bool safe = path != nullptr;
            for (std::string_view s = path ? path : ""; safe && !s.empty();) {
                size_t slash = s.find('/');
                std::string_view c = s.substr(0, slash);
                s = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
                if (c.empty() || c == ".") continue;
                if (c == ".." || c.size() > 255) safe = false;
                parts.emplace_back(c);
            }
            if (!safe) {
                msg_error("error: %s: archive member %s has an unsafe path; left out\n", root.path().c_str(),
                          path ? path : "(none)");
                ++r.failures;
                continue;
            }
            if (parts.empty() || archive_entry_hardlink(e)) continue;
            ConfinedDir cur;
            const ConfinedDir* at = &root;
            bool ok = true;
            for (size_t i = 0; i + 1 < parts.size() && ok; ++i) {
                ConfinedDir next;
                ok = at->open_subdir(parts[i], next, true);
                cur = std::move(next);
                at = &cur;
            }
            const std::string& leaf = parts.back();
            mode_t type = archive_entry_filetype(e);
            if (ok && type == AE_IFDIR) {
                ConfinedDir made;
                ok = at->open_subdir(leaf, made, true);
            } else if (ok && type == AE_IFLNK) {
                const char* t = archive_entry_symlink(e);
                ok = t && at->make_symlink(leaf, t);
            } else if (ok && type == AE_IFREG) {
                int64_t want = archive_entry_size(e);
                if (want > 0 && uint64_t(want) > left() - std::min(left(), r.bytes)) {
                    r.error = "budget";
                    return false;
                }
                ConfinedFile out;
                ok = out.open(*at, leaf, 0644);
                const void* buf;
                size_t len;
                la_int64_t off;
                uint64_t got = 0;
                while (ok && (rc = archive_read_data_block(a.get(), &buf, &len, &off)) == ARCHIVE_OK) {
                    got += len;
                    if (r.bytes + got > left()) {
                        r.error = "budget";
                        return false;
                    }
                    ok = out.write(buf, len);
                }
                ok = ok && rc == ARCHIVE_EOF && out.commit();
                if (ok) {
                    r.bytes += got;
                    ++r.files;
                }
            } else {
                continue;  // devices, fifos, sockets
            }
            if (!ok) {
                msg_error("error: %s/%s: %s\n", root.path().c_str(), path,
                          std::strerror(errno ? errno : EIO));
                ++r.failures;
            }
        }
        if (rc != ARCHIVE_EOF && r.files == 0 && r.error.empty())
            r.error = archive_error_string(a.get()) ? archive_error_string(a.get()) : "not readable";
        return rc == ARCHIVE_EOF;
    }

    const extract_limits& lim_;
    extract_summary& sum_;
    bool verbose_;
    bool stop_ = false;
    stream_decoder decoder_;
};

}  // namespace

extract_summary scan_extract(const uint8_t* data, size_t size, const scan_report& report,
                             const std::string& dir, const extract_limits& limits, bool verbose) {
    extract_summary s;
    s.dir = dir;
    s.max_depth = limits.max_depth;
    s.budget = limits.budget ? limits.budget : uint64_t(size) * 8;
    ConfinedDir root;
    if (!root.open_root(dir, true)) {
        msg_error("error: %s: %s\n", dir.c_str(), std::strerror(errno));
        s.failed = true;
        return s;
    }
    extractor x(limits, s, verbose);
    lazy_dir top{nullptr, &root, "", ""};
    std::vector<size_t> which;
    for (size_t i = 0; i < report.findings.size(); ++i)
        if (report.findings[i].parent < 0) which.push_back(i);
    x.blob(data, size, 0, report, which, top, 0, false);
    return s;
}

void extract_print(const extract_summary& s) {
    uint64_t depth = 0, budget = 0, errors = 0;
    for (const extract_skip& k : s.skipped)
        (k.reason == "depth" ? depth : k.reason == "budget" ? budget : errors)++;
    msg_info("extracted %s into %s (%s written, budget %s)",
             count_word(s.written.size(), "item", "items").c_str(), s.dir.c_str(),
             human_size(s.bytes).c_str(), human_size(s.budget).c_str());
    if (depth || budget || errors) {
        msg_info("; skipped");
        if (depth)
            msg_info(" %llu at the depth limit (%d)", static_cast<unsigned long long>(depth), s.max_depth);
        if (budget)
            msg_info("%s %llu over the output budget", depth ? "," : "",
                     static_cast<unsigned long long>(budget));
        if (errors)
            msg_info("%s %llu on errors", depth || budget ? "," : "",
                     static_cast<unsigned long long>(errors));
    }
    msg_info("\n");
}

}  // namespace romforge::inspect

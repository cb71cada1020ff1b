// The Python binding: a small, Pythonic view of the C API. An Image owns one flash (released by
// close() or the context manager); every library failure raises a romforge.Error subclass with
// the library's reason. The library never ends the interpreter: its failures are values.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "romforge/romforge.h"

namespace py = pybind11;

namespace {

// Filled once while the module initialises, before Python code can call anything that raises.
// raise_code indexes it without a check, so a code passed there must be one that the table in the
// initialiser registers.
py::object g_errors[8];  // by romforge_error_code; [0] is the base class

// Turns the library's record of its last failure into a Python exception. Call it straight after
// the failing call, since another library call in between could replace the code and the reason.
// With an empty reason the message is built from `what`, for example "open a.bin failed".
[[noreturn]] void raise_last(const std::string& what) {
    int code = romforge_last_error_code();
    std::string reason = romforge_last_error();
    if (reason.empty()) reason = what + " failed";
    // Codes 1 to 7 pick their own class if one is registered. Code 0, a negative code, 8 or more,
    // or an empty slot falls back to the base class, so the array is never read out of range.
    py::object cls = (code > 0 && code < 8 && g_errors[code]) ? g_errors[code] : g_errors[0];
    PyErr_SetString(cls.ptr(), reason.c_str());
    throw py::error_already_set();
}

// For failures that the binding finds itself, where the library has recorded neither a code nor a
// reason.
[[noreturn]] void raise_code(int code, const std::string& reason) {
    PyErr_SetString(g_errors[code].ptr(), reason.c_str());
    throw py::error_already_set();
}

// Messages the library prints go to Python's logging-free world as they always have, unless the
// caller asks for quiet: a sink that drops them.
void drop_messages(void*, int, const char*) {}

std::string fspath(py::object path) { return py::str(py::module_::import("os").attr("fspath")(path)); }

// Builds an image file with the command's builder of that type.
void build(const char* type, py::object source, py::object image, const romforge_build_options& o) {
    std::string src = fspath(source), out = fspath(image);
    if (romforge_build(type, src.c_str(), out.c_str(), &o) != 0) raise_last("build " + out);
}

// The result initialises a std::string, which must not be given a null pointer, so a type without
// a name becomes a word here.
const char* fs_name(int type) {
    const char* word = romforge_fs_type_name(type);
    return word ? word : "UNKNOWN";
}

const char* type_name(int type) {
    switch (type) {
        case ROMFORGE_TYPE_FILE:
            return "file";
        case ROMFORGE_TYPE_DIR:
            return "dir";
        case ROMFORGE_TYPE_SYMLINK:
            return "symlink";
        case ROMFORGE_TYPE_CHAR:
            return "char";
        case ROMFORGE_TYPE_BLOCK:
            return "block";
        case ROMFORGE_TYPE_FIFO:
            return "fifo";
        case ROMFORGE_TYPE_SOCKET:
            return "socket";
        default:
            return "unknown";
    }
}

// Holds its own copies of the strings, so a Stat stays valid after the directory callback returns
// and after the Image is closed.
struct Stat {
    std::string name;
    std::string type;
    uint32_t mode, uid, gid;
    uint64_t size;
    int64_t mtime;
    uint32_t rdev_major, rdev_minor;
    uint64_t ino;
    uint32_t nlink;
    std::string link_target;

    // The values are matched to the fields by position. Changing the order of fields of the same
    // type, such as uid and gid, would still compile but would swap their values, so both lists
    // must change together.
    static Stat from(const std::string& name, const romforge_entry_stat& st) {
        return Stat{name,     type_name(st.type), st.mode,       st.uid, st.gid,   st.size,
                    st.mtime, st.rdev_major,      st.rdev_minor, st.ino, st.nlink, st.link_target};
    }
};

// A detached snapshot of one table row: later edits to the image do not show in it, and it
// outlives the Image. It too is filled by position.
struct Partition {
    std::string name;
    std::string fs_type;
    uint32_t start, total_size, size, used_size, reserved_size;
    uint32_t crc32;
    bool crc_enabled;
    bool crc_passed;
    bool read_only;
    uint16_t version;
};

class Image {
   public:
    explicit Image(flash* f, bool from_file = false) : f_(f), from_file_(from_file) {}
    ~Image() { close(); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    static std::unique_ptr<Image> open(py::object path_like) {
        std::string path = fspath(path_like);
        flash* f = flash_load_bin(path.c_str());
        if (!f) raise_last("open " + path);
        return std::make_unique<Image>(f, true);
    }
    static std::unique_ptr<Image> from_config(py::object path_like) {
        std::string path = fspath(path_like);
        flash* f = flash_load_conf(path.c_str());
        if (!f) raise_last("load " + path);
        return std::make_unique<Image>(f);
    }

    // Clearing the pointer makes a second call harmless: the destructor runs this again after an
    // explicit close() or the end of a `with` block.
    void close() {
        if (f_) flash_free(f_);
        f_ = nullptr;
    }
    bool closed() const { return f_ == nullptr; }

    // Builds a new list on each access. Indexes without a record or without its info are skipped,
    // so a position in the list can differ from the library's partition index.
    std::vector<Partition> partitions() {
        flash* f = get();
        std::vector<Partition> out;
        for (int i = 0; i < flash_partition_count(f); ++i) {
            partition_data* p = flash_partition_at(f, i);
            if (!p || !p->info) continue;
            const partition_info& in = *p->info;
            // The library's integer flags become booleans here, and read_only is derived: it is
            // true exactly when the mode field is 0.
            out.push_back(Partition{in.name, fs_name(in.file_system_type), in.start_addr, in.total_size,
                                    in.partition_size, in.used_size, in.reserved_size, in.crc32,
                                    in.crc32_enable != 0, p->crc32_passed != 0, in.mode == 0, in.version});
        }
        return out;
    }

    std::vector<Stat> listdir(const std::string& path) {
        flash* f = get();
        std::vector<Stat> out;
        // The lambda captures nothing, so that it converts to a plain C function pointer. The
        // result vector reaches it through ctx instead, and each entry is copied while the
        // callback's pointers are still good.
        auto fn = [](void* ctx, const char* name, const romforge_entry_stat* st) -> int {
            static_cast<std::vector<Stat>*>(ctx)->push_back(Stat::from(name, *st));
            return 0;
        };
        if (romforge_readdir(f, path.c_str(), fn, &out) != 0) raise_last("listdir " + path);
        return out;
    }

    Stat stat(const std::string& path) {
        flash* f = get();
        romforge_entry_stat st;
        if (romforge_stat(f, path.c_str(), &st) != 0) raise_last("stat " + path);
        // "ROOT/etc/passwd" has its last slash at 8, so the name starts at 9: "passwd". Without a
        // slash, npos + 1 wraps to 0 and the whole string is kept, while "ROOT/" gives an empty
        // name.
        std::string name = path.substr(path.find_last_of('/') + 1);
        return Stat::from(name, st);
    }

    py::bytes read(const std::string& path) {
        flash* f = get();
        uint8_t* data = nullptr;
        size_t size = 0;
        if (romforge_read_file(f, path.c_str(), &data, &size) != 0) raise_last("read " + path);
        // The buffer is the caller's to free. The holder does so after py::bytes has made its
        // copy, and also if making that copy throws.
        std::unique_ptr<uint8_t, decltype(&std::free)> hold(data, &std::free);
        return py::bytes(reinterpret_cast<const char*>(data), size);
    }

    // Extended attributes of a full name, name -> value in stored order (empty where the
    // filesystem keeps none).
    py::dict xattrs(const std::string& path) {
        flash* f = get();
        // A null buffer of size 0 asks for the length of the name list only; the second call fills
        // a string of exactly that length. A count that differs between the two calls raises.
        int64_t n = romforge_listxattr(f, path.c_str(), nullptr, 0);
        if (n < 0) raise_last("xattrs " + path);
        std::string names(size_t(n), '\0');
        if (n && romforge_listxattr(f, path.c_str(), names.data(), names.size()) != n)
            raise_last("xattrs " + path);
        py::dict out;
        // The list is a run of names that each end in a zero byte. "user.a" and "user.bc" take 7 +
        // 8 = 15 bytes, so `at` goes 0, 7, 15 and the loop ends.
        for (size_t at = 0; at < names.size();) {
            std::string name(names.c_str() + at);
            at += name.size() + 1;
            int64_t v = romforge_getxattr(f, path.c_str(), name.c_str(), nullptr, 0);
            if (v < 0) raise_last("xattrs " + path);
            std::string value(size_t(v), '\0');
            // Values use the same two steps as the name list. An empty value needs no second call
            // and becomes b"".
            if (v && romforge_getxattr(f, path.c_str(), name.c_str(), value.data(), value.size()) != v)
                raise_last("xattrs " + path);
            out[py::str(name)] = py::bytes(value);
        }
        return out;
    }

    // Stores bytes, or the content of a host file named by a str or os.PathLike.
    void add(const std::string& path, py::object data_or_file) {
        // Comes first, so that a closed image raises before the argument is converted or a host
        // file is touched.
        flash* f = get();
        int r;
        // The argument's type alone decides. A str is a host path and never content: passing
        // "hello" stores the file named hello, while b"hello" stores those five bytes.
        if (py::isinstance<py::bytes>(data_or_file) || py::isinstance<py::bytearray>(data_or_file) ||
            py::isinstance<py::memoryview>(data_or_file)) {
            // Python's own bytes() flattens the three accepted types, including a memoryview that
            // is not contiguous, into one run of bytes.
            std::string bytes = py::bytes(py::module_::import("builtins").attr("bytes")(data_or_file));
            // flash_write takes a 32-bit length. Without this test 0x100000000 bytes would be cut
            // to a length of 0.
            if (bytes.size() > 0xFFFFFFFFull) raise_code(ROMFORGE_ERR_ARGUMENT, "content too large");
            r = flash_write(f, path.c_str(), bytes.data(), uint32_t(bytes.size()));
        } else {
            // os.fspath raises TypeError for an object that is neither a path nor a string, and
            // that exception passes through to the caller unchanged.
            std::string host = py::str(py::module_::import("os").attr("fspath")(data_or_file));
            r = flash_add(f, path.c_str(), host.c_str());
        }
        // Only negative results are failures here and in remove(), unlike the calls above that
        // treat any nonzero result as one.
        if (r < 0) raise_last("add " + path);
    }

    void remove(const std::string& path) {
        flash* f = get();
        if (flash_rm(f, path.c_str()) < 0) raise_last("remove " + path);
    }

    void mkdir(const std::string& path, uint32_t mode) {
        if (romforge_mkdir(get(), path.c_str(), mode) != 0) raise_last("mkdir " + path);
    }
    void symlink(const std::string& target, const std::string& path) {
        if (romforge_symlink(get(), target.c_str(), path.c_str()) != 0) raise_last("symlink " + path);
    }
    void chmod(const std::string& path, uint32_t mode) {
        if (romforge_chmod(get(), path.c_str(), mode) != 0) raise_last("chmod " + path);
    }
    void chown(const std::string& path, uint32_t uid, uint32_t gid) {
        if (romforge_chown(get(), path.c_str(), uid, gid) != 0) raise_last("chown " + path);
    }
    void rename(const std::string& from, const std::string& to) {
        if (romforge_rename(get(), from.c_str(), to.c_str()) != 0) raise_last("rename " + from);
    }
    void export_to(const std::string& partition, py::object archive) {
        std::string file = fspath(archive);
        if (romforge_export(get(), partition.c_str(), file.c_str()) != 0) raise_last("export " + partition);
    }
    // The document of `romforge inspect --json`, parsed into Python objects.
    py::object inspect(bool files) {
        char* doc = nullptr;
        if (romforge_inspect_json(get(), files ? 1 : 0, &doc) != 0) raise_last("inspect");
        std::unique_ptr<char, decltype(&romforge_free)> hold(doc, &romforge_free);
        return py::module_::import("json").attr("loads")(py::str(doc));
    }

    void save(py::object path_like, bool rebuild) {
        std::string path = fspath(path_like);
        flash* f = get();
        // As the command does, an opened image's table file goes beside the image saved (an
        // image made from a configuration writes it beside the configuration).
        if (from_file_) {
            size_t slash = path.rfind('/');
            std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
            romforge_set_basedir(f, dir.c_str());
        }
        if (flash_save(f, path.c_str(), rebuild ? 0 : 1) != 0) raise_last("save " + path);
    }

   private:
    flash* get() {
        if (!f_) raise_code(ROMFORGE_ERR_ARGUMENT, "image is closed");
        return f_;
    }
    flash* f_ = nullptr;
    bool from_file_ = false;
};

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "romforge: read, edit and save set-top-box flash images.";

    py::object base = py::reinterpret_borrow<py::object>(PyExc_Exception);
    g_errors[0] = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "romforge.Error", "A romforge library call failed; the message is the library's reason.", base.ptr(),
        nullptr));
    m.attr("Error") = g_errors[0];
    const struct {
        int code;
        const char* name;
        const char* doc;
    } kinds[] = {
        {ROMFORGE_ERR_ARGUMENT, "ArgumentError", "A malformed argument (name, path, closed image)."},
        {ROMFORGE_ERR_NOT_FOUND, "NotFoundError", "No such partition, file or directory."},
        {ROMFORGE_ERR_IO, "HostIOError", "A host file could not be read or written."},
        {ROMFORGE_ERR_FORMAT, "FormatError", "An image, filesystem or configuration is not valid."},
        {ROMFORGE_ERR_NO_MEMORY, "OutOfMemoryError", "An allocation failed or a size exceeds the budget."},
        {ROMFORGE_ERR_UNSUPPORTED, "UnsupportedError", "Valid input this build cannot handle."},
        {ROMFORGE_ERR_FAILED, "OperationError", "Any other failure; the message says which."},
    };
    for (const auto& k : kinds) {
        std::string full = std::string("romforge.") + k.name;
        g_errors[k.code] = py::reinterpret_steal<py::object>(
            PyErr_NewExceptionWithDoc(full.c_str(), k.doc, g_errors[0].ptr(), nullptr));
        m.attr(k.name) = g_errors[k.code];
    }

    m.def("version", &romforge_version, "The library version, \"MAJOR.MINOR.PATCH\".");
    m.def(
        "set_quiet",
        [](bool quiet) { romforge_set_message_handler(quiet ? drop_messages : nullptr, nullptr); },
        py::arg("quiet") = true, "Drop (True) or print again (False) the library's diagnostic lines.");

    py::class_<Stat>(m, "Stat", "Attributes of one entry of a filesystem partition.")
        .def_readonly("name", &Stat::name)
        .def_readonly("type", &Stat::type, "file, dir, symlink, char, block, fifo or socket")
        .def_readonly("mode", &Stat::mode)
        .def_readonly("uid", &Stat::uid)
        .def_readonly("gid", &Stat::gid)
        .def_readonly("size", &Stat::size)
        .def_readonly("mtime", &Stat::mtime)
        .def_readonly("rdev_major", &Stat::rdev_major)
        .def_readonly("rdev_minor", &Stat::rdev_minor)
        .def_readonly("ino", &Stat::ino)
        .def_readonly("nlink", &Stat::nlink)
        .def_readonly("link_target", &Stat::link_target)
        .def("__repr__", [](const Stat& s) {
            return "<romforge.Stat " + s.name + " " + s.type + " size=" + std::to_string(s.size) + ">";
        });

    py::class_<Partition>(m, "Partition", "One partition of an image's table.")
        .def_readonly("name", &Partition::name)
        .def_readonly("fs_type", &Partition::fs_type)
        .def_readonly("start", &Partition::start)
        .def_readonly("total_size", &Partition::total_size)
        .def_readonly("size", &Partition::size, "usable size: total minus reserved")
        .def_readonly("used_size", &Partition::used_size)
        .def_readonly("reserved_size", &Partition::reserved_size)
        .def_readonly("crc32", &Partition::crc32)
        .def_readonly("crc_enabled", &Partition::crc_enabled)
        .def_readonly("crc_passed", &Partition::crc_passed)
        .def_property_readonly(
            "crc", [](const Partition& p) { return !p.crc_enabled ? "off"
                                                   : p.crc_passed ? "ok"
                                                                  : "bad"; },
            "the CRC verdict: \"ok\", \"bad\", or \"off\" when the table keeps no CRC for it")
        .def_readonly("read_only", &Partition::read_only)
        .def_readonly("version", &Partition::version)
        .def("__repr__", [](const Partition& p) {
            return "<romforge.Partition " + p.name + " " + p.fs_type + " start=" + std::to_string(p.start) +
                   " size=" + std::to_string(p.total_size) + ">";
        });

    m.def(
        "build_cramfs", [](py::object src, py::object image) { build("CRAMFS", src, image, {}); },
        py::arg("src"), py::arg("image"),
        "Builds a cramfs image file from a directory or an archive, as mkcramfs does.");
    m.def(
        "build_squashfs",
        [](py::object src, py::object image, const std::string& compressor, uint32_t block_size,
           int version) {
            romforge_build_options o{};
            o.compressor = compressor.c_str();
            o.block_size = block_size;
            o.squashfs_version = version;
            build("SQUASHFS", src, image, o);
        },
        py::arg("src"), py::arg("image"), py::arg("compressor") = "xz", py::arg("block_size") = 131072,
        py::arg("version") = 4,
        "Builds a squashfs image file from a directory or an archive, as mksqfs does.");
    m.def(
        "build_minifs",
        [](py::object src, py::object image, py::object size) {
            romforge_build_options o{};
            if (!size.is_none()) o.size = size.cast<uint32_t>();
            build("MINIFS", src, image, o);
        },
        py::arg("src"), py::arg("image"), py::arg("size") = py::none(),
        "Builds a minifs image file from a directory or an archive, as mkminifs does (size: device bytes).");

    py::class_<Image>(m, "Image", "An in-memory flash image; use as a context manager or call close().")
        .def_static(
            "open", &Image::open, py::arg("path"),
            "Opens a flash image file, or a bare cramfs, squashfs or minifs image (one partition named by "
            "its type word).")
        .def_static("from_config", &Image::from_config, py::arg("path"),
                    "Builds an image from a flash.conf configuration.")
        .def_property_readonly("partitions", &Image::partitions, "The partitions in start-address order.")
        .def_property_readonly("closed", &Image::closed)
        .def("listdir", &Image::listdir, py::arg("path"),
             "Entries of a directory given by its full name (\"ROOT/etc\", \"ROOT/\").")
        .def("stat", &Image::stat, py::arg("path"), "Attributes of a full name.")
        .def("read", &Image::read, py::arg("path"), "The whole content of a file.")
        .def("xattrs", &Image::xattrs, py::arg("path"),
             "Extended attributes of a full name as a dict of name to bytes (squashfs 4.0 keeps them).")
        .def("add", &Image::add, py::arg("path"), py::arg("data_or_file"),
             "Stores bytes, or a host file's content, as the file at the full name.")
        .def("remove", &Image::remove, py::arg("path"), "Removes a file from its filesystem.")
        .def("mkdir", &Image::mkdir, py::arg("path"), py::arg("mode") = 0755,
             "Makes a directory; its parent must exist and the name be free.")
        .def("symlink", &Image::symlink, py::arg("target"), py::arg("path"),
             "Makes a symbolic link at path pointing at target.")
        .def("chmod", &Image::chmod, py::arg("path"), py::arg("mode"),
             "Sets the permission bits of an entry.")
        .def("chown", &Image::chown, py::arg("path"), py::arg("uid"), py::arg("gid"),
             "Sets the owner of an entry.")
        .def("rename", &Image::rename, py::arg("src"), py::arg("dst"),
             "Moves an entry within its partition (into dst when dst is a directory).")
        .def("export", &Image::export_to, py::arg("partition"), py::arg("archive_path"),
             "Writes a partition's filesystem as an archive, compressed as its suffix says.")
        .def("inspect", &Image::inspect, py::arg("files") = false,
             "The document of `romforge inspect --json` for the image as held now, as a dict.")
        .def("save", &Image::save, py::arg("path"), py::arg("rebuild") = true,
             "Writes the image (and its table file) to path.")
        .def("close", &Image::close, "Releases the image; later calls raise ArgumentError.")
        .def(
            "__enter__", [](Image& self) -> Image& { return self; }, py::return_value_policy::reference)
        .def("__exit__", [](Image& self, py::args) { self.close(); });
}

// Shell handlers of the target-data tools: databases, default data, language list, key map.
// Argument counts include the command word (argv[0]).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "common/message.h"
#include "common/util.h"
#include "flash/tools.h"
#include "minidb/default_data.h"
#include "shell/handlers.h"
#include "shell/session.h"

namespace romforge {

namespace {

// A unique temporary file in the working directory, removed when the object goes away. The
// name is never a fixed one, so a user's file is never overwritten.
class TempFile {
   public:
    TempFile() {
        char name[] = "romforge-default-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0) return;
        ::close(fd);
        path_ = name;
    }
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    explicit operator bool() const { return !path_.empty(); }
    const char* path() const { return path_.c_str(); }

   private:
    std::string path_;
};

}  // namespace

int cmd_defaultdb(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc < 2) return shell_usage_not_right();
    if (tools_default_db(image, argv[1]) >= 0) return CMD_OK;
    shell_execute_error(__func__);
    return CMD_FAILED;
}

int cmd_keymap(int argc, char** argv) {
    // Quiet without an image or an argument.
    flash* image = shell_state().root_entry.get();
    if (!image || argc < 2) return CMD_OK;
    if (tools_keymap(image, argv[1]) >= 0) return CMD_OK;
    shell_execute_error(__func__);
    return CMD_FAILED;
}

int cmd_dbtodefault(int, char**) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    return shell_library_result(tools_dbtodef(image), __func__);
}

int cmd_localdbtodef(int argc, char** argv) {
    if (argc < 2) return shell_usage_not_right();
    for (const char* db : {"sat.db", "prog.db", "tp.db"}) {
        std::string path = std::string(argv[1]) + "/" + db;
        if (!file_exists(path)) {
            msg_error("file %s not exist\n", path.c_str());
            return CMD_USAGE;
        }
    }
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    TempFile tmp;
    if (!tmp) {
        msg_error("error: cannot create a temporary file in the working directory\n");
        return CMD_FAILED;
    }
    // A conversion that fails has printed why and left the file empty; the image keeps its
    // default database then.
    if (default_data_convert(argv[1], tmp.path()) != 0) return CMD_FAILED;
    flash_rm(image, TOOLS_DEFAULT_DB);
    if (flash_add(image, TOOLS_DEFAULT_DB, tmp.path()) >= 0) return CMD_OK;
    shell_execute_error(__func__);
    return CMD_FAILED;
}

int cmd_dbcopy(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc < 2) {
        std::printf("dbcopy to default directory(.)\n");
        return shell_library_result(tools_dbcopy(image, "."), __func__);
    }
    if (!is_directory(argv[1])) {
        msg_error("directory(%s) not exits.\n", argv[1]);
        return CMD_FAILED;
    }
    std::printf("dbcopy to directory(%s)\n", argv[1]);
    return shell_library_result(tools_dbcopy(image, argv[1]), __func__);
}

int cmd_db2def(int argc, char** argv) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    if (argc < 3) return shell_usage_not_right();
    tools_dbcopy(image, argv[1]);
    berkeley_2_default(argv[1], argv[2]);
    return CMD_OK;
}

int cmd_datareset(int, char**) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    // The box's data reset restores the databases to ROOT, exactly as dbtodef does.
    return shell_library_result(tools_dbtodef(image), __func__);
}

int cmd_showlanguage(int, char**) {
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    constexpr uint32_t kLangMax = 0x100000;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kLangMax]);
    if (!buf) {
        msg_error("%s failed at %s %d\n", "malloc", "main", __LINE__);
        return CMD_FAILED;
    }
    int n = flash_read(image, "ROOT/dvb/theme/language/language", buf.get(), kLangMax, 0);
    if (n > 0) std::fwrite(buf.get(), 1, size_t(n), stdout);
    std::printf("\n");
    return CMD_OK;
}

int cmd_setlanguage(int argc, char** argv) {
    if (argc < 2) return CMD_SHOW_USAGE;
    flash* image = shell_image_or_complain();
    if (!image) return CMD_USAGE;
    // "en;de;fr" becomes one code per line.
    constexpr size_t kLangTextMax = 1023;
    std::string text;
    for (const std::string& piece : strsplit(argv[1], ";")) text += piece + "\n";
    if (text.size() > kLangTextMax) {
        msg_error("error: language list too long (%zu bytes, at most %zu)\n", text.size(), kLangTextMax);
        return CMD_FAILED;
    }
    std::printf("\n");
    return shell_library_result(tools_language(image, text.c_str()), __func__);
}

}  // namespace romforge

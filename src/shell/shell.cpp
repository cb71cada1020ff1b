// Command table, lookup, line reader, interactive loop and start-up.
#include "shell/shell.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/util.h"

namespace romforge {

const cmd_node cmdtable[] = {
    {"help", cmd_help, "help [cmd]"},
    {"mkcramfs", cmd_mkcramfs, "mkcramfs <directory> <image file>"},
    {"mkminifs", cmd_mkminifs, "mkminifs <directory> <image file>"},
    {"mkflash", cmd_mkflash, "mkflash <conf file> <flash file> [unchanged_fs]"},
    {"unminifs", cmd_unminifs, "unminifs <image file> <directory>"},
    {"open", cmd_flash_open, "open <flash image file name>"},
    {"rm", cmd_flash_rm, "rm <flash filename>"},
    {"ls", cmd_flash_ls, "ls <partition>"},
    {"add", cmd_flash_add, "add <flash filename> <local filename>"},
    {"cat", cmd_flash_cat, "cat <filename>"},
    {"save", cmd_flash_save, "save <filename>"},
    {"dump", cmd_flash_dump, "dump <directory>"},
    {"dumppar", cmd_par_dump, "dumppar <partition namme> <filename>"},
    {"defaultdb", cmd_defaultdb, "defaultdb <default_db.db>"},
    {"keymap", cmd_keymap, "keymap <keymap.xml>"},
    {"partition", cmd_partition, "partition <partition namme> <logo.bin>"},
    {"dbtodef", cmd_dbtodefault, "dbtodef"},
    {"localdbtodef", cmd_localdbtodef, "localdbtodef <local dir>"},
    {"dbcopy", cmd_dbcopy, "dbcopy <db dir>"},
    {"db2def", cmd_db2def, "db2def <db dir> <default file>"},
    {"datareset", cmd_datareset, "datareset"},
    {"showlang", cmd_showlanguage, "showlang"},
    {"setlang", cmd_setlanguage, "setlang <language list>"},
    {"tmpdebug", cmd_tmpdebug, "tmpdebug : for tmp debug"},
    {"version", cmd_version, "version : get romforge version"},
    {"info", cmd_info, "info : get romforge compilation info"},
    {"release", cmd_release, "release <bin file> <release string>"},
    {"unrelease", cmd_unrelease, "unrelease <bin file>"},
    {"merge", cmd_merge, "merge <conf file> <merge file name>"},
    {"split", cmd_split, "split <.merge file> [output dir]"},
    {"clear", cmd_clear, "clear <partition name>"},
    {"mksqfs", cmd_mksqfs, "mksqfs <directory|archive> <image file> [options]"},
    {"export", cmd_export, "export <partition> <archive file>"},
    {"check", cmd_check, "check [image file]"},
    {"inspect", cmd_inspect, "inspect [image file] [--json] [--files]"},
    {"diff", cmd_diff, "diff <image A> <image B> [--json]"},
    {"scan", cmd_scan, "scan <file> [--extract DIR]"},
    {"map", cmd_map, "map [image file] <out.svg>"},
    {"mkdir", cmd_flash_mkdir, "mkdir <flash path>"},
    {"ln", cmd_flash_ln, "ln -s <target> <flash path>"},
    {"symlink", cmd_flash_symlink, "symlink <target> <flash path>"},
    {"chmod", cmd_flash_chmod, "chmod <octal mode> <flash path>"},
    {"chown", cmd_flash_chown, "chown <uid>:<gid> <flash path>"},
    {"mv", cmd_flash_mv, "mv <flash path> <flash path>"},
    {nullptr, nullptr, nullptr},
};
static_assert(sizeof(cmdtable) / sizeof(cmdtable[0]) == cmdtable_rows + 1);

const cmd_node* get_cmd_func(const char* word) {
    if (!word) return nullptr;
    if (const char* bs = std::strrchr(word, '\\')) word = bs + 1;
    size_t len = std::strlen(word);
    // Every command word begins with the empty word; treat it as missing rather than as "help".
    if (len == 0) return nullptr;
    for (const cmd_node* row = cmdtable; row->cmd; ++row)
        if (std::strncmp(row->cmd, word, len) == 0 && std::strlen(row->cmd) >= len) return row;
    return nullptr;
}

int cmd_help(int argc, char** argv) {
    if (argc == 2) {
        for (const cmd_node* row = cmdtable; row->cmd; ++row) {
            if (std::strcmp(row->cmd, argv[1]) == 0) {
                std::printf("\t%s\n", row->helpbrief);
                return 0;
            }
        }
        std::printf("no such command\n");
        return 0;
    }
    for (const cmd_node* row = cmdtable; row->cmd; ++row) std::printf("\t%s\n", row->helpbrief);
    std::printf("\tquit/exit/q\n");
    return 0;
}

namespace {

// Longest piece readline hands back, not counting the newline.
constexpr size_t kLineMax = 254;
char g_line[kLineMax + 2];

const build_info* g_build_info = nullptr;
constexpr build_info kUnknownBuild{"unknown", "unknown", ""};

}  // namespace

char* readline(const char* prompt) {
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    size_t n = 0;
    int c = 0;
    while (n < kLineMax && (c = std::getchar()) != EOF) {
        g_line[n++] = char(c);
        if (c == '\n') break;
    }
    if (n == kLineMax && g_line[n - 1] != '\n') {
        // The newline that ends a line of exactly the maximum length belongs to it.
        c = std::getchar();
        if (c == '\n')
            g_line[n++] = '\n';
        else if (c != EOF)
            std::ungetc(c, stdin);
    }
    if (n == 0) return nullptr;
    g_line[n] = '\0';
    return g_line;
}

void add_history(const char*) {}

void shell_loop() {
    constexpr size_t kMaxArgs = 256;
    for (;;) {
        char* input = readline(">> ");
        if (!input) break;
        add_history(input);

        char line[256];
        std::snprintf(line, sizeof line, "%s", input);
        trim(line);
        if (line[0] == '\0') continue;
        if (iequals(line, "exit") || iequals(line, "q") || iequals(line, "quit")) break;

        // Only the space separates arguments; a run of spaces counts once and a tab stays part
        // of its word.
        std::vector<char*> args;
        char* p = line;
        while (*p && args.size() < kMaxArgs) {
            while (*p == ' ') ++p;
            if (!*p) break;
            args.push_back(p);
            while (*p && *p != ' ') ++p;
            if (*p) *p++ = '\0';
        }
        args.push_back(nullptr);

        const cmd_node* row = get_cmd_func(args[0]);
        if (!row) {
            std::printf("not found command: %s\n", args[0]);
            continue;
        }
        if (row->func(int(args.size() - 1), args.data()) == -1) std::printf("\tusage: %s\n", row->helpbrief);
    }
}

const build_info& shell_build_info() { return g_build_info ? *g_build_info : kUnknownBuild; }

int shell_main(int argc, char** argv, const build_info& info) {
    g_build_info = &info;
    int result = 0;
    // Started under a command's name (a link named "mkflash", say). Both "\\" and "/" end the
    // directory part here, so a link reached through a Unix path is recognised as well.
    const char* prog = argc > 0 ? argv[0] : nullptr;
    const char* name = nullptr;
    if (prog) {
        name = prog;
        for (const char* p = prog; *p; ++p)
            if (*p == '/' || *p == '\\') name = p + 1;
    }
    if (const cmd_node* row = get_cmd_func(name)) {
        std::printf("running %s\n", prog);
        result = row->func(argc, argv);
    } else if (argc > 1 && get_cmd_func(argv[1])) {
        result = get_cmd_func(argv[1])->func(argc - 1, argv + 1);
    } else {
        shell_loop();
    }
    std::fflush(stdout);
    return result;
}

}  // namespace romforge

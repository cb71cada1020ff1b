// Command table, lookup, line reader, interactive loop, batch mode and start-up.
#include "shell/shell.h"

#include <editline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/message.h"
#include "common/progress.h"
#include "common/util.h"
#include "common/words.h"
#include "flash/flash.h"
#include "romforge/version.h"
#include "shell/complete.h"
#include "shell/session.h"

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
    {"scan", cmd_scan, "scan <file> [--extract DIR] [--json] [--svg FILE] [--deep]"},
    {"map", cmd_map, "map [image file] <out.svg>"},
    {"mkdir", cmd_flash_mkdir, "mkdir <flash path>"},
    {"ln", cmd_flash_ln, "ln -s <target> <flash path>"},
    {"symlink", cmd_flash_symlink, "symlink <target> <flash path>"},
    {"chmod", cmd_flash_chmod, "chmod <octal mode> <flash path>"},
    {"chown", cmd_flash_chown, "chown <uid>:<gid> <flash path>"},
    {"mv", cmd_flash_mv, "mv <flash path> <flash path>"},
    {"get", cmd_flash_get, "get <flash filename> <local file>"},
    {"showrelease", cmd_showrelease, "showrelease [bin file]"},
    {nullptr, nullptr, nullptr},
};
static_assert(sizeof(cmdtable) / sizeof(cmdtable[0]) == cmdtable_rows + 1);

const cmd_node* get_cmd_func(const char* word) {
    if (!word) return nullptr;
    if (const char* bs = std::strrchr(word, '\\')) word = bs + 1;
    size_t len = std::strlen(word);
    // Every command word begins with the empty word; treat it as missing rather than as "help".
    if (len == 0) return nullptr;
    // A whole command word always runs its own command, whatever row an abbreviation of it
    // would reach first; only then do abbreviations resolve in table order.
    for (const cmd_node* row = cmdtable; row->cmd; ++row)
        if (std::strcmp(row->cmd, word) == 0) return row;
    for (const cmd_node* row = cmdtable; row->cmd; ++row)
        if (std::strncmp(row->cmd, word, len) == 0 && std::strlen(row->cmd) >= len) return row;
    return nullptr;
}

namespace {

const char* const kStatusLine = "exit status: 0 done, 1 failed, 2 usage error or unknown command";

void print_command_list() {
    for (const cmd_node* row = cmdtable; row->cmd; ++row) std::printf("\t%s\n", row->helpbrief);
    std::printf("\tquit/exit/q\n");
}

std::vector<std::string> command_words() {
    std::vector<std::string> out;
    for (const cmd_node* row = cmdtable; row->cmd; ++row) out.emplace_back(row->cmd);
    return out;
}

}  // namespace

std::string shell_did_you_mean_command(const char* word) {
    return did_you_mean(word ? word : "", command_words());
}

int cmd_help(int argc, char** argv) {
    if (argc == 2) {
        for (const cmd_node* row = cmdtable; row->cmd; ++row) {
            if (std::strcmp(row->cmd, argv[1]) == 0) {
                std::printf("\t%s\n", row->helpbrief);
                return CMD_OK;
            }
        }
        msg_error("help: %s: no such command%s\n", argv[1], shell_did_you_mean_command(argv[1]).c_str());
        msg_error("no such command\n");
        return CMD_USAGE;
    }
    print_command_list();
    std::printf("\t%s\n", kStatusLine);
    return CMD_OK;
}

int shell_exit_status(int result) {
    if (result == CMD_OK) return 0;
    if (result > 0) return result;
    return 2;  // CMD_USAGE, CMD_SHOW_USAGE and any other negative result
}

int shell_failed_with_usage(const char* word) {
    if (shell_state().mode != shell_mode::one_shot)
        if (const cmd_node* row = get_cmd_func(word)) msg_error("\tusage: %s\n", row->helpbrief);
    return CMD_FAILED;
}

namespace {

const build_info* g_build_info = nullptr;
constexpr build_info kUnknownBuild{"unknown", "unknown", ""};

// The last line read; readline hands out its buffer until the next call.
std::string g_line;

// Line editing and history only when a person is typing and watching.
bool use_line_editing() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

// Reads one line of any length from `in` into `out`, without its newline; false at end of input.
bool read_whole_line(FILE* in, std::string& out) {
    out.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        out.push_back(char(c));
    }
    return any;
}

// Tab: the candidates for the word under the cursor, from the words before it.
std::vector<std::string> g_candidates;

char* next_candidate(const char*, int state) {
    static size_t at = 0;
    if (state == 0) at = 0;
    return at < g_candidates.size() ? ::strdup(g_candidates[at++].c_str()) : nullptr;
}

char** complete_line(const char* text, int start, int) {
    ::rl_attempted_completion_over = 1;
    std::string head(::rl_line_buffer, size_t(std::max(start, 0)));
    std::vector<std::string> before;
    for (size_t p = 0; p < head.size();) {
        size_t b = head.find_first_not_of(' ', p);
        if (b == std::string::npos) break;
        size_t e = head.find(' ', b);
        before.push_back(head.substr(b, e == std::string::npos ? std::string::npos : e - b));
        p = e == std::string::npos ? head.size() : e;
    }
    g_candidates = shell_complete(before, text ? text : "", shell_state().root_entry.get());
    // A directory is completed without the space, so its entries can follow.
    bool all_dirs = !g_candidates.empty();
    for (const std::string& c : g_candidates) all_dirs = all_dirs && !c.empty() && c.back() == '/';
    ::rl_completion_append_character = all_dirs ? '\0' : ' ';
    return ::rl_completion_matches(text ? text : "", next_candidate);
}

}  // namespace

char* readline(const char* prompt) {
    if (use_line_editing()) {
        static bool started = false;
        if (!started) {
            ::using_history();
            ::rl_attempted_completion_function = complete_line;
            started = true;
        }
        char* l = ::readline(prompt ? prompt : "");
        if (!l) return nullptr;
        g_line = l;
        std::free(l);
        return g_line.data();
    }
    // Piped input is a script, not a conversation: no prompt mixed into its output.
    if (prompt && isatty(STDIN_FILENO)) {
        std::fputs(prompt, stdout);
        std::fflush(stdout);
    }
    if (!read_whole_line(stdin, g_line)) return nullptr;
    return g_line.data();
}

void add_history(const char* line) {
    if (line && *line && use_line_editing()) ::add_history(line);
}

bool split_line(std::string& line, std::vector<char*>& args) {
    // Only the space separates words; a run of spaces counts once and a tab stays part of its
    // word. A double quote opens or closes a stretch in which spaces belong to the word; the
    // quotes themselves are dropped. Words are rewritten in place, so `line` owns them.
    args.clear();
    char* p = line.data();
    char* end = p + line.size();
    while (p < end) {
        while (p < end && *p == ' ') ++p;
        if (p == end) break;
        char* word = p;
        char* w = p;
        bool quoted = false;
        while (p < end && (quoted || *p != ' ')) {
            if (*p == '"')
                quoted = !quoted;
            else
                *w++ = *p;
            ++p;
        }
        if (quoted) {
            msg_error("unterminated quote\n");
            return false;
        }
        if (p < end) ++p;
        *w = '\0';
        args.push_back(word);
    }
    args.push_back(nullptr);
    return true;
}

namespace {

// Runs a row's handler; the commands that can take seconds get the progress line (shown only
// when standard error is a terminal).
int run_row(const cmd_node* row, int argc, char** argv) {
    // Builds count files; the jobs over a whole image count its partitions.
    static const char* const file_work[] = {"mkcramfs", "mkminifs", "mksqfs", "export"};
    static const char* const partition_work[] = {"mkflash", "save", "dump", "merge"};
    shell_session& s = shell_state();
    struct running_row {
        shell_session& s;
        const char *word, *usage;
        ~running_row() {
            s.running = word;
            s.running_usage = usage;
        }
    } restore{s, s.running, s.running_usage};
    s.running = row->cmd;
    s.running_usage = row->helpbrief;
    for (const char* w : file_work)
        if (std::strcmp(row->cmd, w) == 0) {
            progress_task task(row->cmd, progress_unit::files);
            return row->func(argc, argv);
        }
    for (const char* w : partition_work)
        if (std::strcmp(row->cmd, w) == 0) {
            progress_task task(row->cmd, progress_unit::partitions);
            return row->func(argc, argv);
        }
    return row->func(argc, argv);
}

bool is_quit_word(const char* line) {
    return iequals(line, "exit") || iequals(line, "q") || iequals(line, "quit");
}

// Runs one split command line in the session and returns the handler's result; keeps the
// session's record of unsaved edits.
int dispatch(std::vector<char*>& args) {
    shell_session& s = shell_state();
    const cmd_node* row = get_cmd_func(args[0]);
    if (!row) {
        msg_error("%s: unknown command%s\n", args[0], shell_did_you_mean_command(args[0]).c_str());
        msg_error("not found command: %s\n", args[0]);
        return CMD_USAGE;
    }
    int r = run_row(row, int(args.size() - 1), args.data());
    if (r == CMD_SHOW_USAGE && s.mode != shell_mode::one_shot) msg_error("\tusage: %s\n", row->helpbrief);
    if (r == CMD_OK) {
        if (shell_is_editing_command(row->cmd)) {
            s.unsaved = true;
            s.quit_warned = false;
        } else if (std::strcmp(row->cmd, "open") == 0 || std::strcmp(row->cmd, "save") == 0) {
            s.unsaved = false;
        }
    }
    return r;
}

// Whether a quit (or end of input) may end the interactive session now. With unsaved edits at
// a terminal the first request only warns.
bool may_quit() {
    shell_session& s = shell_state();
    if (!s.unsaved || s.quit_warned || !isatty(STDIN_FILENO)) return true;
    s.quit_warned = true;
    msg_warn("unsaved changes; quit again to discard\n");
    return false;
}

}  // namespace

void shell_loop() {
    shell_session& s = shell_state();
    s.mode = shell_mode::interactive;
    // A command whose library path would end the process (a flash.conf layout error, say)
    // ends only that command: the session and its unsaved edits go on.
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    std::vector<char*> args;
    for (;;) {
        char* input = readline(">> ");
        if (!input) {
            if (may_quit()) break;
            if (!isatty(STDIN_FILENO)) break;
            continue;
        }
        add_history(input);

        std::string line = input;
        line = trim_copy(line);
        if (line.empty()) continue;
        if (is_quit_word(line.c_str())) {
            if (may_quit()) break;
            continue;
        }
        if (!split_line(line, args)) continue;
        try {
            dispatch(args);
        } catch (const FatalExit&) {
        }
    }
    set_fatal_handler(old);
}

int shell_batch(FILE* in) {
    shell_session& s = shell_state();
    s.mode = shell_mode::batch;
    // A library path that would end the process ends the batch instead, with its status and
    // the line that led there.
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    std::string raw;
    std::vector<char*> args;
    int status = 0;
    for (long line_no = 1; read_whole_line(in, raw); ++line_no) {
        std::string line = raw;
        line = trim_copy(line);
        if (line.empty() || line[0] == '#') continue;
        if (is_quit_word(line.c_str())) break;
        std::string words = line;
        int r;
        try {
            r = split_line(words, args) ? dispatch(args) : CMD_USAGE;
        } catch (const FatalExit& e) {
            r = e.status == 0 ? CMD_OK : e.status;
        }
        status = shell_exit_status(r);
        if (status != 0) {
            std::fflush(stdout);
            msg_error("romforge: line %ld: %s failed\n", line_no, line.c_str());
            break;
        }
    }
    set_fatal_handler(old);
    return status;
}

const build_info& shell_build_info() { return g_build_info ? *g_build_info : kUnknownBuild; }

namespace {

void print_synopsis() {
    std::printf(
        "usage: romforge                      interactive shell\n"
        "       romforge COMMAND ARGS...      run one command\n"
        "       romforge -b FILE              run the command lines of FILE (- reads standard input)\n"
        "       romforge -i IMAGE [-o OUT] COMMAND ARGS...\n"
        "                                     open IMAGE, run one command; an editing command saves\n"
        "                                     the image back to IMAGE, or to OUT\n"
        "       romforge -q ...               the same without info lines (errors still print)\n"
        "       romforge -h | --help          this text\n"
        "       romforge -V | --version       version lines\n"
        "%s\n"
        "commands:\n",
        kStatusLine);
    print_command_list();
}

int unknown_word(const char* word) {
    if (word[0] == '-') {
        static const std::vector<std::string> flags = {"-i", "-o",     "-b", "-q",
                                                       "-h", "--help", "-V", "--version"};
        msg_error("romforge: unknown option \"%s\"%s (romforge --help shows the usage)\n", word,
                  did_you_mean(word, flags).c_str());
        return 2;
    }
    msg_error("romforge: unknown command \"%s\"%s (romforge help lists them)\n", word,
              shell_did_you_mean_command(word).c_str());
    return 2;
}

bool is_complete_word(const char* word) { return std::strcmp(word, "complete") == 0; }

int usage_error(const char* text) {
    msg_error("romforge: %s (romforge --help shows the usage)\n", text);
    return 2;
}

// romforge -i IMAGE [-o OUT] COMMAND ARGS...
int run_on_image(int argc, char** argv) {
    const char* image_path = nullptr;
    const char* out_path = nullptr;
    int i = 1;
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
        const char* flag = argv[i];
        if (std::strcmp(flag, "-i") != 0 && std::strcmp(flag, "-o") != 0) return unknown_word(flag);
        if (i + 1 >= argc) return usage_error((std::string(flag) + " needs a file name").c_str());
        (flag[1] == 'i' ? image_path : out_path) = argv[i + 1];
        i += 2;
    }
    if (!image_path) return usage_error("-o needs -i IMAGE");
    if (i >= argc) return usage_error("-i IMAGE needs a command");
    const bool complete = is_complete_word(argv[i]);
    const cmd_node* row = complete ? nullptr : get_cmd_func(argv[i]);
    if (!row && !complete) return unknown_word(argv[i]);

    shell_session& s = shell_state();
    if (complete) {
        // Completion must stay silent: an image that cannot be opened simply has no paths.
        msg_sink old = set_msg_sink([](void*, msg_level, const char*) {}, nullptr);
        s.root_entry.reset(flash_load_bin(image_path));
        set_msg_sink(old, nullptr);
        return shell_complete_command(argc - i, argv + i, s.root_entry.get());
    }
    // The image is locked before it is read and until it is saved: a second editor of the same
    // image waits here (for a bounded time) and then reads what the first one saved. A command
    // that only reads needs no lock.
    if (shell_is_editing_command(row->cmd)) {
        long holder = 0;
        ImageLock::result r = s.lock.lock(image_path, image_lock_wait_seconds(), holder);
        if (r == ImageLock::BUSY) {
            if (holder > 0)
                msg_error("error: %s is locked by another editor (process %ld)\n", image_path, holder);
            else
                msg_error("error: %s is locked by another editor\n", image_path);
            return 1;
        }
    }
    s.root_entry.reset(shell_open_image(image_path));
    if (!s.root_entry) return 1;
    shell_note_image_file(image_path);
    std::vector<char*> args(argv + i, argv + argc);
    args.push_back(nullptr);
    int status = shell_exit_status(dispatch(args));
    if (status != 0 || !s.unsaved) return status;

    const char* target = out_path ? out_path : image_path;
    flash_set_basedir(s.root_entry.get(), dirname_of(target));
    int saved;
    {
        progress_task task("save", progress_unit::partitions);
        saved = shell_save_image(s.root_entry.get(), target);
    }
    if (saved < 0) {
        msg_error("save execute error, please check.\n");
        msg_error("%s: the image could not be saved\n", target);
        return 1;
    }
    s.unsaved = false;
    return 0;
}

}  // namespace

namespace {

// The modes and the command run, as shell_main describes; returns the exit status.
int shell_run(int argc, char** argv) {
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
    // -q, before everything else, drops the info lines (notes on the work) of whatever follows;
    // the commands whose output is a report keep it.
    while (argc > 1 && std::strcmp(argv[1], "-q") == 0) {
        set_msg_sink(
            [](void*, msg_level level, const char* text) {
                static const char* const reports[] = {"ls",   "inspect", "check", "diff",        "scan",
                                                      "help", "version", "info",  "showrelease", "showlang"};
                bool report = false;
                if (const char* cmd = shell_state().running)
                    for (const char* r : reports) report = report || std::strcmp(cmd, r) == 0;
                if (level != msg_level::info || report) default_msg_sink(nullptr, level, text);
            },
            nullptr);
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    const char* first = argc > 1 ? argv[1] : nullptr;
    if (const cmd_node* row = get_cmd_func(name)) {
        std::printf("running %s\n", prog);
        result = shell_exit_status(run_row(row, argc, argv));
    } else if (!first) {
        shell_loop();
    } else if (!std::strcmp(first, "-h") || !std::strcmp(first, "--help")) {
        print_synopsis();
    } else if (!std::strcmp(first, "-V") || !std::strcmp(first, "--version")) {
        std::printf("romforge %s\n", ROMFORGE_VERSION_STRING);
        result = shell_exit_status(cmd_version(1, argv + 1));
    } else if (!std::strcmp(first, "-b")) {
        if (argc != 3) {
            result = usage_error("-b needs one file name (- for standard input)");
        } else if (!std::strcmp(argv[2], "-")) {
            result = shell_batch(stdin);
        } else if (FILE* in = std::fopen(argv[2], "r")) {
            result = shell_batch(in);
            std::fclose(in);
        } else {
            msg_error("romforge: cannot read %s: %s\n", argv[2], std::strerror(errno));
            result = 1;
        }
    } else if (!std::strcmp(first, "-i") || !std::strcmp(first, "-o")) {
        result = run_on_image(argc, argv);
    } else if (is_complete_word(first)) {
        result = shell_complete_command(argc - 1, argv + 1, nullptr);
    } else if (const cmd_node* row = get_cmd_func(first)) {
        result = shell_exit_status(run_row(row, argc - 1, argv + 1));
    } else {
        result = unknown_word(first);
    }
    return result;
}

}  // namespace

int shell_main(int argc, char** argv, const build_info& info) {
    g_build_info = &info;
    // A library path that ends the process unwinds to here instead of exiting from inside the
    // work, so what the command holds (a progress line's ticker thread, the open image) is
    // released on the way out.
    fatal_handler old = set_fatal_handler(fatal_throw_handler);
    int result;
    try {
        result = shell_run(argc, argv);
    } catch (const FatalExit& e) {
        result = e.status;
    }
    set_fatal_handler(old);
    std::fflush(stdout);
    // Releases the current image now, while the library's state still exists.
    shell_state().root_entry.reset();
    return result;
}

}  // namespace romforge

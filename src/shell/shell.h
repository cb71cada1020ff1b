// The command shell: the command table, the abbreviation lookup, the line reader, the
// interactive loop and the start-up logic shared by the one-command and interactive forms.
// main.cpp only hands its arguments and the build description to shell_main(). Everything
// here runs on the one shell thread; the line buffer and the session state are process-wide.
#pragma once

#include "shell/handlers.h"

namespace romforge {

// One row of the command table.
struct cmd_node {
    const char* cmd;  // command word; nullptr ends the table
    cmd_func func;
    const char* helpbrief;  // usage text, printed as it stands
};

// The rows in lookup order, followed by the terminating row. The order decides which
// command an abbreviation picks, so it must not change.
extern const cmd_node cmdtable[];
constexpr int cmdtable_rows = 44;

// The first row whose command word begins with `word` (after its last "\\"), or nullptr for a
// missing or empty word or when no row matches. Case-sensitive.
const cmd_node* get_cmd_func(const char* word);

// Writes the prompt, flushes, and reads one line of at most 254 characters plus its newline
// into a static buffer, which is returned; nullptr at end of input. A longer line comes back
// in pieces on successive calls.
char* readline(const char* prompt);
// Kept for the line-reader interface; there is no history.
void add_history(const char* line);

// Reads and runs command lines until end of input or "exit", "q" or "quit".
void shell_loop();

// What `info` reports about the build; filled in by main.cpp, where the build passes it.
struct build_info {
    const char* compiler;
    const char* platform;
    const char* link_params;
};
const build_info& shell_build_info();

// Start-up: runs the command named by the program name or by the first argument and returns its
// result, or runs the interactive loop and returns 0.
int shell_main(int argc, char** argv, const build_info& info);

}  // namespace romforge

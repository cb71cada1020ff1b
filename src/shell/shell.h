// The command shell: the command table, the abbreviation lookup, the line reader, the
// interactive loop, batch mode and the start-up logic shared by the one-command, batch and
// interactive forms.
// main.cpp only hands its arguments and the build description to shell_main(). Everything
// here runs on the one shell thread; the line buffer and the session state are process-wide.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "shell/handlers.h"

namespace romforge {

// One row of the command table.
struct cmd_node {
    const char* cmd;  // command word; nullptr ends the table
    cmd_func func;
    const char* helpbrief;  // usage text, printed as it stands
};

// The rows in lookup order, followed by the terminating row. The order decides which
// command an abbreviation picks, so it must not change: new rows go at the end.
extern const cmd_node cmdtable[];
constexpr int cmdtable_rows = 46;

// The row whose command word is `word` (after its last "\\"); otherwise the first row whose
// command word begins with it; nullptr for a missing or empty word or when no row matches.
// Case-sensitive.
const cmd_node* get_cmd_func(const char* word);

// Reads one whole line (any length, without its newline) into a buffer that stays valid until
// the next call, and returns it; nullptr at end of input. At a terminal the line is read with
// line editing and the prompt is shown; from a pipe or file there is no prompt.
char* readline(const char* prompt);
// Adds a line to the line-editing history (at a terminal only).
void add_history(const char* line);

// Splits a command line into words (see shell.cpp for the quoting rule), rewriting `line` in
// place; `args` ends with nullptr. False, after a message, for an unterminated quote.
bool split_line(std::string& line, std::vector<char*>& args);

// Reads and runs command lines until end of input or "exit", "q" or "quit".
void shell_loop();

// Runs the command lines of `in` without prompts; stops at the first failing command and
// returns its exit status, else 0.
int shell_batch(FILE* in);

// The process exit status of a handler result: 0 stays 0, positive results pass through, the
// usage results give 2.
int shell_exit_status(int result);

// For handlers whose failure the interactive loop has always followed with the row's usage
// text: prints it outside the one-command form and returns CMD_FAILED.
int shell_failed_with_usage(const char* word);

// "; did you mean X?" for the command word nearest to a mistyped one, or empty.
std::string shell_did_you_mean_command(const char* word);

// What `info` reports about the build; filled in by main.cpp, where the build passes it.
struct build_info {
    const char* compiler;
    const char* platform;
    const char* link_params;
};
const build_info& shell_build_info();

// Start-up: the flags, batch mode, a one-command run on an image, the command named by the
// program name or by the first argument, or the interactive loop; returns the exit status.
int shell_main(int argc, char** argv, const build_info& info);

}  // namespace romforge

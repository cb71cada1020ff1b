// Completion of command lines, shared by Tab in the interactive shell and the hidden
// `romforge [-i IMAGE] complete ...` that the bash completion script calls: command words, the
// options of a command, host paths and, with an image open, partition names and paths inside
// its filesystems. Shell thread only.
#pragma once

#include <string>
#include <vector>

#include "flash/flash.h"

namespace romforge {

// The options a command takes (empty for most), in the order its usage lists them.
const std::vector<std::string>& shell_options_of(const char* cmd);

// Every word that may stand where `prefix` is being typed, after the words `before` (the
// command word first; empty while the command word itself is typed). Directories end with "/".
// `image` (may be null) gives the partition names and paths of image arguments.
std::vector<std::string> shell_complete(const std::vector<std::string>& before, const std::string& prefix,
                                        flash* image);

// The hidden command: `complete PREFIX` (partitions and paths of the open image, or command
// words without one) or `complete --after WORD... PREFIX` (in the context of the words typed so
// far). Prints one candidate a line; returns the exit status.
int shell_complete_command(int argc, char** argv, flash* image);

}  // namespace romforge

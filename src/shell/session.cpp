#include "shell/session.h"

#include <cstdio>

namespace romforge {

shell_session& shell_state() {
    static shell_session session;
    return session;
}

flash* shell_image_or_complain() {
    flash* image = shell_state().root_entry.get();
    if (!image) std::printf("open a file first\n");
    return image;
}

int shell_usage_not_right() {
    std::printf("\tusage not right, please see help\n");
    return -2;
}

void shell_execute_error(const char* func) { std::printf("%s execute error, please check.\n", func); }

}  // namespace romforge

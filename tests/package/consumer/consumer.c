/* A program outside the project using the installed library: prints the version, walks the
 * partitions of an image, lists a directory, reads a file, and shows that a failure comes back
 * as a value with its reason. */
#include <romforge/romforge.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int seen;
static int count_entry(void* ctx, const char* name, const romforge_entry_stat* st) {
    (void)ctx;
    (void)st;
    if (name[0]) ++seen;
    return 0;
}

static void drop(void* ctx, int level, const char* text) {
    (void)ctx;
    (void)level;
    (void)text;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: consumer IMAGE DIR FILE\n");
        return 2;
    }
    if (strcmp(romforge_version(), ROMFORGE_VERSION_STRING) != 0) return 3;
    romforge_set_message_handler(drop, NULL);
    flash* image = flash_load_bin(argv[1]);
    if (!image) {
        fprintf(stderr, "open: %s\n", romforge_last_error());
        return 1;
    }
    printf("version %d.%d.%d\n", ROMFORGE_VERSION_MAJOR, ROMFORGE_VERSION_MINOR, ROMFORGE_VERSION_PATCH);
    printf("partitions %d\n", flash_partition_count(image));
    if (romforge_readdir(image, argv[2], count_entry, NULL) != 0) return 4;
    printf("entries %d\n", seen);
    uint8_t* data = NULL;
    size_t size = 0;
    if (romforge_read_file(image, argv[3], &data, &size) != 0) return 5;
    printf("read %zu\n", size);
    free(data);
    if (romforge_read_file(image, "ROOT/no/such/file", &data, &size) == 0) return 6;
    printf("missing: code %d, %s\n", romforge_last_error_code(),
           romforge_last_error_code() == ROMFORGE_ERR_NOT_FOUND ? "not found" : "other");
    flash_free(image);
    return 0;
}

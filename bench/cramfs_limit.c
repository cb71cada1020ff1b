/* The zlib limit of a cramfs build: walks a host tree in name order, reads every regular file and
 * deflates it in 4 KiB pages with one reused zlib stream (deflateReset between pages, level 6,
 * as cramfs pages are compressed), writing the compressed bytes to OUTPUT as they come. No
 * directory region, no duplicate search, no image layout: what is left is the least memory and
 * time any builder of such an image needs, the yardstick bench/cramfs_peer.sh measures
 * mkcramfs against. One thread.
 *
 * Usage: cramfs_limit DIRECTORY OUTPUT
 * Build: cc -O2 -o cramfs_limit cramfs_limit.c -lz
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#define PAGE 4096

static z_stream zs;
static unsigned char in[PAGE], out[2 * PAGE];
static FILE *dst;
static unsigned long long pages, bytes_out;

static void compress_file(int dirfd, const char *name) {
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    for (;;) {
        ssize_t n = read(fd, in, PAGE);
        if (n <= 0) break;
        deflateReset(&zs);
        zs.next_in = in;
        zs.avail_in = (uInt)n;
        zs.next_out = out;
        zs.avail_out = sizeof out;
        deflate(&zs, Z_FINISH);
        fwrite(out, 1, zs.total_out, dst);
        bytes_out += zs.total_out;
        pages++;
    }
    close(fd);
}

static int by_name(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }

static void walk(int dirfd, int depth) {
    if (depth > 64) return;
    int fd = dup(dirfd);
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    size_t n = 0, cap = 64;
    char **names = malloc(cap * sizeof *names);
    struct dirent *de;
    while ((de = readdir(d))) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        if (n == cap) names = realloc(names, (cap *= 2) * sizeof *names);
        names[n++] = strdup(de->d_name);
    }
    qsort(names, n, sizeof *names, by_name);
    for (size_t k = 0; k < n; ++k) {
        struct stat st;
        if (fstatat(dirfd, names[k], &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode)) {
                compress_file(dirfd, names[k]);
            } else if (S_ISDIR(st.st_mode)) {
                int sub = openat(dirfd, names[k], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (sub >= 0) {
                    walk(sub, depth + 1);
                    close(sub);
                }
            }
        }
        free(names[k]);
    }
    free(names);
    closedir(d);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DIRECTORY OUTPUT\n", argv[0]);
        return 2;
    }
    int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dst = fopen(argv[2], "wb");
    if (root < 0 || !dst || deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
        perror(argv[1]);
        return 1;
    }
    walk(root, 0);
    deflateEnd(&zs);
    if (fclose(dst) != 0) {
        perror(argv[2]);
        return 1;
    }
    fprintf(stderr, "%llu pages, %llu bytes compressed\n", pages, bytes_out);
    return 0;
}

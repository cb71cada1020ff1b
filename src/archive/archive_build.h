// Filesystem images built from archive trees (archive_tree.h) by the builders that take host
// directories: squashfs through the squashfs tree and writers, and the image-building entry
// points that accept either a directory or an archive (recognised by content).
//
// Threads: as for every build, one at a time per process.
#pragma once

#include <string>

#include "archive/archive_tree.h"
#include "cramfs/cramfs.h"
#include "minifs/minifs.h"
#include "squashfs/mkfs.h"

namespace romforge {

// One warning line naming `label` (a partition, or the archive's file name) when the tree holds
// extended attributes that a filesystem `fs` builds cannot keep: "cramfs", "minifs" and
// "squashfs 3.x" keep none; "squashfs" (4.0) keeps those of the user, trusted and security
// namespaces. True when it warned.
bool archive_warn_unkept_xattrs(const archive_node& root, const std::string& label, const char* fs);

// A new squashfs tree holding the archive tree (with the extended attributes a 4.0 image keeps);
// null after a message. `indexed` as for squashfs_new_tree.
squashfs_entry* squashfs_tree_from_archive(const archive_node& root, const squashfs_mkfs_options& o,
                                           bool indexed = true);

// The same, taking the archive tree apart as it goes (each entry goes once it is in the new
// tree; contents are shared), so that the two trees are never both whole in memory. What is left
// of `root` is only to be freed.
squashfs_entry* squashfs_tree_taking_archive(archive_node& root, const squashfs_mkfs_options& o,
                                             bool indexed = true);

// mksqfs: `source` is a host directory or an archive file. 0, or -1 after a message.
int mkfs_squashfs_source(const std::string& source, const std::string& outfile,
                         const squashfs_mkfs_options& o);

// A new cramfs tree holding the archive tree (identical contents share their data, as mkcramfs
// does for a directory); null after a message. The tree is made for writing an image: its nodes
// are linked, not indexed by path, so cramfs_find does not look them up.
entry* cramfs_tree_from_archive(const archive_node& root);

// mkcramfs: `source` is a host directory or an archive file. 0, or -1 after a message.
int mkfs_cramfs_source(const char* source, const char* outfile);

// Stores the archive tree below the root of a mounted minifs device, as minifs_load stores a
// host directory (regular files, directories and symbolic links, with their permission bits;
// any other entry, or one that does not fit, is named and refused; owners and times, which the
// build does not keep, are named once in a warning about `label`). 0, or -1 after messages.
int minifs_load_archive(minifs_device* dev, const archive_node& root, const std::string& label);

}  // namespace romforge

// How a listed entry is opened and checked before a byte of it is read, by
// every thread that opens one: the prefetch's readers, the walk's thread,
// and the workers that read while the directory is still listed.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>

#include "posix/listing/entry_list.h"

// O_NONBLOCK: an entry that has become a FIFO since the listing does not
// wait for a writer at the open; the type check then turns it away.
inline constexpr int ENTRY_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A file by device and inode; `known` is false where there is none.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// What MayRead learnt of an open file.
struct OpenedFile {
    off_t size = 0;
};

// The one test of an opened descriptor, on every way of opening: true, with
// what fstat says in `file`, when it is a regular file and not standard
// output's own file (read, it would hand the tool back what it wrote).
bool MayRead(int descriptor, const FileIdentity& output, OpenedFile* file);

// How entry `name` of kind `kind` is opened: the flags, or -1 when it is
// not to be opened at all. A name the listing called a regular file is
// opened without following a link; a link (or an entry of a file system
// that does not tell) is looked at first, and followed only to a regular
// file.
int OpenFlagsFor(int directory, const char* name, EntryKind kind);

// An open that failed for a reason that waiting or another thread's turn
// can mend: the entry is opened again at its turn.
bool OpenMayBeRetried(int error);

// File systems whose regular files' sizes are what a read gives: local
// ones. Pseudo files (procfs, sysfs) say 0 and hold bytes; a network or
// FUSE file system may say a size of its own or an old one.
bool SizesAreTrue(int directory);

// Where a thread that opens entries gets the listed directory when it makes
// a descriptor table of its own (MakeOwnTable).
struct TableSource {
    int directory = -1;  // in the walk's table
    pid_t walk_task = 0;
    bool walk_is_process = false;
};

// In the walk's thread, once: whether a thread could make its table empty
// and get the directory into it (`source` then says from where).
bool ThreadsMayHaveOwnTables(TableSource* source);

// In a thread other than the walk's: its table made empty, the directory in
// it. Returns the directory's descriptor there; `source.directory` where
// the table stays the walk's, shared; -1 where the table is empty and the
// directory could not be had (the thread then opens nothing). `own`: the
// table is the thread's own (its descriptor numbers say nothing of that:
// the directory may come to have the walk's number in it).
int MakeOwnTable(const TableSource& source, bool* own);

// In a thread whose table is its own (MakeOwnTable): a copy of the walk's
// descriptor `descriptor` in it; -1 where none can be had.
int TakeWalkDescriptor(const TableSource& source, int descriptor);

// Whether the calling thread's table is its own: a pool's thread keeps the
// table a job made from job to job (with nothing left open in it).
bool ThisThreadsTableIsOwn();

// A job's directory on a pool's thread: MakeOwnTable's where the threads
// may have tables of their own (`own_tables`); else the walk's descriptor
// where the thread shares the walk's table, -1 where its table is its own
// already (a job before made it so) and the directory cannot be reached.
int DirectoryForJob(const TableSource& source, bool own_tables, bool* own);

// The walk's descriptor `descriptor` as the calling thread reaches it: the
// same number in the walk's table, shared, or a copy in the thread's own
// (TakeWalkDescriptor; `*copy` set, to be closed after). -1 where no copy
// can be had. `source`: the walk's (WalkTableHere, in the walk's thread).
int ReachWalkDescriptor(const TableSource& source, int descriptor, bool* copy);

// In the walk's thread: its table, as the threads beside it reach it.
TableSource WalkTableHere(int directory);

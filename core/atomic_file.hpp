// Whole-file replacement that survives a crash at any point: a reader sees the old file or the
// new one, never a mix. Write a temporary beside the target, fsync, rename over the target,
// fsync the folder. Also the folder helper and a rename that refuses to replace.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/bytes.hpp"

namespace pellacrest::core {

// code: "create_dir_failed", "open_tmp_failed", "write_failed", "fsync_failed" or
// "rename_failed". os_error is the errno of the failing call (0 when there was none).
// Only the code is meant for the person; os_error is for logs and tests.
struct AtomicWriteError {
  const char* code;
  int os_error = 0;
};

struct AtomicWriteOptions {
  // Marks secrets and keys. Every file is written 0600 and every missing parent folder made
  // 0700 either way, exactly, whatever the umask.
  bool secret = false;
  // For targets that must never be overwritten: the final rename refuses an existing target
  // ("rename_failed" with EEXIST) and the existing file is left untouched.
  bool no_replace = false;
};

// Creates the folder and every missing parent. An existing folder is success; an existing
// non-folder, or any creation failure, is "create_dir_failed".
std::expected<void, AtomicWriteError> ensure_dir(const std::filesystem::path& dir,
                                                 const AtomicWriteOptions& options = {});

// Replaces `target` as a whole with `bytes`. The parent folder is created when missing.
// The temporary is "<target>.tmp-<12 lowercase hex digits>", created with O_EXCL, and removed
// on every failure; the target keeps its old content in every failure case.
std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& target,
                                                        ByteView bytes,
                                                        const AtomicWriteOptions& options = {});

// Renames `from` to `to` only when `to` does not exist (renameat2 RENAME_NOREPLACE), then
// fsyncs the folder of `to`. "rename_failed" with EEXIST when `to` exists.
std::expected<void, AtomicWriteError> rename_noreplace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

}  // namespace pellacrest::core

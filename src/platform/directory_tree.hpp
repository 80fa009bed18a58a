// Building a tree of folders and files inside one folder without ever
// trusting a path: the folder is opened once and everything below it is
// created relative to an open folder, one name at a time, never through a
// link. Used to unpack archives whose entry names come from outside.
// Errors carry errno, as in files.hpp.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace tolmak::platform {

// Opens an existing folder (O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC).
std::expected<FileHandle, FileError> open_directory(const std::filesystem::path& dir);

// The folder `name` inside `parent`, made with `mode` when missing (mkdirat),
// then opened without following a link; an existing file or link fails.
// `name` is one component: no '/', not "." or "..".
std::expected<FileHandle, FileError> open_or_make_subdirectory(const FileHandle& parent, const std::string& name,
                                                               unsigned mode);

// A new regular file `name` inside `parent`
// (O_CREAT|O_EXCL|O_NOFOLLOW|O_WRONLY|O_CLOEXEC); an existing entry of any
// kind fails with EEXIST. The mode is set exactly (fchmod, no umask).
std::expected<FileHandle, FileError> create_new_file_at(const FileHandle& parent, const std::string& name,
                                                        unsigned mode);

// A second descriptor of the same open file or folder (close-on-exec).
std::expected<UniqueFd, FileError> duplicate_descriptor(const FileHandle& handle);

// One new folder (mkdir, not recursive); an existing entry fails with EEXIST.
std::expected<void, FileError> make_directory(const std::filesystem::path& dir, unsigned mode);

// Moves a folder (or file) to a name that must not exist yet:
// renameat2(RENAME_NOREPLACE), without any fallback (a plain rename would
// replace an empty folder). The parent folder is synced afterwards.
std::expected<void, FileError> move_directory_no_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to);

// The names of the folders directly inside `dir` (links are not folders here).
std::expected<std::vector<std::string>, FileError> subfolder_names(const std::filesystem::path& dir);

// Removes a folder and everything in it; links are removed, never followed.
// Holds at most three descriptors whatever the depth of the tree.
// Best effort: the first failure is reported, the walk goes on.
std::expected<void, FileError> remove_tree(const std::filesystem::path& dir);

}  // namespace tolmak::platform

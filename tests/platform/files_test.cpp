/*
 * Exercises the platform file layer on real files: link-aware inspection, exclusive creation,
 * opening, size-limited reads, renames with and without replacement, removal, recursive folder
 * creation and injected faults. The FilesTest fixture plants files, links and FIFOs under its own
 * TempDir, so each test starts from an empty folder. The store helper replays the
 * temporary-file-then-replace sequence step by step and reports where it stopped. ScopedFileFault
 * arms a one-shot failure that the last two tests check fires on exactly the chosen operation and
 * file, then stays spent.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_faults.hpp"
#include "platform/file_io.hpp"
#include "platform/support/temp_dir.hpp"

namespace tolmak::platform {
namespace {

namespace fs = std::filesystem;

// Helpers that build each test's entries inside dir_, so names never collide across tests.
class FilesTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // create_symlink does not require the target to exist, which lets tests plant dangling links.
  fs::path link(const std::string& name, const fs::path& target) {
    auto path = dir_ / name;
    fs::create_symlink(target, path);
    return path;
  }
  // Gives tests an entry that is neither a regular file, a folder nor a link.
  fs::path fifo(const std::string& name) {
    auto path = dir_ / name;
    ::mkfifo(path.c_str(), 0600);
    return path;
  }
  // Reads raw bytes; a missing file yields an empty string, because the failed stream produces no
  // characters.
  static std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  testing::TempDir dir_;
};

// Links report Symlink with size 0 whatever they point to, and a path through a regular file
// counts as Missing rather than as an error.
TEST_F(FilesTest, InspectEntryNeverFollowsLinks) {
  auto file = write("file", "12345");
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* label;
    fs::path path;
    EntryKind kind;
    std::uint64_t size;
  };
  const std::vector<Case> cases = {
      {"file", file, EntryKind::Regular, 5},
      {"folder", dir_ / "folder", EntryKind::Directory, 0},
      {"link to a file", link("to-file", file), EntryKind::Symlink, 0},
      {"link to a folder", link("to-folder", dir_ / "folder"), EntryKind::Symlink, 0},
      {"dangling link", link("dangling", dir_ / "nowhere"), EntryKind::Symlink, 0},
      {"fifo", fifo("fifo"), EntryKind::Other, 0},
      {"missing", dir_ / "missing", EntryKind::Missing, 0},
      {"below a file", file / "child", EntryKind::Missing, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto info = inspect_entry(c.path);
    // Every case must produce a value, missing ones included: absence is a kind, not a failure.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, c.kind);
    EXPECT_EQ(info->size, c.size);
  }
}

// create_new_file must fail with EEXIST for any existing name, including a dangling link.
TEST_F(FilesTest, CreateNewRefusesEveryExistingEntry) {
  auto file = write("file", "old");
  fs::create_directory(dir_ / "folder");
  const std::vector<std::pair<const char*, fs::path>> cases = {
      {"file", file},
      {"folder", dir_ / "folder"},
      {"link to a file", link("to-file", file)},
      {"dangling link", link("dangling", dir_ / "would-be-created")},
  };
  for (const auto& [label, path] : cases) {
    SCOPED_TRACE(label);
    auto created = create_new_file(path);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().code, EEXIST);
  }
  // The refused attempts left the file's content alone, so nothing was truncated before the
  // refusal.
  EXPECT_EQ(content_of(file), "old");
  // The dangling link was not followed, so its target was not created through it.
  EXPECT_FALSE(fs::exists(dir_ / "would-be-created"));
}

// Walks one handle through write, sync and close; after close the handle reports itself invalid.
TEST_F(FilesTest, CreateNewWritesSyncsAndCloses) {
  auto path = dir_ / "new";
  auto created = create_new_file(path, 0600);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->write_all("hello").has_value());
  EXPECT_TRUE(created->sync().has_value());
  EXPECT_TRUE(created->close().has_value());
  EXPECT_FALSE(created->valid());
  EXPECT_EQ(content_of(path), "hello");
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The requested 0600 appears on disk, checked with lstat so a link could not stand in for the
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, DescriptorsAreCloseOnExecAndMovedOnce) {
  auto created = create_new_file(dir_ / "f");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(::fcntl(created->fd(), F_GETFD) & FD_CLOEXEC);
  int fd = created->fd();
  // The move hands over the same descriptor number without duplicating it, and the source becomes
  // invalid.
  FileHandle moved = std::move(*created);
  EXPECT_FALSE(created->valid());
  EXPECT_EQ(moved.fd(), fd);
  // Assigning an empty handle closes the descriptor, so fcntl on the saved number then fails.
  moved = FileHandle();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed exactly once, by the last owner
}

// Each errno is what the call must yield, 0 meaning success. A link is refused with ELOOP and a
// folder with EISDIR. A FIFO gets ENXIO from the truncating open and EINVAL from the reading one.
TEST_F(FilesTest, OpeningExistingEntriesAcceptsRegularFilesOnly) {
  auto file = write("file", "old content");
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* label;
    fs::path path;
    int truncate_error;  // 0: accepted
    int read_error;
  };
  const std::vector<Case> cases = {
      {"file", file, 0, 0},
      {"link to a file", link("to-file", file), ELOOP, ELOOP},
      {"folder", dir_ / "folder", EISDIR, EISDIR},
      // Neither open waits for the other side of a FIFO.
      {"fifo", fifo("fifo"), ENXIO, EINVAL},
      {"missing", dir_ / "missing", 0, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Reading runs first, so the missing case sees ENOENT before create_or_truncate_file creates
    // the file, as the last check confirms.
    auto reading = open_for_reading(c.path);
    EXPECT_EQ(reading.has_value() ? 0 : reading.error().code, c.read_error);
    auto truncating = create_or_truncate_file(c.path);
    EXPECT_EQ(truncating.has_value() ? 0 : truncating.error().code, c.truncate_error);
  }
  // Only the plain file case truncated it; the link case was refused rather than truncating
  // through the link.
  EXPECT_EQ(content_of(file), "");
  EXPECT_TRUE(fs::exists(dir_ / "missing"));
}

// The limit is inclusive: 1000 bytes pass with limit 1000 but fail with EFBIG at 999, and a zero
// limit accepts an empty file but not one byte.
TEST_F(FilesTest, ReadFileLimitedHoldsTheLimitExactly) {
  struct Case {
    const char* label;
    fs::path path;
    std::uint64_t limit;
    int error;  // 0: read whole
  };
  const std::string content(1000, 'x');
  auto file = write("file", content);
  const std::vector<Case> cases = {
      {"exactly the limit", file, 1000, 0},
      {"one byte over", file, 999, EFBIG},
      {"far under", file, 1 << 20, 0},
      {"empty file, zero limit", write("empty", ""), 0, 0},
      {"one byte, zero limit", write("one", "x"), 0, EFBIG},
      {"missing", dir_ / "missing", 10, ENOENT},
      {"link", link("link", file), 1 << 20, ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_file_limited(c.path, c.limit);
    if (c.error == 0) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, content_of(c.path));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code, c.error);
    }
  }
}

TEST(ReadFileLimited, HoldsTheLimitForFilesThatStateNoSize) {
  // Kernel files report size 0; their real content still counts against the limit.
  auto whole = read_file_limited("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_NE(whole->find("Pid:"), std::string::npos);
  // 16 bytes is far below the real content, so the read must count the bytes it gets, not the
  // reported size of 0, to reach EFBIG.
  auto limited = read_file_limited("/proc/self/status", 16);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().code, EFBIG);
}

// replace_file renames the source over the target, creates a target that does not exist yet, and
// fails with ENOENT on a missing source while leaving the target as it was.
TEST_F(FilesTest, ReplaceFileMovesOverTheTarget) {
  auto target = write("target", "old");
  auto source = write("source", "new");
  ASSERT_TRUE(replace_file(source, target).has_value());
  EXPECT_EQ(content_of(target), "new");
  EXPECT_FALSE(fs::exists(source));

  auto fresh = write("fresh", "first");
  ASSERT_TRUE(replace_file(fresh, dir_ / "absent").has_value());
  EXPECT_EQ(content_of(dir_ / "absent"), "first");

  auto missing = replace_file(dir_ / "no-source", target);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(content_of(target), "new");
}

// Each refused target must fail with EEXIST and leave the source in place, which lets the loop
// reuse one source.
TEST_F(FilesTest, RenameNoReplaceRefusesAnyExistingTarget) {
  auto source = write("source", "new");
  auto file = write("file", "old");
  fs::create_directory(dir_ / "folder");
  const std::vector<std::pair<const char*, fs::path>> refused = {
      {"file", file},
      {"folder", dir_ / "folder"},
      {"dangling link", link("dangling", dir_ / "nowhere")},
  };
  for (const auto& [label, target] : refused) {
    SCOPED_TRACE(label);
    auto moved = rename_no_replace(source, target);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().code, EEXIST);
    EXPECT_EQ(content_of(source), "new");
  }
  EXPECT_EQ(content_of(file), "old");

  ASSERT_TRUE(rename_no_replace(source, dir_ / "free").has_value());
  EXPECT_EQ(content_of(dir_ / "free"), "new");
  EXPECT_FALSE(fs::exists(source));
}

TEST_F(FilesTest, RemoveFileToleratesAMissingFile) {
  auto file = write("file", "x");
  EXPECT_TRUE(remove_file(file).has_value());
  EXPECT_FALSE(fs::exists(file));
  // A second removal of the same, now missing, file still succeeds, so callers may remove
  // unconditionally.
  EXPECT_TRUE(remove_file(file).has_value());
  // A link is removed, never its target.
  auto target = write("target", "kept");
  auto l = link("link", target);
  EXPECT_TRUE(remove_file(l).has_value());
  EXPECT_EQ(content_of(target), "kept");
}

// The mode applies to created levels, here checked on the deepest one. ENOTDIR comes back both
// when a regular file sits on the way and when it is the path itself.
TEST_F(FilesTest, CreateDirectoriesMakesEveryLevel) {
  auto deep = dir_ / "a" / "b" / "c";
  // Qualified because argument-dependent lookup on fs::path would also find
  // std::filesystem::create_directories.
  ASSERT_TRUE(platform::create_directories(deep, 0700).has_value());
  struct stat st{};
  ASSERT_EQ(::lstat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(platform::create_directories(deep).has_value()) << "existing folders are fine";
  EXPECT_TRUE(platform::create_directories(dir_ / "a" / "b" / "d/").has_value()) << "trailing separator";

  auto file = write("file", "x");
  auto through_file = platform::create_directories(file / "sub");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().code, ENOTDIR);
  auto on_file = platform::create_directories(file);
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().code, ENOTDIR);
}

// The write sequence of an atomic store, one step per injectable operation.
struct Step {
  FileOperation operation;
  const char* name;
};
// A position in kSteps is the step number store returns. The name is the operation string a
// FileError carries, so both sync steps read fsync.
const std::vector<Step> kSteps = {
    {FileOperation::Create, "open"},  {FileOperation::Write, "write"},
    {FileOperation::Sync, "fsync"},   {FileOperation::Close, "close"},
    {FileOperation::Rename, "rename"}, {FileOperation::SyncDirectory, "fsync"},
};

// Runs the sequence; returns the index of the failing step (or kSteps.size()) and its error.
std::pair<std::size_t, FileError> store(const fs::path& temp, const fs::path& target, const std::string& bytes) {
  // Each early return reports the failing step's index; Rename and SyncDirectory faults both
  // surface from replace_file, at index 4.
  auto created = create_new_file(temp);
  if (!created) return {0, created.error()};
  if (auto r = created->write_all(bytes); !r) return {1, r.error()};
  if (auto r = created->sync(); !r) return {2, r.error()};
  if (auto r = created->close(); !r) return {3, r.error()};
  if (auto r = replace_file(temp, target); !r) return {4, r.error()};
  // kSteps.size(), here 6, marks a complete run, paired with a default FileError.
  return {kSteps.size(), FileError{}};
}

// For each step, arms a one-shot ENOSPC fault, runs store, and checks the failing index, the
// error's operation name and whether the target already holds the new bytes.
TEST_F(FilesTest, InjectedFaultsFailTheChosenOperationOnce) {
  auto target = write("target", "old");
  auto temp = dir_ / "target.tmp";
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    SCOPED_TRACE(i);
    // create_new_file refuses an existing temp, so any leftover is removed first; the result is
    // ignored because the file is often absent.
    remove_file(temp);
    ScopedFileFault fault({kSteps[i].operation, ENOSPC});
    auto [failed_at, error] = store(temp, target, "new");
    // The directory sync runs inside replace_file, step 4.
    std::size_t expected_step = kSteps[i].operation == FileOperation::SyncDirectory ? 4 : i;
    EXPECT_EQ(failed_at, expected_step);
    EXPECT_EQ(error.code, ENOSPC);
    EXPECT_EQ(error.operation, kSteps[i].name);
    EXPECT_TRUE(fault.fired());
    // Only a failed directory sync comes after the move itself.
    EXPECT_EQ(content_of(target), kSteps[i].operation == FileOperation::SyncDirectory ? "new" : "old");
    // Spent: the same sequence now goes through.
    remove_file(temp);
    EXPECT_EQ(store(temp, target, "new").first, kSteps.size());
    // Puts "old" back in the target, so the next iteration's content check starts from the same
    // state.
    ASSERT_TRUE(replace_file(write("restore", "old"), target).has_value());
  }
}

// Faults scoped to the file named a must leave operations on b alone and fail the first matching
// one on a. truncate_existing is reported as fdatasync and matched as a SyncData fault.
TEST_F(FilesTest, InjectedFaultsHitOnlyTheNamedFileAndStayOffOnceDisarmed) {
  auto a = create_new_file(dir_ / "a");
  auto b = create_new_file(dir_ / "b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  struct Case {
    const char* label;
    FileOperation operation;
    const char* name;
    // Runs on the open file or on the path that names it.
    std::function<std::expected<void, FileError>(FileHandle&, const fs::path&)> run;
  };
  const Case cases[] = {
      // First, while both files are still empty: a truncation under the
      // handles' positions would leave a hole before the later writes.
      {"truncate", FileOperation::SyncData, "fdatasync",
       [](FileHandle&, const fs::path& p) { return truncate_existing(p); }},
      {"write", FileOperation::Write, "write", [](FileHandle& f, const fs::path&) { return f.write_all("x"); }},
      {"sync", FileOperation::Sync, "fsync", [](FileHandle& f, const fs::path&) { return f.sync(); }},
      {"sync data", FileOperation::SyncData, "fdatasync",
       [](FileHandle& f, const fs::path&) { return sync_data(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Armed anew per case and disarmed when fault leaves scope at the end of the iteration.
    ScopedFileFault fault({c.operation, EIO, dir_ / "a"});
    EXPECT_TRUE(c.run(*b, dir_ / "b").has_value()) << "another file is not affected";
    EXPECT_FALSE(fault.fired());
    auto failed = c.run(*a, dir_ / "a");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, EIO);
    EXPECT_EQ(failed.error().operation, c.name);
    EXPECT_TRUE(fault.fired());
    EXPECT_TRUE(c.run(*a, dir_ / "a").has_value()) << "spent after one failure";
  }
  {
    // A rename is hit from either side.
    ScopedFileFault fault({FileOperation::Rename, EIO, dir_ / "c"});
    // Neither side of this move names c, so it passes; the next move names c as its target and is
    // hit.
    EXPECT_TRUE(rename_no_replace(dir_ / "b", dir_ / "b2").has_value());
    EXPECT_FALSE(rename_no_replace(dir_ / "b2", dir_ / "c").has_value());
    EXPECT_TRUE(fault.fired());
  }
  {
    // Armed and dropped with no operation in between.
    ScopedFileFault unused({FileOperation::Write, EIO});
  }
  EXPECT_TRUE(a->write_all("d").has_value()) << "a fault that went out of scope never fires";
  EXPECT_TRUE(a->close().has_value());
  // a holds "x" from the write case, whose first attempt failed and whose second succeeded, then
  // "d". The truncation ran earlier, while a was still empty.
  EXPECT_EQ(content_of(dir_ / "a"), "xd");
}

}  // namespace
}  // namespace tolmak::platform

/*
 * Tests named locks that exclude each other across threads and processes. acquire_named_lock takes
 * a name and a timeout and returns a NamedLock or a NamedLockError. The lock lives in a private
 * folder under XDG_RUNTIME_DIR, which the fixture points at a fresh TempDir for each test. The
 * cases cover timeouts, wake-up by release rather than by polling, moves, the release when a
 * holder process is killed, forked children, unsafe names and planted links, the choice of folder
 * without the variable, and the checks of ensure_private_directory.
 */
#include "platform/named_lock.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/support/scoped_env.hpp"
#include "platform/support/temp_dir.hpp"

namespace tolmak::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every lock of a test lives in its own runtime folder.
class NamedLockTest : public ::testing::Test {
 protected:
  // Set in the constructor, so the variable is in place before any test body asks for the lock
  // folder; env_ is declared after runtime_, so it is destroyed first.
  NamedLockTest() { env_.set("XDG_RUNTIME_DIR", runtime_.path().string()); }

  testing::TempDir runtime_;
  testing::ScopedEnv env_;
};

TEST_F(NamedLockTest, FolderIsPrivateUnderTheRuntimeDir) {
  auto dir = named_lock_directory();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, runtime_.path() / "com.local.tolmak.gateway");
  struct stat st{};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The 07777 mask also catches setuid, setgid and sticky bits, so only a plain 0700 passes.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(NamedLockTest, AcquisitionsInOneProcessExcludeEachOther) {
  auto first = acquire_named_lock("configuration-transaction", 0ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->held());

  auto started = std::chrono::steady_clock::now();
  // A second acquisition in the same process must block for the full 150ms and then fail with
  // TimedOut; the 5s bound only catches a hang.
  auto second = acquire_named_lock("configuration-transaction", 150ms);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), NamedLockError::TimedOut);
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);

  // Another name is another lock.
  EXPECT_TRUE(acquire_named_lock("single-instance", 0ms).has_value());

  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(acquire_named_lock("configuration-transaction", 0ms).has_value());
}

TEST_F(NamedLockTest, WaiterGetsTheLockWhenAnotherThreadReleasesIt) {
  auto holder = acquire_named_lock("configuration-transaction", 0ms);
  ASSERT_TRUE(holder.has_value());
  // The lock is moved into the thread, so it is released on a thread other than the one that took
  // it.
  std::thread releaser([lock = std::move(*holder)]() mutable {
    std::this_thread::sleep_for(100ms);
    lock.release();
  });
  auto waiter = acquire_named_lock("configuration-transaction", 10s);
  releaser.join();
  ASSERT_TRUE(waiter.has_value());
  EXPECT_TRUE(waiter->held());
}

// A thread of this process waits for another without polling: the release
// wakes it, however long the poll interval would be.
TEST_F(NamedLockTest, WaiterInThisProcessIsWokenByTheReleaseNotByPolling) {
  auto holder = acquire_named_lock("configuration-transaction", 0ms);
  ASSERT_TRUE(holder.has_value());
  std::atomic<int> polls{0};
  std::expected<NamedLock, NamedLockError> waiter = std::unexpected(NamedLockError::Failed);
  std::thread waiting([&] {
    // The callback runs on each poll; polls must stay 0, because a waiter in this process is woken
    // by the release itself.
    waiter = acquire_named_lock("configuration-transaction", 60s, [&](std::chrono::milliseconds) {
      ++polls;
      std::this_thread::sleep_for(1ms);
    });
  });
  // Give the waiter time to start waiting (or to poll): a hint, not a measure.
  for (int i = 0; i < 100 && polls == 0; ++i) std::this_thread::sleep_for(1ms);
  holder->release();
  waiting.join();
  ASSERT_TRUE(waiter.has_value());
  EXPECT_TRUE(waiter->held());
  EXPECT_EQ(polls, 0);
}

TEST_F(NamedLockTest, MovedLockIsReleasedOnceByItsLastOwner) {
  auto taken = acquire_named_lock("moved", 0ms);
  ASSERT_TRUE(taken.has_value());
  NamedLock owner = std::move(*taken);
  // The moved-from lock reports not held, and its release leaves the lock taken until owner is
  // reset.
  EXPECT_FALSE(taken->held());
  taken->release();  // the emptied one has nothing to release
  EXPECT_FALSE(acquire_named_lock("moved", 0ms).has_value());
  owner = NamedLock();
  EXPECT_TRUE(acquire_named_lock("moved", 0ms).has_value());
}

TEST_F(NamedLockTest, HolderKilledBySigkillReleasesTheLock) {
  // The pipe makes the parent wait until the child has tried the lock, so the checks below do not
  // race the child's start.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto lock = acquire_named_lock("configuration-transaction", 0ms);
    char status = lock ? 'y' : 'n';
    (void)!::write(ready[1], &status, 1);
    // The child never exits by itself, so no destructor or release runs before SIGKILL ends it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(status, 'y');

  auto while_held = acquire_named_lock("configuration-transaction", 50ms);
  EXPECT_FALSE(while_held.has_value());

  ::kill(child, SIGKILL);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  // The dead child's file lock is dropped with its descriptors, so the parent gets the lock within
  // 2s.
  auto after = acquire_named_lock("configuration-transaction", 2s);
  EXPECT_TRUE(after.has_value());
}

// A child forked while a thread of this process holds the lock inherits a
// copy of the in-process queue whose holder it does not have: it must wait
// for the file lock alone, and get it once the parent lets go.
TEST_F(NamedLockTest, ChildForkedWhileTheLockIsHeldGetsItWhenTheParentReleases) {
  auto held = acquire_named_lock("configuration-transaction", 0ms);
  ASSERT_TRUE(held.has_value());
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[0]);
    // Must succeed within 5s through the file lock alone, since the inherited queue's holder is a
    // thread the child does not have.
    auto lock = acquire_named_lock("configuration-transaction", 5s);
    char status = lock ? 'y' : 'n';
    (void)!::write(done[1], &status, 1);
    ::_exit(0);
  }
  ::close(done[1]);
  std::this_thread::sleep_for(50ms);  // lets the child start waiting: a hint, not a measure
  held->release();
  char status = 0;
  ASSERT_EQ(::read(done[0], &status, 1), 1);
  ::close(done[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_EQ(status, 'y');
}

TEST_F(NamedLockTest, RefusesUnsafeNamesAndPlantedLinks) {
  // Empty and dot names, separators and an embedded NUL (the length 3 keeps it) must all be
  // refused with Unavailable.
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("../escape"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto lock = acquire_named_lock(name, 0ms);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), NamedLockError::Unavailable);
  }
  auto dir = named_lock_directory();
  ASSERT_TRUE(dir.has_value());
  // A link planted where the lock file would go must be refused, and its target must not be
  // created through it.
  fs::create_symlink(runtime_.path() / "elsewhere", *dir / "planted.lock");
  auto planted = acquire_named_lock("planted", 0ms);
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error(), NamedLockError::Unavailable);
  EXPECT_FALSE(fs::exists(runtime_.path() / "elsewhere"));
}

// Without XDG_RUNTIME_DIR (unset, empty or relative) the session's own
// /run/user/<uid> is preferred, so cron jobs and services meet the desktop
// session's locks; the temporary folder is the last resort.
TEST(NamedLockDirectory, WithoutTheVariablePrefersTheSessionFolderThenTheTemporaryOne) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* label;
    std::optional<std::string> runtime;
    const char* session_folder;  // how /run/user/<uid> looks: "private", "open", "link", "missing"
    bool uses_session_folder;
  };
  const Case cases[] = {
      {"unset, private session folder", std::nullopt, "private", true},
      {"empty, private session folder", std::string(""), "private", true},
      {"relative, private session folder", std::string("relative/run"), "private", true},
      {"unset, session folder open to others", std::nullopt, "open", false},
      {"unset, session folder is a link", std::nullopt, "link", false},
      {"unset, no session folder", std::nullopt, "missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir base;
    // Passing the roots lets each case build its own run-user and temporary folders inside base.
    const LockFolderRoots roots{base / "run-user", base / "tmp"};
    fs::create_directories(roots.run_user);
    fs::create_directories(roots.temporary);
    const fs::path session = roots.run_user / uid;
    const std::string kind = c.session_folder;
    if (kind == "private" || kind == "open") {
      fs::create_directory(session);
      ::chmod(session.c_str(), kind == "private" ? 0700 : 0755);
    } else if (kind == "link") {
      fs::create_directory(base / "real");
      ::chmod((base / "real").c_str(), 0700);
      fs::create_directory_symlink(base / "real", session);
    }
    testing::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", c.runtime);
    auto dir = named_lock_directory(roots);
    ASSERT_TRUE(dir.has_value());
    // Only a private real session folder is used; otherwise the folder name gets a "-<uid>" suffix
    // inside the temporary folder.
    EXPECT_EQ(*dir, c.uses_session_folder ? session / "com.local.tolmak.gateway"
                                          : roots.temporary / ("com.local.tolmak.gateway-" + uid));
  }
}

TEST(EnsurePrivateDirectory, AcceptsOnlyAnOwnedPrivateRealFolder) {
  testing::TempDir base;
  fs::create_directory(base / "good");
  ::chmod((base / "good").c_str(), 0700);
  fs::create_directory(base / "open");
  ::chmod((base / "open").c_str(), 0755);
  fs::create_directory(base / "setgid");
  ::chmod((base / "setgid").c_str(), 02700);
  fs::create_symlink(base / "good", base / "link");
  std::ofstream(base / "file") << "x";
  fs::create_directory(base / "foreign");
  ::chmod((base / "foreign").c_str(), 0700);
  // Changing the owner needs privilege, so the foreign-owner case is added only when chown
  // succeeded.
  bool can_chown = ::chown((base / "foreign").c_str(), 65534, 65534) == 0;

  struct Case {
    const char* label;
    fs::path dir;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"missing: created", base / "created", true},
      {"existing 0700", base / "good", true},
      {"group and others may enter", base / "open", false},
      {"extra mode bits", base / "setgid", false},
      {"link to a good folder", base / "link", false},
      {"regular file", base / "file", false},
      {"parent missing", base / "none" / "child", false},
  };
  if (can_chown) cases.push_back({"owned by another user", base / "foreign", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only a missing folder, which gets created, and an existing real 0700 folder are accepted.
    EXPECT_EQ(ensure_private_directory(c.dir).has_value(), c.accepted);
  }
  struct stat st{};
  ASSERT_EQ(::lstat((base / "created").c_str(), &st), 0);
  // The created folder got exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(EnsurePrivateDirectory, CreatesWithMode0700WhateverTheUmask) {
  testing::TempDir base;
  // A plain mkdir with 0700 under umask 0277 would give 0700 & ~0277 = 0400; the result must still
  // be 0700.
  mode_t old = ::umask(0277);
  auto made = ensure_private_directory(base / "private");
  ::umask(old);
  ASSERT_TRUE(made.has_value());
  struct stat st{};
  ASSERT_EQ(::lstat((base / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace tolmak::platform

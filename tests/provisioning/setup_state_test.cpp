/*
 * Tests setup status on its own: the key order and value formats of its JSON, when a pause request
 * is taken, and how a status lock that failed while held answers afterwards. A broken lock turns
 * every read into the fixed unreadable status, ignores later publishes and refuses pauses.
 */
#include "provisioning/setup_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace tolmak::provisioning {
namespace {

// A pausable download status at 10 of 100 bytes, used as the baseline for the tests below.
SetupStatus downloading() {
  SetupStatus s;
  s.stage = SetupStage::DownloadingModel;
  s.artifact_label = "model";
  s.completed_bytes = 10;
  s.total_bytes = 100;
  s.bytes_per_second = 2.5;
  s.estimated_seconds_remaining = 36;
  s.message = "正在下载并保存到安全临时文件…";
  s.can_pause = true;
  return s;
}

TEST(SetupStatus, JsonHasElevenKeysInOrder) {
  EXPECT_EQ(serialize_setup_status(downloading()),
            "{\"stage\":\"downloadingModel\",\"artifactLabel\":\"model\",\"completedBytes\":10,\"totalBytes\":100,"
            "\"bytesPerSecond\":2.5,\"estimatedSecondsRemaining\":36,\"errorCode\":null,"
            "\"message\":\"正在下载并保存到安全临时文件…\",\"canPause\":true,\"canResume\":false,\"canRetry\":false}");
  SetupStatus failed = unreadable_setup_status();
  // A NaN rate cannot be written as a JSON number, so it must serialize as null.
  failed.bytes_per_second = std::nan("");
  EXPECT_EQ(serialize_setup_status(failed),
            "{\"stage\":\"failed\",\"artifactLabel\":null,\"completedBytes\":0,\"totalBytes\":0,"
            "\"bytesPerSecond\":null,\"estimatedSecondsRemaining\":null,\"errorCode\":\"internal\","
            "\"message\":\"安装状态暂时不可用。\",\"canPause\":false,\"canResume\":false,\"canRetry\":true}");
}

TEST(SetupState, PauseActsOnlyWhileADownloadCanPause) {
  SetupRuntimeState state;
  EXPECT_EQ(setup_pause(state).stage, SetupStage::Idle);
  EXPECT_EQ(state.pause_requested.load(), 0);

  publish_setup_status(state, downloading());
  SetupStatus after = setup_pause(state);
  // Pausing during a pausable download sets pause_requested to 1 and clears canPause. It keeps the
  // stage and counts and swaps the message.
  EXPECT_EQ(state.pause_requested.load(), 1);
  EXPECT_FALSE(after.can_pause);
  EXPECT_EQ(after.message, "正在安全暂停下载…");
  EXPECT_EQ(after.stage, SetupStage::DownloadingModel);
  EXPECT_EQ(after.completed_bytes, 10u);
}

TEST(SetupState, BrokenLockAnswersUnreadableAndDropsPublishes) {
  SetupRuntimeState state;
  publish_setup_status(state, downloading());
  try {
    // An exception thrown while the guard is held breaks the lock, which this test relies on; the
    // catch block only contains it.
    auto guard = state.status.lock();
    throw std::runtime_error("holder failed");
  } catch (...) {
  }
  // This publish is dropped, so the next read still answers unreadable instead of the initial
  // status.
  publish_setup_status(state, initial_setup_status());
  EXPECT_EQ(serialize_setup_status(setup_status(state)), serialize_setup_status(unreadable_setup_status()));
  // On a broken lock, a pause requests nothing.
  setup_pause(state);
  EXPECT_EQ(state.pause_requested.load(), 0);
}

}  // namespace
}  // namespace tolmak::provisioning

/*
 * Tests the nine local configuration commands. Each command takes the runtime state, a
 * compatibility flag and the services bundle, and answers either a JSON value or a fixed error
 * string. The fixture wires a fake key store, a scripted random source, a recording clipboard and
 * a manual clock into the services. At teardown it scans every answer and every file under the
 * data directory for the "vzk_" secret prefix. The cases cover the order of refusals, the API key
 * lifecycle, connections that reference keys, storage, randomness and keyring failures, and
 * keyring calls made outside the configuration locks.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "config/api_key_auth.hpp"
#include "config/commands.hpp"
#include "config/master_key.hpp"
#include "config/settings_store.hpp"
#include "config/support/config_fixture.hpp"

namespace tolmak::config {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeyStore;
using testing::make_connection;
using testing::read_file;
using testing::RecordingClipboard;
using testing::ScriptedRandom;
using testing::write_file;

// Expected error texts are compared verbatim, so any change of wording in the commands has to be
// mirrored in these constants.
const std::string kStorageUnavailable = "无法安全读取或保存本地配置。";
const std::string kInvalidConnection = "连接配置无效；只允许受支持的本地回环地址与已登记的 API Key。";
const std::string kInvalidConnectionId = "连接配置标识无效。";
const std::string kInvalidLabel = "API Key 标签无效，或当前用户的 DPAPI 无法保护该密钥。";
const std::string kDuplicateLabel = "密钥名称已存在，请使用其他名称。";
const std::string kKeyUnavailable = "API Key 不存在、已撤销或状态变更无效。";
const std::string kKeyInUse = "该 API Key 正被已保存的连接使用，暂时不能删除。";
const std::string kClipboardUnavailable = "无法写入系统剪贴板。";
const std::string kRandomUnavailable = "无法使用 Windows 安全随机数生成器创建 API Key。";
const std::string kIncompatible = "您的电脑无法运行该软件";

class CommandsTest : public ::testing::Test {
 protected:
  // Services are built around the shared fakes, and then the clock is pointed at clock_, so
  // set_wall and advance in a test move the time the commands read. The start time of
  // 1700000000500 ms is what KeyLifecycle later sees truncated to whole seconds.
  CommandsTest() {
    services_ = testing::make_test_services(data_dir_, keys_, random_, clipboard_);
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500)));
    services_.clock = &clock_;
  }

  ~CommandsTest() override {
    // No result, error text or file written may hold a secret.
    for (const auto& out : outputs_) EXPECT_EQ(out.find("vzk_"), std::string::npos) << out;
    // When every command is refused the data directory is never created, so the file scan runs
    // only if it exists.
    if (fs::exists(data_dir_)) {
      for (const auto& entry : fs::recursive_directory_iterator(data_dir_)) {
        if (entry.is_regular_file()) {
          EXPECT_EQ(read_file(entry.path()).find("vzk_"), std::string::npos) << entry.path();
        }
      }
    }
  }

  // Records every answer for the secret scan; returns the compact JSON or the error text.
  std::string answer(const CommandResult& result) {
    // A failed CommandResult carries its text in error(). The "ok " and "err " prefixes let a test
    // compare a whole answer at once, including the literal "ok null" from copying a bundle.
    std::string text = result ? "ok " + json::dump_compact(*result) : "err " + result.error();
    outputs_.push_back(text);
    return text;
  }

  // Fails the test on an error but still returns an empty json::Ordered, so the caller always gets
  // a value to index.
  json::Ordered ok(const CommandResult& result) {
    answer(result);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : json::Ordered();
  }

  // Counterpart of ok: returns an empty string when the command unexpectedly succeeded, so the
  // comparison with the expected message then fails too.
  std::string err(const CommandResult& result) {
    answer(result);
    EXPECT_FALSE(result) << (result ? json::dump_compact(*result) : "");
    return result ? std::string() : result.error();
  }

  // Takes the id from the last apiKeys entry of the returned snapshot, which the tests treat as
  // the key just generated.
  std::string generate(const std::string& label) {
    json::Ordered snapshot = ok(generate_local_api_key(state_, compatible_, services_, label));
    return snapshot["apiKeys"].back()["id"].get<std::string>();
  }

  // Dereferences without a check, so data_dir_ must always resolve to a set of paths.
  ConfigurationPaths paths() const { return *configuration_paths_from_data_dir(data_dir_); }
  fs::path settings_file() const { return paths().settings_file; }

  testing::TempDir dir_;
  // The data directory lies inside a fresh temporary directory and is not created here, so tests
  // can assert that a command created nothing.
  fs::path data_dir_ = dir_.path() / "TolmakLocalGateway";
  std::shared_ptr<FakeKeyStore> keys_ = std::make_shared<FakeKeyStore>();
  std::shared_ptr<ScriptedRandom> random_ = std::make_shared<ScriptedRandom>();
  std::shared_ptr<RecordingClipboard> clipboard_ = std::make_shared<RecordingClipboard>();
  ManualClock clock_;
  ConfigurationServices services_;
  ConfigurationRuntimeState state_;
  // Constructed from false, while the refusal test passes a state built from true. The flag
  // therefore marks an incompatible machine.
  MachineCompatibilityState compatible_{false};
  std::vector<std::string> outputs_;
};

using Command = std::function<CommandResult(ConfigurationRuntimeState&, const Compatibility&, const ConfigurationServices&)>;

// Calls each command once with fixed arguments. The ids and label need not exist, because every
// test using this table expects a refusal before any lookup.
std::vector<std::pair<std::string, Command>> all_nine_commands() {
  return {
      {"get_local_configuration", [](auto& s, auto& c, auto& v) { return get_local_configuration(s, c, v); }},
      {"save_local_connection",
       [](auto& s, auto& c, auto& v) { return save_local_connection(s, c, v, make_connection("c1")); }},
      {"remove_local_connection", [](auto& s, auto& c, auto& v) { return remove_local_connection(s, c, v, "c1"); }},
      {"test_local_connection", [](auto& s, auto& c, auto& v) { return test_local_connection(s, c, v, "c1"); }},
      {"generate_local_api_key", [](auto& s, auto& c, auto& v) { return generate_local_api_key(s, c, v, "Work"); }},
      {"set_local_api_key_enabled",
       [](auto& s, auto& c, auto& v) { return set_local_api_key_enabled(s, c, v, "key-1", true); }},
      {"revoke_local_api_key", [](auto& s, auto& c, auto& v) { return revoke_local_api_key(s, c, v, "key-1"); }},
      {"delete_local_api_key", [](auto& s, auto& c, auto& v) { return delete_local_api_key(s, c, v, "key-1"); }},
      {"copy_local_api_key_bundle", [](auto& s, auto& c, auto& v) { return copy_local_api_key_bundle(s, c, v, "key-1"); }},
  };
}

TEST_F(CommandsTest, IncompatibleMachineRefusesEveryCommandWithoutTouchingLocksOrFiles) {
  // A broken in-process lock and a held mutex would both answer StorageUnavailable if touched.
  { state_.lock.lock()->mark_broken(); }
  // The mutex is already held and the wait is zero, so any command that tried to take it would
  // fail at once rather than stall.
  auto held = acquire_configuration_transaction_mutex(services_.transaction_mutex);
  ASSERT_TRUE(held);
  services_.transaction_mutex.wait = std::chrono::milliseconds(0);
  const MachineCompatibilityState incompatible{true};
  for (const auto& [name, command] : all_nine_commands()) {
    EXPECT_EQ(err(command(state_, incompatible, services_)), kIncompatible) << name;
  }
  // A refused command also leaves the data directory uncreated, the clipboard unused and the key
  // store unqueried.
  EXPECT_FALSE(fs::exists(data_dir_));
  EXPECT_EQ(clipboard_->calls, 0);
  EXPECT_EQ(keys_->fetches(), 0) << "nor the keyring";
}

// Runs every command twice: first while the transaction mutex is held with a 50 ms wait, then,
// after that guard has gone out of scope, against the in-process lock marked broken.
TEST_F(CommandsTest, BrokenLockOrBusyMutexAnswersStorageUnavailable) {
  {
    auto held = acquire_configuration_transaction_mutex(services_.transaction_mutex);
    ASSERT_TRUE(held);
    services_.transaction_mutex.wait = std::chrono::milliseconds(50);
    for (const auto& [name, command] : all_nine_commands()) {
      EXPECT_EQ(err(command(state_, compatible_, services_)), kStorageUnavailable) << name;
    }
  }
  { state_.lock.lock()->mark_broken(); }
  for (const auto& [name, command] : all_nine_commands()) {
    EXPECT_EQ(err(command(state_, compatible_, services_)), kStorageUnavailable) << name;
  }
  // Neither kind of refusal reaches the file system.
  EXPECT_FALSE(fs::exists(data_dir_));
}

// An unparseable settings file makes the read fail. Afterwards both locks must be free again, and
// the bad file must be left as it was.
TEST_F(CommandsTest, FailedCommandReleasesBothLocks) {
  write_file(settings_file(), "not json");
  EXPECT_EQ(err(get_local_configuration(state_, compatible_, services_)), kStorageUnavailable);
  // With a zero wait, this acquisition would fail at once if the command had kept the named mutex.
  EXPECT_TRUE(acquire_configuration_transaction_mutex({services_.transaction_mutex.name, std::chrono::milliseconds(0)}));
  EXPECT_TRUE(state_.lock.lock());
  EXPECT_EQ(read_file(settings_file()), "not json");
}

// Reading with no settings file yields empty arrays and must not create the data directory.
TEST_F(CommandsTest, NoSettingsFileAnswersEmptySnapshotAndCreatesNothing) {
  EXPECT_EQ(answer(get_local_configuration(state_, compatible_, services_)), R"(ok {"connections":[],"apiKeys":[]})");
  EXPECT_FALSE(fs::exists(data_dir_));
}

TEST_F(CommandsTest, KeyLifecycle) {
  const std::string id = generate("Work");
  // An id is "key-" followed by 24 lowercase hex characters, 28 characters in all.
  EXPECT_EQ(id.size(), 28u);
  EXPECT_EQ(id.rfind("key-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // A fresh key is enabled, not revoked and not yet used. The snapshot exposes only its id and
  // label, never the secret.
  EXPECT_EQ(answer(get_local_configuration(state_, compatible_, services_)),
            R"(ok {"connections":[],"apiKeys":[{"id":")" + id +
                R"(","label":"Work","enabled":true,"revokedAt":null,"lastUsedAt":null}]})");

  // Duplicate labels are matched without regard to case ("WORK" against "Work"). A trailing space
  // or an empty label is refused as invalid rather than trimmed.
  EXPECT_EQ(err(generate_local_api_key(state_, compatible_, services_, "WORK")), kDuplicateLabel);
  EXPECT_EQ(err(generate_local_api_key(state_, compatible_, services_, "Work ")), kInvalidLabel);
  EXPECT_EQ(err(generate_local_api_key(state_, compatible_, services_, "")), kInvalidLabel);

  // The bundle is the only way out for the secret.
  EXPECT_EQ(answer(copy_local_api_key_bundle(state_, compatible_, services_, id)), "ok null");
  // The clipboard gets the address and model lines, then the secret: "vzk_" plus 64 hex
  // characters, 68 characters in all.
  ASSERT_TRUE(clipboard_->text);
  const std::string head = "地址: http://127.0.0.1:18082/v1\n模型: tolmak3.8-27b\nAPI Key: ";
  ASSERT_EQ(clipboard_->text->rfind(head, 0), 0u);
  const std::string secret = clipboard_->text->substr(head.size());
  EXPECT_EQ(secret.size(), 68u);
  EXPECT_EQ(secret.rfind("vzk_", 0), 0u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // The stored file holds the secret only in protected form. Unprotecting with the fake store's
  // master key lets find_api_key_by_secret map it back to the same id.
  auto stored = read_configuration(paths());
  ASSERT_TRUE(stored);
  auto found = find_api_key_by_secret(
      *stored, {reinterpret_cast<const unsigned char*>(secret.data()), secret.size()}, master_key_for_unprotect(*keys_));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, id);

  // A disabled key cannot be copied, and the failed copy leaves the clipboard call count
  // unchanged.
  json::Ordered off = ok(set_local_api_key_enabled(state_, compatible_, services_, id, false));
  EXPECT_FALSE(off["apiKeys"][0]["enabled"].get<bool>());
  const int copies = clipboard_->calls;
  EXPECT_EQ(err(copy_local_api_key_bundle(state_, compatible_, services_, id)), kKeyUnavailable);
  EXPECT_EQ(clipboard_->calls, copies);
  EXPECT_TRUE(ok(set_local_api_key_enabled(state_, compatible_, services_, id, true))["apiKeys"][0]["enabled"].get<bool>());
  // Unknown ids and malformed ids get the same kKeyUnavailable answer.
  EXPECT_EQ(err(set_local_api_key_enabled(state_, compatible_, services_, "key-none", true)), kKeyUnavailable);
  EXPECT_EQ(err(set_local_api_key_enabled(state_, compatible_, services_, "bad id", false)), kKeyUnavailable);

  // Revoking stamps whole seconds of the wall clock as a string, so 1700000000500 ms gives
  // "1700000000". Revoking also disables the key.
  json::Ordered revoked = ok(revoke_local_api_key(state_, compatible_, services_, id));
  EXPECT_EQ(revoked["apiKeys"][0]["revokedAt"], "1700000000");
  EXPECT_FALSE(revoked["apiKeys"][0]["enabled"].get<bool>());
  // Revoking again succeeds and restamps the key: five seconds later the value is "1700000005".
  clock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(ok(revoke_local_api_key(state_, compatible_, services_, id))["apiKeys"][0]["revokedAt"], "1700000005");
  // A revoked key cannot be re-enabled. Setting it disabled, which it already is, still succeeds.
  EXPECT_EQ(err(set_local_api_key_enabled(state_, compatible_, services_, id, true)), kKeyUnavailable);
  EXPECT_TRUE(set_local_api_key_enabled(state_, compatible_, services_, id, false));
  EXPECT_EQ(err(copy_local_api_key_bundle(state_, compatible_, services_, id)), kKeyUnavailable);
  EXPECT_EQ(err(revoke_local_api_key(state_, compatible_, services_, "key-none")), kKeyUnavailable);

  // Deleting an unknown id fails, while deleting the revoked key empties the list.
  EXPECT_EQ(err(delete_local_api_key(state_, compatible_, services_, "key-none")), kKeyUnavailable);
  EXPECT_EQ(answer(delete_local_api_key(state_, compatible_, services_, id)), R"(ok {"connections":[],"apiKeys":[]})");
}

// A wall time ten seconds before the epoch is clamped, so revokedAt reads "0" rather than a
// negative count.
TEST_F(CommandsTest, PreEpochClockRevokesAtZero) {
  const std::string id = generate("Work");
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-10)));
  EXPECT_EQ(ok(revoke_local_api_key(state_, compatible_, services_, id))["apiKeys"][0]["revokedAt"], "0");
}

TEST_F(CommandsTest, ConnectionsAndKeysInUse) {
  const std::string id = generate("Work");
  ConnectionConfig c = make_connection("conn-1");
  // A connection from make_connection has no key, so the snapshot shows apiKeyId as null, along
  // with the protocol it was given.
  json::Ordered saved = ok(save_local_connection(state_, compatible_, services_, c));
  ASSERT_EQ(saved["connections"].size(), 1u);
  EXPECT_EQ(saved["connections"][0]["apiKeyId"], nullptr);
  EXPECT_EQ(saved["connections"][0]["protocol"], "anthropic_messages");

  // An address on port 18080 is refused. A reference to an unregistered key gets the same
  // kInvalidConnection text.
  EXPECT_EQ(err(save_local_connection(state_, compatible_, services_, make_connection("c2", "http://127.0.0.1:18080"))),
            kInvalidConnection);
  ConnectionConfig unknown = make_connection("c2");
  unknown.apiKeyId = "key-none";
  EXPECT_EQ(err(save_local_connection(state_, compatible_, services_, unknown)), kInvalidConnection);

  // Saving under an existing id replaces that connection, so the count stays at one.
  c.apiKeyId = id;
  c.name = "Renamed";
  saved = ok(save_local_connection(state_, compatible_, services_, c));
  ASSERT_EQ(saved["connections"].size(), 1u);
  EXPECT_EQ(saved["connections"][0]["name"], "Renamed");
  EXPECT_EQ(saved["connections"][0]["apiKeyId"], id);

  // A key referenced by a saved connection cannot be deleted until that connection is removed.
  EXPECT_EQ(err(delete_local_api_key(state_, compatible_, services_, id)), kKeyInUse);
  // An id of 129 characters and an empty id are both refused as malformed before any lookup.
  EXPECT_EQ(err(remove_local_connection(state_, compatible_, services_, std::string(129, 'c'))), kInvalidConnectionId);
  EXPECT_EQ(err(remove_local_connection(state_, compatible_, services_, "")), kInvalidConnectionId);
  EXPECT_EQ(ok(remove_local_connection(state_, compatible_, services_, "conn-1"))["connections"].size(), 0u);
  EXPECT_TRUE(delete_local_api_key(state_, compatible_, services_, id));
}

// Removing a missing connection is not an error. It still writes the settings file, which must
// then match the golden empty file byte for byte.
TEST_F(CommandsTest, RemovingAnUnknownConnectionStillWritesTheFile) {
  EXPECT_EQ(answer(remove_local_connection(state_, compatible_, services_, "conn-x")),
            R"(ok {"connections":[],"apiKeys":[]})");
  EXPECT_EQ(read_file(settings_file()), read_file(fs::path(TOLMAK_SOURCE_DIR) / "tests/config/golden/empty.json"));
}

TEST_F(CommandsTest, DuplicateLabelsAreRenamedForDisplayAndSavedOnce) {
  LocalConfiguration c;
  // Two labels that differ only in case are saved directly, bypassing the duplicate check in the
  // commands.
  c.api_keys = {testing::make_key_record("key-1", "A"), testing::make_key_record("key-2", "a")};
  ASSERT_TRUE(save_configuration(paths(), c));
  // Reading renames the later duplicate to "a (2)" in the answer and also saves the new label to
  // the file.
  json::Ordered snapshot = ok(get_local_configuration(state_, compatible_, services_));
  EXPECT_EQ(snapshot["apiKeys"][0]["label"], "A");
  EXPECT_EQ(snapshot["apiKeys"][1]["label"], "a (2)");
  EXPECT_EQ(read_configuration(paths())->api_keys[1].label, "a (2)");

  // A second call finds nothing to rename and does not save: a blocked save would fail it.
  fs::create_directories(paths().temporary_file);
  EXPECT_TRUE(ok(get_local_configuration(state_, compatible_, services_)).is_object());
}

TEST_F(CommandsTest, LeftoverTemporaryFolderBlocksChangesButNotReading) {
  const std::string id = generate("Work");
  // A directory in place of the temporary file makes every save fail. Writing commands then answer
  // kStorageUnavailable, while reading and copying still work and the stored key count stays at
  // one.
  fs::create_directories(paths().temporary_file);
  EXPECT_EQ(err(generate_local_api_key(state_, compatible_, services_, "Other")), kStorageUnavailable);
  EXPECT_EQ(err(set_local_api_key_enabled(state_, compatible_, services_, id, false)), kStorageUnavailable);
  EXPECT_TRUE(ok(get_local_configuration(state_, compatible_, services_)).is_object());
  EXPECT_EQ(answer(copy_local_api_key_bundle(state_, compatible_, services_, id)), "ok null");
  EXPECT_EQ(read_configuration(paths())->api_keys.size(), 1u);
}

TEST_F(CommandsTest, KeyGenerationRandomAndProtectionFailures) {
  // A source that fails on its first draw makes generation answer kRandomUnavailable.
  random_->fail_after(0);
  EXPECT_EQ(err(generate_local_api_key(state_, compatible_, services_, "Work")), kRandomUnavailable);
  random_ = std::make_shared<ScriptedRandom>();
  random_->fail_after(1);  // the id's bytes come, the secret's do not
  // services_ holds its own pointer to the random source, so each replacement must be installed
  // there as well.
  services_.random = random_;
  EXPECT_EQ(err(generate_local_api_key(state_, compatible_, services_, "Work")), kRandomUnavailable);

  random_ = std::make_shared<ScriptedRandom>();
  services_.random = random_;
  // An ENOKEY failure from the key store means the secret cannot be protected, which is answered
  // with kInvalidLabel. None of the three failed attempts writes a settings file.
  keys_->set_failing(ENOKEY);
  EXPECT_EQ(err(generate_local_api_key(state_, compatible_, services_, "Work")), kInvalidLabel);
  keys_->set_failing(0);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(CommandsTest, KeyIdCollisionsAreRetriedEightTimes) {
  LocalConfiguration c;
  // The taken id is "key-" plus 24 '1' characters, which is what id bytes of 0x11 print as in hex.
  c.api_keys = {testing::make_key_record("key-" + std::string(24, '1'), "Taken")};
  ASSERT_TRUE(save_configuration(paths(), c));
  // Every attempt draws the taken id (bytes 0x11) and a secret.
  for (int i = 0; i < 8; ++i) {
    random_->queue(0x11);
    random_->queue(0x22);
  }
  // Eight collisions use up the retries: 16 draws, one id and one secret per attempt, and then
  // kRandomUnavailable.
  EXPECT_EQ(err(generate_local_api_key(state_, compatible_, services_, "New")), kRandomUnavailable);
  EXPECT_EQ(random_->calls(), 16);

  // With only seven collisions queued, the eighth attempt draws past the queued bytes, gets an id
  // that is not taken, and succeeds. That adds another 16 draws.
  for (int i = 0; i < 7; ++i) {
    random_->queue(0x11);
    random_->queue(0x22);
  }
  json::Ordered snapshot = ok(generate_local_api_key(state_, compatible_, services_, "New"));
  EXPECT_EQ(snapshot["apiKeys"].size(), 2u);
  EXPECT_EQ(random_->calls(), 32);
}

TEST_F(CommandsTest, ClipboardFailure) {
  const std::string id = generate("Work");
  clipboard_->fail = true;
  // The id is checked before the clipboard is written, so a malformed id answers kKeyUnavailable
  // even while the clipboard is failing.
  EXPECT_EQ(err(copy_local_api_key_bundle(state_, compatible_, services_, id)), kClipboardUnavailable);
  EXPECT_EQ(err(copy_local_api_key_bundle(state_, compatible_, services_, "bad id")), kKeyUnavailable);
  // A failing key store leaves the secret unreadable, which also answers kKeyUnavailable, and no
  // text ever reaches the clipboard.
  keys_->set_failing(ENOKEY);
  clipboard_->fail = false;
  EXPECT_EQ(err(copy_local_api_key_bundle(state_, compatible_, services_, id)), kKeyUnavailable);
  EXPECT_FALSE(clipboard_->text);
}

// The keyring lost its item while protected keys are stored: a new master
// key would leave them unreadable for good (and every request with them), so
// generating fails until the old keys are deleted, which needs no key.
TEST_F(CommandsTest, LostKeyringItemIsNotReplacedWhileProtectedKeysAreStored) {
  const std::string old_id = generate("Old");
  const std::string before = read_file(settings_file());
  // Clearing the fake store drops its master key while the settings file still holds a key
  // protected with it.
  keys_->clear();

  EXPECT_EQ(err(generate_local_api_key(state_, compatible_, services_, "New")), kInvalidLabel);
  EXPECT_EQ(keys_->creates(), 0);
  EXPECT_FALSE(keys_->stored()) << "no master key was made";
  EXPECT_EQ(read_file(settings_file()), before);
  EXPECT_EQ(err(copy_local_api_key_bundle(state_, compatible_, services_, old_id)), kKeyUnavailable);
  // Label checks still come before protection.
  EXPECT_EQ(err(generate_local_api_key(state_, compatible_, services_, "old")), kDuplicateLabel);

  // Deleting the old key needs no master key. Once no protected key remains, the next generation
  // creates exactly one master key.
  EXPECT_EQ(ok(delete_local_api_key(state_, compatible_, services_, old_id))["apiKeys"].size(), 0u);
  const std::string new_id = generate("New");
  EXPECT_EQ(keys_->creates(), 1);
  EXPECT_EQ(answer(copy_local_api_key_bundle(state_, compatible_, services_, new_id)), "ok null");
}

// A keyring that waits (a locked collection prompting, a hung daemon) is
// asked before the locks are taken, so other commands go on meanwhile; its
// time-out is a protection failure.
TEST_F(CommandsTest, KeyringIsNeverAskedUnderTheConfigurationLocks) {
  const std::string id = generate("Work");
  // Each case pairs a command that asks the keyring with the error it must answer when the keyring
  // times out.
  struct Case {
    std::string name;
    Command command;
    std::string timeout_error;
  };
  const std::vector<Case> cases = {
      {"generate",
       [n = std::make_shared<int>(0)](auto& s, auto& c, auto& v) {
         return generate_local_api_key(s, c, v, "Other " + std::to_string(++*n));
       },
       kInvalidLabel},
      {"copy", [id](auto& s, auto& c, auto& v) { return copy_local_api_key_bundle(s, c, v, id); }, kKeyUnavailable},
  };
  for (const auto& c : cases) {
    // The command's key fetch is held open on a second thread. A concurrent read must finish
    // within 10 s, which it could not do if the waiting command held the configuration locks.
    keys_->hold_fetches();
    auto waiting = std::async(std::launch::async, [&] { return c.command(state_, compatible_, services_); });
    ASSERT_TRUE(keys_->wait_for_held_fetch(std::chrono::seconds(10))) << c.name;
    auto other = std::async(std::launch::async, [&] { return get_local_configuration(state_, compatible_, services_); });
    const bool went_on = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    keys_->release_fetches();
    EXPECT_TRUE(went_on) << c.name << ": a waiting keyring held the configuration locks";
    ok(other.get());
    ok(waiting.get());

    // An ETIMEDOUT from the key store maps to the case's error: kInvalidLabel when generating,
    // kKeyUnavailable when copying.
    keys_->set_failing(ETIMEDOUT);
    EXPECT_EQ(err(c.command(state_, compatible_, services_)), c.timeout_error) << c.name;
    keys_->set_failing(0);
  }
  // "Work" plus the one key generated while the fetch was held makes two keys. The timed-out
  // attempt adds none.
  EXPECT_EQ(read_configuration(paths())->api_keys.size(), 2u);
}

}  // namespace
}  // namespace tolmak::config

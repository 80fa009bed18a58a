/*
 * Tests the API key operations on a LocalConfiguration, using a FixedKeyProvider that counts calls
 * and can be set to fail. Secrets are sealed and opened with dpapi_protect and dpapi_unprotect;
 * keys are created, looked up by secret, deleted, revoked and stamped; duplicate labels are
 * renamed; and connections are upserted. Many cases pin the order in which checks run, because
 * only the first failing check is reported. Others pin that a refused call leaves the
 * configuration unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/api_key_auth.hpp"
#include "config/api_key_operations.hpp"
#include "config/secret_protection.hpp"
#include "config/support/config_fixture.hpp"

namespace tolmak::config {
namespace {

using testing::FixedKeyProvider;
using testing::make_connection;
using testing::make_key_record;

// Views the bytes of a string as unsigned chars without copying, so the string must outlive the
// returned span.
std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

const std::string kSecretA = "vzk_" + std::string(64, 'a');
const std::string kSecretB = "vzk_" + std::string(64, 'b');

TEST(HexEncoding, LowerCaseHighHalfFirst) {
  const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode_lower(bytes), "00abff");
  EXPECT_EQ(hex_encode_lower({}), "");
}

TEST(SecretProtection, RoundTripBoundToTheMasterKey) {
  FixedKeyProvider keys(0x10);
  auto sealed = dpapi_protect(keys, bytes_of(kSecretA));
  ASSERT_TRUE(sealed);
  // Sealing adds 28 bytes to the secret, the plaintext does not appear in the output, and sealing
  // the same secret twice gives different bytes.
  EXPECT_EQ(sealed->size(), kSecretA.size() + 28);
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), kSecretA.begin(), kSecretA.end()), sealed->end());
  auto again = dpapi_protect(keys, bytes_of(kSecretA));
  EXPECT_NE(*sealed, *again) << "a fresh nonce every time";

  auto opened = dpapi_unprotect(keys, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), kSecretA);

  // A different master key, one flipped byte and input too short to be sealed all fail as
  // UnprotectFailed.
  FixedKeyProvider other(0x20);
  EXPECT_EQ(dpapi_unprotect(other, *sealed).error().kind, DpapiErrorKind::UnprotectFailed);
  std::vector<std::uint8_t> tampered = *sealed;
  tampered[20] ^= 1;
  EXPECT_EQ(dpapi_unprotect(keys, tampered).error().kind, DpapiErrorKind::UnprotectFailed);
  EXPECT_EQ(dpapi_unprotect(keys, std::vector<std::uint8_t>{1, 2, 3}).error().kind, DpapiErrorKind::UnprotectFailed);
}

TEST(SecretProtection, NoKeyNoProtection) {
  FixedKeyProvider keys;
  // An empty secret is refused as EmptyInput. After set_failing, both sealing and opening report
  // ENOKEY under their own kinds, so a value sealed earlier can no longer be read.
  EXPECT_EQ(dpapi_protect(keys, {}).error().kind, DpapiErrorKind::EmptyInput);
  auto sealed = dpapi_protect(keys, bytes_of(kSecretA));
  keys.set_failing(true);
  EXPECT_EQ(dpapi_protect(keys, bytes_of(kSecretA)).error(), (DpapiError{DpapiErrorKind::ProtectFailed, ENOKEY}));
  EXPECT_EQ(dpapi_unprotect(keys, *sealed).error(), (DpapiError{DpapiErrorKind::UnprotectFailed, ENOKEY}));
}

class ApiKeyOperationsTest : public ::testing::Test {
 protected:
  // Creates a key whose secret is `secret`, protected under keys_.
  void add_key(std::string id, std::string label, const std::string& secret) {
    ASSERT_TRUE(create_api_key_record(configuration_, std::move(id), std::move(label), bytes_of(secret), keys_));
  }

  FixedKeyProvider keys_;
  LocalConfiguration configuration_;
};

struct CreateCase {
  std::string name;
  std::string id;
  std::string label;
  std::string secret;
  SchemaError expected;
};

TEST_F(ApiKeyOperationsTest, CreationChecksInOrderAndChangesNothingOnRefusal) {
  add_key("key-1", "Work", kSecretA);
  // key-2 is revoked, yet its label still blocks a new label that differs only in case.
  configuration_.api_keys.push_back(make_key_record("key-2", "WORK2"));
  configuration_.api_keys.back().enabled = false;
  configuration_.api_keys.back().revokedAt = "1";
  add_key("key-3", "İ ΟΔΟΣ", kSecretB);
  const LocalConfiguration before = configuration_;

  // Checks run in this order: id format, label text, secret, duplicate id, then duplicate label.
  // Labels are compared after full lowercase mapping, so İ matches i followed by U+0307, and ΟΔΟΣ
  // matches οδος with its final sigma. A label over 256 bytes, a blank label, a leading blank and
  // a tab are all refused.
  const std::vector<CreateCase> cases = {
      {"id before label", "key 9", " bad", kSecretA, schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId)},
      {"label before secret", "key-9", "a\tb", "", schema_error(SchemaErrorKind::InvalidText, field::kApiKeyLabel)},
      {"blank label", "key-9", "  ", kSecretA, schema_error(SchemaErrorKind::InvalidText, field::kApiKeyLabel)},
      {"leading blank", "key-9", " New", kSecretA, schema_error(SchemaErrorKind::InvalidText, field::kApiKeyLabel)},
      {"257 bytes", "key-9", std::string(257, 'x'), kSecretA, schema_error(SchemaErrorKind::InvalidText, field::kApiKeyLabel)},
      {"empty secret", "key-9", "New", "", schema_error(SchemaErrorKind::EmptySecret)},
      {"NUL in secret", "key-9", "New", std::string("vzk\0x", 5), schema_error(SchemaErrorKind::SecretContainsNul)},
      {"duplicate id before label", "key-1", "Work", kSecretA, schema_error(SchemaErrorKind::DuplicateApiKeyId)},
      {"label differing in case", "key-9", "work", kSecretA, schema_error(SchemaErrorKind::DuplicateApiKeyLabel)},
      {"label of a revoked key", "key-9", "work2", kSecretA, schema_error(SchemaErrorKind::DuplicateApiKeyLabel)},
      {"full lowercase mapping and final sigma", "key-9", "i\u0307 οδος", kSecretA,
       schema_error(SchemaErrorKind::DuplicateApiKeyLabel)},
  };
  for (const auto& c : cases) {
    auto created = create_api_key_record(configuration_, c.id, c.label, bytes_of(c.secret), keys_);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error(), c.expected) << c.name;
    EXPECT_EQ(configuration_, before) << c.name;
  }

  // Sealing runs last, and a provider failure comes back as a Protection error that carries the
  // ProtectFailed detail and leaves the configuration unchanged.
  keys_.set_failing(true);
  auto created = create_api_key_record(configuration_, "key-9", "New", bytes_of(kSecretA), keys_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, SchemaErrorKind::Protection);
  EXPECT_EQ(created.error().protection.kind, DpapiErrorKind::ProtectFailed);
  EXPECT_EQ(configuration_, before);
}

TEST_F(ApiKeyOperationsTest, CreatedKeyIsEnabledUnusedAndProtected) {
  auto created = create_api_key_record(configuration_, "key-1", "Work", bytes_of(kSecretA), keys_);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id, "key-1");
  EXPECT_EQ(created->secret.view(), kSecretA);
  ASSERT_EQ(configuration_.api_keys.size(), 1u);
  // The stored protectedSecret opens back to the original secret, and the new key starts enabled
  // with no revokedAt or lastUsedAt.
  const EncryptedApiKeyRecord& k = configuration_.api_keys[0];
  EXPECT_TRUE(k.enabled);
  EXPECT_FALSE(k.revokedAt);
  EXPECT_FALSE(k.lastUsedAt);
  EXPECT_EQ(dpapi_unprotect(keys_, k.protectedSecret)->view(), kSecretA);
}

TEST_F(ApiKeyOperationsTest, LookupMatchesOnlyTheWholeSecretOfAUsableKey) {
  add_key("key-1", "One", kSecretA);
  add_key("key-2", "Two", kSecretB);
  add_key("key-3", "Disabled", "vzk_disabled");
  configuration_.api_keys[2].enabled = false;
  add_key("key-4", "Revoked", "vzk_revoked");
  configuration_.api_keys[3].enabled = false;
  configuration_.api_keys[3].revokedAt = "1";

  struct Case {
    std::string token;
    std::optional<std::string> expected;
  };
  // Upper-cases the first character after the prefix, so this token differs from kSecretB in one
  // byte.
  std::string upper = kSecretB;
  upper[4] = 'B';
  // Only an exact whole-secret match counts: one byte short, one byte extra, a leading byte, a
  // case change and the secret without its prefix all miss, as do the disabled and revoked keys'
  // secrets.
  const std::vector<Case> cases = {
      {kSecretA, "key-1"},
      {kSecretB, "key-2"},
      {kSecretB.substr(0, 67), std::nullopt},
      {kSecretB + "b", std::nullopt},
      {"x" + kSecretB, std::nullopt},
      {upper, std::nullopt},
      {kSecretB.substr(4), std::nullopt},
      {"vzk_disabled", std::nullopt},
      {"vzk_revoked", std::nullopt},
  };
  for (const auto& c : cases) {
    const int calls_before = keys_.calls();
    auto found = find_api_key_by_secret(configuration_, bytes_of(c.token), keys_);
    ASSERT_TRUE(found) << c.token;
    EXPECT_EQ(*found, c.expected) << c.token;
    // Both usable keys are opened every time, matched or not; the others never.
    EXPECT_EQ(keys_.calls() - calls_before, 2) << c.token;
  }

  const int calls_before = keys_.calls();
  // An empty token gives a successful empty result without opening any secret.
  auto empty = find_api_key_by_secret(configuration_, {}, keys_);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_EQ(keys_.calls(), calls_before);
}

TEST_F(ApiKeyOperationsTest, LookupFirstMatchWinsButAnyFailureFailsIt) {
  add_key("key-1", "One", kSecretA);
  add_key("key-2", "Two", kSecretA);
  // When two keys share a secret, the first in list order is returned.
  EXPECT_EQ(*find_api_key_by_secret(configuration_, bytes_of(kSecretA), keys_), "key-1");

  // A later usable key that cannot be opened fails the lookup after a match.
  add_key("key-3", "Three", kSecretB);
  // Flipping one bit of a sealed byte makes opening fail, which is reported as Protection with
  // UnprotectFailed.
  configuration_.api_keys[2].protectedSecret[15] ^= 0x40;
  auto failed = find_api_key_by_secret(configuration_, bytes_of(kSecretA), keys_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SchemaErrorKind::Protection);
  EXPECT_EQ(failed.error().protection.kind, DpapiErrorKind::UnprotectFailed);

  // Disabled, it is skipped again.
  configuration_.api_keys[2].enabled = false;
  EXPECT_EQ(*find_api_key_by_secret(configuration_, bytes_of(kSecretA), keys_), "key-1");
}

TEST_F(ApiKeyOperationsTest, DeleteRevokeAndStamp) {
  add_key("key-1", "One", kSecretA);
  add_key("key-2", "Two", kSecretB);
  add_key("key-3", "Three", "vzk_three");
  configuration_.connections = {make_connection("c1")};
  configuration_.connections[0].apiKeyId = "key-2";

  // Delete checks the id format first and refuses a key that a connection still names. On success,
  // the remaining keys keep their order.
  EXPECT_EQ(delete_api_key_record(configuration_, "bad id").error(),
            schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId));
  EXPECT_EQ(delete_api_key_record(configuration_, "key-2").error().kind, SchemaErrorKind::ApiKeyInUse);
  configuration_.connections[0].apiKeyId = "key-gone";  // in use is tested before existence
  EXPECT_EQ(delete_api_key_record(configuration_, "key-gone").error().kind, SchemaErrorKind::ApiKeyInUse);
  EXPECT_EQ(delete_api_key_record(configuration_, "key-9").error().kind, SchemaErrorKind::ApiKeyNotFound);
  ASSERT_TRUE(delete_api_key_record(configuration_, "key-2"));
  ASSERT_EQ(configuration_.api_keys.size(), 2u);
  EXPECT_EQ(configuration_.api_keys[0].id, "key-1");
  EXPECT_EQ(configuration_.api_keys[1].id, "key-3");

  // Revoke and mark_api_key_used both check the timestamp text before the id. Both the decimal
  // form and the date-time form below are accepted as timestamps.
  EXPECT_EQ(revoke_api_key_record(configuration_, "bad id", "now").error(),
            schema_error(SchemaErrorKind::InvalidTimestamp, field::kRevokedAt));
  EXPECT_EQ(revoke_api_key_record(configuration_, "bad id", "1").error(),
            schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId));
  EXPECT_EQ(revoke_api_key_record(configuration_, "key-9", "1").error().kind, SchemaErrorKind::ApiKeyNotFound);

  EXPECT_EQ(mark_api_key_used(configuration_, "bad id", "a b").error(),
            schema_error(SchemaErrorKind::InvalidTimestamp, field::kLastUsedAt));
  EXPECT_EQ(mark_api_key_used(configuration_, "bad id", "1").error(),
            schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId));
  EXPECT_EQ(mark_api_key_used(configuration_, "key-9", "1").error().kind, SchemaErrorKind::ApiKeyNotFound);
  ASSERT_TRUE(mark_api_key_used(configuration_, "key-1", "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(mark_api_key_used(configuration_, "key-1", "1700000000123"));
  // Each stamp overwrites lastUsedAt, so the later call's value is kept.
  EXPECT_EQ(configuration_.api_keys[0].lastUsedAt, "1700000000123");

  configuration_.api_keys[1].enabled = false;
  // After the delete, api_keys[1] is key-3.
  EXPECT_EQ(mark_api_key_used(configuration_, "key-3", "1").error().kind, SchemaErrorKind::ApiKeyDisabled);

  // Revoking disables the key, leaves lastUsedAt alone and can be repeated, each time replacing
  // revokedAt. A revoked key then reports ApiKeyRevoked rather than ApiKeyDisabled.
  ASSERT_TRUE(revoke_api_key_record(configuration_, "key-1", "100"));
  EXPECT_FALSE(configuration_.api_keys[0].enabled);
  EXPECT_EQ(configuration_.api_keys[0].revokedAt, "100");
  EXPECT_EQ(configuration_.api_keys[0].lastUsedAt, "1700000000123");
  ASSERT_TRUE(revoke_api_key_record(configuration_, "key-1", "200"));
  EXPECT_EQ(configuration_.api_keys[0].revokedAt, "200");
  EXPECT_EQ(mark_api_key_used(configuration_, "key-1", "1").error().kind, SchemaErrorKind::ApiKeyRevoked);
}

TEST(LabelRenaming, LaterDuplicatesGetNumberedLabels) {
  LocalConfiguration c;
  // Labels are compared ignoring case and renamed in list order: k2 becomes "dev (2)", which then
  // collides with k3, so k3 becomes "dev (2) (2)". A second pass finds nothing to rename and
  // returns false.
  c.api_keys = {make_key_record("k1", "Dev"), make_key_record("k2", "dev"), make_key_record("k3", "dev (2)")};
  EXPECT_TRUE(deduplicate_api_key_labels(c));
  EXPECT_EQ(c.api_keys[0].label, "Dev");
  EXPECT_EQ(c.api_keys[1].label, "dev (2)");
  EXPECT_EQ(c.api_keys[2].label, "dev (2) (2)");
  EXPECT_FALSE(deduplicate_api_key_labels(c));

  LocalConfiguration three;
  // The suffix number counts up with each further duplicate of the same label.
  three.api_keys = {make_key_record("k1", "A"), make_key_record("k2", "a"), make_key_record("k3", "a")};
  EXPECT_TRUE(deduplicate_api_key_labels(three));
  EXPECT_EQ(three.api_keys[1].label, "a (2)");
  EXPECT_EQ(three.api_keys[2].label, "a (3)");
}

TEST(LabelRenaming, LongLabelIsCutAtACharacterBoundaryAndTrimmed) {
  const std::string label = std::string(250, 'a') + " 中xy";  // 256 bytes; the cut at 252 falls inside 中
  ASSERT_EQ(label.size(), 256u);
  LocalConfiguration c;
  c.api_keys = {make_key_record("k1", label), make_key_record("k2", label)};
  EXPECT_TRUE(deduplicate_api_key_labels(c));
  // To keep " (2)" within 256 bytes, the label is cut to 252 bytes. That cut lands inside 中 (bytes
  // 251 to 253), so it backs up to 251 bytes, and the trailing space is trimmed, leaving 250 a's
  // followed by " (2)".
  EXPECT_EQ(c.api_keys[1].label, std::string(250, 'a') + " (2)");
}

TEST(ConnectionUpsert, ValidatesChecksReferenceThenReplacesOrAppends) {
  LocalConfiguration c;
  c.api_keys = {make_key_record("key-r", "Revoked")};
  c.api_keys[0].enabled = false;
  c.api_keys[0].revokedAt = "1";
  c.connections = {make_connection("a"), make_connection("b"), make_connection("a")};

  // The address is checked before the key reference, and neither refusal changes the list.
  ConnectionConfig bad = make_connection("x", "http://localhost:1");
  EXPECT_EQ(upsert_connection(c, bad).error().kind, SchemaErrorKind::InvalidCompatibilityAddress);
  ConnectionConfig unknown = make_connection("x");
  unknown.apiKeyId = "key-missing";
  EXPECT_EQ(upsert_connection(c, unknown).error().kind, SchemaErrorKind::UnknownApiKeyReference);
  EXPECT_EQ(c.connections.size(), 3u);

  // Only the first connection with id "a" is replaced, so the third keeps the name make_connection
  // gave it. A reference to a revoked key is accepted.
  ConnectionConfig replacement = make_connection("a");
  replacement.name = "Replaced";
  replacement.apiKeyId = "key-r";
  ASSERT_TRUE(upsert_connection(c, replacement));
  ASSERT_EQ(c.connections.size(), 3u);
  EXPECT_EQ(c.connections[0], replacement);
  EXPECT_EQ(c.connections[2].name, "Local gateway");

  // An id not already present is appended at the end.
  ASSERT_TRUE(upsert_connection(c, make_connection("z")));
  ASSERT_EQ(c.connections.size(), 4u);
  EXPECT_EQ(c.connections[3].id, "z");
}

TEST(TimestampTexts, DecimalSecondsAndMillisecondsNeverNegative) {
  // Seconds are the milliseconds divided by 1000 with the remainder dropped, and negative inputs
  // give "0".
  EXPECT_EQ(unix_seconds_text(1700000000999), "1700000000");
  EXPECT_EQ(unix_millis_text(1700000000999), "1700000000999");
  EXPECT_EQ(unix_seconds_text(-5), "0");
  EXPECT_EQ(unix_millis_text(-5), "0");
}

}  // namespace
}  // namespace tolmak::config

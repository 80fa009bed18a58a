/*
 * Checks each field rule against tables of accepted and rejected inputs, then the record and file
 * validators. Every record case starts from a fresh valid baseline, breaks one or two fields and
 * expects one exact SchemaError. A case that breaks two fields therefore pins down which check
 * runs first. Together the tests fix the order: within a connection its own fields and then its
 * key reference; within a configuration all keys and then all connections; within a file the
 * schema version, then the product identifier, then the content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings_validation.hpp"
#include "config/support/config_fixture.hpp"

namespace tolmak::config {
namespace {

using testing::make_connection;
using testing::make_key_record;

// One input and whether the rule must accept it. The value is streamed on failure, so the message
// names the case.
struct RuleCase {
  std::string value;
  bool valid;
};

// Builds multi-byte strings of exact length. "键" is three UTF-8 bytes, so 85 copies are 255 bytes
// and 86 are 258.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Accepts 1 to 128 characters of letters, digits, '.', '_' and '-'. Space, ':', '/' and non-ASCII
// letters are rejected.
TEST(FieldRules, Identifier) {
  const std::vector<RuleCase> cases = {
      {"a", true}, {"key-0123abcd", true}, {"A.b_c-9", true}, {std::string(128, 'x'), true},
      {"", false}, {std::string(129, 'x'), false}, {"a b", false}, {"a:b", false}, {"a/b", false}, {"é", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_identifier(c.value), c.valid) << c.value;
}

// The length limit counts bytes: 256 ASCII bytes pass, 257 fail, and 258 bytes of CJK fail. Empty
// or all-blank text and leading or trailing blanks are rejected, Unicode spaces included. So are
// line separators, tabs and control bytes, even mid-string.
TEST(FieldRules, Text) {
  const std::vector<RuleCase> cases = {
      {"Work", true},
      {"in ner", true},
      {"工作密钥", true},
      {std::string(256, 'a'), true},
      {repeat("键", 85), true},  // 255 bytes
      {"", false},
      {"   ", false},
      {"\u3000", false},
      {" lead", false},
      {"trail ", false},
      {"trail\u00A0", false},
      {"\u2028line", false},
      {"in\tner", false},
      {"bell\x07", false},
      {"del\x7f", false},
      {std::string(257, 'a'), false},
      {repeat("键", 86), false},  // 258 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_text(c.value), c.valid) << c.value;
}

// Up to 256 characters. A slash is allowed, but a colon or space is not.
TEST(FieldRules, Model) {
  const std::vector<RuleCase> cases = {
      {"tolmak3.8-27b", true}, {"org/model_v1", true}, {std::string(256, 'm'), true},
      {"", false}, {std::string(257, 'm'), false}, {"model:latest", false}, {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_model(c.value), c.valid) << c.value;
}

// Up to 64 characters. Digits, 'T', 'Z', '-', ':', '+' and '.' pass, while a space or a lowercase
// 't' does not.
TEST(FieldRules, Timestamp) {
  const std::vector<RuleCase> cases = {
      {"1700000000", true}, {"2024-01-01T00:00:00Z", true}, {"+05:30.5", true}, {std::string(64, '1'), true},
      {"", false}, {std::string(65, '1'), false}, {"2024-01-01 00:00:00", false}, {"2024-01-01t00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_timestamp(c.value), c.valid) << c.value;
}

TEST(FieldRules, CompatibilityAddress) {
  // base is 19 characters, so padding with 2029 'a's makes exactly 2048 (accepted) and one more
  // makes 2049 (rejected).
  const std::string base = "http://127.0.0.1:1/";
  const std::vector<RuleCase> cases = {
      {"http://127.0.0.1:18082/v1", true},
      {"http://127.0.0.1:18082", true},
      {"http://127.0.0.1:18082/", true},
      {"http://127.0.0.1:18082/v1/", true},
      {"http://127.0.0.1:+18082", true},
      {"http://127.0.0.1:018082", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.1:65535/a/b_c-d.e/.well", true},
      {base + std::string(2048 - base.size(), 'a'), true},
      {base + std::string(2049 - base.size(), 'a'), false},
      {"", false},
      {"http://localhost:18082", false},
      {"http://127.0.0.2:18082", false},
      {"http://[::1]:18082", false},
      {"http://127.1:18082", false},
      {"https://127.0.0.1:18082", false},
      {"HTTP://127.0.0.1:18082", false},
      {"http://127.0.0.1:18080", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:+", false},
      {"http://127.0.0.1:++1", false},
      {"http://127.0.0.1:-1", false},
      {"http://127.0.0.1/v1", false},
      {"http://127.0.0.1:1:2", false},
      {"http://127.0.0.1:1/a:b", false},
      {"http://127.0.0.1:1//v1", false},
      {"http://127.0.0.1:1/v1//x", false},
      {"http://127.0.0.1:1/./v1", false},
      {"http://127.0.0.1:1/v1/..", false},
      {"http://127.0.0.1:1/v1?x=1", false},
      {"http://127.0.0.1:1/v1#top", false},
      {"http://127.0.0.1:1/v%31", false},
      {"http://user@127.0.0.1:1", false},
      {"http://127.0.0.1:1\\v1", false},
      {"http://127.0.0.1:1/v 1", false},
      {"http://127.0.0.1:1/v1\n", false},
      {"http://127.0.0.1:1/v1\x7f", false},
      {"http://127.0.0.1:1/v~1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_compatibility_address(c.value), c.valid) << c.value;
}

struct ConnectionCase {
  std::string name;
  // A plain function pointer, so the table's lambdas must capture nothing.
  void (*mutate)(ConnectionConfig&);
  std::optional<SchemaError> expected;
};

// Each two-field case breaks the earlier field plus a later one and expects only the earlier
// field's error. That fixes the order as id, name, address, the four models, then the key
// reference. Only the reference's format is checked here, not whether the key exists.
TEST(ValidateConnection, FirstBrokenRuleInOrderWins) {
  const std::vector<ConnectionCase> cases = {
      {"valid", [](ConnectionConfig&) {}, std::nullopt},
      {"id before name", [](ConnectionConfig& c) { c.id = ""; c.name = " x"; },
       schema_error(SchemaErrorKind::InvalidIdentifier, field::kConnectionId)},
      {"name before address", [](ConnectionConfig& c) { c.name = "x\t"; c.compatibilityAddress = "http://localhost:1"; },
       schema_error(SchemaErrorKind::InvalidText, field::kConnectionName)},
      {"address before models", [](ConnectionConfig& c) { c.compatibilityAddress = "http://127.0.0.1:18080"; c.primaryModel = ""; },
       schema_error(SchemaErrorKind::InvalidCompatibilityAddress)},
      {"primary before fast", [](ConnectionConfig& c) { c.primaryModel = "a:b"; c.fastModel = ""; },
       schema_error(SchemaErrorKind::InvalidModel, field::kPrimaryModel)},
      {"normal model", [](ConnectionConfig& c) { c.normalModel = "a b"; },
       schema_error(SchemaErrorKind::InvalidModel, field::kNormalModel)},
      {"fast model", [](ConnectionConfig& c) { c.fastModel = ""; },
       schema_error(SchemaErrorKind::InvalidModel, field::kFastModel)},
      {"sub-agent before key reference", [](ConnectionConfig& c) { c.subagentModel = "x:y"; c.apiKeyId = ""; },
       schema_error(SchemaErrorKind::InvalidModel, field::kSubagentModel)},
      {"key reference", [](ConnectionConfig& c) { c.apiKeyId = "key 1"; },
       schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyReference)},
      {"well-formed reference is not looked up here", [](ConnectionConfig& c) { c.apiKeyId = "key-unknown"; }, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh baseline per case keeps one case's changes from leaking into the next.
    ConnectionConfig connection = make_connection("conn-1");
    c.mutate(connection);
    auto result = validate_connection_config(connection);
    if (c.expected) {
      // ASSERT stops here because calling error() on a success would be invalid.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

struct ConfigurationCase {
  std::string name;
  void (*mutate)(LocalConfiguration&);
  std::optional<SchemaError> expected;
};

// Duplicate ids and labels are not rejected at this level. Limits seen in the table: an empty
// protected secret fails, 1048576 bytes pass and 1048577 fail. revokedAt is checked for format
// before the revoked-but-enabled rule.
TEST(ValidateConfiguration, KeysFirstThenConnectionsInStoredOrder) {
  const std::vector<ConfigurationCase> cases = {
      {"valid", [](LocalConfiguration&) {}, std::nullopt},
      {"empty lists", [](LocalConfiguration& c) { c = {}; }, std::nullopt},
      {"duplicate ids and labels pass",
       [](LocalConfiguration& c) {
         c.api_keys.push_back(c.api_keys[0]);
         c.connections.push_back(c.connections[0]);
       },
       std::nullopt},
      {"reference to a revoked key passes",
       [](LocalConfiguration& c) {
         // Even revoked and disabled, key-a still satisfies the reference from conn-1.
         c.api_keys[0].enabled = false;
         c.api_keys[0].revokedAt = "1";
       },
       std::nullopt},
      {"key failure before an earlier-placed connection failure",
       [](LocalConfiguration& c) {
         // conn-1 is broken as well as key-b, yet the key error wins, because every key is
         // validated before any connection.
         c.connections[0].id = "";
         c.api_keys[1].label = "";
       },
       schema_error(SchemaErrorKind::InvalidText, field::kApiKeyLabel)},
      {"key id before revoked-enabled",
       [](LocalConfiguration& c) {
         // The bad id is reported even though revokedAt with enabled also breaks a rule.
         c.api_keys[0].id = "bad id";
         c.api_keys[0].revokedAt = "1";
       },
       schema_error(SchemaErrorKind::InvalidIdentifier, field::kApiKeyId)},
      {"empty protected secret", [](LocalConfiguration& c) { c.api_keys[0].protectedSecret.clear(); },
       schema_error(SchemaErrorKind::EmptyProtectedSecret)},
      {"protected secret of 1 MiB passes",
       [](LocalConfiguration& c) { c.api_keys[0].protectedSecret.assign(1048576, 7); }, std::nullopt},
      {"protected secret over 1 MiB", [](LocalConfiguration& c) { c.api_keys[0].protectedSecret.assign(1048577, 7); },
       schema_error(SchemaErrorKind::ProtectedSecretTooLarge)},
      {"revokedAt format before revoked-enabled", [](LocalConfiguration& c) { c.api_keys[0].revokedAt = ""; },
       schema_error(SchemaErrorKind::InvalidTimestamp, field::kRevokedAt)},
      {"revoked but enabled", [](LocalConfiguration& c) { c.api_keys[0].revokedAt = "1700000000"; },
       schema_error(SchemaErrorKind::RevokedKeyEnabled)},
      {"lastUsedAt format", [](LocalConfiguration& c) { c.api_keys[1].lastUsedAt = "2024-01-01 00:00"; },
       schema_error(SchemaErrorKind::InvalidTimestamp, field::kLastUsedAt)},
      {"unknown key reference", [](LocalConfiguration& c) { c.connections[1].apiKeyId = "key-missing"; },
       schema_error(SchemaErrorKind::UnknownApiKeyReference)},
      {"connection rules before its reference",
       [](LocalConfiguration& c) {
         // A connection's own field rules run before its key reference is looked up.
         c.connections[0].apiKeyId = "key-missing";
         c.connections[0].fastModel = "";
       },
       schema_error(SchemaErrorKind::InvalidModel, field::kFastModel)},
  };
  for (const auto& c : cases) {
    LocalConfiguration configuration;
    configuration.api_keys = {make_key_record("key-a", "Work"), make_key_record("key-b", "Home")};
    configuration.connections = {make_connection("conn-1"), make_connection("conn-2")};
    // Only conn-1 references a key. conn-2 keeps make_connection's reference, which the "valid"
    // case shows is accepted.
    configuration.connections[0].apiKeyId = "key-a";
    c.mutate(configuration);
    auto result = validate_configuration(configuration);
    if (c.expected) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(ValidateConfigurationFile, VersionThenProductThenContent) {
  // Every wire built here has an empty key label, so content validation fails if reached. Each
  // error below shows how far the checks got.
  auto wire = [](std::uint32_t version, std::string product) {
    Wire w;
    w.schemaVersion = version;
    w.productIdentifier = std::move(product);
    w.apiKeys = {make_key_record("key-a", "")};
    return w;
  };
  // A wrong version is reported even with a wrong product, so the version is checked first.
  EXPECT_EQ(validate_configuration_file(wire(2, "other"), "com.local.tolmak.gateway").error().kind,
            SchemaErrorKind::UnsupportedSchemaVersion);
  // The product must match exactly: a trailing space is a mismatch, not trimmed away.
  EXPECT_EQ(validate_configuration_file(wire(1, "com.local.tolmak.gateway "), "com.local.tolmak.gateway").error().kind,
            SchemaErrorKind::ProductIdentifierMismatch);
  EXPECT_EQ(validate_configuration_file(wire(1, "com.local.tolmak.gateway"), "com.local.tolmak.gateway").error().kind,
            SchemaErrorKind::InvalidText);

  // With the label fixed, the file passes and its key and connection records come back unchanged.
  Wire good = wire(1, "com.local.tolmak.gateway");
  good.apiKeys[0].label = "Work";
  good.connections = {make_connection("c")};
  auto configuration = validate_configuration_file(good, "com.local.tolmak.gateway");
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->api_keys, good.apiKeys);
  EXPECT_EQ(configuration->connections, good.connections);
}

}  // namespace
}  // namespace tolmak::config

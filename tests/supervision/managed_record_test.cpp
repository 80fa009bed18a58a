#include "supervision/managed_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/support/temp_dir.hpp"

namespace tolmak::supervision {
namespace {

using K = ManagedRuntimeErrorKind;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A data directory with an executable and a model the record can name.
class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(exe(), "x");
    write_text(model(), "x");
  }
  std::filesystem::path exe() const { return dir.path() / "runtime" / "llama-server.exe"; }
  std::filesystem::path model() const { return dir.path() / "models" / "m.gguf"; }
  std::filesystem::path record_path() const { return dir.path() / "config" / "managed-runtime.v1.json"; }
  std::filesystem::path audit_path() const { return dir.path() / "config" / "managed-runtime.v1.audit.log"; }

  ManagedServerRecord record(std::uint32_t pid = 4321, std::uint64_t started = 1700000000000) const {
    return ManagedServerRecord{1, "tolmak-local-gateway", {pid, exe(), model(), {"127.0.0.1", 18081}}, started};
  }
  std::string record_json(std::string_view pid_text = "4321") const {
    return "{\n  \"schemaVersion\": 1,\n  \"productMarker\": \"tolmak-local-gateway\",\n  \"identity\": {\n"
           "    \"pid\": " + std::string(pid_text) + ",\n    \"executablePath\": \"" + exe().string() +
           "\",\n    \"modelPath\": \"" + model().string() +
           "\",\n    \"binding\": {\n      \"host\": \"127.0.0.1\",\n      \"port\": 18081\n    }\n  },\n"
           "  \"startedAtUnixMs\": 1700000000000\n}";
  }

  platform::testing::TempDir dir;
};

TEST_F(RecordFiles, WrittenBytesAndReadBack) {
  ASSERT_TRUE(write_managed_server_record(record_path(), record()));
  EXPECT_EQ(read_all(record_path()), record_json());
  auto state = open_managed_server_state(record_path(), audit_path());
  ASSERT_TRUE(state) << kind_name(state.error().kind);
  EXPECT_EQ(state->record, record());
  EXPECT_FALSE(state->child);
  EXPECT_FALSE(state->job);
  // No temporary file is left beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(record_path().parent_path()), {}), 1);
}

TEST_F(RecordFiles, ReaderIsLenientAboutLayoutOnly) {
  const std::string exe_text = "\"" + exe().string() + "\"";
  const std::string model_text = "\"" + model().string() + "\"";
  const std::string identity = "{\"pid\":4321,\"executablePath\":" + exe_text + ",\"modelPath\":" + model_text +
                               ",\"binding\":{\"host\":\"127.0.0.1\",\"port\":18081}}";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"extra key and any order",
       "{\"startedAtUnixMs\":1700000000000,\"note\":[1,{\"pid\":2}],\"identity\":" + identity +
           ",\"productMarker\":\"tolmak-local-gateway\",\"schemaVersion\":1}  \n",
       ""},
      {"array form",
       "[1,\"tolmak-local-gateway\",[4321," + exe_text + "," + model_text + ",[\"127.0.0.1\",18081]],1700000000000]", ""},
      {"pid twice", record_json("4321,\n    \"pid\": 4321"), "duplicate field `pid`"},
      {"port twice", [&] {
         std::string t = record_json();
         t.replace(t.find("\"port\""), 0, "\"port\": 1, ");
         return t;
       }(), "duplicate field `port`"},
      {"pid twice in the array form",
       "[1,\"tolmak-local-gateway\",{\"pid\":1,\"pid\":4321,\"executablePath\":" + exe_text + ",\"modelPath\":" +
           model_text + ",\"binding\":[\"127.0.0.1\",18081]},1700000000000]",
       "duplicate field `pid`"},
      // Keys that are not the record's may repeat; the later value wins.
      {"repeats outside the fields",
       "{\"note\":{\"pid\":1,\"pid\":2},\"note\":0,\"identity\":" + identity +
           ",\"productMarker\":\"tolmak-local-gateway\",\"schemaVersion\":1,\"startedAtUnixMs\":1700000000000}",
       ""},
      {"missing field",
       "{\"schemaVersion\":1,\"productMarker\":\"tolmak-local-gateway\",\"identity\":" + identity + "}",
       "missing field `startedAtUnixMs`"},
      {"port 70000", [&] {
         std::string t = record_json();
         t.replace(t.find("18081"), 5, "70000");
         return t;
       }(), "invalid value: integer `70000`, expected u16"},
      {"negative pid", record_json("-1"), "invalid value: integer `-1`, expected u32"},
      {"fractional pid", record_json("4321.0"), "invalid type: floating point `4321.0`, expected u32"},
      {"short array", "[1,\"tolmak-local-gateway\"]", "invalid length 2, expected struct ManagedServerRecord with 4 elements"},
      {"trailing bytes", record_json() + " x", "not valid JSON"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_managed_server_record(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text;
      EXPECT_EQ(*decoded, record()) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().kind, K::RecordParseFailed) << c.name;
      if (c.error != "not valid JSON") {
        EXPECT_EQ(decoded.error().text, c.error) << c.name;
      }
    }
  }
}

TEST_F(RecordFiles, OpeningChecksPathsAndTheRecord) {
  EXPECT_EQ(open_managed_server_state("config/managed-runtime.v1.json", audit_path()).error().text, "managed server record");
  EXPECT_EQ(open_managed_server_state("config/managed-runtime.v1.json", audit_path()).error().kind, K::PathNotAbsolute);
  auto dotted = open_managed_server_state(record_path(), dir.path() / "config" / ".." / "a.log");
  EXPECT_EQ(dotted.error().kind, K::PathHasParentComponent);
  EXPECT_EQ(dotted.error().text, "managed server audit log");

  auto absent = open_managed_server_state(record_path(), audit_path());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->record);

  struct Case {
    const char* name;
    std::string text;
    K kind;
  };
  std::string version2 = record_json();
  version2.replace(version2.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
  std::string pid0 = record_json("0");
  std::string port18080 = record_json();
  port18080.replace(port18080.find("18081"), 5, "18080");
  const Case cases[] = {
      {"schema 2", version2, K::RecordInvalid},
      {"pid 0", pid0, K::RecordInvalid},
      {"port 18080", port18080, K::ReservedPort},
      {"64 KiB + 1", record_json() + std::string(65537 - record_json().size(), ' '), K::RecordReadFailed},
      {"not JSON", "{", K::RecordParseFailed},
  };
  for (const Case& c : cases) {
    write_text(record_path(), c.text);
    auto state = open_managed_server_state(record_path(), audit_path());
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().kind, c.kind) << c.name << ": " << kind_name(state.error().kind);
  }
  write_text(record_path(), record_json() + std::string(65536 - record_json().size(), ' '));
  EXPECT_TRUE(open_managed_server_state(record_path(), audit_path()));
}

TEST_F(RecordFiles, ARecordForFilesThatAreGoneIsForgottenAtOpen) {
  ASSERT_TRUE(write_managed_server_record(record_path(), record()));
  std::filesystem::remove(model());
  auto state = open_managed_server_state(record_path(), audit_path());
  ASSERT_TRUE(state) << kind_name(state.error().kind);
  EXPECT_FALSE(state->record);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  const std::string audit = read_all(audit_path());
  EXPECT_EQ(audit.substr(audit.find(' ') + 1), "managed server ownership triple is no longer present\n");
}

TEST_F(RecordFiles, ForgetDeletesOnlyWhatTheStateBelieves) {
  // Deleted by hand: the record is cleared.
  ASSERT_TRUE(write_managed_server_record(record_path(), record()));
  auto state = open_managed_server_state(record_path(), audit_path());
  ASSERT_TRUE(state);
  std::filesystem::remove(record_path());
  EXPECT_TRUE(forget_managed_server_record(*state));
  EXPECT_FALSE(state->record);

  // Rewritten by someone else with another start time: both stay.
  ASSERT_TRUE(write_managed_server_record(record_path(), record()));
  state = open_managed_server_state(record_path(), audit_path());
  ASSERT_TRUE(state);
  std::filesystem::remove(record_path());
  ASSERT_TRUE(write_managed_server_record(record_path(), record(4321, 1700000000001)));
  auto changed = forget_managed_server_record(*state);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, K::RecordChanged);
  EXPECT_TRUE(state->record);
  EXPECT_TRUE(std::filesystem::exists(record_path()));

  // Unchanged: deleted, also once the model it names is gone.
  state->record = record(4321, 1700000000001);
  std::filesystem::rename(model(), model().string() + ".moved");
  EXPECT_TRUE(forget_managed_server_record(*state));
  EXPECT_FALSE(state->record);
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(RecordFiles, WritingNeverReplacesAnExistingFile) {
  write_text(record_path(), "someone else's");
  auto written = write_managed_server_record(record_path(), record());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, K::RecordWriteFailed);
  EXPECT_EQ(read_all(record_path()), "someone else's");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(record_path().parent_path()), {}), 1);

  ManagedServerRecord bad = record();
  bad.identity.model_path = dir.path() / "\xff.gguf";
  EXPECT_EQ(write_managed_server_record(dir.path() / "other" / "r.json", bad).error().kind, K::RecordEncodeFailed);
  EXPECT_EQ(write_managed_server_record("r.json", record()).error().kind, K::PathIncomplete);
}

TEST_F(RecordFiles, IdentityAndClock) {
  EXPECT_EQ(validate_process_identity(0, "", "", {}).error().kind, K::ZeroPortOrProcessId);
  EXPECT_EQ(validate_process_identity(1, exe(), "m.gguf", {}).error().text, "GGUF model");
  ManualClock before_1970;
  before_1970.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1000)));
  auto identity = validate_process_identity(4321, exe(), model(), {"127.0.0.1", 18081});
  ASSERT_TRUE(identity);
  const ManagedServerRecord made = new_managed_server_record(*identity, before_1970);
  EXPECT_EQ(made.started_at_unix_ms, 0u);
  EXPECT_EQ(made.product_marker, "tolmak-local-gateway");
  append_audit_line(audit_path(), "sent Authorization: Bearer sk-abcdefghijklmnopqrstuvwx", before_1970);
  const std::string audit = read_all(audit_path());
  EXPECT_EQ(audit.rfind("0 ", 0), 0u);
  EXPECT_EQ(audit.find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos);
  EXPECT_NE(audit.find("[REDACTED]"), std::string::npos);
  // A folder that cannot be made loses the line quietly.
  write_text(dir.path() / "blocker", "x");
  append_audit_line(dir.path() / "blocker" / "audit.log", "lost");
}

}  // namespace
}  // namespace tolmak::supervision

// The device identity over the system's credential store (the credential
// manager under Wine, the user-only files here), with stores that refuse.
#include "host/common/device_identity.h"

#include <gtest/gtest.h>

#include "host/platform/host_platform.h"
#include "host/tests/common/test_names.h"

namespace host {
namespace {

using platform::CredentialRead;

// The system store, made to refuse writes or reads on demand.
class ScriptedStore final : public platform::CredentialStore {
 public:
  // When failReads is set, each read reports failed with code 1117 and never reaches the system
  // store. Otherwise the read is passed through unchanged, so entries written in one test step are
  // seen in the next.
  CredentialRead read(const std::string& target) override {
    if (failReads) return CredentialRead{CredentialRead::Status::failed, {}, 1117};
    return platform::systemCredentialStore().read(target);
  }
  bool write(const std::string& target, const std::vector<uint8_t>& blob, const std::string& user,
             uint32_t* error) override {
    // Counted before the refusal check, so writes records every attempt, refused ones included.
    // Tests compare it before and after a step to show that no write was tried.
    ++writes;
    if (refuseWrites) {
      // The error pointer may be null, so the code 5 is set only when a caller passed one.
      if (error) *error = 5;
      return false;
    }
    return platform::systemCredentialStore().write(target, blob, user, error);
  }
  bool refuseWrites = false;
  bool failReads = false;
  int writes = 0;
};

class DeviceIdentityTest : public ::testing::Test {
 protected:
  // uniqueName gives each fixture its own two target names, so a test does not read an entry
  // written by another test.
  DeviceIdentityTest()
      : targets_{testing_support::uniqueName("TolvoVPN.DeviceSecureId.Binary"),
                 testing_support::uniqueName("TolvoVPN.FirstInstallTimestamp.Binary")} {}

  // Each call builds a new DeviceIdentity over the same store and targets, so a value seen twice
  // has come back through the store.
  DeviceIdentity identity() { return DeviceIdentity(store_, targets_); }
  void store(const std::string& target, std::vector<uint8_t> blob) {
    // Writes straight to the system store, past ScriptedStore, so seeding an entry neither counts
    // in writes nor meets refuseWrites. ASSERT_TRUE is allowed here because the helper returns
    // void.
    ASSERT_TRUE(platform::systemCredentialStore().write(target, blob, kCredentialUserName, nullptr));
  }
  std::vector<uint8_t> stored(const std::string& target) {
    // Also reads past ScriptedStore, so it still sees entries while failReads is set. EXPECT_EQ,
    // rather than ASSERT, lets it return the blob for the caller's own check; the blob is empty
    // when nothing was found.
    CredentialRead entry = platform::systemCredentialStore().read(target);
    EXPECT_EQ(entry.status, CredentialRead::Status::found) << target;
    return entry.blob;
  }
  // Captured lines carry the level and the [NATIVE] tag ahead of the text, as in info [NATIVE]
  // text.
  std::string info(const std::string& text) { return "info [NATIVE] " + text; }

  ScriptedStore store_;
  DeviceIdentity::Targets targets_;
  testing_support::HostLogCapture log_;
};

// Encodes the value as 8 bytes, lowest byte first, the form expected for a stored first-install
// time. For example, 1 gives 01 followed by seven 00 bytes, and -5, cast to uint64_t as
// 0xFFFFFFFFFFFFFFFB, gives FB followed by seven FF bytes.
std::vector<uint8_t> littleEndian(int64_t value) {
  std::vector<uint8_t> out(8);
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  return out;
}

TEST_F(DeviceIdentityTest, FirstStartMakesAndStoresBothValues) {
  // The two clock readings bracket the moment the time is made, so the stored time must fall
  // between them, in the same millisecond units.
  const int64_t before = currentTimeMilliseconds();
  const std::vector<uint8_t> id = identity().secureIdBinary();
  const int64_t time = identity().firstInstallTimestamp();
  const int64_t after = currentTimeMilliseconds();

  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(stored(targets_.secureId), id);
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  EXPECT_EQ(stored(targets_.firstInstallTimestamp), littleEndian(time));

  // Each count must be exactly 1: each target is looked up once and found empty before its value
  // is created.
  EXPECT_EQ(log_.count(info("No credential found for target: " + targets_.secureId)), 1);
  EXPECT_EQ(log_.count(info("No credential found for target: " + targets_.firstInstallTimestamp)), 1);
  EXPECT_TRUE(log_.has(info("Attempting to get DeviceSecureIdBinary.")));
  EXPECT_TRUE(log_.has(info("No existing DeviceSecureId found. Generating a new one.")));
  EXPECT_TRUE(log_.has(info("Successfully stored binary credential for target: " + targets_.secureId)));
  EXPECT_TRUE(log_.has(info("Successfully generated and stored new binary GUID")));
  EXPECT_TRUE(log_.has(info("No existing FirstInstallTimestamp found. Creating a new one.")));
  EXPECT_TRUE(log_.has(info("Successfully created and stored new FirstInstallTimestamp: " + std::to_string(time))));
}

TEST_F(DeviceIdentityTest, SecondRequestReadsTheSameValuesBack) {
  const std::vector<uint8_t> id = identity().secureIdBinary();
  const int64_t time = identity().firstInstallTimestamp();
  // Snapshot of the write count after both values exist; the repeated requests below must leave it
  // unchanged.
  const int writes = store_.writes;

  EXPECT_EQ(identity().secureIdBinary(), id);
  EXPECT_EQ(identity().firstInstallTimestamp(), time);
  EXPECT_EQ(store_.writes, writes);
  EXPECT_TRUE(log_.has(info("Found existing binary GUID data, returning raw bytes")));
  EXPECT_TRUE(log_.has(info("Found existing FirstInstallTimestamp: " + std::to_string(time))));
  EXPECT_TRUE(log_.has(info("Successfully read binary credential for target: " + targets_.secureId)));
}

TEST_F(DeviceIdentityTest, EntriesOfTheWrongSizeAreReplaced) {
  // Seeds entries of 8 and 4 bytes where 16 and 8 are expected. Both must be logged as size
  // mismatches and overwritten with fresh values of the right size.
  store(targets_.secureId, std::vector<uint8_t>(8, 0xab));
  store(targets_.firstInstallTimestamp, std::vector<uint8_t>(4, 0x01));

  const std::vector<uint8_t> id = identity().secureIdBinary();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(stored(targets_.secureId), id);
  EXPECT_TRUE(log_.has(info("Credential blob size mismatch for target '" + targets_.secureId +
                            "'. Expected: 16, Actual: 8")));

  const int64_t time = identity().firstInstallTimestamp();
  EXPECT_GT(time, 0);
  EXPECT_EQ(stored(targets_.firstInstallTimestamp), littleEndian(time));
  EXPECT_TRUE(log_.has(info("Credential blob size mismatch for target '" + targets_.firstInstallTimestamp +
                            "'. Expected: 8, Actual: 4")));
}

TEST_F(DeviceIdentityTest, AStoredTimeOfZeroOrBelowIsKeptAsItIs) {
  // Zero and a negative time are returned and left stored as they are, not treated as missing and
  // replaced. Each round reseeds the same target.
  for (const int64_t value : {int64_t{0}, int64_t{-5}}) {
    store(targets_.firstInstallTimestamp, littleEndian(value));
    EXPECT_EQ(identity().firstInstallTimestamp(), value);
    EXPECT_EQ(stored(targets_.firstInstallTimestamp), littleEndian(value));
    EXPECT_TRUE(log_.has(info("Found existing FirstInstallTimestamp: " + std::to_string(value))));
  }
}

TEST_F(DeviceIdentityTest, AStoreThatRefusesWritesGivesAFreshIdentityEachTime) {
  // With every write refused nothing persists, so each request generates again and the two ids
  // differ. The timestamp is still made and returned.
  store_.refuseWrites = true;
  const std::vector<uint8_t> first = identity().secureIdBinary();
  const std::vector<uint8_t> second = identity().secureIdBinary();
  ASSERT_EQ(first.size(), 16u);
  ASSERT_EQ(second.size(), 16u);
  EXPECT_NE(first, second);
  EXPECT_GT(identity().firstInstallTimestamp(), 0);

  // The suffix is built the same way as withErrorCode builds it: the code in parentheses, followed
  // by the system's text for that code.
  const std::string denied = " (错误代码: 5, 详情: " + platform::systemErrorText(5) + ")";
  const std::string text = log_.text();
  EXPECT_NE(text.find("error [NATIVE] Failed to store newly generated binary GUID" + denied), std::string::npos);
  EXPECT_NE(text.find("error [NATIVE] Failed to store binary credential for target: " + targets_.secureId + denied),
            std::string::npos);
  EXPECT_NE(text.find("error [NATIVE] Failed to store new FirstInstallTimestamp." + denied), std::string::npos);
}

TEST_F(DeviceIdentityTest, AReadThatFailsKeepsTheStoredEntriesAndGivesNothing) {
  const std::vector<uint8_t> id = identity().secureIdBinary();
  const int64_t time = identity().firstInstallTimestamp();
  const int writes = store_.writes;

  // A failed read differs from a missing entry. It yields an empty id and a zero time without
  // generating or writing, so the stored values survive and come back once reads work again.
  store_.failReads = true;
  EXPECT_TRUE(identity().secureIdBinary().empty());
  EXPECT_EQ(identity().firstInstallTimestamp(), 0);
  EXPECT_EQ(store_.writes, writes);
  EXPECT_TRUE(log_.hasPrefix("error [NATIVE] Failed to read credential for target: " + targets_.secureId));

  store_.failReads = false;
  EXPECT_EQ(identity().secureIdBinary(), id);
  EXPECT_EQ(identity().firstInstallTimestamp(), time);
}

TEST_F(DeviceIdentityTest, NoGuidMeansNoIdentityAndNothingStored) {
  // The third constructor argument supplies the GUID. An empty optional stands for a failed
  // generation; then no id is returned and nothing is written.
  DeviceIdentity noGuid(store_, targets_, [] { return std::optional<std::vector<uint8_t>>(); });
  EXPECT_TRUE(noGuid.secureIdBinary().empty());
  EXPECT_EQ(store_.writes, 0);
  EXPECT_TRUE(log_.hasPrefix("error [NATIVE] Failed to generate GUID"));
}

TEST(DeviceGuid, SixteenFreshBytes) {
  // Two GUIDs from the platform generator must both exist, be 16 bytes long and differ.
  const auto a = platform::generateGuid();
  const auto b = platform::generateGuid();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*a)[7] >> 4, 4) << "a version-4 GUID keeps its version in the high nibble of Data3";
}

}  // namespace
}  // namespace host

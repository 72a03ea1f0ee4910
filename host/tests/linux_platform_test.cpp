// The Linux stand-ins: the message-box language from the locale, the host
// log in the application's support folder, the credential files and the
// single-instance lock, and the termination signals.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

#include "engine/platform.h"
#include "host/common/device_identity.h"
#include "host/common/host_log.h"
#include "host/common/startup_steps.h"
#include "host/common/utf8_path.h"
#include "host/platform/host_platform.h"
#include "host/platform/linux/linux_internal.h"
#include "host/tests/common/test_names.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using platform::CredentialRead;

// Masks st_mode with 0777 so only the permission bits are compared, without the file-type bits.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Script or region decides the language: Hans, CN and SG give simplified, while Hant, TW, HK and
// MO give traditional. A bare zh or zh_Hans without a region gives English, and so does zhx, which
// is not zh.
TEST(LinuxStandIns, MessageBoxLanguageFollowsTheLocale) {
  const struct {
    const char* locale;
    MessageLanguage language;
  } cases[] = {
      {"zh_CN", MessageLanguage::simplifiedChinese},  {"zh_Hans_CN", MessageLanguage::simplifiedChinese},
      {"zh_SG", MessageLanguage::simplifiedChinese},  {"zh_TW", MessageLanguage::traditionalChinese},
      {"zh_Hant_HK", MessageLanguage::traditionalChinese}, {"zh_MO", MessageLanguage::traditionalChinese},
      {"zh", MessageLanguage::english},               {"zh_Hans", MessageLanguage::english},
      {"en_US", MessageLanguage::english},            {"ja_JP", MessageLanguage::english},
      {"zhx_CN", MessageLanguage::english},
  };
  for (const auto& c : cases) {
    // The locale goes through a language id first, the same two steps the program takes.
    EXPECT_EQ(messageLanguageFor(platform::internal::languageIdForLocale(c.locale)), c.language) << c.locale;
  }
}

TEST(LinuxStandIns, TheHostLogLivesInTheApplicationsSupportFolder) {
  const fs::path support = pathFromUtf8(engine::supportDirectory().toStdString());
  // The log directory is the engine's support folder, converted from UTF-8 to a path.
  EXPECT_EQ(GetLogDirectory().path, support);
  logInfo("first line");
  std::ifstream in(support / "runner.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("] [info] ["), std::string::npos);
  // Each line carries a bracketed level and the NATIVE tag, and ends in CRLF even on Linux.
  EXPECT_NE(text.str().find("[NATIVE] first line\r\n"), std::string::npos);
}

class CredentialFiles : public ::testing::Test {
 protected:
  // A reference to the process-wide store; every test in this fixture shares it and its folder.
  platform::CredentialStore& store_ = platform::systemCredentialStore();
  fs::path dir_ = platform::internal::credentialDirectory();
};

TEST_F(CredentialFiles, EntriesAreUserOnlyFilesReplacedWhole) {
  ASSERT_TRUE(store_.write("TolvoVPN.DeviceSecureId.Binary", {1, 2, 3}, "TolvoVPNAppUser", nullptr));
  // A second write with the same target replaces the whole entry; it does not append.
  ASSERT_TRUE(store_.write("TolvoVPN.DeviceSecureId.Binary", {4, 5}, "TolvoVPNAppUser", nullptr));
  EXPECT_EQ(modeOf(dir_), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  // Only the final file may remain; a leftover temporary from the write would show up as a second
  // name.
  ASSERT_EQ(names, (std::vector<std::string>{"TolvoVPN.DeviceSecureId.Binary.cred"})) << "no half-written file left";
  EXPECT_EQ(modeOf(dir_ / names[0]), 0600u);

  const CredentialRead entry = store_.read("TolvoVPN.DeviceSecureId.Binary");
  EXPECT_EQ(entry.status, CredentialRead::Status::found);
  EXPECT_EQ(entry.blob, (std::vector<uint8_t>{4, 5}));
  // An absent entry reads as notFound, which is distinct from the failed status below.
  EXPECT_EQ(store_.read("TolvoVPN.Other").status, CredentialRead::Status::notFound);
}

TEST_F(CredentialFiles, TargetNamesCannotLeaveTheFolder) {
  // The name contains parent steps, yet the write succeeds and lands inside the folder.
  ASSERT_TRUE(store_.write("../../escape", {1}, "u", nullptr));
  EXPECT_FALSE(fs::exists(dir_.parent_path().parent_path() / "escape.cred"));
  // Reading with the same raw name finds the entry again, so the name is mapped the same way on
  // read and write.
  EXPECT_EQ(store_.read("../../escape").blob, (std::vector<uint8_t>{1}));
}

TEST_F(CredentialFiles, MalformedEntriesAreSetAsideAndReplacedByANewIdentity) {
  fs::create_directories(dir_);
  const fs::path file = dir_ / "TolvoVPN.DeviceSecureId.Binary.cred";
  const fs::path corrupt = dir_ / "TolvoVPN.DeviceSecureId.Binary.cred.corrupt";
  // Read against the labels, an entry is a ten-byte magic, a four-byte user-name length, the name,
  // a four-byte blob length and the blob. For example, "bytes after the blob" declares a one-byte
  // blob but carries two.
  const struct {
    const char* what;
    std::string content;
  } broken[] = {
      {"empty", ""},
      {"wrong magic", std::string("NOTACRED10") + std::string(8, '\0')},
      {"header cut short", std::string("TOLVOCRED1\x05\0", 12)},
      {"user name beyond the file", std::string("TOLVOCRED1\x05\0\0\0ab", 16)},
      {"blob length beyond the file", std::string("TOLVOCRED1\0\0\0\0\x10\0\0\0abc", 21)},
      {"bytes after the blob", std::string("TOLVOCRED1\0\0\0\0\x01\0\0\0ab", 20)},
      {"huge", std::string("TOLVOCRED1") + std::string(100000, 'x')},
  };
  for (const auto& b : broken) {
    {
      // The temporary stream is flushed and closed at the end of the statement, before the
      // identity is read.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << b.content;
    }
    testing_support::HostLogCapture log;
    // Reading a malformed entry sets it aside and stores a fresh 16-byte identity.
    const std::vector<uint8_t> id = GetDeviceSecureIdBinary();
    EXPECT_EQ(id.size(), 16u) << b.what << ": a new identity";
    // The warning names the exact path the bad file was moved to, so the test can find it.
    EXPECT_TRUE(log.has("warning [NATIVE] Malformed credential for target: TolvoVPN.DeviceSecureId.Binary, moved "
                        "aside to " + toUtf8(corrupt)))
        << b.what << "\n" << log.text();
    EXPECT_TRUE(log.has("info [NATIVE] Successfully generated and stored new binary GUID")) << b.what;

    std::ifstream in(corrupt, std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    // The moved file keeps the broken content byte for byte.
    EXPECT_EQ(kept.str(), b.content) << b.what << ": the old content is kept beside the entry";
    // A second call returns the same bytes, which shows the new identity was written and not just
    // returned.
    EXPECT_EQ(GetDeviceSecureIdBinary(), id) << b.what << ": the new identity is the one stored";
  }

  {
    // Only the magic, with no lengths after it, so the timestamp entry is malformed too.
    std::ofstream(dir_ / "TolvoVPN.FirstInstallTimestamp.Binary.cred", std::ios::binary) << "TOLVOCRED1";
  }
  const int64_t before = currentTimeMilliseconds();
  // The replacement time is taken now, so it cannot be earlier than the moment before the call.
  EXPECT_GE(GetFirstInstallTimestamp(), before) << "a new first-install time";
  EXPECT_TRUE(fs::exists(dir_ / "TolvoVPN.FirstInstallTimestamp.Binary.cred.corrupt"));
}

TEST_F(CredentialFiles, AnEntryThatCannotBeReadIsKeptAndGivesNothing) {
  // A folder where the file should be: it opens, and reading it fails (EISDIR).
  for (const char* name : {"TolvoVPN.DeviceSecureId.Binary.cred", "TolvoVPN.FirstInstallTimestamp.Binary.cred"}) {
    fs::create_directories(dir_ / name / "inside");
  }
  // A read that fails is reported as failed with a nonzero system code, not as notFound.
  EXPECT_EQ(store_.read("TolvoVPN.DeviceSecureId.Binary").status, CredentialRead::Status::failed);
  EXPECT_NE(store_.read("TolvoVPN.DeviceSecureId.Binary").error, 0u);
  // On a failed read the identity readers return empty or zero, and they neither replace nor move
  // the entry.
  EXPECT_TRUE(GetDeviceSecureIdBinary().empty());
  EXPECT_EQ(GetFirstInstallTimestamp(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "TolvoVPN.DeviceSecureId.Binary.cred" / "inside"));
  EXPECT_FALSE(fs::exists(dir_ / "TolvoVPN.DeviceSecureId.Binary.cred.corrupt"));
  EXPECT_FALSE(fs::exists(dir_ / "TolvoVPN.FirstInstallTimestamp.Binary.cred.corrupt"));
}

TEST_F(CredentialFiles, AStoreThatCannotBeWrittenReportsTheSystemsCode) {
  fs::create_directories(dir_.parent_path());
  {
    // A plain file at the folder's path makes creating the credential folder fail.
    std::ofstream(dir_) << "a file where the folder should be";
  }
  uint32_t error = 0;
  EXPECT_FALSE(store_.write("TolvoVPN.DeviceSecureId.Binary", std::vector<uint8_t>(16, 1), "u", &error));
  EXPECT_NE(error, 0u);
  // An oversized blob is refused as well.
  EXPECT_FALSE(store_.write("big", std::vector<uint8_t>(4000, 1), "u", &error)) << "larger than any credential";
}

class LinuxSingleInstance : public ::testing::Test {
 protected:
  LinuxSingleInstance() {
    names_ = platform::defaultSingleInstanceNames();
    // A unique lock name per test keeps the runs from contending for the same lock.
    names_.mutexName = testing_support::uniqueName("instance");
    // Captures each message box as "title|text" instead of showing it.
    platform::setMessageBoxHandler([this](const std::string& title, const std::string& text, platform::MessageIcon) {
      boxes_.push_back(title + "|" + text);
    });
  }
  // Restores the default box handler and kills the holder if it is still running, so no lock
  // outlives the test.
  ~LinuxSingleInstance() override {
    platform::setMessageBoxHandler(nullptr);
    if (holder_.state() != QProcess::NotRunning) {
      holder_.kill();
      holder_.waitForFinished();
    }
  }

  // Starts the helper with the lock path and any extra arguments, then waits for "ready" so the
  // lock is held before the test goes on.
  void startHolder(const QStringList& extra = {}) {
    holder_.start(QStringLiteral(HOST_LOCK_HOLDER),
                  QStringList{QString::fromStdString(platform::internal::instanceLockPath(names_.mutexName).string())} +
                      extra);
    ASSERT_TRUE(holder_.waitForReadyRead(5000));
    ASSERT_EQ(holder_.readLine().trimmed(), QByteArray("ready"));
  }

  platform::SingleInstanceNames names_;
  std::vector<std::string> boxes_;
  QProcess holder_;
  const MessageTexts& texts_ = messageTextsFor(MessageLanguage::english);
};

TEST_F(LinuxSingleInstance, HeldForTheLifeOfTheProcess) {
  EXPECT_EQ(platform::createInstanceMutex(names_), platform::MutexResult::created);
  // A second call from the same process sees its own lock and reports alreadyExists.
  EXPECT_EQ(platform::createInstanceMutex(names_), platform::MutexResult::alreadyExists);
  EXPECT_EQ(modeOf(platform::internal::instanceLockPath(names_.mutexName)), 0600u);
  std::ifstream lock(platform::internal::instanceLockPath(names_.mutexName));
  std::stringstream content;
  content << lock.rdbuf();
  // The lock file holds the pid and an "instance" line.
  EXPECT_EQ(content.str(), std::to_string(::getpid()) + "\ninstance\n") << "the holder's id, marked as an instance";
}

// The holder's executable matches executablePath and it is not marked as an instance, so the check
// ends it and lets this start go on.
TEST_F(LinuxSingleInstance, AHolderThatDoesNotAnswerIsEndedWhenItIsTheSameProgram) {
  names_.executablePath = HOST_LOCK_HOLDER;
  startHolder();
  EXPECT_TRUE(CheckSingleInstance(texts_, names_));
  EXPECT_TRUE(holder_.waitForFinished(5000));
  // CrashExit means the holder was ended by a signal, not by exiting on its own.
  EXPECT_EQ(holder_.exitStatus(), QProcess::CrashExit);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(LinuxSingleInstance, ARunningInstanceWhoseSocketCannotBeReachedIsLeftRunning) {
  names_.executablePath = HOST_LOCK_HOLDER;
  // Marked as an instance but without a socket, the holder looks like a live first instance that
  // cannot be reached.
  startHolder({QStringLiteral("instance")});  // marked as the program marks itself; no socket
  testing_support::HostLogCapture log;
  EXPECT_FALSE(CheckSingleInstance(texts_, names_));
  EXPECT_FALSE(holder_.waitForFinished(1000));
  EXPECT_EQ(holder_.state(), QProcess::Running);
  EXPECT_EQ(boxes_, (std::vector<std::string>{"TolvoVPN|TolvoVPN is already running."}));
  EXPECT_TRUE(log.has("warning [NATIVE] The running instance (process " + std::to_string(holder_.processId()) +
                      ") cannot be reached; it is left running"))
      << log.text();
}

TEST_F(LinuxSingleInstance, AnotherProgramHoldingTheLockIsLeftAlone) {
  // The holder is not the program named in executablePath, so it is not ended and this start is
  // refused.
  names_.executablePath = HOST_REAL_PROGRAM;
  startHolder();
  EXPECT_FALSE(CheckSingleInstance(texts_, names_));
  EXPECT_EQ(holder_.state(), QProcess::Running);
  EXPECT_EQ(boxes_, (std::vector<std::string>{"TolvoVPN|TolvoVPN is already running."}));
}

TEST_F(LinuxSingleInstance, NamesStayInsideTheRuntimeFolder) {
  const fs::path lock = platform::internal::instanceLockPath("../../x/y");
  EXPECT_EQ(lock.parent_path(), platform::internal::instanceLockPath("a").parent_path());
  // Each "/" becomes "_", which keeps the lock in the same folder: "../../x/y" gives
  // ".._.._x_y.lock".
  EXPECT_EQ(lock.filename(), fs::path(".._.._x_y.lock"));
}

// The handler runs on the event loop, never inside the signal handler, once
// per signal; an empty handler drops them and the process lives on.
TEST(LinuxStandIns, TerminationSignalsArriveOnTheEventLoop) {
  std::vector<std::string> received;
  platform::setTerminationHandler([&](const char* name) { received.emplace_back(name); });
  const struct {
    int number;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const auto& s : cases) {
    received.clear();
    // raise runs the signal handler before it returns, so an empty list right afterwards shows the
    // delivery was deferred to the event loop.
    ASSERT_EQ(::raise(s.number), 0);
    EXPECT_TRUE(received.empty()) << "not from inside the signal handler";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !received.empty(); }, 20000)) << s.name;
    EXPECT_EQ(received, std::vector<std::string>{s.name});
  }

  received.clear();
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  // Two quick signals give two calls; they are not merged.
  EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, 20000));

  // With no handler the signal is dropped and the process keeps running.
  platform::setTerminationHandler(nullptr);
  ASSERT_EQ(::raise(SIGTERM), 0);
  // Gives any queued delivery 50 ms to arrive before checking that none did.
  QTest::qWait(50);
  EXPECT_EQ(received.size(), 2u);
  // The rest of this test program ends on SIGTERM as usual.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace host

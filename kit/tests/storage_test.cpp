/*
 * Tests the named JSON-object store. A container is opened by name and folder and keeps its object
 * in memory, so writes read back at once, and it turns all writes of one event-loop step into one
 * rewrite of the main file and its .bak copy. Opening recovers an unparsable file from the backup
 * or starts empty, keeps the bad bytes as a .corrupt copy, and throws StorageError when a file
 * cannot be read or kept. Typed reads, flushed(), GlobalStorage init and a killed writer
 * subprocess are also checked.
 */
#include "kit/src/utils/storage.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <functional>
#include <exception>
#include <random>
#include <sys/stat.h>

#include <qcoro/qcorotask.h>

#include "engine/platform.h"

using namespace std::chrono_literals;

namespace {

using kit::GlobalStorage;
using kit::StorageContainer;
using kit::StorageError;

// An unopenable file reads as empty, so a missing file and an empty one look the same to objectIn.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& content) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(content), content.size());
}

// The object a file holds, or none when it is not a JSON object.
std::optional<QJsonObject> objectIn(const QString& path) {
  QJsonParseError error{};
  const auto document = QJsonDocument::fromJson(readAll(path), &error);
  // Arrays, scalars, and empty or broken text all count as no object.
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

// Used only for known-good literals, since invalid JSON would silently give an empty object.
QJsonObject parsed(const QByteArray& json) { return QJsonDocument::fromJson(json).object(); }

// Returns only the permission bits, and 0 when stat fails, which never equals the 0600 the tests
// expect.
unsigned modeOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// waitFor never returns from a task that failed: catch inside a task of our own.
struct Outcome {
  std::exception_ptr error;
};

QCoro::Task<Outcome> failureOf(QCoro::Task<void> task) {
  try {
    co_await task;
  } catch (...) {
    // The exception is kept as a value, so waitFor returns with it instead of failing.
    co_return Outcome{std::current_exception()};
  }
  co_return Outcome{};
}

// The rewrite that the writes of a step scheduled runs here.
void endLoopStep() { QCoreApplication::processEvents(); }

// Each test gets its own temporary folder, so one test never sees another test's files.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString file(const char* name) const { return dir_.path() + QLatin1Char('/') + QLatin1String(name); }

  QTemporaryDir dir_;
};

// Open creates missing folders and writes an empty object at once. The file name is the container
// name plus ".gs".
TEST_F(StorageTest, MissingFileIsCreatedAsAnEmptyObject) {
  const auto c = StorageContainer::open(QStringLiteral("Settings"), dir_.path() + QStringLiteral("/new/folder"));
  EXPECT_EQ(c->filePath(), dir_.path() + QStringLiteral("/new/folder/Settings.gs"));
  EXPECT_EQ(objectIn(c->filePath()), QJsonObject());
  EXPECT_FALSE(c->hasData(QStringLiteral("anything")));
}

TEST_F(StorageTest, WriteIsReadableAtOnceAndSavedAfterTheStep) {
  const auto c = StorageContainer::open(QStringLiteral("Settings"), dir_.path());
  c->write(QStringLiteral("auto_connect_on_startup"), true);
  EXPECT_EQ(c->read<bool>(QStringLiteral("auto_connect_on_startup")), true);
  EXPECT_TRUE(c->hasData(QStringLiteral("auto_connect_on_startup")));
  EXPECT_EQ(objectIn(c->filePath()), QJsonObject());  // not yet rewritten

  endLoopStep();
  const QJsonObject expected{{"auto_connect_on_startup", true}};
  EXPECT_EQ(objectIn(c->filePath()), expected);
  // The rewrite gives the backup the same object.
  EXPECT_EQ(objectIn(c->filePath() + ".bak"), expected);
}

TEST_F(StorageTest, ThousandWritesInOneStepMakeOneRewrite) {
  const auto c = StorageContainer::open(QStringLiteral("Settings"), dir_.path());
  const int before = c->fileWrites();
  // 1000 writes spread over 100 keys. The last write to key_99 is n = 999, so the saved file holds
  // 100 keys and key_99 is 999.
  for (int n = 0; n < 1000; ++n) c->write(QStringLiteral("key_%1").arg(n % 100), n);
  endLoopStep();
  // The second step checks that no extra rewrite follows once the first one has saved everything.
  endLoopStep();
  EXPECT_EQ(c->fileWrites() - before, 1);
  const auto saved = objectIn(c->filePath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 100);
  EXPECT_EQ(saved->value(QStringLiteral("key_99")).toInt(), 999);

  // The next step's writes get a rewrite of their own, which lands after the first.
  c->write(QStringLiteral("key_0"), -1);
  endLoopStep();
  EXPECT_EQ(c->fileWrites() - before, 2);
  EXPECT_EQ(objectIn(c->filePath())->value(QStringLiteral("key_0")).toInt(), -1);
}

TEST_F(StorageTest, ValuesComeBackAfterReopening) {
  const QList<int> bytes{8, 0, 255, 18, 7};
  const QStringList favourites{QStringLiteral("hk-01"), QStringLiteral("jp-03")};
  {
    const auto c = StorageContainer::open(QStringLiteral("TolvoVPNMain"), dir_.path());
    c->write(QStringLiteral("flag"), false);
    c->write(QStringLiteral("satisfaction_status"), 2);
    c->write(QStringLiteral("first_seen"), QStringLiteral("2025-03-07T09:05:01.042"));
    c->write(QStringLiteral("cached_nodes"), bytes);
    c->write(QStringLiteral("favourites"), favourites);
  }
  endLoopStep();  // the pending rewrite keeps the container alive until it has run

  const auto c = StorageContainer::open(QStringLiteral("TolvoVPNMain"), dir_.path());
  EXPECT_EQ(c->read<bool>(QStringLiteral("flag")), false);
  EXPECT_EQ(c->read<int>(QStringLiteral("satisfaction_status")), 2);
  EXPECT_EQ(c->read<QString>(QStringLiteral("first_seen")), QStringLiteral("2025-03-07T09:05:01.042"));
  EXPECT_EQ(c->read<QList<int>>(QStringLiteral("cached_nodes")), bytes);
  // A QList<int> is stored as a JSON array, so it reads back either as the list or as the raw
  // array.
  EXPECT_EQ(c->read<QJsonArray>(QStringLiteral("cached_nodes"))->size(), bytes.size());
  EXPECT_EQ(c->read<QStringList>(QStringLiteral("favourites")), favourites);
  // An absent key gives nullopt, not an error.
  EXPECT_EQ(c->read<bool>(QStringLiteral("absent")), std::nullopt);
}

TEST_F(StorageTest, SameContainerOpenedTwiceIsOneObject) {
  const auto a = StorageContainer::open(QStringLiteral("StartupSettings"), dir_.path());
  // The folder path is normalised, so "/." names the same container and returns the same shared
  // object.
  const auto b = StorageContainer::open(QStringLiteral("StartupSettings"), dir_.path() + QStringLiteral("/."));
  EXPECT_EQ(a.get(), b.get());
  a->write(QStringLiteral("k"), 1);
  EXPECT_EQ(b->read<int>(QStringLiteral("k")), 1);
}

TEST_F(StorageTest, UnparsableFileIsRecoveredFromTheBackup) {
  const QByteArray good = R"({"enabled":true,"codes":["hk"]})";
  // The main file is used only when it holds a JSON object. Otherwise the backup is used, but only
  // when it holds one. Otherwise the container starts empty, and an empty backup counts as broken.
  const struct {
    const char* name;
    QByteArray main;
    std::optional<QByteArray> backup;  // none: no backup file
    QJsonObject expected;
  } cases[] = {
      {"invalid JSON, good backup", R"({"enabled": tr)", good, parsed(good)},
      {"array, good backup", "[1,2,3]", good, parsed(good)},
      {"empty, good backup", "", good, parsed(good)},
      {"binary, good backup", QByteArray("\x00\xff\xfe{", 4), good, parsed(good)},
      {"invalid JSON, broken backup", "{{{", QByteArray("[\"not\", \"an object\"]"), {}},
      {"invalid JSON, empty backup", "{", QByteArray(), {}},
      {"invalid JSON, no backup", "{", std::nullopt, {}},
      {"empty, no backup", "", std::nullopt, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses its own name, so no case sees another case's files or shared container.
    const QString name = QStringLiteral("Case%1").arg(n++);
    const QString path = dir_.path() + QLatin1Char('/') + name + QStringLiteral(".gs");
    writeAll(path, c.main);
    if (c.backup) writeAll(path + ".bak", *c.backup);

    const auto container = StorageContainer::open(name, dir_.path());
    // Recovery writes both files during open, with no step in between. "enabled" is present only
    // when the backup was a valid object.
    EXPECT_EQ(container->read<bool>(QStringLiteral("enabled")), c.expected.isEmpty() ? std::nullopt : std::optional(true))
        << c.name;
    // What the container holds goes back to both files.
    EXPECT_EQ(objectIn(path), c.expected) << c.name;
    EXPECT_EQ(objectIn(path + ".bak"), c.expected) << c.name;
  }
}

TEST_F(StorageTest, UnparsableFileIsKeptAsCorruptAndSaid) {
  const QByteArray good = R"({"enabled":true})";
  const struct {
    const char* name;
    QByteArray main;
    std::optional<QByteArray> backup;
    const char* said;  // nullptr: no warning and no copy
  } cases[] = {
      {"invalid JSON, good backup", R"({"enabled": tr)", good, "restored from its backup"},
      {"binary, broken backup", QByteArray("\x00\xff\xfe{", 4), QByteArray("[1]"), "started empty"},
      {"array, no backup", "[1,2,3]", std::nullopt, "started empty"},
      {"empty: nothing to keep", "", good, nullptr},
  };
  // A umask of 022 would make a plainly created file 0644, so a 0600 .corrupt copy must come from
  // the store itself.
  const mode_t saved = ::umask(022);
  int n = 0;
  for (const auto& c : cases) {
    const QString name = QStringLiteral("Kept%1").arg(n++);
    const QString path = dir_.path() + QLatin1Char('/') + name + QStringLiteral(".gs");
    writeAll(path, c.main);
    if (c.backup) writeAll(path + ".bak", *c.backup);
    if (c.said) writeAll(path + ".corrupt", "an older copy");  // replaced by the newer one

    testing::internal::CaptureStdout();
    const auto container = StorageContainer::open(name, dir_.path());
    const QString printed = QString::fromStdString(testing::internal::GetCapturedStdout());
    // An empty main file counts as nothing to keep: there is no copy and no warning, though it is
    // still replaced from the good backup.
    if (!c.said) {
      EXPECT_FALSE(QFile::exists(path + ".corrupt")) << c.name;
      EXPECT_FALSE(printed.contains(QStringLiteral("[STORAGE]"))) << c.name << printed.toStdString();
      continue;
    }
    EXPECT_EQ(readAll(path + ".corrupt"), c.main) << c.name;
    EXPECT_EQ(modeOf(path + ".corrupt"), 0600u) << c.name;
    EXPECT_TRUE(printed.contains(QStringLiteral("[WARN] [APP] [STORAGE] Storage file could not be parsed, kept as ") +
                                 path + ".corrupt; " + c.said))
        << c.name << printed.toStdString();
    // Either way, a valid object is written over the bad main file.
    EXPECT_TRUE(objectIn(path)) << c.name;
  }
  ::umask(saved);
}

TEST_F(StorageTest, UnparsableFileThatCannotBeKeptIsLeftAlone) {
  writeAll(file("Stuck.gs"), "{broken");
  writeAll(file("Stuck.gs.bak"), R"({"enabled":true})");
  ASSERT_TRUE(QDir().mkpath(file("Stuck.gs.corrupt/inside")));  // a folder in the copy's way
  // When the bad bytes cannot be copied aside, open throws rather than overwrite them, and the
  // main file keeps its content.
  EXPECT_THROW(StorageContainer::open(QStringLiteral("Stuck"), dir_.path()), StorageError);
  EXPECT_EQ(readAll(file("Stuck.gs")), "{broken");
}

TEST_F(StorageTest, ValueOfAnotherTypeIsAnError) {
  // Each key holds a value that does not fit the type asked for below: a string for bool, a
  // fraction and 2^32 for int, a mixed array, numbers for strings, a bool for a string, and null.
  writeAll(file("Typed.gs"),
           R"({"flag":"yes","count":1.5,"big":4294967296,"bytes":[1,"2"],"codes":[1],"name":true,"none":null})");
  const auto c = StorageContainer::open(QStringLiteral("Typed"), dir_.path());
  EXPECT_THROW(c->read<bool>(QStringLiteral("flag")), StorageError);
  EXPECT_THROW(c->read<int>(QStringLiteral("count")), StorageError);
  EXPECT_THROW(c->read<int>(QStringLiteral("big")), StorageError);
  EXPECT_EQ(c->read<qint64>(QStringLiteral("big")), 4294967296LL);
  EXPECT_THROW(c->read<QList<int>>(QStringLiteral("bytes")), StorageError);
  EXPECT_THROW(c->read<QStringList>(QStringLiteral("codes")), StorageError);
  EXPECT_THROW(c->read<QString>(QStringLiteral("name")), StorageError);
  EXPECT_EQ(c->read<QString>(QStringLiteral("none")), std::nullopt);
  // A null is treated like an absent key by both read and hasData.
  EXPECT_FALSE(c->hasData(QStringLiteral("none")));
  EXPECT_EQ(c->read<double>(QStringLiteral("count")), 1.5);
}

TEST_F(StorageTest, FilesAreReadableByTheUserOnly) {
  // With umask 0, any restriction comes from the store itself. The existing 0644 file is tightened
  // to 0600 by its rewrite.
  const mode_t saved = ::umask(0);
  writeAll(file("Secrets.gs"), "{}");
  ::chmod(QFile::encodeName(file("Secrets.gs")).constData(), 0644);  // as an older build left it
  const auto c = StorageContainer::open(QStringLiteral("Secrets"), dir_.path());
  c->write(QStringLiteral("credential"), QStringLiteral("s3cret"));
  endLoopStep();
  ::umask(saved);
  EXPECT_EQ(modeOf(file("Secrets.gs")), 0600u);
  EXPECT_EQ(modeOf(file("Secrets.gs.bak")), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden),
            (QStringList{QStringLiteral("Secrets.gs"), QStringLiteral("Secrets.gs.bak")}));
}

TEST_F(StorageTest, WritesOfTheLastStepReachTheFileAtOrderlyExit) {
  const auto c = StorageContainer::open(QStringLiteral("Settings"), dir_.path());
  c->write(QStringLiteral("last"), QStringLiteral("before exit"));
  // The exit hooks save the pending write even though no event-loop step ran.
  engine::runExitHooks();
  EXPECT_EQ(objectIn(c->filePath())->value(QStringLiteral("last")).toString(), QStringLiteral("before exit"));
}

// A task started now whose end is looked at later.
struct Pending {
  bool done = false;
  std::exception_ptr error;
};

// Copies how the task ended into the shared record. The caller holds the same record, so it can
// read it after the task returned by track has been dropped.
QCoro::Task<void> track(QCoro::Task<void> task, std::shared_ptr<Pending> out) {
  try {
    co_await task;
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

std::shared_ptr<Pending> startFlush(StorageContainer& c) {
  auto out = std::make_shared<Pending>();
  // The returned task is dropped. The test relies on it running at once up to its first
  // suspension, which is why done can already be true on return.
  track(c.flushed(), out);
  return out;
}

TEST_F(StorageTest, FlushedCompletesOnceTheRewriteIsOnDisk) {
  const auto c = StorageContainer::open(QStringLiteral("Settings"), dir_.path());
  EXPECT_TRUE(startFlush(*c)->done);  // nothing pending

  c->write(QStringLiteral("show_window_on_startup"), false);
  const auto first = startFlush(*c);
  c->write(QStringLiteral("auto_connect_on_startup"), true);  // same step, same rewrite
  const auto second = startFlush(*c);
  EXPECT_FALSE(first->done);
  EXPECT_EQ(objectIn(c->filePath()), QJsonObject());
  endLoopStep();
  EXPECT_TRUE(first->done);
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(first->error);
  const QJsonObject expected{{"show_window_on_startup", false}, {"auto_connect_on_startup", true}};
  EXPECT_EQ(objectIn(c->filePath()), expected);
  EXPECT_EQ(c->fileWrites(), 2);  // creation and one rewrite
}

TEST_F(StorageTest, FlushedFailsWhenTheWriteCannotBeSavedAndRetriesLater) {
  const auto c = StorageContainer::open(QStringLiteral("Settings"), dir_.path());
  // A folder where the file is: the rename over it fails.
  ASSERT_TRUE(QFile::remove(c->filePath()));
  ASSERT_TRUE(QDir().mkpath(c->filePath() + QStringLiteral("/inside")));
  c->write(QStringLiteral("auto_connect_on_startup"), true);
  const auto failed = startFlush(*c);
  endLoopStep();
  ASSERT_TRUE(failed->done);
  ASSERT_TRUE(failed->error);
  // The failed rewrite reaches the waiter as a StorageError.
  EXPECT_THROW(std::rethrow_exception(failed->error), StorageError);
  EXPECT_EQ(c->read<bool>(QStringLiteral("auto_connect_on_startup")), true);  // kept in memory

  // Still unsaved: the next wait tries again, without another write.
  ASSERT_TRUE(QDir(c->filePath()).removeRecursively());
  const auto retried = startFlush(*c);
  EXPECT_FALSE(retried->done);
  endLoopStep();
  ASSERT_TRUE(retried->done);
  EXPECT_FALSE(retried->error);
  EXPECT_EQ(objectIn(c->filePath()), (QJsonObject{{"auto_connect_on_startup", true}}));
}

TEST_F(StorageTest, FileThatCannotBeReadIsAnError) {
  ASSERT_TRUE(QDir().mkpath(file("Blocked.gs")));  // a folder where the file should be
  EXPECT_THROW(StorageContainer::open(QStringLiteral("Blocked"), dir_.path()), StorageError);
  writeAll(file("plain"), "x");
  // A folder path that is a regular file also makes open throw.
  EXPECT_THROW(StorageContainer::open(QStringLiteral("Any"), file("plain")), StorageError);
}

TEST_F(StorageTest, MainContainerIsUnavailableBeforeInit) {
  try {
    GlobalStorage::storage();
    FAIL() << "no exception";
  } catch (const StorageError& error) {
    // Before a successful init, storage() throws StorageError carrying exactly this message.
    EXPECT_STREQ(error.what(), "GlobalStorage 未初始化，请先调用 GlobalStorage.init(storageDir)");
  }
}

TEST_F(StorageTest, InitOpensTheMainContainerInTheGivenFolder) {
  const QString folder = dir_.path() + QStringLiteral("/TolvoVPN");
  testing::internal::CaptureStdout();
  // failureOf turns a failed init into a value, so waitFor returns either way.
  ASSERT_EQ(QCoro::waitFor(failureOf(GlobalStorage::init(folder))).error, nullptr);
  const QString printed = QString::fromStdString(testing::internal::GetCapturedStdout());
  EXPECT_TRUE(printed.contains(
      "[STORAGE] GlobalStorage initialized with container 'TolvoVPNMain' at path: " + folder))
      << printed.toStdString();
  // The main container sits directly in the given folder, and its file exists as soon as init
  // returns.
  EXPECT_EQ(GlobalStorage::storage().filePath(), folder + QStringLiteral("/TolvoVPNMain.gs"));
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/TolvoVPNMain.gs")));
}

TEST_F(StorageTest, InitFailureReachesTheCaller) {
  writeAll(file("plain"), "x");
  // The folder lies under a regular file, so it cannot be created.
  const auto error = QCoro::waitFor(failureOf(GlobalStorage::init(file("plain") + QStringLiteral("/TolvoVPN")))).error;
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), StorageError);
  // A failed init leaves the main container unavailable.
  EXPECT_THROW(GlobalStorage::storage(), StorageError);
}

// A writer process killed at arbitrary moments never leaves a torn file: the
// main file and the backup each hold one complete generation.
constexpr const char* kWriterDirVariable = "TOLVO_STORAGE_WRITER_DIR";

// A torn or mixed write shows up as unparsable JSON, or as payload entries that do not all equal
// generation mod 256. For example, generation 300 needs every one of the 20000 entries to be 44.
void expectWholeGeneration(const QString& path, int minimum) {
  const auto object = objectIn(path);
  ASSERT_TRUE(object) << path.toStdString() << " is torn";
  const int generation = object->value(QStringLiteral("generation")).toInt(-1);
  EXPECT_GE(generation, minimum);
  const QJsonArray payload = object->value(QStringLiteral("payload")).toArray();
  ASSERT_EQ(payload.size(), 20000);
  for (const QJsonValue v : payload) ASSERT_EQ(v.toInt(), generation % 256);
}

TEST(StorageCrashTest, KilledWriterLeavesWholeFiles) {
  // The fixed seed makes the kill moments the same in every run of the test.
  std::mt19937 random(7);
  for (int run = 0; run < 6; ++run) {
    QTemporaryDir dir;
    QProcess writer;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kWriterDirVariable), dir.path());
    writer.setProcessEnvironment(env);
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Reruns this test binary filtered to the writer test, handing it the folder through the
    // environment.
    writer.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=StorageCrashWriter.WritesUntilKilled")});
    ASSERT_TRUE(writer.waitForStarted());
    const QString path = dir.path() + QStringLiteral("/Crash.gs");
    // Wait until a few generations are on disk, then kill it at a random moment.
    bool started = false;
    // Up to 6000 polls of 10 ms, about a minute, for the main file to show generation 3.
    for (int wait = 0; wait < 6000 && !started; ++wait) {
      const auto object = objectIn(path);
      started = object && object->value(QStringLiteral("generation")).toInt() >= 3;
      if (!started) QThread::msleep(10);
    }
    ASSERT_TRUE(started) << "the writer never reached its third generation";
    QThread::usleep(std::uniform_int_distribution<int>(0, 20000)(random));
    // Kills the writer without running its exit hooks, at a random point up to 20 ms after
    // generation 3 was seen.
    writer.kill();
    ASSERT_TRUE(writer.waitForFinished());
    expectWholeGeneration(path, 3);
    // The backup is checked against 2, one below the main file's floor.
    expectWholeGeneration(path + ".bak", 2);
  }
}

TEST(StorageCrashWriter, WritesUntilKilled) {
  const QString dir = qEnvironmentVariable(kWriterDirVariable);
  // Without the variable the writer skips, so a normal run of the suite never enters the endless
  // loop.
  if (dir.isEmpty()) GTEST_SKIP() << "runs only as the writer process of StorageCrashTest";
  const auto c = StorageContainer::open(QStringLiteral("Crash"), dir);
  for (int generation = 0;; ++generation) {
    // Payload and generation are written in the same step, so each rewrite carries a matching
    // pair.
    c->write(QStringLiteral("payload"), QList<int>(20000, generation % 256));
    c->write(QStringLiteral("generation"), generation);
    endLoopStep();
  }
}

}  // namespace

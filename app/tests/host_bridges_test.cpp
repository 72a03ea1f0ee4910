// The host bridges against a scripted host on real channels: identity, install
// time, the auto-start task, thumbnails, image compression and opening files,
// with every kind of host failure.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <cstdint>
#include <limits>
#include <memory>

#include "app/services/host_channels.h"
#include "app/services/native_platform_bridge.h"
#include "app/services/platform_utils.h"
#include "app/services/task_scheduler_service.h"
#include "engine/messenger.h"
#include "kit/src/platform/system_tools.h"
#include "testing/scripted_host.h"
#include "testing/service/test_helpers.h"

namespace {

using engine::MethodResult;
using engine::Value;
using testing_support::ConsoleCapture;
using testing_support::PendingTask;
using testing_support::ScriptedHost;

// Runs a coroutine to completion and hands back its value. Each check only records a test failure,
// so a task that never finishes or ends in an exception still reaches the return and the test goes
// on.
template <class T>
T awaited(QCoro::Task<T> task) {
  PendingTask<T> pending(std::move(task));
  EXPECT_TRUE(pending.wait());
  EXPECT_FALSE(pending.failed());
  return std::move(pending.value());
}

// Fixture that wires the app's host calls to a real messenger, with a scripted host answering on
// it and the console captured. Members are built before the constructor body runs, so the host
// already listens when the messenger is installed. Tests call host.reset() to leave the channel
// with no handler at all.
class HostBridges : public ::testing::Test {
 protected:
  HostBridges() { app::setHostMessenger(&messenger); }
  // Undoes both global settings so the next test starts from the real tool runner and no
  // messenger. The body runs before the members are destroyed, so the messenger is uninstalled
  // while the host still exists.
  ~HostBridges() override {
    kit::platform::overrideToolRunner({});
    app::setHostMessenger(nullptr);
  }

  engine::BinaryMessenger messenger;
  std::unique_ptr<ScriptedHost> host = std::make_unique<ScriptedHost>(messenger);
  ConsoleCapture console;
};

// ---- Device identity

TEST(SecureIdText, Base64UrlWithoutSymbolsUpperCased) {
  // Each byte string and the text expected for it. For "Tolvo" the URL-safe Base64 is "VG9sdm8=":
  // dropping '=' and upper-casing gives "VG9SDM8". An empty input gives an empty text.
  struct Case {
    QByteArray bytes;
    QString text;
  };
  const Case cases[] = {
      {QByteArray(16, '\0'), "AAAAAAAAAAAAAAAAAAAAAA"},
      {QByteArray(16, '\xff'), "W"},  // "_____________________w==": only the w survives
      {QByteArray::fromHex("00112233445566778899aabbccddeeff"), "ABEIM0RVZNEIMAQ7ZN3UW"},
      {QByteArray::fromHex("fbff"), "8"},  // "-_8="
      {"Tolvo", "VG9SDM8"},
      {QByteArray(1, '\0'), "AA"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app::internal::secureIdText(c.bytes), c.text) << c.bytes.toHex().toStdString();
}

// The scripted host's default bytes are the 00112233… sequence above, so the first call yields
// that case's text. After the bytes are set to zeros, getSecureId still goes through
// getSecureIdBinary, which is why two calls are recorded.
TEST_F(HostBridges, IdentityComesFromTheHostsBytes) {
  EXPECT_EQ(awaited(app::PlatformUtils::getSecureIdBinary()), QString("ABEIM0RVZNEIMAQ7ZN3UW"));
  host->secureId.assign(16, 0);
  EXPECT_EQ(awaited(app::PlatformUtils::getSecureId()), QString("AAAAAAAAAAAAAAAAAAAAAA"));
  const auto calls = host->argumentsOf("getSecureIdBinary");
  ASSERT_EQ(calls.size(), 2u);
  // No arguments are sent with the request.
  EXPECT_TRUE(calls[0].isNull());
  EXPECT_EQ(host->calls()[0].channel, app::kPlatformInfoChannel);
}

TEST_F(HostBridges, IdentityFailuresGiveNoneAndTheirLogLine) {
  // Every way the host can fail to give usable bytes. Each must yield no identity and write its
  // own line, either a warning or an error.
  struct Case {
    const char* name;
    std::optional<MethodResult> reply;  // none: the host's own answer
    const char* line;
  };
  const Case cases[] = {
      {"empty bytes", MethodResult::success(engine::Bytes{}),
       "[WARN] [APP] [PLATFORM_UTILS] 从原生代码获取的二进制数据无效"},
      {"null", MethodResult::success(), "[WARN] [APP] [PLATFORM_UTILS] 从原生代码获取的二进制数据无效"},
      {"text", MethodResult::success("AAAA"), "[ERROR] [APP] [PLATFORM_UTILS] 处理二进制数据时发生错误"},
      {"int64", MethodResult::success(int64_t{1} << 40), "[ERROR] [APP] [PLATFORM_UTILS] 处理二进制数据时发生错误"},
      {"not implemented", MethodResult::notImplemented(), "[ERROR] [APP] [PLATFORM_UTILS] 处理二进制数据时发生错误"},
      {"error reply", std::nullopt, "[ERROR] [APP] [PLATFORM_UTILS] 调用原生 getSecureIdBinary 失败"},
  };
  host->secureId.clear();  // the host's own answer: UNAVAILABLE
  for (const auto& c : cases) {
    // A scripted reply replaces the host's own handling. Unscripting puts that handling back,
    // which with the cleared bytes is an error reply.
    if (c.reply) {
      host->script("getSecureIdBinary", *c.reply);
    } else {
      host->unscript("getSecureIdBinary");
    }
    // Drops earlier output so the search only sees this call's lines.
    console.take();
    EXPECT_EQ(awaited(app::PlatformUtils::getSecureIdBinary()), std::nullopt) << c.name;
    EXPECT_NE(console.take().find(c.line), std::string::npos) << c.name;
  }
  // No handler at all, then no messenger at all.
  host.reset();
  // With the host gone no handler answers, and with the messenger gone nothing can be sent. Both
  // still give none without throwing.
  EXPECT_EQ(awaited(app::PlatformUtils::getSecureIdBinary()), std::nullopt);
  app::setHostMessenger(nullptr);
  EXPECT_EQ(awaited(app::PlatformUtils::getSecureIdBinary()), std::nullopt);
  // Five lines: the three cases that reply with the wrong type or notImplemented, plus the two
  // calls with no handler and with no messenger.
  EXPECT_EQ(console.count("[ERROR] [APP] [PLATFORM_UTILS] 处理二进制数据时发生错误"), 5);
}

// ---- First-install time

TEST_F(HostBridges, FirstInstallTimeIsTheLocalTimeOfTheHostsStamp) {
  // The scripted host's default stamp is 1'700'000'000'000 ms. It must come back unchanged as the
  // same instant, held as local time.
  const auto time = awaited(app::PlatformUtils::getFirstInstallTime());
  ASSERT_TRUE(time);
  EXPECT_EQ(time->toMSecsSinceEpoch(), 1'700'000'000'000);
  EXPECT_EQ(time->timeSpec(), Qt::LocalTime);
  // A 32-bit integer reply is accepted as well as a 64-bit one, here 5 ms after the epoch.
  host->script("getFirstInstallTime", MethodResult::success(int32_t{5}));
  EXPECT_EQ(awaited(app::PlatformUtils::getFirstInstallTime())->toMSecsSinceEpoch(), 5);
}

TEST_F(HostBridges, FirstInstallTimeFailuresGiveNoneAndTheirLogLine) {
  struct Case {
    const char* name;
    std::optional<MethodResult> reply;
    const char* line;
  };
  // One line shared by every reply that is not an integer or cannot become a date, including int64
  // max, which lies beyond any date.
  const char* unknown = "[ERROR] [APP] [PLATFORM_UTILS] 与原生 (windows) 通信获取首次安装时间时发生未知错误";
  const Case cases[] = {
      {"zero", MethodResult::success(int64_t{0}), "返回的首次安装时间戳无效或为空: 0 "},
      {"negative", MethodResult::success(int32_t{-5}), "返回的首次安装时间戳无效或为空: -5 "},
      {"null", MethodResult::success(),
       "[WARN] [APP] [PLATFORM_UTILS] 原生平台 (windows) 返回的首次安装时间戳无效或为空: null"},
      {"text", MethodResult::success("1700000000000"), unknown},
      {"double", MethodResult::success(1.7e12), unknown},
      {"bytes", MethodResult::success(engine::Bytes{1, 2}), unknown},
      {"beyond any date", MethodResult::success(std::numeric_limits<int64_t>::max()), unknown},
      {"not implemented", MethodResult::notImplemented(), unknown},
      {"error reply", std::nullopt, "[ERROR] [APP] [PLATFORM_UTILS] 调用原生 (windows) getFirstInstallTime 失败"},
  };
  // A zero stamp makes the unscripted host answer with an error, which is what the "error reply"
  // case relies on.
  host->firstInstallTime = 0;
  for (const auto& c : cases) {
    if (c.reply) {
      host->script("getFirstInstallTime", *c.reply);
    } else {
      host->unscript("getFirstInstallTime");
    }
    console.take();
    EXPECT_EQ(awaited(app::PlatformUtils::getFirstInstallTime()), std::nullopt) << c.name;
    EXPECT_NE(console.take().find(c.line), std::string::npos) << c.name;
  }
}

// ---- The auto-start task

TEST_F(HostBridges, CreateSendsTheTaskInOrderAndDeleteRemovesIt) {
  // Creation goes to the host's createAdminTask with the task name, this program's path, empty
  // arguments and a description. The scripted host then writes an autostart entry file that
  // isTaskPathCorrect reads back.
  EXPECT_TRUE(awaited(app::TaskSchedulerService::createAutoStartTask()));
  const auto created = host->argumentsOf("createAdminTask");
  ASSERT_EQ(created.size(), 1u);
  const engine::Map expected{{"taskName", "TolvoVPNAutoStart"},
                             {"executablePath", app::TaskSchedulerService::programPath().toStdString()},
                             {"arguments", ""},
                             {"description", "澄序VPN 开机自动启动任务"}};
  // Value equality on maps also compares key order, so reordering the fields fails here.
  EXPECT_EQ(created[0], Value(expected));  // order included
  EXPECT_TRUE(QFile::exists(QString::fromStdString(testing_support::autostartEntryPath("TolvoVPNAutoStart"))));
  EXPECT_TRUE(awaited(app::TaskSchedulerService::isTaskPathCorrect()));

  // Deletion sends only the task name. Afterwards the entry is gone and the path check is false
  // without logging, and no [TASK] line is written over the whole round trip.
  EXPECT_TRUE(awaited(app::TaskSchedulerService::deleteAutoStartTask()));
  EXPECT_EQ(host->argumentsOf("deleteTask").at(0), Value(engine::Map{{"taskName", "TolvoVPNAutoStart"}}));
  EXPECT_FALSE(awaited(app::TaskSchedulerService::isTaskPathCorrect()));
  EXPECT_EQ(console.count("[TASK]"), 0) << console.all();
}

TEST_F(HostBridges, TaskFailuresGiveFalseAndTheirWarning) {
  struct Case {
    const char* name;
    std::optional<MethodResult> reply;
    const char* createLine;  // nullptr: no line
    const char* deleteLine;
  };
  // With taskFailure set, the host's own answers are errors coded TaskCreationError and
  // TaskDeletionError that carry that message. An error without a message prints "null". Success
  // replies other than a boolean true still count as failure, but silently.
  const Case cases[] = {
      {"host error", std::nullopt,
       "[WARN] [APP] [TASK] 创建任务计划失败: TaskCreationError - Failed to register task: denied",
       "[WARN] [APP] [TASK] 删除任务计划失败: TaskDeletionError - Failed to register task: denied"},
      {"error without message", MethodResult::error("X"), "创建任务计划失败: X - null", "删除任务计划失败: X - null"},
      {"not implemented", MethodResult::notImplemented(),
       "[WARN] [APP] [TASK] 创建任务计划出错: ", "[WARN] [APP] [TASK] 删除任务计划出错: "},
      {"false", MethodResult::success(false), nullptr, nullptr},
      {"text true", MethodResult::success("true"), nullptr, nullptr},
      {"int 1", MethodResult::success(int32_t{1}), nullptr, nullptr},
  };
  host->taskFailure = "Failed to register task: denied";
  for (const auto& c : cases) {
    // The same reply is scripted for both methods so that one case checks creation and deletion
    // together.
    for (const char* method : {"createAdminTask", "deleteTask"}) {
      if (c.reply) {
        host->script(method, *c.reply);
      } else {
        host->unscript(method);
      }
    }
    console.take();
    EXPECT_FALSE(awaited(app::TaskSchedulerService::createAutoStartTask())) << c.name;
    EXPECT_FALSE(awaited(app::TaskSchedulerService::deleteAutoStartTask())) << c.name;
    const std::string lines = console.take();
    if (c.createLine) {
      EXPECT_NE(lines.find(c.createLine), std::string::npos) << c.name << lines;
      EXPECT_NE(lines.find(c.deleteLine), std::string::npos) << c.name << lines;
    } else {
      EXPECT_EQ(lines.find("[TASK]"), std::string::npos) << c.name << lines;
    }
  }
  // Deleting a task that is not there is the host's error too.
  host->taskFailure.reset();
  host->unscript("deleteTask");
  EXPECT_FALSE(awaited(app::TaskSchedulerService::deleteAutoStartTask()));
  EXPECT_TRUE(console.contains("删除任务计划失败: TaskDeletionError - Failed to delete task or task not found: "));
}

class TaskPath : public HostBridges {
 protected:
  // Writes the autostart entry that the path check reads, naming the given program with fixed
  // arguments. The directory is made first, and the file is truncated so each case fully replaces
  // the last.
  void writeEntry(const QString& program) {
    QDir().mkpath(QString::fromStdString(kit::platform::internal::autostartDirectory()));
    QFile file(QString::fromStdString(testing_support::autostartEntryPath("TolvoVPNAutoStart")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(testing_support::autostartEntryText(program.toStdString(), "--autostart", "x").c_str());
  }
  // Replaces the external tool with a stub that checks it is asked for the task's XML and returns
  // the given exit code and output. When started is false it also sets the error text that the app
  // is expected to log. The fixture's destructor removes the stub.
  static void answerWith(int exitCode, std::string output, bool started = true) {
    kit::platform::overrideToolRunner([=](const std::string& tool, const std::vector<std::string>& arguments) {
      EXPECT_EQ(tool, "schtasks");
      EXPECT_EQ(arguments, (std::vector<std::string>{"/query", "/tn", "TolvoVPNAutoStart", "/xml"}));
      kit::platform::ToolResult result;
      result.started = started;
      result.exitCode = exitCode;
      result.output = output;
      if (!started) result.error = "cannot start schtasks: file not found";
      return result;
    });
  }
  const QString program = app::TaskSchedulerService::programPath();
};

TEST_F(TaskPath, TheCommandMustBeThisProgramIgnoringCase) {
  struct Case {
    QString program;
    bool correct;
  };
  // The comparison ignores case but needs the whole path to match. A longer path that contains
  // ours, or a path one character short, is rejected.
  const Case cases[] = {
      {program, true},
      {program.toUpper(), true},
      {program.toLower(), true},
      {program + ".old", false},  // a longer path that contains ours
      {program.left(program.size() - 1), false},
      {"/opt/other/TolvoVPN", false},
  };
  for (const auto& c : cases) {
    writeEntry(c.program);
    EXPECT_EQ(awaited(app::TaskSchedulerService::isTaskPathCorrect()), c.correct) << c.program.toStdString();
  }
  EXPECT_FALSE(console.contains("[TASK]"));
}

TEST_F(TaskPath, EscapedCommandsAreReadAsTheirText) {
  // The program path is XML-escaped and quoted inside Command, the way the tool prints it. The
  // check must unescape it and strip the quotes before comparing.
  const std::string escaped = kit::platform::internal::escapeXml(program.toStdString());
  answerWith(0, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task><Actions><Exec><Command>\"" + escaped +
                    "\"</Command><Arguments>&amp;x</Arguments></Exec></Actions></Task>");
  EXPECT_TRUE(awaited(app::TaskSchedulerService::isTaskPathCorrect()));

  // The program's path elsewhere in the text does not count.
  answerWith(0, "<Task><Actions><Exec><Command>C:\\x.exe</Command><Arguments>" + escaped +
                    "</Arguments></Exec></Actions></Task>");
  EXPECT_FALSE(awaited(app::TaskSchedulerService::isTaskPathCorrect()));
}

TEST_F(TaskPath, ToolFailuresGiveFalse) {
  // A tool that ran and said no: no task, no log.
  answerWith(1, "");
  EXPECT_FALSE(awaited(app::TaskSchedulerService::isTaskPathCorrect()));
  EXPECT_FALSE(console.contains("[TASK]"));

  answerWith(0, "", false);
  EXPECT_FALSE(awaited(app::TaskSchedulerService::isTaskPathCorrect()));
  EXPECT_TRUE(console.contains("[WARN] [APP] [TASK] 检查任务路径出错: cannot start schtasks: file not found"));

  // Output that is not XML is a failure to check, not a missing task. It gives the same warning as
  // a tool that could not start, so two warnings in all.
  answerWith(0, "ERROR: not xml at all");
  EXPECT_FALSE(awaited(app::TaskSchedulerService::isTaskPathCorrect()));
  EXPECT_EQ(console.count("[WARN] [APP] [TASK] 检查任务路径出错: "), 2);
}

TEST(TaskCommand, OnlyTheExecCommandOfTheActions) {
  // As the real tool prints it, trimmed down.
  const QString recorded = QString::fromUtf8(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
      "  <RegistrationInfo>\r\n    <Author>TolvoVPN Client</Author>\r\n"
      "    <Description>澄序VPN 开机自动启动任务</Description>\r\n  </RegistrationInfo>\r\n"
      "  <Triggers>\r\n    <LogonTrigger>\r\n      <Enabled>true</Enabled>\r\n    </LogonTrigger>\r\n  </Triggers>\r\n"
      "  <Actions Context=\"Author\">\r\n    <Exec>\r\n"
      "      <Command>C:\\Program Files\\R&amp;D&apos;s Tolvo\\TolvoVPN.exe</Command>\r\n"
      "    </Exec>\r\n  </Actions>\r\n</Task>\r\n");
  // Each XML text and the command expected from it. The command is taken only from
  // Task/Actions/Exec/Command. Entities and CDATA are decoded, and surrounding blanks and quotes
  // are trimmed. Anything malformed, truncated, containing child elements, or placed elsewhere
  // gives none.
  struct Case {
    QString xml;
    std::optional<QString> command;
  };
  const Case cases[] = {
      {recorded, "C:\\Program Files\\R&D's Tolvo\\TolvoVPN.exe"},
      {"<Task><Actions><Exec><Command>  \"C:\\a b\\t.exe\"  </Command></Exec></Actions></Task>", "C:\\a b\\t.exe"},
      {"<Task><Actions><Exec><Command><![CDATA[C:\\x&y.exe]]></Command></Exec></Actions></Task>", "C:\\x&y.exe"},
      {"<Task><Actions><ComHandler><ClassId>{x}</ClassId></ComHandler></Actions></Task>", std::nullopt},
      {"<Task><Command>C:\\x.exe</Command></Task>", std::nullopt},
      {"<Other><Actions><Exec><Command>C:\\x.exe</Command></Exec></Actions></Other>", std::nullopt},
      {"<Task><Actions><Exec><Command>C:\\x.exe</Comm", std::nullopt},
      {"<Task><Actions><Exec><Command>C:\\x<b/>.exe</Command></Exec></Actions></Task>", std::nullopt},
      {"not xml", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::internal::taskCommand(c.xml), c.command) << c.xml.toStdString();
}

// ---- Thumbnails

TEST_F(HostBridges, ThumbnailAsksForTheBoxAndGivesTheBytes) {
  // The stub returns the path's bytes followed by maxWidth/10 and quality. With the defaults 300
  // and 70 these are 0x1e and 0x46, which the expected bytes below end with.
  host->thumbnail = [](const std::string& path, int32_t maxWidth, int32_t quality) {
    std::vector<uint8_t> bytes(path.begin(), path.end());
    bytes.push_back(uint8_t(maxWidth / 10));
    bytes.push_back(uint8_t(quality));
    return bytes;
  };
  const auto bytes = awaited(app::NativePlatformBridge::videoThumbnail("/videos/clip.mp4"));
  EXPECT_EQ(bytes, QByteArray("/videos/clip.mp4\x1e\x46"));
  EXPECT_EQ(host->argumentsOf("videoThumbnail").at(0),
            Value(engine::Map{{"path", "/videos/clip.mp4"}, {"maxWidth", int32_t{300}}, {"quality", int32_t{70}}}));
  EXPECT_EQ(host->calls().back().channel, app::kNativePlatformChannel);
}

TEST_F(HostBridges, ThumbnailFailuresGiveNoneSilently) {
  // The host's own THUMBNAIL_ERROR first: no thumbnail service is set.
  EXPECT_EQ(awaited(app::NativePlatformBridge::videoThumbnail("/videos/clip.mp4")), std::nullopt);
  // A text reply, a null reply, empty bytes and notImplemented are all treated as no thumbnail.
  for (const MethodResult& reply : {MethodResult::success("jpeg"), MethodResult::success(),
                                    MethodResult::success(engine::Bytes{}), MethodResult::notImplemented()}) {
    host->script("videoThumbnail", reply);
    EXPECT_EQ(awaited(app::NativePlatformBridge::videoThumbnail("/videos/clip.mp4")), std::nullopt) << reply;
  }
  // With no handler on the channel the call still gives none.
  host.reset();
  EXPECT_EQ(awaited(app::NativePlatformBridge::videoThumbnail("/videos/clip.mp4")), std::nullopt);
  // Nothing about the thumbnail reaches the log. (A whole run's earlier tests
  // may still have off-loop checks finishing and logging their own lines here.)
  const std::string all = console.all();
  // The log is searched for fragments of the method name, its Chinese term, the file name and any
  // native-bridge tag.
  for (const char* word : {"humbnail", "缩略图", "clip.mp4", "[NATIVE"}) {
    EXPECT_EQ(all.find(word), std::string::npos) << word << "\n" << all;
  }
}

// ---- Image compression

class CompressImage : public ::testing::Test {
 protected:
  // Draws a gradient mixed with an x^y pattern, so the JPEG has detail whose encoded size depends
  // on quality, and saves it at quality 90 in the given format.
  QString writeImage(const QString& name, QSize size, const char* format = "JPEG") {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < size.width(); ++x)
        line[x] = qRgb(x * 255 / size.width(), y * 255 / size.height(), (x ^ y) & 0xff);
    }
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path, format, 90));
    return path;
  }
  QString writeBytes(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }
  // Reads only the header of the result and checks it is JPEG. No result gives an empty size,
  // which fails against any expected size.
  static QSize jpegSize(const std::optional<QByteArray>& bytes) {
    if (!bytes) return {};
    QBuffer buffer;
    buffer.setData(*bytes);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), "jpeg");
    return reader.size();
  }
  QTemporaryDir dir;
};

TEST_F(CompressImage, FitsIntoTheBoxOnlyWhenLarger) {
  const QString photo = writeImage("photo.jpg", {4000, 3000});
  const QString small = writeImage("small.png", {300, 200}, "PNG");
  const QString odd = writeImage("odd.png", {8, 5}, "PNG");
  struct Case {
    QString path;
    std::optional<int> maxWidth, maxHeight;
    QSize size;
  };
  // Scaling keeps the aspect ratio and only shrinks. A 4000x3000 photo into 600x600 scales by 0.15
  // to 600x450. The 300x200 image into 100x1000 scales by 1/3 to 100x66.7, giving 67. The 8x5
  // image into 4x4 gives 4x2.5.
  const Case cases[] = {
      {photo, 600, 600, {600, 450}},          {photo, std::nullopt, std::nullopt, {4000, 3000}},
      {photo, 0, std::nullopt, {4000, 3000}},                                 // no box below 1
      {photo, 600, 0, {4000, 3000}},                                          // a height below 1 leaves it alone
      {photo, 1280, 1280, {1280, 960}},       {small, 600, 600, {300, 200}},  // PNG in, JPEG out
      {small, 100, 1000, {100, 67}},          {odd, 4, 4, {4, 3}},            // 2.5 rounds away from zero
  };
  for (const auto& c : cases) {
    const auto bytes = awaited(app::NativePlatformBridge::compressImage(c.path, 80, c.maxWidth, c.maxHeight));
    EXPECT_EQ(jpegSize(bytes), c.size) << c.path.toStdString() << " " << c.maxWidth.value_or(-1);
  }
  // A width without a height is no box at all.
  EXPECT_EQ(awaited(app::NativePlatformBridge::compressImage(photo, 80, 600, std::nullopt)), std::nullopt);
}

TEST_F(CompressImage, QualityDecidesTheSize) {
  const QString photo = writeImage("photo.jpg", {800, 600});
  const auto low = awaited(app::NativePlatformBridge::compressImage(photo, 10));
  const auto high = awaited(app::NativePlatformBridge::compressImage(photo, 95));
  ASSERT_TRUE(low && high);
  // Quality 10 must produce less than half the bytes of quality 95 for the same image.
  EXPECT_LT(low->size() * 2, high->size());
  EXPECT_TRUE(awaited(app::NativePlatformBridge::compressImage(photo, 500)));  // held to 100
}

// A PNG header of the given size with a bit of data that never completes it.
QByteArray pngHeader(quint32 width, quint32 height) {
  // Writes a number as four big-endian bytes, the byte order PNG uses for lengths, sizes and
  // checksums.
  const auto be32 = [](quint32 v) {
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = char(v >> (24 - 8 * i));
    return out;
  };
  // The standard reflected CRC-32 that PNG readers check over each chunk's type and data. Without
  // it a decoder could reject the file before reading the size.
  const auto crc32 = [](const QByteArray& data) {
    quint32 crc = 0xFFFFFFFF;
    for (const char c : data) {
      crc ^= static_cast<unsigned char>(c);
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
  };
  // The chunk checksums cover the type name and the data, which is why each chunk is built with
  // its name in front.
  const QByteArray ihdr = "IHDR" + be32(width) + be32(height) + QByteArray("\x08\x06\x00\x00\x00", 5);
  const QByteArray idat = "IDAT" + QByteArray("\x78\x9c\x63\x00\x00", 5);
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr)) + be32(5) + idat + be32(crc32(idat));
}

TEST_F(CompressImage, BadInputGivesNone) {
  // A JPEG whose frame header claims 20000 x 20000.
  QByteArray jpeg;
  {
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImage(16, 16, QImage::Format_RGB32).save(&buffer, "JPEG");
  }
  // Finds the frame header marker. From it, offsets 5 and 7 hold the two-byte height and width,
  // written big-endian as 20000.
  const qsizetype frame = jpeg.indexOf(QByteArray("\xff\xc0", 2));
  ASSERT_GT(frame, 0);
  for (const int at : {5, 7}) {
    jpeg[frame + at] = char(20000 >> 8);
    jpeg[frame + at + 1] = char(20000 & 0xff);
  }
  const QString photo = writeImage("photo.jpg", {400, 300});
  QFile whole(photo);
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  // The first 40 bytes of a real JPEG: a valid start with the image data cut off.
  const QByteArray truncated = whole.readAll().left(40);

  const QString cases[] = {
      writeBytes("huge.jpg", jpeg),
      writeBytes("huge.png", pngHeader(20000, 20000)),
      writeBytes("large.png", pngHeader(7000, 7000)),  // within the pixel bound, beyond the decoder's
      writeBytes("notes.txt", "just some text, not an image"),
      writeBytes("empty.jpg", {}),
      writeBytes("cut.jpg", truncated),
      writeBytes("drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"),
      dir.filePath("missing.jpg"),
      dir.path(),
  };
  for (const QString& path : cases) {
    // Each bad input is tried both without a box and with a 1280 box, so failures show up whether
    // or not resizing is requested.
    for (const std::optional<int> box : {std::optional<int>(), std::optional<int>(1280)}) {
      EXPECT_EQ(awaited(app::NativePlatformBridge::compressImage(path, 80, box, box)), std::nullopt)
          << path.toStdString();
    }
  }
}

// ---- Opening files

TEST(OpenFile, ReportsTheOutcomeOfTheOpenCall) {
  QTemporaryDir dir;
  // A file that does not exist must be reported as fileNotFound with some message, not as a
  // generic error.
  const auto missing = awaited(app::NativePlatformBridge::openFile(dir.filePath("no-such-file.pdf")));
  EXPECT_EQ(missing.type, app::OpenResultType::fileNotFound);
  EXPECT_FALSE(missing.message.isEmpty());

  struct Case {
    app::OpenResultType type;
    const char* text;
  };
  // toString names each outcome with its enum name in front, such as "OpenResultType.done".
  const Case texts[] = {{app::OpenResultType::done, "OpenResultType.done"},
                        {app::OpenResultType::fileNotFound, "OpenResultType.fileNotFound"},
                        {app::OpenResultType::noAppToOpen, "OpenResultType.noAppToOpen"},
                        {app::OpenResultType::permissionDenied, "OpenResultType.permissionDenied"},
                        {app::OpenResultType::error, "OpenResultType.error"}};
  for (const auto& c : texts) EXPECT_EQ(app::toString(c.type), c.text);
}

}  // namespace

// The stand-in share sheet, loaded as the host loads it and driven over its
// channel from the application's end, with the save dialog scripted (and once
// the system's own dialog, answered as a user would).
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibrary>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <optional>
#include <string>
#include <vector>

#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "plugins/share_plugin/share_plugin.h"

namespace {

using engine::Map;
using engine::MethodResult;
using engine::Value;

// The plugin attaches its channel under this same name; a call sent under any other name never
// reaches its handler.
constexpr char kChannel[] = "com.tolvovpn.app/share";

// What the scripted dialog was asked and what it answers.
struct DialogScript {
  // One entry for each time the plugin opened the dialog, so its size counts the dialogs; tests
  // that expect none check that it stays empty.
  std::vector<std::pair<QString, QString>> asked;  // suggested name, MIME type
  // Kept apart from the name so that one test can check the name alone and another the folder
  // alone.
  std::vector<QString> folders;                    // the folder each was proposed in
  // An empty answer is a dismissed dialog: the plugin then answers "dismissed" and copies nothing.
  QString answer;
  // Removed inside the dialog call, which is after the plugin has checked that the source is a
  // file and before it opens it for the copy.
  QString removeBeforeAnswer;  // a file taken away while the dialog is open
};
// Global because the dialog hook is a bare function pointer with no context argument; SetUp sets
// it and TearDown clears it.
DialogScript* g_script = nullptr;

// Runs synchronously inside the plugin in place of the system dialog. It records the proposal,
// then plays out the script.
QString scriptedDialog(const QString& proposedPath, const QString& mimeType) {
  g_script->asked.emplace_back(QFileInfo(proposedPath).fileName(), mimeType);
  g_script->folders.push_back(QFileInfo(proposedPath).path());
  if (!g_script->removeBeforeAnswer.isEmpty()) QFile::remove(g_script->removeBeforeAnswer);
  return g_script->answer;
}

// Gives empty bytes for a file that cannot be opened, so a target that was never written never
// equals the nonempty content.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SharePlugin : public ::testing::Test {
 protected:
  // Each test gets the plugin registered from its built library, as the host registers it, with
  // the scripted dialog hooked in before any call, and a source file in a fresh temporary folder.
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    // QLibrary does not unload the library when the object is destroyed, so the functions resolved
    // here stay callable after SetUp returns.
    QLibrary library(QStringLiteral(SHARE_PLUGIN_PATH));
    auto registerPlugin =
        reinterpret_cast<engine::PluginRegisterFunction>(library.resolve("SharePluginCApiRegisterWithRegistrar"));
    ASSERT_NE(registerPlugin, nullptr) << library.errorString().toStdString();
    setDialog = reinterpret_cast<decltype(&SharePluginSetSaveDialogForTests)>(
        library.resolve("SharePluginSetSaveDialogForTests"));
    ASSERT_NE(setDialog, nullptr);
    // The registrar is built on the platform end, which is constructed from appEnd; the app
    // channel sends its calls from that end.
    registerPlugin(&registrar);
    // The script pointer is set before the hook is installed, so the first dialog call finds it.
    g_script = &script;
    setDialog(&scriptedDialog);
    source = folder.filePath(QStringLiteral("cache-name.pdf"));
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  void TearDown() override {
    // The hook stays in the library after this fixture is gone. It is reset so that no later call
    // reaches a destroyed script. It is checked for null in case SetUp stopped before resolving
    // it.
    if (setDialog) setDialog(nullptr);
    g_script = nullptr;
  }

  // Blocks until the plugin's coroutine answers. The wait runs the event loop, so the end of the
  // copy thread can still be delivered.
  MethodResult share(Value arguments) { return QCoro::waitFor(app.invokeMethod("shareFile", std::move(arguments))); }
  Map request(const QString& path, const std::string& name = "report.pdf") {
    return Map{{"path", path.toStdString()}, {"name", name}, {"mimeType", "application/pdf"}};
  }

  QTemporaryDir folder;
  QString source;
  // Nine header bytes plus 3 << 20 = 3145728, so 3145737 bytes in all. The plugin reads in 1 << 20
  // chunks, so it goes round four times, and the last chunk is 9 bytes.
  QByteArray content = QByteArray("%PDF-1.4 ") + QByteArray(3 << 20, 'x');  // more than one chunk
  DialogScript script;
  decltype(&SharePluginSetSaveDialogForTests) setDialog = nullptr;
  // Members are built in declaration order. Both messenger ends therefore exist before the
  // registrar and the channel that take them, and are destroyed after them.
  engine::BinaryMessenger appEnd;
  engine::BinaryMessenger platformEnd{appEnd};
  engine::PluginRegistrar registrar{platformEnd, QStringLiteral("SharePluginCApi")};
  engine::MethodChannel app{appEnd, kChannel};
};

TEST_F(SharePlugin, SavesACopyWhereTheUserChoseAndSaysSo) {
  const QString target = folder.filePath(QStringLiteral("chosen/saved.pdf"));
  ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("chosen"))));
  script.answer = target;
  // The dialog here answers with a path in an existing folder, so the copy itself must succeed.
  EXPECT_EQ(share(request(source)), MethodResult::success("saved"));
  EXPECT_EQ(script.asked, (std::vector<std::pair<QString, QString>>{{"report.pdf", "application/pdf"}}));
  EXPECT_TRUE(readAll(target) == content);
  EXPECT_TRUE(readAll(source) == content) << "the application's file stays";

  // Saving over an earlier copy replaces it whole.
  QFile old(target);
  // An older file of 8 MiB, larger than the new copy, so any tail of it left behind would make the
  // contents differ.
  ASSERT_TRUE(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
  old.write(QByteArray(8 << 20, 'o'));
  old.close();
  EXPECT_EQ(share(request(source)), MethodResult::success("saved"));
  EXPECT_TRUE(readAll(target) == content);
  // Hidden files are listed too, so a temporary file of any name left beside the target fails the
  // check.
  EXPECT_EQ(QDir(folder.filePath(QStringLiteral("chosen"))).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("saved.pdf")})
      << "no temporary file is left beside it";
}

TEST_F(SharePlugin, ADismissedDialogSavesNothing) {
  script.answer.clear();
  EXPECT_EQ(share(request(source)), MethodResult::success("dismissed"));
  // Dismissing is the user's answer: the dialog was still opened once.
  EXPECT_EQ(script.asked.size(), 1u);
}

TEST_F(SharePlugin, TheSuggestedNameIsOnlyAName) {
  script.answer.clear();
  // Cases are traced through QFileInfo::fileName: "../../etc/report.pdf" and "/abs/dir/report.pdf"
  // give "report.pdf". "dir/" gives an empty name and ".." is refused, so both fall back to the
  // source's own name.
  const struct {
    std::string given;
    const char* suggested;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/report.pdf", "report.pdf"},
      {"/abs/dir/report.pdf", "report.pdf"},
      {"", "cache-name.pdf"},    // none: the file's own name
      {"..", "cache-name.pdf"},
      {"dir/", "cache-name.pdf"},
  };
  for (const auto& c : cases) {
    script.asked.clear();
    EXPECT_EQ(share(request(source, c.given)), MethodResult::success("dismissed")) << c.given;
    // This is an ASSERT because the index on the next line needs exactly one entry.
    ASSERT_EQ(script.asked.size(), 1u) << c.given;
    EXPECT_EQ(script.asked[0].first, QString::fromLatin1(c.suggested)) << c.given;
  }
  // Without a name or a type at all.
  script.asked.clear();
  // With no mimeType key, the plugin passes an empty type to the dialog, as the second half of the
  // expected pair shows.
  EXPECT_EQ(share(Map{{"path", source.toStdString()}}), MethodResult::success("dismissed"));
  EXPECT_EQ(script.asked, (std::vector<std::pair<QString, QString>>{{"cache-name.pdf", ""}}));
}

// The dialog starts where a user keeps such files, never in the program's
// working folder: pictures in Pictures, the rest in Downloads, the home
// folder when that one is missing.
TEST_F(SharePlugin, TheDialogProposesThePicturesOrDownloadsFolder) {
  script.answer.clear();
  const QString pictures = QDir::home().filePath(QStringLiteral("Pictures"));
  const QString downloads = QDir::home().filePath(QStringLiteral("Downloads"));
  // These asserts pin the test environment. The expected folders only mean something when the
  // standard writable locations are home/Pictures and home/Downloads.
  ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), pictures);
  ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), downloads);
  ASSERT_TRUE(QDir().mkpath(pictures));
  ASSERT_TRUE(QDir().mkpath(downloads));
  // If the working folder were home, the home fallback checked at the end could not be told apart
  // from the dialog starting in the working folder.
  ASSERT_NE(QDir::currentPath(), QDir::homePath());
  // "photo.jpg" with no type is typed by its extension. application/octet-stream is the default
  // type, so the extension decides for "photo.webp" too. "notes" has no extension and goes to
  // Downloads.
  const struct {
    const char* what;
    std::string name;
    std::string mimeType;
    QString folder;
  } cases[] = {
      {"a picture", "photo.png", "image/png", pictures},
      {"a picture by its name alone", "photo.jpg", "", pictures},
      {"a picture sent as bytes", "photo.webp", "application/octet-stream", pictures},
      {"a video", "clip.mp4", "video/mp4", downloads},
      {"a document", "report.pdf", "application/pdf", downloads},
      {"no type at all", "notes", "", downloads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script.asked.clear();
    script.folders.clear();
    EXPECT_EQ(share(Map{{"path", source.toStdString()}, {"name", c.name}, {"mimeType", c.mimeType}}),
              MethodResult::success("dismissed"));
    ASSERT_EQ(script.folders.size(), 1u);
    EXPECT_EQ(script.folders[0], c.folder);
    EXPECT_EQ(script.asked[0].first, QString::fromStdString(c.name));
  }
  // A folder that is not there is no place to start in.
  ASSERT_TRUE(QDir(pictures).removeRecursively());
  script.folders.clear();
  EXPECT_EQ(share(Map{{"path", source.toStdString()}, {"name", "photo.png"}, {"mimeType", "image/png"}}),
            MethodResult::success("dismissed"));
  ASSERT_EQ(script.folders.size(), 1u);
  EXPECT_EQ(script.folders[0], QDir::homePath());
}

TEST_F(SharePlugin, BadArgumentsAndMissingFilesNeverOpenTheDialog) {
  // A real path, so a dialog opened by mistake would lead to a copy, which the exists check at the
  // end would catch.
  script.answer = folder.filePath(QStringLiteral("never.pdf"));
  ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("a-folder"))));
  const MethodResult notAMap = MethodResult::error("INVALID_ARGS", "Expected map arguments");
  const MethodResult noPath = MethodResult::error("INVALID_ARGS", "Expected path string");
  const MethodResult notFound = MethodResult::error("FILE_NOT_FOUND", "File not found");
  const struct {
    const char* what;
    Value arguments;
    MethodResult expected;
  } cases[] = {
      {"null", nullptr, notAMap},
      {"text", source.toStdString(), notAMap},
      {"no path", Map{{"name", "a.pdf"}}, noPath},
      {"path a number", Map{{"path", 7}}, noPath},
      {"empty path", Map{{"path", ""}}, notFound},
      {"relative path", Map{{"path", "cache-name.pdf"}}, notFound},
      {"missing file", Map{{"path", folder.filePath(QStringLiteral("gone.pdf")).toStdString()}}, notFound},
      {"a folder", Map{{"path", folder.filePath(QStringLiteral("a-folder")).toStdString()}}, notFound},
      {"a special file", Map{{"path", "/dev/null"}}, notFound},
  };
  // Every case fails before the dialog step: either the argument checks reject it, or
  // source.isFile() does, which is false for a folder, a missing path and /dev/null alike.
  for (const auto& c : cases) EXPECT_EQ(share(c.arguments), c.expected) << c.what;
  EXPECT_TRUE(script.asked.empty());
  EXPECT_FALSE(QFile::exists(script.answer));
  // Any method name other than shareFile is answered as not implemented.
  EXPECT_EQ(QCoro::waitFor(app.invokeMethod("shareText", Map{{"text", "x"}})), MethodResult::notImplemented());
}

TEST_F(SharePlugin, ACopyThatCannotBeWrittenIsAFailureWithItsReason) {
  // Into a folder that does not exist.
  script.answer = folder.filePath(QStringLiteral("no-such-folder/saved.pdf"));
  MethodResult result = share(request(source));
  ASSERT_TRUE(result.isError()) << result;
  EXPECT_EQ(result.error().code, "SAVE_FAILED");
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_FALSE(QFile::exists(script.answer));

  // The file went away while the dialog was open.
  script.answer = folder.filePath(QStringLiteral("saved.pdf"));
  // The plugin checked the source before asking, so a source removed during the dialog is only
  // found when the copy opens it for reading.
  script.removeBeforeAnswer = source;
  result = share(request(source));
  ASSERT_TRUE(result.isError()) << result;
  EXPECT_EQ(result.error().code, "SAVE_FAILED");
  EXPECT_FALSE(QFile::exists(script.answer));
}

TEST_F(SharePlugin, SavingTheFileOntoItselfLeavesItWhole) {
  // The target's canonical path equals the source's, so the plugin answers "saved" without opening
  // either file, and the content stays whole.
  script.answer = source;
  EXPECT_EQ(share(request(source)), MethodResult::success("saved"));
  EXPECT_TRUE(readAll(source) == content);
}

// The system's dialog: opened without blocking the loop, starting with the
// suggested name, and its answer decides.
TEST_F(SharePlugin, TheSystemDialogAsksForThePlaceAndItsAnswerDecides) {
  // A null hook makes the plugin open a real QFileDialog.
  setDialog(nullptr);
  const QString downloads = QDir::home().filePath(QStringLiteral("Downloads"));
  // The request is for a PDF, so the dialog is proposed in Downloads. That folder must exist, or
  // the home folder would be proposed instead.
  ASSERT_TRUE(QDir().mkpath(downloads));
  const QString target = folder.filePath(QStringLiteral("by-dialog.pdf"));
  // Dismissing comes first and accepting second, so the same target is seen absent and then
  // present: only acceptance writes it.
  for (const bool accept : {false, true}) {
    std::optional<MethodResult> result;
    // The coroutine starts at once and runs until the plugin awaits the dialog, so result stays
    // empty while the test drives the dialog.
    auto pending = [](engine::MethodChannel& channel, Map arguments,
                      std::optional<MethodResult>& out) -> QCoro::Task<void> {
      out = co_await channel.invokeMethod("shareFile", std::move(arguments));
    }(app, request(source), result);
    QFileDialog* dialog = nullptr;
    // open() shows the dialog without a nested loop, so the test keeps control. It polls the
    // visible top-level widgets until the dialog is among them.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
          }
          return dialog != nullptr;
        },
        5000));
    EXPECT_FALSE(result.has_value()) << "the call waits for the user";
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    // The dialog starts on the suggested name, report.pdf, in Downloads.
    EXPECT_EQ(dialog->selectedFiles().value(0), QDir(downloads).filePath(QStringLiteral("report.pdf")));
    if (accept) {
      // As a user would: another folder, and the name typed over the suggested one.
      dialog->setDirectory(folder.path());
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      name->setText(QStringLiteral("by-dialog.pdf"));
      ASSERT_EQ(dialog->selectedFiles(), QStringList{target});
      // Ending the dialog with Accepted emits finished, which resumes the plugin's await. The
      // plugin then reads the selected files.
      static_cast<QDialog*>(dialog)->accept();  // as the Save button does
    } else {
      static_cast<QDialog*>(dialog)->reject();
    }
    // The copy runs on its own thread after the dialog closes, so the wait allows up to 10 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10000)) << (accept ? "saved" : "dismissed");
    EXPECT_EQ(*result, MethodResult::success(accept ? "saved" : "dismissed"));
    EXPECT_EQ(QFile::exists(target), accept);
    // The task has already finished; it is drained here before the next round reuses result and
    // target.
    QCoro::waitFor(std::move(pending));
  }
  EXPECT_TRUE(readAll(target) == content);
}

}  // namespace

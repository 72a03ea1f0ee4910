// The share sheet's caller against a stand-in of its plugin on a real
// channel: what crosses, every kind of answer, and the tests' recording sheet.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <string>
#include <vector>

#include "app/services/host_channels.h"
#include "app/services/share_sheet.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"

namespace {

using engine::Map;
using engine::MethodResult;

// Fixture that makes appEnd the host messenger and answers every call on the share channel with
// the current value of answer, after recording the call in calls; the destructor clears any test
// sheet and the messenger so the next test starts with neither.
class ShareSheetCaller : public ::testing::Test {
 protected:
  ShareSheetCaller() {
    app::setHostMessenger(&appEnd);
    // The call is stored before the reply goes out, so a test can check the arguments whatever the
    // answer is.
    plugin.setMethodCallHandler([this](const engine::MethodCall& call, engine::MethodReply reply) {
      calls.push_back(call);
      reply.answer(answer);
    });
  }
  ~ShareSheetCaller() override {
    app::overrideShareSheet({});
    app::setHostMessenger(nullptr);
  }

  // Blocks on the coroutine with QCoro::waitFor; the fixed path, name and type are the values the
  // tests compare against.
  app::ShareResult share() {
    return QCoro::waitFor(app::ShareSheet::shareFile(QStringLiteral("/tmp/cache/1a2b.pdf"),
                                                     QStringLiteral("report.pdf"), QStringLiteral("application/pdf")));
  }

  engine::BinaryMessenger appEnd;
  // Built from appEnd, so it has to follow it in declaration order; plugin then registers its
  // handler on this end.
  engine::BinaryMessenger platformEnd{appEnd};
  engine::MethodChannel plugin{platformEnd, app::kShareChannel};
  // Starts as the answer that yields saved; the table test swaps it row by row.
  MethodResult answer = MethodResult::success("saved");
  std::vector<engine::MethodCall> calls;
};

TEST_F(ShareSheetCaller, HandsThePathNameAndTypeToThePlugin) {
  const app::ShareResult result = share();
  EXPECT_TRUE(result.saved);
  EXPECT_TRUE(result.error.isEmpty());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "shareFile");
  EXPECT_EQ(calls[0].arguments,
            engine::Value(Map{{"path", "/tmp/cache/1a2b.pdf"}, {"name", "report.pdf"}, {"mimeType", "application/pdf"}}));
}

// Each row swaps answer before one share; a non-empty expected error is matched only as a prefix,
// so the two unexpected-answer rows pin just the leading words, while an empty one demands no
// error at all, as a dismissal gives.
TEST_F(ShareSheetCaller, EveryOtherAnswerIsNotSavedWithItsReason) {
  const struct {
    const char* what;
    MethodResult answer;
    const char* error;  // the start of the error text; empty: none
  } cases[] = {
      {"dismissed", MethodResult::success("dismissed"), ""},
      {"copy failed", MethodResult::error("SAVE_FAILED", "No space left on device"), "No space left on device"},
      {"error without a message", MethodResult::error("FILE_NOT_FOUND"), "FILE_NOT_FOUND"},
      {"no plugin", MethodResult::notImplemented(), "no implementation of shareFile on com.tolvovpn.app/share"},
      {"odd answer", MethodResult::success(int32_t{1}), "unexpected answer: "},
      {"no value", MethodResult::success(), "unexpected answer: "},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    const app::ShareResult result = share();
    EXPECT_FALSE(result.saved) << c.what;
    // Tests the first character: an empty expected string means the result must carry no error.
    if (*c.error) {
      EXPECT_TRUE(result.error.startsWith(QString::fromUtf8(c.error))) << c.what << ": " << result.error.toStdString();
    } else {
      EXPECT_TRUE(result.error.isEmpty()) << c.what << ": " << result.error.toStdString();
    }
  }
  // No host at all.
  app::setHostMessenger(nullptr);
  // With the messenger cleared, shareFile still completes and reports not saved; its error text is
  // left unchecked.
  EXPECT_FALSE(share().saved);
}

// A sheet installed with overrideShareSheet receives the request in place of the channel: the
// plugin sees no call and the sheet's result comes back as returned.
TEST_F(ShareSheetCaller, ATestSheetRecordsInsteadOfAskingThePlugin) {
  std::vector<app::ShareRequest> shared;
  app::overrideShareSheet([&](const app::ShareRequest& request) {
    shared.push_back(request);
    return app::ShareResult{false, QStringLiteral("scripted")};
  });
  const app::ShareResult result = share();
  EXPECT_FALSE(result.saved);
  EXPECT_EQ(result.error, QStringLiteral("scripted"));
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].path, QStringLiteral("/tmp/cache/1a2b.pdf"));
  EXPECT_EQ(shared[0].suggestedName, QStringLiteral("report.pdf"));
  EXPECT_EQ(shared[0].mimeType, QStringLiteral("application/pdf"));
  EXPECT_TRUE(calls.empty());

  // An empty function puts the channel path back, so the next share reaches the plugin again.
  app::overrideShareSheet({});
  EXPECT_TRUE(share().saved);
  EXPECT_EQ(calls.size(), 1u);
}

}  // namespace

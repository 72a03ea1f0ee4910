// The pieces every screen is drawn with: scaler metrics, overlays over a
// barrier, message bars, the progress overlay, icons and flags, pictures.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/src/localization.h"
#include "app/ui/app_dialog.h"
#include "app/ui/haptics.h"
#include "app/ui/icons.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/progress_overlay.h"
#include "app/ui/screenshot.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "app/ui/windows_scaler.h"
#include "testing/fake_clock.h"

using namespace std::chrono_literals;
using app::WindowsScaler;

namespace {

// A host with a page that counts the presses that reach it.
struct Window {
  // Tests the shared screen pieces against an overlay host whose content is one button that counts
  // the presses reaching it. The page beneath therefore shows whether a barrier, toast or progress
  // mask let the pointer through. Dialog tests build content with the button and content helpers,
  // show it on the host, and then read shownDialogs, whose order puts the newest last. Toasts and
  // the progress overlay run on a fake clock. Toast host, overlay style, haptic recorder and
  // screenshot directory are process-wide settings, and each test that changes one sets it back
  // before it ends.
  Window() {
    host.resize(300, 585);
    auto* button = new QPushButton(QStringLiteral("beneath"));
    button->setObjectName(QStringLiteral("beneath"));
    QObject::connect(button, &QPushButton::clicked, [this] { ++pressesBeneath; });
    host.setContent(button);
    host.show();
  }
  // Falls back to clicking the host itself when no child lies under the centre point.
  void tapCentre() { QTest::mouseClick(host.childAt(150, 300) ? host.childAt(150, 300) : &host, Qt::LeftButton); }

  app::OverlayHost host;
  int pressesBeneath = 0;
};

// Unset arguments leave the DialogButton fields default-constructed: empty text, empty name and no
// callback.
app::DialogButton button(QString text, QString objectName = {}, std::function<void()> onPressed = {}) {
  app::DialogButton b;
  b.text = std::move(text);
  b.objectName = std::move(objectName);
  b.onPressed = std::move(onPressed);
  return b;
}

app::DialogContent content(QString objectName, QString title, QString body, bool dismissible,
                     std::vector<app::DialogButton> buttons = {}) {
  app::DialogContent s;
  s.objectName = std::move(objectName);
  s.title = std::move(title);
  s.body = std::move(body);
  s.dismissible = dismissible;
  s.buttons = std::move(buttons);
  return s;
}

// layoutBox divides by 0.75: 300×585 px becomes 400×780 units, and a height of 200 becomes about
// 266.67. px multiplies by 0.75. 150 units gives 112.5, so either rounding is accepted, while 400
// gives exactly 300. A 20-unit font gets a pixel size of 15.
TEST(WindowsScaler, LaysOutInUnitsAndDrawsAtThreeQuarters) {
  EXPECT_EQ(WindowsScaler::layoutBox(QSizeF(300, 585)), QSizeF(400, 780));
  EXPECT_EQ(WindowsScaler::layoutBox(QSizeF(300, 200)).height(), 200 / 0.75);
  // A length in units is drawn at three quarters, rounded to whole pixels.
  const int button = WindowsScaler::px(150);
  EXPECT_TRUE(button == 112 || button == 113) << button;
  EXPECT_EQ(WindowsScaler::px(400), 300);
  EXPECT_EQ(WindowsScaler::px(1), 1);  // a hairline never vanishes
  EXPECT_EQ(WindowsScaler::px(0), 0);
  EXPECT_DOUBLE_EQ(WindowsScaler::units(300), 400);
  EXPECT_EQ(WindowsScaler::font(20, QFont::Bold).pixelSize(), 15);
  EXPECT_EQ(WindowsScaler::font(20, QFont::Bold).weight(), QFont::Bold);
}

// The child follows the scaler's size on every resize, not only the first.
TEST(WindowsScaler, ChildFillsTheClientArea) {
  auto* child = new QWidget;
  WindowsScaler scaler(child);
  scaler.resize(300, 585);
  scaler.show();
  EXPECT_EQ(child->size(), QSize(300, 585));
  scaler.resize(300, 200);
  EXPECT_EQ(child->size(), QSize(300, 200));
}

// The accent is pinned to an exact ARGB value. The seeded palette pairs a white window background
// with the accent as the highlight.
TEST(Theme, AccentAndPageBackground) {
  EXPECT_EQ(app::theme::kAccent.rgba(), 0xFF08CFBBu);
  const QPalette p = app::theme::seededPalette();
  EXPECT_EQ(p.color(QPalette::Window), QColor(Qt::white));
  EXPECT_EQ(p.color(QPalette::Highlight), app::theme::kAccent);
}

TEST(AppDialog, BarrierTakesThePointerAndTapsOutsideFollowTheDialog) {
  struct Row {
    bool dismissible;
    bool closedByTapOutside;
  };
  // In both rows the press stops at the barrier. Only whether the dialog closes depends on
  // dismissible.
  for (const Row row : {Row{false, false}, Row{true, true}}) {
    SCOPED_TRACE(row.dismissible);
    Window w;
    auto* dialog = app::showAppDialog(
        content(QStringLiteral("d"), QStringLiteral("t"), QStringLiteral("b"), row.dismissible, {button("ok")}), &w.host);
    ASSERT_NE(dialog, nullptr);
    auto* barrier = dialog->findChild<app::Barrier*>();
    ASSERT_NE(barrier, nullptr);
    // A tap beside the card lands on the barrier, never on the page beneath.
    QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(w.pressesBeneath, 0);
    EXPECT_EQ(dialog->isDismissed(), row.closedByTapOutside);
    EXPECT_EQ(app::shownDialogs(&w.host).size(), row.closedByTapOutside ? 0 : 1);
  }
}

// The second dialog is last in the list. It is also hit first, since the point (150, 5) lands on
// its own barrier.
TEST(AppDialog, StacksNewestOnTopAndButtonsCloseFirst) {
  Window w;
  auto* first = app::showAppDialog(content(QStringLiteral("first"), QStringLiteral("1"), {}, true), &w.host);
  bool ran = false;
  bool shownWhenRun = true;
  app::AppDialog* second = nullptr;
  second = app::showAppDialog(content(QStringLiteral("second"), QStringLiteral("2"), {}, false,
                                   {button(QStringLiteral("close"), QStringLiteral("secondClose"), [&] {
                                     ran = true;
                                     shownWhenRun = app::shownDialogs(&w.host).contains(second);
                                   })}),
                              &w.host);
  const auto shown = app::shownDialogs(&w.host);
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown.back(), second);
  EXPECT_EQ(w.host.childAt(150, 5), second->findChild<app::Barrier*>());

  QTest::mouseClick(second->findChild<QPushButton*>(QStringLiteral("secondClose")), Qt::LeftButton);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(shownWhenRun);
  EXPECT_EQ(app::shownDialogs(&w.host), QList<app::AppDialog*>{first});
}

// Sixty lines cannot fit a 200 px host. The button must still lie wholly inside the host, so the
// body has to scroll rather than push the button out.
TEST(AppDialog, LongBodyScrollsAndKeepsTheButtonInTheWindow) {
  Window w;
  w.host.resize(300, 200);
  QString body;
  for (int i = 0; i < 60; ++i) body += QStringLiteral("第 %1 行 a long line of text\n").arg(i);
  auto* dialog = app::showAppDialog(
      content(QStringLiteral("long"), {}, body, false, {button(QStringLiteral("关闭"), QStringLiteral("closeButton"))}),
      &w.host);
  auto* button = dialog->findChild<QPushButton*>(QStringLiteral("closeButton"));
  ASSERT_NE(button, nullptr);
  const QRect inHost(button->mapTo(&w.host, QPoint(0, 0)), button->size());
  EXPECT_TRUE(w.host.rect().contains(inHost)) << inHost.y() << "+" << inHost.height();
}

// Toasts queue: the second waits for the first's full second. At 999 ms the first still shows, and
// at 1000 ms the second takes over.
TEST(ToastUtil, OneBarAtATimeForItsDurationAndClearRemovesAll) {
  testing_support::FakeClock clock;
  Window w;
  app::ToastUtil::messengerKey.host = &w.host;
  app::ToastUtil::show(QStringLiteral("first"), app::theme::kAccent, 1s);
  app::ToastUtil::show(QStringLiteral("second"), app::theme::kAccent, 1s);
  EXPECT_EQ(app::ToastUtil::currentText(), "first");
  // A bar does not block the page beneath it.
  QTest::mouseClick(w.host.findChild<QPushButton*>(QStringLiteral("beneath")), Qt::LeftButton);
  EXPECT_EQ(w.pressesBeneath, 1);
  clock.advance(999ms);
  EXPECT_EQ(app::ToastUtil::currentText(), "first");
  clock.advance(1ms);
  EXPECT_EQ(app::ToastUtil::currentText(), "second");
  app::ToastUtil::show(QStringLiteral("third"), app::theme::kAccent, 1s);
  // clear drops the bar showing and the queued one, so advancing time later brings nothing back.
  app::ToastUtil::clear();
  EXPECT_EQ(app::ToastUtil::currentText(), "");
  clock.advance(5s);
  EXPECT_EQ(app::ToastUtil::currentText(), "");
  // Without a host there is nowhere to show it: nothing happens.
  app::ToastUtil::messengerKey.host = nullptr;
  app::ToastUtil::show(QStringLiteral("lost"), app::theme::kAccent, 1s);
  EXPECT_EQ(app::ToastUtil::currentText(), "");
}

TEST(ProgressOverlay, StyledMaskTakesThePointerUnlessTold) {
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes);
    testing_support::FakeClock clock;
    // The style is process-wide, so it is reset to the default after the loop.
    app::setProgressOverlayStyle({.light = true, .mask = Qt::black, .maskTakesPointer = takes});
    Window w;
    auto overlay = app::showProgressOverlay(&w.host, QStringLiteral("正在处理"));
    EXPECT_TRUE(app::isProgressOverlayShown(&w.host));
    // With the mask letting the pointer through, the click at (150, 10) reaches the button
    // beneath.
    QTest::mouseClick(w.host.childAt(150, 10), Qt::LeftButton);
    EXPECT_EQ(w.pressesBeneath, takes ? 0 : 1);
    overlay.close();
    EXPECT_FALSE(app::isProgressOverlayShown(&w.host));
  }
  app::setProgressOverlayStyle({});
}

TEST(PageStack, PushPopKeepsTheRoot) {
  app::PageStack stack;
  auto* home = new QWidget;
  stack.setRoot(home);
  auto* page = new QWidget;
  stack.push(page);
  EXPECT_EQ(stack.top(), page);
  EXPECT_EQ(app::PageStack::of(page), &stack);
  // The first pop removes the pushed page. The second returns false because only the root is left,
  // and the root is never popped.
  EXPECT_TRUE(stack.pop());
  EXPECT_FALSE(stack.pop());
  EXPECT_EQ(stack.top(), home);
  auto* other = new QWidget;
  // Setting a new root drops every page above it, leaving a depth of 1.
  stack.setRoot(other);
  EXPECT_EQ(stack.depth(), 1);
  EXPECT_EQ(stack.root(), other);
}

TEST(Icons, DrawnInTheirColour) {
  const QImage power = app::iconPixmap(QStringLiteral("power"), app::theme::kAccent, 60).toImage();
  ASSERT_EQ(power.size(), QSize(60, 60));
  int coloured = 0;
  // Every fully opaque pixel must be the accent colour, and there must be more than 100 of them so
  // the icon is not nearly empty.
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) {
      const QColor c = power.pixelColor(x, y);
      if (c.alpha() == 255) {
        ++coloured;
        EXPECT_EQ(c.rgb(), app::theme::kAccent.rgb());
      }
    }
  EXPECT_GT(coloured, 100);
  // Empty names, unknown names, paths, other letter case and an added extension all give a null
  // pixmap.
  for (const char* bad : {"", "no-such-icon", "../flags/us", "Power", "power.svg"}) {
    EXPECT_TRUE(app::iconPixmap(QString::fromUtf8(bad), Qt::black, 16).isNull()) << bad;
  }
}

TEST(Flags, OnlyTwoAsciiLettersPickAFlagAndEachIsDrawnOnce) {
  const QSize box(24, 18);
  const int before = app::flagRenderCount();
  const QImage us = app::flagPixmap(QStringLiteral("US"), box).toImage();
  const QImage usAgain = app::flagPixmap(QStringLiteral("us"), box).toImage();
  // "US" and "us" share one render, so the cache key ignores case. The same code at 48×36 renders
  // again, so size is part of the key too.
  EXPECT_EQ(app::flagRenderCount(), before + 1);
  EXPECT_EQ(us, usAgain);
  EXPECT_NE(us.pixelColor(12, 9), app::theme::kFlagPlaceholder);
  app::flagPixmap(QStringLiteral("us"), QSize(48, 36));
  EXPECT_EQ(app::flagRenderCount(), before + 2);

  const QImage grey(box, QImage::Format_ARGB32_Premultiplied);
  // None of these codes picks a flag. Each one, down to a 2000-character string, gives a
  // placeholder image of the requested size, checked at two opposite corners. "qq" is two ASCII
  // letters with no flag behind them.
  for (const QString& code : {QStringLiteral(""), QStringLiteral("u"), QStringLiteral("USA"), QStringLiteral("u1"),
                              QStringLiteral("ü"), QStringLiteral("üs"), QStringLiteral(".."), QStringLiteral("/e"),
                              QStringLiteral("qq"), QString(2000, u'a')}) {
    SCOPED_TRACE(code.left(10).toStdString());
    const QImage img = app::flagPixmap(code, box).toImage();
    ASSERT_EQ(img.size(), box);
    EXPECT_EQ(img.pixelColor(0, 0), app::theme::kFlagPlaceholder);
    EXPECT_EQ(img.pixelColor(23, 17), app::theme::kFlagPlaceholder);
  }
  EXPECT_FALSE(app::isFlagCode(QStringLiteral("ü1")));
  EXPECT_TRUE(app::isFlagCode(QStringLiteral("Jp")));
}

TEST(Haptics, RecorderSeesPulses) {
  std::vector<app::HapticPulse> seen;
  app::setHapticRecorder([&](app::HapticPulse p) { seen.push_back(p); });
  // Only pulses made while a recorder is set reach it. The light pulse after clearing is not
  // recorded.
  app::hapticFeedback(app::HapticPulse::medium);
  app::setHapticRecorder(nullptr);
  app::hapticFeedback(app::HapticPulse::light);
  EXPECT_EQ(seen, std::vector<app::HapticPulse>{app::HapticPulse::medium});
}

TEST(Screenshot, NamedByPictureAndLanguage) {
  QTemporaryDir dir;
  // The environment variable overrides the directory. The file name is the picture name plus the
  // locale with a hyphen, so zh_CN gives probe-zh-CN.png.
  qputenv("TOLVO_SCREENSHOT_DIR", dir.path().toUtf8());
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("zh_CN"));
  QWidget w;
  w.resize(30, 20);
  const QString path = app::saveScreenshot(&w, QStringLiteral("probe"));
  EXPECT_EQ(path, QDir(dir.path()).filePath(QStringLiteral("probe-zh-CN.png")));
  EXPECT_EQ(QImage(path).size(), QSize(30, 20));
  qunsetenv("TOLVO_SCREENSHOT_DIR");
  // With the variable unset, the directory falls back to one ending in /screenshots.
  EXPECT_TRUE(app::screenshotDirectory().endsWith(QStringLiteral("/screenshots")));
}

}  // namespace

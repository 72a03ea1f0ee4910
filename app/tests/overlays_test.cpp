// Overlays over the page and the desktop habits every page gets from the kit:
// the action sheet, owned progress overlays, dialogs that grow with their
// text, Esc / Enter / Tab, and the application style.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOption>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>

#include "app/src/localization.h"
#include "app/ui/action_sheet.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/progress_overlay.h"
#include "app/ui/screenshot.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"
#include "testing/fake_clock.h"

namespace {

using S = app::WindowsScaler;

// The language is static, so it stays for every later test in the process. The font test switches
// it back to en_US when it is done.
void useLanguage(const char* systemLocale) {
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(systemLocale));
}

// Sample texts of the screens that will use these overlays, in the current language.
QString sample(const char* en, const char* zh) {
  // After useLanguage("zh_CN") the current locale is "zh-CN", so the Chinese sample is used.
  return app::Localization::currentLocale().startsWith(QLatin1String("zh")) ? QString::fromUtf8(zh)
                                                                            : QString::fromUtf8(en);
}

// The root as the application builds it: a host over a page stack whose root
// page holds a button, in the application style.
struct Root {
  // The style is installed before any widget exists. The beneath button counts its clicks, so a
  // test can prove a tap or key never reached the page under an overlay.
  explicit Root(QSize size = {300, 585}) {
    app::installAppStyle();
    host.resize(size);
    host.setContent(stack);
    auto* home = new QWidget;
    home->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(home);
    beneath = new QPushButton(QStringLiteral("beneath"), home);
    beneath->setObjectName(QStringLiteral("beneath"));
    QObject::connect(beneath, &QPushButton::clicked, [this] { ++pressesBeneath; });
    column->addWidget(beneath);
    column->addStretch(1);
    stack->setRoot(home);
    host.show();
    host.activateWindow();
    // Keys and focus need the window active.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&host));
  }
  // Sends the key to the given widget, else to the focused one, else to the host.
  void key(Qt::Key k, QWidget* to = nullptr) {
    QWidget* target = to ? to : QApplication::focusWidget() ? QApplication::focusWidget() : &host;
    QTest::keyClick(target, k);
  }

  app::OverlayHost host;
  app::PageStack* stack = new app::PageStack;
  QPushButton* beneath = nullptr;
  int pressesBeneath = 0;
};

app::DialogButton dialogButton(QString text, QString objectName, std::function<void()> onPressed, bool primary) {
  app::DialogButton b;
  b.text = std::move(text);
  b.objectName = std::move(objectName);
  b.onPressed = std::move(onPressed);
  b.primary = primary;
  return b;
}

// The title and body are fixed. dismissible decides whether Esc and a tap outside may close the
// dialog, as the DesktopKeys tests check.
app::DialogContent dialog(QString objectName, bool dismissible, std::vector<app::DialogButton> buttons = {}) {
  app::DialogContent c;
  c.objectName = std::move(objectName);
  c.title = QStringLiteral("Title");
  c.body = QStringLiteral("Body");
  c.dismissible = dismissible;
  c.buttons = std::move(buttons);
  return c;
}

// host is read only when sheetShownWhenChosen is given, so it may be null without it. Each action
// records its name and, when asked, whether any modal overlay was still up at that moment. The
// third row's true field marks the row drawn in the destructive colour.
std::vector<app::ActionSheetRow> threeRows(std::vector<QString>* chosen, app::OverlayHost* host = nullptr,
                                           bool* sheetShownWhenChosen = nullptr) {
  const auto choose = [=](QString name) {
    return [=] {
      chosen->push_back(name);
      if (sheetShownWhenChosen) *sheetShownWhenChosen = host->topModalOverlay() != nullptr;
    };
  };
  std::vector<app::ActionSheetRow> rows(3);
  rows[0] = {QStringLiteral("reply"), sample("Reply", "回复"), QStringLiteral("replyRow"), choose("reply"), false, {}};
  rows[1] = {QStringLiteral("download"), sample("Save", "保存"), QStringLiteral("saveRow"), choose("save"), false, {}};
  rows[2] = {QStringLiteral("trash"), sample("Delete message", "删除消息"), QStringLiteral("deleteRow"), choose("delete"), true, {}};
  return rows;
}

// How many pixels of the widget's picture are close to the colour.
int pixelsNear(const QImage& image, const QColor& colour, int tolerance = 12) {
  // Alpha is ignored. With tolerance 12, (210, 30, 45) counts as near (200, 40, 40), because every
  // channel is off by at most 12.
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
          std::abs(c.blue() - colour.blue()) <= tolerance)
        ++n;
    }
  return n;
}

TEST(ActionSheet, RowsCloseTheSheetFirstAndThenAct) {
  useLanguage("en_US");
  Root r;
  std::vector<QString> chosen;
  bool shownWhenChosen = true;
  auto* sheet = app::showActionSheet(threeRows(&chosen, &r.host, &shownWhenChosen), &r.host);
  ASSERT_NE(sheet, nullptr);
  ASSERT_EQ(sheet->rowCount(), 3);
  for (const char* name : {"replyRow", "saveRow", "deleteRow"}) {
    EXPECT_NE(sheet->findChild<QPushButton*>(QLatin1String(name)), nullptr) << name;
  }
  // The sheet sits on the bottom edge, full width.
  EXPECT_EQ(sheet->sheet()->geometry().bottom(), r.host.height() - 1);
  EXPECT_EQ(sheet->sheet()->width(), r.host.width());
  // The destructive row is drawn red; the others are not.
  const QImage destructive = sheet->row(2)->grab().toImage();
  const QImage plain = sheet->row(0)->grab().toImage();
  EXPECT_GT(pixelsNear(destructive, app::theme::kDestructive), 20);
  EXPECT_EQ(pixelsNear(plain, app::theme::kDestructive), 0);

  QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("deleteRow")), Qt::LeftButton);
  EXPECT_EQ(chosen, std::vector<QString>{QStringLiteral("delete")});
  // False means the sheet was already off the overlay stack when the row's action ran.
  EXPECT_FALSE(shownWhenChosen);
  EXPECT_TRUE(sheet->isDismissed());
  EXPECT_EQ(r.pressesBeneath, 0);
}

TEST(ActionSheet, ATapOutsideOrEscClosesItWithoutAChoice) {
  useLanguage("en_US");
  for (const bool byKey : {false, true}) {
    SCOPED_TRACE(byKey);
    Root r;
    std::vector<QString> chosen;
    auto* sheet = app::showActionSheet(threeRows(&chosen), &r.host);
    // The sheet may be deleted once closed, so either a null pointer or a dismissed sheet passes.
    QPointer<app::ActionSheet> alive(sheet);
    if (byKey) {
      r.key(Qt::Key_Escape);
    } else {
      // Above the sheet: the barrier, never the page beneath.
      QTest::mouseClick(r.host.childAt(150, 20), Qt::LeftButton, {}, QPoint(5, 5));
    }
    EXPECT_TRUE(!alive || alive->isDismissed());
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(r.pressesBeneath, 0);
    EXPECT_EQ(r.host.topModalOverlay(), nullptr);
  }
}

TEST(ActionSheet, Picture) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    useLanguage(locale);
    Root r;
    std::vector<QString> chosen;
    app::showActionSheet(threeRows(&chosen), &r.host);
    // saveScreenshot must give a non-empty result in both languages.
    EXPECT_FALSE(app::saveScreenshot(&r.host, QStringLiteral("action-sheet")).isEmpty());
  }
}

TEST(ProgressOverlay, EachOwnerClosesOnlyItsOwnOverlay) {
  testing_support::FakeClock clock;
  Root r;
  // Two overlays open at once. Each handle may close only its own.
  auto first = app::showProgressOverlay(&r.host, QStringLiteral("first"));
  auto second = app::showProgressOverlay(&r.host, QStringLiteral("second"));
  ASSERT_TRUE(first.isShown());
  ASSERT_TRUE(second.isShown());
  // The newest is on top.
  EXPECT_EQ(r.host.topModalOverlay(), second.widget());
  first.close();
  EXPECT_FALSE(first.isShown());
  EXPECT_TRUE(second.isShown());
  EXPECT_TRUE(app::isProgressOverlayShown(&r.host));
  first.close();  // a second close is harmless
  EXPECT_TRUE(second.isShown());

  // A moved handle owns the overlay; destroying the owner closes it.
  {
    // Moving empties the source handle. Leaving the block destroys the new owner, which closes the
    // overlay.
    app::ProgressOverlayHandle moved = std::move(second);
    EXPECT_FALSE(second.isShown());
    EXPECT_TRUE(moved.isShown());
  }
  EXPECT_FALSE(app::isProgressOverlayShown(&r.host));

  // Assigning over a handle closes what it held.
  auto third = app::showProgressOverlay(&r.host);
  QPointer<QWidget> thirdWidget = third.widget();
  // Assigning a new overlay closes or deletes the old one, so a null pointer or a hidden widget
  // both pass.
  third = app::showProgressOverlay(&r.host);
  EXPECT_TRUE(!thirdWidget || thirdWidget->isHidden());
  EXPECT_TRUE(third.isShown());

  // No host, no overlay.
  EXPECT_FALSE(app::showProgressOverlay(nullptr, QStringLiteral("x")).isShown());
}

// The handle must tolerate its host being destroyed first: its setters and close must then do
// nothing.
TEST(ProgressOverlay, AHandleThatOutlivesItsHostDoesNothing) {
  testing_support::FakeClock clock;
  app::ProgressOverlayHandle handle;
  {
    Root r;
    handle = app::showProgressOverlay(&r.host, QStringLiteral("x"));
    ASSERT_TRUE(handle.isShown());
  }
  EXPECT_FALSE(handle.isShown());
  handle.setText(QStringLiteral("late"));
  handle.setProgress(50);
  handle.close();
}

TEST(ProgressOverlay, SpinnerBelowZeroElseARingWithTheWholePercentAndPlainText) {
  testing_support::FakeClock clock;
  Root r;
  auto overlay = app::showProgressOverlay(&r.host, QStringLiteral("<b>holiday.png</b>"));
  QWidget* w = overlay.widget();
  auto* spinner = w->findChild<QWidget*>(QStringLiteral("progressOverlaySpinner"));
  auto* ring = w->findChild<QWidget*>(QStringLiteral("progressOverlayRing"));
  auto* text = w->findChild<QLabel*>(QStringLiteral("progressOverlayText"));
  ASSERT_TRUE(spinner && ring && text);
  // Plain text, so the markup in the file name is shown literally.
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_EQ(text->text(), QStringLiteral("<b>holiday.png</b>"));
  EXPECT_TRUE(spinner->isVisibleTo(w));
  EXPECT_FALSE(ring->isVisibleTo(w));
  // The card is at least 160 units wide.
  EXPECT_GE(w->findChild<QWidget*>(QStringLiteral("progressOverlayCard"))->width(), S::px(160));

  struct Row {
    double progress;
    bool ring;
  };
  // Any value from 0 to 100, fractions included, shows the ring. Negatives such as -0.5 and NaN
  // show the spinner.
  for (const Row row : {Row{0, true}, Row{42.9, true}, Row{-1, false}, Row{100, true}, Row{std::nan(""), false},
                        Row{-0.5, false}}) {
    SCOPED_TRACE(row.progress);
    overlay.setProgress(row.progress);
    EXPECT_EQ(ring->isVisibleTo(w), row.ring);
    EXPECT_EQ(spinner->isVisibleTo(w), !row.ring);
  }
  overlay.setText(QStringLiteral("uploading"));
  EXPECT_EQ(text->text(), QStringLiteral("uploading"));
}

TEST(ProgressOverlay, Picture) {
  testing_support::FakeClock clock;
  for (const char* locale : {"zh_CN", "en_US"}) {
    useLanguage(locale);
    Root r;
    // 42.7 is a determinate value, so the ring is shown and drawn in the accent colour.
    auto overlay = app::showProgressOverlay(&r.host, sample("Uploading image…", "正在上传图片…"), 42.7);
    const QImage ring =
        overlay.widget()->findChild<QWidget*>(QStringLiteral("progressOverlayRing"))->grab().toImage();
    EXPECT_GT(pixelsNear(ring, app::theme::kAccent), 20);
    EXPECT_FALSE(app::saveScreenshot(&r.host, QStringLiteral("progress-value")).isEmpty());
  }
}

TEST(AppDialog, TitleIconLeftOfTheTitle) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    useLanguage(locale);
    Root r;
    auto content = dialog(QStringLiteral("iconDialog"), true,
                          {dialogButton(app::tr("cancel"), {}, {}, false), dialogButton(QStringLiteral("OK"), {}, {}, true)});
    content.title = app::tr("settings_clusterMode");
    content.body = app::tr("settings_clusterModeInfo");
    content.titleIcon = QStringLiteral("exclamation-triangle-fill");
    content.titleIconColour = app::theme::kFavoriteAmber;
    auto* d = app::showAppDialog(content, &r.host);
    ASSERT_NE(d->titleIconLabel(), nullptr);
    // Both rectangles are mapped into the dialog's coordinates, so their edges can be compared.
    const QRect icon(d->titleIconLabel()->mapTo(d, QPoint()), d->titleIconLabel()->size());
    const QRect title(d->titleLabel()->mapTo(d, QPoint()), d->titleLabel()->size());
    EXPECT_LT(icon.right(), title.left());
    EXPECT_GT(pixelsNear(d->titleIconLabel()->grab().toImage(), app::theme::kFavoriteAmber), 20);
    EXPECT_FALSE(app::saveScreenshot(&r.host, QStringLiteral("dialog-title-icon")).isEmpty());
  }
  // Without an icon there is none.
  Root r;
  // A dialog without a title icon has no icon label at all.
  EXPECT_EQ(app::showAppDialog(dialog(QStringLiteral("plain"), true), &r.host)->titleIconLabel(), nullptr);
}

TEST(AppDialog, GrowsWithItsTextUpToTheWindowAndScrollsOnlyBeyond) {
  useLanguage("en_US");
  QString body;
  // Four copies of a long info text, long enough to overflow only in the short window.
  for (int i = 0; i < 4; ++i) body += app::tr("settings_antiInterferenceModeInfo") + QStringLiteral(" ");
  struct Row {
    QSize window;
    bool scrolls;
  };
  for (const Row row : {Row{{300, 585}, false}, Row{{300, 200}, true}}) {
    SCOPED_TRACE(row.window.height());
    Root r(row.window);
    auto content = dialog(QStringLiteral("long"), true, {dialogButton(QStringLiteral("OK"), QStringLiteral("ok"), {}, true)});
    content.body = body;
    auto* d = app::showAppDialog(content, &r.host);
    QCoreApplication::processEvents();
    QScrollBar* bar = d->scrollArea()->verticalScrollBar();
    // In the 585-high window nothing scrolls. In the 200-high one the body must scroll, and the OK
    // button must still lie wholly inside the window.
    EXPECT_EQ(bar->maximum() > 0, row.scrolls);
    EXPECT_EQ(bar->isVisible(), row.scrolls);
    if (!row.scrolls) {
      // Without scrolling, the body label is at least as tall as its text needs at its width, so
      // no line is cut off.
      EXPECT_GE(d->bodyLabel()->height(), d->bodyLabel()->heightForWidth(d->bodyLabel()->width()));
    }
    auto* ok = d->findChild<QPushButton*>(QStringLiteral("ok"));
    EXPECT_TRUE(r.host.rect().contains(QRect(ok->mapTo(&r.host, QPoint()), ok->size())));
    EXPECT_FALSE(app::saveScreenshot(&r.host, row.scrolls ? QStringLiteral("dialog-long-small")
                                                          : QStringLiteral("dialog-long"))
                     .isEmpty());
  }
}

TEST(DesktopKeys, EscClosesTheNewestDismissibleOverlayFirstThenTheTopPage) {
  Root r;
  int closedByHandler = 0;
  auto* page = new QWidget;
  app::PageStack::setCloseHandler(page, [&, page] {
    ++closedByHandler;
    r.stack->popPage(page);
  });
  r.stack->push(page);
  std::vector<QString> chosen;
  auto* sheet = app::showActionSheet(threeRows(&chosen), &r.host);
  // The dialog is newer than the sheet, so Esc reaches the dialog first.
  auto* d = app::showAppDialog(dialog(QStringLiteral("top"), true), &r.host);

  r.key(Qt::Key_Escape);
  EXPECT_TRUE(d->isDismissed());
  EXPECT_FALSE(sheet->isDismissed());
  r.key(Qt::Key_Escape);
  EXPECT_TRUE(sheet->isDismissed());
  // Depth 2 is the root plus the pushed page.
  EXPECT_EQ(r.stack->depth(), 2);
  // No overlay left: the page closes the way its close button does.
  r.key(Qt::Key_Escape);
  EXPECT_EQ(closedByHandler, 1);
  EXPECT_EQ(r.stack->depth(), 1);
  // The root page stays.
  r.key(Qt::Key_Escape);
  EXPECT_EQ(r.stack->depth(), 1);
  // A page without a handler is popped.
  r.stack->push(new QWidget);
  // The key goes to the host explicitly, since no widget may hold the focus after the earlier Esc
  // presses.
  r.key(Qt::Key_Escape, &r.host);
  EXPECT_EQ(r.stack->depth(), 1);
}

TEST(DesktopKeys, WhatATapOutsideCannotCloseEscCannotEither) {
  testing_support::FakeClock clock;
  app::setProgressOverlayStyle({});
  Root r;
  r.stack->push(new QWidget);
  // A dialog that is not dismissible ignores Esc, and Esc also does not pass through it to close
  // the page.
  auto* fixed = app::showAppDialog(dialog(QStringLiteral("fixed"), false), &r.host);
  r.key(Qt::Key_Escape);
  EXPECT_FALSE(fixed->isDismissed());
  EXPECT_EQ(r.stack->depth(), 2);
  fixed->dismiss();
  auto progress = app::showProgressOverlay(&r.host, QStringLiteral("busy"));
  r.key(Qt::Key_Escape);
  // Esc is blocked even when sent straight to the button under the overlay.
  r.key(Qt::Key_Escape, r.beneath);  // even from a control beneath it
  EXPECT_TRUE(progress.isShown());
  EXPECT_EQ(r.stack->depth(), 2);
}

TEST(DesktopKeys, EnterPressesThePrimaryButtonOrTheFocusedOne) {
  Root r;
  std::vector<QString> pressed;
  const auto content = [&] {
    return dialog(QStringLiteral("ask"), true,
                  {dialogButton(QStringLiteral("Cancel"), QStringLiteral("cancel"), [&] { pressed.push_back("cancel"); },
                                false),
                   dialogButton(QStringLiteral("OK"), QStringLiteral("ok"), [&] { pressed.push_back("ok"); }, true)});
  };
  auto* d = app::showAppDialog(content(), &r.host);
  // Return presses the primary button, OK, and closes the dialog.
  r.key(Qt::Key_Return);
  EXPECT_EQ(pressed, std::vector<QString>{QStringLiteral("ok")});
  EXPECT_TRUE(d->isDismissed());
  EXPECT_EQ(r.pressesBeneath, 0);

  // Enter from a control beneath the dialog reaches the dialog, not the control.
  d = app::showAppDialog(content(), &r.host);
  // Sent to the page's button, Enter still goes to the dialog's primary button, and the page
  // button is not pressed.
  r.key(Qt::Key_Enter, r.beneath);
  EXPECT_EQ(pressed.back(), QStringLiteral("ok"));
  EXPECT_EQ(r.pressesBeneath, 0);

  d = app::showAppDialog(content(), &r.host);
  d->findChild<QPushButton*>(QStringLiteral("cancel"))->setFocus(Qt::TabFocusReason);
  // With Cancel focused, Return presses Cancel rather than the primary button. That makes the
  // third entry.
  r.key(Qt::Key_Return, d->findChild<QPushButton*>(QStringLiteral("cancel")));
  EXPECT_EQ(pressed.back(), QStringLiteral("cancel"));
  EXPECT_EQ(pressed.size(), 3u);
}

// Closing the window only hides it: a dialog that opened while it was away,
// or was open when it went, answers the keyboard alone once it is back, and
// the focus then returns where the user was; also when it closed while away.
TEST(DesktopKeys, ADialogTakesTheKeysWhenTheWindowComesBack) {
  enum class When { opensWhileAway, openWhenItWent, closesWhileAway };
  struct Row {
    const char* name;
    When when;
  };
  for (const Row row : {Row{"opened while away", When::opensWhileAway},
                        Row{"open when the window went", When::openWhenItWent},
                        Row{"closed while away", When::closesWhileAway}}) {
    SCOPED_TRACE(row.name);
    Root r;
    // Where the user was typing: not the first control, so only a kept memo finds it again.
    auto* field = new QLineEdit(r.beneath->parentWidget());
    r.beneath->parentWidget()->layout()->addWidget(field);
    field->show();
    field->setFocus(Qt::MouseFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), field);
    int answers = 0;
    const auto content = dialog(QStringLiteral("ask"), false,
                                {dialogButton(QStringLiteral("Later"), QStringLiteral("later"), {}, false),
                                 dialogButton(QStringLiteral("OK"), QStringLiteral("ok"), [&] { ++answers; }, true)});
    app::AppDialog* shown = nullptr;
    // Shown before hiding unless the case is the one that opens while away.
    if (row.when != When::opensWhileAway) shown = app::showAppDialog(content, &r.host);
    r.host.hide();
    QCoreApplication::processEvents();
    if (row.when == When::opensWhileAway) shown = app::showAppDialog(content, &r.host);
    if (row.when == When::closesWhileAway) shown->dismiss();
    QCoreApplication::processEvents();

    r.host.show();
    r.host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&r.host));
    // The keyboard as the user has it: the key goes wherever the window's focus is.
    QTest::keyClick(r.host.windowHandle(), Qt::Key_Return);
    // In the case that closed while away there is no dialog left, so Enter must answer nothing.
    EXPECT_EQ(answers, row.when == When::closesWhileAway ? 0 : 1) << "Enter does not reach the dialog";
    EXPECT_EQ(r.pressesBeneath, 0);
    // Dismissed dialogs are deleted first, so the focus is checked after they are gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The window's own focus: what the keys reach whenever it is active.
    EXPECT_EQ(r.host.focusWidget(), field);
  }
}

TEST(DesktopKeys, TabStaysInsideTheNewestOverlay) {
  Root r;
  auto* d = app::showAppDialog(dialog(QStringLiteral("ask"), true,
                                      {dialogButton(QStringLiteral("Cancel"), QStringLiteral("cancel"), {}, false),
                                       dialogButton(QStringLiteral("OK"), QStringLiteral("ok"), {}, true)}),
                               &r.host);
  QSet<QWidget*> reached;
  // Six Tabs over two buttons wrap round several times and must stay inside the dialog.
  for (int i = 0; i < 6; ++i) {
    r.key(Qt::Key_Tab);
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(d->isAncestorOf(f)) << f->objectName().toStdString();
    reached.insert(f);
  }
  EXPECT_EQ(reached.size(), 2);
  d->dismiss();
  // Deleting the dismissed dialog lets Tab reach the page's button again.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // With the dialog gone, Tab reaches the page again.
  r.key(Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), r.beneath);
}

TEST(AppStyleTest, AVisibleFocusMarkOnlyFromTheKeyboard) {
  Root r;
  auto* other = new QPushButton(QStringLiteral("other"), r.stack->root());
  r.stack->root()->layout()->addWidget(other);
  QCoreApplication::processEvents();
  // Mouse focus on the other button must leave no focus mark anywhere on beneath.
  other->setFocus(Qt::MouseFocusReason);
  EXPECT_EQ(pixelsNear(r.beneath->grab().toImage(), app::theme::kFocusMark, 6), 0);
  // Tab from the other button wraps to beneath. Keyboard focus must draw more than 40 pixels near
  // the focus mark colour.
  r.key(Qt::Key_Tab, other);
  ASSERT_TRUE(r.beneath->hasFocus());
  EXPECT_GT(pixelsNear(r.beneath->grab().toImage(), app::theme::kFocusMark, 6), 40);
}

TEST(AppStyleTest, CheckBoxesInTheAccentColourAndDimmedWhenDisabled) {
  Root r;
  auto* box = new QCheckBox(QStringLiteral("remember"), r.stack->root());
  r.stack->root()->layout()->addWidget(box);
  box->setChecked(true);
  QCoreApplication::processEvents();
  EXPECT_GT(pixelsNear(box->grab().toImage(), app::theme::kAccent, 6), 40);
  box->setEnabled(false);
  // Disabled, the check box shows no accent-coloured pixel within 6.
  EXPECT_EQ(pixelsNear(box->grab().toImage(), app::theme::kAccent, 6), 0);
}

TEST(AppStyleTest, ThinScrollBarsWithoutArrowsKeepThePageWidth) {
  Root r;
  auto* area = new QScrollArea(r.stack->root());
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  content->setMinimumHeight(10);
  area->setWidget(content);
  r.stack->root()->layout()->addWidget(area);
  QCoreApplication::processEvents();
  const int without = content->width();
  EXPECT_FALSE(area->verticalScrollBar()->isVisible());
  content->setMinimumHeight(3000);
  QCoreApplication::processEvents();
  EXPECT_TRUE(area->verticalScrollBar()->isVisible());
  // Showing the bar must not narrow the content.
  EXPECT_EQ(content->width(), without);
  EXPECT_LE(area->verticalScrollBar()->width(), S::px(8));

  QStyleOptionSlider option;
  option.initFrom(area->verticalScrollBar());
  // A 300-pixel groove with range 0 to 100 and page step 100. The slider is pageStep / (range +
  // pageStep) of the length, so 100 / 200 × 300 = 150. There are no arrow buttons, so the
  // line-step rectangles are empty.
  option.rect = QRect(0, 0, 6, 300);
  option.orientation = Qt::Vertical;
  option.minimum = 0;
  option.maximum = 100;
  option.pageStep = 100;
  for (const auto control : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine}) {
    EXPECT_TRUE(area->style()->subControlRect(QStyle::CC_ScrollBar, &option, control).isEmpty());
  }
  EXPECT_EQ(area->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider).height(), 150);
}

TEST(Fonts, ChineseHeadingsHaveABoldFace) {
  for (const char* locale : {"zh_CN", "zh_TW"}) {
    useLanguage(locale);
    const QStringList families = S::fontFamilies();
    ASSERT_GE(families.size(), 2);
    const QString cjk = families.at(1);
    // The second family is the CJK face: the TC variant for zh_TW and SC otherwise.
    EXPECT_TRUE(cjk.startsWith(QStringLiteral("Noto Sans CJK"))) << cjk.toStdString();
    EXPECT_TRUE(cjk.endsWith(QString::fromLatin1(locale) == QStringLiteral("zh_TW") ? QStringLiteral("TC")
                                                                                     : QStringLiteral("SC")));
    EXPECT_TRUE(QFontDatabase::styles(cjk).contains(QStringLiteral("Bold"))) << cjk.toStdString();
    // A bold heading is drawn with more ink than a regular one.
    const auto ink = [](QFont::Weight weight) {
      QImage image(200, 40, QImage::Format_ARGB32);
      image.fill(Qt::white);
      QPainter p(&image);
      p.setFont(S::font(20, weight));
      p.setPen(Qt::black);
      p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("集群模式设置"));
      p.end();
      // Tolerance 100 also counts the dark edge pixels of the drawn text.
      return pixelsNear(image, Qt::black, 100);
    };
    // Bold must draw more than 1.25 times as much ink; for example, 500 dark pixels regular needs
    // over 625 bold.
    EXPECT_GT(ink(QFont::Bold), ink(QFont::Normal) * 5 / 4);
  }
  // Switches the static language back to English for the tests that run after this one.
  useLanguage("en_US");
}

}  // namespace

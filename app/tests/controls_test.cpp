// The kit's own controls: the switch, the icon button, the tap area, the
// badge and the notice box, judged by what they draw and what they emit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app/src/localization.h"
#include "app/ui/avatar.h"
#include "app/ui/badge.h"
#include "app/ui/elided_label.h"
#include "app/ui/focus_tap_area.h"
#include "app/ui/icon_button.h"
#include "app/ui/notice_box.h"
#include "app/ui/screenshot.h"
#include "app/ui/tap_area.h"
#include "app/ui/theme.h"
#include "app/ui/toggle_switch.h"
#include "app/ui/windows_scaler.h"

using app::WindowsScaler;

namespace {

// A white page to draw controls on, so a dimmed control shows against it.
struct Page {
  // The page is filled with kPageBackground. Checks that expect kPageBackground where a control
  // draws nothing depend on this fill.
  Page() {
    widget.setAutoFillBackground(true);
    QPalette pal = widget.palette();
    pal.setColor(QPalette::Window, app::theme::kPageBackground);
    widget.setPalette(pal);
  }
  // Activates the window and waits for it, because focus, Tab and key clicks in the tests need an
  // active window.
  void show() {
    widget.show();
    QApplication::setActiveWindow(&widget);
    widget.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
  }
  // The colour drawn at a point of a child, in the child's coordinates.
  QColor pixel(const QWidget* child, QPointF at) {
    // Grabs the whole page on every call, so the result reflects the latest repaint, including
    // anything drawn over the child.
    const QImage image = widget.grab().toImage();
    // Maps child coordinates into page coordinates, rounding the point. For example, (24.4, 0) in
    // a child placed at (10, 5) reads page pixel (34, 5).
    return image.pixelColor(child->mapTo(&widget, at.toPoint()));
  }
  QWidget widget;
};

// How far a colour is from the white page: smaller is dimmer.
int distanceFromWhite(const QColor& c) { return (255 - c.red()) + (255 - c.green()) + (255 - c.blue()); }

// Runs the picture under zh_CN, then en_US, then re-initialises en_US, so later tests see English
// whatever the picture changed.
void forEachLanguage(const std::function<void()>& picture) {
  for (const char* locale : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(locale);
    app::Localization::initialize(QStringLiteral(":/assets/langs"), QString::fromLatin1(locale));
    picture();
  }
  app::Localization::initialize(QStringLiteral(":/assets/langs"), QStringLiteral("en_US"));
}

// The picture tests pick their captions by the locale currently initialised.
bool chinese() { return app::Localization::currentLocale().startsWith(QStringLiteral("zh")); }

// ---- The switch

struct Switches : Page {
  // The four switches are created in the order on, off, disabledOn, disabledOff. Qt's default Tab
  // order follows creation, so Tab goes from on to off among the enabled ones.
  Switches() {
    auto* row = new QHBoxLayout(&widget);
    for (app::ToggleSwitch** s : {&on, &off, &disabledOn, &disabledOff}) {
      *s = new app::ToggleSwitch(&widget);
      row->addWidget(*s);
    }
    on->setChecked(true);
    disabledOn->setChecked(true);
    disabledOn->setEnabled(false);
    disabledOff->setEnabled(false);
  }
  // Samples the colour at the centre of the thumb's rectangle, which the switch reports in its own
  // coordinates.
  QColor thumb(const app::ToggleSwitch* s) { return pixel(s, s->thumbRect().center()); }

  app::ToggleSwitch* on = nullptr;
  app::ToggleSwitch* off = nullptr;
  app::ToggleSwitch* disabledOn = nullptr;
  app::ToggleSwitch* disabledOff = nullptr;
};

TEST(ToggleSwitch, ThumbIsAccentWhenOnGreyWhenOffAndDimmedWhenDisabled) {
  Switches s;
  s.show();
  // 48 by 28 units, scaled to pixels by WindowsScaler::px.
  EXPECT_EQ(s.on->size(), WindowsScaler::px(QSizeF(48, 28)));
  EXPECT_EQ(s.thumb(s.on).rgb(), app::theme::kAccent.rgb());
  EXPECT_EQ(s.thumb(s.off).rgb(), app::theme::kSwitchThumbOff.rgb());
  // On and off put the thumb at opposite ends.
  EXPECT_GT(s.on->thumbRect().center().x(), s.on->width() / 2.0);
  EXPECT_LT(s.off->thumbRect().center().x(), s.off->width() / 2.0);

  const QColor dimOn = s.thumb(s.disabledOn);
  const QColor dimOff = s.thumb(s.disabledOff);
  EXPECT_NE(dimOn.rgb(), app::theme::kAccent.rgb());
  // Disabled means at most three quarters of the enabled colour's distance from white. With
  // integer division, a distance of 300 allows at most 224.
  EXPECT_LT(distanceFromWhite(dimOn), distanceFromWhite(app::theme::kAccent) * 3 / 4);
  EXPECT_LT(distanceFromWhite(dimOff), distanceFromWhite(app::theme::kSwitchThumbOff) * 3 / 4);
  // Still told apart: a disabled "on" keeps the accent's tint.
  EXPECT_GT(dimOn.green(), dimOn.red() + 30);
  EXPECT_NE(dimOn.rgb(), dimOff.rgb());
}

TEST(ToggleSwitch, ClickAndSpaceTurnItButADisabledOneIgnoresThePointer) {
  Switches s;
  s.show();
  // clicked carries the new checked state as its argument, so the first click on the off switch
  // reports true.
  QSignalSpy clicked(s.off, &QAbstractButton::clicked);
  QTest::mouseClick(s.off, Qt::LeftButton);
  EXPECT_TRUE(s.off->isChecked());
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.at(0).at(0).toBool(), true);
  // Space turns the focused switch back off and emits a second click.
  QTest::keyClick(s.off, Qt::Key_Space);
  EXPECT_FALSE(s.off->isChecked());
  EXPECT_EQ(clicked.count(), 2);

  // Both disabled switches get a click, a separate press and release, and Space. None of these
  // changes the state or emits clicked, toggled or pressed.
  for (app::ToggleSwitch* disabled : {s.disabledOn, s.disabledOff}) {
    const bool before = disabled->isChecked();
    QSignalSpy anyClick(disabled, &QAbstractButton::clicked);
    QSignalSpy anyToggle(disabled, &QAbstractButton::toggled);
    QSignalSpy anyPress(disabled, &QAbstractButton::pressed);
    QTest::mouseClick(disabled, Qt::LeftButton);
    QTest::mousePress(disabled, Qt::LeftButton);
    QTest::mouseRelease(disabled, Qt::LeftButton);
    QTest::keyClick(disabled, Qt::Key_Space);
    EXPECT_EQ(disabled->isChecked(), before);
    EXPECT_EQ(anyClick.count() + anyToggle.count() + anyPress.count(), 0);
  }
}

TEST(ToggleSwitch, TabGivesItAVisibleFocusMark) {
  Switches s;
  s.show();
  // The top edge's middle is clear of the track and the thumb.
  const QPointF edge(s.on->width() / 2.0, 0);
  // Ringed means the exact pixel at the top edge's middle is kFocusMark.
  const auto ringed = [&](const app::ToggleSwitch* w) {
    return s.pixel(w, edge).rgb() == app::theme::kFocusMark.rgb();
  };
  // The focus the window hands out when it opens, or focus after a click, shows no ring.
  EXPECT_FALSE(ringed(s.on));
  EXPECT_FALSE(ringed(s.off));
  // A click on an empty corner of the page first, then focus with a mouse reason, which must not
  // draw the ring.
  QTest::mouseClick(&s.widget, Qt::LeftButton, {}, QPoint(1, 1));
  s.off->setFocus(Qt::MouseFocusReason);
  EXPECT_FALSE(ringed(s.off));
  // Tab goes round the enabled switches; the one it reaches is ringed.
  QTest::keyClick(&s.widget, Qt::Key_Tab);
  ASSERT_TRUE(s.on->hasFocus());
  EXPECT_TRUE(ringed(s.on));
  EXPECT_FALSE(ringed(s.off));
  // The unfocused switch shows plain page colour at the same point.
  EXPECT_EQ(s.pixel(s.off, edge).rgb(), app::theme::kPageBackground.rgb());
  QTest::keyClick(&s.widget, Qt::Key_Tab);
  ASSERT_TRUE(s.off->hasFocus());
  EXPECT_TRUE(ringed(s.off));
  EXPECT_FALSE(ringed(s.on));
  // Space goes to whichever widget now holds focus, which must be the off switch.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_TRUE(s.off->isChecked());

  // A clicked button that goes away passes its focus on as a "Tab": no ring.
  auto* closer = new QPushButton(QStringLiteral("close"), &s.widget);
  // Added to the row layout that Switches built.
  s.widget.layout()->addWidget(closer);
  QObject::connect(closer, &QPushButton::clicked, closer, &QWidget::hide);
  closer->show();
  QTest::mouseClick(closer, Qt::LeftButton);
  ASSERT_TRUE(closer->isHidden());
  auto* passedTo = qobject_cast<app::ToggleSwitch*>(QApplication::focusWidget());
  // The focus must land on a switch for the ring check to test anything.
  ASSERT_NE(passedTo, nullptr);
  EXPECT_FALSE(ringed(passedTo));
}

TEST(ToggleSwitch, Picture) {
  forEachLanguage([] {
    Page page;
    auto* grid = new QGridLayout(&page.widget);
    // Five rows: on, off, disabled on, disabled off, focused. Rows 0, 2 and 4 are checked, and
    // rows 2 and 3 are disabled.
    const QStringList captions =
        chinese() ? QStringList{QStringLiteral("开"), QStringLiteral("关"), QStringLiteral("禁用·开"),
                                QStringLiteral("禁用·关"), QStringLiteral("焦点")}
                  : QStringList{QStringLiteral("on"), QStringLiteral("off"), QStringLiteral("disabled on"),
                                QStringLiteral("disabled off"), QStringLiteral("focused")};
    app::ToggleSwitch* focused = nullptr;
    for (int i = 0; i < captions.size(); ++i) {
      auto* caption = new QLabel(captions[i], &page.widget);
      caption->setFont(WindowsScaler::font(14));
      grid->addWidget(caption, i, 0);
      auto* s = new app::ToggleSwitch(&page.widget);
      s->setChecked(i == 0 || i == 2 || i == 4);
      s->setEnabled(i != 2 && i != 3);
      grid->addWidget(s, i, 1);
      if (i == 4) focused = s;
    }
    page.widget.resize(220, 160);
    page.show();
    // Tab from the "off" switch passes the disabled ones.
    grid->itemAtPosition(1, 1)->widget()->setFocus();
    QTest::keyClick(&page.widget, Qt::Key_Tab);
    EXPECT_TRUE(focused->hasFocus());
    // The test only requires saveScreenshot to return a non-empty string.
    EXPECT_FALSE(app::saveScreenshot(&page.widget, QStringLiteral("toggle-switch")).isEmpty());
  });
}

// ---- The icon button

TEST(IconButton, DrawsItsIconInItsColourDimmedWhenDisabled) {
  Page page;
  auto* row = new QHBoxLayout(&page.widget);
  // The arguments are icon name, colour, icon size in units and an optional tooltip.
  auto* plain =
      new app::IconButton(QStringLiteral("star-fill"), app::theme::kFavoriteAmber, 24, QStringLiteral("Star"));
  auto* disabled = new app::IconButton(QStringLiteral("star-fill"), app::theme::kFavoriteAmber, 24);
  auto* framed = new app::IconButton(QStringLiteral("gear"), app::theme::kText, 22);
  auto* onPicture = new app::IconButton(QStringLiteral("x-lg"), Qt::white, 28);
  disabled->setEnabled(false);
  framed->setFramed(true);
  framed->setBoxUnits(44);
  onPicture->setBackdrop(app::theme::kMediaScrim);
  for (auto* b : {plain, disabled, framed, onPicture}) row->addWidget(b);
  page.show();

  // Without setBoxUnits the box is 36 by 36 units. setBoxUnits(44) gives the framed one 44 by 44.
  EXPECT_EQ(plain->size(), WindowsScaler::px(QSizeF(36, 36)));
  EXPECT_EQ(framed->size(), WindowsScaler::px(QSizeF(44, 44)));
  EXPECT_EQ(plain->toolTip(), "Star");
  const QPointF centre(plain->width() / 2.0, plain->height() / 2.0);
  EXPECT_EQ(page.pixel(plain, centre).rgb(), app::theme::kFavoriteAmber.rgb());
  // Disabled, the icon's centre is less than half as far from white as the amber itself.
  EXPECT_LT(distanceFromWhite(page.pixel(disabled, centre)), distanceFromWhite(app::theme::kFavoriteAmber) / 2);
  // The framed box: the control background inside its border.
  EXPECT_EQ(page.pixel(framed, QPointF(WindowsScaler::px(6), framed->height() / 2.0)).rgb(),
            app::theme::kControlBackground.rgb());
  // The same spot on an unframed button shows the page, so only the framed one draws a box.
  EXPECT_EQ(page.pixel(plain, QPointF(WindowsScaler::px(3), plain->height() / 2.0)).rgb(),
            app::theme::kPageBackground.rgb());
  // A white icon on its dark disc: dark beside the icon inside the disc, the page outside it.
  EXPECT_LT(qGray(page.pixel(onPicture, QPointF(WindowsScaler::px(4), onPicture->height() / 2.0)).rgb()), 180);
  // The corner (1, 1) lies outside the disc.
  EXPECT_EQ(page.pixel(onPicture, QPointF(1, 1)).rgb(), app::theme::kPageBackground.rgb());

  // Another icon and colour are drawn and told.
  plain->setIconName(QStringLiteral("star-fill"), app::theme::kAccent);
  EXPECT_EQ(page.pixel(plain, centre).rgb(), app::theme::kAccent.rgb());
  // The iconName and iconColour properties report what was last set.
  EXPECT_EQ(plain->property("iconName").toString(), "star-fill");
  EXPECT_EQ(plain->property("iconColour").value<QColor>(), app::theme::kAccent);
}

TEST(IconButton, ClicksWhileEnabledAndShowsKeyboardFocus) {
  Page page;
  auto* row = new QHBoxLayout(&page.widget);
  auto* first = new app::IconButton(QStringLiteral("x-lg"), app::theme::kText, 24);
  auto* disabled = new app::IconButton(QStringLiteral("x-lg"), app::theme::kText, 24);
  auto* last = new app::IconButton(QStringLiteral("gear"), app::theme::kText, 24);
  disabled->setEnabled(false);
  for (auto* b : {first, disabled, last}) row->addWidget(b);
  page.show();
  // Only `last` should count a click; the disabled button never emits one.
  QSignalSpy clicks(last, &QAbstractButton::clicked);
  QSignalSpy none(disabled, &QAbstractButton::clicked);
  QTest::mouseClick(last, Qt::LeftButton);
  QTest::mouseClick(disabled, Qt::LeftButton);
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_EQ(none.count(), 0);
  // No ring before Tab (the window may have handed out the focus); Tab passes
  // the disabled button and rings the one it reaches.
  const QPointF edge(first->width() / 2.0, 0);
  // Focus with a mouse reason leaves the top edge in page colour.
  first->setFocus(Qt::MouseFocusReason);
  EXPECT_EQ(page.pixel(first, edge).rgb(), app::theme::kPageBackground.rgb());
  // Tab from `first` skips the disabled button and must reach `last`.
  QTest::keyClick(&page.widget, Qt::Key_Tab);
  ASSERT_TRUE(last->hasFocus());
  EXPECT_EQ(page.pixel(last, edge).rgb(), app::theme::kFocusMark.rgb());
  EXPECT_EQ(page.pixel(first, edge).rgb(), app::theme::kPageBackground.rgb());
  // Space on the Tab-focused button gives the second click.
  QTest::keyClick(last, Qt::Key_Space);
  EXPECT_EQ(clicks.count(), 2);
}

TEST(IconButton, EnterPressesItAsSpaceDoes) {
  Page page;
  auto* row = new QHBoxLayout(&page.widget);
  auto* button = new app::IconButton(QStringLiteral("gear"), app::theme::kText, 24);
  row->addWidget(button);
  page.show();
  button->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(button->hasFocus());
  QSignalSpy clicks(button, &QAbstractButton::clicked);
  struct Key {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int clicks;
  };
  // Return and keypad Enter (with KeypadModifier) click like Space; Ctrl+Return must not.
  const Key keys[] = {
      {"Return", Qt::Key_Return, Qt::NoModifier, 1},
      {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, 1},
      {"Space", Qt::Key_Space, Qt::NoModifier, 1},
      {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, 0},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.what);
    clicks.clear();
    QTest::keyClick(button, k.key, k.modifiers);
    EXPECT_EQ(clicks.count(), k.clicks);
  }
  // A held Enter's repeats press it no more.
  clicks.clear();
  // The final true marks the event as an auto-repeat, like the repeats of a held key.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
  QCoreApplication::sendEvent(button, &repeat);
  EXPECT_EQ(clicks.count(), 0);
  // Enter on the focused button is the button's: it goes no further up.
  EXPECT_TRUE(repeat.isAccepted());
}

// ---- The tap area

TEST(TapArea, APressAndReleaseInsideIsATap) {
  struct Case {
    const char* what;
    Qt::MouseButton button;
    QPoint release;  // where the button comes up
    int presses;
    int taps;
  };
  // The area is 100 by 40 at the origin. (150, 20) lies to its right and (50, -5) above it. The
  // right button gives neither press nor tap.
  const Case cases[] = {
      {"inside", Qt::LeftButton, QPoint(50, 20), 1, 1},
      {"released outside", Qt::LeftButton, QPoint(150, 20), 1, 0},
      {"released above", Qt::LeftButton, QPoint(50, -5), 1, 0},
      {"right button", Qt::RightButton, QPoint(50, 20), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page page;
    auto* area = new app::TapArea(&page.widget);
    area->setGeometry(0, 0, 100, 40);
    page.widget.resize(200, 80);
    page.show();
    QSignalSpy presses(area, &app::TapArea::pressed);
    QSignalSpy taps(area, &app::TapArea::tapped);
    // Every case presses at (10, 10), inside the area.
    QTest::mousePress(area, c.button, {}, QPoint(10, 10));
    EXPECT_EQ(presses.count(), c.presses);
    EXPECT_EQ(taps.count(), 0);  // nothing before the release
    QTest::mouseRelease(area, c.button, {}, c.release);
    EXPECT_EQ(taps.count(), c.taps);
    // A release without a press is no tap.
    QTest::mouseRelease(area, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(taps.count(), c.taps);
  }
}

TEST(TapArea, ItsPressesDoNotReachTheWidgetBeneath) {
  Page page;
  auto* beneath = new QPushButton(QStringLiteral("beneath"), &page.widget);
  beneath->setGeometry(0, 0, 100, 40);
  // The tap area is a child of the button and covers it completely, so every click lands on the
  // area first.
  auto* area = new app::TapArea(beneath);
  area->setGeometry(beneath->rect());
  page.show();
  QSignalSpy pressedBeneath(beneath, &QPushButton::clicked);
  QSignalSpy taps(area, &app::TapArea::tapped);
  QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseClick(area, Qt::RightButton, {}, QPoint(10, 10));
  EXPECT_EQ(taps.count(), 1);
  // Neither the left click (a tap) nor the right click (ignored by the area) reaches the button.
  EXPECT_EQ(pressedBeneath.count(), 0);
}

TEST(FocusTapArea, TabReachesItAndEnterOrSpaceTapIt) {
  Page page;
  auto* column = new QVBoxLayout(&page.widget);
  auto* gesture = new app::TapArea(&page.widget);  // a hidden gesture's area stays no Tab stop
  auto* card = new app::FocusTapArea(WindowsScaler::pxF(8), &page.widget);
  auto* after = new app::IconButton(QStringLiteral("gear"), app::theme::kText, 24);
  // Same minimum height for all three, so each has room in the column.
  for (QWidget* w : std::initializer_list<QWidget*>{gesture, card, after}) {
    w->setMinimumHeight(40);
    column->addWidget(w);
  }
  page.widget.resize(200, 160);
  page.show();
  // Tab from `after` wraps round to the first Tab stop. It must skip the gesture's area and land
  // on the card.
  after->setFocus(Qt::TabFocusReason);
  QTest::keyClick(&page.widget, Qt::Key_Tab);
  ASSERT_TRUE(card->hasFocus()) << "Tab passes the gesture's area and reaches the card";
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(after->hasFocus());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_TRUE(card->hasFocus());
  // The ring at the top edge's middle while the keyboard holds it.
  const QPointF edge(card->width() / 2.0, 0);
  EXPECT_EQ(page.pixel(card, edge).rgb(), app::theme::kFocusMark.rgb());

  QSignalSpy presses(card, &app::TapArea::pressed);
  QSignalSpy taps(card, &app::TapArea::tapped);
  // Return gives press and tap at once. Space presses on key down and taps only on release.
  QTest::keyClick(card, Qt::Key_Return);
  EXPECT_EQ(presses.count(), 1);
  EXPECT_EQ(taps.count(), 1);
  QTest::keyPress(card, Qt::Key_Space);
  EXPECT_EQ(presses.count(), 2);
  EXPECT_EQ(taps.count(), 1) << "Space taps at its release";
  QTest::keyRelease(card, Qt::Key_Space);
  EXPECT_EQ(taps.count(), 2);
  // Space down, then the focus goes: its release is no tap.
  QTest::keyPress(card, Qt::Key_Space);
  after->setFocus(Qt::TabFocusReason);
  QTest::keyRelease(card, Qt::Key_Space);
  EXPECT_EQ(taps.count(), 2);
  // Losing focus also took the ring away.
  EXPECT_EQ(page.pixel(card, edge).rgb(), app::theme::kPageBackground.rgb());
  // Other keys tap nothing.
  card->setFocus(Qt::TabFocusReason);
  // A letter and Shift+Return tap nothing.
  QTest::keyClick(card, Qt::Key_A);
  QTest::keyClick(card, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(taps.count(), 2);
}

// ---- The badge

TEST(Badge, ShowsItsTextOnRedAndHidesWhenEmpty) {
  Page page;
  auto* badge = new app::Badge(&page.widget);
  page.widget.resize(100, 40);
  page.show();
  // A new badge stays hidden while its text is empty.
  EXPECT_FALSE(badge->isVisible());
  badge->setBadgeText(QStringLiteral("7"));
  EXPECT_TRUE(badge->isVisible());
  EXPECT_EQ(badge->text(), "7");
  // h is kHeightUnits scaled to pixels. One digit gives an h-by-h box; "99+" widens it but keeps
  // the height.
  const int h = WindowsScaler::px(app::Badge::kHeightUnits);
  EXPECT_EQ(badge->size(), QSize(h, h));  // a one-digit count is a circle
  const QColor top = page.pixel(badge, QPointF(h / 2.0, 1));
  // One pixel below the middle of the top edge is already badge red.
  EXPECT_EQ(top.rgb(), app::theme::kBadgeRed.rgb());
  badge->setBadgeText(QStringLiteral("99+"));
  EXPECT_GT(badge->width(), h);
  EXPECT_EQ(badge->height(), h);
  // Transparent for mouse events, so clicks pass through to the widget the badge sits on.
  EXPECT_TRUE(badge->testAttribute(Qt::WA_TransparentForMouseEvents));
  badge->setBadgeText(QString());
  EXPECT_FALSE(badge->isVisible());
}

// ---- The notice box

TEST(NoticeBox, LightOrangeWithABarAndPlainWrappedText) {
  Page page;
  auto* column = new QVBoxLayout(&page.widget);
  auto* box = new app::NoticeBox(QStringLiteral("info-circle"),
                                 QStringLiteral("<b>not bold</b> and a text long enough to take several lines here"));
  column->addWidget(box);
  page.widget.resize(200, 200);
  page.show();
  EXPECT_EQ(box->textLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->textLabel()->objectName(), "noticeBoxText");
  EXPECT_EQ(box->iconLabel()->objectName(), "noticeBoxIcon");
  // Taller than two lines of the label's font, so it wrapped.
  EXPECT_GT(box->textLabel()->height(), 2 * box->textLabel()->fontMetrics().height());
  // x = 1 is inside the bar; two pixels below the top middle is the box background.
  EXPECT_EQ(page.pixel(box, QPointF(1, box->height() / 2.0)).rgb(), app::theme::kNoticeBar.rgb());
  EXPECT_EQ(page.pixel(box, QPointF(box->width() / 2.0, 2)).rgb(), app::theme::kNoticeBackground.rgb());
  // The icon's most opaque pixel is in the bar's colour.
  const QImage icon = box->iconLabel()->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
  // Starts fully transparent, so any pixel with alpha above 0 replaces it. Among equals, the first
  // one scanned is kept.
  QColor strongest(Qt::transparent);
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x)
      if (icon.pixelColor(x, y).alpha() > strongest.alpha()) strongest = icon.pixelColor(x, y);
  // Guards against an icon that is empty or nearly transparent, whose strongest pixel would say
  // nothing about colour.
  ASSERT_GT(strongest.alpha(), 128);
  // A tolerance of 6 per channel allows for the icon's own rendering.
  EXPECT_NEAR(strongest.red(), app::theme::kNoticeBar.red(), 6);
  EXPECT_NEAR(strongest.green(), app::theme::kNoticeBar.green(), 6);
  EXPECT_NEAR(strongest.blue(), app::theme::kNoticeBar.blue(), 6);
}

TEST(NoticeBox, TheErrorToneIsRed) {
  Page page;
  auto* column = new QVBoxLayout(&page.widget);
  auto* box = new app::NoticeBox(QStringLiteral("exclamation-circle-fill"), QStringLiteral("first"));
  // Tone set before the text. setText replaces "first", and the markup is still shown as plain
  // text.
  box->setTone(app::NoticeBox::Tone::error);
  box->setText(QStringLiteral("<i>second</i>"));
  column->addWidget(box);
  page.widget.resize(200, 100);
  page.show();
  EXPECT_EQ(box->tone(), app::NoticeBox::Tone::error);
  EXPECT_EQ(box->textLabel()->text(), "<i>second</i>");
  EXPECT_EQ(box->textLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(page.pixel(box, QPointF(1, box->height() / 2.0)).rgb(), app::theme::kErrorBoxBar.rgb());
  EXPECT_EQ(page.pixel(box, QPointF(box->width() / 2.0, 2)).rgb(), app::theme::kErrorBoxBackground.rgb());
  EXPECT_EQ(box->textLabel()->palette().color(QPalette::WindowText), app::theme::kErrorBoxText);
}

TEST(NoticeBox, ATitleSitsBoldAboveTheTextAndAnEmptyIconNameLeavesTheIconOut) {
  Page page;
  auto* column = new QVBoxLayout(&page.widget);
  // An empty icon name, a title and a text.
  auto* box = new app::NoticeBox({}, QStringLiteral("<b>Title</b> long enough to wrap in a narrow box"),
                                 QStringLiteral("text"));
  column->addWidget(box);
  page.widget.resize(160, 200);
  page.show();
  ASSERT_NE(box->titleLabel(), nullptr);
  EXPECT_EQ(box->titleLabel()->objectName(), "noticeBoxTitle");
  EXPECT_EQ(box->titleLabel()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(box->titleLabel()->font().bold());
  EXPECT_FALSE(box->textLabel()->font().bold());
  EXPECT_LT(box->titleLabel()->geometry().bottom(), box->textLabel()->geometry().top());
  // Taller than one line, so the title wraps in the 160 px page.
  EXPECT_GT(box->titleLabel()->height(), box->titleLabel()->fontMetrics().height());
  EXPECT_FALSE(box->iconLabel()->isVisible());
  // The text starts where the icon would have been.
  EXPECT_LT(box->textLabel()->geometry().left(), WindowsScaler::px(4 + 12 + 4));
  box->setTone(app::NoticeBox::Tone::error);
  // Changing the tone recolours the title too.
  EXPECT_EQ(box->titleLabel()->palette().color(QPalette::WindowText), app::theme::kErrorBoxText);
  // Without a title there is none.
  EXPECT_EQ(app::NoticeBox(QStringLiteral("info-circle"), QStringLiteral("x")).titleLabel(), nullptr);
}

TEST(Avatar, InitialsOnTheFillOrAnIconWithoutThem) {
  Page page;
  auto* column = new QVBoxLayout(&page.widget);
  // A 44-unit avatar with initials "AL" on an accent fill.
  auto* avatar = new app::Avatar(44);
  column->addWidget(avatar);
  avatar->setInitials(QStringLiteral("AL"), app::theme::kAccent);
  page.show();
  EXPECT_EQ(avatar->size(), WindowsScaler::px(QSizeF(44, 44)));
  // Transparent for mouse events, so presses reach whatever lies beneath it.
  EXPECT_TRUE(avatar->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(avatar->property("initials").toString(), "AL");
  EXPECT_EQ(avatar->property("fill").value<QColor>(), app::theme::kAccent);
  // The fill inside the circle, the page at its corner.
  EXPECT_EQ(page.pixel(avatar, QPointF(avatar->width() / 2.0, WindowsScaler::px(3))).rgb(), app::theme::kAccent.rgb());
  EXPECT_EQ(page.pixel(avatar, QPointF(0.5, 0.5)).rgb(), app::theme::kPageBackground.rgb());
  const QImage withText = avatar->grab().toImage();
  avatar->setTextUnits(30);
  // A different text size must change the drawing.
  EXPECT_NE(avatar->grab().toImage(), withText);
  // setIcon clears the initials, and its last argument becomes the fill.
  avatar->setIcon(QStringLiteral("headset"), app::theme::kOnColour, app::theme::kBadgeRed);
  EXPECT_EQ(avatar->initials(), "");
  EXPECT_EQ(avatar->property("fill").value<QColor>(), app::theme::kBadgeRed);
  EXPECT_EQ(page.pixel(avatar, QPointF(avatar->width() / 2.0, WindowsScaler::px(3))).rgb(), app::theme::kBadgeRed.rgb());
}

// ---- The elided label

TEST(ElidedLabel, GivenItsOwnWidthItShowsTheWholeText) {
  Page page;
  auto* label = new app::ElidedLabel(&page.widget);
  page.widget.resize(400, 60);
  page.show();
  // Widths with fractions: rounding down would cut the last letter.
  for (const double units : {12.0, 13.0, 15.0, 16.0, 17.0}) {
    for (const QFont::Weight weight : {QFont::Normal, QFont::DemiBold, QFont::Bold}) {
      label->setFont(WindowsScaler::font(units, weight));
      for (const char* text : {"alice", "support-anna", "TolvoVPN 用户群", "Li: hi", "WWWWWW", "iiiiiiiiii"}) {
        label->setText(QString::fromUtf8(text));
        label->resize(label->sizeHint());
        EXPECT_FALSE(label->isElided()) << text << " at " << units << " units, weight " << weight;
      }
    }
  }
  label->setText(QStringLiteral("a text far longer than the twenty pixels it gets"));
  // Twenty pixels is far too narrow for this text, so it must elide.
  label->resize(20, label->sizeHint().height());
  EXPECT_TRUE(label->isElided());
}

TEST(NoticeBox, Picture) {
  forEachLanguage([] {
    Page page;
    auto* column = new QVBoxLayout(&page.widget);
    // A translated text looked up by the key "antivirusNotice" in each language.
    column->addWidget(new app::NoticeBox(QStringLiteral("info-circle"), app::tr("antivirusNotice")));
    column->addStretch(1);
    page.widget.resize(300, 160);
    page.show();
    EXPECT_FALSE(app::saveScreenshot(&page.widget, QStringLiteral("notice-box")).isEmpty());
  });
}

TEST(IconButton, PictureWithBadges) {
  forEachLanguage([] {
    Page page;
    auto* row = new QHBoxLayout(&page.widget);
    const QString tip = chinese() ? QStringLiteral("设置") : QStringLiteral("Settings");
    auto* plain = new app::IconButton(QStringLiteral("x-lg"), app::theme::kText, 24, tip);
    auto* framed = new app::IconButton(QStringLiteral("headset"), app::theme::kText, 22, tip);
    framed->setFramed(true);
    framed->setBoxUnits(44);
    auto* disabled = new app::IconButton(QStringLiteral("gear"), app::theme::kText, 22, tip);
    disabled->setFramed(true);
    disabled->setBoxUnits(44);
    disabled->setEnabled(false);
    auto* focused = new app::IconButton(QStringLiteral("globe"), app::theme::kAccent, 22, tip);
    for (auto* b : {plain, framed, disabled, focused}) row->addWidget(b);
    // Each badge is a child of its button, moved to the top right corner: x is the button's width
    // minus the badge's width.
    auto* one = new app::Badge(framed);
    one->setBadgeText(QStringLiteral("3"));
    one->move(framed->width() - one->width(), 0);
    auto* many = new app::Badge(disabled);
    many->setBadgeText(QStringLiteral("99+"));
    many->move(disabled->width() - many->width(), 0);
    page.widget.resize(260, 70);
    page.show();
    // Tab from the framed button skips the disabled one and must reach the globe button.
    framed->setFocus();
    QTest::keyClick(&page.widget, Qt::Key_Tab);
    EXPECT_TRUE(focused->hasFocus());
    EXPECT_FALSE(app::saveScreenshot(&page.widget, QStringLiteral("icon-button")).isEmpty());
  });
}

}  // namespace

/*
 * Builds three full-screen pages that are pushed onto a PageStack: a selectable text page, a
 * zoomable image page and a video player page. The text view lays out its content through
 * FullTextLayout in bounded pieces. It keeps the scroll bar fitted to the estimated height and
 * works towards a goal (top, end, a character or a y offset) one step per turn of the event loop.
 * The image canvas paints the phase of an ImageViewerState, and its ImageZoom takes pans, wheel
 * turns and pinches. The video page mirrors VideoPlayerPageState onto a frame surface, two centred
 * notices and a controls box, and redraws them all on each changed signal.
 */
#include "app/pages/chat/chat_media_viewers.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QGestureEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPinchGesture>
#include <QPointer>
#include <QScrollBar>
#include <QStyleHints>
#include <QVBoxLayout>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/pages/chat/chat_format.h"
#include "app/pages/chat/chat_full_text_layout.h"
#include "app/pages/chat/chat_media_cache.h"
#include "app/pages/chat/chat_media_viewer_state.h"
#include "app/src/localization.h"
#include "app/ui/context_menu.h"
#include "app/ui/elided_label.h"
#include "app/ui/icon_button.h"
#include "app/ui/icons.h"
#include "app/ui/overlay_host.h"
#include "app/ui/page_stack.h"
#include "app/ui/spinner.h"
#include "app/ui/theme.h"
#include "app/ui/windows_scaler.h"

namespace app::chat {

using S = WindowsScaler;

namespace {

// Sizes in units.
constexpr double kBarHeight = 56;
constexpr double kTextBodySize = 18;
constexpr double kTextCodeSize = 16;
constexpr double kTextLineHeight = 1.6;
constexpr double kTextMargin = 24;
constexpr double kSymbolSize = 48;
constexpr double kImageCloseSize = 30;
constexpr double kImageCloseInset = 16;
constexpr double kVideoCloseSize = 28;
constexpr double kVideoCloseInset = 12;
constexpr double kControlsInset = 16;
constexpr double kPlayButtonSize = 32;
constexpr double kSpinnerSize = 36;
// Translucent white of the failure texts and symbols.
const QColor kTranslucentWhite = QColor(255, 255, 255, 138);
const QColor kBufferedWhite = QColor(255, 255, 255, 61);  // 24 %
const QColor kRestWhite = QColor(255, 255, 255, 31);      // 12 %

// Sets only the Window role, the one a widget's background is filled from; the image canvas and
// video surface paint on top of it.
void makeBlack(QWidget* page) {
  QPalette pal = page->palette();
  pal.setColor(QPalette::Window, Qt::black);
  page->setPalette(pal);
}

// A white close button in the top right corner, `inset` units in from the
// top and the right, on a dark disc: it shows on a white picture too.
IconButton* cornerClose(QWidget* page, const QString& objectName, double iconUnits) {
  auto* button = new IconButton(QStringLiteral("x-lg"), Qt::white, iconUnits, {}, page);
  button->setObjectName(objectName);
  // The box is 12 units bigger than the icon: 30 gives 42 on the image page and 28 gives 40 on the
  // video page, leaving a ring of backdrop around the cross.
  button->setBoxUnits(iconUnits + 12);
  button->setBackdrop(theme::kMediaScrim);
  return button;
}

// The video's controls on a dark rounded box over the picture.
class ControlsBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::kMediaScrim);
    // Corners of 8 units, scaled to pixels like the other sizes.
    p.drawRoundedRect(QRectF(rect()), S::pxF(8), S::pxF(8));
  }
};

// The button keeps its size hint; with a 1000 px page, a 16 px inset and a 42 px button it sits at
// x 942, y 16. raise keeps it over siblings created after it, such as the canvas or the video
// surface.
void placeTopRight(QWidget* page, QWidget* button, double insetUnits) {
  const QSize size = button->sizeHint();
  button->setGeometry(page->width() - S::px(insetUnits) - size.width(), S::px(insetUnits), size.width(),
                      size.height());
  button->raise();
}

// A page with no PageStack above it is left as it is.
void popOrClose(QWidget* page) {
  if (PageStack* stack = PageStack::of(page)) stack->popPage(page);
}

// A symbol and, under it, a line of text, centred; taps go through.
class CentreNotice : public QWidget {
 public:
  CentreNotice(const QString& objectName, QWidget* parent) : QWidget(parent) {
    setObjectName(objectName);
    // Presses fall through to the page beneath, so on the video page a tap on a notice still
    // toggles the controls.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(this);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(S::px(16));
    symbol_ = new QLabel(this);
    symbol_->setObjectName(objectName + QStringLiteral("Symbol"));
    symbol_->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol_, 0, Qt::AlignHCenter);
    text_ = new QLabel(this);
    text_->setObjectName(objectName + QStringLiteral("Text"));
    text_->setTextFormat(Qt::PlainText);
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    column->addWidget(text_, 0, Qt::AlignHCenter);
  }
  // The label is hidden and the given widget takes index 0 of the column, above the text; layout()
  // is the QVBoxLayout made in the constructor, so the cast holds.
  void setSymbol(QWidget* spinner) {
    symbol_->hide();
    qobject_cast<QVBoxLayout*>(layout())->insertWidget(0, spinner, 0, Qt::AlignHCenter);
  }
  void setSymbol(const QString& icon, const QColor& colour) {
    // The pixel size is passed with the widget's device pixel ratio.
    symbol_->setPixmap(iconPixmap(icon, colour, S::px(kSymbolSize), devicePixelRatioF()));
  }
  void setText(const QString& text, const QColor& colour, double sizeUnits) {
    text_->setText(text);
    // An empty text hides the label, so the column holds only the symbol, still centred.
    text_->setVisible(!text.isEmpty());
    text_->setFont(S::font(sizeUnits));
    // HexArgb keeps the alpha, so the translucent white stays translucent in the style sheet.
    text_->setStyleSheet(QStringLiteral("color:%1;").arg(colour.name(QColor::HexArgb)));
  }

 private:
  QLabel* symbol_;
  QLabel* text_;
};

// ---- The full-screen text page

// Characters laid out in one go at most: a few milliseconds of work, so a
// frame never waits long. A jump past the laid-out part goes on in steps.
constexpr int kLayoutBudget = 6000;

// The text, selectable, laid out as far as it is shown (chat_full_text_layout.h).
// Keys: Ctrl+A selects everything, the copy key copies, Home and End go to
// the start and the end; the arrows and the page keys scroll.
class FullTextView : public QAbstractScrollArea {
 public:
  FullTextView(const QString& content, const MarkdownStyle& style, qreal margin, QWidget* parent)
      : QAbstractScrollArea(parent), layout_(content, style, margin), textColour_(style.text) {
    setObjectName(QStringLiteral("fullScreenTextBody"));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(true);
    QPalette pal = viewport()->palette();
    pal.setColor(QPalette::Base, theme::kPageBackground);
    pal.setColor(QPalette::Window, theme::kPageBackground);
    viewport()->setPalette(pal);
    viewport()->setBackgroundRole(QPalette::Base);
    // settingBar_ filters out the bar changes this view makes itself (fit, setBar), so only
    // outside changes, such as a drag on the bar or the keys, reach onScrolled.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
      if (!settingBar_) onScrolled(value);
    });
    updateProperty();
  }

  // anchor_ is where the press was and cursor_ where the drag is; minmax orders them, so dragging
  // upwards gives the same range as dragging down. Equal values mean nothing is selected.
  std::pair<int, int> selection() const { return std::minmax(anchor_, cursor_); }
  QString selectedText() const {
    const auto [from, to] = selection();
    return layout_.text(from, to);
  }
  void selectAll() {
    anchor_ = 0;
    // The end is the full text length, including any part not laid out yet.
    cursor_ = layout_.length();
    viewport()->update();
  }
  void copy() const {
    // With nothing selected the clipboard is left untouched.
    if (anchor_ != cursor_) QGuiApplication::clipboard()->setText(selectedText());
  }
  // Scrolls to the top of the text, or to its very end.
  void goToStart() { goTo(Goal{Goal::Top, 0}); }
  void goToEnd() { goTo(Goal{Goal::End, 0}); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QAbstractScrollArea::resizeEvent(event);
    const qreal width = viewport()->width();
    // Only the height changed: the layout stands, and fit just renews the page step and range.
    if (width == layout_.width()) {
      fit();
      return;
    }
    // The first character in view stays in view at the new width.
    const int top = layout_.width() > 0 ? layout_.positionAt(QPointF(0, verticalScrollBar()->value())) : 0;
    layout_.setWidth(width);
    // A top of 0 (the start of the text, or the first resize, when the layout width is still 0)
    // goes to the Top goal. Otherwise the character is laid out and placed at the top of the view.
    goTo(top > 0 ? Goal{Goal::Position, top} : Goal{Goal::Top, 0});
  }

  void paintEvent(QPaintEvent* event) override {
    QPainter painter(viewport());
    const int top = verticalScrollBar()->value();
    // The clip is in text coordinates: scrolled 300 px with a 600 px event rect, it covers y 300
    // to 900, and layout runs to 1500, one page beyond.
    const QRectF clip = QRectF(event->rect()).translated(0, top);
    // Never more than a screen's worth at once; the rest follows in steps.
    if (!layout_.layOutToY(clip.bottom() + viewport()->height(), kLayoutBudget)) scheduleStep();
    // Laying out may change the estimated height, so the bar is fitted again before drawing.
    fit();
    painter.translate(0, -top);
    painter.setPen(textColour_);
    const QPalette pal = palette();
    layout_.draw(painter, clip, selection(), pal.color(QPalette::Active, QPalette::Highlight),
                 pal.color(QPalette::Active, QPalette::HighlightedText));
  }

  bool event(QEvent* event) override {
    // These keys are the text's, before any shortcut of the window.
    if (event->type() == QEvent::ShortcutOverride) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->matches(QKeySequence::SelectAll) || key->matches(QKeySequence::Copy)) {
        // Accepting the override makes Qt deliver the key here as an ordinary key press instead of
        // firing a window shortcut.
        event->accept();
        return true;
      }
    }
    return QAbstractScrollArea::event(event);
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::SelectAll)) {
      selectAll();
    } else if (event->matches(QKeySequence::Copy)) {
      copy();
    } else if (event->key() == Qt::Key_Home && !(event->modifiers() & ~(Qt::ControlModifier | Qt::KeypadModifier))) {
      goToStart();
    } else if (event->key() == Qt::Key_End && !(event->modifiers() & ~(Qt::ControlModifier | Qt::KeypadModifier))) {
      goToEnd();
    } else {
      // The arrows and the page keys scroll; what is left (Esc) goes to the page.
      QAbstractScrollArea::keyPressEvent(event);
      return;
    }
    event->accept();
  }

  void mousePressEvent(QMouseEvent* event) override {
    // A right press with no selection falls through to the scroll area below.
    if (event->button() == Qt::RightButton && anchor_ != cursor_) {
      // As selected text on a desktop: a menu with Copy.
      OverlayHost* host = OverlayHost::of(this);
      // The menu's action may run after the view is gone; the QPointer then makes it do nothing.
      QPointer<FullTextView> self(this);
      std::vector<ContextMenuItem> items;
      items.push_back({app::tr("chat_copy"), QStringLiteral("fullScreenTextCopy"), [self] {
                         if (self) self->copy();
                       }});
      if (host) {
        // The press point is mapped from the viewport into the host's coordinates. With no host
        // the press is still taken, and no menu shows.
        showContextMenu(std::move(items), viewport()->mapTo(host, event->position().toPoint()), host,
                        QStringLiteral("fullScreenTextCopyMenu"));
      }
      return;
    }
    if (event->button() != Qt::LeftButton) {
      QAbstractScrollArea::mousePressEvent(event);
      return;
    }
    // A left press collapses the selection to one point, so a plain click clears it.
    anchor_ = cursor_ = positionAt(event->position());
    selecting_ = true;
    viewport()->update();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!selecting_ || !(event->buttons() & Qt::LeftButton)) return;
    // Dragging past an edge scrolls that way.
    const qreal y = event->position().y();
    // One line height per move event beyond the edge. The bar's valueChanged goes through
    // onScrolled, which turns an area not yet laid out into a Y goal.
    if (y < 0) verticalScrollBar()->setValue(verticalScrollBar()->value() - static_cast<int>(layout_.lineHeight()));
    if (y > viewport()->height()) {
      verticalScrollBar()->setValue(verticalScrollBar()->value() + static_cast<int>(layout_.lineHeight()));
    }
    // Taken after the scroll, so the position uses the new bar value.
    cursor_ = positionAt(event->position());
    viewport()->update();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) selecting_ = false;
    QAbstractScrollArea::mouseReleaseEvent(event);
  }

 private:
  // Top and End ignore value; Position holds a character index and Y a pixel offset into the text.
  struct Goal {
    enum Kind { Top, End, Position, Y } kind = Top;
    int value = 0;
  };

  int positionAt(QPointF viewportPoint) {
    // Adds the scroll value to turn a viewport point into a text point.
    return layout_.positionAt(viewportPoint + QPointF(0, verticalScrollBar()->value()));
  }

  // The bar's range from the text's height (an estimate below the laid-out part).
  void fit() {
    QScrollBar* bar = verticalScrollBar();
    const int page = viewport()->height();
    // A height of 5000.4 and a 600 px page give 5001 - 600 = 4401; a text shorter than the page
    // gives 0.
    const int maximum = std::max(0, static_cast<int>(std::ceil(layout_.height())) - page);
    // setRange may clamp the value and emit valueChanged; the flag keeps that from reading as the
    // user scrolling.
    settingBar_ = true;
    bar->setPageStep(page);
    bar->setSingleStep(std::max(1, static_cast<int>(layout_.lineHeight())));
    bar->setRange(0, maximum);
    settingBar_ = false;
    updateProperty();
  }

  // Shows what the bar asks for; beyond the laid-out part the view waits at
  // its bottom while the rest is laid out.
  void onScrolled(int value) {
    // The bottom of the view lies past the laid-out part while text remains: it becomes a Y goal,
    // laid out in steps, and the view is held at what exists.
    if (value + viewport()->height() > layout_.laidOutHeight() && !layout_.isComplete()) {
      goTo(Goal{Goal::Y, value});
      return;
    }
    // The user's own scroll takes over from a jump still on its way.
    goal_.reset();
    viewport()->update();
  }

  void goTo(Goal goal) {
    // Any earlier goal is dropped in favour of this one.
    goal_ = goal;
    advance();
  }

  // One step towards the goal: lays out a bounded piece, shows the nearest
  // place there is, and comes back for the rest.
  void advance() {
    // A resize on the way (the bar coming or going) sets a new goal: it is
    // taken up by the step already running.
    if (advancing_) {
      again_ = true;
      return;
    }
    advancing_ = true;
    // Runs again while a nested goTo set again_; each pass reads goal_ afresh, so the newest goal
    // is the one pursued.
    do {
      again_ = false;
      advanceOnce();
    } while (again_);
    advancing_ = false;
  }

  void advanceOnce() {
    if (!goal_) return;
    // Copied because fit can resize the viewport and set a new goal_ during this pass.
    const Goal goal = *goal_;
    const int page = viewport()->height();
    bool reached = true;
    switch (goal.kind) {
      case Goal::Top:
        // Enough for the first screen and one page below it.
        reached = layout_.layOutToY(2 * page, kLayoutBudget);
        break;
      case Goal::End:
        // No y limit: a long text reaches its end only over many budgeted steps.
        reached = layout_.layOutToY(std::numeric_limits<qreal>::max(), kLayoutBudget);
        break;
      case Goal::Position:
        // First the character, then one page below its line so the screen under it is filled; &&
        // runs the second call only once the first is reached.
        reached = layout_.layOutToPosition(goal.value, kLayoutBudget) && layout_.layOutToY(layout_.lineTop(goal.value) + page, kLayoutBudget);
        break;
      case Goal::Y:
        // Down to the bottom of a view that starts at value.
        reached = layout_.layOutToY(goal.value + page, kLayoutBudget);
        break;
    }
    fit();
    qreal wanted = 0;
    switch (goal.kind) {
      case Goal::Top:
        wanted = 0;
        break;
      case Goal::End:
        wanted = layout_.height();
        break;
      case Goal::Position:
        wanted = layout_.lineTop(goal.value);
        break;
      case Goal::Y:
        wanted = goal.value;
        break;
    }
    // Only what is laid out is shown.
    wanted = std::min(wanted, (layout_.isComplete() ? layout_.height() : layout_.laidOutHeight()) - page);
    // For End with 3000 px laid out of an unfinished text and a 600 px page, wanted is clamped to
    // 2400, the bottom of what exists. Once complete it reaches height - page, and a negative
    // result (a short text) becomes 0.
    setBar(static_cast<int>(std::ceil(std::max<qreal>(0, wanted))));
    viewport()->update();
    // Not reached: the goal stays and the next step is queued.
    if (reached) {
      goal_.reset();
    } else {
      scheduleStep();
    }
  }

  void setBar(int value) {
    // Keeps the view's own jump from counting as a user scroll, which would reset goal_.
    settingBar_ = true;
    verticalScrollBar()->setValue(value);
    settingBar_ = false;
  }

  // The next turn of the loop, after the frame the last step asked for.
  void scheduleStep() {
    // At most one step is queued at a time; the flag is cleared when that step runs.
    if (std::exchange(stepPending_, true)) return;
    QPointer<FullTextView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          // The view may be destroyed before the queued call runs.
          if (!self) return;
          self->stepPending_ = false;
          if (self->goal_) {
            self->advance();
          } else {
            // With no goal, the step came from paintEvent. The repaint lays out the next piece of
            // what is in view and queues again if that is still short.
            self->viewport()->update();
          }
        },
        Qt::QueuedConnection);
  }

  // For the benchmarks and tests: how far the text is laid out.
  void updateProperty() {
    setProperty("laidOutWhole", layout_.isComplete());
    setProperty("laidOutCharacters", layout_.laidOutLength());
  }

  FullTextLayout layout_;
  QColor textColour_;
  // anchor_ and cursor_ are character indices into the whole text.
  int anchor_ = 0;
  int cursor_ = 0;
  bool selecting_ = false;
  bool settingBar_ = false;
  // advancing_ and again_ guard advance against re-entry from a resize during a step.
  bool advancing_ = false;
  bool again_ = false;
  std::optional<Goal> goal_;
  // True from scheduleStep until the queued call runs.
  bool stepPending_ = false;
};

class FullScreenTextPage : public QWidget {
 public:
  // A bar holding a close button and the sender's nickname and time, above the FullTextView, which
  // takes the remaining height.
  FullScreenTextPage(const QString& content, const QString& senderNickname, std::int64_t createdAtMs) {
    auto* column = setUpPageColumn(this, QStringLiteral("fullScreenTextPage"));
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("fullScreenTextBar"));
    bar->setFixedHeight(S::px(kBarHeight));
    // A line beneath, as the room's own bar has: the text scrolls under it.
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QStringLiteral("#fullScreenTextBar{background:%1;border-bottom:1px solid %2;}")
                           .arg(theme::kPageBackground.name(QColor::HexArgb), theme::kBorderGrey.name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(S::px(8), 0, S::px(16), 0);
    row->setSpacing(S::px(4));
    auto* close = new IconButton(QStringLiteral("x-lg"), theme::kText, 22, {}, bar);
    close->setObjectName(QStringLiteral("fullScreenTextClose"));
    close->setBoxUnits(40);
    // Close pops the page from its stack.
    connect(close, &QAbstractButton::clicked, this, [this] { popOrClose(this); });
    row->addWidget(close);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->setAlignment(Qt::AlignVCenter);
    auto* nickname = new ElidedLabel(bar);
    nickname->setObjectName(QStringLiteral("fullScreenTextNickname"));
    nickname->setFont(S::font(16, QFont::Bold));
    nickname->setColour(theme::kText);
    nickname->setText(senderNickname);
    titles->addWidget(nickname);
    auto* time = new ElidedLabel(bar);
    time->setObjectName(QStringLiteral("fullScreenTextTime"));
    time->setFont(S::font(11));
    time->setColour(theme::kSecondaryText);
    time->setText(formatFullScreenTime(createdAtMs));
    titles->addWidget(time);
    row->addLayout(titles, 1);
    column->addWidget(bar);

    // Body and code fonts, text and accent colours and line height feed the Markdown layout.
    const MarkdownStyle style{S::font(kTextBodySize), S::font(kTextCodeSize), theme::kText, theme::kAccent,
                              kTextLineHeight};
    body_ = new FullTextView(content, style, S::px(kTextMargin), this);
    column->addWidget(body_, 1);
  }

 protected:
  // std::exchange gives the text focus on the first show only, so later shows keep any focus the
  // user moved.
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    // The keys are for the text: selecting, copying, going to its start or end.
    if (!std::exchange(shown_, true)) body_->setFocus(Qt::OtherFocusReason);
  }

 private:
  FullTextView* body_ = nullptr;
  bool shown_ = false;
};

// ---- The image page

class ImageCanvas : public QWidget {
 public:
  // Every changed signal of the state runs refresh, which shows the spinner, fits the image and
  // repaints.
  ImageCanvas(ImageViewerState* state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("imageViewerCanvas"));
    setAttribute(Qt::WA_AcceptTouchEvents);
    grabGesture(Qt::PinchGesture);
    spinner_ = new DotSpinner(S::px(kSpinnerSize), Qt::white, this);
    spinner_->setObjectName(QStringLiteral("imageViewerSpinner"));
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(state_, &ImageViewerState::changed, this, [this] { refresh(); });
    refresh();
  }
  // May be left empty; it is checked before each call.
  std::function<void()> tapped;
  const ImageZoom& zoom() const { return zoom_; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    zoom_.setView(size());
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    switch (state_->phase()) {
      // Only black is painted here; the spinner child shows the loading.
      case ImageViewerState::Phase::loading:
        break;
      case ImageViewerState::Phase::image:
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(zoom_.imageRect(), state_->image());
        break;
      case ImageViewerState::Phase::broken: {
        const QPixmap broken =
            iconPixmap(QStringLiteral("file-earmark-break"), kTranslucentWhite, S::px(kSymbolSize), devicePixelRatioF());
        // The pixmap's size is in device pixels; dividing by its ratio gives the logical size used
        // to centre it.
        const QSizeF size = QSizeF(broken.size()) / broken.devicePixelRatio();
        p.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), broken);
        break;
      }
    }
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return;
    pressed_ = true;
    moved_ = false;
    pressAt_ = lastAt_ = event->position();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!pressed_) return;
    const QPointF at = event->position();
    // Once the press has moved the drag distance (Manhattan, so a move of (6, 5) counts as 11), it
    // stays a pan until release.
    if (!moved_ && (at - pressAt_).manhattanLength() >= QGuiApplication::styleHints()->startDragDistance())
      moved_ = true;
    if (moved_) {
      // Pans by the step since the last move, not since the press, so the image follows the
      // pointer.
      zoom_.panBy(at - lastAt_);
      update();
    }
    lastAt_ = at;
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    // A pan or a pinch is no tap.
    if (!moved_ && !pinched_ && rect().contains(event->position().toPoint()) && tapped) tapped();
    pinched_ = false;
  }
  void wheelEvent(QWheelEvent* event) override {
    // One notch is 120: a notch up zooms by 1.25, a notch down by 0.8, a half notch by about
    // 1.118. A horizontal-only wheel is left unaccepted.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) return;
    zoom_.zoomBy(std::pow(1.25, steps), event->position());
    update();
    event->accept();
  }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::NativeGesture) {
      auto* gesture = static_cast<QNativeGestureEvent*>(event);
      if (gesture->gestureType() == Qt::ZoomNativeGesture) {
        pinched_ = true;
        // The gesture's value is a change in scale, so 0.05 gives a factor of 1.05 about the
        // gesture's point.
        zoom_.zoomBy(1.0 + gesture->value(), gesture->position());
        update();
        return true;
      }
    }
    if (event->type() == QEvent::Gesture) {
      auto* gestures = static_cast<QGestureEvent*>(event);
      if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
        pinched_ = true;
        if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged)
          zoom_.zoomBy(pinch->scaleFactor(), mapFromGlobal(pinch->centerPoint()));
        update();
        return true;
      }
    }
    return QWidget::event(event);
  }

 private:
  void refresh() {
    spinner_->setVisible(state_->phase() == ImageViewerState::Phase::loading);
    // The image size is set only once there is an image; the view size is renewed every time.
    if (state_->phase() == ImageViewerState::Phase::image) zoom_.setImage(state_->image().size());
    zoom_.setView(size());
    update();
  }

  ImageViewerState* state_;
  DotSpinner* spinner_;
  ImageZoom zoom_;
  bool pressed_ = false;
  bool moved_ = false;
  bool pinched_ = false;
  QPointF pressAt_;
  QPointF lastAt_;
};

class ImageViewerPage : public QWidget {
 public:
  ImageViewerPage(const QString& mediaPath, const QString& thumbnailPath, MediaFileFetch fetch)
      : state_(mediaPath, thumbnailPath, std::move(fetch)) {
    auto* column = setUpPageColumn(this, QStringLiteral("imageViewerPage"));
    makeBlack(this);
    canvas_ = new ImageCanvas(&state_, this);
    // A tap anywhere on the image closes the page, as the corner button does.
    canvas_->tapped = [this] { popOrClose(this); };
    column->addWidget(canvas_);
    close_ = cornerClose(this, QStringLiteral("imageViewerClose"), kImageCloseSize);
    connect(close_, &QAbstractButton::clicked, this, [this] { popOrClose(this); });
    // Started after the canvas is connected, so the first changes reach it.
    state_.start();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    placeTopRight(this, close_, kImageCloseInset);
  }

 private:
  ImageViewerState state_;
  ImageCanvas* canvas_;
  IconButton* close_;
};

// ---- The video page

// The latest frame, at the player's aspect ratio (1 while it reports none),
// fitted in the middle.
class VideoSurface : public QWidget {
 public:
  explicit VideoSurface(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("videoPlayerSurface"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setFrame(const QVideoFrame& frame) {
    frame_ = frame;
    update();
  }
  void setAspectRatio(double ratio) {
    // A ratio of zero or less falls back to 1, a square box.
    ratio_ = ratio > 0 ? ratio : 1.0;
    update();
  }
  QRectF videoRect() const {
    // A ratio of 1.78 in a 1000 × 800 widget gives a 1000 × 562 box, 119 px down from the top.
    const QSizeF box = QSizeF(ratio_, 1.0).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    return {QPointF((width() - box.width()) / 2, (height() - box.height()) / 2), box};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Nothing is drawn before the first valid frame; the page's black shows through.
    if (!frame_.isValid()) return;
    const QImage image = frame_.toImage();
    if (image.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(videoRect(), image);
  }

 private:
  QVideoFrame frame_;
  double ratio_ = 1.0;
};

// Played in the accent, buffered in white at 24 %, the rest in white at
// 12 %; a press or a drag seeks.
class VideoProgressBar : public QWidget {
 public:
  explicit VideoProgressBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("videoPlayerProgress"));
    setFixedHeight(S::px(20));
    setCursor(Qt::PointingHandCursor);
  }
  std::function<void(std::int64_t)> seek;
  void setValues(std::int64_t position, std::int64_t buffered, std::int64_t duration) {
    position_ = position;
    buffered_ = buffered;
    duration_ = duration;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double h = S::pxF(4);
    const QRectF track(0, (height() - h) / 2, width(), h);
    p.fillRect(track, kRestWhite);
    // With no duration only the rest track shows.
    if (duration_ <= 0) return;
    auto part = [&](std::int64_t value) {
      // A buffered 30000 of 120000 ms fills a quarter of the track; the position is drawn after,
      // on top of the buffered part.
      const double f = std::clamp(static_cast<double>(value) / static_cast<double>(duration_), 0.0, 1.0);
      return QRectF(track.left(), track.top(), track.width() * f, track.height());
    };
    p.fillRect(part(buffered_), kBufferedWhite);
    p.fillRect(part(position_), theme::kAccent);
  }
  // A press seeks at once; moves seek only while the left button is held.
  void mousePressEvent(QMouseEvent* event) override { seekTo(event->position().x()); }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (event->buttons() & Qt::LeftButton) seekTo(event->position().x());
  }
  // The empty override keeps the release accepted, so it does not go on to the page, whose release
  // toggles the controls.
  void mouseReleaseEvent(QMouseEvent*) override {}

 private:
  void seekTo(double x) {
    if (duration_ <= 0 || width() <= 0 || !seek) return;
    // x 150 on a 600 px bar with a duration of 120000 ms seeks to 30000; the clamp keeps drags
    // beyond either end within 0 and the duration.
    const double f = std::clamp(x / width(), 0.0, 1.0);
    seek(static_cast<std::int64_t>(std::llround(f * static_cast<double>(duration_))));
  }

  std::int64_t position_ = 0;
  std::int64_t buffered_ = 0;
  std::int64_t duration_ = 0;
};

class VideoPlayerPage : public QWidget {
 public:
  VideoPlayerPage(const QString& mediaPath, MediaFileFetch fetch) : state_(mediaPath, std::move(fetch)) {
    // No layout here: every child is placed by hand in resizeEvent.
    setUpPage(this, QStringLiteral("videoPlayerPage"));
    makeBlack(this);
    surface_ = new VideoSurface(this);
    loading_ = new CentreNotice(QStringLiteral("videoPlayerLoading"), this);
    auto* spinner = new DotSpinner(S::px(kSpinnerSize), Qt::white, loading_);
    spinner->setObjectName(QStringLiteral("videoPlayerSpinner"));
    loading_->setSymbol(spinner);
    failure_ = new CentreNotice(QStringLiteral("videoPlayerFailure"), this);
    failure_->setSymbol(QStringLiteral("exclamation-circle-fill"), kTranslucentWhite);
    failure_->setText(app::tr("chat_videoLoadFailed"), kTranslucentWhite, 16);

    close_ = cornerClose(this, QStringLiteral("videoPlayerClose"), kVideoCloseSize);
    connect(close_, &QAbstractButton::clicked, this, [this] { closePage(); });
    // A close coming through the page stack runs the same path as the corner button.
    PageStack::setCloseHandler(this, [this] { closePage(); });

    controls_ = new ControlsBox(this);
    controls_->setObjectName(QStringLiteral("videoPlayerControls"));
    auto* column = new QVBoxLayout(controls_);
    column->setContentsMargins(S::px(8), S::px(6), S::px(8), S::px(2));
    column->setSpacing(S::px(4));
    progress_ = new VideoProgressBar(controls_);
    progress_->seek = [this](std::int64_t at) {
      // A seek before the player exists is ignored.
      if (VideoPlayer* player = state_.player()) player->seek(at);
    };
    column->addWidget(progress_);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    playPause_ = new IconButton(QStringLiteral("play-fill"), Qt::white, kPlayButtonSize, {}, controls_);
    playPause_->setObjectName(QStringLiteral("videoPlayerPlayPause"));
    playPause_->setBoxUnits(kPlayButtonSize + 8);
    connect(playPause_, &QAbstractButton::clicked, this, [this] { state_.togglePlayback(); });
    row->addWidget(playPause_);
    row->addStretch(1);
    time_ = new QLabel(controls_);
    time_->setObjectName(QStringLiteral("videoPlayerTime"));
    time_->setTextFormat(Qt::PlainText);
    time_->setFont(S::font(14));
    time_->setStyleSheet(QStringLiteral("color:white;"));
    row->addWidget(time_);
    column->addLayout(row);

    connect(&state_, &VideoPlayerPageState::changed, this, [this] { refresh(); });
    refresh();
    // The connection and the first refresh come before the download starts, so no change of state
    // is missed.
    state_.downloadAndPlay();
  }
  // close runs here as well, so a page removed without closePage still closes the state; after
  // closePage it runs a second time.
  ~VideoPlayerPage() override { state_.close(); }

  VideoPlayerPageState& state() { return state_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    surface_->setGeometry(rect());
    loading_->setGeometry(rect());
    failure_->setGeometry(rect());
    placeTopRight(this, close_, kVideoCloseInset);
    const int inset = S::px(kControlsInset);
    const int h = controls_->sizeHint().height();
    controls_->setGeometry(inset, height() - inset - h, width() - 2 * inset, h);
  }
  // Only a left press that reaches the page itself arms the tap; presses taken by the controls or
  // the close button never get here.
  void mousePressEvent(QMouseEvent* event) override { pressed_ = event->button() == Qt::LeftButton; }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !pressed_) return;
    pressed_ = false;
    // A tap on the picture, or through a notice, shows or hides the controls.
    if (rect().contains(event->position().toPoint())) state_.toggleControls();
  }

 private:
  void closePage() {
    state_.close();
    popOrClose(this);
  }

  void refresh() {
    using Centre = VideoPlayerPageState::Centre;
    const Centre centre = state_.centre();
    failure_->setVisible(centre == Centre::failure);
    loading_->setVisible(centre == Centre::spinner);
    loading_->setText(state_.showsDownloadingText() ? app::tr("chat_downloadingVideo") : QString(), Qt::white, 14);
    surface_->setVisible(centre == Centre::video);
    VideoPlayer* player = state_.player();
    // Each new player is connected once; connectedPlayer_ holds the last one. The surface is the
    // context, so the connection ends with it.
    if (player && player != connectedPlayer_) {
      connectedPlayer_ = player;
      connect(player->sink(), &QVideoSink::videoFrameChanged, surface_,
              [surface = surface_](const QVideoFrame& frame) { surface->setFrame(frame); });
    }
    if (player) surface_->setAspectRatio(player->aspectRatio());

    close_->setVisible(state_.controlsShown());
    // The controls need the state to show them, to be ready and to have a player.
    const bool controls = state_.controlsShown() && state_.ready() && player;
    controls_->setVisible(controls);
    if (controls) {
      playPause_->setIconName(player->isPlaying() ? QStringLiteral("pause-fill") : QStringLiteral("play-fill"),
                              Qt::white);
      time_->setText(formatDuration(player->positionMs()) + QStringLiteral(" / ") +
                     formatDuration(player->durationMs()));
      progress_->setValues(player->positionMs(), player->bufferedMs(), player->durationMs());
      // The controls sit above the surface and notices, and the close button above everything.
      controls_->raise();
    }
    close_->raise();
  }

  VideoPlayerPageState state_;
  VideoSurface* surface_;
  CentreNotice* loading_;
  CentreNotice* failure_;
  IconButton* close_;
  QWidget* controls_;
  VideoProgressBar* progress_;
  IconButton* playPause_;
  QLabel* time_;
  VideoPlayer* connectedPlayer_ = nullptr;
  bool pressed_ = false;
};

// The video page asks the media cache itself, not the room's fetches.
QCoro::Task<QString> cachedFile(QString mediaPath) {
  // A missing file becomes an empty path rather than an error.
  const std::optional<QString> file = co_await MediaCache::getFile(std::move(mediaPath));
  co_return file.value_or(QString());
}

MediaFileFetch videoFileFetch() {
  // cachedFile takes its path by value, so the string lives in the coroutine frame across the
  // suspension.
  return [](const QString& mediaPath) { return cachedFile(mediaPath); };
}

}  // namespace

QWidget* pushImageViewer(PageStack* stack, const QString& mediaPath, const QString& thumbnailPath,
                         MediaFileFetch fetch) {
  // With no stack no page is built, and the caller gets null.
  if (!stack) return nullptr;
  auto* page = new ImageViewerPage(mediaPath, thumbnailPath, std::move(fetch));
  // The page is pushed after its constructor has already started loading.
  stack->push(page);
  return page;
}

QWidget* pushFullScreenText(PageStack* stack, const QString& content, const QString& senderNickname,
                            std::int64_t createdAtMs) {
  if (!stack) return nullptr;
  auto* page = new FullScreenTextPage(content, senderNickname, createdAtMs);
  stack->push(page);
  return page;
}

QWidget* pushVideoPlayer(PageStack* stack, const QString& mediaPath) {
  // The default fetch goes through the media cache.
  return pushVideoPlayer(stack, mediaPath, videoFileFetch());
}

QWidget* pushVideoPlayer(PageStack* stack, const QString& mediaPath, MediaFileFetch fetch) {
  if (!stack) return nullptr;
  auto* page = new VideoPlayerPage(mediaPath, std::move(fetch));
  stack->push(page);
  return page;
}

}  // namespace app::chat

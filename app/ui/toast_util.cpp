/*
 * Shows short message bars, one at a time, along the bottom of an overlay host. show() queues a
 * bar with its target host, and showNext() takes queued bars in order until one can be shown,
 * skipping any whose host has been deleted. The process-wide BarState holds the label on show, its
 * timer and the connection that keeps it placed on resize. When the timer fires, the label is
 * deleted and the next bar is shown. clear() drops the queue and the bar on show.
 */
#include "app/ui/toast_util.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/ui/overlay_host.h"
#include "app/ui/windows_scaler.h"

namespace app {

ToastUtil::MessengerKey ToastUtil::messengerKey;

namespace {

using S = WindowsScaler;

struct Pending {
  MessageBar bar;
  QPointer<OverlayHost> host;
};

struct BarState {
  std::deque<Pending> queue;
  QPointer<QLabel> shown;
  std::unique_ptr<kit::Timer> timer;
  QMetaObject::Connection follow;
};

// Kept for the whole process and never destroyed: a bar may still be shown
// when the process ends, after the application object has gone.
BarState& state() {
  // Leaked on purpose, so the state outlives static destruction and a timer firing late still
  // finds it.
  static auto* s = new BarState;
  return *s;
}

void placeBar(QLabel* label, OverlayHost* host) {
  const int margin = S::px(16);
  // At 300 px wide with a 12 px margin (16 units × 0.75), the bar is 276 px wide; a narrower host
  // clamps to 0.
  const int width = std::max(0, host->width() - 2 * margin);
  // Wrapped text sets the height, with a floor of 48 units (36 px); the bar then sits 12 px above
  // the host's bottom edge.
  const int height = std::max(label->heightForWidth(width), S::px(48));
  label->setGeometry(margin, host->height() - margin - height, width, height);
}

void showNext() {
  auto& s = state();
  // Stops as soon as a bar is shown; the timer's callback runs it again for the next one.
  while (!s.shown && !s.queue.empty()) {
    Pending next = std::move(s.queue.front());
    s.queue.pop_front();
    // A host deleted while its bar waited is skipped without showing anything.
    if (!next.host) continue;
    auto* label = new QLabel(next.bar.text, next.host);
    label->setObjectName(QStringLiteral("messageBar"));
    label->setWordWrap(true);
    // Plain text, so message content is never read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    label->setFont(S::font(15));
    // Clicks pass through to the widgets underneath.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;border-radius:%3px;padding:%4px %5px;}")
                             .arg(theme::kOnColour.name(), next.bar.background.name(QColor::HexArgb))
                             .arg(S::px(8))
                             .arg(S::px(10))
                             .arg(S::px(16)));
    OverlayHost* host = next.host;
    placeBar(label, host);
    // Only the bar on show follows resizes; the previous bar's connection is dropped first.
    QObject::disconnect(s.follow);
    s.follow = QObject::connect(host, &OverlayHost::resized, label, [label, host] { placeBar(label, host); });
    label->show();
    label->raise();
    s.shown = label;
    s.timer = kit::clock().singleShot(next.bar.duration, [] {
      auto& st = state();
      if (st.shown) st.shown->deleteLater();
      st.shown = nullptr;
      st.timer.reset();
      showNext();
    });
  }
}

}  // namespace

void ToastUtil::show(MessageBar bar, OverlayHost* host) {
  // An explicit host wins over the key's host; with neither, the bar is dropped rather than
  // queued.
  OverlayHost* target = host ? host : messengerKey.host.data();
  if (!target) return;
  state().queue.push_back({std::move(bar), target});
  showNext();
}

void ToastUtil::show(const QString& text, QColor background, std::chrono::milliseconds duration, OverlayHost* host) {
  show(MessageBar{text, background, duration}, host);
}

void ToastUtil::clear() {
  auto& s = state();
  s.queue.clear();
  // Resetting the timer first means no callback can delete a later bar or call showNext() after
  // the clear.
  s.timer.reset();
  if (s.shown) {
    s.shown->hide();
    s.shown->deleteLater();
  }
  s.shown = nullptr;
}

QString ToastUtil::currentText() {
  auto& s = state();
  // A bar counts only while it is visible within its host; a hidden one gives empty text.
  return s.shown && s.shown->isVisibleTo(s.shown->parentWidget()) ? s.shown->text() : QString();
}

QWidget* ToastUtil::currentBar() { return state().shown; }

}  // namespace app

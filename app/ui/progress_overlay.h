#pragma once
// The overlay that screens show during long operations, and its style.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>  // the handle's QPointer needs the whole type

namespace app {

class OverlayHost;

struct ProgressOverlayStyle {
  bool light = true;
  QColor mask = Qt::black;
  bool maskTakesPointer = true;  // the screen beneath takes no input meanwhile
};

void setProgressOverlayStyle(const ProgressOverlayStyle& style);
const ProgressOverlayStyle& progressOverlayStyle();

// The one owner of a shown overlay: only it changes or closes that overlay,
// so one operation never closes another's. Destroying it closes the overlay;
// it may outlive the host (then it does nothing).
class ProgressOverlayHandle {
 public:
  ProgressOverlayHandle() = default;
  ~ProgressOverlayHandle();
  ProgressOverlayHandle(ProgressOverlayHandle&& other) noexcept;
  ProgressOverlayHandle& operator=(ProgressOverlayHandle&& other) noexcept;
  ProgressOverlayHandle(const ProgressOverlayHandle&) = delete;
  ProgressOverlayHandle& operator=(const ProgressOverlayHandle&) = delete;

  // The status text, shown as plain text (file names go there).
  void setText(const QString& text);
  // Below 0: an endless spinner; otherwise a ring filled to progress/100
  // with the whole percent in its centre.
  void setProgress(double progress);
  // Closes the overlay; safe more than once.
  void close();
  bool isShown() const;
  QWidget* widget() const { return overlay_; }

 private:
  friend ProgressOverlayHandle showProgressOverlay(OverlayHost*, const QString&, double);
  explicit ProgressOverlayHandle(QWidget* overlay) : overlay_(overlay) {}

  QPointer<QWidget> overlay_;
};

// Shows a new overlay (the spinner or the ring, with the text when given) over
// the whole host, above everything shown so far, drawn in the current style.
// Without a host the handle is empty.
[[nodiscard]] ProgressOverlayHandle showProgressOverlay(OverlayHost* host, const QString& text = {},
                                                        double progress = -1);
// Whether any progress overlay is shown on the host.
bool isProgressOverlayShown(const OverlayHost* host);

}  // namespace app

#pragma once
// The server-locations page: title bar with the grouping buttons, the search
// field, the fastest-mode card and the list of sections. The list is one
// model with a painted row delegate, so only the rows in view are drawn. The
// state is VpnLocationsViewModel's; the page draws it and hands it the taps.
#include <QAbstractListModel>
#include <QColor>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "app/pages/vpn_locations_view_model.h"
#include "app/ui/press_recognizer.h"
#include "kit/src/utils/signal.h"

class QFrame;
class QLabel;
class QLineEdit;
class QListView;
class QVBoxLayout;

namespace app {

class IconButton;
class ToggleSwitch;
class VpnLocationsPage;

namespace internal {

// One line of the list: a section's header, a sub-section's title, a node, or
// the gap after a section.
struct LocationRow {
  enum class Kind { sectionHeader, subSectionTitle, node, gap };
  Kind kind = Kind::gap;
  const VpnSection* section = nullptr;
  const VpnSubSection* subSection = nullptr;
  const VpnNode* node = nullptr;
  bool dividerBelow = false;  // another node follows in the same list
};

class LocationsListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { KindRole = Qt::UserRole + 1, CodeRole };

  explicit LocationsListModel(QObject* parent = nullptr);

  void setSections(VpnSections sections);
  const VpnSections& sections() const { return sections_; }
  const LocationRow& row(int index) const { return rows_.at(static_cast<std::size_t>(index)); }
  // The first node row of that code, or -1.
  int rowOfNode(const std::string& code) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  VpnSections sections_;
  std::vector<LocationRow> rows_;
};

class LocationRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  LocationRowDelegate(VpnLocationsPage* page, QObject* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // Where a node row's administrator line stands, in the row's rectangle.
  QRect subtitleRect(const QRect& rowRect, const VpnNode& node) const;
  int paintCount() const { return paints_; }

 private:
  void paintHeader(QPainter& p, const QRect& r, const VpnSection& section) const;
  void paintNode(QPainter& p, const QRect& r, const LocationRow& row) const;

  VpnLocationsPage* page_;
  mutable int paints_ = 0;
};

}  // namespace internal

class VpnLocationsPage : public QWidget {
  Q_OBJECT
 public:
  // Drawn in `accent` where the page highlights.
  explicit VpnLocationsPage(QColor accent, QWidget* parent = nullptr);
  ~VpnLocationsPage() override;

  VpnLocationsViewModel& viewModel() { return *viewModel_; }
  const QColor& accent() const { return accent_; }
  QListView* list() const { return list_; }
  internal::LocationsListModel* listModel() const { return model_; }
  internal::LocationRowDelegate* rowDelegate() const { return delegate_; }

  // What a row shows, as the delegate decides it (tests and pictures).
  bool isRowSelected(const VpnNode& node) const;
  bool isRowFavorite(const VpnNode& node) const;
  bool adminDevice() const;
  // The server row the keyboard is on, ringed while the list has the focus.
  bool isKeyboardCurrent(const QModelIndex& index) const;

 private:
  static constexpr int kRowPart = 0;
  static constexpr int kAdminLinePart = 1;

  void buildTitleBar(QVBoxLayout* column);
  void buildSearchField(QVBoxLayout* column);
  void buildFastestCard(QVBoxLayout* column);
  void buildList(QVBoxLayout* column);
  void drawList();
  void drawRows();
  void close();

  std::optional<PressTarget> rowAt(QPoint pos) const;
  void onRowTapped(const PressTarget& target);
  void onRowHeld(const PressTarget& target);

  // The keyboard on the list: the arrows step between servers, Enter or Space chooses.
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool onListKey(const QKeyEvent* key);
  bool isServerRow(int row) const;
  // Makes the next server row from `from` in direction `step` current; false at the end.
  bool stepCurrent(int from, int step);

  const QColor accent_;
  std::unique_ptr<VpnLocationsViewModel> viewModel_;
  kit::Effect closeWatcher_;
  kit::EffectScope effects_;

  IconButton* flatButton_ = nullptr;
  IconButton* groupedButton_ = nullptr;
  QLineEdit* search_ = nullptr;
  IconButton* clear_ = nullptr;
  QFrame* card_ = nullptr;
  ToggleSwitch* switch_ = nullptr;
  QListView* list_ = nullptr;
  internal::LocationsListModel* model_ = nullptr;
  internal::LocationRowDelegate* delegate_ = nullptr;

  // Favourites and the administrator flag are read once per built list.
  mutable std::optional<QStringList> favourites_;
  mutable std::optional<bool> admin_;
  PressRecognizer* presses_ = nullptr;  // on the list's viewport
};

}  // namespace app

/*
 * A server-locations page: a title bar with close, flat-list and grouped-by-region buttons, a
 * search field, a fastest-mode card and a list view. LocationsListModel flattens the view model's
 * sections into header, sub-section title, server and gap rows that LocationRowDelegate paints,
 * asking the page about selection, favourites and the administrator flag. Two effects redraw from
 * signals: drawList rebuilds the model when the filtered sections, grouping or query change, and
 * drawRows refreshes the card and repaints rows when fastest mode or the current node change. Taps
 * choose a server or copy the administrator line, long presses star it, and the arrow keys move
 * over server rows only.
 */
#include "app/pages/vpn_locations_page.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <chrono>
#include <cstdlib>
#include <string>

#include "app/pages/signal_bars.h"
#include "app/src/localization.h"
#include "app/src/user.h"
#include "app/src/node_name_localizer.h"
#include "app/ui/focus_mark.h"
#include "app/ui/icon_button.h"
#include "app/ui/icons.h"
#include "app/ui/key_press.h"
#include "app/ui/page_stack.h"
#include "app/ui/press_recognizer.h"
#include "app/ui/theme.h"
#include "app/ui/toast_util.h"
#include "app/ui/toggle_switch.h"
#include "app/ui/windows_scaler.h"
#include "kit/src/tolvo_api.h"

namespace app {

using S = WindowsScaler;

namespace {

// Sizes in units.
constexpr double kPadding = 16;
// Row heights in units for sizeHint; the favourite header is taller because its subtitle sits
// under the title instead of beside it.
constexpr double kHeaderHeight = 44;
constexpr double kFavoriteHeaderHeight = 58;
constexpr double kSubSectionHeight = 34;
constexpr double kNodeHeight = 56;
// Administrator devices get a taller server row to fit the second line with the address and code.
constexpr double kAdminNodeHeight = 66;
constexpr double kGapHeight = 16;
constexpr double kFlagWidth = 24;
constexpr double kFlagHeight = 18;
constexpr double kTrailingIcon = 18;
constexpr double kSpacing = 8;

// The same text is drawn, measured by subtitleRect for the hit area, and copied to the clipboard,
// so the tap target matches what is shown.
QString adminLine(const VpnNode& node) {
  return QString::fromStdString(node.ip()) + QStringLiteral("  ") + QString::fromStdString(node.code());
}

// The title bar's buttons: a 22-unit icon in a 40-unit box.
IconButton* titleBarButton(const QString& objectName, const QString& icon, const QColor& colour, QWidget* parent) {
  auto* b = new IconButton(icon, colour, 22, {}, parent);
  b->setObjectName(objectName);
  b->setBoxUnits(40);
  return b;
}

}  // namespace

namespace internal {

// ---- The model

LocationsListModel::LocationsListModel(QObject* parent) : QAbstractListModel(parent) {}

// Rows keep pointers into the sections stored here, so each rebuild invalidates the rows handed
// out before. Example: one section with sub-sections of two and one servers gives header, title,
// server, server, title, server, gap: seven rows.
void LocationsListModel::setSections(VpnSections sections) {
  beginResetModel();
  sections_ = std::move(sections);
  rows_.clear();
  const auto addNodes = [this](const std::vector<VpnNode>& nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      LocationRow row;
      row.kind = LocationRow::Kind::node;
      row.node = &nodes[i];
      // Only the last server of each group lacks a divider, so no line is drawn above the gap or
      // the next sub-section title.
      row.dividerBelow = i + 1 < nodes.size();
      rows_.push_back(row);
    }
  };
  // An empty optional leaves the model with zero rows.
  if (sections_) {
    for (const VpnSection& section : *sections_) {
      rows_.push_back({LocationRow::Kind::sectionHeader, &section, nullptr, nullptr, false});
      // When a section has sub-sections, its own node list is not read.
      if (section.subSections()) {
        for (const VpnSubSection& sub : *section.subSections()) {
          rows_.push_back({LocationRow::Kind::subSectionTitle, &section, &sub, nullptr, false});
          addNodes(sub.nodes());
        }
      } else if (section.nodes()) {
        addNodes(*section.nodes());
      }
      rows_.push_back({LocationRow::Kind::gap, &section, nullptr, nullptr, false});
    }
  }
  endResetModel();
}

// Returns the first row with the code, or -1; the same server can appear in more than one section.
int LocationsListModel::rowOfNode(const std::string& code) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].node && rows_[i].node->code() == code) return static_cast<int>(i);
  }
  return -1;
}

int LocationsListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: only the invisible root has children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant LocationsListModel::data(const QModelIndex& index, int role) const {
  // Indexes past the end give an empty variant instead of reading outside rows_.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const LocationRow& r = row(index.row());
  switch (role) {
    case KindRole:
      return static_cast<int>(r.kind);
    case CodeRole:
      return r.node ? QString::fromStdString(r.node->code()) : QString();
    case Qt::DisplayRole:
      switch (r.kind) {
        case LocationRow::Kind::sectionHeader:
          return r.section->title();
        case LocationRow::Kind::subSectionTitle:
          return r.subSection->title();
        case LocationRow::Kind::node:
          return NodeNameLocalizer::instance().localizedName(*r.node);
        case LocationRow::Kind::gap:
          return QString();
      }
      break;
    default:
      break;
  }
  return {};
}

// ---- The row delegate

LocationRowDelegate::LocationRowDelegate(VpnLocationsPage* page, QObject* parent)
    : QStyledItemDelegate(parent), page_(page) {}

// The height depends on the row kind and, for server rows, on the administrator flag; the width
// falls back to 400 units while the view has not laid the row out yet.
QSize LocationRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = static_cast<const LocationsListModel*>(index.model());
  const LocationRow& row = model->row(index.row());
  double height = kGapHeight;
  switch (row.kind) {
    case LocationRow::Kind::sectionHeader:
      height = row.section->type() == SectionType::favorite ? kFavoriteHeaderHeight : kHeaderHeight;
      break;
    case LocationRow::Kind::subSectionTitle:
      height = kSubSectionHeight;
      break;
    case LocationRow::Kind::node:
      height = page_->adminDevice() ? kAdminNodeHeight : kNodeHeight;
      break;
    case LocationRow::Kind::gap:
      break;
  }
  return {option.rect.width() > 0 ? option.rect.width() : S::px(400), S::px(height)};
}

void LocationRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = static_cast<const LocationsListModel*>(index.model());
  const LocationRow& row = model->row(index.row());
  ++paints_;
  QPainter& p = *painter;
  // Saving and restoring keeps each row's fonts, pens and clips from leaking into the next row
  // painted.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRect r = option.rect;
  switch (row.kind) {
    case LocationRow::Kind::sectionHeader:
      paintHeader(p, r, *row.section);
      break;
    case LocationRow::Kind::subSectionTitle: {
      p.setFont(S::font(13, QFont::DemiBold));
      p.setPen(theme::kSecondaryText);
      const QRect text = r.adjusted(S::px(kPadding), 0, -S::px(kPadding), 0);
      p.drawText(text, Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
                 p.fontMetrics().elidedText(row.subSection->title(), Qt::ElideRight, text.width()));
      break;
    }
    case LocationRow::Kind::node:
      paintNode(p, r, row);
      // The focus mark is drawn only when the list holds the keyboard focus and this server row is
      // its current index.
      if (page_->isKeyboardCurrent(index)) {
        drawFocusMark(p, QRectF(r).adjusted(S::pxF(4), 1, -S::pxF(4), -1), S::pxF(8));
      }
      break;
    case LocationRow::Kind::gap:
      break;
  }
  p.restore();
}

// The favourite header puts its title 10 units from the top with the subtitle under it; other
// headers centre the title vertically and place the subtitle beside it in whatever width remains.
void LocationRowDelegate::paintHeader(QPainter& p, const QRect& r, const VpnSection& section) const {
  const bool favourite = section.type() == SectionType::favorite;
  const int icon = S::px(20);
  const int left = r.left() + S::px(kPadding);
  const QFont titleFont = S::font(16, QFont::Bold);
  const QFont subtitleFont = S::font(12);
  const QFontMetrics titleMetrics(titleFont);
  const QFontMetrics subtitleMetrics(subtitleFont);
  const int titleTop = favourite ? r.top() + S::px(10) : r.top() + (r.height() - titleMetrics.height()) / 2;
  // The title line starts after the 20-unit icon and spacing and ends at the right padding.
  const QRect titleLine(left + icon + S::px(kSpacing), titleTop, r.right() - S::px(kPadding) - left - icon,
                        titleMetrics.height());
  p.drawPixmap(left, titleLine.center().y() - icon / 2,
               iconPixmap(favourite ? QStringLiteral("star-fill") : QStringLiteral("globe"),
                          favourite ? theme::kFavoriteAmber : page_->accent(), icon, p.device()->devicePixelRatioF()));
  p.setFont(titleFont);
  p.setPen(theme::kText);
  const QString title = titleMetrics.elidedText(section.title(), Qt::ElideRight, titleLine.width());
  p.drawText(titleLine, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
  p.setFont(subtitleFont);
  p.setPen(theme::kSecondaryText);
  if (favourite) {
    // Under the title.
    const QRect line(titleLine.left(), titleLine.bottom() + S::px(2), titleLine.width(), subtitleMetrics.height());
    p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               subtitleMetrics.elidedText(section.subtitle(), Qt::ElideRight, line.width()));
  } else {
    // Beside the title.
    const int x = titleLine.left() + titleMetrics.horizontalAdvance(title) + S::px(kSpacing);
    const QRect line(x, titleLine.top(), std::max(0, titleLine.right() - x), titleLine.height());
    p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               subtitleMetrics.elidedText(section.subtitle(), Qt::ElideRight, line.width()));
  }
}

QRect LocationRowDelegate::subtitleRect(const QRect& rowRect, const VpnNode& node) const {
  const QFontMetrics titleMetrics(S::font(15, QFont::Medium));
  const QFontMetrics subtitleMetrics(S::font(12));
  const int left = rowRect.left() + S::px(kPadding + kFlagWidth + 12);
  const int lines = titleMetrics.height() + S::px(2) + subtitleMetrics.height();
  const int top = rowRect.top() + (rowRect.height() - lines) / 2 + titleMetrics.height() + S::px(2);
  return {left, top, subtitleMetrics.horizontalAdvance(adminLine(node)), subtitleMetrics.height()};
}

// The flag takes the left edge, then the trailing items are laid from the right edge inwards, each
// lowering `right`, and the title gets the width between them.
void LocationRowDelegate::paintNode(QPainter& p, const QRect& r, const LocationRow& row) const {
  const VpnNode& node = *row.node;
  const bool admin = page_->adminDevice();
  const bool selected = page_->isRowSelected(node);
  const qreal dpr = p.device()->devicePixelRatioF();
  const int pad = S::px(kPadding);

  // Leading: the flag in its box with slightly rounded corners.
  const QSize flagSize = S::px(QSizeF(kFlagWidth, kFlagHeight));
  // The flag is centred vertically at the left padding.
  const QRect flag(QPoint(r.left() + pad, r.center().y() - flagSize.height() / 2), flagSize);
  {
    QPainterPath clip;
    clip.addRoundedRect(QRectF(flag), S::pxF(3), S::pxF(3));
    p.save();
    p.setClipPath(clip);
    p.drawPixmap(flag, flagPixmap(QString::fromStdString(node.countrycode()).toUpper(), flagSize, dpr));
    p.restore();
    // A hairline keeps white flags apart from the white page.
    p.setPen(QPen(theme::kBorderGrey, 1));
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset keeps the 1-pixel outline inside the flag's box.
    p.drawRoundedRect(QRectF(flag).adjusted(0.5, 0.5, -0.5, -0.5), S::pxF(3), S::pxF(3));
  }

  // Trailing, right to left: star, speed label, check mark.
  int right = r.right() - pad;
  const int trailing = S::px(kTrailingIcon);
  if (page_->isRowFavorite(node)) {
    p.drawPixmap(right - trailing, r.center().y() - trailing / 2,
                 iconPixmap(QStringLiteral("star-fill"), theme::kFavoriteAmber, trailing, dpr));
    // Each trailing item gives up its width plus the spacing before the next one is placed.
    right -= trailing + S::px(kSpacing);
  }
  const SpeedLabel label = speedLabelFor(node.speedtestresult(), admin);
  const QFont smallFont = S::font(12);
  const QFontMetrics smallMetrics(smallFont);
  // A dash stands in for the speed when the label says so; otherwise the signal bars are drawn,
  // with the latency text to their right when there is any.
  if (label.kind == SpeedLabel::Kind::dash) {
    const QString dash = QStringLiteral("—");
    const int w = smallMetrics.horizontalAdvance(dash);
    p.setFont(S::font(14));
    p.setPen(theme::kInactiveGrey);
    p.drawText(QRect(right - w - S::px(4), r.top(), w + S::px(4), r.height()), Qt::AlignRight | Qt::AlignVCenter, dash);
    right -= w + S::px(4) + S::px(kSpacing);
  } else {
    if (!label.latencyText.isEmpty()) {
      const int w = smallMetrics.horizontalAdvance(label.latencyText);
      p.setFont(smallFont);
      p.setPen(theme::kInactiveGrey);
      p.drawText(QRect(right - w, r.top(), w, r.height()), Qt::AlignRight | Qt::AlignVCenter, label.latencyText);
      // Four units separate the latency text from the bars.
      right -= w + S::px(4);
    }
    const QSizeF bars(S::pxF(SignalBars::kWidth), S::pxF(SignalBars::kHeight));
    SignalBars::paint(p, QRectF(QPointF(right - bars.width(), r.center().y() - bars.height() / 2), bars), label.level,
                      label.colour);
    right -= static_cast<int>(bars.width()) + S::px(kSpacing);
  }
  // The check mark marks the chosen server; isRowSelected answers false in fastest mode.
  if (selected) {
    const int check = S::px(20);
    p.drawPixmap(right - check, r.center().y() - check / 2, iconPixmap(QStringLiteral("check-lg"), page_->accent(), check, dpr));
    right -= check + S::px(kSpacing);
  }

  // Title, and under it the administrator line.
  const int left = flag.right() + 1 + S::px(12);
  const QFont titleFont = S::font(15, QFont::Medium);
  const QFontMetrics titleMetrics(titleFont);
  // Clamped so that trailing items filling the row leave a zero width instead of a negative one.
  const int width = std::max(0, right - left);
  const QString name = NodeNameLocalizer::instance().localizedName(node);
  p.setFont(titleFont);
  // The chosen server's name is drawn in the accent colour.
  p.setPen(selected ? page_->accent() : theme::kText);
  // With the administrator line, the title sits directly above subtitleRect's rectangle; without
  // it, the title is centred in the whole row.
  if (admin) {
    const QRect sub = subtitleRect(r, node);
    const QRect title(left, sub.top() - S::px(2) - titleMetrics.height(), width, titleMetrics.height());
    p.drawText(title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               titleMetrics.elidedText(name, Qt::ElideRight, width));
    p.setFont(smallFont);
    p.setPen(theme::kInactiveGrey);
    p.drawText(QRect(left, sub.top(), width, sub.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               smallMetrics.elidedText(adminLine(node), Qt::ElideRight, width));
  } else {
    p.drawText(QRect(left, r.top(), width, r.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               titleMetrics.elidedText(name, Qt::ElideRight, width));
  }

  // The divider runs from the text's left edge to the right padding, on the row's last pixel line.
  if (row.dividerBelow) {
    p.setPen(QPen(theme::kBorderGrey, 1));
    p.drawLine(QPointF(left, r.bottom() + 0.5), QPointF(r.right() - pad, r.bottom() + 0.5));
  }
}

}  // namespace internal

// ---- The page

VpnLocationsPage::VpnLocationsPage(QColor accent, QWidget* parent)
    : QWidget(parent), accent_(accent), viewModel_(std::make_unique<VpnLocationsViewModel>()) {
  // The effects installed below touch these widgets, so all of them are built first.
  auto* column = setUpPageColumn(this, QStringLiteral("vpnLocationsPage"));
  buildTitleBar(column);
  buildSearchField(column);
  buildFastestCard(column);
  buildList(column);

  // The probe's own cool-down decides whether this starts a run.
  kit::TolvoApi::instance().requestSpeedTest();

  QPointer<VpnLocationsPage> self(this);
  // The flag is set back to false before closing, so a later request to close fires the effect
  // again; the QPointer check skips the close once the page is gone.
  closeWatcher_ = kit::effect([this, self] {
    if (!viewModel_->shouldClose.get()) return;
    viewModel_->shouldClose.set(false);
    if (self) close();
  });
  // drawList and drawRows are separate effects so that a change of fastest mode or current node
  // repaints rows without rebuilding the model.
  effects_.add(kit::effect([this] { drawList(); }));
  effects_.add(kit::effect([this] { drawRows(); }));
}

// Pending presses are cancelled and the effects disposed before the view model, so no handler or
// effect runs against a disposed view model.
VpnLocationsPage::~VpnLocationsPage() {
  presses_->cancel();
  effects_.dispose();
  closeWatcher_.dispose();
  viewModel_->dispose();
}

// Closing pops the page only when it is still on a page stack; otherwise it does nothing.
void VpnLocationsPage::close() {
  PageStack* stack = PageStack::of(this);
  if (stack && stack->indexOf(this) >= 0) stack->popPage(this);
}

void VpnLocationsPage::buildTitleBar(QVBoxLayout* column) {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("locationsTitleBar"));
  bar->setFixedHeight(S::px(56));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(S::px(8), 0, S::px(8), 0);
  row->setSpacing(S::px(4));
  auto* closeButton =
      titleBarButton(QStringLiteral("vpnLocationsPageClose"), QStringLiteral("x-lg"), theme::kText, bar);
  connect(closeButton, &QAbstractButton::clicked, this, [this] { close(); });
  // Esc closes the page the same way.
  PageStack::setCloseHandler(this, [this] { close(); });
  row->addWidget(closeButton);
  auto* title = new QLabel(Localization::tr(QStringLiteral("vpn_locationsTitle")), bar);
  title->setObjectName(QStringLiteral("locationsTitle"));
  title->setFont(S::font(18, QFont::Bold));
  title->setStyleSheet(QStringLiteral("color:%1;").arg(theme::kText.name()));
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(title, 1);
  flatButton_ =
      titleBarButton(QStringLiteral("sortByPingButton"), QStringLiteral("bar-chart"), theme::kInactiveGrey, bar);
  // The buttons only write the grouping setting; drawList reads it and recolours the pair, the
  // active one in the accent colour.
  connect(flatButton_, &QAbstractButton::clicked, this, [] { User::instance().setGroupByRegions(false); });
  row->addWidget(flatButton_);
  groupedButton_ =
      titleBarButton(QStringLiteral("groupByRegionButton"), QStringLiteral("globe"), theme::kInactiveGrey, bar);
  connect(groupedButton_, &QAbstractButton::clicked, this, [] { User::instance().setGroupByRegions(true); });
  row->addWidget(groupedButton_);
  column->addWidget(bar);
}

void VpnLocationsPage::buildSearchField(QVBoxLayout* column) {
  auto* box = new QFrame(this);
  box->setObjectName(QStringLiteral("locationsSearchBox"));
  box->setAttribute(Qt::WA_StyledBackground);
  box->setStyleSheet(QStringLiteral("#locationsSearchBox{background:%1;border:1px solid %2;border-radius:%3px;}")
                         .arg(theme::kControlBackground.name(), theme::kBorderGrey.name())
                         .arg(S::px(12)));
  box->setFixedHeight(S::px(44));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(S::px(12), 0, S::px(4), 0);
  row->setSpacing(S::px(8));
  auto* icon = new QLabel(box);
  icon->setObjectName(QStringLiteral("locationsSearchIcon"));
  icon->setPixmap(iconPixmap(QStringLiteral("search"), theme::kSecondaryText, S::px(18), devicePixelRatioF()));
  row->addWidget(icon);
  search_ = new QLineEdit(box);
  search_->setObjectName(QStringLiteral("locationsSearchField"));
  search_->setPlaceholderText(Localization::tr(QStringLiteral("vpn_searchHint")));
  search_->setFrame(false);
  search_->setFont(S::font(15));
  search_->setStyleSheet(QStringLiteral("QLineEdit{background:transparent;color:%1;}").arg(theme::kText.name()));
  // Every edit feeds the query; drawList writes the text back only when it differs, so the two do
  // not loop.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { viewModel_->searchQuery.set(text); });
  row->addWidget(search_, 1);
  clear_ = new IconButton(QStringLiteral("x-circle-fill"), theme::kInactiveGrey, 18, {}, box);
  clear_->setObjectName(QStringLiteral("locationsSearchClear"));
  clear_->setBoxUnits(36);
  clear_->hide();
  // The clear button resets both the field and the query; drawList hides it again once the query
  // is empty.
  connect(clear_, &QAbstractButton::clicked, this, [this] {
    search_->clear();
    viewModel_->searchQuery.set(QString());
  });
  row->addWidget(clear_);
  auto* margins = new QHBoxLayout;
  margins->setContentsMargins(S::px(16), S::px(4), S::px(16), S::px(8));
  margins->addWidget(box);
  column->addLayout(margins);
}

void VpnLocationsPage::buildFastestCard(QVBoxLayout* column) {
  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("fastestModeCard"));
  card_->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(card_);
  row->setContentsMargins(S::px(12), S::px(10), S::px(12), S::px(10));
  row->setSpacing(S::px(12));
  auto* bolt = new QLabel(card_);
  bolt->setObjectName(QStringLiteral("fastestModeIcon"));
  bolt->setPixmap(iconPixmap(QStringLiteral("lightning-charge-fill"), accent_, S::px(22), devicePixelRatioF()));
  row->addWidget(bolt);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(S::px(2));
  auto* title = new QLabel(Localization::tr(QStringLiteral("vpn_fastestMode")), card_);
  title->setObjectName(QStringLiteral("fastestModeTitle"));
  title->setFont(S::font(15, QFont::Bold));
  title->setStyleSheet(QStringLiteral("color:%1;background:transparent;border:none;").arg(theme::kText.name()));
  lines->addWidget(title);
  auto* description = new QLabel(Localization::tr(QStringLiteral("vpn_fastestModeDesc")), card_);
  description->setObjectName(QStringLiteral("fastestModeDescription"));
  description->setFont(S::font(12));
  description->setWordWrap(true);
  description->setStyleSheet(
      QStringLiteral("color:%1;background:transparent;border:none;").arg(theme::kSecondaryText.name()));
  lines->addWidget(description);
  row->addLayout(lines, 1);
  switch_ = new ToggleSwitch(accent_, card_);
  switch_->setObjectName(QStringLiteral("fastestModeSwitch"));
  // clicked fires only on user action, so drawRows' setChecked from the signal does not write the
  // setting back.
  connect(switch_, &QAbstractButton::clicked, this, [](bool on) { User::instance().setFastestMode(on); });
  row->addWidget(switch_);
  auto* margins = new QHBoxLayout;
  margins->setContentsMargins(S::px(16), 0, S::px(16), S::px(8));
  margins->addWidget(card_);
  column->addLayout(margins);
}

void VpnLocationsPage::buildList(QVBoxLayout* column) {
  list_ = new QListView(this);
  list_->setObjectName(QStringLiteral("locationsList"));
  list_->setFrameShape(QFrame::NoFrame);
  // View selection is off; the chosen server is shown by the delegate's check mark and accent
  // title instead.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Tab reaches the list (a click leaves the focus where it is).
  list_->setFocusPolicy(Qt::TabFocus);
  // The filter handles focus changes and the arrow and press keys before the view does.
  list_->installEventFilter(this);
  list_->setMouseTracking(false);
  list_->setAutoFillBackground(true);
  list_->viewport()->setAutoFillBackground(true);
  list_->setPalette(palette());
  list_->viewport()->setPalette(palette());
  model_ = new internal::LocationsListModel(list_);
  // The delegate holds the page to ask about selection, favourites, the administrator flag and the
  // keyboard's current row.
  delegate_ = new internal::LocationRowDelegate(this, list_);
  list_->setItemDelegate(delegate_);
  list_->setModel(model_);
  // A tap chooses, a long press or a right click stars.
  PressHandlers handlers;
  // rowAt answers nothing for headers, titles and gaps, so presses there do nothing.
  handlers.hit = [this](QPoint pos) { return rowAt(pos); };
  handlers.tapped = [this](const PressTarget& target, QPoint) { onRowTapped(target); };
  handlers.longPressed = [this](const PressTarget& target, QPoint) { onRowHeld(target); };
  presses_ = new PressRecognizer(list_->viewport(), std::move(handlers));
  column->addWidget(list_, 1);
}

void VpnLocationsPage::drawList() {
  const VpnSections shown = viewModel_->filteredSections.get();
  const bool grouped = User::instance().groupByRegionsSignal.get();
  const QString query = viewModel_->searchQuery.get();
  flatButton_->setIconName(QStringLiteral("bar-chart"), grouped ? theme::kInactiveGrey : accent_);
  groupedButton_->setIconName(QStringLiteral("globe"), grouped ? accent_ : theme::kInactiveGrey);
  clear_->setVisible(!query.isEmpty());
  if (search_->text() != query) search_->setText(query);
  // Read again for the rows of this list, when they are first drawn.
  favourites_.reset();
  admin_.reset();
  // A press on a row of the old list is on no row of this one.
  presses_->cancel();
  // The keyboard stays on its server when the list is drawn again (ping
  // results, a new favourite), on the copy nearest where it was.
  const int was = list_->currentIndex().row();
  // The current server's code is remembered before the rebuild invalidates the old rows.
  const std::string code = isServerRow(was) ? model_->row(was).node->code() : std::string();
  model_->setSections(shown);
  // The keyboard position is restored only while the list has focus.
  if (!list_->hasFocus()) return;
  int kept = -1;
  // The copy nearest the old row wins, and ties keep the earlier. Example: was 5, copies at 2 and
  // 9: distances 3 and 4, so row 2 is kept.
  for (int row = 0; row < model_->rowCount() && !code.empty(); ++row) {
    if (isServerRow(row) && model_->row(row).node->code() == code && (kept < 0 || std::abs(row - was) < std::abs(kept - was)))
      kept = row;
  }
  // Starting one row above kept lands exactly on it; with no copy found, the first server row
  // becomes current.
  stepCurrent(kept >= 0 ? kept - 1 : -1, 1);
}

void VpnLocationsPage::drawRows() {
  User& user = User::instance();
  const bool fastest = user.fastestModeSignal.get();
  // Read only so this effect reruns when the current node changes; the delegate reads it with
  // peek, which does not subscribe.
  user.currentNodeWithReason.get();
  switch_->setChecked(fastest);
  card_->setProperty("active", fastest);
  // The active card gets the accent colour at alpha 26 behind an accent border; the inactive one
  // uses the control background with a grey border.
  card_->setStyleSheet(
      fastest ? QStringLiteral("#fastestModeCard{background:%1;border:1px solid %2;border-radius:%3px;}")
                    .arg(QColor(accent_.red(), accent_.green(), accent_.blue(), 26).name(QColor::HexArgb), accent_.name())
                    .arg(S::px(12))
              : QStringLiteral("#fastestModeCard{background:%1;border:1px solid %2;border-radius:%3px;}")
                    .arg(theme::kControlBackground.name(), theme::kBorderGrey.name())
                    .arg(S::px(12)));
  // Rows read their state while painting, so a repaint is all they need.
  list_->viewport()->update();
}

bool VpnLocationsPage::isRowSelected(const VpnNode& node) const {
  const User& user = User::instance();
  // In fastest mode no row counts as chosen.
  if (user.fastestModeSignal.peek()) return false;
  const NodeWithReasonValue current = user.currentNodeWithReason.peek();
  // Servers are matched by code, so every copy of the chosen server in the list is checked.
  return current && current->node && current->node->code() == node.code();
}

bool VpnLocationsPage::isRowFavorite(const VpnNode& node) const {
  // Read lazily once per list; a missing favourites list counts as empty.
  if (!favourites_) favourites_ = User::instance().favoriteNodeCodes().value_or(QStringList());
  return favourites_->contains(QString::fromStdString(node.code()));
}

bool VpnLocationsPage::adminDevice() const {
  if (!admin_) admin_ = User::instance().isAdminDevice();
  return *admin_;
}

// ---- Taps and long presses on the rows

std::optional<PressTarget> VpnLocationsPage::rowAt(QPoint pos) const {
  const QModelIndex index = list_->indexAt(pos);
  if (!index.isValid() || !model_->row(index.row()).node) return std::nullopt;
  const VpnNode& node = *model_->row(index.row()).node;
  // The administrator line is its own target only where the press falls inside its measured text.
  const bool onAdminLine =
      adminDevice() && delegate_->subtitleRect(list_->visualRect(index), node).contains(pos);
  return PressTarget{index.row(), onAdminLine ? kAdminLinePart : kRowPart, true};
}

void VpnLocationsPage::onRowTapped(const PressTarget& target) {
  // The key is checked against the current row count before it is used as an index.
  if (target.key < 0 || target.key >= model_->rowCount()) return;
  const internal::LocationRow& row = model_->row(static_cast<int>(target.key));
  if (!row.node) return;
  // A copy, because choosing a server can rebuild the list and free the row's node.
  const VpnNode node = *row.node;
  // A tap on the administrator line copies it and shows it for one second, without choosing the
  // server.
  if (target.part == kAdminLinePart) {
    const QString text = adminLine(node);
    QGuiApplication::clipboard()->setText(text);
    ToastUtil::show(text, MessageBar{}.background, std::chrono::seconds(1));
    return;
  }
  viewModel_->handleNodeSelection(node);
}

bool VpnLocationsPage::isServerRow(int row) const {
  return row >= 0 && row < model_->rowCount() && model_->row(row).node;
}

bool VpnLocationsPage::isKeyboardCurrent(const QModelIndex& index) const {
  return list_->hasFocus() && index == list_->currentIndex() && isServerRow(index.row());
}

// Walks from the row after `from` in the direction of `step`, skipping non-server rows; returns
// false and leaves the current index unchanged when none is found.
bool VpnLocationsPage::stepCurrent(int from, int step) {
  for (int row = from + step; row >= 0 && row < model_->rowCount(); row += step) {
    if (!isServerRow(row)) continue;
    const QModelIndex index = model_->index(row);
    list_->setCurrentIndex(index);
    list_->scrollTo(index);
    list_->viewport()->update();
    return true;
  }
  return false;
}

bool VpnLocationsPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_) {
    switch (event->type()) {
      case QEvent::FocusIn:
        // On focus, the current index moves to the first server row if it is not on one already;
        // the repaint draws the focus mark.
        if (!isServerRow(list_->currentIndex().row())) stepCurrent(-1, 1);
        list_->viewport()->update();
        break;
      case QEvent::FocusOut:
        // Repaints so the focus mark disappears with the focus.
        list_->viewport()->update();
        break;
      case QEvent::KeyPress:
        if (onListKey(static_cast<QKeyEvent*>(event))) return true;
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

bool VpnLocationsPage::onListKey(const QKeyEvent* key) {
  const int current = list_->currentIndex().row();
  // Only unmodified arrows move the current row; the keypad modifier alone still counts as
  // unmodified.
  if (!(key->modifiers() & ~Qt::KeypadModifier)) {
    // At either end the focus stays on the list.
    if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) {
      stepCurrent(current, key->key() == Qt::Key_Down ? 1 : -1);
      return true;
    }
  }
  // Keys that are not press keys go on to the view. Press keys are always consumed, but only the
  // first press acts, so holding the key does not choose again.
  if (pressKeyOf(key) == PressKey::none) return false;
  // At the press, Space too: the choice closes the page.
  if (!key->isAutoRepeat() && isServerRow(current)) onRowTapped(PressTarget{current, kRowPart, true});
  return true;
}

// A long press or right click toggles the server's favourite star; rows outside the list or
// without a server are ignored.
void VpnLocationsPage::onRowHeld(const PressTarget& target) {
  if (target.key < 0 || target.key >= model_->rowCount()) return;
  const internal::LocationRow& row = model_->row(static_cast<int>(target.key));
  if (!row.node) return;
  const VpnNode node = *row.node;  // the list is rebuilt by the toggle
  viewModel_->toggleFavorite(node);
}

}  // namespace app

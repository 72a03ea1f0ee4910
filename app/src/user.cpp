/*
 * Keeps the user's settings and chosen VPN node: each setting lives in a kit signal for its
 * watchers and in the global storage under its key, and the chosen node is also written to a file
 * in the support folder. The constructor loads stored values into the signals, sets up two effects
 * and starts a deferred restore of the saved node. initialize() builds a User, requires a secure
 * ID, settles the first install date and only then publishes the User as the instance. The effect
 * on the node list drops favourites that no longer exist, keeps the current node in step with the
 * server's copy, or falls back to fastest mode.
 */
#include "app/src/user.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSaveFile>
#include <algorithm>
#include <coroutine>
#include <stdexcept>
#include <string>

#include "app/services/platform_utils.h"
#include "app/src/localization.h"
#include "engine/platform.h"
#include "kit/src/tolvo_api.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/log.h"
#include "kit/src/utils/storage.h"
#include "kit/src/wire.h"

namespace app {

const QString User::kSmartCnVpnModeKey = QStringLiteral("802F390C-B535-4647-9C6B-2D6F95C6756C");
const QString User::kSmartRoutingChangedKey = QStringLiteral("9F723E1D-AC56-47B3-9D54-E81F02C7A5B8");
const QString User::kGroupByRegionsKey = QStringLiteral("group_by_regions");
const QString User::kFastestModeKey = QStringLiteral("A3B7D4E2-F891-4C06-B5E3-7D2F91A8C064");
const QString User::kClusterEnabledKey = QStringLiteral("B4C8E1A7-3F95-4D2B-A6E0-9C1D5F8B7A23");
const QString User::kCompatibilityModeKey = QStringLiteral("C5D9F2B3-4A67-4E18-B3C1-8E2F6A7D9B04");
const QString User::kFavoriteNodesKey = QStringLiteral("5CA22C8B-004D-46F5-9DD7-0FA3F19E1875");
const QString User::kAdminDeviceKey = QStringLiteral("H3C5E7F9-4B6D-4A8E-C0E2-1F3A5B7D9E1C");
const QString User::kFirstInstallDateKey = QStringLiteral("E2A4B6C8-1D3F-4E5A-97B0-6C8D2F4A1E3B");
const QString User::kSatisfactionKey = QStringLiteral("satisfaction_status");
const QString User::kCurrentNodeFileName = QStringLiteral("currentNodeWithReason.bin");

namespace {

const QString kTag = QStringLiteral("USER");

// instance() throws until initialize() sets this pointer, and isInitialized() only tests it.
User* g_instance = nullptr;  // never destroyed once published

QString onOff(bool on) { return on ? QStringLiteral("启用") : QStringLiteral("禁用"); }
QString nodeLabel(const VpnNode& node) {
  return QString::fromStdString(node.name()) + QStringLiteral(" (") + QString::fromStdString(node.code()) +
         QLatin1Char(')');
}
QString errorText(std::exception_ptr error) { return kit::LogError(error).text(); }

// A stored value of another type counts as absent.
template <class T>
std::optional<T> readSetting(const kit::StorageContainer& storage, const QString& key) {
  // Only kit::StorageError is absorbed; any other exception from the read propagates.
  try {
    return storage.read<T>(key);
  } catch (const kit::StorageError&) {
    return std::nullopt;
  }
}

// An absent key or a value of another type gives nullopt, while an array holding no strings gives
// an empty list; for example, ["a",1,"b"] gives ["a","b"].
std::optional<QStringList> readCodes(const kit::StorageContainer& storage, const QString& key) {
  const auto array = readSetting<QJsonArray>(storage, key);
  if (!array) return std::nullopt;
  QStringList codes;
  for (const QJsonValue entry : *array) {
    if (entry.isString()) codes.append(entry.toString());
  }
  return codes;
}

// Resumes in a later step of the event loop. Holds nothing.
struct NextLoopStep {
  // Always suspends; the resume is queued on the application object, so it runs after the events
  // already waiting.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) const {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

// Each failure ends in nullopt: a missing file returns quietly, a read error is logged and the
// file is kept, and an empty or undecodable file is removed.
std::optional<VpnNode> loadNodeFile() {
  QString path;
  QByteArray bytes;
  try {
    path = User::currentNodeFilePath();
    if (!QFileInfo::exists(path)) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
    bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw std::runtime_error(file.errorString().toStdString());
  } catch (...) {
    kit::Logger::e(QStringLiteral("读取VPN节点文件时发生错误"), kTag, errorText(std::current_exception()));
    return std::nullopt;
  }
  if (bytes.isEmpty()) {
    kit::Logger::w(QStringLiteral("VPN节点文件为空: ") + path, kTag);
    QFile::remove(path);
    return std::nullopt;
  }
  try {
    return kit::decode<VpnNode>(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  } catch (...) {
    kit::Logger::e(QStringLiteral("从文件反序列化VPN节点时发生错误"), kTag, errorText(std::current_exception()));
  }
  // Reached only when decoding threw.
  QFile broken(path);
  if (broken.remove()) {
    kit::Logger::w(QStringLiteral("已删除损坏的VPN节点文件: ") + path, kTag);
  } else {
    kit::Logger::e(QStringLiteral("删除损坏的VPN节点文件失败"), kTag, broken.errorString());
  }
  return std::nullopt;
}

// The node carries its tunnel credential: the file is replaced in one step
// and only its owner may read it.
void saveNodeFile(const VpnNode& node) {
  // Throws std::runtime_error if any step fails. QSaveFile writes to a temporary file and moves it
  // into place only on commit(), so a failure leaves the previous file as it was.
  const QString path = User::currentNodeFilePath();
  QDir().mkpath(QFileInfo(path).absolutePath());
  const std::string bytes = kit::encode(node);
  QSaveFile file(path);
  const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
  if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(ownerOnly) ||
      file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
      !file.commit()) {
    throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
  }
  // Applies the owner-only mode to the committed path as well.
  QFile::setPermissions(path, ownerOnly);
}

// Reads the time from the kit clock, so whatever drives that clock also drives this value.
QDateTime localNow() { return QDateTime::fromMSecsSinceEpoch(kit::clock().nowMs()).toLocalTime(); }

}  // namespace

QString toString(NodeSelectionReason reason) {
  return reason == NodeSelectionReason::userSelection ? QStringLiteral("NodeSelectionReason.userSelection")
                                                      : QStringLiteral("NodeSelectionReason.automatic");
}

// Equal when the reasons match and either both lack a node or kit::equals holds for the two nodes.
bool NodeWithReason::operator==(const NodeWithReason& other) const {
  if (reason != other.reason || node.has_value() != other.node.has_value()) return false;
  return !node || kit::equals(*node, *other.node);
}

// Nodes with identical encodings hash alike; the reason is mixed in with XOR.
std::size_t hashValue(const NodeWithReason& value) {
  const std::size_t nodeHash = value.node ? std::hash<std::string>()(kit::encode(*value.node)) : 0;
  return nodeHash ^ std::hash<int>()(static_cast<int>(value.reason));
}

// Compares copies with speedtestresult cleared, so two nodes that differ only in that field count
// as equal.
bool nodeEqualsIgnoringPing(const std::optional<VpnNode>& a, const std::optional<VpnNode>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  VpnNode left = kit::deepCopy(*a);
  VpnNode right = kit::deepCopy(*b);
  left.clear_speedtestresult();
  right.clear_speedtestresult();
  return kit::equals(left, right);
}

// ---- Construction and publication

User::User() {
  try {
    // Holding a shared pointer keeps the storage alive for as long as this User exists.
    storage_ = kit::GlobalStorage::storage().shared_from_this();
  } catch (const kit::StorageError&) {
    throw std::runtime_error("GlobalStorage 未初始化，请先调用 GlobalStorage.init(storageDir)");
  }
  // A stored value wins; otherwise the config's value is used if a config is loaded; otherwise the
  // signal keeps its default.
  if (const auto stored = readSetting<bool>(*storage_, kSmartCnVpnModeKey)) {
    smartCnVpnModeSignal.set(*stored);
  } else if (const kit::ConfigValue config = kit::configSignal().peek()) {
    smartCnVpnModeSignal.set(config->smartcnvpnmode());
  }
  const std::pair<kit::Signal<bool>*, const QString*> flags[] = {{&groupByRegionsSignal, &kGroupByRegionsKey},
                                                                 {&fastestModeSignal, &kFastestModeKey},
                                                                 {&clusterEnabledSignal, &kClusterEnabledKey},
                                                                 {&compatibilityModeSignal, &kCompatibilityModeKey}};
  for (const auto& [signal, key] : flags) {
    // A flag absent from storage, or stored with another type, keeps its signal's default.
    if (const auto stored = readSetting<bool>(*storage_, *key)) signal->set(*stored);
  }
  favoriteNodesSignal.set(
      std::make_shared<const QStringList>(readCodes(*storage_, kFavoriteNodesKey).value_or(QStringList())));
  // The restore compares against this pointer to tell whether anything has set the node since
  // construction.
  initialNode_ = std::make_shared<const NodeWithReason>();
  currentNodeWithReason.set(initialNode_);

  // Both steps run after the signals are loaded, so the first runs of the effects see the stored
  // values. The restore gets alive_ as a weak pointer so it can tell whether this User still
  // exists.
  setupObservers();
  kit::detached(restoreSavedNode(this, alive_));
}

User::~User() { *alive_ = false; }

// The User is built before the ID is fetched. If no ID is obtained, the unique_ptr frees it and
// nothing is published, whereas a failure of the install date is only logged. Only the first eight
// characters of the ID reach the log.
QCoro::Task<void> User::initialize() {
  auto user = std::make_unique<User>();
  kit::Logger::i(QStringLiteral("开始获取 SecureID (windows)..."), kTag);
  std::optional<QString> id;
  try {
    id = co_await PlatformUtils::getSecureId();
  } catch (...) {
    kit::Logger::w(QStringLiteral("PlatformUtils.getSecureId 失败: ") + errorText(std::current_exception()), kTag);
  }
  if (!id || id->isEmpty()) {
    kit::Logger::w(QStringLiteral("无法获取 SecureID (windows)"), kTag);
    throw std::runtime_error(tr("deviceIdFailedContent").toStdString());
  }
  kit::Logger::i(QStringLiteral("从 PlatformUtils 获取到 SecureID: ") + id->left(8), kTag);
  user->secureId_ = id->toUpper();

  try {
    const QDateTime installed = co_await user->getFirstInstallDate();
    kit::Logger::i(
        QStringLiteral("最终确定的应用首次安装日期: ") + installed.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
        kTag);
  } catch (...) {
    kit::Logger::e(QStringLiteral("User.initialize 期间调用 getFirstInstallDate 发生顶层错误"), kTag,
                   errorText(std::current_exception()));
  }
  // Published last, so instance() never returns a User whose setup is still running.
  g_instance = user.release();
}

bool User::isInitialized() { return g_instance != nullptr; }

User& User::instance() {
  if (!g_instance) throw std::logic_error("User is not initialized");
  return *g_instance;
}

QString User::currentNodeFilePath() {
  return QDir(engine::supportDirectory()).filePath(QStringLiteral("TolvoVPN/") + kCurrentNodeFileName);
}

QCoro::Task<void> User::restoreSavedNode(User* user, std::weak_ptr<bool> alive) {
  // Read in the background: the identity request goes out first.
  co_await NextLoopStep{};
  // Stops without touching user if the User was destroyed while this was waiting.
  if (alive.expired()) co_return;
  std::optional<VpnNode> node;
  try {
    node = loadNodeFile();
  } catch (...) {
    kit::Logger::e(QStringLiteral("从文件恢复 VPN 节点时发生错误"), kTag, errorText(std::current_exception()));
    co_return;
  }
  if (!node) co_return;
  // A node the user picked meanwhile stays.
  if (user->currentNodeWithReason.peek() != user->initialNode_) co_return;
  const QString label = nodeLabel(*node);
  user->currentNodeWithReason.set(
      std::make_shared<const NodeWithReason>(NodeWithReason{std::move(*node), NodeSelectionReason::automatic}));
  kit::Logger::i(QStringLiteral("从缓存恢复节点: ") + label + QStringLiteral(", 模式: ") +
                     (user->fastestModeSignal.peek() ? QStringLiteral("fastest") : QStringLiteral("手动")),
                 kTag);
}

// ---- The two effects

void User::setupObservers() {
  // The handles are kept in observers_ alongside those of any other effects.
  observers_.add(kit::effect([this] { onConfig(); }));
  observers_.add(kit::effect([this] { onNodes(); }));
}

void User::onConfig() {
  const kit::ConfigValue config = kit::configSignal().get();
  // Once setSmartCnVpnMode has stored the manual flag, a new config no longer overrides the user's
  // choice.
  if (config && !hasManuallyChangedSmartRouting()) smartCnVpnModeSignal.set(config->smartcnvpnmode());
  kit::Logger::i(QStringLiteral("Config Signal Updated. SmartCNVPN Mode is now: ") +
                     (smartCnVpnModeSignal.get() ? QStringLiteral("true") : QStringLiteral("false")),
                 kTag);
}

// Gathers every node and code from all countries, prunes favourites against those codes, and then
// checks the current node against the list by code.
void User::onNodes() {
  const kit::NodesValue nodes = kit::nodesSignal().get();
  if (!nodes) return;
  const NodeWithReasonValue current = currentNodeWithReason.get();

  std::vector<const VpnNode*> all;
  QSet<QString> codes;
  for (const auto& country : nodes->nodesbycountry()) {
    for (const auto& node : country.value().nodes()) {
      all.push_back(&node);
      codes.insert(QString::fromStdString(node.code()));
    }
  }
  cleanupFavoriteNodes(codes);

  // The favourites were already pruned even when no node is current.
  if (!current || !current->node) return;
  const std::string& code = current->node->code();
  const auto found = std::find_if(all.begin(), all.end(), [&](const VpnNode* node) { return node->code() == code; });
  if (found == all.end()) {
    // In fastest mode a vanished node is left in place; in manual mode the code switches to
    // fastest mode and leaves the node itself unchanged.
    if (!fastestModeSignal.get()) {
      kit::Logger::i(QStringLiteral("手动模式下节点已从服务器列表消失，回退到 Fastest 模式"), kTag);
      setFastestMode(true);
    }
    return;
  }
  if (nodeEqualsIgnoringPing(**found, current->node)) return;
  kit::Logger::i(QStringLiteral("当前节点配置已更新（非 ping），同步数据..."), kTag);
  VpnNode updated = **found;
  // Takes the server's copy and keeps the original selection reason; the file is rewritten after
  // the signal.
  currentNodeWithReason.set(std::make_shared<const NodeWithReason>(NodeWithReason{updated, current->reason}));
  saveNodeFile(updated);
}

// ---- Settings

void User::setSmartCnVpnMode(bool on) {
  // The manual flag is stored before the value, and onConfig reads that flag.
  setHasManuallyChangedSmartRouting();
  smartCnVpnModeSignal.set(on);
  storage_->write(kSmartCnVpnModeKey, on);
}

void User::setHasManuallyChangedSmartRouting() { storage_->write(kSmartRoutingChangedKey, true); }

bool User::hasManuallyChangedSmartRouting() const {
  return readSetting<bool>(*storage_, kSmartRoutingChangedKey).value_or(false);
}

void User::setGroupByRegions(bool on) {
  groupByRegionsSignal.set(on);
  storage_->write(kGroupByRegionsKey, on);
}

void User::setFastestMode(bool on) {
  fastestModeSignal.set(on);
  storage_->write(kFastestModeKey, on);
  kit::Logger::i(QStringLiteral("Fastest 模式: ") + onOff(on), kTag);
}

void User::setClusterEnabled(bool on) {
  clusterEnabledSignal.set(on);
  storage_->write(kClusterEnabledKey, on);
  kit::Logger::i(QStringLiteral("集群模式: ") + onOff(on), kTag);
}

void User::setCompatibilityMode(bool on) {
  compatibilityModeSignal.set(on);
  storage_->write(kCompatibilityModeKey, on);
  kit::Logger::i(QStringLiteral("兼容模式: ") + onOff(on), kTag);
}

// ---- The chosen node

QCoro::Task<void> User::selectVpnNode(VpnNode node) {
  kit::Logger::i(QStringLiteral("用户选择节点: ") + nodeLabel(node), kTag);
  // Choosing a node by hand leaves fastest mode.
  if (fastestModeSignal.peek()) setFastestMode(false);
  setNode(std::move(node), NodeSelectionReason::userSelection);
  co_return;
}

void User::setNode(VpnNode node, NodeSelectionReason reason) {
  const QString label = nodeLabel(node);
  // Watchers of the current node run before the write.
  currentNodeWithReason.set(std::make_shared<const NodeWithReason>(NodeWithReason{node, reason}));
  // If saving throws, the signal already holds the new node.
  saveNodeFile(node);
  kit::Logger::i(QStringLiteral("节点已设置: ") + label + QStringLiteral(", 来源: ") + toString(reason), kTag);
}

// ---- Favourites

bool User::isNodeFavorite(const QString& code) const {
  const NodeCodes codes = favoriteNodesSignal.get();
  return codes && codes->contains(code);
}

std::optional<QStringList> User::favoriteNodeCodes() const { return readCodes(*storage_, kFavoriteNodesKey); }

// Removing takes out every copy of the code; adding appends it once at the end.
void User::toggleFavoriteNode(const QString& code) {
  const NodeCodes current = favoriteNodesSignal.peek();
  QStringList codes = current ? *current : QStringList();
  const bool removing = codes.contains(code);
  if (removing) {
    codes.removeAll(code);
  } else {
    codes.append(code);
  }
  favoriteNodesSignal.set(std::make_shared<const QStringList>(codes));
  storage_->write(kFavoriteNodesKey, codes);
  kit::Logger::i(QStringLiteral("节点收藏状态已更新：") + code + QStringLiteral(" - ") +
                     (removing ? QStringLiteral("已取消收藏") : QStringLiteral("已收藏")),
                 kTag);
}

// The kept codes stay in their original order. Because kept can never be longer than current, this
// writes only when at least one code was dropped.
void User::cleanupFavoriteNodes(const QSet<QString>& validCodes) {
  const NodeCodes current = favoriteNodesSignal.get();
  if (!current) return;
  QStringList kept;
  for (const QString& code : *current) {
    if (validCodes.contains(code)) kept.append(code);
  }
  if (kept.size() >= current->size()) return;
  favoriteNodesSignal.set(std::make_shared<const QStringList>(kept));
  storage_->write(kFavoriteNodesKey, kept);
  kit::Logger::i(QStringLiteral("已清理无效的收藏节点：从 %1 个减少到 %2 个").arg(current->size()).arg(kept.size()),
                 kTag);
}

// ---- Other stored values

bool User::isAdminDevice() const { return readSetting<bool>(*storage_, kAdminDeviceKey).value_or(false); }

void User::setIsAdminDevice(bool on) { storage_->write(kAdminDeviceKey, on); }

// An absent key, a value of another type, or a number with no known status all give
// SATISFACTION_UNKNOWN.
SatisfactionStatus User::satisfactionStatus() const {
  const auto stored = readSetting<qint64>(*storage_, kSatisfactionKey);
  if (!stored) return SATISFACTION_UNKNOWN;
  return kit::satisfactionStatusValueOf(*stored).value_or(SATISFACTION_UNKNOWN);
}

// Tries the platform first, then the stored text, and finally the current time, which is stored
// for later calls. The stored text carries no offset, and on reading it is converted to local
// time.
QCoro::Task<QDateTime> User::getFirstInstallDate() {
  std::optional<QDateTime> fromHost;
  try {
    fromHost = co_await PlatformUtils::getFirstInstallTime();
  } catch (...) {
    kit::Logger::e(QStringLiteral("调用 PlatformUtils.getFirstInstallTime (windows) 失败"), kTag,
                   errorText(std::current_exception()));
  }
  if (fromHost) co_return *fromHost;

  if (const auto stored = readSetting<QString>(*storage_, kFirstInstallDateKey)) {
    const QDateTime parsed = QDateTime::fromString(*stored, Qt::ISODateWithMs);
    if (parsed.isValid()) co_return parsed.toLocalTime();
    // An unparsable stored value falls through and is overwritten with the current time.
    kit::Logger::w(QStringLiteral("存储的首次安装日期无效: ") + *stored, kTag);
  }
  const QDateTime now = localNow();
  const QString text = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  storage_->write(kFirstInstallDateKey, text);
  kit::Logger::i(QStringLiteral("平台调用不可用，首次安装日期已持久化到存储: ") + text, kTag);
  co_return now;
}

// Deletes the published instance and clears the pointer, so a later initialize() can publish a
// fresh one.
void User::resetForTests() {
  delete g_instance;
  g_instance = nullptr;
}

}  // namespace app

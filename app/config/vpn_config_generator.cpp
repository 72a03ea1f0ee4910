/*
 * Builds the tunnel configuration map for a node and drives a reconnect that stops the tunnel and
 * then starts it with a freshly built map. generateVpnConfig first resolves the service host into
 * /32 bypass ranges. buildVpnConfig then merges those ranges with the nodes' IPv4 addresses and
 * the built-in list into direct_ip_cidrs. The host look-up runs on a detached thread through a
 * replaceable resolver that a mutex guards. Its result comes back to the event loop through a
 * queued call that resumes the waiting coroutine, and a shared LookupState lets either the worker
 * or the coroutine frame finish first.
 */
#include "app/config/vpn_config_generator.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QMetaObject>
#include <QSet>
#include <QStringView>
#include <coroutine>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/src/user.h"
#include "app/src/vpn_shutdown.h"
#include "kit/src/utils/async.h"
#include "kit/src/utils/clock.h"
#include "kit/src/utils/log.h"
#include "kit/tolvo_vpn_kit.h"

namespace app {
namespace {

const QString kTag = QStringLiteral("VPN");

// Used when no client configuration is present; bandwidthBytesPerSecond turns 300 into 37500000
// and 100 into 12500000 bytes per second.
constexpr int64_t kDefaultDownloadMbits = 300;
constexpr int64_t kDefaultUploadMbits = 100;

// The system resolver. Runs on a worker, which cannot use the clock seam of
// the event loop: its own limit is measured on the steady clock.
QStringList systemResolve(const QString& host, std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  const QHostInfo info = QHostInfo::fromName(host);
  // A look-up that outlasted its limit counts as failed even when it found addresses, so a slow
  // resolver yields no ranges.
  if (std::chrono::steady_clock::now() - started > limit) return {};
  if (info.error() != QHostInfo::NoError) return {};
  QStringList texts;
  for (const QHostAddress& address : info.addresses()) texts.append(address.toString());
  return texts;
}

// Built on first use; the mutex guards resolverSlot, which setHostResolver writes and
// currentResolver reads, possibly from different threads.
std::mutex& resolverMutex() {
  static std::mutex m;
  return m;
}

internal::HostResolver& resolverSlot() {
  static internal::HostResolver resolver;
  return resolver;
}

internal::HostResolver currentResolver() {
  std::lock_guard lock(resolverMutex());
  // Returns a copy, so a worker keeps the resolver it captured even if setHostResolver replaces it
  // later; an empty slot falls back to systemResolve.
  return resolverSlot() ? resolverSlot() : internal::HostResolver(systemResolve);
}

// Filled by the worker's hand-back, which runs on the event loop.
struct LookupState {
  // Stays empty until the hand-back runs; lookUpOnWorker turns an empty value into an empty list.
  std::optional<QStringList> addresses;
  // Cleared by ForgetWaiter when the awaiting frame goes, so a late hand-back finds nothing to
  // resume.
  std::coroutine_handle<> waiter;
};

// Holds a plain pointer: GCC 12 may destroy an awaiter temporary more than
// once, so the state's owner is the awaiting frame.
struct LookupAwaiter {
  std::shared_ptr<LookupState>* state;
  const QString* host;

  // Always suspends: the look-up has to be started on the worker first.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    (*state)->waiter = handle;
    // A thread of its own, not a pool's: a look-up stuck in the resolver must
    // not hold up the end of the process, which waits for pool threads.
    std::thread([state = *state, host = *host, resolver = currentResolver()] {
      QStringList found;
      try {
        found = resolver(host, kApiHostLookupLimit);
      } catch (...) {
        found.clear();
      }
      // Without an application object there is no event loop to hand back to, so the result is
      // dropped and the waiter is not resumed.
      QObject* loop = QCoreApplication::instance();
      if (!loop) return;
      QMetaObject::invokeMethod(
          loop,
          [state, found = std::move(found)]() mutable {
            state->addresses = std::move(found);
            // std::exchange clears the waiter before resuming, so one handle is resumed at most
            // once.
            if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
          },
          Qt::QueuedConnection);
    }).detach();
  }
  void await_resume() const noexcept {}
};

// Forgets the waiter when the frame goes while the worker still runs.
struct ForgetWaiter {
  std::shared_ptr<LookupState>* state;
  ~ForgetWaiter() { (*state)->waiter = {}; }
};

QCoro::Task<QStringList> lookUpOnWorker(QString host) {
  // The worker and its queued hand-back each hold their own copy of this pointer, so the state
  // outlives this frame.
  auto state = std::make_shared<LookupState>();
  // Declared after state, so it is destroyed first, while the pointer still refers to a live
  // shared_ptr.
  ForgetWaiter forget{&state};
  co_await LookupAwaiter{&state, &host};
  co_return state->addresses.value_or(QStringList());
}

// A bypass range for an address text: only a plain IPv4 address, which the
// strict parse leaves in its normal form already. Anything else (a name,
// IPv6, a list or a range smuggled into the text) would route traffic around
// the tunnel.
std::optional<QString> hostRange(const QString& text) {
  if (!internal::parseIpv4(text)) return std::nullopt;
  return text + QStringLiteral("/32");
}

}  // namespace

namespace internal {

// For example "api.example.com:443" gives "api.example.com" and "[::1]:443" gives "::1"; a text
// with no colon, or only a leading one, is returned whole.
std::optional<QString> extractHostFromDomainPort(const QString& domainPort) {
  if (domainPort.isEmpty()) return std::nullopt;
  if (domainPort.startsWith(u'[')) {
    const qsizetype close = domainPort.indexOf(u']');
    if (close >= 2) return domainPort.mid(1, close - 1);
  }
  const qsizetype colon = domainPort.lastIndexOf(u':');
  if (colon >= 1) return domainPort.left(colon);
  return domainPort;
}

std::optional<quint32> parseIpv4(const QString& text) {
  const QStringView view(text);
  quint32 address = 0;
  int parts = 0;
  qsizetype i = 0;
  const qsizetype n = view.size();
  // Reads four fields separated by dots; the digit loop stops after three digits, so in "1234" the
  // fourth digit fails the dot or end check.
  while (parts < 4) {
    if (i >= n) return std::nullopt;
    const qsizetype start = i;
    int value = 0;
    while (i < n && view[i] >= u'0' && view[i] <= u'9' && i - start < 3) {
      value = value * 10 + (view[i].unicode() - u'0');
      ++i;
    }
    const qsizetype digits = i - start;
    // Rejects an empty field, a value over 255 and a leading zero such as "01"; a lone "0" passes.
    if (digits == 0 || value > 255 || (digits > 1 && view[start] == u'0')) return std::nullopt;
    address = (address << 8) | static_cast<quint32>(value);
    ++parts;
    if (parts < 4) {
      if (i >= n || view[i] != u'.') return std::nullopt;
      ++i;
    }
  }
  // Any text after the fourth field, as in "1.2.3.4.5", fails.
  if (i != n) return std::nullopt;
  return address;
}

bool isLeafFakeIpv4(const QString& address) {
  const auto parsed = parseIpv4(address);
  if (!parsed) return false;
  const quint32 last = *parsed & 0xFF;
  // The upper sixteen bits must match 198.18; only the lowest byte excludes 0 and 255, and the
  // third byte may be anything.
  return (*parsed >> 16) == ((198u << 8) | 18u) && last != 0 && last != 255;
}

void setHostResolver(HostResolver resolver) {
  std::lock_guard lock(resolverMutex());
  resolverSlot() = std::move(resolver);
}

QCoro::Task<QStringList> resolveApiServerDirectCidrs(QString baseDomain) {
  const std::optional<QString> host = extractHostFromDomainPort(baseDomain);
  if (!host) co_return QStringList();

  // A host that is already an address literal skips the look-up; QHostAddress also accepts IPv6,
  // which the next check turns into no range.
  if (QHostAddress address; address.setAddress(*host)) {
    // An address literal: only a real IPv4 address of the service bypasses the tunnel.
    if (address.protocol() != QAbstractSocket::IPv4Protocol) co_return QStringList();
    const QString normal = address.toString();
    if (isLeafFakeIpv4(normal)) co_return QStringList();
    co_return QStringList{normal + QStringLiteral("/32")};
  }

  QStringList ranges;
  try {
    // The outer wait, kApiHostLookupWait, is longer than the resolver's own kApiHostLookupLimit;
    // an empty optional here means no answer, so there are no ranges.
    auto lookup = kit::withTimeout(lookUpOnWorker(*host), kApiHostLookupWait);
    const std::optional<QStringList> found = co_await std::move(lookup);
    if (!found) co_return QStringList();
    QSet<QString> seen;
    for (const QString& text : *found) {
      // Fake tunnel addresses are skipped, and hostRange keeps only plain IPv4 texts, so IPv6
      // answers give no range.
      if (isLeafFakeIpv4(text)) continue;
      const std::optional<QString> range = hostRange(text);
      if (!range || seen.contains(*range)) continue;
      seen.insert(*range);
      ranges.append(*range);
    }
  } catch (...) {
    ranges.clear();  // a failed look-up only means no range
  }
  co_return ranges;
}

int64_t bandwidthBytesPerSecond(int64_t megabits) {
  // x * 1000000 / 8 == x * 125000 exactly.
  constexpr int64_t kBytesPerMegabit = 125000;
  int64_t bytes = 0;
  // Saturates by the input's sign: 100000000000000 Mbit/s times 125000 exceeds int64 and becomes
  // its maximum.
  if (__builtin_mul_overflow(megabits, kBytesPerMegabit, &bytes)) {
    return megabits < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return bytes;
}

QString directIpCidrs(const VpnNodesResponse* nodes, const QStringList& apiCidrs) {
  QStringList ranges;
  QSet<QString> seen;
  const auto add = [&](const QString& range) {
    if (seen.contains(range)) return;
    seen.insert(range);
    ranges.append(range);
  };
  if (nodes) {
    // Only a capacity hint: eight ranges per country plus the API ranges.
    ranges.reserve(nodes->nodesbycountry_size() * 8 + apiCidrs.size());
    for (const auto& country : nodes->nodesbycountry()) {
      for (const VpnNode& node : country.value().nodes()) {
        if (auto range = hostRange(QString::fromStdString(node.ip()))) add(*range);
      }
    }
  }
  // API ranges come after the node ranges and are dropped when a node already gave the same /32.
  for (const QString& range : apiCidrs) add(range);
  QString text = QString::fromLatin1(kBuiltInDirectIpCidrs);
  // With no added ranges the text is the built-in list alone, with no trailing comma.
  if (!ranges.isEmpty()) text += u',' + ranges.join(u',');
  return text;
}

engine::Map buildVpnConfig(const VpnNode& node, const VpnConfigInputs& inputs, const QStringList& apiCidrs) {
  const bool hasHysteria = node.has_hysteria();
  // Only a missing client configuration uses the defaults; values that are present, even zero, are
  // used as they are.
  const int64_t download = inputs.clientConfig ? inputs.clientConfig->maxispdownloadbandwidth() : kDefaultDownloadMbits;
  const int64_t upload = inputs.clientConfig ? inputs.clientConfig->maxuploadbandwidth() : kDefaultUploadMbits;
  return engine::Map{
      {"server_ip", node.ip()},
      {"server_port", hasHysteria ? node.hysteria().port() : 0},
      {"auth", hasHysteria ? node.hysteria().auth() : std::string()},
      {"cc_rx", engine::Value::integer(bandwidthBytesPerSecond(download))},
      {"cc_tx", engine::Value::integer(bandwidthBytesPerSecond(upload))},
      {"device_id", inputs.secureId.toStdString()},
      {"tolvo_api_domain_port", inputs.apiDomainPort.toStdString()},
      {"remote_dns_servers", "8.8.8.8,1.1.1.1"},
      {"mode", inputs.smartCnVpnMode ? "smart" : "global"},
      {"log_level", "info"},
      {"http_proxy_port", 1087},
      {"socks_proxy_port", 1086},
      {"direct_ip_cidrs", directIpCidrs(inputs.nodes.get(), apiCidrs).toStdString()},
      {"fastest_mode", inputs.fastestMode},
      {"cluster_enabled", inputs.clusterEnabled},
      {"compatibility_mode", inputs.compatibilityMode},
  };
}

QCoro::Task<void> reconnectWithNode(std::optional<VpnNode> node) {
  using kit::TolvoVpnKit;
  using kit::VpnStatus;
  const VpnStatus status = TolvoVpnKit::vpnStatusSignal().peek();
  // Only a disconnected tunnel is skipped; any other status goes on to a stop and a restart.
  if (status == VpnStatus::disconnected) {
    kit::Logger::w(QStringLiteral("[重连] 跳过: 当前已断开"), kTag);
    co_return;
  }
  if (!node) {
    kit::Logger::w(QStringLiteral("[重连] 无可用节点，放弃重连"), kTag);
    co_return;
  }
  kit::Logger::w(QStringLiteral("[重连] 开始断开: 当前状态=") + kit::toString(status), kTag);
  auto stopping = stopVpnAndWait();
  // A false result means the stop did not end in time, and the tunnel is left as it is.
  if (!co_await std::move(stopping)) {
    kit::Logger::w(QStringLiteral("[重连] 等待断开超时，放弃重连: 当前状态=") +
                       kit::toString(TolvoVpnKit::vpnStatusSignal().peek()),
                   kTag);
    co_return;
  }

  kit::Logger::w(QStringLiteral("[重连] 开始重新连接"), kTag);
  // Built after the stop, so the inputs are read as they are at this moment.
  auto generating = generateVpnConfig(std::move(*node));
  engine::Map config = co_await std::move(generating);
  TolvoVpnKit::toggleVpn(std::move(config));
}

}  // namespace internal

// Snapshots every input at the call; later changes to the signals do not reach a configuration
// already being built.
VpnConfigInputs currentVpnConfigInputs() {
  const User& user = User::instance();
  VpnConfigInputs inputs;
  inputs.clientConfig = kit::configSignal().peek();
  inputs.nodes = kit::nodesSignal().peek();
  inputs.smartCnVpnMode = user.smartCnVpnModeSignal.peek();
  inputs.fastestMode = user.fastestModeSignal.peek();
  inputs.clusterEnabled = user.clusterEnabledSignal.peek();
  inputs.compatibilityMode = user.compatibilityModeSignal.peek();
  inputs.secureId = user.secureId();
  inputs.apiDomainPort = kit::TolvoApi::baseDomain();
  return inputs;
}

QCoro::Task<engine::Map> generateVpnConfig(VpnNode node) {
  return generateVpnConfig(std::move(node), currentVpnConfigInputs());
}

QCoro::Task<engine::Map> generateVpnConfig(VpnNode node, VpnConfigInputs inputs) {
  // The map waits for the host look-up, so a start can take up to the look-up's wait limit longer.
  auto resolving = internal::resolveApiServerDirectCidrs(inputs.apiDomainPort);
  const QStringList apiCidrs = co_await std::move(resolving);
  co_return internal::buildVpnConfig(node, inputs, apiCidrs);
}

QCoro::Task<void> reconnectVpnIfConnected() {
  std::optional<VpnNode> node;
  // Without an initialised user there is no node, and reconnectWithNode gives up after its
  // disconnected check.
  if (User::isInitialized()) {
    const NodeWithReasonValue current = User::instance().currentNodeWithReason.peek();
    if (current && current->node) node = *current->node;
  }
  auto reconnecting = internal::reconnectWithNode(std::move(node));
  co_await std::move(reconnecting);
}

}  // namespace app

/*
 * Reads the device identity bytes and the first-install time stamp from the host's
 * platform-information channel. Each coroutine awaits callHost, logs an error reply and returns
 * none. It throws on not implemented or a wrong value type, so the single catch logs those too.
 * Valid data becomes text through secureIdText or a local QDateTime.
 */
#include "app/services/platform_utils.h"

#include <stdexcept>

#include "app/services/host_channels.h"
#include "engine/errors.h"
#include "kit/src/utils/log.h"

namespace app {
namespace {

const QString kTag = QStringLiteral("PLATFORM_UTILS");

// Dates beyond this many milliseconds from 1970 are not dates any calendar here shows.
constexpr qint64 kLargestTimestamp = 8'640'000'000'000'000;

}  // namespace

namespace internal {

QString secureIdText(const QByteArray& bytes) {
  // Base64url adds '-', '_' and '=' padding, and the loop drops them. For example, bytes FB FF
  // encode as "-_8=" and leave "8".
  const QByteArray encoded = bytes.toBase64(QByteArray::Base64UrlEncoding);
  QString out;
  out.reserve(encoded.size());
  for (const char c : encoded) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += QLatin1Char(c);
  }
  return out.toUpper();
}

}  // namespace internal

QCoro::Task<std::optional<QString>> PlatformUtils::getSecureIdBinary() {
  try {
    const engine::MethodResult reply = co_await callHost(kPlatformInfoChannel, "getSecureIdBinary");
    if (reply.isError()) {
      kit::Logger::e(QStringLiteral("调用原生 getSecureIdBinary 失败"), kTag, describeHostError(reply.error()));
      co_return std::nullopt;
    }
    // Thrown so that the catch below logs it; a missing plugin is logged as an error, not returned
    // quietly.
    if (reply.isNotImplemented())
      throw std::runtime_error(describeNotImplemented(kPlatformInfoChannel, "getSecureIdBinary").toStdString());
    const engine::Value& value = reply.value();
    // Any other type throws, while null or empty bytes only log a warning.
    if (!value.isNull() && !value.isBytes())
      throw std::runtime_error(std::string("expected a byte array, got ") + value.typeName());
    if (value.isNull() || value.asBytes().empty()) {
      kit::Logger::w(QStringLiteral("从原生代码获取的二进制数据无效"), kTag);
      co_return std::nullopt;
    }
    const engine::Bytes& bytes = value.asBytes();
    co_return internal::secureIdText(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
  } catch (...) {
    kit::Logger::e(QStringLiteral("处理二进制数据时发生错误"), kTag, kit::LogError(std::current_exception()));
  }
  co_return std::nullopt;
}

// Same call and same result as getSecureIdBinary.
QCoro::Task<std::optional<QString>> PlatformUtils::getSecureId() { co_return co_await getSecureIdBinary(); }

QCoro::Task<std::optional<QDateTime>> PlatformUtils::getFirstInstallTime() {
  try {
    const engine::MethodResult reply = co_await callHost(kPlatformInfoChannel, "getFirstInstallTime");
    if (reply.isError()) {
      kit::Logger::e(QStringLiteral("调用原生 (windows) getFirstInstallTime 失败"), kTag,
                     describeHostError(reply.error()));
      co_return std::nullopt;
    }
    if (reply.isNotImplemented())
      throw std::runtime_error(describeNotImplemented(kPlatformInfoChannel, "getFirstInstallTime").toStdString());
    const engine::Value& value = reply.value();
    if (!value.isNull() && !value.isInt())
      throw std::runtime_error(std::string("expected an integer, got ") + value.typeName());
    // Zero and negative stamps count as absent, not as dates.
    if (value.isNull() || value.asInt() <= 0) {
      const QString text = value.isNull() ? QStringLiteral("null") : QString::number(value.asInt());
      kit::Logger::w(QStringLiteral("原生平台 (windows) 返回的首次安装时间戳无效或为空: ") + text, kTag);
      co_return std::nullopt;
    }
    // Checked before conversion, so an out-of-range stamp never reaches QDateTime.
    if (value.asInt() > kLargestTimestamp)
      throw std::out_of_range("first install time out of range: " + std::to_string(value.asInt()));
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(value.asInt()).toLocalTime();
    // Also rejects a stamp that converts to an invalid local date time.
    if (!local.isValid()) throw std::out_of_range("first install time out of range: " + std::to_string(value.asInt()));
    co_return local;
  } catch (...) {
    kit::Logger::e(QStringLiteral("与原生 (windows) 通信获取首次安装时间时发生未知错误"), kTag,
                   kit::LogError(std::current_exception()));
  }
  co_return std::nullopt;
}

}  // namespace app

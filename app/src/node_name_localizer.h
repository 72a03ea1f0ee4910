#pragma once
// Which of a node's names to show: the simplified or traditional Chinese one
// or the default, chosen once from the system's own locale (not from the
// language of the interface texts) and kept until the program ends.
#include <QString>

#include "TolvoAPI.pb.h"

namespace app {

class NodeNameLocalizer {
 public:
  // The process's one instance, keyed from engine::systemLocaleName() at its first use.
  static NodeNameLocalizer& instance();

  // Keyed from a locale name as the system reports it ("zh_Hant_MO", "zh_TW", "en_US").
  explicit NodeNameLocalizer(const QString& systemLocaleName);

  // The name for the key when the node has one, else its default name.
  QString localizedName(const VpnNode& node) const;

  // "zh-Hans", "zh-Hant" or "en".
  const QString& languageKey() const { return cachedLanguageKey_; }

  static QString determineLanguageKey(const QString& systemLocaleName);

  // Tests only: the next instance() is keyed afresh. Not thread-safe, as
  // instance() is used only on the event loop.
  static void resetForTests();

 private:
  const QString cachedLanguageKey_;
};

}  // namespace app

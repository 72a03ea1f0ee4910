#pragma once
// The keys that press a focused control, as Qt's own buttons take them:
// Space goes down at its press and acts at its release, Enter (either key)
// acts at once. Modifiers other than the keypad's make it no press key; a
// held key's repeats are the caller's to swallow (isAutoRepeat()).
class QKeyEvent;

namespace app {

enum class PressKey { none, space, enter };
PressKey pressKeyOf(const QKeyEvent* event);

}  // namespace app

/*
 * Tests how LifecycleTracker turns window facts (shown, active, minimised, detached) into reported
 * application states. A helper replays a space-separated event script against a tracker and
 * records every state the listener reports, with "|" marks separating the reports by step. One
 * table-driven test checks these traces. Another checks that a listener which changes the window
 * during a report decides the final state.
 */
#include "engine/lifecycle.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using engine::AppLifecycleState;
using engine::LifecycleTracker;

// Plays window events (space separated) and returns the reported states.
std::string play(const std::string& events) {
  std::string reported;
  LifecycleTracker tracker([&](AppLifecycleState s) {
    if (!reported.empty()) reported += ' ';
    reported += engine::toString(s);
  });
  std::istringstream in(events);
  // Each word is compared with every keyword, so a word matching none is ignored.
  for (std::string e; in >> e;) {
    if (e == "show") tracker.setShown(true);
    if (e == "hide") tracker.setShown(false);
    if (e == "activate") tracker.setActive(true);
    if (e == "deactivate") tracker.setActive(false);
    if (e == "minimise") tracker.setMinimized(true);
    if (e == "restore") tracker.setMinimized(false);
    if (e == "detach") tracker.detach();
    // "|" only writes a marker, which lets the expected strings show which events produced which
    // reports.
    if (e == "|") reported += " |";
  }
  return reported;
}

TEST(LifecycleTracker, MapsWindowEventsToStatesThroughEveryStepBetween) {
  // Reading one case: in "activate show | minimise", the first step reports resumed, because the
  // window is already active when first shown. Minimising then reports inactive, hidden and
  // paused, one state at a time.
  const struct {
    const char* name;
    const char* events;
    const char* reported;
  } cases[] = {
      {"nothing_before_first_show", "activate deactivate minimise restore", ""},
      {"shown_then_activated", "show activate", "inactive resumed"},
      {"shown_while_active", "activate show", "resumed"},
      {"deactivated", "activate show | deactivate", "resumed | inactive"},
      {"minimised_from_resumed", "activate show | minimise", "resumed | inactive hidden paused"},
      {"restored_while_active", "activate show minimise | restore", "resumed inactive hidden paused | hidden inactive resumed"},
      {"restored_then_activated", "show minimise deactivate | restore | activate",
       "inactive hidden paused | hidden inactive | resumed"},
      {"hidden_from_inactive", "show | hide", "inactive | hidden paused"},
      {"minimised_while_hidden_changes_nothing", "show hide | minimise restore", "inactive hidden paused |"},
      {"shown_again", "activate show hide | show", "resumed inactive hidden paused | hidden inactive resumed"},
      {"repeated_facts_report_nothing", "show activate | show activate", "inactive resumed |"},
      {"detached_once_and_last", "activate show | detach detach hide show", "resumed | detached"},
      {"detached_before_any_show", "detach show", "detached"},
  };
  for (const auto& c : cases) EXPECT_EQ(play(c.events), c.reported) << c.name;
}

// Starting from resumed, minimising reports inactive. The listener restores the window at that
// point, so the tracker goes back to resumed instead of going on to hidden and paused.
TEST(LifecycleTracker, ListenerChangingTheWindowMidwayWins) {
  std::string reported;
  // Filled in after construction, because the listener needs the very tracker it is passed to.
  LifecycleTracker* self = nullptr;
  LifecycleTracker tracker([&](AppLifecycleState s) {
    reported += std::string(engine::toString(s)) + ' ';
    // The application brings the window back while it is being minimised.
    if (s == AppLifecycleState::inactive && reported.find("resumed inactive") == 0) self->setMinimized(false);
  });
  self = &tracker;
  tracker.setFacts(true, false, true);
  tracker.setMinimized(true);
  EXPECT_EQ(reported, "resumed inactive resumed ");
  EXPECT_EQ(tracker.state(), AppLifecycleState::resumed);
}

}  // namespace

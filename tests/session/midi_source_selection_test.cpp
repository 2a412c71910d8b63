/*
 * Tests MIDI source lookup by id and the two ways a selection is committed. kSources holds two
 * entries with the id "-202" and different endpoints, so the tests can tell a first-match lookup
 * apart from a reconnect to a replaced endpoint. An explicit commit is all or nothing: a failed
 * connect leaves the selection untouched, and a successful one sets requested and active together.
 * A connection commit never changes the requested id, and on failure it clears the active id and
 * the endpoint.
 */
#include "session/midi_source_selection.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Passed as the connect status: these tests treat 0 as success and this value as failure.
constexpr std::int32_t kConnectFailed = -1;

const std::vector<MidiSource> kSources = {
    {"101", "First", 1},
    {"-202", "Second", 2},
    {"-202", "Second again", 3},
};

void ExpectSelection(const MidiSourceSelection& selection, const char* requested, const char* active,
                     MidiEndpointRef endpoint) {
  EXPECT_EQ(selection.requestedSourceId, requested);
  EXPECT_EQ(selection.activeSourceId, active);
  EXPECT_EQ(selection.activeEndpoint, endpoint);
}

TEST(MidiSourceSelection, FindsTheFirstSourceWithExactlyThatId) {
  const MidiSource* found = FindMidiSourceById(kSources, "-202");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->endpoint, 2u);
  // Ids match exactly as strings: "202" differs only in sign, "101 " only in a trailing space, and
  // neither is found.
  EXPECT_EQ(FindMidiSourceById(kSources, "202"), nullptr);
  EXPECT_EQ(FindMidiSourceById(kSources, "101 "), nullptr);
  EXPECT_EQ(FindMidiSourceById(kSources, ""), nullptr);
  EXPECT_EQ(FindMidiSourceById({}, "101"), nullptr);
}

TEST(MidiSourceSelection, ExplicitSelectionChangesNothingWhenTheConnectFailed) {
  MidiSourceSelection selection{"-202", "-202", 2};
  // The failed call must not even touch requestedSourceId, unlike the connection commit below.
  EXPECT_FALSE(CommitExplicitMidiSourceSelection(kSources[0], kConnectFailed, selection));
  ExpectSelection(selection, "-202", "-202", 2);
  EXPECT_TRUE(CommitExplicitMidiSourceSelection(kSources[0], 0, selection));
  ExpectSelection(selection, "101", "101", 1);
}

TEST(MidiSourceSelection, ConnectionKeepsTheRequestedSourceWhateverTheOutcome) {
  MidiSourceSelection selection{"101", "101", 1};
  EXPECT_FALSE(CommitMidiSourceConnection(kSources[0], kConnectFailed, selection));
  // Only the active half is reset, to an empty id and endpoint 0, so a later rescan still knows
  // which source to look for.
  ExpectSelection(selection, "101", "", 0);
  EXPECT_TRUE(CommitMidiSourceConnection(kSources[0], 0, selection));
  ExpectSelection(selection, "101", "101", 1);

  // A rescan that reconnects a replaced endpoint under the same id.
  selection.requestedSourceId = "-202";
  // kSources[2] shares its id with kSources[1] but has endpoint 3. The endpoint 3 that results
  // shows the value comes from the source passed in, not from a lookup by id.
  EXPECT_TRUE(CommitMidiSourceConnection(kSources[2], 0, selection));
  ExpectSelection(selection, "-202", "-202", 3);
}

}  // namespace

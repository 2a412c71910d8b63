// docs/audiogram-manifest.md against the exporter: the manifest reader
// needs exactly the documented keys, and the program writes the documented
// lines.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "export/audiogram/manifest.h"
#include "tests/export/audiogram/audiogram_fixture.h"
#include "tests/support/reference_tables.h"

namespace {

using audiogram_test::Json;
using audiogram_test::ScopedTempDir;
using corvane::testing::FirstColumn;
using corvane::testing::TableAfter;

// Reads the reference document on the first call and returns the same string on every later call.
const std::string& Reference() {
  static const std::string document = corvane::testing::ReferenceDocument("audiogram-manifest.md");
  return document;
}

// Returns the first column of the table after the heading. An empty result records a non-fatal
// failure but is still returned, so callers loop over nothing.
std::vector<std::string> Keys(const std::string& heading) {
  const std::vector<std::string> keys = FirstColumn(TableAfter(Reference(), heading));
  EXPECT_FALSE(keys.empty()) << "docs/audiogram-manifest.md has no table under \"" << heading << "\"";
  return keys;
}

// The reader's message for a manifest, or "" when it reads.
std::string ReadFailure(const ScopedTempDir& dir, const Json& manifest) {
  try {
    audiogram::readRenderManifest(audiogram_test::writeManifest(dir, manifest));
    return "";
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
}

// Copies only the listed keys that the object has. A documented key the object lacks is skipped,
// not added.
Json OnlyKeys(const Json& object, const std::vector<std::string>& keys) {
  Json kept = Json::object();
  for (const std::string& key : keys) {
    if (object.contains(key)) kept[key] = object[key];
  }
  return kept;
}

// Each documented object of the manifest as its table and where it sits.
struct DocumentedObject {
  std::string heading;
  // Where the object sits in the manifest; the empty pointer is the manifest itself.
  Json::json_pointer at;
};

const std::vector<DocumentedObject>& DocumentedObjects() {
  static const std::vector<DocumentedObject> objects = {
      {"Manifest", Json::json_pointer("")},
      {"palette", Json::json_pointer("/palette")},
      {"layout", Json::json_pointer("/layout")},
      {"rectangle", Json::json_pointer("/layout/brand")},
  };
  return objects;
}

TEST(AudiogramManifestReference, TheReaderNeedsEveryDocumentedKeyAndNoOther) {
  ScopedTempDir dir;
  const Json full = audiogram_test::makeManifest(dir, 1080, 1080, 1);
  ASSERT_EQ(ReadFailure(dir, full), "");

  Json documented = full;
  // Objects are cut in list order, so the top level and layout are trimmed before the rectangles
  // below.
  for (const DocumentedObject& object : DocumentedObjects()) {
    documented[object.at] = OnlyKeys(documented[object.at], Keys(object.heading));
  }
  // Every other layout rectangle is cut to the same rectangle keys, so only documented keys remain
  // at every level.
  for (const char* rectangle : {"brandName", "badge", "title", "subtitle", "waveform"}) {
    documented["layout"][rectangle] = OnlyKeys(documented["layout"][rectangle], Keys("rectangle"));
  }
  EXPECT_EQ(ReadFailure(dir, documented), "") << "a manifest of the documented keys alone is refused";

  // Each documented key is then removed alone from the full manifest. The reader must name it:
  // removing key k must give "k is invalid".
  for (const DocumentedObject& object : DocumentedObjects()) {
    for (const std::string& key : Keys(object.heading)) {
      Json fewer = full;
      fewer[object.at].erase(key);
      EXPECT_EQ(ReadFailure(dir, fewer), key + " is invalid") << object.heading << " without " << key;
    }
  }
}

// A documented line with its placeholders filled in.
std::string Filled(std::string line, const std::vector<std::pair<std::string, std::string>>& values) {
  // Replaces the first ":NAME" of each placeholder and keeps the colon. With N=1 and T=2, "frame
  // :N/:T" becomes "frame :1/:2".
  for (const auto& [name, value] : values) {
    const std::size_t at = line.find(":" + name);
    if (at != std::string::npos) line.replace(at + 1, name.size(), value);
  }
  return line;
}

TEST(AudiogramManifestReference, RenderAndInspectWriteTheDocumentedLines) {
  ScopedTempDir dir;
  const std::vector<std::string> lines = Keys("render");
  // The render table must list exactly two lines. The first repeats with N counting from 1 to T,
  // where T is 2 for this manifest, and the second follows once.
  ASSERT_EQ(lines.size(), 2u);
  const audiogram_test::RunResult render =
      audiogram_test::renderManifest(dir, audiogram_test::makeManifest(dir, 1080, 1080, 2));
  ASSERT_EQ(render.exitCode, 0) << render.err;
  EXPECT_EQ(render.out, Filled(lines[0], {{"N", "1"}, {"T", "2"}}) + "\n" + Filled(lines[0], {{"N", "2"}, {"T", "2"}}) +
                            "\n" + lines[1] + "\n");

  const audiogram_test::RunResult inspect = audiogram_test::runProgram({"inspect", dir.file("out.mp4")});
  ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
  std::set<std::string> written;
  const Json facts = Json::parse(inspect.out);
  for (const auto& [key, value] : facts.items()) written.insert(key);
  const std::vector<std::string> keys = Keys("inspect");
  // Compared as sets, the keys inspect writes must equal the documented ones, with none missing
  // and none extra; order is ignored.
  EXPECT_EQ(written, std::set<std::string>(keys.begin(), keys.end()));
}

}  // namespace

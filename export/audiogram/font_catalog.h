#pragma once

#include <memory>
#include <string>
#include <vector>

#include <pango/pango.h>

#include "export/audiogram/json_readers.h"

namespace audiogram {

enum class FontWeight { regular = 0, medium = 1, semiBold = 2 };

// One face of a font file: a plain face or one named instance of a variable font.
struct FontDescriptor {
  std::string path;
  long faceIndex = 0;  // FreeType form: face | (named instance << 16)
  std::string postScriptName;
  std::string familyName;
  double weight = 400;  // the face's "wght" value
};

// The text system of one render: a private fontconfig configuration that holds
// only the manifest's font files, so every fallback stays inside them.
struct FontSystem;

// A font of a given size: Pango description over the private font system.
class AudiogramFont {
 public:
  AudiogramFont() = default;
  AudiogramFont(std::shared_ptr<FontSystem> system, PangoFontDescription* description, double size,
                bool monospacedDigits);

  AudiogramFont withSize(double size) const;
  double size() const { return size_; }
  bool monospacedDigits() const { return monospacedDigits_; }
  const PangoFontDescription* description() const { return description_.get(); }
  PangoContext* context() const;

 private:
  std::shared_ptr<FontSystem> system_;
  std::shared_ptr<PangoFontDescription> description_;
  double size_ = 0;
  bool monospacedDigits_ = false;
};

class FontCatalog {
 public:
  // Loads the descriptors of the five font files and takes the three weights
  // from each of them.
  static FontCatalog load(const Json& fontPaths);

  static FontDescriptor copyDescriptor(const std::vector<FontDescriptor>& descriptors, const std::string& name);

  AudiogramFont create(FontWeight weight, double size, bool monospacedDigits) const;

  // Every probe string must be drawn by a Geist face of the catalog.
  void testCascade() const;

 private:
  std::shared_ptr<FontSystem> system_;
  std::vector<FontDescriptor> lists_[3];
};

// The descriptors FreeType finds in one file; empty when it holds none that
// the text system can shape.
std::vector<FontDescriptor> loadFontDescriptors(const std::string& path);

}  // namespace audiogram

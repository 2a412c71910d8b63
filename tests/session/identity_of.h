// The identity the parent would approve for a file as it is now.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "session/audio_prompt_identity.h"

inline AudioPromptIdentity IdentityOf(const std::filesystem::path& file) {
  struct stat info {};
  AudioPromptIdentity identity;
  if (stat(file.c_str(), &info) != 0 || !AudioPromptIdentityFromStat(info, identity)) {
    ADD_FAILURE() << "no identity for " << file;
  }
  return identity;
}

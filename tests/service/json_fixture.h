// Request objects for the reader tests, written as JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"

inline corvane::json::Object ObjectFrom(const std::string& text) {
  std::optional<corvane::json::Value> value = corvane::json::Parse(text);
  if (!value || !value->IsObject()) {
    ADD_FAILURE() << "not a JSON object: " << text;
    return {};
  }
  return std::move(*value->AsObject());
}

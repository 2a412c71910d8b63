// The strict readers through which the service takes every value out of a
// parsed request or bootstrap object. Each returns false with one sentence
// naming the key; the first failure in reading order wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "session/types.h"

// A JSON number that is not a boolean; false for an absent value.
bool IsNumber(const corvane::json::Value* value);

// A string whose UTF-8 form (up to its first NUL) has minBytes to maxBytes
// bytes. On a length failure the output keeps the converted string.
bool ReadString(const corvane::json::Object& object, std::string_view key, std::string& out, std::size_t minBytes,
                std::size_t maxBytes, std::string& error);

// A finite integral number in [min, max]; a fraction gets the range message.
bool ReadInteger(const corvane::json::Object& object, std::string_view key, std::int32_t min, std::int32_t max,
                 std::int32_t& out, std::string& error);

bool ReadDouble(const corvane::json::Object& object, std::string_view key, double min, double max, double& out,
                std::string& error);

bool ReadBoolean(const corvane::json::Object& object, std::string_view key, bool& out, std::string& error);

// An integral number from 0 to 2^53-1.
bool ReadSequence(const corvane::json::Object& object, std::string_view key, std::uint64_t& out, std::string& error);

// An integral number from 1 to 2^53-1. A refused 0 is left in the output.
bool ReadPositiveRevision(const corvane::json::Object& object, std::string_view key, std::uint64_t& out,
                          std::string& error);

// The object's key set equals the given keys.
bool ExactKeys(const corvane::json::Object& object, std::span<const std::string_view> keys, std::string& error);
bool ExactKeys(const corvane::json::Object& object, std::initializer_list<std::string_view> keys, std::string& error);

// Every key of the object is one of the allowed keys; an empty object passes.
bool KeysAreSubset(const corvane::json::Object& object, std::span<const std::string_view> allowed, std::string& error);
bool KeysAreSubset(const corvane::json::Object& object, std::initializer_list<std::string_view> allowed,
                   std::string& error);

bool ReadInstrumentId(const corvane::json::Object& object, std::string_view key, InstrumentId& out, std::string& error);
bool ReadTransport(const corvane::json::Object& object, std::string_view key, bool& playing, std::string& error);
bool ReadMode(const corvane::json::Object& object, std::string_view key, bool& solo, std::string& error);
bool ReadAxo7Mode(const corvane::json::Object& object, std::string_view key, Axo7Mode& out, std::string& error);

// Reads the controls present in the object over the caller's record; with
// requireAllKeys all eleven must be there and nothing else. On failure the
// fields read before the failing key stay updated.
bool ParseControls(const corvane::json::Object& object, bool requireAllKeys, Controls& controls, std::string& error);

// An array of at most 128 distinct integral notes 0 to 127. On failure the
// output holds the notes added before the failing element.
bool ReadNotes(const corvane::json::Object& object, std::string_view key, NoteSet& out, std::string& error);

// "midiSourceId": a canonical non-zero signed 32-bit decimal string.
bool ReadMidiSourceId(const corvane::json::Object& object, std::string& out, std::string& error);

bool ReadCanonicalUnsignedDecimal(const corvane::json::Object& object, std::string_view key, std::uint64_t& out,
                                  std::string& error);

// "expectedDevice", "expectedInode", "expectedSize", "expectedMtimeNs" and
// "expectedCtimeNs", in this order.
bool ReadAudioPromptIdentity(const corvane::json::Object& object, AudioPromptIdentity& out, std::string& error);

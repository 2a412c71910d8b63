// The FLAC batch loop against scripted converters, and the converter's
// input callback at its size limit.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/audio/flac_export.h"

namespace {

// One scripted fill: the packets it returns (0: an empty fill) and whether
// the input has ended once it returns.
struct Fill {
  uint32_t packets;
  bool endsInput;
};

// Drives pumpFlacPackets with three callbacks: a fill that replays fills in order, an end query
// that returns the last fill's endsInput, and a write that records where each batch starts.
struct Script {
  explicit Script(std::vector<Fill> scripted) : fills(std::move(scripted)) {}
  std::vector<Fill> fills;
  size_t next = 0;
  bool ended = false;
  std::vector<int64_t> startingPackets;
  // Caps how many packets the write callback reports as accepted; the UINT32_MAX default accepts
  // every batch whole.
  uint32_t acceptAtMost = UINT32_MAX;

  // Returns pumpFlacPackets' result, which these tests expect to be the total packets written: for
  // example 32 + 32 + 5 = 69.
  int64_t run() {
    return pumpFlacPackets(
        [this](uint32_t& ioPackets, uint32_t& bytes) {
          // A fill past the end of the script records a failure, but still reports zero packets
          // and ended input, so the pump can stop.
          if (next == fills.size()) {
            ADD_FAILURE() << "filled after the script ended";
            ioPackets = 0;
            ended = true;
            return noErr;
          }
          // Every fill must ask for one full batch of kFlacBatchPackets.
          EXPECT_EQ(ioPackets, kFlacBatchPackets);
          const Fill fill = fills[next++];
          ioPackets = fill.packets;
          // Ten bytes per packet, so the byte count stays consistent with the packet count.
          bytes = fill.packets * 10;
          ended = fill.endsInput;
          return noErr;
        },
        [this] { return ended; },
        [this](int64_t startingPacket, uint32_t, uint32_t& ioPackets) {
          startingPackets.push_back(startingPacket);
          // Lowers the accepted count to acceptAtMost to simulate a file taking only part of a
          // batch.
          ioPackets = std::min(ioPackets, acceptAtMost);
          return noErr;
        });
  }
};

// Returns the runtime_error message the pump throws, or an empty string when it finishes.
std::string failureOf(Script& script) {
  try {
    script.run();
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
  return "";
}

TEST(FlacPump, TwoEmptyFillsThenPacketsGoOn) {
  // Two empty fills in a row are tolerated. Only non-empty fills are written, so batches start at
  // packets 0, 32 and 64, and the final empty fill after the end finishes the run.
  Script script({{32, false}, {0, false}, {0, false}, {32, false}, {5, true}, {0, true}});
  EXPECT_EQ(script.run(), 69);
  EXPECT_EQ(script.startingPackets, (std::vector<int64_t>{0, 32, 64}));
}

TEST(FlacPump, ThreeEmptyFillsBeforeTheEndStall) {
  // A third empty fill in a row, with the input not yet ended, counts as a stall.
  Script script({{32, false}, {0, false}, {0, false}, {0, false}});
  EXPECT_EQ(failureOf(script), "FLAC converter stopped before reading all PCM audio");
}

TEST(FlacPump, AnEmptyFillAfterTheEndFinishes) {
  // An empty fill once input has ended finishes normally, returning the 3 packets written.
  Script script({{3, true}, {0, true}});
  EXPECT_EQ(script.run(), 3);
}

TEST(FlacPump, NothingAtAllIsAFailure) {
  // Input that ends before any packet is produced is a failure, not an empty result.
  Script script({{0, true}});
  EXPECT_EQ(failureOf(script), "FLAC converter produced no audio packets");
}

TEST(FlacPump, AFileTakingPartOfABatchIsAFailure) {
  Script script({{32, false}});
  // Accepting 31 of a 32-packet batch must throw.
  script.acceptAtMost = 31;
  EXPECT_EQ(failureOf(script), "FLAC file accepted only part of an encoded packet batch");
}

TEST(FlacPump, FillAndWriteStatusesNameTheirSteps) {
  // The end query always returns false, so only a failing status can stop the pump.
  const auto fails = [](const FlacFill& fill, const FlacWrite& write) {
    try {
      pumpFlacPackets(
          fill, [] { return false; }, write);
    } catch (const std::runtime_error& failure) {
      return std::string(failure.what());
    }
    return std::string();
  };
  const FlacWrite accept = [](int64_t, uint32_t, uint32_t&) { return noErr; };
  EXPECT_EQ(fails(
                [](uint32_t& n, uint32_t&) {
                  n = 0;
                  // A failing fill status appears in the message after the encoding step's name.
                  return OSStatus{-50};
                },
                accept),
            "Encoding FLAC audio failed (-50)");
  EXPECT_EQ(fails(
                [](uint32_t& n, uint32_t&) {
                  // One packet comes out of the fill so that the write is reached, and its status
                  // -28 is reported under the writing step.
                  n = 1;
                  return noErr;
                },
                [](int64_t, uint32_t, uint32_t&) { return OSStatus{-28}; }),
            "Writing FLAC packets failed (-28)");
}

TEST(SupplyConverterInput, RefusesARequestBeyondFourGigabytes) {
  const AudioStreamBasicDescription pcm = interleavedPcm16Format(44100, 2);
  // The converter's output is the same geometry as FLAC with 192 frames per packet.
  AudioStreamBasicDescription flac = pcm;
  flac.mFormatID = kAudioFormatFLAC;
  flac.mFramesPerPacket = 192;
  ScopedAudioConverter converter;
  ASSERT_EQ(AudioConverter::create(pcm, flac, converter), noErr);

  ConverterInputState state{nullptr, 2, 4, {}, false};  // no file: it must not be read
  // Interleaved 16-bit stereo is 4 bytes per frame, so 2^30 packets ask for 2^32 bytes, one more
  // than a uint32_t can hold.
  uint32_t packets = 1u << 30;
  AudioBufferList data{};
  // The oversized request is refused with kAudio_ParamError, zero packets are reported, and the
  // end of input is not marked.
  EXPECT_EQ(supplyConverterInput(*converter, packets, data, nullptr, &state), kAudio_ParamError);
  EXPECT_EQ(packets, 0u);
  EXPECT_FALSE(state.inputEnded);
}

}  // namespace

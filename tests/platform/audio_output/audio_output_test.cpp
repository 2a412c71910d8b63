#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_output/audio_engine.h"
#include "platform/jack/jack_client_close.h"
#include "platform/jack/jack_port_buffer.h"
#include "tests/platform/midi/jack_seams.h"
#include "tests/platform/midi/jack_test_wait.h"
#include "tests/platform/midi/private_jack_server.h"

namespace corvane::audio {
namespace {

using corvane::testing::Eventually;
using corvane::testing::ScopedJackServer;

// A JACK client of the test that records what our output ports play,
// starting with the first frame that is sounding on both channels.
class CaptureClient {
 public:
  explicit CaptureClient(std::size_t frames) : left_(frames), right_(frames) {}
  ~CaptureClient() {
    if (jack_ != nullptr) CloseJackClient(jack_, processGate_, false);
  }

  bool Open(const std::string& sourceClient) {
    jack_ = jack_client_open("capture", JackNoStartServer, nullptr);
    if (jack_ == nullptr) return false;
    ports_[0] = jack_port_register(jack_, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    ports_[1] = jack_port_register(jack_, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    processGate_.Set(jack_, OnProcess, this);
    if (ports_[0] == nullptr || ports_[1] == nullptr || jack_activate(jack_) != 0) return false;
    return jack_connect(jack_, (sourceClient + ":left").c_str(), jack_port_name(ports_[0])) == 0 &&
           jack_connect(jack_, (sourceClient + ":right").c_str(), jack_port_name(ports_[1])) == 0;
  }

  bool Full() const { return recorded_.load() == left_.size(); }
  double sampleRate() const { return jack_get_sample_rate(jack_); }
  jack_client_t* jack() const { return jack_; }
  // Only once Full().
  const std::vector<float>& left() const { return left_; }
  const std::vector<float>& right() const { return right_; }

 private:
  static int OnProcess(jack_nframes_t frames, void* arg) noexcept {
    auto* self = static_cast<CaptureClient*>(arg);
    const auto* left = static_cast<const float*>(JackPortBuffer(self->jack_, self->ports_[0], frames));
    const auto* right = static_cast<const float*>(JackPortBuffer(self->jack_, self->ports_[1], frames));
    std::size_t at = self->recorded_.load();
    for (jack_nframes_t i = 0; i < frames && at < self->left_.size(); ++i) {
      if (at == 0 && (left[i] == 0.0f || right[i] == 0.0f)) continue;  // both connected yet?
      self->left_[at] = left[i];
      self->right_[at] = right[i];
      ++at;
    }
    self->recorded_.store(at);
    return 0;
  }

  jack_client_t* jack_ = nullptr;
  JackProcessGate processGate_;
  jack_port_t* ports_[2] = {nullptr, nullptr};
  std::vector<float> left_, right_;
  std::atomic<std::size_t> recorded_{0};
};

// What the render block saw; written on JACK's thread, read after stop.
struct RenderLog {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> layoutWrong{false};
  std::atomic<bool> ranOnMainThread{false};
  std::thread::id mainThread = std::this_thread::get_id();
};

// A 1 kHz sine on the left and its negation at half level on the right,
// at the stream's own rate.
AVAudioSourceNodeRenderBlock SineRenderBlock(RenderLog* log, double streamRate) {
  return [log, streamRate](bool* isSilence, const AudioTimeStamp* timestamp, std::uint32_t frameCount,
                           AudioBufferList* list) -> OSStatus {
    log->calls.fetch_add(1);
    log->frames.fetch_add(frameCount);
    if (std::this_thread::get_id() == log->mainThread) log->ranOnMainThread.store(true);
    if (list->mNumberBuffers != 2 || list->mBuffers[0].mNumberChannels != 1 || list->mBuffers[1].mNumberChannels != 1 ||
        list->mBuffers[0].mDataByteSize != frameCount * sizeof(float) ||
        list->mBuffers[1].mDataByteSize != frameCount * sizeof(float)) {
      log->layoutWrong.store(true);
      return 0;
    }
    auto* left = static_cast<float*>(list->mBuffers[0].mData);
    auto* right = static_cast<float*>(list->mBuffers[1].mData);
    for (std::uint32_t i = 0; i < frameCount; ++i) {
      const double t = (timestamp->mSampleTime + i) / streamRate;
      left[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * t));
      right[i] = -0.5f * left[i];
    }
    *isSilence = false;
    return 0;
  };
}

// Rising zero crossings per second of `samples` played at `rate`.
double Frequency(const std::vector<float>& samples, double rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    crossings += samples[i - 1] < 0.0f && samples[i] >= 0.0f;
  }
  return crossings * rate / static_cast<double>(samples.size());
}

TEST(AudioFormats, OnlyPositiveRatesAndOneOrTwoChannelsMakeAStandardFormat) {
  EXPECT_TRUE(AVAudioFormat::InitStandardFormat(48000, 2).has_value());
  EXPECT_TRUE(AVAudioFormat::InitStandardFormat(44100, 1).has_value());
  EXPECT_FALSE(AVAudioFormat::InitStandardFormat(0, 2).has_value());
  EXPECT_FALSE(AVAudioFormat::InitStandardFormat(-48000, 2).has_value());
  EXPECT_FALSE(AVAudioFormat::InitStandardFormat(std::numeric_limits<double>::quiet_NaN(), 2));
  EXPECT_FALSE(AVAudioFormat::InitStandardFormat(48000, 0).has_value());
  EXPECT_FALSE(AVAudioFormat::InitStandardFormat(48000, 3).has_value());
}

TEST(AudioEngineWithoutServer, StartFailsAndTheEngineDoesNotRun) {
  corvane::testing::UseServerThatIsNotRunning();
  RenderLog log;
  const AVAudioFormat format = *AVAudioFormat::InitStandardFormat(48000, 2);
  auto node = std::make_shared<AVAudioSourceNode>(format, SineRenderBlock(&log, 48000));
  AVAudioEngine engine;
  std::string error;
  EXPECT_FALSE(engine.startAndReturnError(&error));  // nothing connected yet
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(engine.connectToMainMixer(node, format));  // not attached
  engine.attachNode(node);
  EXPECT_FALSE(engine.connectToMainMixer(node, *AVAudioFormat::InitStandardFormat(48000, 1)));
  ASSERT_TRUE(engine.connectToMainMixer(node, format));
  engine.prepare();
  error.clear();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(engine.startAndReturnError(&error));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // JACK's complaints are dropped
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(error, "no JACK server is running");
  EXPECT_FALSE(engine.isRunning());
  EXPECT_EQ(log.calls.load(), 0u);
}

class AudioEngineOverJack : public ::testing::Test {
 protected:
  void StartServer(int sampleRate) {
    std::string error;
    ASSERT_TRUE(server_.Start(sampleRate, &error)) << error;
  }
  void StartEngine() { StartEngine(SineRenderBlock(&log_, 48000)); }
  void StartEngine(AVAudioSourceNodeRenderBlock renderBlock) {
    const AVAudioFormat format = *AVAudioFormat::InitStandardFormat(48000, 2);
    node_ = std::make_shared<AVAudioSourceNode>(format, std::move(renderBlock));
    engine_.attachNode(node_);
    ASSERT_TRUE(engine_.connectToMainMixer(node_, format));
    engine_.prepare();
    std::string error;
    ASSERT_TRUE(engine_.startAndReturnError(&error)) << error;
    ASSERT_TRUE(engine_.isRunning());
  }

  ScopedJackServer server_;
  RenderLog log_;
  std::shared_ptr<AVAudioSourceNode> node_;
  AVAudioEngine engine_;
};

TEST_F(AudioEngineOverJack, RenderedStereoReachesThePhysicalPlaybackPorts) {
  StartServer(48000);
  StartEngine();
  const std::string client = engine_.clientName();
  CaptureClient capture(48000);
  ASSERT_TRUE(capture.Open(client));
  auto feeds = [&](const std::string& ours, const char* playback) {
    return Eventually(
        [&] { return jack_port_connected_to(jack_port_by_name(capture.jack(), ours.c_str()), playback) != 0; });
  };
  EXPECT_TRUE(feeds(client + ":left", "system:playback_1"));
  EXPECT_TRUE(feeds(client + ":right", "system:playback_2"));
  ASSERT_TRUE(Eventually([&] { return capture.Full(); }));

  engine_.stop();
  EXPECT_FALSE(engine_.isRunning());
  EXPECT_FALSE(log_.layoutWrong.load());
  EXPECT_FALSE(log_.ranOnMainThread.load());
  EXPECT_EQ(log_.frames.load(), log_.calls.load() * 256);  // one call per cycle, no conversion
  if (corvane::testing::kRealTimePaceHolds) {
    // A cycle the server had to drop under load may leave a gap; the rest
    // is the rendered stream, sample for sample.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < capture.left().size(); ++i) {
      mismatches += capture.right()[i] != -0.5f * capture.left()[i];
    }
    EXPECT_LE(mismatches, capture.left().size() / 100);
    EXPECT_NEAR(Frequency(capture.left(), 48000), 1000.0, 5.0);
  }
}

TEST_F(AudioEngineOverJack, AServerAt44100HzStillGetsTheStreamAt48kHz) {
  StartServer(44100);
  StartEngine();
  CaptureClient capture(44100);
  ASSERT_TRUE(capture.Open(engine_.clientName()));
  ASSERT_TRUE(Eventually([&] { return capture.Full(); }));
  engine_.stop();

  EXPECT_EQ(capture.sampleRate(), 44100.0);
  EXPECT_FALSE(log_.layoutWrong.load());
  EXPECT_FALSE(log_.ranOnMainThread.load());
  // The 1 kHz tone rendered at 48 kHz is still 1 kHz at the server's rate.
  if (corvane::testing::kRealTimePaceHolds) {
    EXPECT_NEAR(Frequency(capture.left(), 44100), 1000.0, 5.0);
  }
  float peak = 0.0f;
  for (float sample : capture.left()) peak = std::max(peak, std::fabs(sample));
  EXPECT_NEAR(peak, 0.5f, 0.02f);
}

TEST_F(AudioEngineOverJack, ASampleRateChangeStopsTheEngineAsIfOnItsOwn) {
  StartServer(48000);
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return log_.calls.load() > 0; }));
  const corvane::testing::SampleRateCallback told = corvane::testing::LastSampleRateCallback();
  ASSERT_NE(told.callback, nullptr) << "no sample-rate callback was registered";

  told.callback(48000, told.arg);  // the rate it opened at is no change
  EXPECT_TRUE(engine_.isRunning());
  told.callback(44100, told.arg);
  EXPECT_FALSE(engine_.isRunning());
  // Nothing more is rendered for a rate the stream was not made for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::uint64_t calls = log_.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log_.calls.load(), calls);

  // A new start opens at the server's rate and runs again.
  engine_.stop();
  std::string error;
  ASSERT_TRUE(engine_.startAndReturnError(&error)) << error;
  EXPECT_TRUE(engine_.isRunning());
  EXPECT_TRUE(Eventually([&] { return log_.calls.load() > calls; }));
}

// libjack ends the process thread of a client it closes by cancelling it at
// whatever instruction it is; a render call in progress must still run to
// its end, without the process being ended from inside it.
TEST_F(AudioEngineOverJack, AStopDuringARenderCallLetsTheCallFinish) {
  StartServer(48000);
  std::atomic<bool> entered{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  StartEngine([&](bool*, const AudioTimeStamp*, std::uint32_t, AudioBufferList*) -> OSStatus {
    if (entered.exchange(true)) return 0;
    while (!stopping.load()) std::this_thread::yield();
    // Long enough for the stop to close the client meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
    }
    finished.store(true);
    return 0;
  });
  EXPECT_TRUE(Eventually([&] { return entered.load(); }));
  stopping.store(true);
  engine_.stop();
  EXPECT_TRUE(finished.load());
}

// A server that goes away, heard through both of libjack's shutdown
// callbacks (JACK 2) or through the plain one alone (PipeWire's JACK layer).
class AudioServerGoneTest : public AudioEngineOverJack, public ::testing::WithParamInterface<bool> {};

TEST_P(AudioServerGoneTest, AServerThatGoesAwayLeavesTheEngineStoppedOnItsOwn) {
  corvane::testing::ScopedPlainShutdownOnly plainOnly(GetParam());
  StartServer(48000);
  StartEngine();
  ASSERT_TRUE(Eventually([&] { return log_.calls.load() > 0; }));

  server_.Kill();
  EXPECT_TRUE(Eventually([&] { return !engine_.isRunning(); }));
  engine_.stop();
  std::string error;
  EXPECT_FALSE(engine_.startAndReturnError(&error));
  EXPECT_FALSE(engine_.isRunning());
}

INSTANTIATE_TEST_SUITE_P(ShutdownCallbacks, AudioServerGoneTest, ::testing::Bool(),
                         corvane::testing::ShutdownCallbacksCase);

}  // namespace
}  // namespace corvane::audio

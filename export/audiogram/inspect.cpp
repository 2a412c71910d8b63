/*
 * Opens a rendered MP4 with libavformat and checks that it has exactly one video track (attached
 * pictures aside) and one audio track and a known duration. It also checks that the video is H.264
 * tagged avc1 and that the audio is AAC with a sample rate and channel count. It then prints the
 * file's facts as one JSON object on a single line. Every failed check ends the run through fail()
 * before anything is printed. ScopedInput closes the demuxer on every way out. Numbers pass
 * through appendNumber, so a NaN or infinite value stops the run instead of reaching the line.
 */
#include "export/audiogram/inspect.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "export/audiogram/failure.h"
#include "export/audiogram/output_lines.h"
#include "export/audiogram/paths.h"

namespace audiogram {
namespace {

// Closes the demuxer on every exit from inspectRenderedAudiogram, including the exceptions thrown
// by fail().
struct ScopedInput {
  AVFormatContext* format = nullptr;
  ~ScopedInput() { avformat_close_input(&format); }
};

// Shortest form that reads back to the same value; false for NaN or infinity.
template <typename Number>
bool appendNumber(Number value, std::string* out) {
  if (!std::isfinite(value)) return false;
  if (value == 0) value = 0;  // no "-0"
  char text[64];
  // Without a precision, to_chars writes the shortest text that parses back to the same value,
  // e.g. 0.1 as "0.1" and 48000.0 as "48000"; 64 bytes is ample for any double.
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) return false;
  out->append(text, end);
  return true;
}

// Converts a stream timestamp to seconds, e.g. 96000 in a 1/48000 time base gives 2.0; an unset
// timestamp reads as 0.
double streamSeconds(int64_t value, AVRational timeBase) {
  return value == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(value) * av_q2d(timeBase);
}

}  // namespace

void inspectRenderedAudiogram(const std::string& path) {
  assertPrivateAbsolutePath(path, "Rendered audiogram", true);
  ScopedInput input;
  AVDictionary* options = nullptr;
  // Only the file protocol may open, and the "file:" prefix keeps a path containing a colon from
  // being taken as another protocol's URL; the mp4 demuxer is forced rather than probed.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  std::string url = "file:" + path;
  int opened = avformat_open_input(&input.format, url.c_str(), av_find_input_format("mp4"), &options);
  av_dict_free(&options);
  if (opened < 0) fail("Could not load tracks");
  if (avformat_find_stream_info(input.format, nullptr) < 0) fail("Could not load duration");

  const AVStream* video = nullptr;
  const AVStream* audio = nullptr;
  unsigned long videoCount = 0;
  unsigned long audioCount = 0;
  for (unsigned i = 0; i < input.format->nb_streams; ++i) {
    const AVStream* stream = input.format->streams[i];
    // Attached pictures such as cover art are video streams but don't count as a track; the last
    // matching stream is kept, which only matters once both counts are checked to be one.
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      video = stream;
      ++videoCount;
    } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      audio = stream;
      ++audioCount;
    }
  }
  // Container duration is in AV_TIME_BASE units (microseconds), e.g. 12500000 gives 12.5 s; an
  // unknown duration becomes NaN so the check below rejects it.
  double duration = input.format->duration == AV_NOPTS_VALUE
                        ? std::nan("")
                        : static_cast<double>(input.format->duration) / AV_TIME_BASE;
  if (videoCount != 1 || audioCount != 1 || !std::isfinite(duration)) {
    char message[160];
    snprintf(message, sizeof message, "Rendered audiogram track layout is invalid (video=%lu audio=%lu duration=%f)",
             videoCount, audioCount, duration);
    fail(message);
  }
  // Besides the codec id, the track must be tagged avc1, so an H.264 track with any other tag
  // fails.
  bool videoIsAvc =
      video->codecpar->codec_id == AV_CODEC_ID_H264 && video->codecpar->codec_tag == MKTAG('a', 'v', 'c', '1');
  bool audioIsAac = audio->codecpar->codec_id == AV_CODEC_ID_AAC;
  bool audioDescribed = audio->codecpar->sample_rate > 0 && audio->codecpar->ch_layout.nb_channels > 0;
  if (!videoIsAvc || !audioIsAac || !audioDescribed) fail("Rendered audiogram codecs are invalid");

  // The order here is the order of the keys in the printed line; a negative audio start is printed
  // as 0.
  std::vector<std::pair<const char*, double>> numbers = {
      {"durationSeconds", duration},
      {"audioStartSeconds", std::max(streamSeconds(audio->start_time, audio->time_base), 0.0)},
      {"videoDurationSeconds", streamSeconds(video->duration, video->time_base)},
      {"audioDurationSeconds", streamSeconds(audio->duration, audio->time_base)},
      {"audioSampleRate", static_cast<double>(audio->codecpar->sample_rate)},
  };
  // Track counts and codec names are written as constants because every other case has already
  // failed above.
  std::string line =
      "{\"ok\":true,\"videoTrackCount\":1,\"audioTrackCount\":1,\"videoCodec\":\"h264\","
      "\"audioCodec\":\"aac\",\"width\":" +
      std::to_string(video->codecpar->width) + ",\"height\":" + std::to_string(video->codecpar->height) +
      ",\"audioChannelCount\":" + std::to_string(audio->codecpar->ch_layout.nb_channels);
  bool serialised = true;
  for (const auto& [key, value] : numbers) {
    line += std::string(",\"") + key + "\":";
    // Once one number fails, the later appendNumber calls are skipped and the partial line is
    // never printed.
    serialised = serialised && appendNumber(value, &line);
  }
  line += ",\"audioBitRate\":";
  serialised = serialised && appendNumber(static_cast<float>(audio->codecpar->bit_rate), &line);
  line += "}";
  if (!serialised) fail("Could not serialize media inspection");
  // Nothing reaches standard output unless the whole line was built, and a failed write also fails
  // the run.
  if (!printLine(line)) fail("Writing media inspection failed");
}

}  // namespace audiogram

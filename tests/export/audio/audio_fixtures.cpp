/*
 * Test helpers for the audio export program. They generate repeatable PCM tones with noise, write
 * WAV and MP3 inputs, and decode outputs with FFmpeg into AudioFacts. startExport forks and execs
 * the program with its standard output and error on pipes, and finishExport drains both and reaps
 * it. Child carries the pid, the pipe read ends and whether the process was already reaped, so
 * finishExport never waits twice. Two variants freeze the running export: one with inotify and
 * SIGSTOP when an entry appears in a directory, the other with ptrace at its openat of a given
 * path.
 */
#include "tests/export/audio/audio_fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace audio_export_test {

namespace {

// Blocks until every writer has closed the pipe, then returns all that was read; a read error ends
// the loop like end of file.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Lowest byte first, for example 0x1234 at width 2 appends 0x34 then 0x12.
void putLE(std::vector<uint8_t>& bytes, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

}  // namespace

std::vector<int16_t> makeTones(int sampleRate, int channels, double seconds) {
  // Frame count is rounded, for example 0.5 s at 44100 Hz gives 22050 frames; samples are
  // interleaved by channel.
  const auto frames = static_cast<size_t>(std::llround(seconds * sampleRate));
  std::vector<int16_t> samples(frames * static_cast<size_t>(channels));
  uint32_t noise = 12345;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    for (int c = 0; c < channels; ++c) {
      // Fixed-seed linear congruential generator, advanced once per sample per channel, so every
      // call with the same arguments gives the same samples.
      noise = noise * 1664525u + 1013904223u;
      // The top 24 bits divided by 2^23, minus 1, give noise in [-1, 1).
      const double white = (static_cast<double>(noise >> 8) / 8388608.0) - 1.0;
      // Peak magnitude is at most 0.3 + 0.15 + 0.2 = 0.65, so scaling by 32767 stays inside int16.
      // Each channel's main tone is 110 Hz higher than the last.
      const double value =
          0.3 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * t) + 0.15 * std::sin(2 * M_PI * 1250.0 * t) + 0.2 * white;
      samples[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          static_cast<int16_t>(std::lround(value * 32767.0));
    }
  }
  return samples;
}

void writeWav(const std::string& path, int sampleRate, int channels, int bitsPerSample, int formatTag,
              const std::vector<uint8_t>& data) {
  // Bytes per frame, for example 2 channels of 16 bits give 4.
  const uint32_t blockAlign = static_cast<uint32_t>(channels * bitsPerSample / 8);
  std::vector<uint8_t> bytes;
  bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
  // RIFF size counts everything after this field: "WAVE" (4), the fmt chunk (24) and the data
  // header (8), plus the data.
  putLE(bytes, static_cast<uint32_t>(36 + data.size()), 4);
  bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  // A 16-byte fmt chunk carries no extension fields.
  putLE(bytes, 16, 4);
  putLE(bytes, static_cast<uint32_t>(formatTag), 2);
  putLE(bytes, static_cast<uint32_t>(channels), 2);
  putLE(bytes, static_cast<uint32_t>(sampleRate), 4);
  putLE(bytes, static_cast<uint32_t>(sampleRate) * blockAlign, 4);
  putLE(bytes, blockAlign, 2);
  putLE(bytes, static_cast<uint32_t>(bitsPerSample), 2);
  bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
  putLE(bytes, static_cast<uint32_t>(data.size()), 4);
  bytes.insert(bytes.end(), data.begin(), data.end());
  writeFile(path, std::string(bytes.begin(), bytes.end()));
}

void writePcm16Wav(const std::string& path, int sampleRate, int channels, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> data;
  data.reserve(samples.size() * 2);
  for (int16_t sample : samples) {
    // The cast to uint16 keeps the two's-complement bits, so negative samples are written
    // correctly.
    putLE(data, static_cast<uint16_t>(sample), 2);
  }
  // Format tag 1 marks plain PCM.
  writeWav(path, sampleRate, channels, 16, 1, data);
}

void writeMp3(const std::string& path, int sampleRate, int channels, double seconds, const std::string& dir) {
  const std::string source = dir + "/mp3-source.wav";
  writePcm16Wav(source, sampleRate, channels, makeTones(sampleRate, channels, seconds));
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + source + "' -c:a libmp3lame -b:a 64k '" + path + "'";
  // On failure ASSERT_EQ returns from this function, leaving the source WAV in place.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  unlink(source.c_str());
}

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  bool reaped = false;
  int status = 0;
};

// deadlineSeconds > 0: the child is killed (SIGALRM) when it runs longer.
// traced: the child stops for its parent's ptrace at the exec.
bool startExport(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                 unsigned deadlineSeconds, Child& started, bool traced = false) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
      _exit(126);
    }
    // alarm(0) sets no alarm, so a zero deadline means no time limit.
    alarm(deadlineSeconds);  // kept across exec
    // With PTRACE_TRACEME set before execv, the exec stops the child with SIGTRAP until the parent
    // resumes it.
    if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(125);
    }
    std::vector<char*> argv;
    std::string program = CORVANE_AUDIO_EXPORT_PROGRAM;
    argv.push_back(program.data());
    // Copies give execv the non-const char pointers it takes; the child's exit codes 126, 125 and
    // 127 tell a failed chdir, ptrace and exec apart.
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes the write ends so that drain sees end of file once the child and its
  // descendants close theirs.
  close(out[1]);
  close(err[1]);
  started = Child{child, out[0], err[0]};
  return true;
}

RunResult finishExport(Child& child) {
  RunResult result;
  // Standard error is small; read it after standard output.
  result.out = drain(child.out);
  result.err = drain(child.err);
  close(child.out);
  close(child.err);
  // A child already reaped by a stop or trace helper has its status stored and must not be waited
  // for again.
  if (!child.reaped) {
    waitpid(child.pid, &child.status, 0);
  }
  // A death by signal, such as the deadline's SIGALRM, is reported as -1.
  result.exitCode = WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
  return result;
}

}  // namespace

RunResult runExport(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                    unsigned deadlineSeconds) {
  Child child;
  if (!startExport(arguments, workingDirectory, deadlineSeconds, child)) {
    // Pipe failure yields a default RunResult.
    return {};
  }
  return finishExport(child);
}

RunResult runExportStoppedAtCreation(const std::vector<std::string>& arguments, const std::string& directory,
                                     const std::function<void()>& whileStopped) {
  // The watch is set up before the child starts, so no creation in the directory can be missed.
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, directory.c_str(), IN_CREATE) < 0) {
    ADD_FAILURE() << "cannot watch " << directory;
    return {};
  }
  Child child;
  if (!startExport(arguments, "", 0, child)) {
    close(watch);
    return {};
  }
  pollfd created{watch, POLLIN, 0};
  // Waits up to 60 s for the first creation event; the child may run a little past the creation
  // before SIGSTOP takes effect.
  if (poll(&created, 1, 60000) == 1) {
    kill(child.pid, SIGSTOP);
    // WUNTRACED lets waitpid report the stop; if the child exited instead, the status is its final
    // one and it counts as reaped.
    waitpid(child.pid, &child.status, WUNTRACED);
    if (WIFSTOPPED(child.status)) {
      whileStopped();
      kill(child.pid, SIGCONT);
    } else {
      child.reaped = true;
      ADD_FAILURE() << "the export ended before it could be stopped";
    }
  } else {
    // On timeout the child is left running and finishExport waits for it to end.
    ADD_FAILURE() << "the export created nothing in " << directory;
  }
  close(watch);
  return finishExport(child);
}

namespace {

// The NUL-terminated string at address in a stopped tracee, up to a page.
std::string peekString(pid_t pid, uint64_t address) {
  std::string text;
  // Reads one word at a time until a NUL byte, 4096 bytes or a read error.
  while (text.size() < 4096) {
    // PEEKDATA returns the word itself, so -1 can be real data and only errno tells an error.
    errno = 0;
    const long word = ptrace(PTRACE_PEEKDATA, pid, address + text.size(), nullptr);
    if (errno != 0) {
      break;
    }
    const auto* bytes = reinterpret_cast<const char*>(&word);
    for (size_t i = 0; i < sizeof word; ++i) {
      if (bytes[i] == '\0') {
        return text;
      }
      text += bytes[i];
    }
  }
  return text;
}

// Resumes the tracee to its next system call entry or exit; false once it
// has ended. Signals other than the tracing's own are passed on.
bool nextSystemCallStop(Child& child) {
  int signal = 0;
  for (;;) {
    // A failed resume or wait, or an exit instead of a stop, means the tracee has been reaped.
    if (ptrace(PTRACE_SYSCALL, child.pid, nullptr, signal) != 0 || waitpid(child.pid, &child.status, 0) != child.pid ||
        !WIFSTOPPED(child.status)) {
      child.reaped = true;
      return false;
    }
    const int stop = WSTOPSIG(child.status);
    // With PTRACE_O_TRACESYSGOOD set, system call stops report SIGTRAP | 0x80, which sets them
    // apart from other SIGTRAPs.
    if (stop == (SIGTRAP | 0x80)) {
      return true;
    }
    // A plain SIGTRAP is dropped; any other signal is delivered on the next resume.
    signal = stop == SIGTRAP ? 0 : stop;
  }
}

}  // namespace

RunResult runExportStoppedAtOpen(const std::vector<std::string>& arguments, const std::string& path,
                                 const std::function<void()>& whileStopped) {
  Child child;
  if (!startExport(arguments, "", 60, child, true)) {
    return {};
  }
  // The first wait catches the stop at exec; PTRACE_O_EXITKILL kills the tracee should the tracer
  // end first.
  if (waitpid(child.pid, &child.status, 0) != child.pid || !WIFSTOPPED(child.status) ||
      ptrace(PTRACE_SETOPTIONS, child.pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    ADD_FAILURE() << "cannot trace the export";
    // Killed before finishExport so the wait there returns.
    kill(child.pid, SIGKILL);
    return finishExport(child);
  }
  bool opened = false;
  // Each loop step stops at one system call entry or exit; only an openat entry whose path
  // argument (args[1]) equals path exactly ends the loop.
  while (!opened && nextSystemCallStop(child)) {
    __ptrace_syscall_info call{};
    opened = ptrace(PTRACE_GET_SYSCALL_INFO, child.pid, sizeof call, &call) > 0 &&
             call.op == PTRACE_SYSCALL_INFO_ENTRY && call.entry.nr == SYS_openat &&
             peekString(child.pid, call.entry.args[1]) == path;
  }
  // At this point the tracee is stopped on entry to that openat, before the file is opened.
  if (opened) {
    whileStopped();
    ptrace(PTRACE_DETACH, child.pid, nullptr, 0);  // the sanitizers trace the program themselves at exit
  } else {
    // The loop ended because the tracee did, so it is already reaped.
    ADD_FAILURE() << "the export never opened " << path;
  }
  return finishExport(child);
}

AudioFacts readAudio(const std::string& path, const char* demuxer) {
  AudioFacts facts;
  AVFormatContext* container = nullptr;
  // A null format lets FFmpeg probe the file itself.
  const AVInputFormat* format = demuxer != nullptr ? av_find_input_format(demuxer) : nullptr;
  if (avformat_open_input(&container, path.c_str(), format, nullptr) < 0) {
    return facts;
  }
  // Only files with exactly one stream count as opened; otherwise facts keep their defaults.
  if (avformat_find_stream_info(container, nullptr) < 0 || container->nb_streams != 1) {
    avformat_close_input(&container);
    return facts;
  }
  facts.opened = true;
  facts.container = container->iformat->name;
  if (const AVDictionaryEntry* brand = av_dict_get(container->metadata, "major_brand", nullptr, 0)) {
    facts.majorBrand = brand->value;
  }
  AVStream* stream = container->streams[0];
  const AVCodecParameters& codec = *stream->codecpar;
  facts.codec = avcodec_get_name(codec.codec_id);
  facts.sampleRate = codec.sample_rate;
  facts.channels = codec.ch_layout.nb_channels;
  facts.bitsPerRawSample = codec.bits_per_raw_sample;
  facts.extradata.assign(codec.extradata, codec.extradata + codec.extradata_size);
  // Duration is kept only when it is known and not estimated from the bit rate, rescaled into
  // sample frames, for example 90000 ticks at 1/90000 with 48000 Hz give 48000.
  if (stream->duration != AV_NOPTS_VALUE && container->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    facts.containerFrames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, codec.sample_rate});
  }

  const AVCodec* decoderCodec = avcodec_find_decoder(codec.codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(decoderCodec);
  avcodec_parameters_to_context(decoder, &codec);
  avcodec_open2(decoder, decoderCodec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwrContext* toS16 = nullptr;
  // The converter is made from the first decoded frame and changes only the sample format, to
  // interleaved S16, keeping the same layout and rate.
  auto receive = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      if (toS16 == nullptr) {
        swr_alloc_set_opts2(&toS16, &frame->ch_layout, AV_SAMPLE_FMT_S16, frame->sample_rate, &frame->ch_layout,
                            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        swr_init(toS16);
      }
      const size_t start = facts.samples.size();
      // Grows by samples times the stream's channel count, for example 1152 stereo samples add
      // 2304 values.
      facts.samples.resize(start + static_cast<size_t>(frame->nb_samples) * static_cast<size_t>(facts.channels));
      uint8_t* output = reinterpret_cast<uint8_t*>(facts.samples.data() + start);
      swr_convert(toS16, &output, frame->nb_samples, const_cast<const uint8_t**>(frame->extended_data),
                  frame->nb_samples);
      facts.decodedFrames += frame->nb_samples;
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(container, packet) >= 0) {
    facts.payloadBytes += packet->size;
    avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    receive();
  }
  // A null packet flushes the decoder so its last frames are received.
  avcodec_send_packet(decoder, nullptr);
  receive();
  swr_free(&toS16);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&container);
  return facts;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// lstat counts a dangling symbolic link as existing.
bool fileExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Returns names sorted, without "." and ".."; a directory that cannot be opened gives an empty
// list.
std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace audio_export_test

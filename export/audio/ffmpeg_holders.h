// Owning holders for the FFmpeg objects the readers and writers keep.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

// Each deleter hands FFmpeg the address of its own copy of the pointer, as these free functions
// take a pointer to the pointer and null it; the unique_ptr is released by its own reset.
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ResamplerDeleter {
  void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};
// An output context whose I/O belongs to someone else.
struct OutputContextDeleter {
  // Frees the context and its streams but does not close the AVIOContext in pb, which its owner
  // must close.
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};

using ScopedCodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using ScopedFrame = std::unique_ptr<AVFrame, FrameDeleter>;
using ScopedPacket = std::unique_ptr<AVPacket, PacketDeleter>;
using ScopedResampler = std::unique_ptr<SwrContext, ResamplerDeleter>;
using ScopedOutputContext = std::unique_ptr<AVFormatContext, OutputContextDeleter>;

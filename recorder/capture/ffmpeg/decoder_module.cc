// The FFmpeg decoding module: the only code that links libavformat, libavcodec and
// libswresample. Built with hidden visibility; the entry point below is its one export.
#include "recorder/capture/ffmpeg/decoder_module_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace pellora {

namespace {

struct FormatContextDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ResamplerDeleter {
  void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};

// An AVChannelLayout that owns whatever a custom order allocated.
class ChannelLayout {
 public:
  ChannelLayout() = default;
  ChannelLayout(const ChannelLayout&) = delete;
  ChannelLayout& operator=(const ChannelLayout&) = delete;
  ~ChannelLayout() { av_channel_layout_uninit(&layout_); }
  AVChannelLayout* get() { return &layout_; }
  const AVChannelLayout* get() const { return &layout_; }

 private:
  AVChannelLayout layout_{};
};

// A failure on its way to the C boundary, where it becomes a PelloraFfmpegError.
struct Failure {
  int kind;
  int systemError;
  std::string message;
};

Failure noAudioTrack() { return {PELLORA_FFMPEG_NO_AUDIO_TRACK, 0, {}}; }

// An empty message stands for "FFmpeg gave no reason"; the loader words that.
Failure failed(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(error, text, sizeof text) < 0) text[0] = '\0';
  return {PELLORA_FFMPEG_FAILED, 0, text};
}

// FFmpeg reports operating-system failures as negated errno values.
bool isSystemError(int error) { return error < 0 && -error < 4096; }

// A frame's layout, with an unspecified order read as the default order for its count.
void inputLayoutOf(const AVFrame& frame, AVChannelLayout* layout) {
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(layout, frame.ch_layout.nb_channels);
  } else {
    av_channel_layout_copy(layout, &frame.ch_layout);
  }
}

class Decoder {
 public:
  explicit Decoder(const char* path);

  int sampleRate() const { return outRate_; }
  int channels() const { return outChannels_; }

  // Replaces the samples with the next decoded ones (whole frames); false once the track is
  // exhausted. Damaged packets are skipped, as players do.
  bool decodeMore();
  const std::vector<int16_t>& samples() const { return samples_; }

 private:
  void convert(const AVFrame& decoded);
  void flushResampler();
  void runResampler(const uint8_t** input, int inputFrames);

  std::unique_ptr<AVFormatContext, FormatContextDeleter> format_;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> codec_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  int streamIndex_ = -1;
  int outRate_ = 0;
  int outChannels_ = 0;
  ChannelLayout outLayout_;

  // The resampler is made for the format of the frames actually decoded, which may differ
  // from what the container announced, and remade if that format changes mid-stream.
  std::unique_ptr<SwrContext, ResamplerDeleter> resampler_;
  ChannelLayout inLayout_;
  int inFormat_ = -1;
  int inRate_ = 0;

  bool inputDone_ = false;
  bool resamplerFlushed_ = false;
  std::vector<int16_t> samples_;
};

Decoder::Decoder(const char* path) {
  // Diagnostics go through the program's own channel; the library's chatter would only
  // clutter stderr.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  // Only local files, also for playlists and other containers that name further files; the
  // "file:" prefix keeps a colon in the name from being read as a protocol.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = std::string("file:") + path;
  AVFormatContext* rawFormat = nullptr;
  int result = avformat_open_input(&rawFormat, url.c_str(), nullptr, &options);
  // Replaced by the call with the options it did not take; nothing can throw in between.
  av_dict_free(&options);
  if (result < 0) {
    if (result == AVERROR_INVALIDDATA) throw noAudioTrack();
    if (isSystemError(result)) throw Failure{PELLORA_FFMPEG_SYSTEM_ERROR, -result, {}};
    throw failed(result);
  }
  format_.reset(rawFormat);
  AVFormatContext* format = rawFormat;

  result = avformat_find_stream_info(format, nullptr);
  if (result < 0) throw failed(result);

  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    if (streamIndex_ < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      streamIndex_ = static_cast<int>(i);
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
  if (streamIndex_ < 0) throw noAudioTrack();
  const AVStream* stream = format->streams[streamIndex_];
  const AVCodecParameters* parameters = stream->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (decoder == nullptr || parameters->sample_rate <= 0 ||
      parameters->ch_layout.nb_channels <= 0) {
    throw noAudioTrack();
  }

  codec_.reset(avcodec_alloc_context3(decoder));
  if (!codec_) throw failed(AVERROR(ENOMEM));
  result = avcodec_parameters_to_context(codec_.get(), parameters);
  if (result < 0) throw failed(result);
  codec_->pkt_timebase = stream->time_base;
  result = avcodec_open2(codec_.get(), decoder, nullptr);
  if (result < 0) throw failed(result);

  packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (!packet_ || !frame_) throw failed(AVERROR(ENOMEM));
  outRate_ = parameters->sample_rate;
  outChannels_ = std::min(parameters->ch_layout.nb_channels, 2);
  av_channel_layout_default(outLayout_.get(), outChannels_);
}

void Decoder::runResampler(const uint8_t** input, int inputFrames) {
  const int capacity = swr_get_out_samples(resampler_.get(), inputFrames);
  if (capacity < 0) throw failed(capacity);
  if (capacity == 0) return;
  const size_t start = samples_.size();
  samples_.resize(start + static_cast<size_t>(capacity) * outChannels_);
  auto* output = reinterpret_cast<uint8_t*>(samples_.data() + start);
  const int written = swr_convert(resampler_.get(), &output, capacity, input, inputFrames);
  if (written < 0) {
    samples_.resize(start);
    throw failed(written);
  }
  samples_.resize(start + static_cast<size_t>(written) * outChannels_);
}

void Decoder::flushResampler() {
  if (resampler_) runResampler(nullptr, 0);
}

void Decoder::convert(const AVFrame& decoded) {
  ChannelLayout layout;
  inputLayoutOf(decoded, layout.get());
  const bool sameInput = resampler_ && decoded.format == inFormat_ &&
                         decoded.sample_rate == inRate_ &&
                         av_channel_layout_compare(layout.get(), inLayout_.get()) == 0;
  if (!sameInput) {
    flushResampler();
    av_channel_layout_uninit(inLayout_.get());
    av_channel_layout_copy(inLayout_.get(), layout.get());
    inFormat_ = decoded.format;
    inRate_ = decoded.sample_rate;
    SwrContext* raw = nullptr;
    int result =
        swr_alloc_set_opts2(&raw, outLayout_.get(), AV_SAMPLE_FMT_S16, outRate_, inLayout_.get(),
                            static_cast<AVSampleFormat>(inFormat_), inRate_, 0, nullptr);
    resampler_.reset(raw);
    if (result >= 0) result = swr_init(resampler_.get());
    if (result < 0) {
      resampler_.reset();
      throw failed(result);
    }
  }
  runResampler(const_cast<const uint8_t**>(decoded.extended_data), decoded.nb_samples);
}

bool Decoder::decodeMore() {
  samples_.clear();
  for (;;) {
    int result = avcodec_receive_frame(codec_.get(), frame_.get());
    if (result == 0) {
      convert(*frame_);
      av_frame_unref(frame_.get());
      if (!samples_.empty()) return true;
      continue;
    }
    if (result == AVERROR_EOF) {
      if (resamplerFlushed_) return false;
      resamplerFlushed_ = true;
      flushResampler();
      return !samples_.empty();
    }
    if (result == AVERROR_INVALIDDATA) continue;
    if (result != AVERROR(EAGAIN)) throw failed(result);

    // The decoder wants input.
    if (inputDone_) throw Failure{PELLORA_FFMPEG_FAILED, 0, {}};
    result = av_read_frame(format_.get(), packet_.get());
    if (result == AVERROR_EOF) {
      inputDone_ = true;
      result = avcodec_send_packet(codec_.get(), nullptr);
      if (result < 0 && result != AVERROR_EOF) throw failed(result);
      continue;
    }
    if (result < 0) throw failed(result);
    if (packet_->stream_index != streamIndex_) {
      av_packet_unref(packet_.get());
      continue;
    }
    result = avcodec_send_packet(codec_.get(), packet_.get());
    av_packet_unref(packet_.get());
    // A damaged packet costs its own samples only.
    if (result < 0 && result != AVERROR_INVALIDDATA) throw failed(result);
  }
}

void fill(PelloraFfmpegError* error, int kind, int systemError, const char* message) {
  error->kind = kind;
  error->system_error = systemError;
  std::snprintf(error->message, sizeof error->message, "%s", message);
}

// Runs `body`, turning whatever it throws into `error`; nothing may unwind into the loader.
template <class Body>
bool guarded(PelloraFfmpegError* error, Body body) noexcept {
  try {
    body();
    fill(error, PELLORA_FFMPEG_OK, 0, "");
    return true;
  } catch (const Failure& failure) {
    fill(error, failure.kind, failure.systemError, failure.message.c_str());
  } catch (const std::bad_alloc&) {
    fill(error, PELLORA_FFMPEG_OUT_OF_MEMORY, 0, "");
  } catch (const std::exception& other) {
    fill(error, PELLORA_FFMPEG_FAILED, 0, other.what());
  } catch (...) {
    fill(error, PELLORA_FFMPEG_FAILED, 0, "");
  }
  return false;
}

}  // namespace

}  // namespace pellora

// The opaque handle is the decoder itself.
struct PelloraFfmpegDecoder : pellora::Decoder {
  using Decoder::Decoder;
};

namespace {

PelloraFfmpegDecoder* openDecoder(const char* path, PelloraFfmpegError* error) {
  PelloraFfmpegDecoder* decoder = nullptr;
  pellora::guarded(error, [&] { decoder = new PelloraFfmpegDecoder(path); });
  return decoder;
}

int sampleRateOf(const PelloraFfmpegDecoder* decoder) { return decoder->sampleRate(); }
int channelsOf(const PelloraFfmpegDecoder* decoder) { return decoder->channels(); }

int decode(PelloraFfmpegDecoder* decoder, const int16_t** samples, size_t* count,
           PelloraFfmpegError* error) {
  bool more = false;
  if (!pellora::guarded(error, [&] { more = decoder->decodeMore(); })) return -1;
  *samples = decoder->samples().data();
  *count = decoder->samples().size();
  return more ? 1 : 0;
}

void closeDecoder(PelloraFfmpegDecoder* decoder) { delete decoder; }

constexpr PelloraFfmpegModule kModule = {openDecoder, sampleRateOf, channelsOf, decode,
                                         closeDecoder};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PelloraFfmpegModule*
pellora_ffmpeg_decoder_module_v1(void) {
  return &kModule;
}

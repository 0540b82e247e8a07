#include "recorder/capture/ffmpeg/audio_decoder.h"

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
#include <mutex>
#include <system_error>

#include "recorder/capture/audio_import.h"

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

std::string describe(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(error, text, sizeof text) < 0 || text[0] == '\0') {
    return AudioImportError::kNoReason;
  }
  return text;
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

}  // namespace

struct FfmpegAudioDecoder::State {
  std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
  std::unique_ptr<AVPacket, PacketDeleter> packet;
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  int streamIndex = -1;
  int outRate = 0;
  int outChannels = 0;
  ChannelLayout outLayout;

  // The resampler is made for the format of the frames actually decoded, which may differ
  // from what the container announced, and remade if that format changes mid-stream.
  std::unique_ptr<SwrContext, ResamplerDeleter> resampler;
  ChannelLayout inLayout;
  int inFormat = -1;
  int inRate = 0;

  bool inputDone = false;
  bool resamplerFlushed = false;

  void convert(const AVFrame& decoded, std::vector<int16_t>& samples);
  void flushResampler(std::vector<int16_t>& samples);
  void runResampler(const uint8_t** input, int inputFrames, std::vector<int16_t>& samples);
};

FfmpegAudioDecoder::FfmpegAudioDecoder(const std::filesystem::path& input)
    : state_(std::make_unique<State>()) {
  // Diagnostics go through the program's own channel; the library's chatter would only
  // clutter stderr.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  const std::string name = input.filename().string();
  // Only local files, also for playlists and other containers that name further files; the
  // "file:" prefix keeps a colon in the name from being read as a protocol.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  const std::string url = "file:" + input.string();
  AVFormatContext* rawFormat = nullptr;
  int result = avformat_open_input(&rawFormat, url.c_str(), nullptr, &options);
  // Replaced by the call with the options it did not take; nothing can throw in between.
  av_dict_free(&options);
  if (result < 0) {
    if (result == AVERROR_INVALIDDATA) throw AudioImportError::noAudioTrack(name);
    if (isSystemError(result)) {
      throw std::system_error(-result, std::generic_category(), "Couldn't open " + name);
    }
    throw AudioImportError::conversionFailed(describe(result));
  }
  state_->format.reset(rawFormat);
  AVFormatContext* format = rawFormat;

  result = avformat_find_stream_info(format, nullptr);
  if (result < 0) throw AudioImportError::conversionFailed(describe(result));

  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    if (state_->streamIndex < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      state_->streamIndex = static_cast<int>(i);
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
  if (state_->streamIndex < 0) throw AudioImportError::noAudioTrack(name);
  const AVStream* stream = format->streams[state_->streamIndex];
  const AVCodecParameters* parameters = stream->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
  if (decoder == nullptr || parameters->sample_rate <= 0 ||
      parameters->ch_layout.nb_channels <= 0) {
    throw AudioImportError::noAudioTrack(name);
  }

  state_->codec.reset(avcodec_alloc_context3(decoder));
  if (!state_->codec) throw AudioImportError::conversionFailed(describe(AVERROR(ENOMEM)));
  result = avcodec_parameters_to_context(state_->codec.get(), parameters);
  if (result < 0) throw AudioImportError::conversionFailed(describe(result));
  state_->codec->pkt_timebase = stream->time_base;
  result = avcodec_open2(state_->codec.get(), decoder, nullptr);
  if (result < 0) throw AudioImportError::conversionFailed(describe(result));

  state_->packet.reset(av_packet_alloc());
  state_->frame.reset(av_frame_alloc());
  if (!state_->packet || !state_->frame) {
    throw AudioImportError::conversionFailed(describe(AVERROR(ENOMEM)));
  }
  state_->outRate = parameters->sample_rate;
  state_->outChannels = std::min(parameters->ch_layout.nb_channels, 2);
  av_channel_layout_default(state_->outLayout.get(), state_->outChannels);
}

FfmpegAudioDecoder::~FfmpegAudioDecoder() = default;

int FfmpegAudioDecoder::sampleRate() const { return state_->outRate; }
int FfmpegAudioDecoder::channels() const { return state_->outChannels; }

void FfmpegAudioDecoder::State::runResampler(const uint8_t** input, int inputFrames,
                                             std::vector<int16_t>& samples) {
  const int capacity = swr_get_out_samples(resampler.get(), inputFrames);
  if (capacity < 0) throw AudioImportError::conversionFailed(describe(capacity));
  if (capacity == 0) return;
  const size_t start = samples.size();
  samples.resize(start + static_cast<size_t>(capacity) * outChannels);
  auto* output = reinterpret_cast<uint8_t*>(samples.data() + start);
  const int written = swr_convert(resampler.get(), &output, capacity, input, inputFrames);
  if (written < 0) {
    samples.resize(start);
    throw AudioImportError::conversionFailed(describe(written));
  }
  samples.resize(start + static_cast<size_t>(written) * outChannels);
}

void FfmpegAudioDecoder::State::flushResampler(std::vector<int16_t>& samples) {
  if (resampler) runResampler(nullptr, 0, samples);
}

void FfmpegAudioDecoder::State::convert(const AVFrame& decoded, std::vector<int16_t>& samples) {
  ChannelLayout layout;
  inputLayoutOf(decoded, layout.get());
  const bool sameInput = resampler && decoded.format == inFormat && decoded.sample_rate == inRate &&
                         av_channel_layout_compare(layout.get(), inLayout.get()) == 0;
  if (!sameInput) {
    flushResampler(samples);
    av_channel_layout_uninit(inLayout.get());
    av_channel_layout_copy(inLayout.get(), layout.get());
    inFormat = decoded.format;
    inRate = decoded.sample_rate;
    SwrContext* raw = nullptr;
    int result =
        swr_alloc_set_opts2(&raw, outLayout.get(), AV_SAMPLE_FMT_S16, outRate, inLayout.get(),
                            static_cast<AVSampleFormat>(inFormat), inRate, 0, nullptr);
    resampler.reset(raw);
    if (result >= 0) result = swr_init(resampler.get());
    if (result < 0) {
      resampler.reset();
      throw AudioImportError::conversionFailed(describe(result));
    }
  }
  runResampler(const_cast<const uint8_t**>(decoded.extended_data), decoded.nb_samples, samples);
}

bool FfmpegAudioDecoder::decodeMore(std::vector<int16_t>& samples) {
  State& s = *state_;
  for (;;) {
    int result = avcodec_receive_frame(s.codec.get(), s.frame.get());
    if (result == 0) {
      const size_t before = samples.size();
      s.convert(*s.frame, samples);
      av_frame_unref(s.frame.get());
      if (samples.size() > before) return true;
      continue;
    }
    if (result == AVERROR_EOF) {
      if (s.resamplerFlushed) return false;
      s.resamplerFlushed = true;
      const size_t before = samples.size();
      s.flushResampler(samples);
      return samples.size() > before;
    }
    if (result == AVERROR_INVALIDDATA) continue;
    if (result != AVERROR(EAGAIN)) throw AudioImportError::conversionFailed(describe(result));

    // The decoder wants input.
    if (s.inputDone) throw AudioImportError::conversionFailed(AudioImportError::kNoReason);
    result = av_read_frame(s.format.get(), s.packet.get());
    if (result == AVERROR_EOF) {
      s.inputDone = true;
      result = avcodec_send_packet(s.codec.get(), nullptr);
      if (result < 0 && result != AVERROR_EOF) {
        throw AudioImportError::conversionFailed(describe(result));
      }
      continue;
    }
    if (result < 0) throw AudioImportError::conversionFailed(describe(result));
    if (s.packet->stream_index != s.streamIndex) {
      av_packet_unref(s.packet.get());
      continue;
    }
    result = avcodec_send_packet(s.codec.get(), s.packet.get());
    av_packet_unref(s.packet.get());
    // A damaged packet costs its own samples only.
    if (result < 0 && result != AVERROR_INVALIDDATA) {
      throw AudioImportError::conversionFailed(describe(result));
    }
  }
}

}  // namespace pellora

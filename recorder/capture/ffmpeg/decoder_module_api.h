/* The C boundary between PelloraCapture and the FFmpeg decoding module (pellora-ffmpeg.so).
 * The module is loaded only by conversions, so the program starts without FFmpeg's libraries.
 * Only C types cross: no exceptions, no C++ library types. A change to anything here that an
 * older module or loader would misread needs a new entry point name. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The module's only exported symbol: takes no arguments and returns the function table. */
#define PELLORA_FFMPEG_MODULE_ENTRY "pellora_ffmpeg_decoder_module_v1"

enum PelloraFfmpegErrorKind {
  PELLORA_FFMPEG_OK = 0,
  /* The file is not media or holds no decodable audio track. */
  PELLORA_FFMPEG_NO_AUDIO_TRACK = 1,
  /* The file could not be opened; `system_error` holds the errno value. */
  PELLORA_FFMPEG_SYSTEM_ERROR = 2,
  /* Any other library failure; `message` holds FFmpeg's reason, empty when it gave none. */
  PELLORA_FFMPEG_FAILED = 3,
  PELLORA_FFMPEG_OUT_OF_MEMORY = 4,
};

typedef struct PelloraFfmpegError {
  int kind; /* a PelloraFfmpegErrorKind */
  int system_error;
  char message[256]; /* NUL-terminated, possibly cut short */
} PelloraFfmpegError;

typedef struct PelloraFfmpegDecoder PelloraFfmpegDecoder;

typedef struct PelloraFfmpegModule {
  /* Opens `path` and its first audio track; null with `error` filled on failure. */
  PelloraFfmpegDecoder* (*open)(const char* path, PelloraFfmpegError* error);
  int (*sample_rate)(const PelloraFfmpegDecoder* decoder);
  int (*channels)(const PelloraFfmpegDecoder* decoder); /* 1 or 2 */
  /* Decodes the next whole frames of interleaved signed 16-bit samples into a buffer owned by
   * the decoder, valid until its next call. Returns 1 with `*samples` and `*count` (samples,
   * not frames) set, 0 once the track is exhausted, -1 with `error` filled on failure. */
  int (*decode)(PelloraFfmpegDecoder* decoder, const int16_t** samples, size_t* count,
                PelloraFfmpegError* error);
  void (*close)(PelloraFfmpegDecoder* decoder);
} PelloraFfmpegModule;

typedef const PelloraFfmpegModule* (*PelloraFfmpegModuleEntry)(void);
const PelloraFfmpegModule* pellora_ffmpeg_decoder_module_v1(void);

#ifdef __cplusplus
}
#endif

#pragma once

// Helpers of the shipping tests: the build tree under test, tools run without a shell, and a
// short piece of compressed audio for convert.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"

namespace pellora::testing {

// Runs argv to completion; a non-zero status fails the calling test (the result is still
// returned so that the caller can stop).
ProcessResult runTool(std::vector<std::string> argv);

// An MP3 of a one-second 440 Hz tone (ffmpeg), which only the FFmpeg module can decode.
void makeTone(const std::filesystem::path& mp3);

// The one line `pellora-recorder version` of this build tree prints.
std::string builtVersionLine();

// Runs `<program> convert <mp3> <wav>` as `launcher` asks (for example through env -C), and
// checks the "converted" line and the file: one second of audio.
void expectConverts(std::vector<std::string> launcher, const std::filesystem::path& mp3,
                    const std::filesystem::path& wav);

// Checks the manual page pellora-recorder(1) at `page` (gzip-compressed) as man renders it:
// without a warning from groff (at lintian's width), with its name line, and naming every
// command that `program --help` lists.
void expectManualPage(const std::filesystem::path& page, const std::filesystem::path& program);

}  // namespace pellora::testing

#pragma once

#include <string>

// What every user of FFmpeg's libraries here shares.
namespace FFmpegLog
{
// FFmpeg and its encoders would print their chatter on the terminal, in
// the middle of the shell; the program's exceptions and log lines say what
// matters instead. Once for the process, from any thread.
void quiet();
// FFmpeg's text for one of its negative error codes.
std::string describe(int error);
} // namespace FFmpegLog

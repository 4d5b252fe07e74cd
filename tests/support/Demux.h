#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport
{
// A video as FFmpeg's demuxer (libavformat) reads it: the bytes of each
// packet of the first video stream, in order, and the stream's rate and size.
struct Demuxed
{
    bool opened = false;
    double fps = 0;
    int width = 0;
    int height = 0;
    long long declaredFrames = 0; // what the container says
    std::vector<std::vector<unsigned char>> packets;
};
Demuxed demux(const std::string& path);

// The time kept with each frame of a video (microseconds since 1970), as
// the frames route reads it; nothing for a frame without one.
std::vector<std::optional<std::int64_t>> frameTimes(const std::string& video);
// "IMG_20160102T030405Z.jpg" (or a path ending so) as microseconds since 1970.
std::int64_t pictureNameMicros(const std::string& picture);

// Checks a Motion-JPEG video against the JPEG files it should hold: FFmpeg
// returns each file's bytes as one packet, and OpenCV (through its FFmpeg
// backend, which it picks for files) decodes each frame to the file's pixels;
// rate and size as given. Each frame keeps its picture's time.
void expectVideoHolds(const std::string& video, const std::vector<std::string>& pictures, int fps);
} // namespace TestSupport

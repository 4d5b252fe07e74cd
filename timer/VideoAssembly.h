#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Timer
{
struct Assembly
{
    std::string video;  // path of the finished video
    int frames = 0;     // frames it holds
    int added = 0;      // frames written this time
    bool grown = false; // an earlier video was grown in place, not written anew
};

// Assembles every picture in picPath (a directory path ending in "/") into one
// Motion-JPEG AVI named videoPrefix + first stamp + " - " + last stamp + ".avi".
// Throws Poco::ApplicationException "Less than 2 pictures in directory!" and
// "Video could not be opened!", and framework file exceptions; writes one
// warning line per skipped picture to `warnings`.
//
// Pictures are the entries named "IMG_" + a UTC stamp such as
// 20160102T030405Z + ".jpg"; anything else in the directory (the hidden
// temporaries of pictures being saved, subdirectories, other files) is left
// alone. They go into the video in name order, which is the order they were
// taken in, each JPEG unchanged as one frame, and the stamps in the video's
// name are those of the first and last picture written. A picture that is not
// a complete JPEG, or differs in size or format from the first one written,
// is skipped. The video is written under a hidden temporary name beside its
// final one and renamed into place when complete, replacing an earlier video
// of that name; after an error neither is left.
//
// With bad, each broken picture is reported once and then passed over. With
// last, when the pictures are those the last video was written from (same
// names, sizes and times) and that video is as it was written, nothing is
// written: the video and its time stay as they are.
class BadPictures;
struct PictureFile;
class LastAssembly
{
public:
    std::optional<Assembly> same(const std::vector<PictureFile>& pictures) const;
    void remember(const std::vector<PictureFile>& pictures, const Assembly& assembly);

private:
    static std::string digest(const std::vector<PictureFile>& pictures);
    mutable std::mutex _mutex;
    std::string _digest;
    Assembly _assembly;
    std::uint64_t _size = 0;
    std::int64_t _modified = 0;
};
Assembly assembleVideo(const std::string& picPath, const std::string& videoPrefix, int fps,
                       std::ostream& warnings, BadPictures* bad = nullptr, LastAssembly* last = nullptr);
} // namespace Timer

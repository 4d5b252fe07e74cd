#pragma once

#include "media/OdmlAvi.h"
#include "timer/PictureFiles.h"
#include "timer/VideoAssembly.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace Timer
{
struct LatestOptions
{
    OdmlAvi::Writer::Options writer; // its beforeEachWrite also comes before the rename
    // Asked before bytes more are written: an empty answer lets the write go
    // on, any other text refuses it and is the message of the exception.
    std::function<std::string(std::uint64_t bytes)> makeRoom;
    // The broken and odd pictures met so far, each reported once; and, for
    // timelapses that write every video anew, the last one written.
    std::shared_ptr<BadPictures> bad = std::make_shared<BadPictures>();
    std::shared_ptr<LastAssembly> last = std::make_shared<LastAssembly>();
};

// Keeps one video of the pictures in picPath, grown in place: the video of
// videoPrefix whose record says it holds the pictures up to some point, and
// they are still there unchanged (same names, sizes and modification times;
// broken pictures do not count), gets only the pictures taken since, and is
// renamed to its new "<first> - <last>.avi". A period with nothing new writes
// nothing at all. Otherwise (no such video, or one that is damaged, renamed,
// of another rate, full, or whose pictures were removed or changed) it is
// written anew from all pictures; and when the disk has no room for that
// beside the old one, the old one is kept as it is and a new video begins
// with the pictures after its last, which is said once. Either way it holds
// what assembleVideo() would write: every complete picture of the first one's
// format, in name order, each JPEG unchanged, with a warning for each picture
// skipped, once; and older videos with the same first stamp are removed,
// since it covers them.
//
// A kill at any moment leaves a complete video: the old one, or the new one,
// which a kill between its last write and its rename leaves under the old
// name for the next call to rename. Throws like assembleVideo(), and
// Poco::ApplicationException with the text of makeRoom when it refuses.
Assembly updateLatestVideo(const std::string& picPath, const std::string& videoPrefix, int fps,
                           std::ostream& warnings, const LatestOptions& options = {});
} // namespace Timer

#pragma once

#include "media/OdmlAvi.h"
#include "timer/PictureFiles.h"
#include "timer/VideoAssembly.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

namespace Timer
{
// The last change among a video's pictures that was said, so that it is said
// once and not at every period until pictures come again.
class ReportedChanges
{
public:
    // True when key differs from the last one, which it then becomes.
    bool firstTime(const std::string& key);
    bool said(const std::string& key) const;

private:
    mutable std::mutex _mutex;
    std::string _last;
};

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
    std::shared_ptr<ReportedChanges> changes = std::make_shared<ReportedChanges>();
};

// Keeps one video of the pictures in picPath, only ever appended to: the
// video of videoPrefix whose record says it holds the pictures up to some
// point gets only the pictures named after the last one it looked at, and is
// renamed to its new "<first> - <last>.avi". A period with nothing new writes
// nothing at all. Pictures that came late or out of order (named before
// that point), and pictures changed or deleted since they went in, leave the
// video as it is: they are left out, and the change is said in one line, once.
// Only when there is no such video (none, or one that is damaged, renamed, of
// another rate or full) is one written anew from all pictures; and when the
// disk has no room for that beside an old one, the old one is kept as it is
// and a new video begins with the pictures after its last, which is said
// once. A new video holds what assembleVideo() would write: every complete
// picture of the first one's format, in name order, each JPEG unchanged, with
// a warning for each picture skipped, once; and older videos with the same
// first stamp are removed, since it covers them. A symbolic link named as a
// video is never written through.
//
// A kill at any moment leaves a complete video: the old one, or the new one,
// which a kill between its last write and its rename leaves under the old
// name for the next call to rename. Throws like assembleVideo(), and
// Poco::ApplicationException with the text of makeRoom when it refuses.
Assembly updateLatestVideo(const std::string& picPath, const std::string& videoPrefix, int fps,
                           std::ostream& warnings, const LatestOptions& options = {});
} // namespace Timer

/*
 * Answers the requests about videos, mostly by handing context.media and the call to shared
 * helpers. What is added here is the link to running timelapses, worked out anew from the studio
 * for each request that needs it. One set of names marks videos as recording in the JSON, the
 * other holds back deletion.
 */
#include "web/Videos.h"

#include "core/Studio.h"
#include "timer/PictureFiles.h"
#include "web/Handlers.h"

#include <Poco/Path.h>

#include <limits>
#include <set>
#include <tuple>

using Poco::Net::HTTPResponse;

namespace Web::Videos
{
namespace
{
// The videos that running timelapses grow in place: the newest of each
// one's videos, found on the disk rather than in its progress, which names
// a video only after its first period is over.
std::set<std::string> recordingVideos(Context& context)
{
    std::set<std::string> names;
    for (const Studio::TimelapseInfo& info : context.studio.timelapses())
    {
        // Timelapses with another setting for their videos are passed over, so theirs are not
        // marked as recording.
        if (info.videos != Timer::Videos::latest)
            continue;
        const std::vector<Timer::VideoFile> videos = Timer::listVideos(info.videoPath);
        const auto newest = std::max_element(videos.begin(), videos.end(),
                                             [](const Timer::VideoFile& a, const Timer::VideoFile& b) {
                                                 // The greatest last wins, and first decides between
                                                 // equals: of two videos with the same last, the one
                                                 // that began later is taken.
                                                 return std::tie(a.last, a.first) < std::tie(b.last, b.first);
                                             });
        // A timelapse that has no video on the disk yet adds no name.
        if (newest != videos.end())
            names.insert(Poco::Path(newest->path).getFileName());
    }
    return names;
}

// The videos that running timelapses still write to or are about to.
std::set<std::string> busyVideos(Context& context)
{
    // Unlike recordingVideos, this goes by the progress and covers timelapses of every setting,
    // without reading the disk.
    std::set<std::string> names;
    for (const Studio::TimelapseInfo& info : context.studio.timelapses())
        if (!info.progress.lastVideo.empty())
            names.insert(Poco::Path(info.progress.lastVideo).getFileName());
    return names;
}
} // namespace

void list(Context& context, Call& call)
{
    // Gathered once before the page is built, as it lists a folder for each timelapse concerned;
    // each video then costs only a lookup in the set.
    const std::set<std::string> recording = recordingVideos(context);
    // Without a size, every video, as before paging.
    sendPage(
        call, context.media.videos(), "videos", stampOf,
        [&](const Media::Video& video)
        {
            return videoJson(video, context.base + "/videos/", context.base + "/play/",
                             recording.count(video.name) > 0);
        },
        {}, std::numeric_limits<int>::max());
}

void info(Context& context, Call& call)
{
    std::optional<Media::Video> video;
    // The callback reports whether the file could be described. The answer below dereferences
    // video, so it relies on withVideo coming back only after a success.
    withVideo(context.media, call.param(0),
              [&](const Media::File& file)
              {
                  video = context.media.describe(file);
                  return video.has_value();
              });
    // The lookup uses the described video's name, not the parameter, which may be just a first
    // stamp and would match no file name in the set.
    call.sendJson(HTTPResponse::HTTP_OK,
                  *videoJson(*video, context.base + "/videos/", context.base + "/play/",
                             recordingVideos(context).count(video->name) > 0));
}

void file(Context& context, Call& call)
{
    sendVideo(call, context.media);
}

void frame(Context& context, Call& call)
{
    sendFrame(call, context.media);
}

void play(Context& context, Call& call)
{
    playVideo(context, call, context.media);
}

void remove(Context& context, Call& call)
{
    const std::vector<Media::File> copies = copiesOf(context.media, call.param(0), Media::isVideoName);
    // Checked before anything is removed, so a refused request leaves all copies in place. When
    // there are no copies, the check is skipped and removeCopies decides the answer.
    if (!copies.empty() && busyVideos(context).count(call.param(0)))
        throw HttpError(HTTPResponse::HTTP_CONFLICT, Messages::videoInUse + call.param(0));
    removeCopies(context, call, copies);
}

void removeDay(Context& context, Call& call)
{
    const std::vector<Media::Video> videos = context.media.videos();
    // The busy names are read after the videos are listed, so a timelapse that took up one of them
    // in between is still noticed.
    removeFilesOfDay(context, call, {videos.begin(), videos.end()}, busyVideos(context));
}

void keep(Context& context, Call& call)
{
    // POST and DELETE both end here, and markKept is given the call to tell them apart. Busy
    // videos are not refused, so one still growing can be marked too.
    markKept(context, call, copiesOf(context.media, call.param(0), Media::isVideoName));
}
} // namespace Web::Videos

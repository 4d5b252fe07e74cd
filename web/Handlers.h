#pragma once

#include "web/Api.h"
#include "web/Media.h"
#include "web/Messages.h"
#include "web/Routes.h"
#include "web/Uptake.h"

#include "timer/StorageGuard.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// What the handlers of several resources share: the JSON of files and
// videos, time stamps and days, paging, sending videos and their frames,
// deletion and keep marks. Only the web interface's own files include it.
namespace Web
{
constexpr int defaultPageSize = 24;
// A stamp as the program writes it in its files' names.
constexpr const char* stampFormat = "%Y%m%dT%H%M%S";

std::string isoTime(const Poco::Timestamp& time);
// "1451703845.123456": the form stream clients know from the parts.
std::string epochSeconds(const Poco::Timestamp& time);

// Starts a multipart/x-mixed-replace answer in the form that common clients
// parse: no chunks, the connection closed at its end.
std::ostream& startStream(Call& call);
// A HEAD request has the headers of the answer and nothing more.
bool headOnly(const Call& call);
// A stream client that does not keep up gives its place back. Logged at
// most once a minute, since a crowd of them must not fill the log.
void dropSlowReader(Context& context, Call& call, const Uptake& uptake);

// The free space of a place's own filesystem, null when it cannot be asked.
void setSpace(Poco::JSON::Object& object, const std::optional<Timer::DiskSpace::Space>& space);
Poco::JSON::Object::Ptr fileJson(const Media::File& file, const std::string& url);
// "stableUrl" names the video by its first stamp, which follows a video
// that grows across its renames (see Media::isVideoStart); "recording" says
// that it grows: a running timelapse adds to it at every period.
Poco::JSON::Object::Ptr videoJson(const Media::Video& video, const std::string& url,
                                  const std::string& playUrl, bool recording = false);

// A picture, or with "width" its thumbnail.
void sendPicture(Context& context, Call& call, const Media::File& picture);

// Finds the video called name in media and hands it to use, which returns
// false when the file was gone by the time it opened it: a video named by
// its first stamp may be renamed between the look-up and the opening, and
// is then looked up again. 404 when there is none.
void withVideo(const Media& media, const std::string& name,
               const std::function<bool(const Media::File&)>& use);
// The handlers' part for a video of media that the path names (its first
// "*"): the file as a download; its own JPEG frames, copied out of the
// file, at its frame rate; frame n of it (the second "*", "17.jpg") as the
// JPEG it stores, found through the video's index.
void sendVideo(Call& call, const Media& media);
void playVideo(Context& context, Call& call, const Media& media);
void sendFrame(Call& call, const Media& media);

// "20160102T030405" for a picture's or video's name or such a time itself.
std::optional<std::string> stampOfName(const std::string& name);
std::string stampOf(const Media::File& file);

// The stamps ("20160102T030405", UTC) of one day of the viewer's: the
// query's day ("2016-01-02") at the query's offset from UTC in minutes
// ("offset=60" east of Greenwich, as in Berlin in winter; 0 without one).
struct DaySpan
{
    std::string from, to; // from holds, to no longer; both empty for every day

    bool empty() const { return from.empty(); }
    bool holds(const std::string& stamp) const
    {
        return empty() || (stamp.compare(0, 15, from) >= 0 && stamp.compare(0, 15, to) < 0);
    }
};

// The offset from UTC in minutes that the query gives, up to 14 hours
// either way.
int queryOffset(const Call& call);
DaySpan queryDay(const Call& call);

// One motion event on disk: its clip, its picture, or both when the disk
// let only one be written.
struct EventFiles
{
    std::string stamp; // of the first motion, or of the picture alone
    std::optional<Media::Video> clip;
    std::optional<Media::File> picture;
};

// The events among the motion watch's files, newest first.
std::vector<EventFiles> eventFiles(const Media& media);

// Every copy of the picture or video called name, when the name has the
// form that hasForm accepts (Media::isPictureName, Media::isVideoName).
std::vector<Media::File> copiesOf(const Media& media, const std::string& name,
                                  bool (*hasForm)(const std::string&));
// Removes a file of the program's own and logs it; one already gone is no
// error.
void removeFile(Context& context, const Media::File& file, const Call& call);
// Removes the copies of one picture or video and says so; 404 for none.
void removeCopies(Context& context, Call& call, const std::vector<Media::File>& copies);
// Removes every copy of those of the files (pictures or videos of the
// camera's own places) taken on the query's day, 400 without one, but for
// those marked to keep and those named in busy; says which went and which
// stayed.
void removeFilesOfDay(Context& context, Call& call, const std::vector<Media::File>& files,
                      const std::set<std::string>& busy = {});
// Whether one of the files is marked to keep: a day's deletion leaves it.
bool anyKept(const std::vector<Media::File>& files);
void sendDeleted(Call& call, const std::vector<std::string>& deleted,
                 const std::vector<std::string>& kept = {});
// Marks files of the program's own kept (POST) or no longer kept (DELETE)
// with a marker beside each, which retention and loop recording honour.
void markKept(Context& context, Call& call, const std::vector<Media::File>& files);

// One page of a list, newest first: the items of the query's day (all
// without one), older than the query's anchor "before" (a name, so that a
// page holds the same items however many arrive meanwhile), or else from
// the older numbered page, of the query's size. "next" is the anchor of the
// page after, null at the end; "newer" counts the items before the page (of
// the day), so that a page held still can say how many have come since.
template <typename Item, typename Stamp, typename ToJson>
void sendPage(Call& call, const std::vector<Item>& all, const std::string& key, Stamp stamp, ToJson toJson,
              const std::function<void(Poco::JSON::Object&)>& more = {}, int defaultSize = defaultPageSize)
{
    const int size = call.queryNumber("size", defaultSize, 1, std::max(500, defaultSize));
    const int pageNumber = call.queryNumber("page", 0, 0, 1000000);
    const DaySpan day = queryDay(call);
    std::optional<std::string> before;
    if (!call.query("before").empty())
    {
        before = stampOfName(call.query("before"));
        if (!before)
            throw HttpError(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, Messages::badAnchor);
    }
    std::vector<const Item*> chosen;
    for (const Item& item : all)
        if (day.holds(stamp(item)))
            chosen.push_back(&item);
    std::size_t from = 0;
    if (before)
        from =
            static_cast<std::size_t>(std::find_if(chosen.begin(), chosen.end(),
                                                  [&](const Item* item) { return stamp(*item) < *before; }) -
                                     chosen.begin());
    else
        from = static_cast<std::size_t>(std::min<std::uint64_t>(
            chosen.size(), static_cast<std::uint64_t>(pageNumber) * static_cast<std::uint64_t>(size)));
    const std::size_t to = from + std::min(chosen.size() - from, static_cast<std::size_t>(size));
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (std::size_t i = from; i < to; ++i)
        list->add(toJson(*chosen[i]));
    Poco::JSON::Object result;
    result.set("total", chosen.size());
    result.set("page", pageNumber);
    result.set("pageSize", size);
    result.set(key, list);
    result.set("newer", from);
    result.set("next",
               to < chosen.size() ? Poco::Dynamic::Var(stamp(*chosen[to - 1])) : Poco::Dynamic::Var());
    if (more)
        more(result);
    call.sendJson(Poco::Net::HTTPResponse::HTTP_OK, result);
}
} // namespace Web

/*
 * Handles pictures in two ways: a new one is taken through context.studio, while those already
 * stored are found through context.media. Deleting and keeping work on the copies found for a
 * name, and shared helpers do the paging, the sending and the marking.
 */
#include "web/Pictures.h"

#include "core/Studio.h"
#include "web/Handlers.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

using Poco::JSON::Object;
using Poco::Net::HTTPResponse;

namespace Web::Pictures
{
void list(Context& context, Call& call)
{
    // The newest whole picture, which a broken file named later does not hide.
    const auto newest = context.media.latestPicture();
    sendPage(
        call, context.media.pictures(), "pictures", stampOf,
        [&context](const Media::File& file) { return fileJson(file, context.base + "/pictures/"); },
        [&](Object& result)
        {
            // "newest" is set either way, to null when there is no whole picture.
            if (newest)
                result.set("newest", newest->name);
            else
                result.set("newest", Poco::Dynamic::Var());
        });
}

void take(Context& context, Call& call)
{
    std::string path;
    try
    {
        path = context.studio.takePicture(context.picturePrefix);
    }
    catch (const Poco::WriteFileException& exc)
    {
        throw HttpError(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, exc.displayText());
    }
    catch (const Poco::Exception& exc)
    {
        throw HttpError(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, exc.message());
    }
    // Only the file name goes to the client, not the path on disk.
    const std::string name = Poco::Path(path).getFileName();
    Object result;
    result.set("name", name);
    result.set("url", context.base + "/pictures/" + name);
    call.response.set("Location", context.base + "/pictures/" + name);
    call.sendJson(HTTPResponse::HTTP_CREATED, result);
}

void file(Context& context, Call& call)
{
    const auto picture = context.media.findPicture(call.param(0));
    if (!picture)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    sendPicture(context, call, *picture);
}

void remove(Context& context, Call& call)
{
    // isPictureName goes along with the name, as the kind of name this address is for.
    removeCopies(context, call, copiesOf(context.media, call.param(0), Media::isPictureName));
}

void removeDay(Context& context, Call& call)
{
    removeFilesOfDay(context, call, context.media.pictures());
}

void keep(Context& context, Call& call)
{
    markKept(context, call, copiesOf(context.media, call.param(0), Media::isPictureName));
}
} // namespace Web::Pictures

/*
 * Serves the page's files from the asset table: each handler only picks a path, and sendAsset
 * looks it up, answers 404 when it is absent, and sends the bytes with a type chosen by extension.
 */
#include "web/Page.h"

#include "web/Assets.h"
#include "web/Messages.h"

#include <Poco/Path.h>

using Poco::Net::HTTPResponse;

namespace Web::Page
{
namespace
{
std::string contentTypeOf(const std::string& path)
{
    // getExtension gives the part after the dot, without it, and the comparisons are
    // case-sensitive.
    const std::string extension = Poco::Path(path).getExtension();
    if (extension == "html")
        return "text/html; charset=utf-8";
    if (extension == "css")
        return "text/css; charset=utf-8";
    if (extension == "js")
        return "text/javascript; charset=utf-8";
    if (extension == "svg")
        return "image/svg+xml";
    if (extension == "webmanifest")
        return "application/manifest+json";
    return "application/octet-stream";
}

void sendAsset(Call& call, const std::string& path)
{
    const Asset* asset = findAsset(path);
    if (!asset)
        throw HttpError(HTTPResponse::HTTP_NOT_FOUND, Messages::notFound);
    // A browser may store the asset but must ask again before using it.
    call.response.set("Cache-Control", "no-cache");
    call.sendBytes(contentTypeOf(path), asset->data, asset->size);
}
} // namespace

void index(Context&, Call& call)
{
    sendAsset(call, "/index.html");
}

void asset(Context&, Call& call)
{
    // Table paths start with a slash, so the name "app.js" is looked up as "/app.js".
    sendAsset(call, "/" + call.param(0));
}

void favicon(Context&, Call& call)
{
    sendAsset(call, "/favicon.svg");
}
} // namespace Web::Page

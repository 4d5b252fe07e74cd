#pragma once

#include "web/Api.h"
#include "web/Media.h"
#include "web/Server.h"
#include "web/StreamHub.h"
#include "web/Thumbnails.h"

#include <memory>
#include <string>
#include <vector>

class Board;
class Studio;

namespace Poco
{
class Logger;
}

namespace Web
{
// The web interface of a running program: the server, and for each of the
// board's cameras its live view and its view of the camera's files. Serves
// from construction until stop() or destruction.
class Interface
{
public:
    struct Options
    {
        Settings settings;
        std::string version;
    };

    // Throws like Server when the address cannot be bound.
    Interface(const Options& options, Board& board, Poco::Logger& logger);
    ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // Ends every stream and connection and stops listening.
    void stop();

    std::string url() const { return _server->url(); }
    std::uint16_t port() const { return _server->port(); }
    // The first camera's live view.
    const StreamHub& hub() const { return _cameras.front()->hub; }

private:
    // What the routes of one camera work on.
    struct Camera
    {
        Camera(const Options& options, Studio& studio, const Thumbnails& thumbnails, bool first,
               Poco::Logger& logger);
        Media media;
        Media events;
        StreamHub hub;
        Context context;
    };

    Thumbnails _thumbnails;
    std::vector<std::unique_ptr<Camera>> _cameras;
    std::unique_ptr<Server> _server;
};
} // namespace Web

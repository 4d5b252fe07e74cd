#pragma once

#include "web/Api.h"
#include "web/Media.h"
#include "web/Server.h"
#include "web/StreamHub.h"
#include "web/Thumbnails.h"

#include <memory>
#include <string>

class Board;

namespace Poco
{
class Logger;
}

namespace Web
{
// The web interface of a running program: the server, its live view and
// its view of the program's files, over the one owner of the running work.
// Serves from construction until stop() or destruction.
class Interface
{
public:
    struct Options
    {
        Settings settings;
        Media::Places places;
        std::string version;
        std::string picturePrefix; // where pictures taken from the page go
        std::string timelapsePath; // where timelapses started from the page go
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
    const StreamHub& hub() const { return _hub; }

private:
    Media _media;
    Media _events;
    Thumbnails _thumbnails;
    StreamHub _hub;
    Context _context;
    std::unique_ptr<Server> _server;
};
} // namespace Web

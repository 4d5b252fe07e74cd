/*
 * Builds a Camera for each camera of the board, collects pointers to their contexts, and gives the
 * routes made from them to the server. The server comes last because its routes work on those
 * contexts, and stop() ends the hubs before the server.
 */
#include "web/Interface.h"

#include "core/Board.h"

namespace Web
{
namespace
{
// The camera's pictures from the page and the shell are in its home, the
// shell's timelapses' in its .pictures/, and the others' in the timelapse
// folders under its timelapse path.
Media::Places placesOf(const Studio& studio)
{
    const std::string& home = studio.home();
    const std::string& timelapses = studio.timelapsePath();
    Media::Places places;
    places.pictureDirs = {home, home + ".pictures/"};
    places.videoDirs = {home};
    // If both paths are the same text, adding the directories again would make findAll() return
    // one file twice.
    if (timelapses != home)
    {
        places.pictureDirs.push_back(timelapses + ".pictures/");
        places.videoDirs.push_back(timelapses);
    }
    places.folderRoots = {timelapses};
    return places;
}
} // namespace

// The context is built from the hub and both Media, so it must stay declared after them. The first
// camera gets an empty prefix, one named "yard" gets "/cameras/yard".
Interface::Camera::Camera(const Options& options, Studio& studio, const Thumbnails& thumbnails, bool first,
                          Poco::Logger& logger)
    : media(placesOf(studio), &logger),
      events(Media::Places{{studio.motionPath()}, {studio.motionPath()}}, &logger),
      hub(studio.feed(), options.settings.streamFps, options.settings.streamBand, logger),
      context{studio,
              hub,
              media,
              events,
              thumbnails,
              logger,
              options.version,
              studio.home(),
              studio.timelapsePath(),
              first ? std::string() : "/cameras/" + studio.name()}
{
}

Interface::Interface(const Options& options, Board& board, Poco::Logger& logger)
    : _thumbnails(Thumbnails::defaultLimitBytes, &logger)
{
    std::vector<Context*> contexts;
    for (std::size_t i = 0; i < board.size(); ++i)
    {
        _cameras.push_back(std::make_unique<Camera>(options, board.at(i), _thumbnails, i == 0, logger));
        // The unique_ptr keeps the Camera in place when _cameras grows, so this pointer stays
        // valid.
        contexts.push_back(&_cameras.back()->context);
    }
    _server = std::make_unique<Server>(options.settings, boardRoutes(contexts), logger);
}

Interface::~Interface()
{
    stop();
}

void Interface::stop()
{
    // Live::stream watches hub.stopping(), so its loops can end before the server stops.
    for (const std::unique_ptr<Camera>& camera : _cameras)
        camera->hub.stop();
    if (_server)
        _server->stop();
}
} // namespace Web

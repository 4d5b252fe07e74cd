#include "web/Interface.h"

#include "core/Studio.h"

namespace Web
{
namespace
{
Media::Places withFolders(Media::Places places, const std::string& timelapsePath)
{
    places.folderRoots.push_back(timelapsePath);
    return places;
}
} // namespace

Interface::Interface(const Options& options, Studio& studio, Poco::Logger& logger)
    : _media(withFolders(options.places, options.timelapsePath), &logger),
      _events(Media::Places{{studio.motion().path}, {studio.motion().path}}, &logger),
      _thumbnails(Thumbnails::defaultLimitBytes, &logger),
      _hub(studio.feed(), options.settings.streamFps, options.settings.streamBand, logger),
      _context{studio,
               _hub,
               _media,
               _events,
               _thumbnails,
               logger,
               options.version,
               options.picturePrefix,
               options.timelapsePath},
      _server(std::make_unique<Server>(options.settings, routes(_context), logger))
{
}

Interface::~Interface()
{
    stop();
}

void Interface::stop()
{
    _hub.stop();
    _server->stop();
}
} // namespace Web

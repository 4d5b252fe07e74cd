#include "web/Interface.h"

#include "core/Board.h"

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

Interface::Interface(const Options& options, Board& board, Poco::Logger& logger)
    : _media(withFolders(options.places, options.timelapsePath), &logger),
      _events(Media::Places{{board.first().motionPath()}, {board.first().motionPath()}}, &logger),
      _thumbnails(Thumbnails::defaultLimitBytes, &logger),
      _hub(board.first().feed(), options.settings.streamFps, options.settings.streamBand, logger),
      _context{board.first(),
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

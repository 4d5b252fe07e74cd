/*
 * Builds one Studio per configured camera, shares one uploader between them and takes both down in
 * a fixed order. The uploader's question whether a file still grows is answered by asking the
 * studios under _mutex, so changes to the list take that lock too, while lookups and the start and
 * stop calls read it without. An empty camera name means the first camera.
 */
#include "core/Board.h"

#include "core/Messages.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

Board::Board(Config config, Poco::Logger& logger) : _logger(logger)
{
    if (config.cameras.empty())
        throw Poco::InvalidArgumentException(Messages::noCameras);
    if (config.upload)
    {
        // The callback holds this, so the uploader has to be stopped while the Board still exists;
        // takeDown() sees to that.
        config.upload->inUse = [this](const std::string& path)
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (const std::unique_ptr<Studio>& studio : _studios)
                if (studio->growing(path))
                    return true;
            return false;
        };
        _uploader = std::make_shared<Upload::Uploader>(std::move(*config.upload), _logger);
    }
    try
    {
        for (Studio::Config& camera : config.cameras)
        {
            if (!camera.home.empty())
                Poco::File(camera.home).createDirectories();
            camera.upload.reset();
            camera.sharedUploader = _uploader;
            // Built before the lock is taken, so that the uploader's questions need not wait for a
            // camera to be constructed.
            auto studio = std::make_unique<Studio>(std::move(camera), logger);
            std::lock_guard<std::mutex> lock(_mutex);
            _studios.push_back(std::move(studio));
        }
    }
    catch (...)
    {
        // No destructor runs for a constructor that throws, so the cameras built so far are
        // stopped here.
        takeDown();
        throw;
    }
}

Board::~Board()
{
    takeDown();
}

void Board::takeDown()
{
    while (true)
    {
        // One camera at a time, so that those not yet stopped still answer whether a file grows.
        std::unique_ptr<Studio> last;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_studios.empty())
                break;
            last = std::move(_studios.back());
            _studios.pop_back();
        }
        // Outside the lock: its timelapses hand their last videos to the
        // uploader as they stop.
        last.reset();
    }
    if (_uploader)
        _uploader->stop();
}

std::vector<std::string> Board::names() const
{
    std::vector<std::string> names;
    for (const std::unique_ptr<Studio>& studio : _studios)
        names.push_back(studio->name());
    return names;
}

Studio* Board::find(const std::string& name)
{
    for (const std::unique_ptr<Studio>& studio : _studios)
        if (studio->name() == name)
            return studio.get();
    return nullptr;
}

Studio& Board::camera(const std::string& name)
{
    if (name.empty())
        return first();
    if (Studio* studio = find(name))
        return *studio;
    throw Poco::NotFoundException(Messages::noSuchCamera, name);
}

void Board::each(void (Studio::*operation)())
{
    for (const std::unique_ptr<Studio>& studio : _studios)
        ((*studio).*operation)();
}

void Board::startRenders()
{
    each(&Studio::startRenders);
}

void Board::startRetention()
{
    each(&Studio::startRetention);
}

void Board::stopMotion()
{
    for (const std::unique_ptr<Studio>& studio : _studios)
        studio->stopMotion();
}

void Board::stopTimelapses()
{
    each(&Studio::stopTimelapses);
}

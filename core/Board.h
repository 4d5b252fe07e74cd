#pragma once

#include "core/Studio.h"

#include <Poco/Logger.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The board's cameras: one Studio each (its feed, motion watch, timelapses,
// folders and retention), in the order they were listed, and the queue of
// copies off the board that they share. The front ends find a camera's
// Studio here by name; the first camera is the one the addresses, topics
// and commands without a name mean.
class Board
{
public:
    struct Config
    {
        std::vector<Studio::Config> cameras; // at least one; names unique
        // Copies of every camera's finished files; none: no copies.
        std::optional<Upload::Config> upload;
    };

    // Creates each camera's home folder and its Studio. Throws a framework
    // file exception when a folder cannot be created, and
    // Poco::InvalidArgumentException without cameras.
    Board(Config config, Poco::Logger& logger);
    // Stops the cameras' work last first, then the copies.
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    std::size_t size() const { return _studios.size(); }
    Studio& at(std::size_t index) { return *_studios.at(index); }
    const Studio& at(std::size_t index) const { return *_studios.at(index); }
    Studio& first() { return at(0); }
    std::vector<std::string> names() const;
    // The camera of that name, or nothing.
    Studio* find(const std::string& name);
    // The camera of that name, the first for ""; throws
    // Poco::NotFoundException "No camera named" for any other.
    Studio& camera(const std::string& name);

    // For every camera: see Studio.
    void startRenders();
    void startRetention();
    void stopMotion();
    void stopTimelapses();

private:
    void takeDown();
    void each(void (Studio::*operation)());

    Poco::Logger& _logger;
    std::shared_ptr<Upload::Uploader> _uploader;
    // Guards _studios against the uploader's thread, which asks every camera
    // whether a file still grows while the Board is built and taken down.
    mutable std::mutex _mutex;
    std::vector<std::unique_ptr<Studio>> _studios;
};

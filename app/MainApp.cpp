#include "app/MainApp.h"

#include "app/Messages.h"
#include "app/Settings.h"
#include "shell/Messages.h"
#include "shell/ShellInput.h"
#include "timer/StorageGuard.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionCallback.h>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <unistd.h>

using Poco::Util::Option;
using Poco::Util::OptionCallback;

namespace
{
// Poco's console channel writes a line's text and its newline apart, so a
// line another writer of the error output (a timelapse's report) puts out
// in between runs into the log line and leaves a blank one. Each line here
// goes out in one write.
class WholeLineChannel : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        const std::string line = message.getText() + "\n";
        std::lock_guard<std::mutex> lock(_mutex);
        std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
        std::cerr.flush();
    }

private:
    std::mutex _mutex;
};

// Gives the camera a moment before the shot, as people expect of a webcam
// that has just been switched on.
constexpr std::chrono::milliseconds settleAfterOpen{500};

// Takes one dated picture into prefix and returns the exit status that
// describes the outcome; failures are reported on standard error.
int shoot(Studio& studio, const std::string& prefix)
{
    try
    {
        studio.takePicture(prefix, false, settleAfterOpen);
        return Poco::Util::Application::EXIT_OK;
    }
    catch (const Poco::WriteFileException& exc)
    {
        std::cerr << exc.displayText() << std::endl;
        return Poco::Util::Application::EXIT_CANTCREAT;
    }
    catch (const Timer::NoRoomException& exc)
    {
        // Refused for space: the camera worked, the picture cannot be saved.
        std::cerr << exc.displayText() << std::endl;
        return Poco::Util::Application::EXIT_CANTCREAT;
    }
    catch (const Poco::Exception& exc)
    {
        std::cerr << exc.displayText() << std::endl;
        return Poco::Util::Application::EXIT_UNAVAILABLE;
    }
    catch (const std::exception& exc)
    {
        std::cerr << exc.what() << std::endl;
        return Poco::Util::Application::EXIT_SOFTWARE;
    }
}
} // namespace

MainApp::MainApp() : _quit(false) {}

MainApp::~MainApp() = default;

void MainApp::initialize(Poco::Util::Application& self)
{
    // The work is split over threads of its own already (the camera, each
    // viewer, the motion watch, each timelapse). OpenCV's pool would split
    // each small image again, and its workers spin and wake for every one:
    // on a board that costs more CPU than it saves time.
    cv::setNumThreads(1);
    // Time-stamped lines, so that a service journal or a log file shows when
    // timelapses started and stopped. The logger changes from the start-up
    // one to the application's during initialisation, so both get them.
    Poco::AutoPtr<Poco::Channel> channel = new Poco::FormattingChannel(
        new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S UTC %p: %t"), new WholeLineChannel);
    Poco::Logger::root().setChannel(channel);
    logger().setChannel(channel);
    try
    {
        loadConfiguration(PRIO_DEFAULT);
        if (!_quit)
        {
            // Refuse bad settings now, not at the first shot hours later.
            Settings::board(config());
            _web = Settings::web(config());
            _mqttSettings = Settings::mqtt(config());
            for (const Settings::Unattended& camera : Settings::unattended(config()))
            {
                if (camera.schedule)
                    _unattended.emplace_back(camera.name, *camera.schedule);
                if (camera.motion)
                    _motionCameras.push_back(camera.name);
            }
        }
    }
    catch (const Poco::Exception& exc)
    {
        // A broken default configuration file or setting is a configuration
        // error like a broken --config-file, and ends the run the same way.
        logger().log(exc);
        _exitCode = EXIT_CONFIG;
        _quit = true;
    }
    Poco::Util::Application::initialize(self);
    logger().setChannel(channel);
}

void MainApp::uninitialize()
{
    Poco::Util::Application::uninitialize();
}

void MainApp::reinitialize(Poco::Util::Application& self)
{
    Poco::Util::Application::reinitialize(self);
}

void MainApp::defineOptions(Poco::Util::OptionSet& options)
{
    Poco::Util::Application::defineOptions(options);

    options.addOption(Option("help", "h", "display help information on command line arguments", false)
                          .required(false)
                          .repeatable(false)
                          .callback(OptionCallback<MainApp>(this, &MainApp::handleHelp)));
    options.addOption(Option("snap-picture", "P", "snaps a picture and save it to file", false)
                          .required(false)
                          .repeatable(false)
                          .argument("file", false)
                          .callback(OptionCallback<MainApp>(this, &MainApp::handleSnapPicture)));
    options.addOption(Option("config-file", "f", "load configuration data from a file", false)
                          .required(false)
                          .repeatable(true)
                          .argument("file", true)
                          .callback(OptionCallback<MainApp>(this, &MainApp::handleConfig)));
    options.addOption(Option("cmd-only", "c", "disables the web interface", false)
                          .required(false)
                          .repeatable(false)
                          .callback(OptionCallback<MainApp>(this, &MainApp::handleCmdOnly)));
    options.addOption(
        Option("timelapse", "t",
               "runs a timelapse: start, intervalSnap, intervalCreate (ms) and FPS, separated by blanks "
               "or commas; runs until SIGINT or SIGTERM when input is not a terminal",
               false)
            .required(false)
            .repeatable(true)
            .argument("schedule", true)
            .callback(OptionCallback<MainApp>(this, &MainApp::handleTimelapseOption)));
    options.addOption(
        Option("motion", "m",
               "starts a motion watch (see the motion.* settings); runs until SIGINT or SIGTERM "
               "when input is not a terminal",
               false)
            .required(false)
            .repeatable(false)
            .callback(OptionCallback<MainApp>(this, &MainApp::handleMotionOption)));
    options.addOption(Option("version", "v", "displays the software version", false)
                          .required(false)
                          .repeatable(false)
                          .callback(OptionCallback<MainApp>(this, &MainApp::handleVersion)));
}

void MainApp::handleHelp(const std::string&, const std::string&)
{
    _quit = true;
    displayHelp();
    stopOptionsProcessing();
}

void MainApp::handleVersion(const std::string&, const std::string&)
{
    _quit = true;
    displayVersion();
    stopOptionsProcessing();
}

void MainApp::handleSnapPicture(const std::string&, const std::string& value)
{
    _quit = true;
    // Settings are checked before the camera opens; a bad one is an option
    // error and ends the run with the configuration status.
    Studio::Config settings = Settings::studio(config());
    // Copies are made by the running program: a single shot leaves no
    // journal behind for it.
    settings.upload.reset();
    Studio studio(std::move(settings), logger());
    _exitCode = shoot(studio, value);
    stopOptionsProcessing();
}

void MainApp::handleTimelapseOption(const std::string&, const std::string& value)
{
    _unattended.emplace_back("", TimelapseSchedule::parse(value));
}

void MainApp::handleMotionOption(const std::string&, const std::string&)
{
    _motion = true;
}

void MainApp::handleCmdOnly(const std::string&, const std::string&)
{
    _cmdOnly = true;
}

void MainApp::handleConfig(const std::string&, const std::string& value)
{
    loadConfiguration(value, PRIO_DEFAULT);
}

void MainApp::displayHelp()
{
    Poco::Util::HelpFormatter helpFormatter(options());
    helpFormatter.setCommand(commandName());
    helpFormatter.setUsage(Messages::helpUsage);
    helpFormatter.setHeader(Messages::helpHeader);
    helpFormatter.format(std::cout);
}

void MainApp::displayVersion()
{
    std::cout << Messages::version << std::endl;
}

Camera::Settings MainApp::cameraSettings() const
{
    return Settings::camera(config());
}

int MainApp::main(const std::vector<std::string>&)
{
    if (!_quit)
        runUntilQuit();
    return _exitCode;
}

void MainApp::runUntilQuit()
{
    // Before any thread starts, so that all of them leave SIGINT and SIGTERM
    // to the shell.
    ShellInput input;
    try
    {
        _board.reset(new Board(Settings::board(config()), logger()));
    }
    catch (const Poco::Exception& exc)
    {
        // A camera's folder that cannot be made.
        logger().log(exc);
        _exitCode = EXIT_CANTCREAT;
        return;
    }
    _shell.reset(new Shell(*_board, std::cout, std::cerr, settleAfterOpen));
    try
    {
        for (std::size_t i = 0; i < _board->size(); ++i)
        {
            Studio& studio = _board->at(i);
            const auto count = std::count_if(_unattended.begin(), _unattended.end(),
                                             [&](const auto& work)
                                             { return &_board->camera(work.first) == &studio; });
            studio.checkRoomFor(static_cast<std::size_t>(count));
        }
        // Before the timelapses: a day they finish is queued for its film.
        _board->startRenders();
        for (const auto& [name, schedule] : _unattended)
        {
            Studio& studio = _board->camera(name);
            studio.startTimelapse(schedule, studio.timelapsePath());
        }
        for (std::size_t i = 0; i < _board->size(); ++i)
            if (_motion || std::count(_motionCameras.begin(), _motionCameras.end(), _board->at(i).name()))
                _board->at(i).startMotion();
        _board->startRetention();
    }
    catch (const TooManyTimelapsesException& exc)
    {
        // More schedules given than timelapse.max-running allows: the
        // settings disagree, as for any other bad value.
        logger().error(exc.message());
        _board->stopMotion();
        _board->stopTimelapses();
        _exitCode = EXIT_CONFIG;
        return;
    }
    catch (const Poco::Exception& exc)
    {
        logger().log(exc);
        _board->stopMotion();
        _board->stopTimelapses();
        _exitCode = EXIT_CANTCREAT;
        return;
    }
    if (!startWeb() || !startMqtt())
    {
        _webInterface.reset();
        _board->stopMotion();
        _board->stopTimelapses();
        return;
    }

    ShellInput::Result result = ShellInput::Result::EndOfInput;
    if (!unattended() || isatty(STDIN_FILENO))
    {
        while (!_quit && !_shell->quitRequested())
        {
            std::cout << Messages::prompt << std::flush;
            std::string line;
            result = input.readLine(line);
            if (result != ShellInput::Result::Line)
            {
                // The end of input and SIGINT or SIGTERM end the shell as
                // "quit" does.
                if (isatty(STDOUT_FILENO))
                    std::cout << std::endl;
                break;
            }
            processInternalCLIOptions(line);
        }
    }
    if (unattended() && !_shell->quitRequested() && result == ShellInput::Result::EndOfInput)
    {
        logger().information(Messages::waitingForSignal);
        input.waitForSignal();
    }
    // The front ends go first: they use the Studio.
    _mqtt.reset();
    _webInterface.reset();
    _shell.reset();
    _board.reset();
}

bool MainApp::startWeb()
{
    if (_cmdOnly || !_web.enabled)
        return true;
    Web::Interface::Options options;
    options.settings = _web;
    options.version = Messages::version;
    try
    {
        _webInterface = std::make_unique<Web::Interface>(options, *_board, logger());
    }
    catch (const Poco::Exception& exc)
    {
        logger().error(std::string(Messages::webNotListening) + _web.address + ":" +
                       std::to_string(_web.port) + ": " + exc.displayText());
        _exitCode = EXIT_UNAVAILABLE;
        return false;
    }
    logger().information(std::string(Messages::webListening) + _webInterface->url());
    return true;
}

bool MainApp::startMqtt()
{
    if (!_mqttSettings.enabled())
        return true;
    Mqtt::Bridge::Places places;
    places.version = Messages::version;
    try
    {
        _mqtt = std::make_unique<Mqtt::Bridge>(_mqttSettings, *_board, places, logger());
    }
    catch (const Poco::Exception& exc)
    {
        logger().error(std::string(Messages::mqttNotStarted) + exc.displayText());
        _exitCode = EXIT_CONFIG;
        return false;
    }
    return true;
}

void MainApp::processInternalCLIOptions(std::string line)
{
    if (_shell)
        _shell->execute(line);
}

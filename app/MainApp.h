#pragma once

#include "camera/Camera.h"
#include "core/Board.h"
#include "core/TimelapseSchedule.h"
#include "mqtt/Bridge.h"
#include "mqtt/Settings.h"
#include "shell/Shell.h"
#include "web/Interface.h"
#include "web/Settings.h"

#include <Poco/Util/Application.h>
#include <Poco/Util/OptionSet.h>

#include <memory>
#include <string>
#include <vector>

// The application frame: command-line options, configuration and lifecycle.
// It makes the Board, which owns every camera's running work, starts the timelapses
// asked for by options and configuration, and runs the shell over it, which
// reads one command a line from standard input until "quit" or "exit".
class MainApp : public Poco::Util::Application
{
public:
    MainApp();
    ~MainApp() override;

    // Runs one shell line; only while the program runs.
    void processInternalCLIOptions(std::string line);

    // The camera settings for the next shot, from the environment and the
    // configuration loaded so far. Throws Poco::InvalidArgumentException for
    // a value out of range.
    Camera::Settings cameraSettings() const;

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void reinitialize(Poco::Util::Application& self) override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    int main(const std::vector<std::string>& args) override;

private:
    void handleHelp(const std::string& name, const std::string& value);
    void handleVersion(const std::string& name, const std::string& value);
    void handleSnapPicture(const std::string& name, const std::string& value);
    void handleConfig(const std::string& name, const std::string& value);
    void handleTimelapseOption(const std::string& name, const std::string& value);
    void handleMotionOption(const std::string& name, const std::string& value);
    void handleCmdOnly(const std::string& name, const std::string& value);
    void displayHelp();
    void displayVersion();

    // Runs the shell and, with timelapses or a motion watch from the command
    // line or the configuration, goes on without it until SIGINT or SIGTERM.
    void runUntilQuit();
    bool unattended() const { return !_unattended.empty() || _motion || !_motionCameras.empty(); }
    // Starts the web interface unless it is switched off; false, with the
    // exit status set, when it cannot listen.
    bool startWeb();
    // Starts the broker client when mqtt.host is set; false, with the exit
    // status set, when it cannot be set up (a broker that is down is no
    // reason: it connects in the background).
    bool startMqtt();

    bool _quit;
    std::unique_ptr<Board> _board;
    std::unique_ptr<Shell> _shell;
    bool _cmdOnly = false;
    Web::Settings _web;
    std::unique_ptr<Web::Interface> _webInterface;
    Mqtt::Settings _mqttSettings;
    std::unique_ptr<Mqtt::Bridge> _mqtt;
    // From --timelapse (the first camera's, named "") and each camera's
    // timelapse.schedule.
    std::vector<std::pair<std::string, TimelapseSchedule>> _unattended;
    bool _motion = false;                     // from --motion: every camera's
    std::vector<std::string> _motionCameras; // from their motion.enable
    int _exitCode = EXIT_OK;
};

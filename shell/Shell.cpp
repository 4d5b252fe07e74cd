#include "shell/Shell.h"

#include "camera/DateTimeString.h"
#include "core/Board.h"
#include "core/Numbers.h"
#include "core/Studio.h"
#include "core/TimelapseSchedule.h"
#include "shell/Messages.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>

namespace
{
std::vector<std::string> words(const std::string& line)
{
    const Poco::StringTokenizer tokens(line, " ", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return {tokens.begin(), tokens.end()};
}

std::string describeCamera(const Camera::FeedState& state)
{
    std::ostringstream text;
    text << "Camera " << state.source << ": ";
    switch (state.kind)
    {
    case Camera::FeedState::Kind::Closed:
        text << Messages::cameraClosed;
        break;
    case Camera::FeedState::Kind::Open:
        text << Messages::cameraOpen << std::fixed << std::setprecision(1) << state.fps
             << Messages::framesPerSecond;
        break;
    case Camera::FeedState::Kind::Lost:
        text << Messages::cameraLost << DateTimeString().getISO(true, true, state.since) << ": "
             << state.reason;
        break;
    }
    return text.str();
}

std::string describeTimelapse(const Studio::TimelapseInfo& info)
{
    const auto& progress = info.progress;
    std::ostringstream text;
    text << "Timelapse " << info.number << " '" << info.name << "', started " << info.startedAt << ": "
         << info.schedule.describe() << "; " << progress.taken << " pictures taken, " << progress.failed
         << " failed";
    if (progress.missed > 0)
        text << ", " << progress.missed << Messages::missedWhileLost;
    if (progress.skipped > 0)
        text << ", " << progress.skipped << Messages::skippedLate;
    if (progress.waitingForPictures)
        text << "; " << Messages::waitingForPictures;
    text << "; last video: " << (progress.lastVideo.empty() ? "none" : progress.lastVideo)
         << "; last error: " << (progress.lastError.empty() ? "none" : progress.lastError) << "; free space: "
         << (info.space
                 ? Timer::formatBytes(info.space->available) + " of " + Timer::formatBytes(info.space->total)
                 : std::string("unknown"));
    return text.str();
}
std::string describeMotion(const Studio::MotionInfo& info)
{
    std::ostringstream text;
    text << "Motion watch: " << (info.on ? "on" : "off")
         << (info.waitingForCamera ? Messages::motionWaitingForCamera : "")
         << (info.inEvent ? ", in an event" : "") << ", " << info.events
         << (info.events == 1 ? " event" : " events") << "; last event: ";
    if (!info.last)
        text << "none";
    else
    {
        const Timer::MotionWatch::Event& event = *info.last;
        text << DateTimeString().getISO(true, true, event.first) << ", " << std::fixed << std::setprecision(1)
             << double(event.last - event.first) / 1e6 << " s, largest change " << event.largest << "%";
        if (!event.picture.empty())
            text << ", " << event.picture;
        if (!event.clip.empty())
            text << ", " << event.clip;
        if (!event.error.empty())
            text << "; error: " << event.error;
    }
    text << "; free space: "
         << (info.space
                 ? Timer::formatBytes(info.space->available) + " of " + Timer::formatBytes(info.space->total)
                 : std::string("unknown"));
    return text.str();
}

// A line per kind of media: "Motion events: 12 using 3.4 MB (1.1 MB kept), 5
// removed in the last day (2.0 MB), oldest: <name>".
std::string describeMedia(const Retention::Status& status)
{
    if (status.lastSweep.empty())
        return Messages::mediaNotSwept;
    std::ostringstream text;
    const Retention::Kind* kinds[] = {&status.motion, &status.timelapsePictures, &status.timelapseFolders,
                                      &status.shots};
    for (std::size_t i = 0; i < 4; ++i)
    {
        const Retention::Kind& kind = *kinds[i];
        text << (i ? "\n" : "") << Messages::mediaKinds[i] << ": " << kind.items << Messages::mediaUsing
             << Timer::formatBytes(kind.bytes) << " (" << Timer::formatBytes(kind.keptBytes)
             << Messages::mediaKept << kind.removedItemsDay << Messages::mediaRemoved
             << Timer::formatBytes(kind.removedDay) << Messages::mediaOldest
             << (kind.oldest.empty() ? "none" : kind.oldest);
    }
    return text.str();
}

// "Uploads to nas:cam: 3 waiting, 1.2 MB; 17 copied; last error: ..."
std::string describeUploads(const Studio::UploadInfo& info)
{
    const Upload::Uploader::Status& status = info.status;
    std::ostringstream text;
    text << Messages::uploadsTo << info.remote << ": " << status.items << Messages::uploadsWaiting
         << Timer::formatBytes(status.bytes) << "; " << status.copied << Messages::uploadsCopied
         << (status.failing ? Messages::uploadsFailing : "")
         << "; last error: " << (status.lastError.empty() ? "none" : status.lastError);
    return text.str();
}
} // namespace

Shell::Shell(Board& board, std::ostream& out, std::ostream& err, std::chrono::milliseconds settle)
    : _board(board), _out(out), _err(err), _settle(settle)
{
}

bool Shell::several() const
{
    return _board.size() > 1;
}

Studio* Shell::cameraAt(const std::vector<std::string>& words, std::size_t at, bool& named)
{
    named = false;
    if (at >= words.size())
        return &_board.first();
    if (Studio* studio = _board.find(words[at]))
    {
        named = true;
        return studio;
    }
    if (!several())
        return &_board.first();
    try
    {
        _board.camera(words[at]);
    }
    catch (const Poco::NotFoundException& exc)
    {
        _err << exc.message() << std::endl;
    }
    return nullptr;
}

Studio* Shell::leadingCamera(const std::vector<std::string>& words, std::size_t plain, const char* usage)
{
    if (words.size() != plain && words.size() != plain + 1)
    {
        _out << usage << std::endl;
        return nullptr;
    }
    bool named = false;
    Studio* studio = cameraAt(words, words.size() == plain + 1 ? 1 : words.size(), named);
    if (studio && words.size() == plain + 1 && !named)
    {
        _out << usage << std::endl;
        return nullptr;
    }
    return studio;
}

const std::vector<Shell::Command>& Shell::commands()
{
    static const std::vector<Command> table = {
        {"picture", "[camera]",
         "takes a dated picture into the working directory (a camera of several: its folder)",
         &Shell::picture},
        {"timelapse", "[camera] <start> <intervalSnap> <intervalCreate> <FPS>",
         "starts a timelapse (times in ms); 'timelapse help' shows the usage", &Shell::timelapse},
        {"status", "[camera]", "shows the camera, the running timelapses, the motion watch and the uploads",
         &Shell::status},
        {"cameras", "", "lists the cameras: each one's state, motion watch and timelapses", &Shell::cameras},
        {"stop", "[camera] <number>", "stops a running timelapse after its current picture or video",
         &Shell::stop},
        {"motion", "[start|stop] [camera]", "starts or stops the motion watch; alone, shows it",
         &Shell::motion},
        {"render", "[camera] <folder> <from> <to> <seconds>",
         "makes an MP4 film of a timelapse's pictures: folder . or a timelapse folder, from and to UTC "
         "stamps such as 20160102T030405 or - for the first and last picture, the film's length in seconds",
         &Shell::render},
        {"renders", "[camera]", "lists the films asked for and how far they are", &Shell::renders},
        {"help", "", "lists the commands", &Shell::help},
        {"quit", "", "ends the program", &Shell::quit},
        {"exit", "", "ends the program", &Shell::quit},
    };
    return table;
}

void Shell::execute(const std::string& line)
{
    const std::vector<std::string> tokens = words(line);
    if (tokens.empty())
        return;
    for (const Command& command : commands())
    {
        if (tokens[0] == command.name)
        {
            (this->*command.handler)(tokens, line);
            return;
        }
    }
    _out << Messages::unknownArgument << std::endl;
}

void Shell::picture(const std::vector<std::string>& words, const std::string&)
{
    // With one camera, words after the command are ignored, as they were.
    bool named = false;
    Studio* studio = cameraAt(words, 1, named);
    if (!studio)
        return;
    try
    {
        studio->takePicture(studio->home(), true, _settle);
    }
    catch (const Poco::Exception& exc)
    {
        _err << exc.displayText() << std::endl;
    }
    catch (const std::exception& exc)
    {
        _err << exc.what() << std::endl;
    }
}

void Shell::timelapse(const std::vector<std::string>& typed, const std::string& line)
{
    // The words after the command are not case-sensitive: "timelapse HELP".
    const std::vector<std::string> tokens = words(Poco::toLower(line));
    if (tokens.size() > 1 && tokens[1] == "help")
    {
        _out << Messages::timelapseUsage << std::endl;
        return;
    }
    // A camera's name before the four numbers, as typed: names are
    // case-sensitive. A first word that names no camera and is a number is
    // a number too many, as it always was.
    Studio* studio = &_board.first();
    std::size_t first = 1;
    if (tokens.size() == 6)
    {
        studio = _board.find(typed[1]);
        const unsigned char lead = static_cast<unsigned char>(typed[1][0]);
        const bool number = std::isdigit(lead) || lead == '-' || lead == '+';
        if (!studio && several() && !number)
        {
            bool named = false;
            cameraAt(typed, 1, named);
            return;
        }
        first = 2;
    }
    if (!studio || tokens.size() != first + 4)
    {
        _out << Messages::timelapseWrongUse << std::endl;
        return;
    }
    try
    {
        const TimelapseSchedule schedule = TimelapseSchedule::parse(
            {tokens[first], tokens[first + 1], tokens[first + 2], tokens[first + 3]});
        _out << Messages::startingTimelapse << std::endl;
        studio->startTimelapse(schedule, studio->home());
    }
    catch (const TooManyTimelapsesException& exc)
    {
        _err << exc.message() << std::endl;
    }
    catch (const Poco::InvalidArgumentException& exc)
    {
        _err << exc.message() << std::endl;
    }
    catch (const Poco::Exception& exc)
    {
        _err << exc.displayText() << std::endl;
    }
}

void Shell::status(const std::vector<std::string>& words, const std::string&)
{
    // With one camera, words after the command are ignored, as they were.
    bool named = false;
    Studio* studio = cameraAt(words, 1, named);
    if (!studio)
        return;
    for (std::size_t i = 0; i < _board.size(); ++i)
    {
        Studio& camera = _board.at(i);
        if (named && &camera != studio)
            continue;
        if (several())
            _out << Messages::cameraHeading1 << camera.name() << Messages::cameraHeading2 << std::endl;
        statusOf(camera);
    }
    // One queue of copies for every camera.
    if (const auto uploads = studio->uploads())
        _out << describeUploads(*uploads) << std::endl;
}

void Shell::statusOf(Studio& studio)
{
    _out << describeCamera(studio.cameraState()) << std::endl;
    const std::vector<Studio::TimelapseInfo> timelapses = studio.timelapses();
    if (timelapses.empty())
        _out << Messages::noTimelapse << std::endl;
    for (const Studio::TimelapseInfo& info : timelapses)
        _out << describeTimelapse(info) << std::endl;
    _out << describeMotion(studio.motion()) << std::endl;
    _out << describeMedia(studio.retentionStatus()) << std::endl;
}

void Shell::cameras(const std::vector<std::string>&, const std::string&)
{
    // "door: Camera /dev/video0: open, 10.0 frames per second; motion watch
    // on; 2 timelapses running"
    for (std::size_t i = 0; i < _board.size(); ++i)
    {
        Studio& camera = _board.at(i);
        const std::size_t timelapses = camera.timelapses().size();
        _out << camera.name() << ": " << describeCamera(camera.cameraState()) << "; "
             << (camera.motion().on ? Messages::motionOnShort : Messages::motionOffShort) << "; ";
        if (timelapses == 0)
            _out << Messages::noTimelapseShort;
        else
            _out << timelapses
                 << (timelapses == 1 ? Messages::timelapseRunning : Messages::timelapsesRunning);
        _out << std::endl;
    }
}

void Shell::motion(const std::vector<std::string>& words, const std::string&)
{
    // "motion", "motion door", "motion start|stop" and "motion start|stop door".
    const bool verb = words.size() > 1 && (words[1] == "start" || words[1] == "stop");
    const std::size_t at = verb ? 2 : 1;
    if (words.size() > at + 1)
    {
        _out << Messages::motionUsage << std::endl;
        return;
    }
    bool named = false;
    Studio* studio = cameraAt(words, at, named);
    if (!studio)
        return;
    if (words.size() == at + 1 && !named)
        _out << Messages::motionUsage << std::endl;
    else if (!verb)
        _out << describeMotion(studio->motion()) << std::endl;
    else if (words[1] == "start")
    {
        try
        {
            _out << (studio->startMotion() ? Messages::motionStartedLine : Messages::motionAlreadyOn)
                 << std::endl;
        }
        catch (const Poco::Exception& exc)
        {
            _err << exc.displayText() << std::endl;
        }
    }
    else
        _out << (studio->stopMotion() ? Messages::motionStoppedLine : Messages::motionAlreadyOff)
             << std::endl;
}

void Shell::stop(const std::vector<std::string>& words, const std::string&)
{
    // Each camera numbers its own timelapses: "stop garden 2".
    Studio* studio = leadingCamera(words, 2, Messages::stopUsage);
    if (!studio)
        return;
    const std::string& given = words.back();
    const Numbers::Whole whole = Numbers::readWhole(given);
    const int number = whole.kind == Numbers::Whole::Kind::Valid && whole.value > 0 &&
                               whole.value <= std::numeric_limits<int>::max()
                           ? static_cast<int>(whole.value)
                           : 0;
    if (number == 0)
    {
        _err << Messages::invalidTimelapseNumber << given << "'" << std::endl;
        return;
    }
    try
    {
        studio->stopTimelapse(number);
        _out << Messages::timelapseStoppedLine << number << std::endl;
    }
    catch (const Poco::NotFoundException& exc)
    {
        _err << exc.message() << std::endl;
    }
}

void Shell::render(const std::vector<std::string>& words, const std::string&)
{
    // The folder is the camera's: "." is its own timelapses' pictures.
    Studio* studio = leadingCamera(words, 5, Messages::renderUsage);
    if (!studio)
        return;
    const std::size_t first = words.size() - 4;
    Studio::RenderAsk ask;
    ask.folder = words[first];
    ask.from = words[first + 1];
    ask.to = words[first + 2];
    ask.selection.kind = Render::Selection::Kind::fitLength;
    if (!Numbers::readDecimal(words[first + 3], ask.selection.seconds))
    {
        _err << Messages::invalidSeconds << words[first + 3] << "'" << std::endl;
        return;
    }
    try
    {
        const Render::Record record = studio->startRender(ask);
        _out << Messages::renderQueued1 << record.id << Messages::renderQueued2 << record.request.output
             << std::endl;
    }
    catch (const Poco::Exception& exc)
    {
        _err << exc.displayText() << std::endl;
    }
}

void Shell::renders(const std::vector<std::string>& words, const std::string&)
{
    // With one camera, words after the command are ignored, as they were.
    bool named = false;
    Studio* studio = cameraAt(words, 1, named);
    if (!studio)
        return;
    bool any = false;
    for (std::size_t i = 0; i < _board.size(); ++i)
    {
        Studio& camera = _board.at(i);
        if (named && &camera != studio)
            continue;
        any = rendersOf(camera) || any;
    }
    if (!any)
        _out << Messages::noRenders << std::endl;
}

bool Shell::rendersOf(Studio& studio)
{
    const std::vector<Render::Record> records = studio.renders();
    for (const Render::Record& record : records)
    {
        // Each camera numbers its own renders: with several, a line names its camera.
        if (several())
            _out << studio.name() << ": ";
        _out << "Render " << record.id << ": " << Render::nameOf(record.state) << ", "
             << studio.renderFolderOf(record) << " "
             << (record.request.span.from.empty() ? "-" : record.request.span.from) << " "
             << (record.request.span.to.empty() ? "-" : record.request.span.to) << ", " << record.framesDone
             << "/" << record.framesTotal << Messages::renderFrames;
        if (record.secondsLeft >= 0)
            _out << ", " << static_cast<long long>(std::ceil(record.secondsLeft))
                 << Messages::renderSecondsLeft;
        if (!record.encoder.empty())
            _out << ", " << record.encoder;
        _out << ": " << (record.reason.empty() ? record.request.output : record.reason) << std::endl;
    }
    return !records.empty();
}

void Shell::help(const std::vector<std::string>&, const std::string&)
{
    // A usage too long for the column gets a line of its own.
    constexpr std::size_t width = 16;
    for (const Command& command : commands())
    {
        std::string usage = command.name;
        if (*command.arguments)
            usage += std::string(" ") + command.arguments;
        if (usage.size() > width)
            usage += "\n" + std::string(width + 2, ' ');
        else
            usage.resize(width, ' ');
        _out << "  " << usage << "  " << command.help << std::endl;
    }
}

void Shell::quit(const std::vector<std::string>&, const std::string&)
{
    _quit = true;
}

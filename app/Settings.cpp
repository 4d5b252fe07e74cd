/*
 * Turns the loaded configuration into the typed settings that the cameras, uploads, web interface
 * and MQTT bridge start with. Readers take the configuration, fall back to a default for an unset
 * key, and throw Poco::InvalidArgumentException for a value out of range or not understood.
 * Per-camera settings go through the same readers: a CameraView laid over the configuration puts a
 * camera's own key in place of the shared one. checkKeys refuses misspelt keys before values are
 * used; web and unattended do not call it themselves and count on board having run first, as it
 * does in MainApp.
 */
#include "app/Settings.h"

#include "app/Messages.h"
#include "core/Messages.h"
#include "core/Numbers.h"
#include "web/Guard.h"

#include <Poco/AutoPtr.h>
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <Poco/Path.h>
#include <Poco/StringTokenizer.h>
#include <Poco/URI.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

namespace Settings
{
namespace
{
[[noreturn]] void refuse(const std::string& key, const std::string& value, const std::string& why);

// A whole number from minimum to maximum, both included. The value for an unset key is not checked
// against the range: camera.width unset gives 0 though its minimum is 1, so 0 can stand for "not
// given".
int number(const Poco::Util::AbstractConfiguration& config, const std::string& key, int minimum, int maximum,
           int otherwise = 0)
{
    if (!config.has(key))
        return otherwise;
    const std::string value = config.getString(key);
    const Numbers::Whole whole = Numbers::readWhole(value);
    if (whole.kind == Numbers::Whole::Kind::NotWhole)
        refuse(key, value, Messages::notAWholeNumber);
    // The kind is tested before the value, so a number too large to be read is refused without
    // being compared.
    if (whole.kind == Numbers::Whole::Kind::TooLarge || whole.value < minimum || whole.value > maximum)
        refuse(key, value,
               Messages::mustBeBetween + std::to_string(minimum) + " and " + std::to_string(maximum));
    // The value lies between two ints by now, so the narrowing loses nothing.
    return static_cast<int>(whole.value);
}

// The common end of the failed checks. A camera.width of 0 gives "Invalid setting camera.width:
// '0' must be between 1 and 16384"; forCamera takes this form apart again, so the key must stay
// between the lead and the first colon. Being noreturn, it lets minFree and boolean end on a call
// to it.
[[noreturn]] void refuse(const std::string& key, const std::string& value, const std::string& why)
{
    throw Poco::InvalidArgumentException(std::string(Messages::invalidSetting) + key + ": '" + value + "' " +
                                         why);
}

// Reads an amount as a share or a size: "5%" gives the fraction 0.05, "500MB" gives 500 * 1024 *
// 1024 = 524288000 bytes. The unit may be in either case and set off by blanks. The reason is a
// parameter so that keepSize can refuse in its own words.
Timer::MinFree minFree(const std::string& key, const std::string& value,
                       const char* why = Messages::notAMinFree)
{
    const std::string text = Poco::trim(value);
    std::size_t end = 0;
    double number = 0;
    try
    {
        // Stops at the first character that is no part of the number: for "500MB" end becomes 3,
        // and the unit is read from there.
        number = std::stod(text, &end);
    }
    catch (const std::exception&)
    {
        // stod throws for a text without a number, the empty one included, and for a number beyond
        // the range of double.
        refuse(key, value, why);
    }
    // stod also takes signs, "inf" and "nan"; asking for a leading digit shuts them out. It
    // refuses ".5GB" as well, while "0.5GB" passes.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || !std::isfinite(number))
        refuse(key, value, why);
    const std::string unit = Poco::toUpper(Poco::trim(text.substr(end)));
    Timer::MinFree result;
    if (unit == "%")
    {
        // The leading digit has ruled out a negative share, so only the upper end is left to
        // check.
        if (number > 100)
            refuse(key, value, why);
        result.fraction = number / 100;
        return result;
    }
    // The order matters: a unit's index is its power of 1024.
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    for (int i = 0; i < 5; ++i)
    {
        // A number without a unit counts as bytes, so the empty unit matches in the first round
        // only.
        if (unit != units[i] && !(i == 0 && unit.empty()))
            continue;
        // For "20GB" i is 3, which gives 20 * 1024^3 = 21474836480.
        const double bytes = number * std::pow(1024.0, i);
        // Converting a double that does not fit into 64 bits is undefined behaviour, so sizes stop
        // just short of 2^64, about 1.845e19.
        if (bytes >= 1.8e19)
            refuse(key, value, why);
        result.bytes = static_cast<std::uint64_t>(bytes);
        // Zero bytes, from "0" or from "0.5B" cut down to a whole number, clear the share too, so
        // that the result asks for no room in either form.
        if (result.bytes == 0)
            result.fraction = 0;
        return result;
    }
    refuse(key, value, why);
}

// A decimal number in (minimum, maximum], or [minimum, maximum] when
// minimumAllowed; fallback when the key is unset.
double decimal(const Poco::Util::AbstractConfiguration& config, const std::string& key, double fallback,
               double minimum, double maximum, bool minimumAllowed)
{
    // The fallback is returned unchecked; the range binds only what the user wrote.
    if (!config.has(key))
        return fallback;
    const std::string value = config.getString(key);
    double result = 0;
    // Infinity and NaN must go before the range check: comparisons with NaN are false, so it would
    // slip through.
    if (!Numbers::readDecimal(value, result) || !std::isfinite(result))
        refuse(key, value, Messages::notADecimalNumber);
    // With minimumAllowed a value equal to the minimum passes: motion.pre may be 0, while
    // motion.gap of 0 "must be above 0 and at most 3600".
    if (result > maximum || result < minimum || (!minimumAllowed && result == minimum))
        refuse(key, value,
               std::string(minimumAllowed ? Messages::mustBeBetween : Messages::mustBeAbove) +
                   Poco::NumberFormatter::format(minimum) + (minimumAllowed ? " and " : Messages::andAtMost) +
                   Poco::NumberFormatter::format(maximum));
    return result;
}

// Days to keep a kind of media: unset for no limit.
std::optional<double> keepDays(const Poco::Util::AbstractConfiguration& config, const std::string& key)
{
    if (!config.has(key))
        return std::nullopt;
    // The key is known to be set, so the fallback 0 is not used. A written 0 is refused rather
    // than read as "delete at once" or "no limit"; 0.5 is half a day.
    return decimal(config, key, 0, 0, 36500, false);
}

// A kind's share of its filesystem or its size: unset for no limit, never 0.
std::optional<Timer::MinFree> keepSize(const Poco::Util::AbstractConfiguration& config,
                                       const std::string& key)
{
    if (!config.has(key))
        return std::nullopt;
    const std::string value = config.getString(key);
    const Timer::MinFree size = minFree(key, value, Messages::notAKeepSize);
    // Catches what minFree lets through for storage.min-free: "0" and "0.5B" both come to zero
    // bytes and a zero share. No limit is expressed by leaving the key unset.
    if (size.bytes == 0 && !(size.fraction > 0))
        refuse(key, value, Messages::notAKeepSize);
    return size;
}

// Same check as number, but mind the order of arguments: the fallback stands before the range here
// and after it there.
int whole(const Poco::Util::AbstractConfiguration& config, const std::string& key, int fallback, int minimum,
          int maximum)
{
    return config.has(key) ? number(config, key, minimum, maximum) : fallback;
}

// Every setting the program reads, one row each. A key in one of their
// namespaces, or in one kept for settings to come, that is not here is
// refused at start-up: a misspelt key would otherwise act as unset, which
// for a password is a surprise.
const char* const knownKeys[] = {
    "camera.source",
    "camera.width",
    "camera.height",
    "camera.warmup",
    "camera.timeout",
    "camera.format",
    "camera.max-pixels",
    "camera.follow-redirects",
    "picture.quality",
    "picture.keep-days",
    "timelapse.path",
    "timelapse.videos",
    "timelapse.schedule",
    "timelapse.max-running",
    "timelapse.keep-pictures-days",
    "timelapse.keep-days",
    "timelapse.keep-size",
    "timelapse.daily-render",
    "render.encoder",
    "render.quality",
    "storage.min-free",
    "storage.sweep-seconds",
    "http.enable",
    "http.address",
    "http.port",
    "http.user",
    "http.password",
    "http.max-clients",
    "http.stream-fps",
    "stream.band",
    "motion.enable",
    "motion.fps",
    "motion.threshold",
    "motion.min-area",
    "motion.frames",
    "motion.light-change",
    "motion.gap",
    "motion.pre",
    "motion.post",
    "motion.path",
    "motion.on-event",
    "motion.keep-days",
    "motion.keep-size",
    "motion.loop",
    "http.hosts",
    "http.request-timeout",
    "http.max-clients-per-address",
    "http.max-connections",
    "http.public-url",
    "http.tokens",
    "http.key-file",
    "mqtt.host",
    "mqtt.port",
    "mqtt.username",
    "mqtt.password",
    "mqtt.tls",
    "mqtt.ca-file",
    "mqtt.client-id",
    "mqtt.topic",
    "mqtt.discovery",
    "mqtt.discovery-prefix",
    "mqtt.commands",
    "upload.remote",
    "upload.config",
    "upload.kinds",
    "upload.bandwidth",
    "upload.then",
};
// Namespaces that hold no setting yet but will.
const char* const reservedNamespaces[] = {"stream"};

// Edits (insertions, removals, replacements) that turn one text into the other.
std::size_t distance(const std::string& a, const std::string& b)
{
    // One row of the edit-distance table, updated in place: after round i, row[j] holds the edits
    // that turn the first i characters of a into the first j of b. The start row is for an empty
    // a, where j insertions are needed.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        // Keeps the previous round's value for j - 1, which the update in place overwrites before
        // the next column needs it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            const std::size_t above = row[j];
            // The choices are to drop a's character, to insert b's, or to pair the two, which is
            // free when they are equal. Two swapped letters therefore cost 2: "fsp" to "fps".
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Every key under prefix that holds a value, at any depth.
void valueKeys(const Poco::Util::AbstractConfiguration& config, const std::string& prefix,
               std::vector<std::string>& found)
{
    // A key can hold a value and have children at once, so the prefix itself is looked at before
    // its children. This also finds a value set on a bare namespace, such as "http" alone.
    if (config.has(prefix))
        found.push_back(prefix);
    Poco::Util::AbstractConfiguration::Keys children;
    config.keys(prefix, children);
    for (const std::string& child : children)
        valueKeys(config, prefix + "." + child, found);
}
// Case and surrounding blanks do not matter, but the refusal quotes the value as it was written.
bool boolean(const Poco::Util::AbstractConfiguration& config, const std::string& key, bool fallback)
{
    if (!config.has(key))
        return fallback;
    const std::string value = config.getString(key);
    const std::string word = Poco::toLower(Poco::trim(value));
    for (const char* yes : {"true", "yes", "on", "1"})
        if (word == yes)
            return true;
    for (const char* no : {"false", "no", "off", "0"})
        if (word == no)
            return false;
    refuse(key, value, Messages::notTrueOrFalse);
}

// A topic of our own: no wildcards, no empty first or last level.
std::string topicName(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                      const std::string& fallback)
{
    // The fallback goes through the same check, which matters for mqtt.topic, whose default holds
    // the machine's name.
    const std::string value = config.getString(key, fallback);
    // The empty test must come first, since front and back need at least one character.
    if (value.empty() || value.find_first_of("+#") != std::string::npos || value.front() == '/' ||
        value.back() == '/')
        refuse(key, value, Messages::notATopic);
    return value;
}

// One rate of rclone's --bwlimit: a decimal number of KiB/s, or with a
// suffix B, K, M, G, T or P (bytes, KiB... per second), as rclone reads it.
bool bandwidthRate(const std::string& text)
{
    if (text.empty())
        return false;
    // The loop reads digits with at most one point and leaves i at the suffix: for "1.5M" it
    // counts two digits and stops at i = 3. A second point ends the number, so "1.2.3" leaves
    // ".3", which is no suffix.
    std::size_t digits = 0;
    bool point = false;
    std::size_t i = 0;
    for (; i < text.size(); ++i)
    {
        if (std::isdigit(static_cast<unsigned char>(text[i])))
            ++digits;
        else if (text[i] == '.' && !point)
            point = true;
        else
            break;
    }
    // Refuses a lone point or a suffix without a number, such as ".M".
    if (digits == 0)
        return false;
    // At most one letter may follow, so "10M" passes and "10MB" does not.
    const std::string suffix = text.substr(i);
    return suffix.empty() ||
           (suffix.size() == 1 && std::string("bBkKmMgGtTpP").find(suffix[0]) != std::string::npos);
}

// The namespaces whose keys a camera may set for itself, as
// "<namespace>.<camera>.<key>".
const char* const cameraNamespaces[] = {"camera", "picture", "motion", "timelapse", "stream"};

// Decides both which keys CameraView redirects and which keys checkKeys accepts with a camera's
// name in them. Other namespaces, such as storage, render and http, read the same for every
// camera.
bool cameraNamespace(const std::string& name)
{
    return std::find_if(std::begin(cameraNamespaces), std::end(cameraNamespaces),
                        [&](const char* known) { return name == known; }) != std::end(cameraNamespaces);
}

// Knows the plain "<namespace>.<key>" form only; checkKeys takes a camera's name out of a key
// before asking.
bool knownKey(const std::string& key)
{
    return std::find(std::begin(knownKeys), std::end(knownKeys), key) != std::end(knownKeys);
}

// The settings as one camera reads them: its own "<namespace>.<camera>.<key>"
// in place of "<namespace>.<key>", and, when several cameras are listed, its
// folders under its name unless it names them itself.
class CameraView : public Poco::Util::AbstractConfiguration
{
public:
    // The base is held by reference and must outlive the view. The callers pass separate as true
    // when "cameras" is set, even if it lists a single name.
    CameraView(const Poco::Util::AbstractConfiguration& base, std::string name, bool separate)
        : _base(base), _name(std::move(name)), _separate(separate)
    {
    }

protected:
    // has and the get functions of the base class come through here, so the readers need not know
    // that they read for one camera. For camera "front", motion.fps is looked up as
    // motion.front.fps first and as motion.fps after that.
    bool getRaw(const std::string& key, std::string& value) const override
    {
        const std::size_t dot = key.find('.');
        // Only keys with exactly one dot are redirected; "cameras" and keys that already name a
        // camera go to the base as they are.
        if (dot != std::string::npos && key.find('.', dot + 1) == std::string::npos &&
            cameraNamespace(key.substr(0, dot)))
        {
            // substr(dot) keeps its dot: "motion" + "." + "front" + ".fps".
            const std::string own = key.substr(0, dot) + "." + _name + key.substr(dot);
            if (_base.has(own))
            {
                // The raw text is passed on, so that references such as ${...} are expanded by the
                // view's own getString.
                value = _base.getRawString(own);
                return true;
            }
            // Keeps the files of several cameras apart: motion.path "/data/clips" becomes
            // "/data/clips/front/", and an unset timelapse.path becomes "front/". As a result has
            // is true for these two keys even when the configuration sets neither.
            if (_separate && (key == "timelapse.path" || key == "motion.path"))
            {
                value = _base.getRawString(key, key == "motion.path" ? Timer::MotionConfig().path : "");
                // An empty path gets no slash, or a relative folder would turn into one under the
                // root.
                if (!value.empty() && value.back() != '/')
                    value += '/';
                value += _name + "/";
                return true;
            }
        }
        // Returning false, rather than throwing, is what makes has and the defaults of the readers
        // work through the view.
        if (!_base.has(key))
            return false;
        value = _base.getRawString(key);
        return true;
    }
    // The base class demands this function, but the configuration underneath is const and cannot
    // be written to.
    void setRaw(const std::string&, const std::string&) override
    {
        throw Poco::NotImplementedException("a camera's settings are read only");
    }
    // Lists the base's keys unchanged, including those of other cameras, so checkKeys judges the
    // same keys through a view as without one.
    void enumerate(const std::string& key, Keys& range) const override { _base.keys(key, range); }

private:
    const Poco::Util::AbstractConfiguration& _base;
    const std::string _name;
    const bool _separate;
};

// A value refused as one camera of several read it: names the camera, and
// the camera's own key when the value came from it.
Poco::InvalidArgumentException forCamera(const Poco::Util::AbstractConfiguration& config,
                                         const std::string& name, const Poco::InvalidArgumentException& exc)
{
    std::string message = exc.message();
    const std::string lead = Messages::invalidSetting;
    const std::size_t colon = message.find(':');
    // Only a message with the lead at its very start is taken apart; other texts just get the
    // camera's name in front.
    if (message.rfind(lead, 0) == 0 && colon != std::string::npos)
    {
        // For "Invalid setting motion.fps: '99' must be between 1 and 30" this is motion.fps.
        const std::string key = message.substr(lead.size(), colon - lead.size());
        const std::size_t dot = key.find('.');
        if (dot != std::string::npos)
        {
            const std::string own = key.substr(0, dot) + "." + name + key.substr(dot);
            // If the camera has its own key, the bad value came from there and the message names
            // motion.front.fps. Otherwise the shared key is at fault and its name stays.
            if (config.has(own))
                message = lead + own + message.substr(colon);
        }
    }
    return Poco::InvalidArgumentException(Messages::cameraLabel + name + ": " + message);
}

// The Studio settings of the index-th of the cameras listed.
Studio::Config cameraStudio(const Poco::Util::AbstractConfiguration& config,
                            const std::vector<std::string>& names, std::size_t index)
{
    // Depends on the key being set, not on the number of names: a list of one camera still gets
    // its own folder, while without the key nothing is separated.
    const bool separate = config.has("cameras");
    // The view is reference-counted; the AutoPtr takes over its first reference and releases it
    // when a reader throws too.
    const Poco::AutoPtr<Poco::Util::AbstractConfiguration> view(
        new CameraView(config, names[index], separate));
    try
    {
        Studio::Config settings;
        settings.name = names[index];
        settings.home = separate ? names[index] + "/" : "";
        // The environment's camera is the first camera's: one variable
        // cannot name several.
        settings.camera = camera(*view, index == 0);
        settings.cameraTimeout = cameraTimeout(*view);
        settings.storage = storage(*view);
        settings.motion = motion(*view);
        // The fallback is the value the fresh Studio::Config starts with, so the default lives in
        // that type.
        settings.maxRunning = whole(*view, "timelapse.max-running", settings.maxRunning, 1, 1000);
        settings.retention = retention(*view);
        settings.renders = renders(*view);
        return settings;
    }
    catch (const Poco::InvalidArgumentException& exc)
    {
        // Without a list the user never named a camera, so the message is passed on unchanged.
        if (!separate)
            throw;
        throw forCamera(config, names[index], exc);
    }
}
} // namespace

// Collects the keys that hold a value in the program's own namespaces and throws for the first one
// that is neither a known key nor a known key for a listed camera. Other namespaces, such as
// Poco's own application and system, are not looked at.
void checkKeys(const Poco::Util::AbstractConfiguration& config)
{
    std::vector<std::string> namespaces(std::begin(reservedNamespaces), std::end(reservedNamespaces));
    // The namespaces are derived from the table, so a row added there also brings its namespace
    // under the check.
    for (const char* key : knownKeys)
    {
        const std::string name = std::string(key).substr(0, std::string(key).find('.'));
        if (std::find(namespaces.begin(), namespaces.end(), name) == namespaces.end())
            namespaces.push_back(name);
    }
    std::vector<std::string> keys;
    for (const std::string& name : namespaces)
        valueKeys(config, name, keys);
    // This checks the list itself as well, so a bad camera name is reported before any key is
    // judged.
    const std::vector<std::string> cameras = cameraNames(config);
    for (const std::string& key : keys)
    {
        if (knownKey(key))
            continue;
        // "<namespace>.<camera>.<key>": a known key for a camera listed.
        const std::size_t first = key.find('.');
        // A key without a dot makes first npos, and first + 1 wraps round to 0. The search then
        // finds nothing either, and second being npos keeps the tests below from using first.
        const std::size_t second = key.find('.', first + 1);
        // For "motion.front.fps" first is 6 and second is 12; the parts around the name join to
        // "motion.fps", which is known.
        if (second != std::string::npos && cameraNamespace(key.substr(0, first)) &&
            knownKey(key.substr(0, first) + key.substr(second)))
        {
            if (std::find(cameras.begin(), cameras.end(), key.substr(first + 1, second - first - 1)) !=
                cameras.end())
                continue;
            // The setting is spelt right and only its camera is not in the list, so a suggestion
            // for the key would mislead.
            throw Poco::InvalidArgumentException(Messages::unlistedCamera + key);
        }
        std::string message = Messages::unknownSetting + key;
        // A camera's own key is matched without its name, and suggested with it.
        std::string camera;
        std::string plain = key;
        // Reached with a listed camera but an unknown setting, such as motion.front.fsp, which is
        // compared as motion.fsp.
        if (second != std::string::npos && cameraNamespace(key.substr(0, first)) &&
            std::find(cameras.begin(), cameras.end(), key.substr(first + 1, second - first - 1)) !=
                cameras.end())
        {
            camera = key.substr(first + 1, second - first - 1);
            plain = key.substr(0, first) + key.substr(second);
        }
        std::string closest;
        std::size_t best = 4; // more edits than this is another word, not a slip
        for (const char* known : knownKeys)
        {
            const std::size_t edits = distance(plain, known);
            // Strictly less, so up to three edits bring a suggestion and four do not; among equals
            // the earlier row of the table wins.
            if (edits < best)
            {
                best = edits;
                closest = known;
            }
        }
        if (!closest.empty() && !camera.empty())
        {
            // The closest key may lie in a namespace that cameras cannot set for themselves. With
            // the name put into it, the suggestion would be refused in turn, so none is made.
            if (!cameraNamespace(closest.substr(0, closest.find('.'))))
                closest.clear();
            else
                closest.insert(closest.find('.') + 1, camera + ".");
        }
        if (!closest.empty())
            message += Messages::didYouMean + closest + "?";
        throw Poco::InvalidArgumentException(message);
    }
}

// Splits the list at commas, blanks and tabs and keeps its order, which makes the first name the
// camera that --snap-picture uses. The result is never empty, so callers may take index 0 without
// a check.
std::vector<std::string> cameraNames(const Poco::Util::AbstractConfiguration& config)
{
    if (!config.has("cameras"))
        return {"camera"};
    const std::string value = config.getString("cameras");
    std::vector<std::string> names;
    const Poco::StringTokenizer words(value, ", \t", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& name : words)
    {
        // The name becomes part of keys and of folder names: a dot would shift the parts of
        // "motion.<camera>.fps", and a slash would lead to another folder.
        const bool harmless =
            name.size() <= 32 &&
            std::all_of(name.begin(), name.end(),
                        [](char c)
                        { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
        if (!harmless)
            refuse("cameras", value, Messages::badCameraName + name);
        // Two cameras of one name would read the same keys and write into the same folder.
        if (std::find(names.begin(), names.end(), name) != names.end())
            refuse("cameras", value, Messages::duplicateCamera + name);
        names.push_back(name);
    }
    // Happens when the key is set to nothing but separators, such as ", ,".
    if (names.empty())
        refuse("cameras", value, Messages::noCameraNames);
    return names;
}

// Where environment is true, a non-empty LUMIVEX_CAMERA wins over camera.source; an empty one
// counts as unset.
Camera::Settings camera(const Poco::Util::AbstractConfiguration& config, bool environment)
{
    Camera::Settings settings;
    // Not settings.source, which starts as the default device.
    const std::string fromEnvironment = environment ? Poco::Environment::get("LUMIVEX_CAMERA", "") : "";
    settings.source =
        fromEnvironment.empty() ? config.getString("camera.source", Camera::defaultSource) : fromEnvironment;
    // Unset numbers come out as 0. For width, height and quality that cannot be written in the
    // configuration, so it marks "not given"; for warmup a written 0 and an unset key are the
    // same.
    settings.width = number(config, "camera.width", 1, 16384);
    settings.height = number(config, "camera.height", 1, 16384);
    settings.warmup = number(config, "camera.warmup", 0, 1000);
    settings.quality = number(config, "picture.quality", 1, 100);
    // "auto", which an unset key also gives, leaves settings.format as Camera::Settings starts it.
    const std::string format = config.getString("camera.format", "auto");
    const std::string word = Poco::toLower(Poco::trim(format));
    if (word == "mjpeg")
        settings.format = Camera::Settings::Format::Mjpeg;
    else if (word == "raw")
        settings.format = Camera::Settings::Format::Raw;
    else if (word != "auto")
        refuse("camera.format", format, Messages::notAFormat);
    // The decoder's own limit (16384x16384) is the top.
    settings.maxPixels = static_cast<unsigned long long>(number(config, "camera.max-pixels", 1, 1 << 28));
    settings.followRedirects = boolean(config, "camera.follow-redirects", false);
    return settings;
}

// In milliseconds, from a tenth of a second to an hour; 5 seconds when unset.
std::chrono::milliseconds cameraTimeout(const Poco::Util::AbstractConfiguration& config)
{
    return std::chrono::milliseconds(number(config, "camera.timeout", 100, 3600000, 5000));
}

// The settings for a single shot, which uses the first camera only. Bad values of the other
// cameras are not noticed here, but misspelt keys are, because checkKeys looks at the whole
// configuration.
Studio::Config studio(const Poco::Util::AbstractConfiguration& config)
{
    checkKeys(config);
    Studio::Config settings = cameraStudio(config, cameraNames(config), 0);
    // Read from the configuration itself and not through a view, as uploads are set once for the
    // whole program.
    settings.upload = upload(config);
    return settings;
}

// MainApp calls this twice, at start-up only for its checks and later to make the Board, so
// reading must stay repeatable. The cameras keep the order of the list.
Board::Config board(const Poco::Util::AbstractConfiguration& config)
{
    checkKeys(config);
    Board::Config board;
    const std::vector<std::string> names = cameraNames(config);
    for (std::size_t i = 0; i < names.size(); ++i)
        board.cameras.push_back(cameraStudio(config, names, i));
    board.upload = upload(config);
    return board;
}

// Gives one entry for each camera, also when it has neither a schedule nor a motion watch; MainApp
// picks out what is set. The names are those that cameraStudio puts into the settings, which is
// how the work finds its Studio.
std::vector<Unattended> unattended(const Poco::Util::AbstractConfiguration& config)
{
    std::vector<Unattended> work;
    const std::vector<std::string> names = cameraNames(config);
    const bool separate = config.has("cameras");
    for (const std::string& name : names)
    {
        // Uses the same kind of view as cameraStudio, so timelapse.front.schedule applies to
        // "front" alone, while timelapse.schedule starts one for every camera without its own.
        const Poco::AutoPtr<Poco::Util::AbstractConfiguration> view(new CameraView(config, name, separate));
        Unattended camera;
        camera.name = name;
        try
        {
            camera.schedule = timelapseSchedule(*view);
            camera.motion = motionEnabled(*view);
        }
        catch (const Poco::InvalidArgumentException& exc)
        {
            // As cameraStudio names the camera of several whose value it refuses.
            if (!separate)
                throw;
            throw forCamera(config, name, exc);
        }
        work.push_back(std::move(camera));
    }
    return work;
}

Studio::Config::Renders renders(const Poco::Util::AbstractConfiguration& config)
{
    Studio::Config::Renders renders;
    renders.timelapsePath = timelapsePath(config);
    const std::string encoder = config.getString("render.encoder", renders.encoder);
    // The cleaned word is compared and stored, so " LibX264" is kept as "libx264"; a refusal
    // quotes the original.
    const std::string word = Poco::toLower(Poco::trim(encoder));
    if (word != "auto" && word != "libx264" && word != "h264_v4l2m2m" && word != "libopenh264")
        refuse("render.encoder", encoder, Messages::notAnEncoder);
    renders.encoder = word;
    renders.quality = whole(config, "render.quality", renders.quality, 0, 51);
    renders.daily = boolean(config, "timelapse.daily-render", false);
    return renders;
}

// Used by renders and retention alike, so that both work on the same folder. The result is empty
// or ends in a slash, ready for a name to be appended; through a view of several cameras it
// already holds the camera's folder.
std::string timelapsePath(const Poco::Util::AbstractConfiguration& config)
{
    std::string path = config.getString("timelapse.path", "");
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path;
}

Timer::Storage storage(const Poco::Util::AbstractConfiguration& config)
{
    Timer::Storage storage;
    // "all" needs no assignment and leaves the storage's initial choice.
    const std::string videos = config.getString("timelapse.videos", "all");
    if (Poco::icompare(videos, "latest") == 0)
        storage.videos = Timer::Videos::latest;
    else if (Poco::icompare(videos, "all") != 0)
        refuse("timelapse.videos", videos, Messages::notAllOrLatest);
    // Unlike the keep sizes, a zero is accepted here; an unset key leaves the initial reserve of
    // Timer::Storage.
    if (config.has("storage.min-free"))
        storage.minFree = minFree("storage.min-free", config.getString("storage.min-free"));
    return storage;
}

Retention::Config retention(const Poco::Util::AbstractConfiguration& config)
{
    Retention::Config retention;
    // Reads all motion settings for the sake of the path, so that clean-up looks where the watch
    // writes, with the default and the closing slash already applied.
    retention.motionPath = motion(config).path;
    retention.motionKeepDays = keepDays(config, "motion.keep-days");
    retention.motionKeepSize = keepSize(config, "motion.keep-size");
    retention.motionLoop = boolean(config, "motion.loop", true);
    retention.timelapsePath = timelapsePath(config);
    retention.timelapseKeepPicturesDays = keepDays(config, "timelapse.keep-pictures-days");
    retention.timelapseKeepDays = keepDays(config, "timelapse.keep-days");
    retention.timelapseKeepSize = keepSize(config, "timelapse.keep-size");
    retention.pictureKeepDays = keepDays(config, "picture.keep-days");
    // Swept every minute unless set otherwise, at most once a second and at least once a day.
    retention.period = std::chrono::seconds(whole(config, "storage.sweep-seconds", 60, 1, 86400));
    return retention;
}

// An unset key means no timelapse; a key set to an empty text still goes to the parser.
std::optional<TimelapseSchedule> timelapseSchedule(const Poco::Util::AbstractConfiguration& config)
{
    if (!config.has("timelapse.schedule"))
        return std::nullopt;
    return TimelapseSchedule::parse(config.getString("timelapse.schedule"));
}

bool motionEnabled(const Poco::Util::AbstractConfiguration& config)
{
    if (!config.has("motion.enable"))
        return false;
    const std::string value = config.getString("motion.enable");
    bool enabled = false;
    // Follows Poco's rule rather than that of boolean: any whole number other than 0 is true, so
    // "2" switches the watch on.
    if (!Poco::NumberParser::tryParseBool(value, enabled))
        refuse("motion.enable", value, Messages::notTrueOrFalse);
    return enabled;
}

// The fallbacks are the initial values of Timer::MotionConfig, so its defaults are kept in one
// place. It also runs the checks for settings that matter only once the watch is on.
Timer::MotionConfig motion(const Poco::Util::AbstractConfiguration& config)
{
    checkKeys(config);
    // The result is not needed; the call makes a bad motion.enable fail along with the other
    // motion settings.
    motionEnabled(config);

    Timer::MotionConfig motion;
    motion.fps = whole(config, "motion.fps", motion.fps, 1, 30);
    motion.threshold = whole(config, "motion.threshold", motion.threshold, 0, 255);
    motion.minArea = decimal(config, "motion.min-area", motion.minArea, 0, 100, false);
    motion.frames = whole(config, "motion.frames", motion.frames, 1, 100);
    motion.lightChange = decimal(config, "motion.light-change", motion.lightChange, 0, 100, false);
    // Compared after both are read, defaults included, so raising motion.min-area alone can be
    // refused too. A min-area of 70 with a light-change of 70 fails, as equal is not enough.
    if (motion.lightChange <= motion.minArea)
        refuse("motion.light-change", config.getString("motion.light-change", "60"),
               Messages::mustBeAboveMinArea);
    motion.gap = decimal(config, "motion.gap", motion.gap, 0, 3600, false);
    motion.pre = decimal(config, "motion.pre", motion.pre, 0, 60, true);
    motion.post = decimal(config, "motion.post", motion.post, 0, 60, true);

    motion.path = config.getString("motion.path", motion.path);
    if (!motion.path.empty() && motion.path.back() != '/')
        motion.path += '/';

    const std::string command = config.getString("motion.on-event", "");
    // Only the first word, the program, is checked below; the others are its arguments.
    const Poco::StringTokenizer words(command, " \t", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    if (words.count() > 0)
    {
        // Found now rather than failing after the first event.
        Poco::Path program;
        bool found = false;
        // As in a shell, a name with a slash is a path taken as it stands, and one without is
        // searched for in PATH.
        if (words[0].find('/') != std::string::npos)
            found = program.tryParse(words[0]);
        else
            found = Poco::Path::find(Poco::Environment::get("PATH", ""), words[0], program);
        try
        {
            // isFile throws for a missing file, hence the catch. It also rules out a directory,
            // which may well have its execute bit set.
            found = found && Poco::File(program).isFile() && Poco::File(program).canExecute();
        }
        catch (const Poco::Exception&)
        {
            found = false;
        }
        if (!found)
            refuse("motion.on-event", command, Messages::programNotFound);
        // Kept as written, arguments included; a blank setting leaves onEvent as it was.
        motion.onEvent = command;
    }
    return motion;
}

std::optional<Upload::Config> upload(const Poco::Util::AbstractConfiguration& config)
{
    checkKeys(config);
    const std::string remote = Poco::trim(config.getString("upload.remote", ""));
    // The other keys are checked whether or not copies are on: a mistake
    // shows before the day the remote is set.
    Upload::Config settings;
    settings.remote = remote;
    // A leading dash would make rclone take the remote for one of its options.
    if (!remote.empty() && (remote.front() == '-' || remote.find_first_of("\r\n\t") != std::string::npos))
        refuse("upload.remote", remote, Messages::notARemote);
    settings.rcloneConfig = config.getString("upload.config", "");
    if (!settings.rcloneConfig.empty())
    {
        bool readable = false;
        try
        {
            // Poco::File throws for a path that does not exist; readable then stays false and the
            // refusal below covers both cases.
            readable =
                Poco::File(settings.rcloneConfig).isFile() && Poco::File(settings.rcloneConfig).canRead();
        }
        catch (const Poco::Exception&)
        {
        }
        if (!readable)
            refuse("upload.config", settings.rcloneConfig, Messages::fileNotFound);
    }
    // The default applies to an unset key only. A key set to blanks or commas gives no words and
    // is refused after the loop, since copying nothing cannot be meant.
    const std::string kinds = config.getString("upload.kinds", "events, pictures, videos, shots");
    const Poco::StringTokenizer words(kinds, ", ", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    for (const std::string& word : words)
    {
        const std::string lower = Poco::toLower(word);
        if (lower == "events")
            settings.kinds.insert(Timer::FinishedKind::event);
        else if (lower == "pictures")
            settings.kinds.insert(Timer::FinishedKind::picture);
        else if (lower == "videos")
            settings.kinds.insert(Timer::FinishedKind::video);
        else if (lower == "shots")
            settings.kinds.insert(Timer::FinishedKind::shot);
        else
            refuse("upload.kinds", kinds, Messages::notUploadKinds);
    }
    if (settings.kinds.empty())
        refuse("upload.kinds", kinds, Messages::notUploadKinds);
    // Checked here rather than by rclone at the first copy, hours later.
    const std::string bandwidth = Poco::trim(config.getString("upload.bandwidth", ""));
    // "off" and an unset key both leave settings.bandwidth untouched, which means no limit is
    // passed on.
    if (!bandwidth.empty() && Poco::icompare(bandwidth, "off") != 0)
    {
        // "10M:1M" is checked as "10M" and "1M". Only the first colon splits, so a second one ends
        // up in the right half and is refused there.
        const std::size_t colon = bandwidth.find(':');
        const bool valid = colon == std::string::npos ? bandwidthRate(bandwidth)
                                                      : bandwidthRate(bandwidth.substr(0, colon)) &&
                                                            bandwidthRate(bandwidth.substr(colon + 1));
        if (!valid)
            refuse("upload.bandwidth", bandwidth, Messages::notABandwidth);
        settings.bandwidth = bandwidth;
    }
    // Unset reads as "keep", so the refusal below is reached only when the key is set, and its
    // getString needs no default.
    const std::string then = Poco::toLower(Poco::trim(config.getString("upload.then", "keep")));
    if (then == "delete")
        settings.deleteAfter = true;
    else if (then != "keep")
        refuse("upload.then", config.getString("upload.then"), Messages::notKeepOrDelete);
    // Returns only now, after the checks on the other keys; without a remote, rclone need not be
    // installed.
    if (remote.empty())
        return std::nullopt;
    // Found now rather than failing at the first copy.
    Poco::Path program;
    if (!Poco::Path::find(Poco::Environment::get("PATH", ""), settings.program, program))
        refuse("upload.remote", remote, Messages::rcloneMissing);
    return settings;
}

// Read whether or not a broker is set, so mistakes in these keys end the start even while MQTT is
// off.
Mqtt::Settings mqtt(const Poco::Util::AbstractConfiguration& config)
{
    checkKeys(config);
    Mqtt::Settings settings;
    settings.host = Poco::trim(config.getString("mqtt.host", ""));
    // Goes into the default client id and topic, "lumivex-cam1" and "lumivex/cam1" on a machine
    // called cam1. A broker drops an earlier client when another connects with the same id, so two
    // machines must not share one.
    const std::string hostName = Poco::Environment::nodeName();
    // The range fits 16 bits, so the cast cannot cut the port.
    settings.port = static_cast<std::uint16_t>(number(config, "mqtt.port", 1, 65535, settings.port));
    settings.username = config.getString("mqtt.username", "");
    settings.password = config.getString("mqtt.password", "");
    settings.tls = boolean(config, "mqtt.tls", false);
    settings.caFile = config.getString("mqtt.ca-file", "");
    if (!settings.caFile.empty())
    {
        bool readable = false;
        try
        {
            readable = Poco::File(settings.caFile).isFile() && Poco::File(settings.caFile).canRead();
        }
        catch (const Poco::Exception&)
        {
        }
        if (!readable)
            refuse("mqtt.ca-file", settings.caFile, Messages::fileNotFound);
    }
    settings.clientId = config.getString("mqtt.client-id", "lumivex-" + hostName);
    if (settings.clientId.empty())
        refuse("mqtt.client-id", settings.clientId, Messages::notEmpty);
    settings.topic = topicName(config, "mqtt.topic", "lumivex/" + hostName);
    settings.discovery = boolean(config, "mqtt.discovery", true);
    settings.discoveryPrefix = topicName(config, "mqtt.discovery-prefix", settings.discoveryPrefix);
    // Anyone who can publish to the broker could drive the camera, and a
    // login or TLS says nothing of who else the broker lets in: commands run
    // only when the owner says so.
    settings.commands = boolean(config, "mqtt.commands", false);
    // An http key read here, because the bridge is what needs the address.
    settings.publicUrl = Poco::trim(config.getString("http.public-url", ""));
    if (!settings.publicUrl.empty())
    {
        // Absolute, with a host: a hub refuses every entity whose links
        // lead nowhere.
        Poco::URI uri;
        try
        {
            uri = Poco::URI(settings.publicUrl);
        }
        catch (const Poco::SyntaxException&)
        {
            refuse("http.public-url", settings.publicUrl, Messages::notAUrl);
        }
        const std::string scheme = Poco::toLower(uri.getScheme());
        // A query or fragment would swallow the slash added below and whatever is put after it.
        if ((scheme != "http" && scheme != "https") || uri.getHost().empty() || !uri.getQuery().empty() ||
            !uri.getFragment().empty() || !uri.getUserInfo().empty())
            refuse("http.public-url", settings.publicUrl, Messages::notAUrl);
        if (settings.publicUrl.back() != '/')
            settings.publicUrl += '/';
    }
    return settings;
}

// Keys that are unset leave the initial values of Web::Settings in place. The password and the
// address are judged together at the end, once both are known.
Web::Settings web(const Poco::Util::AbstractConfiguration& config)
{
    Web::Settings settings;
    // Words a refusal as refuse does, but returns the exception for the caller to throw.
    const auto invalid = [](const std::string& key, const std::string& value, const std::string& why)
    {
        return Poco::InvalidArgumentException(std::string(Messages::invalidSetting) + key + ": '" + value +
                                              "' " + why);
    };

    if (config.has("http.enable"))
    {
        const std::string value = config.getString("http.enable");
        try
        {
            settings.enabled = config.getBool("http.enable");
        }
        catch (const Poco::SyntaxException&)
        {
            throw invalid("http.enable", value, Messages::notABoolean);
        }
    }
    settings.address = config.getString("http.address", settings.address);
    Poco::Net::IPAddress address;
    // Takes a literal IP address, not a host name; the parsed form is needed again for the
    // loopback test at the end.
    if (!Poco::Net::IPAddress::tryParse(settings.address, address))
        throw invalid("http.address", settings.address, Messages::notAnAddress);
    // Port 0 is let through; on binding, the system then picks a free port.
    if (config.has("http.port"))
        settings.port = number(config, "http.port", 0, 65535);
    settings.user = config.getString("http.user", settings.user);
    // HTTP basic logins join user and password with a colon, so a colon in the name would shift
    // where the password begins.
    if (settings.user.empty() || settings.user.find(':') != std::string::npos)
        throw invalid("http.user", settings.user, Messages::badUser);
    settings.password = config.getString("http.password", "");
    if (config.has("http.max-clients"))
        settings.maxClients = number(config, "http.max-clients", 1, 1000);
    if (config.has("http.stream-fps"))
        settings.streamFps = number(config, "http.stream-fps", 1, 60);
    settings.streamBand = boolean(config, "stream.band", false);
    if (config.has("http.max-clients-per-address"))
        settings.maxClientsPerAddress = number(config, "http.max-clients-per-address", 1, 1000);
    if (config.has("http.max-connections"))
        settings.maxConnections = number(config, "http.max-connections", 16, 65536);
    if (config.has("http.request-timeout"))
        settings.requestTimeout = number(config, "http.request-timeout", 1, 600);
    if (config.has("http.hosts"))
    {
        const Poco::StringTokenizer names(config.getString("http.hosts"), ", ",
                                          Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        for (const std::string& name : names)
        {
            // Quotes the one bad name rather than the whole list.
            if (!Web::Hosts::valid(name))
                throw invalid("http.hosts", name, Messages::badHost);
            settings.hosts.push_back(name);
        }
    }
    if (config.has("http.tokens"))
    {
        const Poco::StringTokenizer tokens(config.getString("http.tokens"), ", ",
                                           Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        for (const std::string& token : tokens)
        {
            // Only digests go into the settings, so the tokens themselves are not kept there; an
            // empty digest stands for a token that is not accepted.
            const std::string digest = Web::Guard::tokenDigest(token);
            // Bypasses the usual wording on purpose: MainApp logs the exception, and the token
            // would end up in the log.
            if (digest.empty())
                throw Poco::InvalidArgumentException(Messages::badToken);
            settings.tokens.push_back(digest);
        }
        if (!settings.tokens.empty() && settings.password.empty())
            throw Poco::InvalidArgumentException(Messages::tokensNeedPassword);
    }
    // The key is only needed, and its file only made, where there is a login.
    if (settings.enabled && !settings.password.empty())
        settings.cookieKey = Web::Guard::keyFromFile(config.getString("http.key-file", "lumivex-web.key"));
    if (settings.enabled && settings.password.empty() && !address.isLoopback())
        throw Poco::InvalidArgumentException(Messages::passwordNeeded1 + settings.address +
                                             Messages::passwordNeeded2);
    return settings;
}
} // namespace Settings

/*
 * Runs the built program as a child process and judges it from outside, by exit status, standard
 * output, standard error and the files it leaves. Each test works in a fresh temporary directory
 * that is also the child's working directory, so relative paths in arguments land there. Inputs
 * come as arguments, text on standard input, the LUMIVEX_CAMERA variable and configuration files
 * written just before the run.
 */
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <regex>

using TestSupport::runLumivex;
using TestSupport::TempDir;

namespace
{
const std::map<std::string, std::optional<std::string>> testCamera{{"LUMIVEX_CAMERA", "test"}};
const std::regex pictureName(R"(IMG_\d{8}T\d{6}Z\.jpg)");

// An unreadable or undecodable file makes imread return an empty image of size 0x0, so it fails
// the comparison without a separate check.
bool isPicture(const std::string& path)
{
    return cv::imread(path, cv::IMREAD_COLOR).size() == cv::Size(640, 480);
}
} // namespace

TEST(Options, HelpAndVersion)
{
    TempDir dir;
    const auto help = runLumivex({"--help"}, "", dir.path());
    EXPECT_EQ(help.status, 0);
    for (const char* text :
         {"[FLAGS]", "An application for webcams", "--help", "--snap-picture[=file]", "--config-file=file",
          "--cmd-only", "--version", "display help information on command line",
          "snaps a picture and save it to file", "load configuration data from a file",
          "disables the web interface", "displays the software version"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    // The prompt must be absent: help ends the run before the shell starts.
    EXPECT_EQ(help.out.find("lumivex>"), std::string::npos);

    // The version option wins over what follows it, even --bogus, which alone ends with status 78
    // in ConfigurationFilesAndCmdOnly.
    for (const auto& args : {std::vector<std::string>{"--version"}, {"-v"}, {"-v", "-h"}, {"-v", "--bogus"}})
    {
        const auto version = runLumivex(args, "", dir.path());
        EXPECT_EQ(version.out, "Lumivex v0.1-dev\n") << args.size();
        EXPECT_EQ(version.status, 0);
    }
}

TEST(Options, SnapPictureWritesWithoutAShell)
{
    TempDir dir;
    Poco::File(dir / "shots").createDirectory();
    struct Case
    {
        std::string arg;
        std::string directory;
        std::string prefix;
    };
    // The trailing slash decides: -Pshots/ saves shots/IMG_..., while shots without it is a file
    // name prefix and gives shotsIMG_... beside the directory of that name.
    const Case cases[] = {
        {"--snap-picture", dir.path(), ""},
        {"-Pshots/", dir / "shots", ""},
        {"--snap-picture=shots", dir.path(), "shots"},
    };
    for (const Case& c : cases)
    {
        // Earlier cases leave their pictures behind, so only the difference counts. set_difference
        // needs both listings in sorted order.
        const auto before = TestSupport::listDirectory(c.directory);
        // The picture line on standard input would be a command to a shell; exactly one new file
        // and no output show that none read it.
        const auto result = runLumivex({c.arg}, "picture\n", dir.path(), testCamera);
        EXPECT_EQ(result.status, 0) << c.arg << result.err;
        EXPECT_EQ(result.out, "") << c.arg;
        EXPECT_EQ(result.err, "") << c.arg;
        auto after = TestSupport::listDirectory(c.directory);
        std::vector<std::string> added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(added));
        ASSERT_EQ(added.size(), 1u) << c.arg;
        ASSERT_EQ(added[0].rfind(c.prefix, 0), 0u) << added[0];
        EXPECT_TRUE(std::regex_match(added[0].substr(c.prefix.size()), pictureName)) << added[0];
        EXPECT_TRUE(isPicture(c.directory + "/" + added[0])) << added[0];
    }
}

TEST(Options, FailedSnapPictureSaysSoInItsStatus)
{
    TempDir dir;
    struct Case
    {
        std::string arg;
        std::string camera;
        int status;
        std::string err;
    };
    // The two statuses keep a camera that does not open (69) apart from a picture that cannot be
    // written (73).
    const Case cases[] = {
        {"-P", dir / "missing.avi", 69, "Application exception: Camera could not be opened!\n"},
        {"-Pmissing/", "test", 73, "Cannot write file: Picture could not be saved to missing/IMG_"},
    };
    for (const Case& c : cases)
    {
        const auto result = runLumivex({c.arg}, "", dir.path(), {{"LUMIVEX_CAMERA", c.camera}});
        EXPECT_EQ(result.status, c.status) << c.arg;
        EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_TRUE(TestSupport::listDirectory(dir.path()).empty());

    // Refused by the free space kept: the camera is fine, the picture cannot
    // be saved.
    TempDir full;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the child reads it.
    std::ofstream(full / "lumivex.properties") << "storage.min-free = 100%\n";
    const auto result =
        runLumivex({"-f", full / "lumivex.properties", "-P"}, "", full.path(), {{"LUMIVEX_CAMERA", "test"}});
    EXPECT_EQ(result.status, 73) << result.err;
    EXPECT_EQ(result.err.rfind("Cannot write file: Not enough free space in ./ (filesystem ", 0), 0u)
        << result.err;
    EXPECT_EQ(TestSupport::listDirectory(full.path()), (std::vector<std::string>{"lumivex.properties"}));
}

TEST(Options, ConfigurationFilesAndCmdOnly)
{
    TempDir dir;
    std::ofstream(dir / "a.properties") << "camera.source = " << (dir / "missing.avi") << "\n";
    std::ofstream(dir / "b.properties") << "camera.source = test\n";
    std::ofstream(dir / "broken.xml") << "<config><camera>";
    // LUMIVEX_CAMERA overrides camera.source, so a value here would hide which of the two files
    // won.
    const std::map<std::string, std::optional<std::string>> noEnvironment{{"LUMIVEX_CAMERA", std::nullopt}};

    // Both files load, in order, and the later one's key wins.
    struct Order
    {
        std::string first;
        std::string second;
        int status;
    };
    // With b.properties last the source is test and the picture succeeds; with a.properties last
    // it is the missing file, hence 69.
    for (const Order& o :
         {Order{"a.properties", "b.properties", 0}, Order{"b.properties", "a.properties", 69}})
    {
        const auto result =
            runLumivex({"-f", dir / o.first, "-f", dir / o.second, "--snap-picture=" + (dir / "s-")}, "",
                       dir.path(), noEnvironment);
        EXPECT_EQ(result.status, o.status) << o.first << " then " << o.second << ": " << result.err;
    }

    // One prompt comes before hello and one after its answer; end of input then closes the shell
    // with status 0.
    for (const auto& args : {std::vector<std::string>{"--cmd-only"}, {"-c", "-f", dir / "b.properties"}})
    {
        const auto shell = runLumivex(args, "hello\n", dir.path());
        EXPECT_EQ(shell.out, "lumivex>Unknown argument\nlumivex>");
        EXPECT_EQ(shell.status, 0);
    }

    for (const auto& args : {std::vector<std::string>{"--bogus"},
                             {"-f", dir / "missing.properties"},
                             {"-f", dir / "broken.xml"},
                             {"--config-file"}})
    {
        const auto bad = runLumivex(args, "hello\n", dir.path());
        EXPECT_EQ(bad.status, 78) << args[0];
        EXPECT_NE(bad.err, "") << args[0];
        EXPECT_EQ(bad.out, "") << args[0];
    }
}

TEST(Options, BrokenDefaultConfigurationIsAConfigurationError)
{
    TempDir dir;
    // Running a copy puts the broken lumivex.xml beside the executable without touching the build
    // directory.
    const std::string copy = dir / "lumivex";
    Poco::File(TestSupport::lumivexBinary()).copyTo(copy);
    std::ofstream(dir / "lumivex.xml") << "<config><camera>";
    TestSupport::ChildProcess child({copy}, dir.path());
    // With its input closed, a shell started by mistake would meet end of input instead of leaving
    // wait() hanging.
    child.closeInput();
    const auto result = child.wait();
    EXPECT_EQ(result.status, 78);
    EXPECT_NE(result.err, "");
    EXPECT_EQ(result.out, "");
}

/*
 * Runs the renderer end to end: JPEGs are planted in a temporary folder, encoded to an MP4 film,
 * and the film is decoded again to compare its size, frame count and pixels. The fixture supplies
 * a config that works and captures the log, so a test changes what it is about and then looks at
 * the result, the film, the log or the exception. The encoder tests expect a machine where
 * h264_v4l2m2m can't be opened.
 */
#include "render/Mp4Renderer.h"

#include "tests/render/Film.h"
#include "tests/support/LogLines.h"
#include "tests/support/Pictures.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <fstream>

using Render::Mp4Renderer;
using RenderTest::meanDifference;
using TestSupport::TempDir;

namespace
{
int countOf(const std::string& text, const std::string& needle)
{
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class Mp4RendererTest : public ::testing::Test
{
protected:
    Mp4RendererTest() : _lines(new TestSupport::LogLines), _logger(Poco::Logger::get("Mp4RendererTest"))
    {
        // Poco shares loggers by name across the process, so each test puts its own channel in
        // place of the previous test's. The level lets information and more urgent lines through,
        // and the line counts below depend on that.
        _logger.setChannel(_lines);
        _logger.setLevel(Poco::Message::PRIO_INFORMATION);
    }

    Mp4Renderer::Config config(std::vector<std::string> pictures, const std::string& encoder = "libx264")
    {
        Mp4Renderer::Config config;
        config.pictures = std::move(pictures);
        config.output = _dir / "film.mp4";
        config.fps = 10;
        config.encoder = encoder;
        config.preset = "ultrafast";
        return config;
    }

    Mp4Renderer::Result render(const Mp4Renderer::Config& config)
    {
        const std::atomic<bool> cancel{false};
        return Mp4Renderer(config, _logger).render(cancel);
    }

    TempDir _dir;
    Poco::AutoPtr<TestSupport::LogLines> _lines;
    Poco::Logger& _logger;
};

TEST_F(Mp4RendererTest, WritesAPhonePlayableFilmOfThePictures)
{
    const std::vector<std::string> pictures = RenderTest::plant(_dir.path() + "/", 30);
    std::vector<std::pair<int, int>> progress;
    const std::atomic<bool> cancel{false};
    const Mp4Renderer::Result result =
        Mp4Renderer(config(pictures), _logger)
            .render(cancel, [&](int done, int total) { progress.emplace_back(done, total); });

    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.frames, 30);
    EXPECT_EQ(result.encoder, "libx264");
    const RenderTest::Film film = RenderTest::decode(_dir / "film.mp4");
    ASSERT_TRUE(film.opened);
    EXPECT_EQ(film.codec, "h264");
    EXPECT_EQ(film.pixelFormat, "yuv420p");
    EXPECT_EQ(film.width, 320);
    EXPECT_EQ(film.height, 240);
    EXPECT_EQ(film.frames, 30);
    EXPECT_NEAR(film.seconds, 3.0, 0.01);
    EXPECT_TRUE(film.moovFirst) << "no faststart: the index follows the data";

    // The first and last frames are their pictures, and not the other end's.
    const cv::Mat first = cv::imread(pictures.front()), last = cv::imread(pictures.back());
    // The limit of 4 leaves room for H.264 loss. Pictures 0 and 29 have the backgrounds (30, 30,
    // 255) and (103, 89, 78), a mean difference of 103, so a film in reverse order can't pass.
    EXPECT_LT(meanDifference(film.first, first), 4);
    EXPECT_LT(meanDifference(film.last, last), 4);
    EXPECT_GT(meanDifference(film.first, last), 20);

    ASSERT_EQ(progress.size(), 30u);
    EXPECT_EQ(progress.front(), std::make_pair(1, 30));
    EXPECT_EQ(progress.back(), std::make_pair(30, 30));
    EXPECT_TRUE(RenderTest::hiddenFiles(_dir.path()).empty());
}

TEST_F(Mp4RendererTest, AutoFallsBackToLibx264WithOneLine)
{
    const Mp4Renderer::Result result = render(config(RenderTest::plant(_dir.path() + "/", 3), "auto"));
    EXPECT_EQ(result.encoder, "libx264");
    const std::string log = _lines->text();
    // One newline in the whole log means that the fall-back is reported once and that nothing else
    // is logged at this level.
    EXPECT_EQ(countOf(log, "\n"), 1) << log;
    EXPECT_EQ(countOf(log, "h264_v4l2m2m could not be opened ("), 1) << log;
    EXPECT_EQ(countOf(log, "encoding with libx264 instead"), 1) << log;
    EXPECT_EQ(RenderTest::decode(_dir / "film.mp4").frames, 3);
}

// The film's size: the first picture's or the width asked, with its
// proportions, evened down for yuv420p.
TEST_F(Mp4RendererTest, SizesAreEvened)
{
    struct Case
    {
        int pictureWidth, pictureHeight, width;
        int filmWidth, filmHeight;
    };
    // A width of 0 keeps the picture's own size, so 321x241 just comes down to even numbers. A
    // width of 161 becomes 160, whose height at 4:3 is 120.
    const Case cases[] = {
        {320, 240, 0, 320, 240},
        {321, 241, 0, 320, 240},
        {320, 240, 161, 160, 120},
        {320, 240, 100, 100, 74}, // 75 evened down
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.pictureWidth) + "x" + std::to_string(c.pictureHeight) + " width " +
                     std::to_string(c.width));
        // Each case plants into its own folder, since the file names depend on the time alone and
        // would repeat. The film still goes to the fixture's folder and replaces the previous
        // case's.
        TempDir dir;
        Mp4Renderer::Config settings =
            config(RenderTest::plant(dir.path() + "/", 2, c.pictureWidth, c.pictureHeight));
        settings.width = c.width;
        const Mp4Renderer::Result result = render(settings);
        const RenderTest::Film film = RenderTest::decode(settings.output);
        EXPECT_EQ(film.width, c.filmWidth);
        EXPECT_EQ(film.height, c.filmHeight);
        EXPECT_EQ(result.width, c.filmWidth);
        EXPECT_EQ(film.frames, 2);
        // The expected picture is drawn at the film's size instead of being scaled to it, so the
        // square's edges can be slightly off. The limit of 12, wider than the 4 used above, allows
        // for that.
        const cv::Mat expected = RenderTest::picture(c.filmWidth, c.filmHeight, 0);
        EXPECT_LT(meanDifference(film.first, expected), 12);
    }
}

// A picture of another size is scaled to the first's; one that is not a
// JPEG, gone, or a bomb claiming gigapixels is skipped with a line.
TEST_F(Mp4RendererTest, OtherSizesAreScaledAndBadPicturesSkipped)
{
    std::vector<std::string> pictures = RenderTest::plant(_dir.path() + "/", 3);
    const std::string small = _dir / "small.jpg";
    cv::imwrite(small, RenderTest::picture(160, 120, 7));
    const std::string broken = _dir / "broken.jpg";
    std::ofstream(broken) << "not a JPEG";
    const std::string bomb = _dir / "bomb.jpg";
    const std::vector<unsigned char> bombBytes = TestSupport::jpegBomb(30000, 30000);
    std::ofstream(bomb, std::ios::binary)
        .write(reinterpret_cast<const char*>(bombBytes.data()),
               static_cast<std::streamsize>(bombBytes.size()));
    // Seven pictures go in: a good one, the four inserted, then two good ones. The three bad ones
    // drop out, which leaves 4 frames, small.jpg among them, and the good first picture sets the
    // size to 320x240.
    pictures.insert(pictures.begin() + 1, {broken, small, _dir / "gone.jpg", bomb});

    const Mp4Renderer::Result result = render(config(pictures));
    EXPECT_EQ(result.frames, 4);
    EXPECT_EQ(result.skipped, 3);
    const RenderTest::Film film = RenderTest::decode(_dir / "film.mp4");
    EXPECT_EQ(film.frames, 4);
    EXPECT_EQ(film.width, 320);
    // Copied before the second render, which meets the same three bad files, so each count of 1
    // covers the first render alone.
    const std::string log = _lines->text();
    for (const std::string& skipped : {broken, _dir / "gone.jpg", bomb})
        EXPECT_EQ(countOf(log, "Render: skipped picture " + skipped + ": it could not be read"), 1) << log;
    EXPECT_EQ(countOf(log, small), 0) << log;

    // The first picture that decodes sets the size: the broken one first
    // is skipped too.
    pictures.erase(pictures.begin());
    EXPECT_EQ(render(config(pictures)).frames, 3);
}

TEST_F(Mp4RendererTest, CancelLeavesTheOutputAsItWas)
{
    const std::string output = _dir / "film.mp4";
    std::ofstream(output) << "an older film";
    Mp4Renderer renderer(config(RenderTest::plant(_dir.path() + "/", 20)), _logger);
    // The progress callback sets this at picture 5 of 20, so last staying at 5 shows that no
    // further picture was reported once the flag was up.
    std::atomic<bool> cancel{false};
    int last = 0;
    const Mp4Renderer::Result result = renderer.render(cancel,
                                                       [&](int done, int)
                                                       {
                                                           last = done;
                                                           if (done == 5)
                                                               cancel = true;
                                                       });
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(last, 5);
    // Opening the output itself for writing would have emptied this file before picture 5, so the
    // film has to be built elsewhere and put in place only when it is complete.
    EXPECT_EQ(TestSupport::readFile(output), "an older film");
    EXPECT_TRUE(RenderTest::hiddenFiles(_dir.path()).empty());
}

TEST_F(Mp4RendererTest, FailuresSayWhyAndLeaveNoFile)
{
    const std::vector<std::string> pictures = RenderTest::plant(_dir.path() + "/", 2);
    // No hardware encoder here: asked for by name, it is an error, not a
    // fall-back.
    try
    {
        render(config(pictures, "h264_v4l2m2m"));
        ADD_FAILURE() << "h264_v4l2m2m opened";
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_NE(e.displayText().find("Encoder could not be opened: h264_v4l2m2m"), std::string::npos)
            << e.displayText();
    }
    const std::string broken = _dir / "broken.jpg";
    std::ofstream(broken) << "not a JPEG";
    // A bad picture among good ones is merely skipped. When none can be read there is neither a
    // size nor a frame, and the render has to fail.
    EXPECT_THROW(render(config({broken})), Poco::DataException);
    Mp4Renderer::Config nowhere = config(pictures);
    nowhere.output = _dir / "missing/film.mp4";
    EXPECT_THROW(render(nowhere), Poco::WriteFileException);
    EXPECT_FALSE(Poco::File(_dir / "film.mp4").exists());
    EXPECT_TRUE(RenderTest::hiddenFiles(_dir.path()).empty());

    // Settings out of range are refused before anything is done.
    const auto refused = [&](const std::function<void(Mp4Renderer::Config&)>& change)
    {
        // Each call starts from a config that otherwise works and spoils one field, so the throw
        // can be put down to that field. Only the constructor runs, which shows that the check
        // doesn't wait for render.
        Mp4Renderer::Config settings = config(pictures);
        change(settings);
        EXPECT_THROW(Mp4Renderer(settings, _logger), Poco::InvalidArgumentException);
    };
    refused([](Mp4Renderer::Config& c) { c.fps = 0; });
    refused([](Mp4Renderer::Config& c) { c.width = 8; });
    refused([](Mp4Renderer::Config& c) { c.quality = 52; });
    refused([](Mp4Renderer::Config& c) { c.encoder = "h265"; });
    refused([](Mp4Renderer::Config& c) { c.pictures.clear(); });
}
} // namespace

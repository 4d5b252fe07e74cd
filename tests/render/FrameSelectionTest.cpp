/*
 * Checks how pictures are chosen for a film: by a selection that thins a list to the frames
 * wanted, and by a span of time stamps applied to a list or a folder. The list checks work on
 * plain strings with no files behind them, while the folder checks plant real pictures. Settings
 * out of range and malformed spans are expected to throw Poco::InvalidArgumentException.
 */
#include "render/FrameSelection.h"

#include "tests/render/Film.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

using Render::Selection;

namespace
{
std::vector<std::string> numbered(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(std::to_string(i));
    return names;
}

TEST(FrameSelectionTest, KeepsTheFramesAsked)
{
    struct Case
    {
        int pictures;
        Selection::Kind kind;
        int n;
        double seconds;
        int fps;
        std::vector<std::string> kept;
    };
    using K = Selection::Kind;
    // With 11 pictures and 0.5 s at 10 fps, 5 frames are wanted, so the step is 10 / 4 = 2.5 and
    // positions 2.5 and 7.5 round up to 3 and 8. At 0.01 s the product rounds to 0, yet one
    // picture is still kept.
    const Case cases[] = {
        {5, K::every, 1, 0, 24, {"0", "1", "2", "3", "4"}},
        {7, K::everyNth, 3, 0, 24, {"0", "3", "6"}},
        {8, K::everyNth, 3, 0, 24, {"0", "3", "6"}},
        {2, K::everyNth, 5, 0, 24, {"0"}},
        // Fit to length: round(seconds * fps) frames, evenly spaced, first
        // and last included.
        {11, K::fitLength, 1, 0.5, 10, {"0", "3", "5", "8", "10"}},
        {10, K::fitLength, 1, 0.4, 10, {"0", "3", "6", "9"}},
        {10, K::fitLength, 1, 0.2, 10, {"0", "9"}},
        {10, K::fitLength, 1, 0.01, 10, {"0"}},
        // Fewer pictures than the length holds: all of them, a shorter film.
        {3, K::fitLength, 1, 60, 24, {"0", "1", "2"}},
    };
    for (const Case& c : cases)
    {
        Selection selection;
        selection.kind = c.kind;
        selection.n = c.n;
        selection.seconds = c.seconds;
        selection.fps = c.fps;
        EXPECT_EQ(Render::select(numbered(c.pictures), selection), c.kept)
            << c.pictures << " pictures, n " << c.n << ", " << c.seconds << " s at " << c.fps;
    }
}

TEST(FrameSelectionTest, ALongSpanFitsItsLength)
{
    // "This month in 60 s": 43,200 pictures at a minute, 60 s at 24 fps.
    Selection selection;
    selection.kind = Selection::Kind::fitLength;
    selection.seconds = 60;
    selection.fps = 24;
    const std::vector<std::string> kept = Render::select(numbered(43200), selection);
    // 60 * 24 = 1440. A wrong size has to stop the test here, since front and back need a list
    // that isn't empty.
    ASSERT_EQ(kept.size(), 1440u);
    EXPECT_EQ(kept.front(), "0");
    EXPECT_EQ(kept.back(), "43199");
    // Even spacing makes the step 43199 / 1439, about 30.02, so rounded positions lie 30 or 31
    // apart.
    for (std::size_t i = 1; i < kept.size(); ++i)
    {
        const int gap = std::stoi(kept[i]) - std::stoi(kept[i - 1]);
        ASSERT_TRUE(gap == 30 || gap == 31) << "gap " << gap << " before frame " << i;
    }
}

TEST(FrameSelectionTest, RefusesSelectionsOutOfRange)
{
    Selection nth;
    nth.kind = Selection::Kind::everyNth;
    nth.n = 0;
    Selection length;
    length.kind = Selection::Kind::fitLength;
    Selection rate = length;
    // A valid length is set so that the frame rate of 0 is what is left to refuse. The selection
    // it was copied from keeps its default seconds and must be refused as it stands.
    rate.seconds = 10;
    rate.fps = 0;
    for (const Selection& selection : {nth, length, rate})
        EXPECT_THROW(Render::select(numbered(3), selection), Poco::InvalidArgumentException);
}

TEST(FrameSelectionTest, SpansTakeThePicturesBetweenTheirStamps)
{
    const std::vector<std::string> names = {"IMG_20160101T235959Z.jpg", "IMG_20160102T000000Z.jpg",
                                            "IMG_20160102T120000Z.jpg", "IMG_20160102T235959Z.jpg",
                                            "IMG_20160103T000000Z.jpg"};
    using Names = std::vector<std::string>;
    EXPECT_EQ(Render::picturesBetween(names, "", ""), names);
    EXPECT_EQ(Render::picturesBetween(names, "20160102T120000", ""), Names(names.begin() + 2, names.end()));
    EXPECT_EQ(Render::picturesBetween(names, "", "20160102T000000"), Names(names.begin(), names.begin() + 2));
    // Both ends of a span count as inside: above, the picture at noon is kept as the start and the
    // one at midnight as the end. The day therefore has to stop at 23:59:59 to leave out the next
    // midnight.
    const Render::Span day = Render::daySpan("f", "20160102");
    EXPECT_EQ(Render::picturesBetween(names, day.from, day.to), Names(names.begin() + 1, names.begin() + 4));
    // A well-formed span that matches nothing gives an empty list here, whereas spanPictures,
    // tested below, throws.
    EXPECT_TRUE(Render::picturesBetween(names, "20170101T000000", "").empty());

    EXPECT_THROW(Render::picturesBetween(names, "2016-01-02", ""), Poco::InvalidArgumentException);
    EXPECT_THROW(Render::picturesBetween(names, "", "20160102T12000"), Poco::InvalidArgumentException);
    EXPECT_THROW(Render::picturesBetween(names, "20160103T000000", "20160102T000000"),
                 Poco::InvalidArgumentException);
    EXPECT_THROW(Render::daySpan("f", "2016012"), Poco::InvalidArgumentException);
}

TEST(FrameSelectionTest, AnEmptySpanIsRefusedWithItsStamps)
{
    TestSupport::TempDir dir;
    const std::vector<std::string> planted = RenderTest::plant(dir.path() + "/", 3);
    EXPECT_EQ(Render::spanPictures(Render::Span{dir.path(), "", ""}), planted);
    // The planted pictures are stamped 03:04:05 to 03:04:07, so a span that starts and ends at
    // 03:04:06 holds just the second one.
    EXPECT_EQ(Render::spanPictures(Render::Span{dir.path(), "20160102T030406", "20160102T030406"}),
              std::vector<std::string>{planted[1]});
    for (const Render::Span& span :
         {Render::Span{dir.path(), "20160102T040000", ""}, Render::daySpan(dir.path(), "20160103"),
          Render::Span{dir / "none", "", ""}})
    {
        // InvalidArgumentException derives from Poco::Exception, so its handler has to come first.
        // ADD_FAILURE records the failure without throwing by default, so it doesn't end up in
        // either handler.
        try
        {
            Render::spanPictures(span);
            ADD_FAILURE() << "no refusal for " << span.folder << " " << span.from;
        }
        catch (const Poco::InvalidArgumentException& e)
        {
            EXPECT_NE(e.displayText().find("No picture in the span"), std::string::npos) << e.displayText();
        }
        catch (const Poco::Exception& e)
        {
            // A folder that does not exist cannot be listed: the framework
            // says so.
            EXPECT_EQ(span.folder, dir / "none") << e.displayText();
        }
    }
}
} // namespace

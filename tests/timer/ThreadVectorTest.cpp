/*
 * Checks the registry that numbers timelapses and shares ownership of them. Two are added, one is
 * removed and added again, while the reference count shows when the registry holds a pointer. The
 * timelapses are not started, so no pictures are taken.
 */
#include "timer/ThreadVector.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>

TEST(ThreadVector, KeepsEntriesInRegistrationOrderWithNumbersNeverReused)
{
    TestSupport::TempDir dir;
    ThreadVector registry;
    EXPECT_TRUE(registry.timelapses().empty());
    Poco::SharedPtr<Timer::Timelapse> first =
        new Timer::Timelapse(0, 1000, 1000, dir.path() + "/", 5, {"test"});
    Poco::SharedPtr<Timer::Timelapse> second =
        new Timer::Timelapse(0, 1000, 1000, dir.path() + "/", 5, {"test"});
    EXPECT_EQ(registry.addTimelapse("Test", first), 1);
    EXPECT_EQ(registry.addTimelapse("Test", second), 2);

    ASSERT_EQ(registry.timelapses().size(), 2u);
    EXPECT_EQ(registry.timelapses()[0].timelapse, first);
    EXPECT_EQ(registry.timelapses()[1].timelapse, second);
    for (const auto& entry : registry.timelapses())
    {
        EXPECT_EQ(entry.name, "Test");
        EXPECT_TRUE(std::regex_match(entry.startedAt, std::regex(R"(\d{8}T\d{6})"))) << entry.startedAt;
    }
    // One reference is the test's own, the other the registry's; the lists returned above are gone
    // by now.
    EXPECT_EQ(first.referenceCount(), 2);

    EXPECT_EQ(registry.removeTimelapse(1), first);
    // Removing a number that is no longer registered gives a null pointer.
    EXPECT_TRUE(registry.removeTimelapse(1).isNull());
    EXPECT_EQ(first.referenceCount(), 1);
    EXPECT_EQ(registry.addTimelapse("Test", first), 3) << "a number is never given twice";
    ASSERT_EQ(registry.timelapses().size(), 2u);
    // Number 2 has moved to the front, so an entry's position does not tell its number.
    EXPECT_EQ(registry.timelapses()[0].number, 2);
}

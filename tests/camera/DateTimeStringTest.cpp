#include "camera/DateTimeString.h"

#include <gtest/gtest.h>

#include <regex>

TEST(DateTimeString, IsoForms)
{
    struct Case
    {
        bool withZone;
        bool utc;
        std::regex form;
    };
    const Case cases[] = {
        {true, true, std::regex(R"(\d{8}T\d{6}Z)")},
        {false, false, std::regex(R"(\d{8}T\d{6})")},
        {false, true, std::regex(R"(\d{8}T\d{6})")},
        // The local offset as the formatter writes it: Z, or +hh:mm / -hh:mm.
        {true, false, std::regex(R"(\d{8}T\d{6}(Z|[+-]\d{2}:\d{2}))")},
    };
    for (const Case& c : cases)
    {
        const std::string text = DateTimeString().getISO(c.withZone, c.utc);
        EXPECT_TRUE(std::regex_match(text, c.form)) << text << " withZone=" << c.withZone << " utc=" << c.utc;
    }
}

TEST(DateTimeString, UtcAndLocalDifferByTheZoneOffset)
{
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
    std::string utc, local;
    // Retry across a change of second between the two reads.
    for (int i = 0; i < 3; ++i)
    {
        utc = DateTimeString().getISO(false, true);
        local = DateTimeString().getISO(false, false);
        if (utc.substr(13) == local.substr(13))
            break;
    }
    if (oldTz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    const int utcHour = std::stoi(utc.substr(9, 2));
    const int localHour = std::stoi(local.substr(9, 2));
    EXPECT_EQ((utcHour + 1) % 24, localHour) << utc << " " << local;
}

// Days counted in the proleptic Gregorian calendar with eras of 400 years,
// so that the arithmetic needs nothing wider than 32 bits.
#include "calendar.h"

namespace {

// Converts between civil dates and seconds since 1970 by way of a day number. Both directions
// start the year on 1 March, so that a leap day comes last, and split days into eras of 146097
// days. The division rounds down instead of toward zero, so that times before 1970 work: second -1
// lies in day -1.
int32_t floor_div(int32_t a, int32_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int32_t days_from_civil(int32_t year, int month, int day)
{
    year -= month <= 2;
    int32_t era = floor_div(year, 400);
    int32_t year_of_era = year - era * 400;
    // Days since 1 March: with March as month 0, (153 * m + 2) / 5 days precede month m. 1 January
    // 1970 counts as year 1969, m = 10, day 306, and ends as day number 0.
    int32_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int32_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

void civil_from_days(int32_t days, int32_t* year, int* month, int* day)
{
    days += 719468;
    int32_t era = floor_div(days, 146097);
    int32_t day_of_era = days - era * 146097;
    // Leap days are taken out before the division. The last term acts only on day 146096, the
    // era's closing 29 February, which would otherwise land in year 400.
    int32_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int32_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int32_t mp = (5 * day_of_year + 2) / 153;
    *day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = year_of_era + era * 400 + (*month <= 2);
}

void put_number(char* at, int32_t value, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

int32_t tarve_calendar_seconds(int year, int month, int day, int hour, int minute, int second)
{
    return days_from_civil(year, month, day) * 86400 + hour * 3600L + minute * 60 + second;
}

void tarve_calendar_text(int32_t seconds, char text[26])
{
    static const char week_days[] = "ThuFriSatSunMonTueWed";  // 1 January 1970 was a Thursday
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    int32_t days = floor_div(seconds, 86400);
    int32_t in_day = seconds - days * 86400;
    int32_t year;
    int month;
    int day;
    civil_from_days(days, &year, &month, &day);
    int32_t week_day = days % 7;
    // The remainder keeps the sign of a day before 1970: day -1 becomes 6, "Wed".
    if (week_day < 0) week_day += 7;
    const char* template_text = "Www Mmm dd hh:mm:ss yyyy\n";
    for (int i = 0; i < 26; ++i) text[i] = template_text[i];
    for (int i = 0; i < 3; ++i) {
        text[i] = week_days[week_day * 3 + i];
        text[4 + i] = months[(month - 1) * 3 + i];
    }
    put_number(text + 8, day, 2);
    if (day < 10) text[8] = ' ';
    put_number(text + 11, in_day / 3600, 2);
    put_number(text + 14, in_day / 60 % 60, 2);
    put_number(text + 17, in_day % 60, 2);
    put_number(text + 20, year, 4);
}

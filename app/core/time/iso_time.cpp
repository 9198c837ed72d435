#include "app/core/time/iso_time.h"

#include <QRegularExpression>

#include <ctime>

namespace quil {
namespace {

// Seconds since the epoch of a local date and time, as the system's zone has it; a time that a
// clock change skipped or repeated gets the system's choice. nullopt when the system cannot say.
std::optional<long long> localSeconds(const std::chrono::year_month_day& date, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = static_cast<int>(date.year()) - 1900;
    fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    // mktime answers -1 both for failure and for one real second; only success sets the weekday.
    fields.tm_wday = -1;
    const std::time_t seconds = std::mktime(&fields);
    if (fields.tm_wday == -1) {
        return std::nullopt;
    }
    return static_cast<long long>(seconds);
}

}  // namespace

QString formatIsoUtc(WallTime time) {
    using namespace std::chrono;
    // Floors, so a time before 1970 keeps its own second instead of rounding towards the epoch.
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> of{micros - day};
    const auto fraction = of.subseconds().count();
    QString text = QString::asprintf("%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(date.year()),
                                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                     static_cast<int>(of.hours().count()), static_cast<int>(of.minutes().count()),
                                     static_cast<int>(of.seconds().count()), static_cast<int>(fraction / 1000));
    if (fraction % 1000 != 0) {
        text += QString::asprintf("%03d", static_cast<int>(fraction % 1000));
    }
    return text + QLatin1Char('Z');
}

std::optional<WallTime> parseIsoUtc(const QString& text) {
    // The UTC shapes alone; the general reader checks the fields and the range.
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:[.,][0-9]{1,9})?)?Z")));
    if (!shape.match(text).hasMatch()) {
        return std::nullopt;
    }
    return parseIsoInstant(text);
}

std::optional<WallTime> parseIsoInstant(const QString& text) {
    using namespace std::chrono;
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral(
        "([+-][0-9]{6}|[0-9]{4})-?([0-9]{2})-?([0-9]{2})"
        "(?:[Tt ]([0-9]{2})(?::?([0-9]{2})(?::?([0-9]{2})(?:[.,]([0-9]+))?)?)?"
        "( ?[zZ]| ?([+-])([0-9]{2})(?::?([0-9]{2}))?)?)?")));
    const auto match = shape.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const auto number = [&match](int group) { return match.captured(group).toInt(); };
    const year_month_day date{year(number(1)), month(static_cast<unsigned>(number(2))),
                              day(static_cast<unsigned>(number(3)))};
    const int hour = number(4);
    const int minute = number(5);
    const int second = number(6);
    const int offsetHours = number(10);
    const int offsetMinutes = number(11);
    // year() holds ±32767 only, so a six-digit year outside it is refused here as well.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59 || offsetHours > 23 || offsetMinutes > 59) {
        return std::nullopt;
    }
    long long epochSeconds = 0;
    if (match.captured(8).isEmpty()) {
        const auto local = localSeconds(date, hour, minute, second);
        if (!local) {
            return std::nullopt;
        }
        epochSeconds = *local;
    } else {
        const long long offset = (offsetHours * 60LL + offsetMinutes) * 60 * (match.captured(9) == u"-" ? -1 : 1);
        epochSeconds = sys_days(date).time_since_epoch().count() * 86'400LL + hour * 3600LL + minute * 60LL + second -
                       offset;
    }
    // A WallTime counts nanoseconds in 64 bits: about 292 years either side of 1970.
    const long long most = duration_cast<seconds>(WallTime::duration::max()).count() - 1;
    if (epochSeconds < -most || epochSeconds > most) {
        return std::nullopt;
    }
    const QString fraction = match.captured(7).left(6).leftJustified(6, QLatin1Char('0'));
    return WallTime(duration_cast<WallTime::duration>(seconds(epochSeconds) + microseconds(fraction.toLongLong())));
}

}  // namespace quil

#include "app/core/time/iso_time.h"

#include <QRegularExpression>

namespace quil {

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
    using namespace std::chrono;
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral(
        "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:[.,]([0-9]{1,9}))?)?Z")));
    const auto match = shape.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const auto number = [&match](int group) { return match.captured(group).toInt(); };
    const year_month_day date{year(number(1)), month(static_cast<unsigned>(number(2))),
                              day(static_cast<unsigned>(number(3)))};
    const int hour = number(4);
    const int minute = number(5);
    const int second = match.captured(6).isEmpty() ? 0 : number(6);
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    const QString fraction = match.captured(7).leftJustified(6, QLatin1Char('0'), true);
    return WallTime(sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
                    microseconds(fraction.toLongLong()));
}

}  // namespace quil

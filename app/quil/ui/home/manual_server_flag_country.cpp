/*
 * Finds the country flag at the front of a text and returns its code. The text is cut to its first
 * grapheme, each regional indicator in it becomes a letter, and the pair counts only when the code
 * list has it.
 */
#include "app/quil/ui/home/manual_server_flag_country.h"

#include <QTextBoundaryFinder>

namespace quil {

namespace {

constexpr char32_t kRegionalIndicatorA = 0x1F1E6;
constexpr char32_t kRegionalIndicatorZ = 0x1F1FF;
constexpr char32_t kVariationSelector16 = 0xFE0F;

}  // namespace

const QStringList& flagCodes() {
    static const QStringList codes = QStringLiteral(
        "ac ad ae af ag ai al am an ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo bq br bs bt "
        "bv bw by bz ca cc cd cf cg ch ci ck cl cm cn co cr cu cv cw cx cy cz de dj dk dm do dz ec ee eg eh er es "
        "et fi fj fk fm fo fr ga gb gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr ht hu id ie il "
        "im in io iq ir is it je jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc "
        "md me mf mg mh mk ml mm mn mo mp mq mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa "
        "pe pf pg ph pk pl pm pn pr ps pt pw py qa re ro rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr ss "
        "st sv sx sy sz ta tc td tf tg th tj tk tl tm tn to tr tt tv tw tz ua ug um us uy uz va vc ve vg vi vn vu "
        "wf ws xk ye yt za zm zw")
                                         .split(QLatin1Char(' '));
    return codes;
}

QString firstGrapheme(const QString& text) {
    if (text.isEmpty()) {
        return {};
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // The finder reports -1 when it has no further boundary; the whole text is then taken as one
    // character.
    const qsizetype end = finder.toNextBoundary();
    return end > 0 ? text.left(end) : text;
}

std::optional<QString> manualServerFlagCountry(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    QList<uint> points = firstGrapheme(*text).toUcs4();
    // Only a third, trailing selector is dropped, so the count test below still sees exactly the
    // two indicators.
    if (points.size() == 3 && points.last() == kVariationSelector16) {
        points.removeLast();
    }
    if (points.size() != 2) {
        return std::nullopt;
    }
    QString code;
    for (const uint point : points) {
        if (point < kRegionalIndicatorA || point > kRegionalIndicatorZ) {
            return std::nullopt;
        }
        // Indicators and letters run in the same order: 0x1F1E9 is 3 past the first and gives "d",
        // 0x1F1EA is 4 past it and gives "e", together "de".
        code += QChar(static_cast<char16_t>(point - kRegionalIndicatorA + u'a'));
    }
    // Two indicators can spell a code without a flag, such as "zz".
    if (!flagCodes().contains(code)) {
        return std::nullopt;
    }
    return code;
}

}  // namespace quil

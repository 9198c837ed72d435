/*
 * Picks a plural form in two steps: a language's function turns the number into a category, then
 * formOf turns the category into the entry's text, using other where the entry lacks that form.
 * The French function also looks at the forms, because the category it gives for zero depends on
 * which are present.
 */
#include "app/core/localization/plural_rule.h"

#include <cmath>

namespace quil {

namespace {

const QString& formOf(PluralCategory category, const PluralForms& forms) {
    const std::optional<QString>* given = nullptr;
    switch (category) {
    case PluralCategory::zero: given = &forms.zero; break;
    case PluralCategory::one: given = &forms.one; break;
    case PluralCategory::two: given = &forms.two; break;
    case PluralCategory::few: given = &forms.few; break;
    case PluralCategory::many: given = &forms.many; break;
    case PluralCategory::other: return forms.other;
    }
    return given->has_value() ? **given : forms.other;
}

PluralCategory englishCategory(double n) {
    if (n == 0) {
        return PluralCategory::zero;
    }
    return n == 1 ? PluralCategory::one : PluralCategory::other;
}

PluralCategory frenchCategory(PluralNumber n, const PluralForms& forms) {
    const double value = n.value();
    if (value == 0) {
        // Zero borrows the one form when the entry has that but no zero form.
        return forms.zero || !forms.one ? PluralCategory::zero : PluralCategory::one;
    }
    const double integerPart = std::trunc(value);
    const QString text = n.toString();
    const qsizetype point = text.indexOf(u'.');
    // "1.25" has size 4 and its point at 1, so 4 - 1 - 1 = 2 digits.
    const qsizetype fractionDigits = point < 0 ? 0 : text.size() - point - 1;
    // The whole part alone decides here, so 1.5 is one.
    if (integerPart == 1) {
        return PluralCategory::one;
    }
    // 2000000 is many, while 2000000.5 has a fraction digit and falls to other.
    if (integerPart != 0 && std::fmod(integerPart, 1000000) == 0 && fractionDigits == 0) {
        return PluralCategory::many;
    }
    return PluralCategory::other;
}

PluralCategory russianCategory(double n) {
    if (n == 0) {
        return PluralCategory::zero;
    }
    const double r10 = std::fmod(n, 10);
    const double r100 = std::fmod(n, 100);
    // Comparisons are with whole numbers only, so a count with a fraction lands on `other`.
    const auto among = [](double value, int low, int high) {
        return value == std::trunc(value) && value >= low && value <= high;
    };
    // 21 is one, but 11 is held back by its last two digits and goes on to many.
    if (r10 == 1 && r100 != 11) {
        return PluralCategory::one;
    }
    // 22 is few; 12 passes the first test, fails the second and ends as many.
    if (among(r10, 2, 4) && !among(r100, 12, 14)) {
        return PluralCategory::few;
    }
    if (r10 == 0 || among(r10, 5, 9) || among(r100, 11, 14)) {
        return PluralCategory::many;
    }
    return PluralCategory::other;
}

}  // namespace

QString PluralRule::select(const QString& languageCode, PluralNumber n, const PluralForms& forms) {
    if (languageCode == u"fr") {
        return formOf(frenchCategory(n, forms), forms);
    }
    if (languageCode == u"ru") {
        return formOf(russianCategory(n.value()), forms);
    }
    return formOf(englishCategory(n.value()), forms);
}

}  // namespace quil

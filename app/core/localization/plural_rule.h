#pragma once

#include "app/core/localization/plural_number.h"

#include <QString>

#include <optional>

namespace quil {

enum class PluralCategory { zero, one, two, few, many, other };

// The forms a plural entry gives, already holding the number's text where they show it. A form the
// entry does not give is replaced by `other`.
struct PluralForms {
    std::optional<QString> zero;
    std::optional<QString> one;
    std::optional<QString> two;
    std::optional<QString> few;
    std::optional<QString> many;
    QString other;
};

// Chooses the form of `n` by the plural rule of a language. French and Russian have rules of their
// own; every other language follows the English rule.
class PluralRule {
public:
    static QString select(const QString& languageCode, PluralNumber n, const PluralForms& forms);
};

}  // namespace quil

#pragma once

#include "app/gen/translations.h"

#include <QString>

#include <vector>

namespace quil::test {

// A link builder that marks its run with the builder's name, so a test sees which builder got
// which label.
inline LinkBuilder marking(const QString& builder) {
    return [builder](const QString& label) { return TextRun{label, builder}; };
}

// The runs as one text, each link written as "[label|builder]".
inline QString flatten(const std::vector<TextRun>& runs) {
    QString text;
    for (const TextRun& run : runs) {
        text += run.link.isEmpty() ? run.text : u'[' + run.text + u'|' + run.link + u']';
    }
    return text;
}

// The text the lookup gives for a plain or composed key, or a marker for anything else.
inline QString textAt(const Translations& root, const QString& key) {
    const auto entry = root[key];
    if (!entry || !std::holds_alternative<QString>(*entry)) {
        return QStringLiteral("<not a text>");
    }
    return std::get<QString>(*entry);
}

}  // namespace quil::test

#pragma once

#include "app/core/localization/plural_number.h"

#include <QString>

#include <concepts>
#include <functional>
#include <map>
#include <variant>
#include <vector>

namespace quil {

// A value put into a parameterised text. Whatever the caller passes is turned into its text form
// once, here, so every locale inserts the same text.
class TextArg {
public:
    TextArg(QString text) : m_text(std::move(text)) {}
    TextArg(const char* utf8) : m_text(QString::fromUtf8(utf8)) {}
    TextArg(QStringView text) : m_text(text.toString()) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    TextArg(T value) : m_text(QString::number(value)) {}
    TextArg(double value) : m_text(PluralNumber(value).toString()) {}

    const QString& text() const { return m_text; }

private:
    QString m_text;
};

// One run of a rich text. Fixed runs carry no link; a link builder decides what its run carries
// (the caller's own link target), so the catalogue never knows how a link looks or what it does.
struct TextRun {
    QString text;
    QString link;

    friend bool operator==(const TextRun&, const TextRun&) = default;
};

using LinkBuilder = std::function<TextRun(const QString& label)>;

// Named arguments of the entries reached by dotted key, where no typed signature is known.
using TextArgs = std::map<QString, TextArg>;
using LinkBuilders = std::map<QString, LinkBuilder>;

using ParamText = std::function<QString(const TextArgs&)>;
using PluralText = std::function<QString(PluralNumber)>;
using RichText = std::function<std::vector<TextRun>(const LinkBuilders&)>;

// What the lookup by dotted key yields: plain and composed entries as their text, the other kinds
// as their callable. The callables read the root that was asked and are valid while it lives.
using TranslationEntry = std::variant<QString, ParamText, PluralText, RichText>;

// Every named argument is required; a missing one is a programming error in the caller and is
// raised as an ArgumentError naming the parameter.
const TextArg& requiredArg(const TextArgs& args, const QString& name);
const LinkBuilder& requiredLink(const LinkBuilders& builders, const QString& name);

}  // namespace quil

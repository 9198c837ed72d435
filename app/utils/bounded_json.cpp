#include "app/utils/bounded_json.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// The library's own document builder, stopped at the first container past the depth and at the
// first key repeated within its object. Driven by the event parser, it builds the value as fast
// as an unchecked decode does.
class BoundedDomBuilder : public DomBuilder {
public:
    BoundedDomBuilder(Json& result, int maxDepth) : DomBuilder(result, false), m_maxDepth(maxDepth) {}

    bool start_object(std::size_t length) {
        if (!open()) {
            return false;
        }
        m_keys.emplace_back();
        return DomBuilder::start_object(length);
    }
    bool end_object() {
        m_keys.pop_back();
        --m_depth;
        return DomBuilder::end_object();
    }
    bool start_array(std::size_t length) {
        return open() && DomBuilder::start_array(length);
    }
    bool end_array() {
        --m_depth;
        return DomBuilder::end_array();
    }
    bool key(std::string& name) {
        return m_keys.back().insert(name).second && DomBuilder::key(name);
    }

private:
    bool open() {
        if (m_depth >= m_maxDepth) {
            return false;
        }
        ++m_depth;
        return true;
    }

    const int m_maxDepth;
    int m_depth = 0;
    std::vector<std::unordered_set<std::string>> m_keys;
};

// A cursor over JSON text that knows only the plain form; every refusal means "not plain".
class PlainReader {
public:
    explicit PlainReader(QStringView json) : m_text(json) {}

    void skipBlanks() {
        while (m_at < m_text.size()) {
            const char16_t c = m_text[m_at].unicode();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                break;
            }
            ++m_at;
        }
    }
    // Skips blanks, then takes `c` if it is next.
    bool take(char16_t c) {
        skipBlanks();
        if (m_at < m_text.size() && m_text[m_at].unicode() == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    // A string of printable ASCII without escapes; the view excludes the quotes.
    std::optional<QStringView> string() {
        if (!take('"')) {
            return std::nullopt;
        }
        const qsizetype start = m_at;
        while (m_at < m_text.size()) {
            const char16_t c = m_text[m_at].unicode();
            if (c == '"') {
                ++m_at;
                return m_text.sliced(start, m_at - 1 - start);
            }
            if (c < 0x20 || c > 0x7e || c == '\\') {
                return std::nullopt;
            }
            ++m_at;
        }
        return std::nullopt;
    }
    bool atEnd() {
        skipBlanks();
        return m_at == m_text.size();
    }

    // "[", the items read by `item`, separated by commas, "]", and nothing after.
    template <typename Item>
    bool array(Item&& item) {
        if (!take('[')) {
            return false;
        }
        if (!take(']')) {
            do {
                if (!item()) {
                    return false;
                }
            } while (take(','));
            if (!take(']')) {
                return false;
            }
        }
        return atEnd();
    }

private:
    QStringView m_text;
    qsizetype m_at = 0;
};

}  // namespace

std::optional<QStringList> readPlainStringArray(QStringView json) {
    PlainReader reader(json);
    QStringList values;
    const bool plain = reader.array([&] {
        const auto value = reader.string();
        if (value) {
            values.append(value->toString());
        }
        return value.has_value();
    });
    return plain ? std::optional(std::move(values)) : std::nullopt;
}

std::optional<std::vector<std::pair<QString, QString>>> readPlainPairArray(QStringView json, QLatin1String first,
                                                                           QLatin1String second) {
    PlainReader reader(json);
    std::vector<std::pair<QString, QString>> values;
    const bool plain = reader.array([&] {
        std::optional<QStringView> firstValue;
        std::optional<QStringView> secondValue;
        if (!reader.take('{')) {
            return false;
        }
        for (int member = 0; member < 2; ++member) {
            if (member == 1 && !reader.take(',')) {
                return false;
            }
            const auto key = reader.string();
            if (!key || !reader.take(':')) {
                return false;
            }
            auto& slot = *key == first ? firstValue : *key == second ? secondValue : firstValue;
            if ((*key != first && *key != second) || slot) {
                return false;
            }
            slot = reader.string();
            if (!slot) {
                return false;
            }
        }
        if (!reader.take('}')) {
            return false;
        }
        values.emplace_back(firstValue->toString(), secondValue->toString());
        return true;
    });
    return plain ? std::optional(std::move(values)) : std::nullopt;
}

std::optional<Json> parseBoundedJson(std::string_view text, int maxDepth) {
    Json result;
    BoundedDomBuilder builder(result, maxDepth);
    try {
        if (Json::sax_parse(text, &builder) && !builder.is_errored()) {
            return result;
        }
    } catch (const Json::exception&) {
    }
    return std::nullopt;
}

}  // namespace quil

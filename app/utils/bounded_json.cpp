/*
 * Reads JSON text through a full decoder and a few faster readers for narrower forms, each giving
 * nullopt and no partial value for text it does not take. The full decoder lets the library's
 * event parser drive a builder that stops at too much depth or a repeated key. The fast readers
 * walk the text with a cursor of their own, one over UTF-8 bytes and one over UTF-16 units. Their
 * refusal does not mean the text is malformed, so the caller must then decode in full. A cursor
 * moves forward and serves a single read, so a failed read is never resumed.
 */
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
    // The false tells the base to record a parse error instead of throwing it. The base's handlers
    // are not virtual: the ones below take effect because the parser is given a pointer of this
    // class, not of the base.
    BoundedDomBuilder(Json& result, int maxDepth) : DomBuilder(result, false), m_maxDepth(maxDepth) {}

    // The depth is checked before the base creates anything. Returning false from a handler makes
    // the parser stop at once.
    bool start_object(std::size_t length) {
        if (!open()) {
            return false;
        }
        m_keys.emplace_back();
        return DomBuilder::start_object(length);
    }
    // Undoes what start_object did, so that a sibling object starts with an empty key set and the
    // same depth.
    bool end_object() {
        m_keys.pop_back();
        --m_depth;
        return DomBuilder::end_object();
    }
    // Arrays count towards the depth but get no key set.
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
        // With maxDepth 2, [[1]] takes the depth from 0 to 1 to 2 and passes; in [[[1]]] the third
        // bracket finds the depth already 2 and is refused. With maxDepth 0 only a bare scalar
        // passes.
        if (m_depth >= m_maxDepth) {
            return false;
        }
        ++m_depth;
        return true;
    }

    const int m_maxDepth;
    int m_depth = 0;
    // Key names seen so far, one set for each object still open, innermost last.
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
                // The view points into the caller's text, so it must be copied before that text
                // goes away. For "ab" at position 0, start is 1 and the position after the closing
                // quote is 4, giving a length of 4 - 1 - 1 = 2.
                return m_text.sliced(start, m_at - 1 - start);
            }
            // Non-ASCII characters and U+007F are valid in JSON but outside the plain form, so
            // they too go to the full decoder.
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
        // The empty array is settled first because the loop needs an item after the bracket and
        // after each comma. That is also what refuses a trailing comma, as in ["a",].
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

// A cursor over a flat JSON object's UTF-8 text; every refusal means "decode in full".
class FlatReader {
public:
    explicit FlatReader(std::string_view json) : m_text(json) {}

    std::optional<Json> object() {
        if (!take('{')) {
            return std::nullopt;
        }
        Json result = Json::object();
        if (!take('}')) {
            do {
                std::string key;
                // string() expects its opening quote to be taken already, hence the take before
                // it.
                if (!take('"') || !string(key) || !take(':')) {
                    return std::nullopt;
                }
                // A repeated key is the full decoder's to refuse.
                if (result.contains(key)) {
                    return std::nullopt;
                }
                auto value = member();
                if (!value) {
                    return std::nullopt;
                }
                // Members keep the order of the text. emplace would silently keep the first of two
                // equal keys, which is why the repeat is checked above.
                result.emplace(std::move(key), std::move(*value));
            } while (take(','));
            if (!take('}')) {
                return std::nullopt;
            }
        }
        skipBlanks();
        if (m_at != m_text.size()) {
            return std::nullopt;
        }
        return result;
    }

private:
    void skipBlanks() {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r')) {
            ++m_at;
        }
    }
    bool take(char c) {
        skipBlanks();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool takeWord(std::string_view word) {
        // substr throws for a start past the end; member() has checked that the position is inside
        // the text. A remainder shorter than the word does not match. Letters trailing the word,
        // as in nullx, are refused by the caller, which then finds neither a comma nor a brace.
        if (m_text.substr(m_at, word.size()) != word) {
            return false;
        }
        m_at += word.size();
        return true;
    }

    std::optional<Json> member() {
        skipBlanks();
        if (m_at >= m_text.size()) {
            return std::nullopt;
        }
        const char c = m_text[m_at];
        if (c == '"') {
            ++m_at;
            std::string value;
            return string(value) ? std::optional<Json>(std::move(value)) : std::nullopt;
        }
        if (c == 'n') {
            return takeWord("null") ? std::optional<Json>(nullptr) : std::nullopt;
        }
        if (c == 't') {
            return takeWord("true") ? std::optional<Json>(true) : std::nullopt;
        }
        if (c == 'f') {
            return takeWord("false") ? std::optional<Json>(false) : std::nullopt;
        }
        // Any other first character lands here, including an opening brace or bracket: integer()
        // finds no digits and refuses it.
        return integer();
    }

    // -?(0|[1-9][0-9]*) within 64 bits; a fraction, an exponent or a larger number (which the
    // library reads as a floating-point number) is left to it.
    std::optional<Json> integer() {
        const bool negative = m_at < m_text.size() && m_text[m_at] == '-';
        if (negative) {
            ++m_at;
        }
        const std::size_t digits = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
            ++m_at;
        }
        const std::size_t count = m_at - digits;
        // Eighteen digits stay below the signed 64-bit limit of about 9.22e18, so the sum below
        // cannot overflow. A longer number is refused even if it would fit. A leading zero is
        // allowed only as the whole number: 0 passes, 01 does not.
        if (count == 0 || count > 18 || (count > 1 && m_text[digits] == '0') ||
            (m_at < m_text.size() && (m_text[m_at] == '.' || m_text[m_at] == 'e' || m_text[m_at] == 'E'))) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        for (std::size_t i = digits; i < m_at; ++i) {
            value = value * 10 + (m_text[i] - '0');
        }
        // The library stores a number written with a minus as signed and any other integer as
        // unsigned. The same split is kept so that type checks on the value give the same answers
        // as after a full decode.
        if (negative) {
            return Json(static_cast<std::int64_t>(-value));
        }
        return Json(static_cast<std::uint64_t>(value));
    }

    // The rest of a string after its opening quote, decoded into `out`.
    bool string(std::string& out) {
        // The decoded text is never longer than the written one: one allocation of that size.
        std::size_t end = m_at;
        // A backslash is stepped over with the character after it, so an escaped quote does not
        // end the scan: in a\"b" the position goes 0, 1, 3, 4 and stops at the real closing quote.
        while (end < m_text.size() && m_text[end] != '"') {
            end += m_text[end] == '\\' ? 2 : 1;
        }
        if (end >= m_text.size()) {
            return false;
        }
        out.reserve(out.size() + (end - m_at));
        while (m_at < m_text.size()) {
            // Plain ASCII goes over in runs.
            std::size_t run = m_at;
            while (run < m_text.size()) {
                // char may be signed; without the cast, bytes from 0x80 up could be negative and
                // pass for control characters.
                const auto c = static_cast<unsigned char>(m_text[run]);
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
                    break;
                }
                ++run;
            }
            out.append(m_text.data() + m_at, run - m_at);
            m_at = run;
            if (m_at >= m_text.size()) {
                return false;
            }
            const auto c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) {
                    return false;
                }
            } else if (c >= 0x80) {
                if (!utf8Sequence(out)) {
                    return false;
                }
            } else {
                // A control character: the decoder refuses it.
                return false;
            }
        }
        return false;
    }

    // Starts on the backslash and, on success, leaves the position just past the whole escape. On
    // failure the position may already have moved, which does no harm because the whole read is
    // given up.
    bool escape(std::string& out) {
        if (m_at + 1 >= m_text.size()) {
            return false;
        }
        const char kind = m_text[m_at + 1];
        m_at += 2;
        switch (kind) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return false;
        }
        if (m_at + 4 > m_text.size()) {
            return false;
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = m_text[m_at + i];
            const int digit = h >= '0' && h <= '9' ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return false;
            }
            code = code * 16 + static_cast<unsigned>(digit);
        }
        m_at += 4;
        // Surrogate pairs are left to the full decoder.
        if (code >= 0xD800 && code <= 0xDFFF) {
            return false;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return true;
    }

    // One UTF-8 sequence in the forms RFC 3629 allows (no overlong forms, no surrogates, nothing
    // past U+10FFFF), as the decoder checks them.
    bool utf8Sequence(std::string& out) {
        // Gives 0 past the end of the text. No range below accepts 0, so a sequence cut short is
        // refused without a length check of its own.
        const auto byte = [this](std::size_t i) {
            return m_at + i < m_text.size() ? static_cast<unsigned char>(m_text[m_at + i]) : 0u;
        };
        const unsigned lead = byte(0);
        const auto within = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
        std::size_t length = 0;
        // The second byte's range closes the gaps that the lead byte leaves open. After 0xE0 it
        // starts at 0xA0, as lower values would encode less than U+0800; after 0xED it ends at
        // 0x9F, just before U+D800; after 0xF0 it starts at 0x90, which is U+10000; after 0xF4 it
        // ends at 0x8F, which reaches U+10FFFF. Leads 0x80 to 0xC1 and 0xF5 upwards match no
        // branch and leave the length 0.
        if (within(lead, 0xC2, 0xDF)) {
            length = within(byte(1), 0x80, 0xBF) ? 2 : 0;
        } else if (lead == 0xE0) {
            length = within(byte(1), 0xA0, 0xBF) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
        } else if (within(lead, 0xE1, 0xEC) || within(lead, 0xEE, 0xEF)) {
            length = within(byte(1), 0x80, 0xBF) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
        } else if (lead == 0xED) {
            length = within(byte(1), 0x80, 0x9F) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
        } else if (lead == 0xF0) {
            length = within(byte(1), 0x90, 0xBF) && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF) ? 4 : 0;
        } else if (within(lead, 0xF1, 0xF3)) {
            length = within(byte(1), 0x80, 0xBF) && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF) ? 4 : 0;
        } else if (lead == 0xF4) {
            length = within(byte(1), 0x80, 0x8F) && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF) ? 4 : 0;
        }
        if (length == 0) {
            return false;
        }
        out.append(m_text.data() + m_at, length);
        m_at += length;
        return true;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

}  // namespace

std::optional<Json> readFlatObject(std::string_view json) {
    return FlatReader(json).object();
}

std::optional<QStringList> readPlainStringArray(QStringView json) {
    PlainReader reader(json);
    QStringList values;
    const bool plain = reader.array([&] {
        const auto value = reader.string();
        if (value) {
            // Copied, because the view dies with the caller's text while the list outlives it.
            values.append(value->toString());
        }
        return value.has_value();
    });
    // A refusal at a late item also drops the strings gathered before it.
    return plain ? std::optional(std::move(values)) : std::nullopt;
}

std::optional<std::vector<std::pair<QString, QString>>> readPlainPairArray(QStringView json, QLatin1String first,
                                                                           QLatin1String second) {
    // The two key names must differ: if they were equal, both members would go to the first slot
    // and the second would be refused as a repeat.
    PlainReader reader(json);
    std::vector<std::pair<QString, QString>> values;
    const bool plain = reader.array([&] {
        std::optional<QStringView> firstValue;
        std::optional<QStringView> secondValue;
        if (!reader.take('{')) {
            return false;
        }
        // Two rounds, so a single member fails at the missing comma and a third one fails at the
        // closing brace.
        for (int member = 0; member < 2; ++member) {
            if (member == 1 && !reader.take(',')) {
                return false;
            }
            const auto key = reader.string();
            if (!key || !reader.take(':')) {
                return false;
            }
            // An unknown key is bound to the first slot merely to give the reference a target; the
            // next test refuses it before anything is written. A slot already filled means the key
            // was repeated.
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
        // Both slots are set here: two rounds passed, and neither could fill a slot twice. The
        // pair follows the order of the parameters, so {"b":"2","a":"1"} read with a, b gives (1,
        // 2).
        values.emplace_back(firstValue->toString(), secondValue->toString());
        return true;
    });
    return plain ? std::optional(std::move(values)) : std::nullopt;
}

std::optional<Json> parseBoundedJson(std::string_view text, int maxDepth) {
    Json result;
    // The builder writes into result by reference while parsing, so on a refusal result may be
    // half built; it is then dropped rather than returned.
    BoundedDomBuilder builder(result, maxDepth);
    try {
        // sax_parse also refuses anything but blanks after the value. It returns false when a
        // handler stopped it, so depth, repeated keys and syntax errors end the same way. A
        // library exception becomes nullopt too, while others, such as failed allocation, reach
        // the caller.
        if (Json::sax_parse(text, &builder) && !builder.is_errored()) {
            return result;
        }
    } catch (const Json::exception&) {
    }
    return std::nullopt;
}

}  // namespace quil

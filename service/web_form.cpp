/*
 * Reads form bodies and cookies and escapes text for HTML. Both readers cut their input into pairs
 * at a separator and then at the first "=", and both give nothing when a name is ambiguous. Only
 * form fields are percent-decoded; cookie values are returned as sent, apart from outer spaces.
 */
#include "service/web_form.h"

#include <httplib.h>

namespace quil::service::web_form {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] != '%') {
            out.push_back(text[i]);
        } else {
            // An escape needs two more characters: "%41" passes with 0 + 2 < 3 and gives "A",
            // while "a%4" fails with 1 + 2 >= 3.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(high * 16 + low));
            // Skips the two digits; the loop itself steps over the "%".
            i += 2;
        }
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse(std::string_view body) {
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        // Without a further "&" the rest is the last pair, and the capped removal then leaves the
        // body empty and ends the loop.
        const std::size_t end = std::min(body.find('&'), body.size());
        const std::string_view pair = body.substr(0, end);
        body.remove_prefix(std::min(end + 1, body.size()));
        // Doubled or trailing "&" are passed over.
        if (pair.empty()) {
            continue;
        }
        // Split before decoding, so an encoded "&" or "=" stays part of the data. Only the first
        // "=" separates: "a=b=c" gives "b=c" for "a".
        const std::size_t equals = pair.find('=');
        auto name = decode(pair.substr(0, equals));
        auto value = equals == std::string_view::npos ? std::optional<std::string>("") : decode(pair.substr(equals + 1));
        // Names are compared after decoding, so "a=1&%61=2" is a duplicate too.
        if (!name || !value || !fields.emplace(std::move(*name), std::move(*value)).second) {
            return std::nullopt;
        }
    }
    return fields;
}

std::optional<std::string> cookie(const httplib::Request& request, std::string_view name) {
    std::optional<std::string> found;
    // A request may carry several Cookie headers; they are searched as one list.
    const auto [begin, end] = request.headers.equal_range("Cookie");
    for (auto header = begin; header != end; ++header) {
        std::string_view rest = header->second;
        while (!rest.empty()) {
            const std::size_t stop = std::min(rest.find(';'), rest.size());
            const std::string_view pair = trimmed(rest.substr(0, stop));
            rest.remove_prefix(std::min(stop + 1, rest.size()));
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos || trimmed(pair.substr(0, equals)) != name) {
                continue;
            }
            // A second match ends the search with nothing, even if its value is the same.
            if (found) {
                return std::nullopt;
            }
            found = std::string(trimmed(pair.substr(equals + 1)));
        }
    }
    return found;
}

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A single pass, so the "&" of a replacement is not escaped again. Both quote characters are
    // covered, which lets the result stand inside an attribute value.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace quil::service::web_form

/*
 * Answers questions about a received response; the header lookups and the media type all rest on
 * one case-insensitive scan.
 */
#include "app/core/http/http_response.h"

#include <QList>

#include <algorithm>
#include <array>

namespace quil {

std::vector<QByteArray> HttpResponse::headerValues(QByteArrayView name) const {
    std::vector<QByteArray> values;
    for (const auto& header : headers) {
        if (name.compare(header.name, Qt::CaseInsensitive) == 0) {
            values.push_back(header.value);
        }
    }
    return values;
}

std::optional<QByteArray> HttpResponse::header(QByteArrayView name) const {
    auto values = headerValues(name);
    if (values.empty()) {
        return std::nullopt;
    }
    // A repeated header yields its first value in stored order.
    return values.front();
}

QByteArray HttpResponse::mediaType() const {
    const auto type = header("Content-Type");
    // "Text/HTML; charset=utf-8" gives "text/html"; without the header the result is empty.
    return type ? type->split(';').front().trimmed().toLower() : QByteArray();
}

bool HttpResponse::isRedirect() const {
    // Other 3xx codes, such as 304, do not count.
    constexpr std::array kRedirects{301, 302, 303, 307, 308};
    return std::ranges::find(kRedirects, statusCode) != kRedirects.end();
}

}  // namespace quil

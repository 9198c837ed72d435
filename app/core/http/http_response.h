#pragma once

#include "app/core/http/http_request.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace quil {

// A response as received. No redirect is ever followed, so a 3xx arrives here as it was sent.
struct HttpResponse {
    int statusCode = 0;
    HttpHeaders headers;  // every header line in the order sent, repeats kept
    QByteArray body;      // empty when the body went to a sink
    QString url;          // the URL this response answered

    // Every value of the header `name` (case-insensitive), in order.
    std::vector<QByteArray> headerValues(QByteArrayView name) const;
    std::optional<QByteArray> header(QByteArrayView name) const;
    // The Content-Type without its parameters, in lower case; empty without one.
    QByteArray mediaType() const;
    bool isSuccess() const { return statusCode >= 200 && statusCode < 300; }
    bool isRedirect() const;
};

}  // namespace quil

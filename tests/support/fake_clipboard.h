#pragma once

#include "app/core/error/app_error.h"
#include "app/core/utils/clipboard.h"

#include <QStringList>

namespace quil::test {

// A clipboard that records every read and write, and whose reads and writes can be made to fail.
class FakeClipboard final : public Clipboard {
public:
    std::optional<QString> text() override {
        ++reads;
        if (failReads) {
            throw StateError(QStringLiteral("clipboard unreadable"));
        }
        return content;
    }

    void setText(const QString& text) override {
        if (failWrites) {
            throw StateError(QStringLiteral("clipboard refused the text"));
        }
        writes << text;
        content = text;
    }

    std::optional<QString> content;
    QStringList writes;
    int reads = 0;
    bool failReads = false;
    bool failWrites = false;
};

}  // namespace quil::test

#pragma once

#include <QString>

#include <optional>

namespace quil {

// The system clipboard's plain text, for pasting invitation links and copying reports. A read
// gives nothing when the clipboard holds no text; a clipboard that cannot be used throws.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual std::optional<QString> text() = 0;
    virtual void setText(const QString& text) = 0;
};

// The desktop's clipboard through Qt.
class QtClipboard final : public Clipboard {
public:
    std::optional<QString> text() override;
    void setText(const QString& text) override;
};

}  // namespace quil

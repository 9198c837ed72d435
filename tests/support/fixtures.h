#pragma once

#include <QFile>
#include <QString>

namespace quil::test {

// The text of a file under tests/fixtures/.
inline QString fixtureText(const QString& relativePath) {
    QFile file(QStringLiteral(QUIL_TEST_FIXTURES "/") + relativePath);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

}  // namespace quil::test

/*
 * Reads a test fixture as UTF-8 text, and gives a null string when the file cannot be opened.
 */
#include "tests/support/fixtures.h"

#include "quil_build_paths.h"

#include <QFile>

namespace quil::test {

QString fixtureText(const QString& relativePath) {
    QFile file(QStringLiteral(QUIL_TEST_FIXTURES "/") + relativePath);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

}  // namespace quil::test

#pragma once

#include <QString>

namespace quil::test {

// The text of a file under tests/fixtures/.
QString fixtureText(const QString& relativePath);

}  // namespace quil::test

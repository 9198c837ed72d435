#pragma once

#include <memory>

namespace quil {
class Translations;
}

namespace quil::test {

// The English table, built once per test run.
std::shared_ptr<const Translations> englishTranslations();

}  // namespace quil::test

#pragma once

namespace quil::test {

// For a test that runs inside the helper sandbox (root, private namespaces). Outside, it runs the
// current test again in a copy inside, or marks it skipped where the sandbox cannot be made, and
// answers true: the caller returns, the copy having run the test. Inside, it answers false.
bool ranInTheSandbox();

}  // namespace quil::test

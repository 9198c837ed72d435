/*
 * Covers two ways of turning thrown errors into typed failures: a wrapper round a coroutine
 * function and a wrapper round a stream. In both, a mapper builds a TestFailure from the error's
 * message, so the checks can compare plain texts. Results and failures that the wrapped code
 * returns itself must come through untouched.
 */
#include "app/core/utils/exception_handler.h"

#include "tests/support/async_test_util.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

struct TestFailure {
    QString text;
};

TEST(ExceptionHandlerTest, ThrownErrorsBecomeFailuresAndResultsPassThrough) {
    // The "+trace" suffix shows that a non-empty trace reached the mapper. The coroutine's own
    // failure is expected without it, which shows that the mapper was not called for it.
    ErrorMapper<TestFailure> onError = [](const ErrorPtr& e, const StackTrace& trace) {
        return TestFailure{e->message() + (trace.empty() ? QString() : QStringLiteral("+trace"))};
    };
    auto ok = exceptionHandler<int, TestFailure>(
        []() -> QCoro::Task<Result<int, TestFailure>> { co_return 4; }, onError);
    auto left = exceptionHandler<int, TestFailure>(
        []() -> QCoro::Task<Result<int, TestFailure>> { co_return Failed<TestFailure>(TestFailure{QStringLiteral("own")}); },
        onError);
    // This body has no co_ keyword, so it is a plain function and throws during the call, before
    // any task exists. The handler has to guard the call as well as the await.
    auto throwsNow = exceptionHandler<int, TestFailure>(
        []() -> QCoro::Task<Result<int, TestFailure>> { throw StateError(QStringLiteral("sync")); },
        onError);
    Completer<void> gate;
    auto throwsLater = exceptionHandler<int, TestFailure>(
        [gate]() -> QCoro::Task<Result<int, TestFailure>> {
            co_await gate.future();
            throw FormatException(QStringLiteral("async"));
        },
        onError);

    EXPECT_EQ(test::runTask(ok()).value(), 4);
    EXPECT_EQ(test::runTask(left()).error().text, QStringLiteral("own"));
    EXPECT_EQ(test::runTask(throwsNow()).error().text, QStringLiteral("sync+trace"));
    // The task has to be suspended at the gate first; otherwise the error would not come from a
    // resumed coroutine.
    auto later = test::startTask(throwsLater());
    EXPECT_FALSE(later.isReady());
    gate.complete();
    EXPECT_EQ(test::waitReady(later).error().text, QStringLiteral("async+trace"));
}

TEST(ExceptionHandlerTest, HandleExceptionsReplacesEachErrorAndGoesOn) {
    StreamController<int> source;
    std::vector<QString> seen;
    bool done = false;
    auto sub = handleExceptions<int, TestFailure>(source.stream(),
                                                  [](const ErrorPtr& e, const StackTrace&) {
                                                      return TestFailure{e->message()};
                                                  })
                   .listen(
                       [&](const Result<int, TestFailure>& r) {
                           seen.push_back(r ? QString::number(*r) : QStringLiteral("left:") + r.error().text);
                       },
                       {}, [&] { done = true; });
    source.add(1);
    source.addError(ErrorPtr::make(StateError(QStringLiteral("x"))));
    source.add(2);
    source.close();
    // Nothing is drained after close(), so these checks also require items and the end to be
    // delivered synchronously.
    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("1"), QStringLiteral("left:x"), QStringLiteral("2")}));
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quil

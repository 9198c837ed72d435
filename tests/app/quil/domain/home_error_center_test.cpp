/*
 * Runs HomeErrorCenter against a fake clock and checks which problems it records, how it cleans
 * their text and whom it tells. A problem enters through update(), is sanitised and compared with
 * the live entry of its source; if it is new, it goes to the front of the list, to the reporter
 * and to the listeners. resolve(), markSeen() and dispose() then act on what is stored. The
 * fixture counts notifications and collects reported entries, so a real change can be told from a
 * call without effect.
 */
#include "app/quil/domain/home_error_center.h"

#include "app/core/events/app_log.h"
#include "app/core/time/iso_time.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quil {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const QString kKeyMask = QStringLiteral("[ключ скрыт]");
// Exactly forty characters: 26 letters, 10 digits and the four signs + / = _. That is the shortest
// run the table expects to be masked as a key; left(39) takes one away and the text stays.
const QString kForty = QStringLiteral("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/=_");

TEST(HomeErrorCenterSafeTextTest, MasksAddressesCredentialsAndKeysAndKeepsTheTextAround) {
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    // An address or a value runs up to the next blank, so punctuation touching it goes too: the
    // comma after the vless link and the semicolons in the password row vanish. Blanks include
    // U+00A0, U+2003, U+2028 and U+3000, not just the ASCII ones. Bearer is written back with a
    // capital B and a plain space, whatever the input had.
    const Case cases[] = {
        {"an address with its query, whole",
         QStringLiteral("Сбой запроса https://api.example.com:8443/v1/profile?token=abc&u=7 — повторите"),
         QStringLiteral("Сбой запроса [адрес скрыт] — повторите")},
        {"any scheme", QStringLiteral("Не открылся vless://uuid@host:443?sni=x#имя, проверьте"),
         QStringLiteral("Не открылся [адрес скрыт] проверьте")},
        {"an address ends at a no-break space",
         QStringLiteral("Адрес http://a.example/p\u00A0недоступен"),
         QStringLiteral("Адрес [адрес скрыт]\u00A0недоступен")},
        {"an address right after Cyrillic", QStringLiteral("адресhttps://a.example/x недоступен"),
         QStringLiteral("адрес[адрес скрыт] недоступен")},
        {"a stack trace is cut at its first frame",
         QStringLiteral("Ошибка соединения\nподробности\n  #0 app/quil/x.cpp:12\n#1 main"),
         QStringLiteral("Ошибка соединения\nподробности")},
        {"a frame indented with a no-break space",
         QStringLiteral("Сбой\n\u00A0#12\u00A0frame"), QStringLiteral("Сбой")},
        {"a number sign inside a line is no frame", QStringLiteral("Сервер #2 недоступен"),
         QStringLiteral("Сервер #2 недоступен")},
        {"a Bearer credential", QStringLiteral("Отказ: Authorization: Bearer eyJ0.eXA.sig — вход"),
         QStringLiteral("Отказ: Authorization: Bearer [скрыто] — вход")},
        {"Bearer in any case", QStringLiteral("ответ bearer\u2003секрет конец"),
         QStringLiteral("ответ Bearer [скрыто] конец")},
        {"token=…", QStringLiteral("Ошибка token=abc123 при входе"),
         QStringLiteral("Ошибка [ключ скрыт] при входе")},
        {"private key: …", QStringLiteral("Неверный private key: MIIEvQIB, замените"),
         QStringLiteral("Неверный [ключ скрыт] замените")},
        {"names and separators",
         QStringLiteral("PASSWORD = x1; passwd:пароль; Secret=s; public_key=k; privatekey =p"),
         QStringLiteral("[ключ скрыт] [ключ скрыт] [ключ скрыт] [ключ скрыт] [ключ скрыт]")},
        {"a name without a value sign is kept", QStringLiteral("tokens: 5, пароль не задан"),
         QStringLiteral("tokens: 5, пароль не задан")},
        {"a 40-character word", QStringLiteral("ключ ") + kForty + QStringLiteral(" отклонён"),
         QStringLiteral("ключ [ключ скрыт] отклонён")},
        {"a 40-character word inside Cyrillic",
         QStringLiteral("данные") + kForty + QStringLiteral("конец"),
         QStringLiteral("данные[ключ скрыт]конец")},
        {"39 characters are kept", QStringLiteral("код ") + kForty.left(39),
         QStringLiteral("код ") + kForty.left(39)},
        {"trimmed of every blank",
         QStringLiteral("\u2028\u00A0 Нет связи с сервером\u3000\n"), QStringLiteral("Нет связи с сервером")},
        {"nothing above the trace", QStringLiteral("\n  #0 app/quil/x.cpp:12 https://a.example/"), QString()},
        {"a broken character does not shield what follows",
         QString(QChar(0xD800)) + QStringLiteral(" https://a.example/?token=1"),
         QStringLiteral("\uFFFD [адрес скрыт]")},
        {"a whole pair is kept", QStringLiteral("Сбой 😀 token=1"), QStringLiteral("Сбой 😀 [ключ скрыт]")},
    };
    // Compared as UTF-8 std::string, which googletest prints readably; c.name points at the
    // failing row.
    for (const auto& c : cases) {
        EXPECT_EQ(HomeErrorCenter::safeText(c.text).toStdString(), c.expected.toStdString()) << c.name;
    }
}

// Members are destroyed in reverse order of declaration. The clock and the list of reports exist
// before the center that uses them, and the subscription goes first, while the center and the
// counter are still there.
class HomeErrorCenterTest : public ::testing::Test {
protected:
    HomeErrorCenterTest() {
        m_listening = center.addListener([this] { ++notifications; });
    }

    // The clock's moment as a local QDateTime, cut to the milliseconds that type can hold. Tests
    // take it before they advance the clock, to compare with the times in the entries.
    QDateTime now() const {
        return QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
    }

    test::FakeClock clock;
    std::vector<HomeErrorEntry> reported;
    HomeErrorCenter center{clock, [this](const HomeErrorEntry& entry) { reported.push_back(entry); }};
    int notifications = 0;

private:
    Subscription m_listening;
};

TEST_F(HomeErrorCenterTest, AProblemIsRecordedSanitisedAndReported) {
    const QDateTime at = now();
    center.update(QStringLiteral("connection"), QStringLiteral("Ошибка подключения"),
                  QStringLiteral("Сервер https://srv.example/x?k=1 не ответил\n#0 frame"));
    // Fields not named here, such as resolvedAt, superseded and seen, take their defaults, so
    // recording a new entry must leave them alone.
    const HomeErrorEntry expected{.id = 1,
                                  .source = QStringLiteral("connection"),
                                  .title = QStringLiteral("Ошибка подключения"),
                                  .message = QStringLiteral("Сервер [адрес скрыт] не ответил"),
                                  .at = at};
    ASSERT_EQ(center.entries().size(), 1u);
    EXPECT_EQ(center.entries().front(), expected);
    // QDateTime compares moments, so an entry in UTC would equal the expected one as well; local
    // time needs its own check.
    EXPECT_EQ(center.entries().front().at.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(reported, std::vector<HomeErrorEntry>{expected});
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(center.activeCount(), 1);
    EXPECT_FALSE(center.isEmpty());
}

TEST_F(HomeErrorCenterTest, NothingIsRecordedWithoutASourceTitleOrMessage) {
    // This message holds nothing but a stack frame, so cleaning leaves it empty. Each of the three
    // calls lacks a different part.
    center.update(QStringLiteral("connection"), QStringLiteral("Сбой"), QStringLiteral("\n#0 app/main.cpp:10"));
    center.update(QStringLiteral("connection"), QStringLiteral(" \u00A0"), QStringLiteral("Сбой"));
    center.update(QString(), QStringLiteral("Сбой"), QStringLiteral("Сбой"));
    EXPECT_TRUE(center.isEmpty());
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(notifications, 0);
}

TEST_F(HomeErrorCenterTest, ARepeatKeepsTheLiveEntryAndAChangeSupersedesIt) {
    const QString source = QStringLiteral("desktop-update");
    center.update(source, QStringLiteral("Обновление"), QStringLiteral("Нет доступа к https://a.example/1"));
    // Moves time on, so that the first entry's end, checked below against changedAt, cannot be
    // mistaken for its start.
    clock.advance(5s);
    // The same once sanitised.
    center.update(source, QStringLiteral("Обновление"), QStringLiteral("Нет доступа к https://a.example/2"));
    EXPECT_EQ(center.entries().size(), 1u);
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(notifications, 1);

    const QDateTime changedAt = now();
    // One call does two things: it ends entry 1 at this moment and adds entry 2. Listeners hear of
    // both in a single notification, so the count goes from 1 to 2, not 3.
    center.update(source, QStringLiteral("Обновление"), QStringLiteral("Файл повреждён"));
    const auto entries = center.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 2) << "newest first";
    EXPECT_EQ(entries[0].message, QStringLiteral("Файл повреждён"));
    EXPECT_TRUE(entries[0].isLive());
    EXPECT_EQ(entries[1].id, 1);
    EXPECT_EQ(entries[1].resolvedAt, changedAt);
    EXPECT_TRUE(entries[1].superseded);
    EXPECT_EQ(center.activeCount(), 1);
    EXPECT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported.back().id, 2);
    EXPECT_EQ(notifications, 2);
}

TEST_F(HomeErrorCenterTest, ResolveEndsOnlyALiveEntryAndCountsFollow) {
    center.update(QStringLiteral("connection"), QStringLiteral("Сбой"), QStringLiteral("Нет сети"));
    center.update(QStringLiteral("app-update"), QStringLiteral("Обновление"), QStringLiteral("Нет места"));
    center.update(QStringLiteral("app-update"), QStringLiteral("Обновление"), QStringLiteral("Нет сети"));
    EXPECT_EQ(center.entries().size(), 3u);
    EXPECT_EQ(center.activeCount(), 2) << "the superseded entry is not live";

    clock.advance(1s);
    const QDateTime resolvedAt = now();
    center.resolve(QStringLiteral("connection"));
    EXPECT_EQ(center.activeCount(), 1);
    // The list is newest first (3, 2, 1), so the connection entry is at the back. Its superseded
    // flag stays false because the problem ended without being replaced.
    const auto connection = center.entries().back();
    EXPECT_EQ(connection.resolvedAt, resolvedAt);
    EXPECT_FALSE(connection.superseded);
    EXPECT_EQ(notifications, 4);

    // The first source has an entry that has already ended, the second never had one.
    const auto before = center.entries();
    center.resolve(QStringLiteral("connection"));
    center.resolve(QStringLiteral("ios-update"));
    EXPECT_EQ(center.entries(), before);
    EXPECT_EQ(notifications, 4) << "nothing live, nothing changed, nobody told";

    // The texts equal those of entry 1, but a repeat is judged against a live entry and this
    // source has none.
    center.update(QStringLiteral("connection"), QStringLiteral("Сбой"), QStringLiteral("Нет сети"));
    EXPECT_EQ(center.entries().front().id, 4) << "the same problem after its end is a new entry";
    EXPECT_EQ(center.activeCount(), 2);
}

TEST_F(HomeErrorCenterTest, MarkSeenTellsOnlyWhenSomethingChanged) {
    center.update(QStringLiteral("connection"), QStringLiteral("Сбой"), QStringLiteral("Нет сети"));
    center.update(QStringLiteral("app-update"), QStringLiteral("Обновление"), QStringLiteral("Нет места"));
    // Id 1 is at the back of the list; 99 belongs to no entry and is passed over. Two updates and
    // this call make three notifications.
    center.markSeen({1, 99});
    EXPECT_EQ(notifications, 3);
    EXPECT_TRUE(center.entries().back().seen);
    EXPECT_FALSE(center.entries().front().seen);
    center.markSeen({1});
    center.markSeen({});
    EXPECT_EQ(notifications, 3);
}

TEST_F(HomeErrorCenterTest, AFailingReportIsIgnored) {
    // update() has to catch what the reporter throws and still keep the entry, or a broken log
    // would lose the problem.
    HomeErrorCenter failing(clock, [](const HomeErrorEntry&) { throw std::runtime_error("log down"); });
    EXPECT_NO_THROW(failing.update(QStringLiteral("connection"), QStringLiteral("Сбой"), QStringLiteral("Нет сети")));
    EXPECT_EQ(failing.activeCount(), 1);
}

TEST_F(HomeErrorCenterTest, AfterDisposeNothingChanges) {
    center.update(QStringLiteral("connection"), QStringLiteral("Сбой"), QStringLiteral("Нет сети"));
    center.dispose();
    // Entries stay readable after dispose(). If the next update() still worked, it would supersede
    // entry 1 and report a second one.
    const auto before = center.entries();
    center.update(QStringLiteral("connection"), QStringLiteral("Сбой"), QStringLiteral("Другое"));
    center.resolve(QStringLiteral("connection"));
    center.markSeen({1});
    EXPECT_EQ(center.entries(), before);
    EXPECT_EQ(reported.size(), 1u);
}

TEST(HomeErrorCenterEventLogTest, EachNewEntryReachesTheEventLogWithItsCode) {
    // AppLog is shared by the whole process, so the test starts from a reset one.
    AppLog::resetForTests();
    std::vector<Json> records;
    AppLog::attach([&](const Json& record) { records.push_back(record); });
    test::FakeClock clock;
    // Without a second argument the center uses its default reporter, which writes to AppLog.
    HomeErrorCenter center(clock);
    const std::pair<const char*, const char*> codes[] = {
        {"connection", "connectionFailure"},
        {"app-update", "appUpdateFailure"},
        {"desktop-update", "desktopUpdateFailure"},
        {"ios-update", "iosUpdateFailure"},
        {"somewhere-else", "otherHomeFailure"},
    };
    for (const auto& [source, code] : codes) {
        center.update(QString::fromLatin1(source), QStringLiteral("Сбой"), QStringLiteral("Нет сети"));
    }
    // The connection entry is still live, since updates of the other four sources do not touch it.
    center.update(QStringLiteral("connection"), QStringLiteral("Сбой"), QStringLiteral("Нет сети"));
    ASSERT_EQ(records.size(), std::size(codes)) << "a repeat is not reported again";
    // Records arrive in the order of the updates, so index i matches codes[i]; the clock stands
    // still, so one time fits them all.
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["home_error_code"], codes[i].second);
        EXPECT_EQ(records[i]["at"], formatIsoUtc(clock.now()).toStdString());
    }
    // The attached lambda refers to the local records, so it must not be called after this test
    // returns.
    AppLog::resetForTests();
}

}  // namespace
}  // namespace quil

/*
 * Turns the JSON of a diagnostic report into Russian display text: labels, formatted values, facts
 * about the client, missing fields and a server summary. Static tables translate known keys and
 * values, and unknown ones fall back to their stored text. The summaries read sections through
 * accessors that accept null and return pointers into the report's JSON, so the report must stay
 * alive and unchanged meanwhile. Client facts are formatted by diagnosticValue(), which picks the
 * format by key; server rows are put together from stamp(), the tables and diagnosticText().
 */
#include "app/quil/ui/report_detail_format.h"

#include "app/core/time/iso_time.h"
#include "app/quil/domain/black_box_number.h"

#include <QHash>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <ranges>
#include <span>
#include <string_view>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

// Both views point at string literals, so a pair owns nothing and the tables can be constexpr.
struct Pair {
    std::u16string_view key;
    std::u16string_view shown;
};

// Every key a client or the service is known to store, with its label; matched exactly.
constexpr Pair kLabels[] = {
    {u"client_ip", u"IP клиента"},
    {u"public_ip", u"Публичный IP клиента"},
    {u"local_ip", u"Локальный IP клиента"},
    {u"device_model", u"Модель устройства"},
    {u"model", u"Модель"},
    {u"manufacturer", u"Производитель"},
    {u"platform", u"Платформа"},
    {u"os", u"Операционная система"},
    {u"os_version", u"Версия ОС"},
    {u"system_version", u"Версия системы"},
    {u"app_version", u"Версия приложения"},
    {u"user_agent", u"Клиент браузера"},
    {u"mode", u"Режим"},
    {u"state", u"Состояние подключения"},
    {u"status", u"Статус"},
    {u"error_kind", u"Тип ошибки"},
    {u"failure_stage", u"Этап сбоя VPN"},
    {u"cause_type", u"Причина ошибки"},
    {u"os_error_code", u"Код ошибки системы"},
    {u"rpc_code", u"Код связи с VPN-службой"},
    {u"platform_code", u"Код VPN-службы"},
    {u"event", u"Событие"},
    {u"action", u"Действие"},
    {u"frames", u"Стек вызовов"},
    {u"online", u"Есть сеть"},
    {u"connection_type", u"Тип сети"},
    {u"effective_type", u"Оценка типа сети"},
    {u"speed_test", u"Проверка связи"},
    {u"last_measurement", u"Последний сохранённый замер"},
    {u"measurements", u"Измерения"},
    {u"site_diagnostic", u"Проверка сайта с устройства"},
    {u"target_host", u"Проверяемый домен"},
    {u"scope", u"Место проверки"},
    {u"stages", u"Этапы проверки"},
    {u"stage", u"Этап"},
    {u"conclusion", u"Что удалось выяснить"},
    {u"conclusion_kind", u"Категория результата"},
    {u"connection", u"Подключение во время проверки"},
    {u"dns_address_count", u"Адресов в ответе DNS"},
    {u"redirect_host", u"Домен перенаправления (не проверялся)"},
    {u"test_status", u"Статус проверки"},
    {u"download_mbps", u"Скачивание ↓"},
    {u"upload_mbps", u"Отправка ↑"},
    {u"latency_ms", u"Задержка"},
    {u"ping_ms", u"Пинг"},
    {u"page_load_ms", u"Загрузка страницы"},
    {u"duration_ms", u"Длительность"},
    {u"elapsed_ms", u"Прошло времени"},
    {u"downlink_mbps_hint", u"Оценка скорости сети"},
    {u"rtt_ms_hint", u"Оценка задержки сети"},
    {u"connection_context", u"Контекст подключения"},
    {u"snapshot_before", u"Состояние до события"},
    {u"snapshot_after", u"Состояние после события"},
    {u"events", u"События"},
    {u"events_after", u"Последующие события"},
    {u"probes", u"Проверки маршрутов"},
    {u"description", u"Описание"},
    {u"at", u"Время"},
    {u"timestamp", u"Время"},
    {u"measured_at", u"Время замера"},
    {u"started_at", u"Время замера"},
    {u"completed_at", u"Проверка завершена"},
    {u"created_at", u"Время создания"},
    {u"timezone", u"Часовой пояс"},
    {u"language", u"Язык"},
    {u"screen", u"Экран"},
    {u"viewport", u"Область просмотра"},
    {u"device_memory_gb", u"Память устройства"},
    {u"vpn_connected", u"VPN был подключён"},
    {u"route_changed", u"Маршрут менялся во время замера"},
    {u"current_snapshot", u"Снимок при отправке"},
    {u"captured_at", u"Время снимка"},
    {u"vpn_state", u"Состояние VPN"},
    {u"session_started_at", u"Начало VPN-сессии"},
    {u"session_elapsed_seconds", u"Длительность VPN-сессии"},
    {u"selected_mode", u"Выбранный режим"},
    {u"active_mode", u"Активный режим"},
    {u"traffic_download_mbps", u"Текущий трафик ↓ (не замер скорости)"},
    {u"traffic_upload_mbps", u"Текущий трафик ↑ (не замер скорости)"},
    {u"catalog_updated_at", u"Обновление списка режимов"},
    {u"recent_app_events", u"Последние события этого приложения"},
    {u"server", u"Сервер подключения"},
    {u"host", u"Адрес сервера"},
    {u"port", u"Порт"},
    {u"transport_protocol", u"Протокол"},
    {u"device_status", u"Доступность данных устройства"},
    {u"network_status", u"Доступность данных сети"},
    {u"processor_count", u"Логических процессоров"},
    {u"cpu_count", u"Логических процессоров"},
    {u"physical_memory_mb", u"Оперативная память"},
    {u"architecture", u"Архитектура"},
    {u"os_arch", u"Архитектура ОС"},
    {u"device", u"Устройство при отправке"},
    {u"low_power_mode", u"Энергосбережение"},
    {u"battery_percent", u"Заряд батареи"},
    {u"battery_state", u"Состояние батареи"},
    {u"units", u"Серверные службы"},
    {u"selected", u"Выбранные выходные узлы"},
    {u"nodes", u"Выходные узлы"},
    {u"service_results", u"Штатные проверки сервисов"},
    {u"switches", u"История выбора узлов"},
    {u"load", u"Нагрузка сервера"},
    {u"memory_mb", u"Память сервера"},
    {u"disk_free_mb", u"Свободно на диске"},
    {u"uptime_seconds", u"Время работы сервера"},
    {u"timings_ms", u"Времена запроса, мс"},
    {u"http_code", u"Код HTTP"},
    {u"exit_code", u"Код завершения"},
    {u"result", u"Результат"},
    {u"service", u"Сервис"},
    {u"node_name", u"Выходной узел"},
    {u"node_tag", u"ID узла"},
    {u"checked_at", u"Время проверки"},
    {u"checks", u"Контрольные запросы"},
    {u"transport", u"Транспорт проверки"},
    {u"target", u"Цель проверки"},
    {u"success", u"Проверка успешна"},
    {u"curl_exit", u"Код завершения запроса"},
    {u"http_status", u"Код HTTP"},
    {u"dns_rcode", u"Код ответа DNS"},
    {u"socks_reply", u"Ответ SOCKS"},
    {u"os_errno", u"Код системной ошибки"},
    {u"error", u"Ошибка"},
    {u"response_kind", u"Тип ответа"},
    {u"transition", u"Изменение состояния"},
    {u"phase", u"Этап проверки"},
    {u"group_id", u"Группа проверок"},
    {u"attempt_id", u"ID попытки"},
    {u"attempts", u"Попытки в этом цикле"},
    {u"duration_scope", u"Что измеряет длительность"},
    {u"summary", u"Итог проверки"},
    {u"successes", u"Успешных запросов"},
    {u"failures", u"Ошибок"},
    {u"score_ms", u"Оценка отклика"},
    {u"jitter_ms", u"Колебание задержки"},
    {u"reason", u"Причина"},
    {u"Id", u"Служба"},
    {u"ActiveState", u"Состояние службы"},
    {u"SubState", u"Состояние процесса"},
    {u"NRestarts", u"Перезапусков"},
};

constexpr Pair kStages[] = {
    {u"dns", u"DNS · поиск адреса"},
    {u"tcp", u"TCP · соединение"},
    {u"tls", u"TLS · защищённая связь"},
    {u"http", u"HTTPS · ответ сайта"},
};

constexpr Pair kTransitions[] = {
    {u"failure", u"Обнаружен сбой"},
    {u"failure_repeat", u"Сбой повторяется"},
    {u"recovery", u"Связь восстановлена"},
    {u"success", u"Успешная проверка"},
};

constexpr Pair kResponses[] = {
    {u"json", u"JSON"},
    {u"html", u"HTML"},
    {u"empty", u"Пустой ответ"},
    {u"other", u"Другой формат"},
};

// Applied to the key "status" only. The value of "test_status" is not looked up here and is shown
// as stored.
constexpr Pair kStatuses[] = {
    {u"complete", u"Завершён"}, {u"partial", u"Частичный"},   {u"failed", u"Ошибка"},
    {u"cancelled", u"Отменён"}, {u"interrupted", u"Прерван"},
};

// Shared by the keys "vpn_state" and "state".
constexpr Pair kConnections[] = {
    {u"connected", u"Подключён"},    {u"disconnected", u"Отключён"},
    {u"connecting", u"Подключение"}, {u"disconnecting", u"Отключение"},
    {u"failed", u"Ошибка"},
};

constexpr Pair kNetworks[] = {
    {u"wifi", u"Wi-Fi"},    {u"cellular", u"Мобильная сеть"}, {u"ethernet", u"Ethernet"},
    {u"none", u"Нет сети"}, {u"unknown", u"Не определён"},
};

constexpr Pair kModes[] = {
    {u"smart", u"Smart Adaptive"}, {u"dynamic", u"Dynamic"},    {u"frankfurt", u"Frankfurt"},
    {u"new_york", u"New York"},    {u"direct", u"Технический"}, {u"unknown", u"Не определён"},
};

// Each unit carries its leading space because numberWithUnit() appends it directly to the number.
// A key without an entry is shown as a bare number.
constexpr Pair kUnits[] = {
    {u"download_mbps", u" Мбит/с"},
    {u"upload_mbps", u" Мбит/с"},
    {u"downlink_mbps_hint", u" Мбит/с"},
    {u"traffic_download_mbps", u" Мбит/с"},
    {u"traffic_upload_mbps", u" Мбит/с"},
    {u"latency_ms", u" мс"},
    {u"ping_ms", u" мс"},
    {u"page_load_ms", u" мс"},
    {u"duration_ms", u" мс"},
    {u"elapsed_ms", u" мс"},
    {u"rtt_ms_hint", u" мс"},
    {u"score_ms", u" мс"},
    {u"jitter_ms", u" мс"},
    {u"device_memory_gb", u" ГБ"},
    {u"session_elapsed_seconds", u" с"},
    {u"uptime_seconds", u" с"},
    {u"battery_percent", u" %"},
};

// Routes of the service, by their keys and by the names its gateway gives them.
constexpr Pair kRoutes[] = {
    {u"universal", u"Остальной интернет"},
    {u"youtube", u"YouTube"},
    {u"instagram", u"Instagram"},
    {u"telegram", u"Telegram"},
    {u"openai", u"OpenAI"},
    {u"Прямой интернет", u"Интернет"},
    {u"DNS шлюза", u"DNS"},
};

// This table is also a filter: addUnitRows() leaves out a service that is not listed here.
constexpr Pair kKnownUnits[] = {
    {u"route-gateway.service", u"VPN-шлюз"},
    {u"route-controller.service", u"Выбор маршрутов"},
};

// Millisecond counts in this range under a time key are moments (years 1976 to 8307); smaller
// numbers there are seconds or durations and stay numbers.
constexpr double kLeastMillisecondMoment = 200'000'000'000.0;
constexpr double kMostMillisecondMoment = 200'000'000'000'000.0;
// Server stamps are seconds since the epoch below this (the year 2603).
constexpr double kMostSecondStamp = 20'000'000'000.0;
constexpr std::size_t kMostSwitchRows = 8;

// The length is passed along because a view does not promise a terminating zero.
QString text(std::u16string_view view) {
    return QString::fromUtf16(view.data(), qsizetype(view.size()));
}

// The match is exact and case-sensitive, and the first one wins. An empty result leaves the
// fallback to the caller.
std::optional<QString> lookUp(std::span<const Pair> table, QStringView key) {
    for (const Pair& pair : table) {
        if (QStringView(pair.key) == key) {
            return text(pair.shown);
        }
    }
    return std::nullopt;
}

// Only strings are looked up. With kStatuses, "partial" becomes "Частичный", while an unlisted
// "queued" stays "queued" and a number goes straight to diagnosticText().
QString fromTable(std::span<const Pair> table, const Json& value) {
    if (value.is_string()) {
        if (auto shown =
                lookUp(table, QString::fromStdString(value.get_ref<const std::string&>()))) {
            return *shown;
        }
    }
    return diagnosticText(value);
}

bool keyIs(QStringView key, std::initializer_list<std::u16string_view> names) {
    return std::ranges::any_of(
        names, [key](std::u16string_view name) { return QStringView(name) == key; });
}

// A moment in milliseconds since the epoch, in the system's zone.
QString localTime(long long milliseconds, const char* format) {
    // Rounding down, not towards zero, keeps moments before the epoch in the right second: -1500
    // ms gives -2, where truncation would give -1.
    const auto seconds = std::time_t(std::floor(double(milliseconds) / 1000.0));
    std::tm fields{};
    if (!::localtime_r(&seconds, &fields)) {
        return {};
    }
    char buffer[64];
    // strftime returns 0 when the result does not fit, which would make the text empty. The
    // longest format used here takes 22 bytes with a four-digit year, as the middle dot is two
    // bytes in UTF-8.
    const std::size_t written = std::strftime(buffer, sizeof buffer, format, &fields);
    return QString::fromUtf8(buffer, qsizetype(written));
}

long long milliseconds(WallTime time) {
    return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

std::optional<WallTime> dateTime(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return parseIsoInstant(QString::fromStdString(value.get_ref<const std::string&>()));
}

QString numberWithUnit(QStringView key, const Json& value) {
    // The value must be a number, which diagnosticValue() checks before calling. A stored 8192
    // becomes 8192 * 1.048576 = 8589.9 МБ. These two keys return here and so need no entry in
    // kUnits.
    if (keyIs(key, {u"physical_memory_mb", u"disk_free_mb"})) {
        // Stored in mebibytes, shown in the megabytes operators compare with vendors' figures.
        return QString::number(value.get<double>() * 1'048'576.0 / 1'000'000.0, 'f', 1) +
               QStringLiteral(" МБ");
    }
    return blackBoxNumberText(value) + lookUp(kUnits, key).value_or(QString());
}

// The value under `key` of a map; null for a missing key, a null value and a map that is none.
const Json* field(const Json* map, std::string_view key) {
    // Accepting a null map lets lookups be nested without a check between them, as probeValue()
    // does for "total" inside "timings_ms".
    if (!map || !map->is_object()) {
        return nullptr;
    }
    const auto found = map->find(key);
    // A stored null is treated like a missing key, so firstPresent() moves on to its next
    // candidate in both cases.
    if (found == map->end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

// A value of the wrong type counts as absent here and in the list and number variants below, so
// callers can use a non-null result without testing its type.
const Json* mapField(const Json* map, std::string_view key) {
    const Json* value = field(map, key);
    return value && value->is_object() ? value : nullptr;
}

const Json* listField(const Json* map, std::string_view key) {
    const Json* value = field(map, key);
    return value && value->is_array() ? value : nullptr;
}

const Json* numberField(const Json* map, std::string_view key) {
    const Json* value = field(map, key);
    return value && value->is_number() ? value : nullptr;
}

// Only a null pointer passes the turn to the next candidate. A blank string counts as present and
// ends the search, so the order of the arguments is the order of preference.
const Json* firstPresent(std::initializer_list<const Json*> values) {
    for (const Json* value : values) {
        if (value) {
            return value;
        }
    }
    return nullptr;
}

bool isBlank(const QString& value) {
    return value.trimmed().isEmpty();
}

bool isFilledText(const Json* value) {
    return value && value->is_string() && !isBlank(diagnosticText(*value));
}

// An empty object does not count as data; missingDiagnosticFields() relies on this to tell a real
// measurement from an empty shell.
bool isFilledMap(const Json* value) {
    return value && value->is_object() && !value->empty();
}

// A static object, so references and pointers to it stay valid for as long as the program runs and
// callers need no null case.
const Json& emptyMap() {
    static const Json empty = Json::object();
    return empty;
}

// The first section of this id whose data is a map; an empty map when there is none.
const Json& sectionData(const BlackBoxReportDetails& details, QStringView id) {
    // A section with the right id but other data, such as a list, is passed over, and a later one
    // with the same id can still be used.
    for (const BlackBoxSection& section : details.sections) {
        if (section.id() == id && section.data().is_object()) {
            return section.data();
        }
    }
    return emptyMap();
}

// The client's own state when the report was sent, and the device part of it.
struct ClientSnapshot {
    const Json* snapshot;
    const Json* device;
};

// Neither pointer in the result is null. Without a "current_snapshot" both point at the empty map;
// with a snapshot that has no "device" map, the device fields are looked for in the snapshot
// itself.
ClientSnapshot clientSnapshot(const Json& client) {
    const Json* snapshot = mapField(&client, "current_snapshot");
    if (!snapshot) {
        snapshot = &emptyMap();
    }
    const Json* device = mapField(snapshot, "device");
    return {snapshot, device ? device : snapshot};
}

// Collects facts in the order they are added and silently drops those without a usable value, so
// callers can pass lookup results unchecked. take() moves the list out and therefore comes last.
class FactList {
public:
    // Adds the fact when its value is a present, non-blank scalar.
    void add(const char16_t* label, const Json* value, std::u16string_view formattingKey = {}) {
        if (!value || value->is_object() || value->is_array() || isBlank(diagnosticText(*value))) {
            return;
        }
        // The formatting key chooses the presentation and need not be the field's own:
        // "captured_at" is added under "started_at" to be shown as local time. With no key a
        // string stays as stored, while a boolean still becomes "Да" or "Нет".
        m_facts.push_back({QString::fromUtf16(label), diagnosticValue(formattingKey, value)});
    }

    std::vector<SummaryFact> take() { return std::move(m_facts); }

private:
    std::vector<SummaryFact> m_facts;
};

// Platform and version joined with a space; parts that are absent, empty or not scalars are left
// out.
Json platformLine(const BlackBoxReport& report, const Json* platform, const Json* version) {
    QStringList parts;
    const auto addPart = [&parts](const QString& part) {
        if (!part.isEmpty()) {
            parts << part;
        }
    };
    const auto scalarText = [](const Json* value) {
        return value && !value->is_object() && !value->is_array() ? diagnosticText(*value)
                                                                  : QString();
    };
    // The report's own platform steps in only when the caller found no value at all. An object or
    // list found there adds nothing and does not bring the fallback back.
    addPart(platform ? scalarText(platform) : report.platform);
    addPart(scalarText(version));
    // "Android" and "14" give "Android 14". With neither part the text is empty, and
    // FactList::add() then leaves the whole line out.
    return Json(parts.join(QLatin1Char(' ')).toStdString());
}

void addMeasurementFacts(FactList& facts, const Json& measurements) {
    // The site check stands on its own: its facts are added even when no speed or latency figure
    // follows.
    if (const Json* site = mapField(&measurements, "site_diagnostic")) {
        facts.add(u"Проверяемый сайт", field(site, "target_host"));
        facts.add(u"Проверка с устройства", field(site, "started_at"), u"started_at");
        facts.add(u"Результат проверки сайта", field(site, "conclusion"));
    }
    const Json* last = mapField(&measurements, "last_measurement");
    // Without a "last_measurement" map the section itself is read as the measurement. The mode and
    // status facts at the end are added only for the nested form.
    const Json* measurement = last ? last : &measurements;
    const Json* download = numberField(measurement, "download_mbps");
    const Json* upload = numberField(measurement, "upload_mbps");
    const Json* latency = numberField(measurement, "latency_ms");
    // At least one of the three figures is required; a measurement that has only a time or a
    // status adds nothing.
    if (!download && !upload && !latency) {
        return;
    }
    static const Json notSaved = "Не сохранено";
    facts.add(u"Скачивание ↓", download, u"download_mbps");
    facts.add(u"Отправка ↑", upload, u"upload_mbps");
    facts.add(u"Задержка", latency, u"latency_ms");
    // The placeholder keeps the time row in place when no start was stored. It is not a date, so
    // diagnosticValue() passes it through as plain text.
    facts.add(u"Время замера", firstPresent({field(measurement, "started_at"), &notSaved}),
              u"started_at");
    if (last) {
        facts.add(u"Режим замера", field(last, "mode"));
        facts.add(u"Статус замера", field(last, "status"), u"status");
    }
}

// A route's display name; "Не указан" when it has none.
QString routeName(const Json* key) {
    if (!key) {
        return QStringLiteral("Не указан");
    }
    return fromTable(kRoutes, *key);
}

QString probeValue(const Json& probe) {
    QString value;
    const Json* code = numberField(&probe, "http_code");
    // A code of 0 is not taken as an answer, so the probe's "result" is shown instead, or "Не
    // завершён" when that is absent too.
    if (code && code->get<double>() > 0) {
        value = QStringLiteral("HTTP ") + diagnosticText(*code);
    } else if (const Json* result = field(&probe, "result")) {
        value = diagnosticText(*result);
    } else {
        value = QStringLiteral("Не завершён");
    }
    // The total is added whichever text was chosen above. A code of 200 with a total of 340 reads
    // "HTTP 200 · 340 мс".
    if (const Json* total = numberField(mapField(&probe, "timings_ms"), "total")) {
        value += QStringLiteral(" · ") + diagnosticText(*total) + QStringLiteral(" мс");
    }
    return value;
}

QString probeLabel(const Json& probe) {
    const Json* service = field(&probe, "service");
    // The universal route's probe asks the AI service, the one site it stands for.
    const bool universal =
        service && service->is_string() && service->get_ref<const std::string&>() == "universal";
    return QStringLiteral("Проверка: ") +
           (universal ? QStringLiteral("ChatGPT") : routeName(service));
}

void addUnitRows(std::vector<SummaryFact>& rows, const Json& units) {
    for (const Json& unit : units) {
        const Json* id = field(&unit, "Id");
        // Entries that are not objects are harmless here because field() returns null for them;
        // the check below then skips them together with unknown services.
        const auto name =
            id && id->is_string() ? lookUp(kKnownUnits, diagnosticText(*id)) : std::nullopt;
        if (!unit.is_object() || !name) {
            continue;
        }
        const Json* state = field(&unit, "ActiveState");
        // A known service keeps its row even without a state. Only "active" is translated; another
        // state such as "failed" is shown as stored.
        QString value = QStringLiteral("Нет данных");
        if (state) {
            value = state->is_string() && state->get_ref<const std::string&>() == "active"
                        ? QStringLiteral("Работает")
                        : diagnosticText(*state);
        }
        rows.push_back({*name, value});
    }
}

using NodeNames = std::vector<std::pair<Json, QString>>;

void addRouteRows(std::vector<SummaryFact>& rows, const Json& routes, const NodeNames& nodeNames) {
    for (const auto& [key, value] : routes.items()) {
        const Json routeKey = key;
        // Searching from the back makes the last node with a tag win: with ("a", "Old") followed
        // by ("a", "New"), a route to "a" shows "New". Whole JSON values are compared, so the
        // number 7 does not match the string "7". Without a match the row shows the stored value.
        const auto named = std::ranges::find(nodeNames | std::views::reverse, value,
                                             &NodeNames::value_type::first);
        const bool found = named != (nodeNames | std::views::reverse).end();
        rows.push_back({routeName(&routeKey), found ? named->second : diagnosticText(value)});
    }
}

void addProbeRows(std::vector<SummaryFact>& rows, const Json& probes) {
    for (const Json& probe : probes) {
        if (!probe.is_object()) {
            continue;
        }
        const Json* service = field(&probe, "service");
        // Its gateway does not check the messenger unless asked; a probe without an answer or
        // timings was never run.
        const bool telegram =
            service && service->is_string() && service->get_ref<const std::string&>() == "telegram";
        // A null stored under either key counts as absent too. Other services keep their row in
        // that case and show "Не завершён" or their result.
        if (telegram && !field(&probe, "http_code") && !field(&probe, "timings_ms")) {
            continue;
        }
        rows.push_back({probeLabel(probe), probeValue(probe)});
    }
}

void addSwitchRows(std::vector<SummaryFact>& rows, const Json& switches) {
    std::size_t shown = 0;
    for (const Json& change : switches) {
        if (!change.is_object()) {
            continue;
        }
        // The counter moves only for objects, so malformed entries take none of the eight places.
        // The first eight are shown in stored order, and the ninth object ends the loop.
        if (shown++ == kMostSwitchRows) {
            break;
        }
        // The readable name is preferred, and the tag serves only when no name is stored.
        const Json* node = firstPresent({field(&change, "node_name"), field(&change, "node_tag")});
        rows.push_back({stamp(field(&change, "created_at")) + QStringLiteral(" · ") +
                            routeName(field(&change, "service")),
                        node ? diagnosticText(*node) : QStringLiteral("Не указан")});
    }
}

}  // namespace

// Gives the stored value without regard to its key: booleans stay "true" or "false", and null
// becomes "null". diagnosticValue() adds the translated forms and falls back to this.
QString diagnosticText(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return QString::fromStdString(value.get_ref<const std::string&>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return blackBoxNumberText(value);
        case Json::value_t::boolean:
            return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
        case Json::value_t::null:
            return QStringLiteral("null");
        default:
            // Objects and lists become compact JSON on one line with non-ASCII letters left
            // readable. The replace handler substitutes invalid UTF-8, where the default would
            // throw.
            return QString::fromStdString(
                value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

QString diagnosticLabel(QStringView key) {
    // Built once, on the first call. The hash stores views of the literals in kLabels, which live
    // as long as the program, so nothing in it can dangle.
    static const QHash<QStringView, QStringView> labels = [] {
        QHash<QStringView, QStringView> table;
        for (const Pair& pair : kLabels) {
            table.insert(QStringView(pair.key), QStringView(pair.shown));
        }
        return table;
    }();
    const auto found = labels.constFind(key);
    // An unknown key is its own label, so a newly stored field still appears under its raw name.
    return found == labels.cend() ? key.toString() : found->toString();
}

// The order of the checks matters. Absent values and booleans are settled first whatever the key,
// then the keys with fixed vocabularies, then numbers; what comes after sees only strings, objects
// and lists. Each table lookup falls back to the stored text, so an unfamiliar value is shown and
// not lost.
QString diagnosticValue(QStringView key, const Json* value) {
    if (!value || value->is_null()) {
        return QStringLiteral("Не передано");
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? QStringLiteral("Да") : QStringLiteral("Нет");
    }
    const bool isText = value->is_string();
    const auto textIs = [&](const char* expected) {
        return isText && value->get_ref<const std::string&>() == expected;
    };
    if (key == u"scope" && textIs("device")) {
        return QStringLiteral("Устройство пользователя");
    }
    // This and the next two tables are consulted before the number check, so a number under these
    // keys is shown plainly, without passing through numberWithUnit().
    if (key == u"stage") {
        return fromTable(kStages, *value);
    }
    if (key == u"transition") {
        return fromTable(kTransitions, *value);
    }
    if (key == u"response_kind") {
        return fromTable(kResponses, *value);
    }
    if (key == u"duration_scope" && textIs("sweep")) {
        return QStringLiteral("Полный цикл проверок");
    }
    if (value->is_number()) {
        const double number = value->get<double>();
        // Under these keys 1'700'000'000'000 is shown as a local date in November 2023, while
        // 1'700'000'000 lies below the lower bound and stays a number. The upper bound also keeps
        // the rounding to an integer in range.
        if (keyIs(key, {u"started_at", u"completed_at"}) && number >= kLeastMillisecondMoment &&
            number < kMostMillisecondMoment) {
            return localTime(std::llround(number), "%d.%m.%Y · %H:%M:%S");
        }
        return numberWithUnit(key, *value);
    }
    if (key == u"started_at") {
        // Text that does not parse as a date falls through and is shown as stored. Parsed text is
        // shown without seconds, unlike the millisecond form above.
        if (const auto moment = dateTime(*value)) {
            return localTime(milliseconds(*moment), "%d.%m.%Y · %H:%M");
        }
    }
    if (key == u"status") {
        return fromTable(kStatuses, *value);
    }
    if (keyIs(key, {u"vpn_state", u"state"})) {
        return fromTable(kConnections, *value);
    }
    if (key == u"connection_type") {
        return fromTable(kNetworks, *value);
    }
    if (keyIs(key, {u"mode", u"selected_mode", u"active_mode"})) {
        return fromTable(kModes, *value);
    }
    // Objects and lists arrive here as well and come out as compact JSON.
    return diagnosticText(*value);
}

QString diagnosticLeafText(QStringView key, const Json* value) {
    QString shown = diagnosticValue(key, value);
    // Gives an empty string a visible text, so a field that was sent empty can be told from one
    // that was not sent, which reads "Не передано". A string of spaces is left as it is.
    return shown.isEmpty() ? QStringLiteral("Пустое значение") : shown;
}

QString stamp(const Json* value) {
    if (value && value->is_number()) {
        const double seconds = value->get<double>();
        // Numbers here are seconds, unlike the milliseconds diagnosticValue() expects.
        // 1'700'000'000 is accepted, but the same moment in milliseconds exceeds the bound and
        // reads "Время не сохранено", as do zero and negative values. The bound also keeps the
        // multiplication by 1000 within range.
        if (seconds > 0 && seconds < kMostSecondStamp) {
            return localTime(std::llround(seconds * 1000.0), "%d.%m · %H:%M:%S");
        }
    } else if (value) {
        // Strings are read as ISO moments; one that does not parse, like a missing value, ends in
        // the fallback text.
        if (const auto moment = dateTime(*value)) {
            return localTime(milliseconds(*moment), "%d.%m · %H:%M:%S");
        }
    }
    return QStringLiteral("Время не сохранено");
}

// A missing section is read as an empty map, so its facts drop out without special cases. The
// order of the calls is the order of the facts in the result.
std::vector<SummaryFact> summaryFacts(const BlackBoxReportDetails& details) {
    const Json& network = sectionData(details, u"network");
    const Json& device = sectionData(details, u"device");
    const Json& client = sectionData(details, u"client");
    const Json& events = sectionData(details, u"events");
    // `current` is the device part of the snapshot, or the snapshot itself when it has no such
    // part.
    const auto [snapshot, current] = clientSnapshot(client);

    FactList facts;
    facts.add(u"Публичный IP клиента", field(&network, "public_ip"));
    facts.add(u"Локальный IP клиента", field(&network, "local_ip"));
    // The state sent with the report is preferred over the device section, which is asked under
    // two key names.
    facts.add(u"Устройство",
              firstPresent({field(current, "device_model"), field(&device, "device_model"),
                            field(&device, "model")}));
    facts.add(u"Производитель",
              firstPresent({field(current, "manufacturer"), field(&device, "manufacturer")}));
    // The joined line is a local value, but add() turns it into text at once, so the pointer
    // passed below is not kept.
    const Json platform =
        platformLine(details.report,
                     firstPresent({field(current, "platform"), field(snapshot, "platform"),
                                   field(&device, "os"), field(&device, "platform")}),
                     firstPresent({field(current, "os_version"), field(&device, "os_version"),
                                   field(&device, "system_version")}));
    facts.add(u"ОС / платформа", &platform);
    // The section's own mode comes before the one in its connection context. No formatting key is
    // given, so the mode appears as stored and not through kModes.
    facts.add(u"Режим", firstPresent({field(&network, "mode"),
                                      field(mapField(&network, "connection_context"), "mode")}));
    const Json* active = field(snapshot, "active_mode");
    const Json* selected = field(snapshot, "selected_mode");
    facts.add(u"Активный режим в приложении", active, u"active_mode");
    // The selected mode gets a row only when it adds something: if both are "smart" there is one
    // row, and if no active mode was stored the selected one is shown alone.
    if (selected && (!active || *selected != *active)) {
        facts.add(u"Выбранный режим в приложении", selected, u"selected_mode");
    }
    facts.add(u"Снимок при отправке", field(snapshot, "captured_at"), u"started_at");
    facts.add(u"Состояние VPN", field(snapshot, "vpn_state"), u"vpn_state");
    facts.add(u"Тип сети", field(current, "connection_type"), u"connection_type");
    facts.add(u"Длительность сессии", field(snapshot, "session_elapsed_seconds"),
              u"session_elapsed_seconds");
    facts.add(u"Статус обращения", field(&client, "status"));
    facts.add(u"Тип ошибки", field(&events, "error_kind"));
    facts.add(u"Этап сбоя VPN", field(&events, "failure_stage"));
    facts.add(u"Причина ошибки", field(&events, "cause_type"));
    facts.add(u"Код ошибки системы", field(&events, "os_error_code"));
    facts.add(u"Код связи с VPN-службой", field(&events, "rpc_code"));
    facts.add(u"Код VPN-службы", field(&events, "platform_code"));
    facts.add(u"Событие", field(&events, "event"));
    addMeasurementFacts(facts, sectionData(details, u"measurements"));
    return facts.take();
}

QStringList missingDiagnosticFields(const BlackBoxReportDetails& details) {
    // The fields checked below describe a client's device, so a server report is never said to
    // lack them.
    if (details.report.kind == BlackBoxReportKind::server) {
        return {};
    }
    const Json& client = sectionData(details, u"client");
    const Json& device = sectionData(details, u"device");
    const Json& measurements = sectionData(details, u"measurements");
    const ClientSnapshot current = clientSnapshot(client);

    QStringList missing;
    // The version counts as missing only if both the report's own field and the client section
    // lack it. isFilledText() accepts strings only, so a number stored there does not fill the
    // gap.
    if (isBlank(details.report.appVersion) && !isFilledText(field(&client, "app_version"))) {
        missing << QStringLiteral("версия приложения");
    }
    // Each source is tested in turn, so a blank model in one place does not hide a filled one in
    // another.
    if (!isFilledText(field(current.device, "device_model")) &&
        !isFilledText(field(&device, "device_model")) && !isFilledText(field(&device, "model"))) {
        missing << QStringLiteral("модель устройства");
    }
    // One kind of measurement is enough. The last three tests look at whether a number is present,
    // not at its value, so a speed of 0 still counts as measured.
    const bool measured = isFilledMap(field(&measurements, "site_diagnostic")) ||
                          isFilledMap(field(&measurements, "last_measurement")) ||
                          isFilledMap(field(&measurements, "speed_test")) ||
                          numberField(&measurements, "download_mbps") ||
                          numberField(&measurements, "upload_mbps") ||
                          numberField(&measurements, "latency_ms");
    if (!measured) {
        missing << QStringLiteral("замер связи");
    }
    return missing;
}

std::optional<ServerSummary> serverSummary(const BlackBoxReportDetails& details) {
    const Json& server = sectionData(details, u"server");
    const Json* snapshot = mapField(&server, "snapshot_after");
    // The later snapshot is preferred, but an empty one says nothing, so the earlier one is tried
    // in its place. If that is missing too, the empty map keeps the lookups below valid.
    if (!snapshot || snapshot->empty()) {
        snapshot = mapField(&server, "snapshot_before");
    }
    if (!snapshot) {
        snapshot = &emptyMap();
    }
    const Json* routes = mapField(snapshot, "selected");
    const Json* units = listField(snapshot, "units");
    const Json* probes = listField(&sectionData(details, u"measurements"), "probes");
    // With none of the three there is nothing to summarise. The probes come from the measurements
    // section, so they alone can produce a summary even without a snapshot; its first row then
    // reads "Время не сохранено".
    if (!routes && !units && !probes) {
        return std::nullopt;
    }
    // Tag to name; a later node of the same tag wins.
    NodeNames nodeNames;
    if (const Json* nodes = listField(snapshot, "nodes")) {
        for (const Json& node : *nodes) {
            const Json* name = field(&node, "name");
            // A node without a text name is left out of the list, and a route pointing at it shows
            // the stored tag.
            if (name && name->is_string()) {
                const Json* tag = field(&node, "tag");
                nodeNames.push_back({tag ? *tag : Json(), diagnosticText(*name)});
            }
        }
    }

    ServerSummary summary;
    // The snapshot's time is the first row whatever follows, so the reader knows which moment the
    // rows below describe.
    summary.rows.push_back(
        {QStringLiteral("Снимок состояния сервера"), stamp(field(snapshot, "at"))});
    if (units) {
        addUnitRows(summary.rows, *units);
    }
    if (routes) {
        addRouteRows(summary.rows, *routes, nodeNames);
    }
    if (probes) {
        addProbeRows(summary.rows, *probes);
    }
    if (const Json* switches = listField(snapshot, "switches")) {
        addSwitchRows(summary.rows, *switches);
        summary.historyCut = switches->size() > kMostSwitchRows;
    }
    return summary;
}

}  // namespace quil

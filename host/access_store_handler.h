#pragma once

#include "host/native_channel_handler.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quil::host {

// The native side of "local.tarsen.quilvpn/access", standing in for the platform's keychain. It
// keeps the texts given to "save" and "saveUpdatePolicy" in two private files of its own folder
// (folder 0700, files 0600, each written whole and atomically); "load" and "loadUpdatePolicy"
// answer exactly the last saved text, or null. The files are not encrypted: the folder's mode is
// their only protection, as for every private file of the app's. "device" answers {"model": …}
// from the firmware's tables (DMI), else the device tree, else "Linux " and the architecture.
// No stored text ever reaches a log line or an error.
class AccessStoreHandler final : public NativeChannelHandler {
public:
    static constexpr auto kChannel = "local.tarsen.quilvpn/access";
    static constexpr auto kRecordFile = "access-record.json";
    static constexpr auto kUpdatePolicyFile = "update-policy.json";
    static constexpr int kMostModelLength = 120;

    // The texts live in `storeFolder` ("native" in the app's support folder); the machine's files
    // are read below `systemRoot` ("/" in the program).
    explicit AccessStoreHandler(std::filesystem::path storeFolder, std::filesystem::path systemRoot = "/");

    QString channel() const override { return QString::fromLatin1(kChannel); }
    QCoro::Task<nlohmann::ordered_json> handle(MethodCall call) override;

    // The model answered by "device": never empty, without control characters, trimmed, at most
    // 120 characters (UTF-16 units, as the app counts them).
    QString model() const;

private:
    nlohmann::ordered_json load(const char* file) const;
    void save(const char* file, const nlohmann::ordered_json& text) const;

    std::filesystem::path m_storeFolder;
    std::filesystem::path m_systemRoot;
};

}  // namespace quil::host

// A stand-in for the helper's core worker role in tests. It takes the worker's arguments
// ("--core-worker" and the session folder) and acts as the profile's "fakeWorker" member
// says, so each test scripts its worker through the configuration it prepares.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string readLine() {
    std::string line;
    char byte = 0;
    while (::read(0, &byte, 1) == 1 && byte != '\n') {
        line.push_back(byte);
    }
    return line;
}

void waitForEndOfInput() {
    char byte = 0;
    while (::read(0, &byte, 1) == 1) {
    }
}

void reply(const std::string& bytes) {
    const char* data = bytes.data();
    auto left = bytes.size();
    while (left > 0) {
        const auto count = ::write(1, data, left);
        if (count <= 0) {
            _exit(3);
        }
        data += count;
        left -= static_cast<std::size_t>(count);
    }
}

// The descriptors the worker was started with (the listing's own one left out).
nlohmann::json openDescriptors() {
    nlohmann::json descriptors = nlohmann::json::array();
    DIR* folder = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && std::stoi(name) != ::dirfd(folder)) {
            descriptors.push_back(std::stoi(name));
        }
    }
    ::closedir(folder);
    return descriptors;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--core-worker") {
        return 64;
    }
    const auto descriptors = openDescriptors();
    const std::string folder = argv[2];
    std::ifstream profile(folder + "/profile.json");
    const auto config =
        nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(profile), {}));
    const auto script = config.value("fakeWorker", nlohmann::json::object());
    const auto mode = script.value("mode", std::string("normal"));
    if (mode == "stubborn") {
        ::signal(SIGTERM, SIG_IGN);
    }
    const auto request = nlohmann::json::parse(readLine());

    nlohmann::json answer = {{"port", 40123},
                             {"certificate", "-----BEGIN CERTIFICATE-----\nfake\n"},
                             {"sessionID", "set by the worker"},
                             {"extra", "kept"},
                             {"pid", ::getpid()},
                             {"descriptors", descriptors},
                             {"request", request},
                             {"arguments", {argv[1], argv[2]}},
                             {"environment", nlohmann::json::array()}};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        answer["environment"].push_back(*variable);
    }

    if (mode == "goneBeforeReply") {
        // The line arrives only after the worker itself has ended: a grandchild that keeps
        // the reply pipe writes it once the worker is gone.
        const pid_t worker = ::getpid();
        if (::fork() != 0) {
            _exit(0);
        }
        while (::getppid() == worker) {
            ::usleep(1000);
        }
        reply(answer.dump() + "\n");
        _exit(0);
    }
    if (mode == "silent") {
        waitForEndOfInput();
        return 0;
    }
    if (mode == "garbage") {
        reply("not json\n");
    } else if (mode == "noPort") {
        reply(R"({"certificate":"x"})"
              "\n");
    } else if (mode == "line") {
        // A valid reply padded to exactly `length` bytes before its line feed.
        const auto length = script.at("length").get<std::size_t>();
        std::string line = R"({"port":1,"certificate":"x","pad":")";
        line.append(length - line.size() - 2, 'a');
        line.append("\"}");
        reply(line + "\n");
    } else if (mode == "unterminated") {
        reply(std::string(script.at("length").get<std::size_t>(), 'a'));
    } else {
        reply(answer.dump() + "\n");
    }
    if (mode == "stubborn") {
        for (;;) {
            ::pause();
        }
    }
    waitForEndOfInput();
    return 0;
}

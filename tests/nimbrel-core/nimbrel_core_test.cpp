// The stand-in core as its two users see it: loaded with dlopen, set up through its C entry
// points, and spoken to over gRPC in plain text (the app's core) or mutual TLS (the worker's).
#include "nimbrel-core/nimbrel_core.h"

#include <dlfcn.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "core_test_support.h"
#include "hello/hello.grpc.pb.h"
#include "ncore/core.grpc.pb.h"

#include <google/protobuf/util/json_util.h>
#include "nimbrel-core/private_file.h"
#include "nimbrel-core/profile_policy.h"
#include "nimbrel-core/self_signed_identity.h"
#include "quil_build_paths.h"

namespace nimbrel {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The plain-text core is set up with this text and authorize sends it, so both sides have to use
// the same constant.
constexpr const char* kSecret = "s3cr3t-of-one-hundred-characters-in-the-real-app";
// The fragment, the path and the xhttp type come back in the golden outbound of the Parse test;
// changing the link means changing that expectation.
constexpr const char* kLink =
    "vless://6c1f2a3b-1234-4abc-9def-0123456789ab@api.example.net:443?type=xhttp&security=tls"
    "&path=%2Fx#Quil";

// The four entry points of the loaded library.
struct CoreLibraryHandle {
    // RTLD_NOW resolves the library's symbols while loading, so an unresolved one fails here and
    // not in the middle of a test. RTLD_LOCAL keeps its symbols from serving later lookups by
    // other libraries. After a failed load the pointers stay null, and SetUp reports it.
    CoreLibraryHandle() {
        handle = ::dlopen(NIMBREL_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        setup = reinterpret_cast<decltype(setup)>(::dlsym(handle, "setup"));
        addClient =
            reinterpret_cast<decltype(addClient)>(::dlsym(handle, "AddGrpcClientPublicKey"));
        serverKey = reinterpret_cast<decltype(serverKey)>(::dlsym(handle, "GetServerPublicKey"));
        close = reinterpret_cast<decltype(close)>(::dlsym(handle, "closeGrpc"));
    }
    void* handle = nullptr;
    // The types are taken from the C header, so a changed signature there carries over to the
    // casts. decltype does not evaluate its operand and needs no definition to link against; the
    // leading "::" separates the C function from the member of the same name.
    decltype(&::setup) setup = nullptr;
    decltype(&::AddGrpcClientPublicKey) addClient = nullptr;
    decltype(&::GetServerPublicKey) serverKey = nullptr;
    decltype(&::closeGrpc) close = nullptr;
};

// One load serves all tests of the process, so the library's state carries over from one test to
// the next unless TearDown closes it.
CoreLibraryHandle& core() {
    // Kept loaded for the whole run: unloading a library that started gRPC threads is unsafe.
    static CoreLibraryHandle handle;
    return handle;
}

// The credentials the app sends its plain-text core; the worker's core ignores them.
void authorize(grpc::ClientContext& context, const std::string& secret = kSecret) {
    context.AddMetadata("authorization", "Bearer " + secret);
}

// Runs one unary call with a context of its own, as gRPC does not allow a ClientContext to be used
// for a second call. The context dies on return, so make has to finish the call before it returns.
// The deadline turns a call that hangs into a failed status.
template <typename Call>
grpc::Status call(Call&& make, std::chrono::milliseconds deadline = 5s) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    authorize(context);
    return make(context);
}

class NimbrelCoreTest : public testing::Test {
protected:
    // A fatal failure here skips the test body, so tests may call the entry points without
    // checking them for null. The port is chosen anew for each test, which keeps one test from
    // depending on the socket of the one before.
    void SetUp() override {
        ASSERT_NE(core().handle, nullptr) << ::dlerror();
        ASSERT_TRUE(core().setup && core().addClient && core().serverKey && core().close);
        m_address = "127.0.0.1:" + std::to_string(test::freeLoopbackPort());
    }
    // Runs after failed tests too, and a second time for tests that close the core themselves, so
    // closing has to tolerate a core that is already closed.
    void TearDown() override { core().close(1); }

    // An empty result means success, and other text is the reason for a failure. Wrapping it in
    // std::string lets ASSERT_EQ compare characters; two raw char pointers would be compared by
    // address. One folder serves for all three paths.
    std::string setupPlain() {
        return core().setup(m_folder.path().c_str(), m_folder.path().c_str(),
                            m_folder.path().c_str(), 3, m_address.c_str(), kSecret, 0, 0);
    }
    // This mode goes with an empty secret: clients are told apart by certificate. The two modes
    // exclude each other's arguments, as the setup refusals show.
    std::string setupTls() {
        return core().setup(m_folder.path().c_str(), m_folder.path().c_str(),
                            m_folder.path().c_str(), 1, m_address.c_str(), "", 0, 0);
    }
    // The core's certificate is its own root, so the client trusts exactly this one. Call it after
    // a successful setupTls: until then serverKey() gives null, which must not be assigned to a
    // string.
    std::shared_ptr<grpc::Channel> tlsChannel(const SelfSignedIdentity& client) {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = core().serverKey();
        options.pem_cert_chain = client.certificatePem();
        options.pem_private_key = client.privateKeyPem();
        return grpc::CreateChannel(m_address, grpc::SslCredentials(options));
    }
    // The cheapest complete round trip; the TLS tests use its status to tell whether a client gets
    // in.
    grpc::Status sayHello(const std::shared_ptr<grpc::Channel>& channel) {
        auto stub = hello::Hello::NewStub(channel);
        hello::HelloRequest request;
        request.set_name("Quilmar");
        hello::HelloResponse response;
        return call([&](grpc::ClientContext& c) { return stub->SayHello(&c, request, &response); });
    }
    // Checks only that the call itself went through. Whether the core took the options is in the
    // returned message type, which the caller has to check.
    ncore::CoreInfoResponse changeOptions(ncore::Core::Stub& stub, const std::string& json) {
        ncore::ChangeNimbrelSettingsRequest request;
        request.set_nimbrelsettingsjson(json);
        ncore::CoreInfoResponse response;
        EXPECT_TRUE(call([&](grpc::ClientContext& c) {
                        return stub.ChangeNimbrelSettings(&c, request, &response);
                    }).ok());
        return response;
    }

    test::TempFolder m_folder;
    std::string m_address;
};

TEST_F(NimbrelCoreTest, SetupRefusesUnknownModesAndNonLoopbackAddresses) {
    // Points into the path that m_folder keeps, so it stays valid for the whole test.
    const auto dir = m_folder.path().c_str();
    // One argument is off in each call: an unknown mode, the plain-text mode without a secret, the
    // TLS mode with one, and an address that would listen on all interfaces.
    EXPECT_STRNE(core().setup(dir, dir, dir, 2, m_address.c_str(), kSecret, 0, 0), "");
    EXPECT_STRNE(core().setup(dir, dir, dir, 3, m_address.c_str(), "", 0, 0), "");
    EXPECT_STRNE(core().setup(dir, dir, dir, 1, m_address.c_str(), kSecret, 0, 0), "");
    EXPECT_STRNE(core().setup(dir, dir, dir, 3, "0.0.0.0:4000", kSecret, 0, 0), "");
    // A refused setup must not leave a half-made identity behind.
    EXPECT_EQ(core().serverKey(), nullptr);
}

TEST_F(NimbrelCoreTest, PlainTextCoreRunsTheStartStopSequence) {
    ASSERT_EQ(setupPlain(), "");
    // Without TLS there is no certificate to hand out, so null is the right answer even though the
    // core runs.
    EXPECT_EQ(core().serverKey(), nullptr);
    auto channel = grpc::CreateChannel(m_address, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(sayHello(channel).ok());
    auto stub = ncore::Core::NewStub(channel);

    // Streams outlive a single call, so they cannot go through call(): each needs a context that
    // lives as long as its reader, with the credentials added by hand.
    grpc::ClientContext statusContext;
    authorize(statusContext);
    auto statuses = stub->CoreInfoListener(&statusContext, ncommon::Empty());
    ncore::CoreInfoResponse status;
    // This first message also proves that the listener is registered with the core. Without
    // waiting for it, the start below could run first and its STARTING state would be missed.
    ASSERT_TRUE(statuses->Read(&status));
    EXPECT_EQ(status.corestate(), ncore::STOPPED);

    grpc::ClientContext logContext;
    authorize(logContext);
    ncore::LogRequest logRequest;
    logRequest.set_level(ncore::INFO);
    // Opened before the start, so that there is a reader when the start writes its log lines.
    auto logs = stub->LogListener(&logContext, logRequest);

    EXPECT_EQ(changeOptions(*stub, R"({"enable-tun": true, "mixed-port": 0, "log-level": "info"})")
                  .messagetype(),
              ncore::EMPTY);

    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before Parse reads the file.
    std::ofstream(m_folder.path() / "temp.txt") << kLink << "\n";
    ncore::ParseRequest parse;
    parse.set_temppath((m_folder.path() / "temp.txt").string());
    // Parse writes the profile to this path and Start reads the same path below, so the two calls
    // are tested as a chain.
    parse.set_configpath((m_folder.path() / "profile.json").string());
    ncore::ParseResponse parsed;
    ASSERT_TRUE(call([&](grpc::ClientContext& c) { return stub->Parse(&c, parse, &parsed); }).ok());
    // Two layers report failure: the gRPC status says whether the call was answered, the response
    // code whether the link could be parsed.
    ASSERT_EQ(parsed.responsecode(), ncommon::OK) << parsed.message();

    ncore::StartRequest start;
    start.set_configpath((m_folder.path() / "profile.json").string());
    start.set_configname("Quil");
    ncore::CoreInfoResponse started;
    ASSERT_TRUE(
        call([&](grpc::ClientContext& c) { return stub->Start(&c, start, &started); }).ok());
    EXPECT_EQ(started.corestate(), ncore::STARTED);
    EXPECT_EQ(started.messagetype(), ncore::EMPTY);
    // Start has already returned, but the states wait in the stream in the order they were
    // published, so they can be read one by one afterwards.
    ASSERT_TRUE(statuses->Read(&status));
    EXPECT_EQ(status.corestate(), ncore::STARTING);
    ASSERT_TRUE(statuses->Read(&status));
    EXPECT_EQ(status.corestate(), ncore::STARTED);
    ncore::LogMessage line;
    ASSERT_TRUE(logs->Read(&line));
    // Levels are compared as numbers: the listener asked for INFO, so a line of a lower level
    // would mean that its filter was ignored.
    EXPECT_GE(line.level(), ncore::INFO);
    const auto config = ordered_json::parse(
        PrivateFile::read(m_folder.path() / "data/current-config.json", 1 << 20).value());
    EXPECT_EQ(config["inbounds"][0]["address"][0], "172.19.0.1/28");

    // A late listener gets the latest state first.
    grpc::ClientContext lateContext;
    authorize(lateContext);
    auto late = stub->CoreInfoListener(&lateContext, ncommon::Empty());
    ASSERT_TRUE(late->Read(&status));
    EXPECT_EQ(status.corestate(), ncore::STARTED);
    // The stream would stay open as long as the core runs, so Finish would wait without this
    // cancel.
    lateContext.TryCancel();
    late->Finish();

    ncore::CoreInfoResponse stopped;
    ASSERT_TRUE(call([&](grpc::ClientContext& c) {
                    return stub->Stop(&c, ncommon::Empty(), &stopped);
                }).ok());
    EXPECT_EQ(stopped.corestate(), ncore::STOPPED);
    ASSERT_TRUE(statuses->Read(&status));
    EXPECT_EQ(status.corestate(), ncore::STOPPING);
    ASSERT_TRUE(statuses->Read(&status));
    EXPECT_EQ(status.corestate(), ncore::STOPPED);

    // Closed while both listeners are still open, to see that the status stream ends for its
    // reader and with an error status.
    core().close(1);
    EXPECT_FALSE(statuses->Read(&status));
    EXPECT_FALSE(statuses->Finish().ok());
    logContext.TryCancel();
    logs->Finish();
}

TEST_F(NimbrelCoreTest, PlainTextCoreAnswersOnlyCallsCarryingItsSecret) {
    ASSERT_EQ(setupPlain(), "");
    auto channel = grpc::CreateChannel(m_address, grpc::InsecureChannelCredentials());
    // These two locals hide the core() function and the hello namespace's plain name.
    // hello::HelloRequest still works, since lookup before "::" ignores variables, but the
    // library's entry points cannot be reached through core() in this test.
    auto core = ncore::Core::NewStub(channel);
    auto hello = hello::Hello::NewStub(channel);
    // The port and the file are the visible traces of ChangeNimbrelSettings with Start, and of
    // Parse; they show whether a refused call did its work all the same.
    const int mixedPort = test::freeLoopbackPort();
    const auto target = m_folder.path() / "planted.json";

    // Takes the reader over, drains it and returns the final status. A refused stream ends at its
    // first Read; an accepted one would keep this loop going until the deadline, so only refusals
    // are run through it.
    const auto streamStatus = [](auto reader, auto item) {
        while (reader->Read(&item)) {
        }
        return reader->Finish();
    };
    struct Method {
        std::string name;
        // Marks the methods to leave out of the authorised round, where their streams would not
        // end by themselves.
        bool stream;
        // Gets the context from outside, so that the same request can be sent with wrong
        // credentials and with the right ones.
        std::function<grpc::Status(grpc::ClientContext&)> call;
    };
    // Every method of both services, each asking for something a stranger must not get done.
    const Method methods[] = {
        {"SayHello", false,
         [&](grpc::ClientContext& c) {
             hello::HelloRequest request;
             hello::HelloResponse response;
             return hello->SayHello(&c, request, &response);
         }},
        {"ChangeNimbrelSettings", false,
         [&](grpc::ClientContext& c) {
             ncore::ChangeNimbrelSettingsRequest request;
             request.set_nimbrelsettingsjson(R"({"mixed-port": )" + std::to_string(mixedPort) +
                                             "}");
             ncore::CoreInfoResponse response;
             return core->ChangeNimbrelSettings(&c, request, &response);
         }},
        {"Parse", false,
         [&](grpc::ClientContext& c) {
             ncore::ParseRequest request;
             request.set_content(kLink);
             request.set_configpath(target.string());
             ncore::ParseResponse response;
             return core->Parse(&c, request, &response);
         }},
        {"Stop", false,
         [&](grpc::ClientContext& c) {
             ncore::CoreInfoResponse response;
             return core->Stop(&c, ncommon::Empty(), &response);
         }},
        {"Start", false,
         [&](grpc::ClientContext& c) {
             ncore::StartRequest request;
             request.set_configcontent(kLink);
             ncore::CoreInfoResponse response;
             return core->Start(&c, request, &response);
         }},
        {"GenerateWarpConfig", false,
         [&](grpc::ClientContext& c) {
             ncore::WarpGenerationResponse response;
             return core->GenerateWarpConfig(&c, ncore::GenerateWarpConfigRequest(), &response);
         }},
        {"CoreInfoListener", true,
         [&](grpc::ClientContext& c) {
             return streamStatus(core->CoreInfoListener(&c, ncommon::Empty()),
                                 ncore::CoreInfoResponse());
         }},
        {"LogListener", true,
         [&](grpc::ClientContext& c) {
             return streamStatus(core->LogListener(&c, ncore::LogRequest()), ncore::LogMessage());
         }},
        {"GetSystemInfoStream", true,
         [&](grpc::ClientContext& c) {
             return streamStatus(core->GetSystemInfoStream(&c, ncommon::Empty()),
                                 ncore::SystemInfo());
         }},
    };
    const std::string secret = kSecret;
    // The secret with one "x" added and its first 10 characters, "s3cr3t-of-", catch comparisons
    // that stop at the shorter text. The last entry sends two authorization values: the presence
    // of the right one does not help when another comes with it.
    const std::pair<const char*, std::vector<std::string>> strangers[] = {
        {"no credentials", {}},
        {"another secret", {"Bearer " + secret + "x"}},
        {"a prefix of the secret", {"Bearer " + secret.substr(0, 10)}},
        {"no scheme", {secret}},
        {"another scheme", {"Basic " + secret}},
        {"the right one and another", {"Bearer " + secret, "Bearer x"}},
    };
    for (const auto& [who, credentials] : strangers) {
        for (const auto& method : methods) {
            // Not sent through call(), which would add the right credentials. Six strangers times
            // nine methods makes 54 calls, each with its own context and deadline.
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + 5s);
            for (const auto& credential : credentials)
                context.AddMetadata("authorization", credential);
            EXPECT_EQ(method.call(context).error_code(), grpc::StatusCode::UNAUTHENTICATED)
                << method.name << " with " << who;
        }
    }
    // The status only says that the caller was refused; these two checks say that the file was not
    // written and that the port was not opened before the refusal.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(test::connectLoopback(mixedPort), -1);

    // The app's own calls pass and do what was refused to the others (streams stay open for
    // an authorised caller; the start-stop test reads them).
    for (const auto& method : methods) {
        // The table's order matters here: the options set the port before Start uses it, and Stop
        // comes before Start, so the core is still running when the port is tried below.
        if (!method.stream) {
            EXPECT_TRUE(call(method.call).ok()) << method.name;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(target));
    const int client = test::connectLoopback(mixedPort);
    EXPECT_GE(client, 0) << "the authorised Start serves the mixed port";
    if (client >= 0)
        ::close(client);
}

TEST_F(NimbrelCoreTest, ParseAnswersGoldenOutboundsAndErrorsForMalformedLinks) {
    ASSERT_EQ(setupPlain(), "");
    auto stub =
        ncore::Core::NewStub(grpc::CreateChannel(m_address, grpc::InsecureChannelCredentials()));
    ncore::ParseRequest request;
    // Neither a temp path nor a target path is set, so the link comes from the request and the
    // result is read from the response.
    request.set_content(kLink);
    ncore::ParseResponse response;
    ASSERT_TRUE(
        call([&](grpc::ClientContext& c) { return stub->Parse(&c, request, &response); }).ok());
    ASSERT_EQ(response.responsecode(), ncommon::OK);
    // Parsed on both sides, so whitespace does not count. "%2Fx" has become "/x", and "mode" is
    // filled in although the link does not give one.
    EXPECT_EQ(ordered_json::parse(response.content()),
              ordered_json::parse(R"({"outbounds":[{"type":"vless","tag":"Quil",
                  "server":"api.example.net","server_port":443,
                  "uuid":"6c1f2a3b-1234-4abc-9def-0123456789ab",
                  "tls":{"enabled":true,"server_name":"api.example.net","insecure":false},
                  "transport":{"type":"xhttp","path":"/x","mode":"auto"}}]})"));

    // Every link kind comes back as one outbound of its type that the helper would run.
    const std::pair<const char*, const char*> kinds[] = {
        {"ss://2022-blake3-aes-128-gcm:AAAAAAAAAAAAAAAAAAAAAA%3D%3D@h.example:8388", "shadowsocks"},
        {"hysteria2://pw@h.example:443?obfs=salamander&obfs-password=x", "hysteria2"},
        {"trojan://pw@h.example:443?type=grpc&serviceName=s", "trojan"},
        {"vless://6c1f2a3b-1234-4abc-9def-0123456789ab@h.example:443?type=ws&path=%2F", "vless"}};
    for (const auto& [link, type] : kinds) {
        request.set_content(link);
        ASSERT_TRUE(
            call([&](grpc::ClientContext& c) { return stub->Parse(&c, request, &response); }).ok());
        ASSERT_EQ(response.responsecode(), ncommon::OK) << response.message();
        const auto profile = ordered_json::parse(response.content());
        EXPECT_EQ(profile["outbounds"].size(), 1u);
        EXPECT_EQ(profile["outbounds"][0]["type"], type);
        EXPECT_TRUE(ProfilePolicy::admits(profile));
    }

    // The calls succeed as calls and carry FAILED inside. The list holds links with empty parts,
    // an unknown obfs, a control byte before an otherwise known scheme, and broken JSON. The
    // "\x01" escape ends before "trojan" only because "t" is not a hex digit.
    for (const char* bad :
         {"vless://", "ss://@:", "hysteria2://x@h:1?obfs=z", "\x01trojan://x@h:1", "{"}) {
        request.set_content(bad);
        ASSERT_TRUE(
            call([&](grpc::ClientContext& c) { return stub->Parse(&c, request, &response); }).ok());
        EXPECT_EQ(response.responsecode(), ncommon::FAILED) << bad;
        EXPECT_TRUE(response.content().empty());
    }
}

TEST_F(NimbrelCoreTest, MutualTlsAcceptsOnlyRegisteredClients) {
    ASSERT_EQ(setupTls(), "");
    // Available as soon as setup succeeds, before a client is registered: the client needs it to
    // check the server.
    const char* serverPem = core().serverKey();
    ASSERT_NE(serverPem, nullptr);
    EXPECT_TRUE(std::string_view(serverPem).starts_with("-----BEGIN CERTIFICATE-----"));

    // Both identities carry the same name, so the core can tell them apart only by the certificate
    // itself.
    const auto registered =
        SelfSignedIdentity::generate(SelfSignedIdentity::Role::Client, "Quilmar ephemeral client");
    const auto stranger =
        SelfSignedIdentity::generate(SelfSignedIdentity::Role::Client, "Quilmar ephemeral client");
    ASSERT_TRUE(registered && stranger);
    // Registered while the server is already running, so the new client has to be accepted without
    // a restart. As with setup, an empty string means success.
    EXPECT_STREQ(core().addClient(test::asPublicKeyLabel(registered->certificatePem()).c_str()),
                 "");
    EXPECT_STRNE(core().addClient("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
                 "");

    // Three channels to the same address: a registered certificate, an unregistered one, and no
    // TLS. Just the failure is checked for the last two, not its status code.
    EXPECT_TRUE(sayHello(tlsChannel(*registered)).ok());
    EXPECT_FALSE(sayHello(tlsChannel(*stranger)).ok());
    EXPECT_FALSE(sayHello(grpc::CreateChannel(m_address, grpc::InsecureChannelCredentials())).ok());

    // The worker's core carries the whole start sequence over the same channel, on the
    // session's profile.
    auto stub = ncore::Core::NewStub(tlsChannel(*registered));
    EXPECT_EQ(changeOptions(*stub, R"({"enable-tun": false})").messagetype(), ncore::EMPTY);
    std::ofstream(m_folder.path() / "profile.json") << kLink << "\n";
    ncore::StartRequest start;
    // The same folder and file name as in the test below, where other files are refused.
    start.set_configpath((m_folder.path() / "profile.json").string());
    ncore::CoreInfoResponse started;
    ASSERT_TRUE(
        call([&](grpc::ClientContext& c) { return stub->Start(&c, start, &started); }).ok());
    EXPECT_EQ(started.corestate(), ncore::STARTED);
}

// Whoever passes the helper's client check reaches the worker's core as the app does, so that
// core does only what the app asks of a worker. The app's own core answers the same requests
// (PlainTextCoreAnswersOnlyCallsCarryingItsSecret).
TEST_F(NimbrelCoreTest, WorkersCoreDoesOnlyWhatTheAppAsksOfAWorker) {
    ASSERT_EQ(setupTls(), "");
    const auto client =
        SelfSignedIdentity::generate(SelfSignedIdentity::Role::Client, "Quilmar ephemeral client");
    ASSERT_TRUE(client);
    ASSERT_STREQ(core().addClient(test::asPublicKeyLabel(client->certificatePem()).c_str()), "");
    auto stub = ncore::Core::NewStub(tlsChannel(*client));
    const auto profile = m_folder.path() / "profile.json";
    const auto other = m_folder.path() / "other.txt";
    const auto parsed = m_folder.path() / "parsed.json";
    std::ofstream(profile) << kLink << "\n";
    std::ofstream(other) << kLink << "\n";

    const auto start = [&](const std::filesystem::path& path, const char* content) {
        // Path and content are captured by value because the returned function runs later, when
        // the parameters are gone. The stub is captured by reference, as it lives until the end of
        // the test.
        return [&stub, path, content](grpc::ClientContext& c) {
            ncore::StartRequest request;
            request.set_configpath(path.string());
            request.set_configcontent(content);
            ncore::CoreInfoResponse response;
            return stub->Start(&c, request, &response);
        };
    };
    const auto options = [&stub](const char* json) {
        return [&stub, json](grpc::ClientContext& c) {
            ncore::ChangeNimbrelSettingsRequest request;
            request.set_nimbrelsettingsjson(json);
            ncore::CoreInfoResponse response;
            return stub->ChangeNimbrelSettings(&c, request, &response);
        };
    };
    // Start is refused for inline content, for content next to the right path, for another file
    // with a valid link, and for "./profile.json" spelled with an extra dot: it names the same
    // file, so the path's spelling counts and not just the file it leads to. Of the options, fault
    // switches and a test URL with a file scheme are refused.
    const std::pair<const char*, std::function<grpc::Status(grpc::ClientContext&)>> refused[] = {
        {"Parse",
         [&](grpc::ClientContext& c) {
             ncore::ParseRequest request;
             request.set_content(kLink);
             request.set_configpath(parsed.string());
             ncore::ParseResponse response;
             return stub->Parse(&c, request, &response);
         }},
        {"GenerateWarpConfig",
         [&](grpc::ClientContext& c) {
             ncore::WarpGenerationResponse response;
             return stub->GenerateWarpConfig(&c, ncore::GenerateWarpConfigRequest(), &response);
         }},
        {"Start", start({}, kLink)},
        {"Start", start(profile, kLink)},
        {"Start", start(other, "")},
        {"Start", start(m_folder.path() / "." / "profile.json", "")},
        {"ChangeNimbrelSettings", options(R"({"stand-in-faults": {"fail-start": "START_SERVICE"}})")},
        {"ChangeNimbrelSettings", options(R"({"connection-test-url": "file:///etc/shadow"})")},
    };
    for (const auto& [name, ask] : refused) {
        const auto status = call(ask);
        // The refusal is a gRPC status here, unlike bad options or links, which are answered with
        // OK and an error inside. Its message must name the method, so that the caller can tell
        // what was refused.
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << name;
        EXPECT_NE(status.error_message().find(name), std::string::npos) << status.error_message();
    }
    // Parse must not have written its target, and none of the refused starts may have produced an
    // effective configuration.
    EXPECT_FALSE(std::filesystem::exists(parsed));
    EXPECT_FALSE(std::filesystem::exists(m_folder.path() / "data" / "current-config.json"));

    // What the app asks of a worker is answered.
    EXPECT_TRUE(sayHello(tlsChannel(*client)).ok());
    // No credentials are added to these contexts: the certificate on the channel is what admits
    // the caller.
    grpc::ClientContext statusContext;
    auto statuses = stub->CoreInfoListener(&statusContext, ncommon::Empty());
    ncore::CoreInfoResponse status;
    // Waiting for the first state makes sure that the listener is in place before the calls that
    // follow.
    ASSERT_TRUE(statuses->Read(&status));
    grpc::ClientContext logContext;
    ncore::LogRequest logRequest;
    logRequest.set_level(ncore::INFO);
    auto logs = stub->LogListener(&logContext, logRequest);
    grpc::ClientContext statsContext;
    auto stats = stub->GetSystemInfoStream(&statsContext, ncommon::Empty());
    ncore::SystemInfo info;
    ASSERT_TRUE(stats->Read(&info));
    // The test URL has a leading space and an upper-case scheme and is still accepted as http, so
    // the check that refuses "file:" must allow for both.
    EXPECT_TRUE(call(options(R"({"enable-tun": false, "mixed-port": 0,
        "connection-test-url": " HTTP://check.example/x", "rules": []})")).ok());
    ncore::CoreInfoResponse started;
    ASSERT_TRUE(call([&](grpc::ClientContext& c) {
                    ncore::StartRequest request;
                    // Just the path, without content: the one form of Start from the cases above
                    // that a worker's core carries out.
                    request.set_configpath(profile.string());
                    return stub->Start(&c, request, &started);
                }).ok());
    EXPECT_EQ(started.corestate(), ncore::STARTED) << started.message();
    ncore::LogMessage line;
    EXPECT_TRUE(logs->Read(&line));
    ncore::CoreInfoResponse stopped;
    EXPECT_TRUE(call([&](grpc::ClientContext& c) {
                    return stub->Stop(&c, ncommon::Empty(), &stopped);
                }).ok());
    EXPECT_EQ(stopped.corestate(), ncore::STOPPED);

    // Closing comes first, then each context is cancelled, so that the three Finish calls cannot
    // wait on a stream that is still open. Finish has to run while the contexts are alive.
    core().close(1);
    for (auto* context : {&statusContext, &logContext, &statsContext})
        context->TryCancel();
    statuses->Finish();
    logs->Finish();
    stats->Finish();
}

// The streams never end by themselves: closing ends them with the core's own status instead
// of leaving them to the server's grace for calls in flight, which would cancel them only when
// it ran out.
TEST_F(NimbrelCoreTest, ClosingEndsOpenStreamsWithTheCoresOwnStatus) {
    ASSERT_EQ(setupPlain(), "");
    auto stub =
        ncore::Core::NewStub(grpc::CreateChannel(m_address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext statusContext;
    authorize(statusContext);
    auto statuses = stub->CoreInfoListener(&statusContext, ncommon::Empty());
    ncore::CoreInfoResponse status;
    // Reading one message from each stream proves that both calls are being served when the core
    // closes. A call still on its way could fail for another reason.
    ASSERT_TRUE(statuses->Read(&status));
    grpc::ClientContext statsContext;
    authorize(statsContext);
    auto stats = stub->GetSystemInfoStream(&statsContext, ncommon::Empty());
    ncore::SystemInfo info;
    ASSERT_TRUE(stats->Read(&info));

    core().close(1);

    EXPECT_FALSE(statuses->Read(&status));
    EXPECT_FALSE(stats->Read(&info));
    // The code and the text together identify the core's own ending: a stream cancelled by the
    // server's shutdown would not carry this message.
    for (const grpc::Status& ended : {statuses->Finish(), stats->Finish()}) {
        EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(ended.error_message(), "core closing");
    }
}

TEST_F(NimbrelCoreTest, AnswersWarpAndStatisticsTheWayTheAppReadsThem) {
    ASSERT_EQ(setupPlain(), "");
    auto stub =
        ncore::Core::NewStub(grpc::CreateChannel(m_address, grpc::InsecureChannelCredentials()));
    ncore::GenerateWarpConfigRequest request;
    request.set_accountid("account");
    request.set_accesstoken("token");
    ncore::WarpGenerationResponse warp;
    ASSERT_TRUE(call([&](grpc::ClientContext& c) {
                    return stub->GenerateWarpConfig(&c, request, &warp);
                }).ok());
    // The account sent in comes back unchanged, so the answer adds keys to a known account and
    // does not replace it.
    EXPECT_EQ(warp.account().accountid(), "account");
    EXPECT_EQ(warp.account().accesstoken(), "token");
    std::string json;
    // Converted to JSON because the keys are what matters. Hyphenated names do not come from
    // protobuf's default camel-case naming, so they have to be declared in the message definition.
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(warp.config(), &json).ok());
    const auto config = ordered_json::parse(json);
    for (const char* key : {"private-key", "local-address-ipv4", "local-address-ipv6",
                            "peer-public-key", "client-id"}) {
        // contains is tested first, since looking up a missing key in a const JSON object is not
        // allowed; the && skips the lookup in that case.
        EXPECT_TRUE(config.contains(key) && !config[key].get<std::string>().empty()) << key;
    }

    grpc::ClientContext context;
    authorize(context);
    auto stats = stub->GetSystemInfoStream(&context, ncommon::Empty());
    ncore::SystemInfo info;
    // The first sample arrives although the core has not been started, with both counters at zero.
    ASSERT_TRUE(stats->Read(&info));
    EXPECT_EQ(info.uplink(), 0);
    EXPECT_EQ(info.downlink(), 0);
    context.TryCancel();
    stats->Finish();
}

TEST_F(NimbrelCoreTest, FaultSwitchesHangCallsAndDropStreams) {
    ASSERT_EQ(setupPlain(), "");
    auto stub =
        ncore::Core::NewStub(grpc::CreateChannel(m_address, grpc::InsecureChannelCredentials()));
    // Faults are given per method name, so ChangeNimbrelSettings itself still answers and the test
    // can go on to the two affected calls.
    EXPECT_EQ(changeOptions(*stub, R"({"stand-in-faults": {"hang": ["Parse"],
        "drop-stream": ["CoreInfoListener"]}})")
                  .messagetype(),
              ncore::EMPTY);
    ncore::ParseRequest request;
    request.set_content(kLink);
    ncore::ParseResponse response;
    // A deadline of 200 ms in place of the usual 5 s, since the call is expected to use it up
    // completely.
    const auto hung =
        call([&](grpc::ClientContext& c) { return stub->Parse(&c, request, &response); }, 200ms);
    EXPECT_EQ(hung.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

    grpc::ClientContext context;
    authorize(context);
    auto statuses = stub->CoreInfoListener(&context, ncommon::Empty());
    ncore::CoreInfoResponse status;
    // The dropped stream still delivers the current state and breaks off after it, which a client
    // sees as a lost connection and not as a refusal.
    EXPECT_TRUE(statuses->Read(&status));
    EXPECT_FALSE(statuses->Read(&status));
    EXPECT_EQ(statuses->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(NimbrelCoreTest, ExitFaultEndsTheProcess) {
    // Re-run in a fresh process: forking one that runs gRPC threads is not safe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, so the environment variable and the exit do not touch
    // the other tests. The variable is set before setup, so the fault is there when the core
    // starts. The exit codes tell the outcomes apart: 70 is the fault, 1 a failed setup, 0 a Stop
    // that returned. The empty pattern accepts whatever is on stderr.
    ASSERT_EXIT(
        {
            ::setenv("NIMBREL_CORE_FAULTS", R"({"exit-on": ["Stop"], "exit-code": 70})", 1);
            if (setupPlain() != "")
                std::_Exit(1);
            auto stub = ncore::Core::NewStub(
                grpc::CreateChannel(m_address, grpc::InsecureChannelCredentials()));
            ncore::CoreInfoResponse response;
            (void)call([&](grpc::ClientContext& c) {
                // With the fault active this call does not return: the core, loaded into this same
                // process, ends it.
                return stub->Stop(&c, ncommon::Empty(), &response);
            });
            std::_Exit(0);
        },
        testing::ExitedWithCode(70), "");
}

}  // namespace
}  // namespace nimbrel

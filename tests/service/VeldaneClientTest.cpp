#include "tests/service/ServiceTestSupport.hpp"
#include "tests/support/LogLines.hpp"
#include "tests/support/SettingsFile.hpp"

#include "quillet_capture/platform/Paths.hpp"

#include <gmock/gmock.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

namespace quillet {
namespace {

using test::FakeVeldane;
using test::await;
using test::awaitError;
using Answer = FakeVeldane::Answer;
using ClientError = VeldaneClient::ClientError;
using TransportError = HttpTransport::TransportError;

struct VeldaneClientTest : test::ServiceFixture {};

// A loopback port on which nothing listens.
int closedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(VeldaneClientTest, EveryGetCarriesTheTokenAndTheClientHeadersOnce)
{
    fake.enqueue("GET", "sources/k1/status", Answer::json("{}"));
    await(client.status("k1"));
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/v1/sources/k1/status");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(request.header("X-Client-Type"), "quillet-mac");
    EXPECT_EQ(request.header("X-Client-Version"), "0.0.0");
    EXPECT_EQ(request.header("X-Client-Platform"), "macos_menubar");
    for (const char* name : {"Authorization", "X-Client-Type", "X-Client-Version", "X-Client-Platform"}) {
        EXPECT_EQ(request.headerCount(name), 1u) << name;
    }
    EXPECT_EQ(request.body, "");
}

TEST_F(VeldaneClientTest, AMissingOrEmptyTokenFailsBeforeAnythingIsSent)
{
    const std::string text = "Not connected to Veldane (Settings > Captures > Connect to Veldane\xE2\x80\xA6)";
    ASSERT_TRUE(Keychain::setDeviceToken(std::nullopt));
    auto error = awaitError<ClientError>(client.status("k"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ClientError::Kind::missingCredentials);
    EXPECT_STREQ(error->what(), text.c_str());

    // An empty item, as another program could leave it, is no token either.
    test::writeFile(Paths::credentialsFile(), R"({"se.Brannick.quillet.mac": {"vd_device_token": ""}})");
    error = awaitError<ClientError>(client.source("k"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->what(), text);
    EXPECT_EQ(fake.requestCount(), 0u);
}

TEST_F(VeldaneClientTest, CheckOKAcceptsExactlyThe2xxRange)
{
    auto check = [](long status) {
        HttpTransport::Response answer{status, "body"};
        VeldaneClient::checkOK(answer);
    };
    EXPECT_NO_THROW(check(200));
    EXPECT_NO_THROW(check(299));
    for (long status : {199L, 300L, 404L, 500L}) {
        try {
            check(status);
            ADD_FAILURE() << status << " was accepted";
        } catch (const ClientError& error) {
            EXPECT_EQ(error.kind(), ClientError::Kind::requestFailed);
            EXPECT_EQ(error.status(), status);
            EXPECT_EQ(error.errorDescription(), "VD request failed (" + std::to_string(status) + "): body");
        }
    }
    try {
        VeldaneClient::checkOK(HttpTransport::Response{std::nullopt, ""});
        ADD_FAILURE() << "an answer without HTTP status was accepted";
    } catch (const ClientError& error) {
        EXPECT_STREQ(error.what(), "VD response malformed: no HTTP response");
    }
}

TEST_F(VeldaneClientTest, StatusesOnTheWire)
{
    fake.enqueue("GET", "sources/a/status", Answer::json("{}", 299));
    EXPECT_NO_THROW(await(client.status("a")));

    fake.enqueue("GET", "sources/b/status", Answer::text("Multiple Choices", 300));
    auto error = awaitError<ClientError>(client.status("b"));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "VD request failed (300): Multiple Choices");

    // A redirect is not followed: the token must not travel to wherever it points.
    Answer redirect = Answer::text("moved", 302);
    redirect.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
    fake.enqueue("GET", "sources/c/status", redirect);
    error = awaitError<ClientError>(client.status("c"));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "VD request failed (302): moved");
    EXPECT_EQ(fake.requestCount(), 3u);

    // A 1xx is not a final answer; the exchange ends with the time-out instead of hanging.
    fake.enqueue("GET", "sources/d/status", Answer::text("", 199));
    EXPECT_THROW(await(client.status("d")), std::exception);
}

TEST_F(VeldaneClientTest, PaymentRequiredIsDescribedFromItsBody)
{
    struct Case {
        std::string body;
        std::string description;
    };
    const std::vector<Case> cases = {
        {R"({"plan":"pro"})", "Veldane refused this request for your plan (402, needs pro)"},
        {R"({"error":"plan_required","plan":"pro","message":"Quota used up"})",
         "Veldane refused this request (402): Quota used up"},
        {R"({"plan":"team","message":""})", "Veldane refused this request for your plan (402, needs team)"},
        {R"({"message":""})", "Veldane refused this request for your plan (402)"},
        {"Payment Required", "Veldane refused this request for your plan (402)"},
        {"", "Veldane refused this request for your plan (402)"},
        {R"({"plan":5,"message":"typed wrong"})", "Veldane refused this request for your plan (402)"},
    };
    for (const auto& c : cases) {
        fake.enqueue("GET", "sources/k", Answer::json(c.body, 402));
        auto error = awaitError<ClientError>(client.source("k"));
        ASSERT_TRUE(error) << c.body;
        EXPECT_EQ(error->kind(), ClientError::Kind::planRequired);
        EXPECT_EQ(error->errorDescription(), c.description) << c.body;
    }
}

TEST_F(VeldaneClientTest, FailedRequestsKeepTheWholeBodyOrSayBinary)
{
    fake.enqueue("GET", "sources/k", Answer::text(std::string("\xC3\x28 broken", 9), 500, "application/octet-stream"));
    auto error = awaitError<ClientError>(client.source("k"));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "VD request failed (500): <binary>");

    std::string longBody(5000, 'x');
    fake.enqueue("GET", "sources/k", Answer::text(longBody, 503));
    error = awaitError<ClientError>(client.source("k"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->body(), longBody);
}

TEST_F(VeldaneClientTest, TransportFailuresPassThroughAsTheirOwnErrors)
{
    VeldaneClient nowhere("http://127.0.0.1:" + std::to_string(closedPort()) + "/api/v1", clock, quickTimeouts());
    auto error = awaitError<TransportError>(nowhere.status("k"));
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->timedOut());

    // A server that never answers.
    VeldaneTimeouts brief = quickTimeouts();
    brief.request = 0.3;
    VeldaneClient impatient(fake.baseURL(), clock, brief);
    Answer silent = Answer::json("{}");
    silent.delaySeconds = 5;
    fake.enqueue("GET", "sources/slow/status", silent);
    auto started = std::chrono::steady_clock::now();
    error = awaitError<TransportError>(impatient.status("slow"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->timedOut()) << error->what();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    // Connections closed after the headers and half-way through the body.
    for (auto cut : {FakeVeldane::Cut::afterHeaders, FakeVeldane::Cut::midBody}) {
        Answer broken = Answer::json(R"({"status":{"transcription":{"status":"done"}}})");
        broken.cut = cut;
        fake.enqueue("GET", "sources/cut/status", broken);
        EXPECT_THROW(await(client.status("cut")), TransportError);
    }
    // The connection pool recovers: the next request works.
    fake.enqueue("GET", "sources/ok/status", Answer::json("{}"));
    EXPECT_NO_THROW(await(client.status("ok")));
}

// Answers are capped as they arrive, by what the program does with them: 1 MiB for those it
// only inspects (a status, a task, an upload's answer), 4 MiB for a page of the listing, more
// for a source, whose transcript goes into the note. A longer answer fails naming its limit.
TEST_F(VeldaneClientTest, AnswersLongerThanTheirLimitAreCutOffNamingIt)
{
    VeldaneTimeouts defaults;
    EXPECT_EQ(defaults.maxResponseBytes, std::size_t{1} << 20);
    EXPECT_EQ(defaults.maxListingPageBytes, std::size_t{4} << 20);
    EXPECT_EQ(defaults.maxSourceBytes, std::size_t{64} << 20);
    VeldaneTimeouts limits = quickTimeouts();
    limits.maxSourceBytes = 2 << 20;
    VeldaneClient careful(fake.baseURL(), clock, limits);

    const std::string hostile = R"({"status":{"transcription":{"status":")" + std::string(50u << 20, 'p') + R"("}}})";
    fake.route("GET", "sources/big/status", [&hostile](const FakeVeldane::Request&) { return Answer::json(hostile); });
    auto started = std::chrono::steady_clock::now();
    auto error = awaitError<TransportError>(careful.status("big"));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "The service's answer is larger than the 1 MiB allowed for it; it was not read further.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the 50 MB were not read";

    // An inspected answer just under the limit is read whole and judged by its contents.
    fake.enqueue("GET", "sources/near/status",
                 Answer::json(R"({"status":{"transcription":{"status":"processing","model":")" +
                              std::string((1 << 20) - 100, 'm') + R"("}}})"));
    EXPECT_EQ(await(careful.status("near")).transcription()->status, "processing");

    // A page of the listing may be larger: a 3 MiB page passes, a 5 MiB one does not.
    auto pageOf = [](std::size_t summaryBytes) {
        return R"({"files":[{"cache_key":"k1","llm_summary":")" + std::string(summaryBytes, 's') +
               R"("}],"count":1,"has_more":false})";
    };
    fake.enqueue("GET", "sources", Answer::json(pageOf(3u << 20)));
    EXPECT_EQ(await(careful.listAllSources(VeldaneClient::IncludeDeleted::no)).size(), 1u);
    fake.enqueue("GET", "sources", Answer::json(pageOf(5u << 20)));
    error = awaitError<TransportError>(careful.listAllSources(VeldaneClient::IncludeDeleted::no));
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("larger than the 4 MiB allowed"), std::string::npos) << error->what();

    // A source has a limit of its own.
    fake.enqueue("GET", "sources/big", Answer::json("\"" + std::string(3 << 20, 'a') + "\""));
    error = awaitError<TransportError>(careful.source("big"));
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("larger than the 2 MiB allowed"), std::string::npos) << error->what();
    fake.enqueue("GET", "sources/big", Answer::json("[\"" + std::string(1900 << 10, 'a') + "\"]"));
    auto malformed = awaitError<ClientError>(careful.source("big"));
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->kind(), ClientError::Kind::malformedResponse);
}

// A device token that the service refused (401) is not sent again: the later operations fail
// at once, uploads included, and the person is told once to pair again. A new token (a new
// pair) is sent as usual.
TEST_F(VeldaneClientTest, ARefusedTokenIsNotSentAgainUntilTheStoreHoldsAnother)
{
    fake.route("GET", "sources/k/status", [](const FakeVeldane::Request& request) {
        return request.header("Authorization") == std::string("Bearer ") + kToken
                   ? Answer::json(R"({"detail":"revoked"})", 401)
                   : Answer::json(R"({"status":{"transcription":{"status":"processing"}}})");
    });
    auto first = awaitError<ClientError>(client.status("k"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind(), ClientError::Kind::requestFailed);
    EXPECT_TRUE(first->isTokenRefusal());

    for (int again = 0; again < 3; ++again) {
        auto held = awaitError<ClientError>(client.status("k"));
        ASSERT_TRUE(held);
        EXPECT_EQ(held->kind(), ClientError::Kind::tokenRefused);
        EXPECT_TRUE(held->isTokenRefusal());
        EXPECT_STREQ(held->what(), "Veldane refused this device's token (401) -- run `quillet-capture pair` to connect again");
    }
    test::writeFile(home.path() / "a.m4a", "audio");
    auto upload = awaitError<ClientError>(client.uploadAudio(home.path() / "a.m4a", "voice_memo"));
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->kind(), ClientError::Kind::tokenRefused);
    EXPECT_FALSE(await(client.currentKey("a.m4a", std::nullopt, 3)));
    EXPECT_EQ(fake.requestCount(), 1u);
    EXPECT_EQ(test::countLogLines("run `quillet-capture pair` to connect again"), 1);

    // Another service has not refused it.
    FakeVeldane other;
    other.enqueue("GET", "sources/k/status", Answer::json("{}"));
    VeldaneClient elsewhere(other.baseURL(), clock, quickTimeouts());
    EXPECT_NO_THROW(await(elsewhere.status("k")));

    ASSERT_TRUE(Keychain::setDeviceToken(std::string("tok_new_0123456789abcdef")));
    EXPECT_EQ(await(client.status("k")).transcription()->status, "processing");
    EXPECT_EQ(fake.requestCount(), 2u);
    EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer tok_new_0123456789abcdef");
}

TEST_F(VeldaneClientTest, PipelineStatusDecodesEveryLevelOptionally)
{
    fake.enqueue("GET", "sources/k/status", Answer::json("{}"));
    EXPECT_FALSE(await(client.status("k")).transcription());

    fake.enqueue("GET", "sources/k/status", Answer::json(R"({"status":{}})"));
    auto partial = await(client.status("k"));
    EXPECT_TRUE(partial.status);
    EXPECT_FALSE(partial.transcription());

    // The content type does not matter, unknown keys are ignored, null is absent.
    fake.enqueue("GET", "sources/k/status",
                 Answer::text(R"({"status":{"transcription":{"status":"completed","model":"m2","duration":61.5,)"
                              R"("word_count":120,"extra":[1]},"summary":{"status":"done"}},"model":null})",
                              200, "text/html"));
    auto full = await(client.status("k"));
    ASSERT_TRUE(full.transcription());
    EXPECT_EQ(full.transcription()->status, "completed");
    EXPECT_EQ(full.transcription()->model, "m2");
    EXPECT_EQ(full.transcription()->duration, 61.5);
    EXPECT_EQ(full.transcription()->word_count, 120);
}

TEST_F(VeldaneClientTest, BadBodiesBecomeMalformedResponsesWithTheOperationsPrefix)
{
    const std::string wrongFormat = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
    const std::string missing = "The data couldn\u2019t be read because it is missing.";
    struct Case {
        std::string endpoint;
        std::string body;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"sources/k/status", "not json", "VD response malformed: status: " + wrongFormat},
        {"sources/k/status", R"({"status":"done"})", "VD response malformed: status: " + wrongFormat},
        {"sources/k/status", R"({"status":{"transcription":{"word_count":1.5}}})",
         "VD response malformed: status: " + wrongFormat},
        {"sources/k/status", "[]", "VD response malformed: status: " + wrongFormat},
        {"sources/k/status", "{\"status\":\"\xFF\"}", "VD response malformed: status: " + wrongFormat},
        {"sources/k/status", std::string(200000, '[') + std::string(200000, ']'),
         "VD response malformed: status: " + wrongFormat},
        {"sources/k", R"({"success":true,"result":{}})", "VD response malformed: source: " + missing},
        {"sources/k", R"({"success":true,"result":null,"cache_key":"k"})", "VD response malformed: source: " + missing},
        {"sources/k", R"({"success":1,"result":{},"cache_key":"k"})", "VD response malformed: source: " + wrongFormat},
        {"sources/k", "", "VD response malformed: source: " + wrongFormat},
    };
    for (const auto& c : cases) {
        fake.enqueue("GET", c.endpoint, Answer::json(c.body));
        std::optional<ClientError> error;
        if (c.endpoint.ends_with("/status")) {
            error = awaitError<ClientError>(client.status("k"));
        } else {
            error = awaitError<ClientError>(client.source("k"));
        }
        ASSERT_TRUE(error) << c.body.substr(0, 80);
        EXPECT_EQ(error->errorDescription(), c.description) << c.body.substr(0, 80);
    }
}

TEST_F(VeldaneClientTest, SourceDetailCarriesTheTranscript)
{
    fake.enqueue("GET", "sources/key-1",
                 Answer::json(R"({"success":true,"cache_key":"key-1","result":{"text":"Hello there.",)"
                              R"("original_filename":"240501-093000.m4a","language":"en","duration":12,)"
                              R"("word_count":2,"model":"m","llm_title":"Greeting","llm_summary":"Hi","status":"done"}})"));
    auto detail = await(client.source("key-1"));
    EXPECT_TRUE(detail.success);
    EXPECT_EQ(detail.cache_key, "key-1");
    EXPECT_EQ(detail.result.text, "Hello there.");
    EXPECT_EQ(detail.result.original_filename, "240501-093000.m4a");
    EXPECT_EQ(detail.result.duration, 12.0);
    EXPECT_EQ(detail.result.word_count, 2);
    EXPECT_EQ(detail.result.llm_title, "Greeting");
    EXPECT_EQ(detail.result.status, "done");
}

TEST_F(VeldaneClientTest, PathsAreJoinedAsEscapedComponents)
{
    VeldaneClient slash("https://api.example.com/api/v1/", clock);
    EXPECT_EQ(slash.endpoint("sources"), "https://api.example.com/api/v1/sources");
    EXPECT_EQ(client.endpoint("sources/a b?c#d%/status"),
              fake.baseURL() + "/sources/a%20b%3Fc%23d%25/status");

    fake.enqueue("GET", "sources/a%20b%3F/status", Answer::json("{}"));
    EXPECT_NO_THROW(await(client.status("a b?")));
}

TEST(ConfiguredBaseURL, ComesFromTheSettingsOrTheDefault)
{
    test::ScratchHome home;
    Settings::shared().resetToDefaults();
    EXPECT_EQ(configuredBaseURL(), "https://api.veldane.com/api/v1");
    test::writeSettings([](AppSettings& s) { s.veldaneBaseURL = "http://127.0.0.1:9/api/v1"; });
    EXPECT_EQ(configuredBaseURL(), "http://127.0.0.1:9/api/v1");
    Settings::shared().resetToDefaults();
}

} // namespace
} // namespace quillet

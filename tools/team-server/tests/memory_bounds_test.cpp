// What one client can make the server hold: replies go out in chunks to clients that keep reading,
// buffered bytes stay within a budget, and uploads are checked without a tree of their values.
#include "raw_tls.h"
#include "server_fixture.h"

#include "base/copy_shape.h"
#include "base/digest.h"

namespace morvo::team::testing {
namespace {

// A copy of about `bytes` whose sheet differs at every offset, so a chunk sent twice, out of
// order or left out shows.
std::string largeCopy(std::size_t bytes) {
    std::string png;
    png.reserve(bytes);
    for (std::size_t i = 0; png.size() < bytes; ++i)
        png += std::to_string(i) + "+";
    return R"({"kind":"sdk","name":"large","png":")" + png + R"(","model":{"vertices":[],"triangles":[]}})";
}

class MemoryBounds : public ServerFixture, public ::testing::WithParamInterface<Engine> {
protected:
    void SetUp() override {
        if (GetParam() == Engine::Postgres && !usePostgres())
            GTEST_SKIP() << "PostgreSQL is not installed";
    }
    // Shares `body` and answers its id.
    std::string share(const std::string& body, const std::string& token) {
        auto up = post("/v1/team", body, token);
        EXPECT_EQ(up.status, 201) << up.body;
        return up.json().value("id", "");
    }
    std::string fetchHead(const std::string& id, const std::string& token) {
        return "GET /v1/team/" + id + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    }
};

// Larger than the engines' spool steps and than what is kept in memory: read back byte for byte,
// also by several clients at once (the database's engine spools it once for all of them).
TEST_P(MemoryBounds, LargeCopyIsFetchedIntactInChunks) {
    start();
    const std::string token = idToken("pub@team.test");
    const std::string body = largeCopy(9 << 20);
    const std::string id = share(body, token);
    std::vector<std::thread> readers;
    std::vector<Reply> got(3);
    for (auto& reply : got)
        readers.emplace_back([&, at = &reply] { *at = get("/v1/team/" + id, token); });
    for (auto& t : readers)
        t.join();
    for (const auto& reply : got) {
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
        EXPECT_EQ(reply.body.size(), body.size());
        EXPECT_TRUE(reply.body == body);
    }
    EXPECT_EQ(Digest::download(got[0].body), Digest::download(body));
}

// A client that stops reading is let go once a chunk has waited longer than the minimum rate
// allows, with most of the copy never sent; others are served meanwhile.
TEST_P(MemoryBounds, SlowReaderIsDropped) {
    config.minReadRate = 65536; // a chunk a second
    start();
    const std::string token = idToken("pub@team.test");
    const std::string body = largeCopy(20 << 20);
    const std::string id = share(body, token);
    RawTls slow(port);
    ASSERT_TRUE(slow.send(fetchHead(id, token)));
    ASSERT_TRUE(awaitLogged("slow reader dropped"));
    EXPECT_EQ(logged("slow reader dropped")[0]["address"], "127.0.0.1");
    EXPECT_EQ(get("/v1/me", token).status, 200);
    EXPECT_EQ(slow.readHead(), 200);
    EXPECT_LT(slow.readAll().size(), body.size());
}

// With the budget held by a reply that is not being read, a read with a large reply and a request
// with a body are answered 503 with a Retry-After, while small replies still go out (they may
// tell of a change already made); once that client is gone, all are served again.
TEST_P(MemoryBounds, RequestsOverTheBudgetAreAskedToRetry) {
    config.memoryBudget = 65536; // one chunk of a reply
    start();
    const std::string token = idToken("pub@team.test");
    const std::string id = share(largeCopy(20 << 20), token);
    const std::string small = share(largeCopy(40 << 10), token);
    auto holder = std::make_unique<RawTls>(port);
    ASSERT_TRUE(holder->send(fetchHead(id, token)));
    ASSERT_EQ(holder->readHead(), 200);
    const std::string signIn = R"({"account":"pub@team.test","password":"x"})";
    for (const std::string& request :
         {fetchHead(small, token), "POST /v1/signin HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                       std::to_string(signIn.size()) + "\r\n\r\n" + signIn}) {
        RawTls c(port);
        ASSERT_TRUE(c.send(request));
        EXPECT_EQ(c.response(), 503) << request;
        EXPECT_NE(c.head().find("\r\nretry-after: "), std::string::npos) << c.head();
    }
    EXPECT_EQ(get("/v1/me", token).status, 200);
    holder.reset();
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        status = get("/v1/team/" + small, token).status;
        if (status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 200);
}

// An upload of more values than a copy may hold is refused with the reason, and nothing is kept.
TEST_P(MemoryBounds, UploadWithTooManyValuesIsRefused) {
    start();
    const std::string token = idToken("pub@team.test");
    std::string arrays;
    arrays.reserve(3 * CopyCheck::elements);
    for (std::size_t i = 0; i < CopyCheck::elements; ++i)
        arrays += i ? ",[]" : "[]";
    auto r =
        post("/v1/team",
             R"({"kind":"sdk","name":"x","model":{"vertices":[)" + arrays + R"(],"triangles":[]}})", token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "the copy has more than " + std::to_string(CopyCheck::elements) + " values");
    EXPECT_TRUE(get("/v1/team", token).json()["items"].empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, MemoryBounds, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         engineName);

// The streaming check gives the verdict the program's reader gives on the parsed copy.
TEST(CopyCheckRule, VerdictsAreThoseOfTheParsedCopy) {
    auto reference = [](const std::string& body) {
        auto doc = JsonText::parse(body);
        if (!doc || !doc->is_object())
            return false;
        const Json* kind = JsonText::member(*doc, "kind");
        const Json* model = JsonText::member(*doc, "model");
        const Json* name = JsonText::member(*doc, "name");
        const Json* png = JsonText::member(*doc, "png");
        if (!kind || !kind->is_string() || !model || !model->is_object() || !name || !name->is_string() ||
            name->get<std::string>().empty() || (png && !png->is_string()))
            return false;
        const std::string k = kind->get<std::string>();
        if ((k != "native" && k != "sdk" && k != "sprite") || (k == "sprite" && !png))
            return false;
        return CopyShape::fits(k, *model);
    };
    const std::string sprite = R"("kind":"sprite","png":"iVBO","name":"s")";
    const std::string cases[] = {
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":[{},{"a":[1]}]}})",
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":[{}, 1]}})",
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":{}}})",
        R"({"kind":"native","name":"x","model":{"kind":"other","parts":[]}})",
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":[1],"parts":[]}})",
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":[]},"model":[]})",
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":[]},"kind":"sdk"})",
        R"({"kind":"native","name":"x","name":7,"model":{"kind":"primitives","parts":[]}})",
        R"({"kind":"native","name":"","model":{"kind":"primitives","parts":[]}})",
        R"({"kind":"native","name":"x","png":null,"model":{"kind":"primitives","parts":[]}})",
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":[]},"more":{"model":1}})",
        R"({"model":{"vertices":[],"triangles":[[0,1,2]]},"kind":"sdk","name":"x"})",
        R"({"model":{"vertices":[],"triangles":{}},"kind":"sdk","name":"x"})",
        R"({"model":{"vertices":[]},"kind":"sdk","name":"x"})",
        "{" + sprite + R"(,"model":{"kind":"sprite","frame":[1,2.0,-3,1e2]}})",
        "{" + sprite + R"(,"model":{"kind":"sprite","frame":[1,2.5]}})",
        "{" + sprite + R"(,"model":{"kind":"sprite","frame":[18446744073709551615]}})",
        "{" + sprite + R"(,"model":{"kind":"sprite","frame":[9223372036854775807]}})",
        "{" + sprite + R"(,"model":{"kind":"sprite","frame":[[1]]}})",
        "{" + sprite + R"(,"model":{"kind":"sprite","frame":[true]}})",
        R"({"kind":"sprite","name":"s","model":{"kind":"sprite","frame":[]}})",
        R"([{"kind":"native","name":"x","model":{"kind":"primitives","parts":[]}}])",
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":[]}} x)",
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":[]}})" + std::string(1, '\0'),
        R"({"kind":"native","name":"x","model":{"kind":"primitives","parts":[]},})",
    };
    for (const auto& body : cases) {
        CopyCheck::Found found;
        EXPECT_EQ(!CopyCheck::problem(body, found), reference(body)) << body;
    }
}

// The count of values stops at the bound, whatever the values are: scalars count as arrays do.
TEST(CopyCheckRule, ValuesAreCountedUpToTheBound) {
    // The object, its kind, name and model, and the model's two arrays: six values besides the items.
    auto copy = [](std::size_t items, const std::string& item) {
        std::string list;
        list.reserve(items * (item.size() + 1));
        for (std::size_t i = 0; i < items; ++i)
            list.append(i ? "," : "").append(item);
        return R"({"kind":"sdk","name":"x","model":{"vertices":[)" + list + R"(],"triangles":[]}})";
    };
    CopyCheck::Found found;
    EXPECT_FALSE(CopyCheck::problem(copy(CopyCheck::elements - 6, "0"), found));
    auto refused = CopyCheck::problem(copy(CopyCheck::elements - 5, "[]"), found);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "the copy has more than 4194304 values");
}

} // namespace
} // namespace morvo::team::testing

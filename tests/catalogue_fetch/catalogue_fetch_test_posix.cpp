// Fetching the version catalogue from the update servers over real HTTP:
// the request, the server order, failover, a gzip reply and the cache file.

#include "engine/engine.hpp"
#include "metadata/json.hpp"
#include "support/fault_server.hpp"
#include "support/server_process.hpp"
#include "support/test_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;
using krt_test::FaultReply;
using krt_test::FaultServer;
using krt_test::http_reply;
using krt_test::RawRequest;

const std::string catalogue = R"({
  "download_url": ["http://one.invalid/objects/", "http://two.invalid/objects/", "http://three.invalid/objects/"],
  "bulk": {"max_request_files": 17},
  "versions2": [
    {"version": "1.0", "timestamp": "t1", "database_id": "aa", "database_size": 10},
    {"version": "broken", "timestamp": "t2", "database_size": 10},
    {"format": 3, "version": "future"},
    {"version": "1.1", "timestamp": "t3", "database_id": "bb", "database_size": 20, "changelog_url": "c"}
  ]
})";

class CatalogueFetchTest : public ::testing::Test {
protected:
    CatalogueFetchTest() : engine(controller) {
        engine.install_dir = krt_test::native(dir.path());
        engine.config.branch = "testing";
    }

    const qv::Updater::UpdateInfo& fetch() { return engine.fetch_update_info(krt_test::native(cache), ""); }

    std::string fetch_error() {
        try {
            fetch();
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "<none>";
    }

    void expect_catalogue_read() {
        const qv::Updater::UpdateInfo& info = engine.update_info;
        EXPECT_TRUE(info.loaded);
        ASSERT_EQ(info.versions.size(), 2u);
        EXPECT_EQ(info.versions[1].changelog_url, "c");
        EXPECT_EQ(info.max_request_files, 17);
        EXPECT_EQ(info.max_file_size, 512000);
        EXPECT_TRUE(controller.logged("ERROR: 1 JSON errors in UpdateInfo"));
        // The download servers are the catalogue's, in some order.
        auto servers = engine.download_servers;
        std::sort(servers.begin(), servers.end());
        auto listed = info.download_url;
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(servers, listed);
    }

    krt_test::TempDir dir;
    const fs::path cache = dir.path() / "update_info.json";
    krt_test::TestController controller;
    qv::Updater::Engine engine;
};

// krt_server sends the catalogue gzip-compressed as a plain body; the cache
// file holds the JSON text itself.
TEST_F(CatalogueFetchTest, GzipReplyIsStoredDecompressed) {
    krt_test::TestRepository repo;
    repo.set_catalogue("testing", catalogue);
    krt_test::ServerProcess server(repo.path(), {"--gzip-catalogue"});
    engine.update_servers = {server.url("/krt/versions/")};
    engine.config.version = "1.0";
    engine.config.lang = "en";
    engine.config.modules = {"base", "hd"};
    engine.source_tag = "ui";

    fetch();
    EXPECT_EQ(krt_test::read_text_file(cache), catalogue);
    expect_catalogue_read();
    EXPECT_TRUE(controller.logged("INFO : Got reply from 127.0.0.1:" + std::to_string(server.port())));
    std::ifstream log(server.log_file());
    std::string line;
    std::getline(log, line);
    EXPECT_NE(line.find(" GET /krt/versions/testing?src=ui&ver=1.0&lang=en&mods=base,hd 200 "), std::string::npos)
        << line;
}

// Servers are asked in a shuffled order until one answers; every failure
// is logged, and a failed reply leaves no cache file.
TEST_F(CatalogueFetchTest, FailedServersAreSkipped) {
    FaultServer missing([](const RawRequest&) { return FaultReply{http_reply(404, "Not Found", "gone")}; });
    FaultServer broken([](const RawRequest&) { return FaultReply{http_reply(500, "Internal Server Error", "x")}; });
    krt_test::RefusingPort refusing;
    FaultServer good([](const RawRequest&) { return FaultReply{http_reply(200, "OK", catalogue)}; });
    const std::string refusing_url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/v/";
    for (int run = 0; run < 6; ++run) {
        engine.update_servers = {missing.url("/v/"), broken.url("/v/"), refusing_url, good.url("/v/")};
        engine.update_info = {};
        fetch();
        expect_catalogue_read();
    }
    EXPECT_EQ(good.requests().size(), 6u);
    EXPECT_LE(missing.requests().size(), 6u);
    if (!missing.requests().empty()) {
        EXPECT_TRUE(controller.logged("ERROR: 127.0.0.1:" + std::to_string(missing.port()) +
                                      " replied HTTP 404 Not Found"));
    }
    for (const RawRequest& request : good.requests()) {
        EXPECT_EQ(request.request_line(), "GET /v/testing HTTP/1.1");
        EXPECT_EQ(request.header("Cache-Control"), "no-cache");
        EXPECT_EQ(request.header("Pragma"), "no-cache");
    }

    // Every server fails: each is asked once, the error is the last one's.
    engine.update_servers = {missing.url("/v/"), broken.url("/v/")};
    const std::size_t asked_before = missing.requests().size() + broken.requests().size();
    const std::string error = fetch_error();
    EXPECT_TRUE(error == "404 Not Found" || error == "500 Internal Server Error") << error;
    EXPECT_EQ(missing.requests().size() + broken.requests().size(), asked_before + 2);
    EXPECT_FALSE(fs::exists(cache));
}

// A reply that arrives but cannot be read ends the fetch: the next server
// would most likely serve the same document.
TEST_F(CatalogueFetchTest, UnreadableCatalogueEndsTheFetch) {
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"not JSON", "<html>maintenance</html>"},
        {"no download_url", R"({"versions2": []})"},
        {"updater without version", R"({"download_url": "u/", "updater": {"x86_64": ["aa", 1]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer first([&](const RawRequest&) { return FaultReply{http_reply(200, "OK", c.body)}; });
        FaultServer second([&](const RawRequest&) { return FaultReply{http_reply(200, "OK", c.body)}; });
        engine.update_servers = {first.url("/"), second.url("/")};
        EXPECT_THROW(fetch(), qv::Updater::JsonError);
        EXPECT_EQ(first.requests().size() + second.requests().size(), 1u);
    }
}

// A configured update_url is the only server asked, whatever it answers.
TEST_F(CatalogueFetchTest, ConfiguredUpdateUrlIsTheOnlyServer) {
    FaultServer builtin([](const RawRequest&) { return FaultReply{http_reply(200, "OK", catalogue)}; });
    FaultServer configured([](const RawRequest& request) {
        if (request.request_line().find("/ok/") != std::string::npos)
            return FaultReply{http_reply(200, "OK", catalogue)};
        return FaultReply{http_reply(404, "Not Found", "")};
    });
    engine.update_servers = {builtin.url("/"), builtin.url("/")};

    engine.config.update_url = configured.url("/ok/");
    fetch();
    expect_catalogue_read();
    engine.config.update_url = configured.url("/missing/");
    EXPECT_EQ(fetch_error(), "404 Not Found");

    EXPECT_EQ(configured.requests().size(), 2u);
    EXPECT_TRUE(builtin.requests().empty());
    // The update servers were not even shuffled.
    EXPECT_EQ(engine.update_servers, (std::vector<std::string>{builtin.url("/"), builtin.url("/")}));
}

// A second read replaces the servers and limits it gives and appends its
// versions; the download servers follow the latest read.
TEST_F(CatalogueFetchTest, LoadingAFileOnDisk) {
    krt_test::write_text_file(cache, catalogue);
    engine.load_update_info(krt_test::native(cache));
    expect_catalogue_read();
    krt_test::write_text_file(cache, R"({"download_url": "http://only.invalid/", "versions2": [
        {"version": "2.0", "timestamp": "t", "database_id": "cc", "database_size": 1}]})");
    engine.load_update_info(krt_test::native(cache));
    EXPECT_EQ(engine.download_servers, std::vector<std::string>{"http://only.invalid/"});
    EXPECT_EQ(engine.update_info.versions.size(), 3u);
    EXPECT_EQ(engine.update_info.max_request_files, 17);
}

} // namespace

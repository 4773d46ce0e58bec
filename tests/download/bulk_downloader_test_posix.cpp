// Built on POSIX only: the helpers it shares with the HTTP tests live in
// the POSIX half of the test support.
//
// The bulk reply parser fed directly, the way the HTTP client feeds it:
// records in any order, skipped records, malformed headers, and a reply cut
// into pieces at every byte.

#include "download/bulk_downloader.hpp"
#include "download/download_fixture.hpp"
#include "net/http_client.hpp"
#include "support/test_controller.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using qv::Updater::BulkDownloader;
using qv::Updater::BulkLimits;
using krt_test::bulk_record;
using krt_test::sha256_hex;

class StringWriter final : public qv::Writer {
public:
    void write(const void* data, std::size_t size) override {
        text.append(static_cast<const char*>(data), size);
    }
    std::string text;
};

// Keeps every completed object with the names it was asked for.
class RecordingStore final : public BulkDownloader::FileStore {
public:
    qv::Writer* begin_object(const std::string& id, const std::vector<std::string>& names) override {
        EXPECT_FALSE(open_) << "begin_object while " << current_id_ << " is open";
        open_ = std::make_unique<StringWriter>();
        current_id_ = id;
        current_names_ = names;
        return open_.get();
    }
    void end_object(qv::Writer* writer) override {
        ASSERT_EQ(writer, open_.get());
        objects[current_id_] = {current_names_, open_->text};
        open_.reset();
    }
    struct Object {
        std::vector<std::string> names;
        std::string data;
        bool operator==(const Object&) const = default;
    };
    std::map<std::string, Object> objects;

private:
    std::unique_ptr<StringWriter> open_;
    std::string current_id_;
    std::vector<std::string> current_names_;
};

class BulkParserTest : public ::testing::Test {
protected:
    BulkParserTest() : client(controller) {}

    // A downloader with the files queued but nothing sent: the limits are
    // far above what the tests queue.
    std::unique_ptr<BulkDownloader> downloader_for(RecordingStore& store) {
        auto downloader = std::make_unique<BulkDownloader>(store, client, BulkLimits{}, "http://127.0.0.1:1/");
        for (const auto& [name, content] : files)
            EXPECT_TRUE(downloader->add_file(name, sha256_hex(content), content.size()));
        return downloader;
    }

    krt_test::TestController controller;
    qv::Updater::HttpClient client;
    // a.bin and b.bin share their content.
    std::vector<std::pair<std::string, std::string>> files = {
        {"a.bin", "shared content"}, {"b.bin", "shared content"}, {"c.txt", "third"}, {"d.dat", "fourth!"}};
};

TEST_F(BulkParserTest, RequestBodyNamesEachIdOnceInQueueOrder) {
    RecordingStore store;
    const auto downloader = downloader_for(store);
    EXPECT_EQ(downloader->request_body(), "object_id[]=" + sha256_hex("shared content") + "&object_id[]=" +
                                              sha256_hex("third") + "&object_id[]=" + sha256_hex("fourth!"));
}

// Any split of the reply, including inside a header or its length field,
// must give what the whole reply gives: the unrequested record and the empty
// one are read past, and the shared id reaches the store with both names.
TEST_F(BulkParserTest, ReplySplitAtEveryByteGivesTheSameObjects) {
    const std::string unrequested = sha256_hex("nobody asked");
    const std::string reply = bulk_record(sha256_hex("third"), krt_test::gzip("third")) +
                              bulk_record(unrequested, "nobody asked") +
                              bulk_record(sha256_hex("fourth!"), "") +
                              bulk_record(sha256_hex("shared content"), "shared content");

    RecordingStore whole_store;
    downloader_for(whole_store)->write(reply.data(), reply.size());
    const std::map<std::string, RecordingStore::Object> expected = {
        {sha256_hex("third"), {{"c.txt"}, krt_test::gzip("third")}},
        {sha256_hex("shared content"), {{"a.bin", "b.bin"}, "shared content"}}};
    ASSERT_EQ(whole_store.objects, expected);

    for (std::size_t cut = 1; cut < reply.size(); ++cut) {
        RecordingStore store;
        {
            const auto downloader = downloader_for(store);
            downloader->write(reply.data(), cut);
            downloader->write(reply.data() + cut, reply.size() - cut);
        }
        EXPECT_EQ(store.objects, expected) << "split at " << cut;
    }
    // One byte at a time.
    RecordingStore store;
    {
        const auto downloader = downloader_for(store);
        for (const char byte : reply)
            downloader->write(&byte, 1);
    }
    EXPECT_EQ(store.objects, expected);
}

TEST_F(BulkParserTest, MalformedHeadersFailWithTheirMessage) {
    const std::string id = sha256_hex("third");
    std::string upper_id = id;
    for (char& c : upper_id)
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
            break;
        }
    std::string short_id = id;
    short_id[63] = 'g';
    const struct {
        std::string reply;
        std::string message;
    } cases[] = {
        {"JUNK" + bulk_record(id, "third").substr(4), "Invalid header"},
        {"bulk" + bulk_record(id, "third").substr(4), "Invalid header"},
        {bulk_record(upper_id, "third"), "Invalid object id"},
        {bulk_record(short_id, "third"), "Invalid object id"},
        // Good first record; the second is broken.
        {bulk_record(id, "third") + "BULX" + std::string(68, '0'), "Invalid header"},
    };
    for (const auto& c : cases) {
        RecordingStore store;
        const auto downloader = downloader_for(store);
        try {
            downloader->write(c.reply.data(), c.reply.size());
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const BulkDownloader::Error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// An object that a reply cut off is still handed back to the store when the
// downloader goes, so that the store can drop its partial file.
TEST_F(BulkParserTest, ObjectCutOffIsEndedWhenTheDownloaderGoes) {
    const std::string reply = bulk_record(sha256_hex("fourth!"), "fourth!");
    RecordingStore store;
    {
        const auto downloader = downloader_for(store);
        downloader->write(reply.data(), reply.size() - 3);
        EXPECT_TRUE(store.objects.empty());
    }
    ASSERT_EQ(store.objects.size(), 1u);
    EXPECT_EQ(store.objects.begin()->second.data, "four");
}

TEST_F(BulkParserTest, FilesAboveTheSizeLimitAreRefusedUnlessTheirIdIsQueued) {
    RecordingStore store;
    BulkLimits limits;
    limits.max_file_size = 10;
    BulkDownloader downloader(store, client, limits, "http://127.0.0.1:1/");
    EXPECT_TRUE(downloader.add_file("small", sha256_hex("x"), 10));
    EXPECT_FALSE(downloader.add_file("large", sha256_hex("y"), 11));
    // The same content under another name joins the queued id.
    EXPECT_TRUE(downloader.add_file("small copy", sha256_hex("x"), 10));
    EXPECT_EQ(downloader.request_body(), "object_id[]=" + sha256_hex("x"));
}

} // namespace

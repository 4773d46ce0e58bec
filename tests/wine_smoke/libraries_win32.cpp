// Proves that the cross-built static libraries work inside a Windows program:
// each test drives a library through the calls the updater relies on.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <vector>
#include <windows.h>
#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>
#include <yajl/yajl_tree.h>
#include <zlib.h>

// clang-format off
// iowin32.h uses the types of unzip.h without including it.
#include <unzip.h>
#include <iowin32.h>
// clang-format on

namespace {

using Bytes = std::vector<unsigned char>;

// Compresses the text with one Z_FINISH call into a buffer sized by deflateBound, so a single call
// can reach stream end. window_bits picks the framing: 31 gives a gzip stream, -MAX_WBITS gives
// raw deflate as stored in zip members. It uses EXPECT rather than ASSERT because gtest's fatal
// assertions work only in functions that return void.
Bytes deflate_bytes(const std::string& text, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    Bytes out(deflateBound(&z, text.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out trims the worst-case bound down to the bytes actually written.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Runs an in-memory database through a user function, a bound LIKE pattern and integers wider than
// 32 bits.
TEST(WineSmoke, SqliteRunsSqlWithUserFunctions) {
    EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &raw,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              nullptr),
              SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);

    // A scalar function with user data, as the planning SQL uses them.
    int calls = 0;
    // Having no captures, the lambda converts to the C function pointer that
    // sqlite3_create_function expects. The call counter comes in through the user-data pointer.
    auto twice = [](sqlite3_context* ctx, int, sqlite3_value** argv) {
        ++*static_cast<int*>(sqlite3_user_data(ctx));
        sqlite3_result_int64(ctx, 2 * sqlite3_value_int64(argv[0]));
    };
    ASSERT_EQ(
        sqlite3_create_function(db.get(), "twice", 1, SQLITE_UTF8, &calls, twice, nullptr, nullptr),
        SQLITE_OK);
    // 3000000000 is above the 32-bit range, so twice has to carry 64-bit values: 2 × 3000000000 =
    // 6000000000.
    ASSERT_EQ(sqlite3_exec(db.get(),
                           "CREATE TEMP TABLE t(name TEXT PRIMARY KEY, size INTEGER);"
                           "INSERT INTO t VALUES('a/b.txt', 3000000000), ('c.bin', 7);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT twice(size) FROM t WHERE name LIKE ?", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    // guard is declared after db, so the statement is finalized before the database is closed at
    // scope end.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, &sqlite3_finalize);
    // The pattern a/% matches only 'a/b.txt', so exactly one row comes back and twice runs once.
    // SQLITE_TRANSIENT makes SQLite keep its own copy of the text.
    ASSERT_EQ(sqlite3_bind_text(stmt, 1, "a/%", -1, SQLITE_TRANSIENT), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(stmt, 0), 6000000000LL);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    EXPECT_EQ(calls, 1);
}

TEST(WineSmoke, ZlibInflatesGzip) {
    // The runtime version must equal the header the test was compiled against, which would expose
    // a mismatched library.
    EXPECT_STREQ(zlibVersion(), ZLIB_VERSION);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i) + "\n";
    // Window bits 31 ask for gzip framing, and the two magic bytes checked below confirm that
    // wrapper.
    const Bytes gz = deflate_bytes(text, 31);
    ASSERT_GE(gz.size(), 2u);
    EXPECT_EQ(gz[0], 0x1f); // gzip magic, not a zlib header
    EXPECT_EQ(gz[1], 0x8b);

    z_stream z{};
    // The inflate side also uses 31, so it expects gzip framing.
    ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
    // The output gets 16 spare bytes beyond the expected size so one inflate call can finish the
    // stream. If the inflated text came out longer, inflate would stop short of Z_STREAM_END and
    // the check would fail.
    std::string out(text.size() + 16, '\0');
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_NO_FLUSH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(out, text);
}

TEST(WineSmoke, YajlTreeGeneratorAndEvents) {
    char error[256] = {};
    // 4294967296 is 2^32, one past the 32-bit unsigned range, so the tree must keep it as a 64-bit
    // integer.
    const char* json = R"({"branch":"testing","mods":["base","hd"],"limits":{"bulk":4294967296}})";
    yajl_val tree = yajl_tree_parse(json, error, sizeof error);
    ASSERT_NE(tree, nullptr) << error;
    std::unique_ptr<yajl_val_s, decltype(&yajl_tree_free)> owner(tree, &yajl_tree_free);
    const char* branch_path[] = {"branch", nullptr};
    const char* mods_path[] = {"mods", nullptr};
    const char* bulk_path[] = {"limits", "bulk", nullptr};
    // yajl_tree_get returns a node only when the path exists and the node has the requested type.
    EXPECT_STREQ(YAJL_GET_STRING(yajl_tree_get(tree, branch_path, yajl_t_string)), "testing");
    yajl_val mods = yajl_tree_get(tree, mods_path, yajl_t_array);
    ASSERT_NE(mods, nullptr);
    EXPECT_EQ(YAJL_GET_ARRAY(mods)->len, 2u);
    EXPECT_EQ(YAJL_GET_INTEGER(yajl_tree_get(tree, bulk_path, yajl_t_number)), 4294967296LL);
    // A truncated object must fail to parse and return null.
    EXPECT_EQ(yajl_tree_parse("{\"a\":", error, sizeof error), nullptr);

    // The generator uses the default allocator. Two consecutive strings inside the open map become
    // a key and its value, and the buffer holds compact JSON with no spaces.
    yajl_gen gen = yajl_gen_alloc(nullptr);
    std::unique_ptr<yajl_gen_t, decltype(&yajl_gen_free)> gen_owner(gen, &yajl_gen_free);
    yajl_gen_map_open(gen);
    const std::string key = "version", value = "1.2.3.4";
    yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(value.data()), value.size());
    yajl_gen_map_close(gen);
    const unsigned char* buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(yajl_gen_get_buf(gen, &buf, &len), yajl_gen_status_ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), len), R"({"version":"1.2.3.4"})");

    // The event interface over input split mid-token, as streamed file lists arrive.
    struct Counts {
        int strings = 0;
        long long last_integer = 0;
    } counts;
    // Only the string and integer callbacks are set; the others stay null.
    yajl_callbacks callbacks{};
    callbacks.yajl_string = [](void* ctx, const unsigned char*, size_t) {
        ++static_cast<Counts*>(ctx)->strings;
        return 1;
    };
    callbacks.yajl_integer = [](void* ctx, long long v) {
        static_cast<Counts*>(ctx)->last_integer = v;
        return 1;
    };
    yajl_handle parser = yajl_alloc(&callbacks, nullptr, &counts);
    std::unique_ptr<yajl_handle_t, decltype(&yajl_free)> parser_owner(parser, &yajl_free);
    const std::string doc = R"([{"filename":"bin/a.dll","filesize":123456789012}])";
    // Feeds the document in 7-byte pieces, so the file name and the large number are each split
    // across calls. yajl_complete_parse then finishes the last token.
    for (size_t at = 0; at < doc.size(); at += 7) {
        const std::string piece = doc.substr(at, 7);
        ASSERT_EQ(
            yajl_parse(parser, reinterpret_cast<const unsigned char*>(piece.data()), piece.size()),
            yajl_status_ok);
    }
    ASSERT_EQ(yajl_complete_parse(parser), yajl_status_ok);
    EXPECT_EQ(counts.strings, 1); // map keys are not strings
    // 123456789012 also needs more than 32 bits.
    EXPECT_EQ(counts.last_integer, 123456789012LL);
}

// A zip archive with one stored and one deflated member, laid out by hand so
// that only the reading side of minizip is exercised.
class ZipBuilder {
public:
    // Appends a local header and the member data to zip_, and the matching central directory entry
    // to central_. The CRC covers the uncompressed content. Method 8 is deflate and 0 is stored,
    // as the zip format defines them. offset is taken before the local header is written because
    // the central entry must point at that header.
    void add(const std::string& name, const std::string& content, bool deflated) {
        const Bytes data =
            deflated ? deflate_bytes(content, -MAX_WBITS) : Bytes(content.begin(), content.end());
        const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                   static_cast<uInt>(content.size()));
        const uint16_t method = deflated ? 8 : 0;
        const auto offset = static_cast<uint32_t>(zip_.size());
        put32(zip_, 0x04034b50);
        // put_common writes the fields both headers share in the same order, so the local and
        // central records agree on method, CRC and sizes.
        put_common(zip_, method, crc, data.size(), content.size(), name.size());
        put16(zip_, 0); // extra field length
        zip_.insert(zip_.end(), name.begin(), name.end());
        zip_.insert(zip_.end(), data.begin(), data.end());

        put32(central_, 0x02014b50);
        put16(central_, 20); // made by
        put_common(central_, method, crc, data.size(), content.size(), name.size());
        for (int i = 0; i < 4; ++i)
            put16(central_, 0); // extra, comment, disk, internal attributes
        put32(central_, 0);     // external attributes
        put32(central_, offset);
        central_.insert(central_.end(), name.begin(), name.end());
        ++count_;
    }

    // Joins the local records and the central directory, then adds the end record. It holds two
    // zero disk numbers, the entry count twice, the directory size, and the directory offset,
    // which is zip_.size() because the directory starts right after the last member's data. Being
    // const, finish can be called again after more adds.
    Bytes finish() const {
        Bytes out = zip_;
        out.insert(out.end(), central_.begin(), central_.end());
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, count_);
        put16(out, count_);
        put32(out, static_cast<uint32_t>(central_.size()));
        put32(out, static_cast<uint32_t>(zip_.size()));
        put16(out, 0);
        return out;
    }

private:
    // Writes little-endian, as the zip format requires; put16 keeps only the low 16 bits of v.
    static void put16(Bytes& b, uint32_t v) {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    }
    static void put32(Bytes& b, uint32_t v) {
        put16(b, v & 0xffff);
        put16(b, v >> 16);
    }
    static void put_common(Bytes& b, uint16_t method, uint32_t crc, size_t packed, size_t size,
                           size_t name_len) {
        put16(b, 20); // version needed
        put16(b, 0);  // flags
        put16(b, method);
        put16(b, 0);    // time
        put16(b, 0x21); // date 1980-01-01
        put32(b, crc);
        put32(b, static_cast<uint32_t>(packed));
        put32(b, static_cast<uint32_t>(size));
        put16(b, static_cast<uint32_t>(name_len));
    }

    // zip_ holds the local headers and data; central_ holds the central directory entries; count_
    // is the number of members added.
    Bytes zip_, central_;
    uint16_t count_ = 0;
};

// Returns the member's text, or a bracketed marker naming the step that failed, so a failed
// comparison shows where reading broke. Passing 1 to unzLocateFile asks for a case-sensitive name
// match.
std::string read_member(unzFile zip, const char* name) {
    if (unzLocateFile(zip, name, 1) != UNZ_OK)
        return "<missing>";
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return "<unopenable>";
    std::string out;
    // The 100-byte buffer forces many read calls for the deflated member.
    char buf[100];
    int n = 0;
    while ((n = unzReadCurrentFile(zip, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    const int close = unzCloseCurrentFile(zip); // checks the CRC
    // A negative n is a read error; otherwise the loop ended on 0, the end of the data.
    if (n < 0 || close != UNZ_OK)
        return "<corrupt>";
    return out;
}

TEST(WineSmoke, MinizipReadsMembersThroughWideCharacterPath) {
    std::string big;
    for (int i = 0; i < 500; ++i)
        big += "{\"filename\":\"file" + std::to_string(i) + "\"}\n";
    ZipBuilder builder;
    builder.add("metadata.json", R"({"version":"1.0"})", false);
    builder.add("modules/base/main.json", big, true);
    const Bytes zip = builder.finish();

    // A non-ASCII name proves the UTF-16 file functions are the ones in use.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / L"krt_smoke_\u00e9\u0436.zdb";
    {
        // The stream is in its own scope so the file is flushed and closed before minizip opens
        // it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(zip.data()),
                  static_cast<std::streamsize>(zip.size()));
        ASSERT_TRUE(out.good());
    }
    zlib_filefunc64_def functions{};
    // The W variant makes minizip open files through the UTF-16 Windows calls, so path.c_str(), a
    // wide string on Windows, is passed unchanged.
    fill_win32_filefunc64W(&functions);
    unzFile archive = unzOpen2_64(path.c_str(), &functions);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(read_member(archive, "metadata.json"), R"({"version":"1.0"})");
    EXPECT_EQ(read_member(archive, "modules/base/main.json"), big);
    // A name absent from the archive yields the missing marker rather than a read error.
    EXPECT_EQ(read_member(archive, "modules/none.json"), "<missing>");
    EXPECT_EQ(unzClose(archive), UNZ_OK);
    std::filesystem::remove(path);
}

} // namespace

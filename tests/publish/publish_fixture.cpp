/*
 * Helpers behind the publish tests. They make deterministic content that either resists or suits
 * compression, and read an object back through gunzip and SHA-256 as the updater takes it in. The
 * PublishFixture methods lay out a source tree, build default options and read back what the
 * publisher wrote. Everything lives under the fixture's TempDir: the source tree, the repository
 * and scratch copies of decoded databases.
 */
#include "publish/publish_fixture.hpp"

#include "metadata/unzip.hpp"
#include "platform/file_stream.hpp"
#include "platform/gunzip_writer.hpp"
#include "platform/sha256_writer.hpp"

#include <random>

namespace krt_test {

namespace fs = std::filesystem;

namespace {

// The end of a writer chain: it collects every byte that reaches it into text.
class StringWriter final : public qv::Writer {
public:
    void write(const void* data, std::size_t size) override { text.append(static_cast<const char*>(data), size); }
    std::string text;
};

} // namespace

// Seeding the generator makes the same seed give the same bytes on every run; only the low byte of
// each output is kept.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Appends numbered lines until size is reached, so the result can exceed size by up to one line.
// The repeated word keeps it compressible, and the numbers keep lines distinct.
std::string text_lines(std::size_t size, const std::string& word) {
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += word + " line " + std::to_string(i) + "\n";
    return text;
}

// Bytes flow from the file through GunzipWriter into Sha256Writer and on to StringWriter, so the
// hash is that of the decoded content.
DecodedObject decode_object(const fs::path& file) {
    const std::string body = read_text_file(file);
    StringWriter content;
    qv::Sha256Writer hash(content);
    {
        // The inner scope ends the GunzipWriter before the digest and text are read, so all its
        // work, including any on destruction, is done by then.
        qv::GunzipWriter gunzip(hash);
        gunzip.write(body.data(), body.size());
    }
    return {content.text, hash.hex_digest()};
}

void PublishFixture::put(const std::string& relative, const std::string& content) {
    // u8path reads the relative name as UTF-8, so non-ASCII names map to the right file.
    const fs::path path = source() / fs::u8path(relative);
    fs::create_directories(path.parent_path());
    write_text_file(path, content);
}

qv::Publish::PublishOptions PublishFixture::options(const std::string& version, const std::string& timestamp) const {
    qv::Publish::PublishOptions options;
    options.source = native(source());
    options.repo = native(repo());
    options.branch = "release";
    options.version = version;
    options.timestamp = timestamp;
    options.launch = "bin/game.exe";
    // Two download URLs, both ending in '/', which publish requires.
    options.download_urls = {"https://cdn1.example/krt/objects/", "https://cdn2.example/krt/objects/"};
    return options;
}

// Objects are spread into subfolders named by the first two characters of the id: an id starting
// "ab" lives at repo/objects/ab/<id>.
fs::path PublishFixture::object_file(const std::string& id) const { return repo() / "objects" / id.substr(0, 2) / id; }

std::map<std::string, fs::path> PublishFixture::object_files() const {
    std::map<std::string, fs::path> files;
    // Before anything is published there is no objects folder, and iterating a missing folder
    // would throw, so an empty map is returned instead.
    if (!fs::exists(repo() / "objects"))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(repo() / "objects"))
        if (entry.is_regular_file())
            files[entry.path().filename().string()] = entry.path();
    return files;
}

qv::Updater::JsonTree PublishFixture::read_catalogue() const {
    return qv::Updater::parse_json(read_text_file(catalogue()));
}

PublishFixture::Database PublishFixture::read_database(const std::string& id, std::uint64_t size,
                                                       const std::vector<std::string>& parts) {
    // The object must decode to content of the expected size whose hash is its own id.
    const DecodedObject object = decode_object(object_file(id));
    EXPECT_EQ(object.hash, id);
    EXPECT_EQ(object.content.size(), size);
    // The decoded zip is written out because UnzipFile opens a path; naming it by id lets several
    // databases coexist in one test.
    const fs::path zip = dir.path() / ("version_info." + id + ".zdb");
    write_text_file(zip, object.content);

    Database database;
    qv::UnzipFile archive(native(zip));
    qv::Updater::read_version_info(archive, database.info);
    for (const std::string& module : database.info.modules) {
        for (const std::string& part : parts) {
            std::vector<qv::Updater::FileInfoParser::Info> entries;
            // Only parts that read_file_list finds get an entry, so missing parts are absent from
            // lists rather than empty.
            if (qv::Updater::read_file_list(archive, module, part,
                                            [&](const auto& info) { entries.push_back(info); }))
                database.lists[module + "/" + part] = std::move(entries);
        }
    }
    return database;
}

} // namespace krt_test

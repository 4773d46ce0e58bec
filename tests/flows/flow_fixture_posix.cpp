/*
 * Implements the FlowTest fixture: SetUp creates the source, repository and installation
 * directories under one TempDir and starts a server on the repository. put and remove edit the
 * source tree, publish turns that tree into a release-branch version whose download URLs point at
 * the server, and configure_installation writes the update_url that the updater reads. run and
 * start launch the updater in the installation directory, each run writing standard error to its
 * own numbered file. The remaining helpers read back what the updater left: files, its
 * autoupdate.dat rows, its config and log, and the server's request log.
 */
#include "flows/flow_fixture.hpp"

#include "tools/krt_publish/publish.hpp"

#include <fstream>

namespace fs = std::filesystem;

namespace krt_test {

void FlowTest::SetUp() {
    // The repository's versions and objects directories must exist before the server serves the
    // repository and publish writes into it.
    for (const fs::path& dir : {source, repo / "versions", repo / "objects", install, tmp})
        fs::create_directories(dir);
    server = std::make_unique<ServerProcess>(repo);
}

void FlowTest::put(const std::string& module, const std::string& part, const std::string& name,
                   const std::string& content) {
    const fs::path path = source / module / part / name;
    // Creates every missing directory on the way. For "data/old/gone.txt" that means
    // source/<module>/<part>/data/old.
    fs::create_directories(path.parent_path());
    write_text_file(path, content);
}

void FlowTest::remove(const std::string& module, const std::string& part, const std::string& name) {
    // std::filesystem::remove returns false for a file that does not exist, so removing a missing
    // file is no error.
    fs::remove(source / module / part / name);
}

std::string FlowTest::publish(const std::string& version, const std::string& timestamp,
                              const PublishExtras& extras) {
    qv::Publish::PublishOptions options;
    options.source = source.string();
    options.repo = repo.string();
    options.branch = "release";
    options.version = version;
    options.timestamp = timestamp;
    options.launch = "bin/game";
    // The only download location is the test's own server, so each object fetch shows up in its
    // request log.
    options.download_urls = {server->url("/krt/objects/")};
    options.changelog_url = "https://example.invalid/changes/" + version;
    options.updater = extras.updater;
    options.updater_version = extras.updater_version;
    // Left empty, the bulk size keeps publish's own default.
    options.bulk.max_file_size = extras.bulk_max_file_size;
    return qv::Publish::publish(options).database_id;
}

void FlowTest::configure_installation(const std::string& extra_json) {
    // The JSON is built by concatenation, so a non-empty extra_json must begin with a comma. For
    // example, ", \"x\": 1" gives {"update_url": "...", "x": 1}.
    write_text_file(install / "autoupdate.cfg", "{\"update_url\": \"" +
                                                    server->url("/krt/versions/") + "\"" +
                                                    extra_json + "}");
}

namespace {

ChildOptions run_options(const std::filesystem::path& install,
                         const std::filesystem::path& tmp, const std::filesystem::path& error_file,
                         const std::vector<std::string>& arguments, const std::string& answers) {
    ChildOptions options;
    options.arguments = arguments;
    options.working_directory = install;
    // The updater's temporary files go into the fixture's tmp directory, which the tests inspect.
    options.environment["TMPDIR"] = tmp.string() + "/";
    options.standard_input = answers;
    options.standard_error_file = error_file;
    return options;
}

} // namespace

int FlowTest::run(const std::vector<std::string>& arguments, const std::string& answers,
                  const std::string& program) {
    ++runs;
    // Each run gets a new file such as run1.err or run2.err, so earlier output is not overwritten.
    const auto error_file = root.path() / ("run" + std::to_string(runs) + ".err");
    return run_child(program, run_options(install, tmp, error_file, arguments, answers));
}

std::unique_ptr<ChildProcess> FlowTest::start(const std::vector<std::string>& arguments,
                                              const std::string& program) {
    ++runs;
    const auto error_file = root.path() / ("run" + std::to_string(runs) + ".err");
    // Started without answers on standard input; it counts toward runs just like run().
    return std::make_unique<ChildProcess>(
        program, run_options(install, tmp, error_file, arguments, {}));
}

std::string FlowTest::errors() const {
    // Reads only the file of the latest run or start, chosen by the current value of runs. It
    // returns empty if that process wrote none.
    const fs::path file = root.path() / ("run" + std::to_string(runs) + ".err");
    return fs::exists(file) ? read_text_file(file) : std::string();
}

std::string FlowTest::installed_text(const std::string& name) const {
    return read_text_file(install / name);
}

bool FlowTest::exists(const std::string& name) const { return fs::exists(install / name); }

std::map<std::string, InstalledRow> FlowTest::installed_rows() const {
    qv::SQLite3 db;
    db.open((install / "autoupdate.dat").string());
    // The read calls below must follow this column order. "filetime IS NOT NULL" yields 1 or 0,
    // which is turned into has_time.
    qv::Statement rows(db, "SELECT filename, filesize, filehash, filetime IS NOT NULL, "
                           "module FROM installed");
    std::map<std::string, InstalledRow> result;
    while (rows.step()) {
        std::string name;
        InstalledRow row;
        std::int64_t has_time = 0;
        rows.read(name);
        rows.read(row.size);
        rows.read(row.hash);
        rows.read(has_time);
        rows.read(row.module);
        row.has_time = has_time != 0;
        result[name] = row;
    }
    return result;
}

std::string FlowTest::config_text() const { return read_text_file(install / "autoupdate.cfg"); }

std::string FlowTest::install_log() const {
    const fs::path log = install / "autoupdate_log.txt";
    return fs::exists(log) ? read_text_file(log) : std::string();
}

int FlowTest::requests(const std::string& text) const {
    std::ifstream log(server->log_file());
    int count = 0;
    // Counts matching lines, not matches: a line that holds the text twice counts once.
    for (std::string line; std::getline(log, line);)
        if (line.find(text) != std::string::npos)
            ++count;
    return count;
}

} // namespace krt_test

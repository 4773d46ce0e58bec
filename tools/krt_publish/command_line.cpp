/*
 * Implements the krt_publish command line. run_tool converts the native arguments to UTF-8,
 * handles the help forms, looks the command up in a fixed table and runs it; a UsageError gives
 * exit code 2 with a usage hint, and any other exception gives 1. For publish, one option table
 * serves both the command line and an optional JSON manifest whose keys are the option names with
 * '_' for '-'. parse_publish_options applies the manifest first and the command line second, then
 * checks that the required options are present.
 */
#include "tools/krt_publish/command_line.hpp"

#include "metadata/json.hpp"
#include "platform/file_stream.hpp"
#include "platform/system.hpp"
#include "tools/krt_publish/set_version.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>

namespace qv::Publish {

namespace fs = std::filesystem;
using Updater::JsonError;
using Updater::JsonTree;

namespace {

// Limit, in bytes, passed to read_file when reading a manifest.
constexpr std::size_t manifest_limit = 1 << 20;

const char* const tool_help =
    "Usage: krt_publish <command> [options]\n"
    "\n"
    "Turns a product tree into what the update and download servers hold.\n"
    "\n"
    "Commands:\n"
    "  publish       add a version of the product to a repository\n"
    "  set-version   stamp an updater executable with a file version\n"
    "  help          show this text, or the options of a command\n"
    "\n"
    "Run 'krt_publish help <command>' for the options of a command.\n";

const char* const publish_help =
    "Usage: krt_publish publish [--manifest FILE] --source DIR --repo DIR --branch NAME\n"
    "                           --version V --timestamp T --launch PATH [options]\n"
    "\n"
    "Adds one version of the product to a repository:\n"
    "  <repo>/objects/<xx>/<hash>  every file content once, named by its SHA-256\n"
    "                              (xx: its first two digits); gzip-compressed\n"
    "                              when that makes it smaller, plain otherwise\n"
    "  <repo>/versions/<branch>    the branch catalogue; the new version is\n"
    "                              appended to its \"versions2\" list\n"
    "Objects already in the repository are kept as they are, so publishing the\n"
    "next version adds only the contents that changed. The version's file\n"
    "database (a zip of file lists) is an object too. Serve <repo>/versions/ as\n"
    "the update servers' base URL and <repo>/objects/ as the download URL.\n"
    "\n"
    "The source folder holds one folder per module; each module holds the part\n"
    "folders 'common', 'arch_<arch>' and 'lang_<lang>' (any may be missing).\n"
    "The files below a part are installed under the same relative names.\n"
    "Links, special files and names the updater would refuse are errors.\n"
    "\n"
    "Options:\n"
    "  --source DIR               the product tree\n"
    "  --repo DIR                 the repository (created when missing)\n"
    "  --branch NAME              letters, digits, '.', '_' and '-'\n"
    "  --version V                the version's name; unique on the branch\n"
    "  --timestamp T              must sort after the branch's newest timestamp,\n"
    "                             byte by byte (e.g. 2024-05-01T12:00:00Z)\n"
    "  --launch PATH              program started after an update, relative to\n"
    "                             the installation (e.g. bin/game.exe)\n"
    "  --modules A,B,...          the modules, in this order (default: every\n"
    "                             module folder, sorted)\n"
    "  --exclusive A,B            a group of mutually exclusive modules\n"
    "                             (repeatable)\n"
    "  --download-url URL         an object server's base URL ending in '/'\n"
    "                             (repeatable; required for a new branch, replaces\n"
    "                             the catalogue's list when given)\n"
    "  --changelog-url URL        the version's change log\n"
    "  --bulk-max-file-size N     largest file fetched in bulk requests\n"
    "  --bulk-max-request-files N most objects in one bulk request\n"
    "  --bulk-max-request-bytes N most file bytes in one bulk request\n"
    "  --updater FILE             offer this updater executable to clients ...\n"
    "  --updater-version V        ... as this version (four numbers a.b.c.d)\n"
    "  --manifest FILE            take options from a JSON object whose keys are\n"
    "                             the option names without '--' and with '_' for\n"
    "                             '-'; lists as JSON arrays (\"modules\",\n"
    "                             \"exclusive\" as an array of arrays,\n"
    "                             \"download_url\"); numbers as JSON integers;\n"
    "                             paths relative to the manifest's folder.\n"
    "                             Options on the command line replace its values.\n";

const char* const set_version_help =
    "Usage: krt_publish set-version <file> <a.b.c.d>\n"
    "\n"
    "Rewrites the version that an updater executable carries, in place, so\n"
    "that a build can be published as the given updater version.\n";

// run receives the arguments that follow the command name and returns the exit code.
struct CommandSpec {
    const char* name;
    const char* help;
    int (*run)(const std::vector<std::string>& arguments, std::ostream& out);
};

int run_publish(const std::vector<std::string>& arguments, std::ostream& out);
int run_set_version(const std::vector<std::string>& arguments, std::ostream& out);

// New commands join this table.
const CommandSpec commands[] = {
    {"publish", publish_help, run_publish},
    {"set-version", set_version_help, run_set_version},
};

// Matches the exact command name; returns null for an unknown name.
const CommandSpec* find_command(const std::string& name) {
    for (const CommandSpec& command : commands)
        if (name == command.name)
            return &command;
    return nullptr;
}

// Splits on every comma and keeps empty items. For example "base,hd" gives {"base", "hd"}, "a,,b"
// gives three items with an empty middle one, and an empty text gives one empty item.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// The whole text must be digits that fit in 64 bits. For example, "12x" fails because parsing
// stops before the x, "-1" parses but fails the sign check, and a too-large value fails with the
// range error.
std::int64_t parse_count(const std::string& option, const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        throw UsageError(option + " needs a non-negative whole number, not \"" + text + "\"");
    return value;
}

// --- option table ----------------------------------------------------------

// Paths keep the native form; a manifest's relative paths are resolved
// against the manifest's folder before they arrive here.
using Setter = std::function<void(PublishOptions&, const std::string&)>;

struct OptionSpec {
    const char* name; // without "--"
    // A repeatable option collects its values; given on the command line it
    // replaces the manifest's list as a whole.
    bool repeatable;
    // When true, load_manifest resolves a relative value against the manifest's folder before
    // calling set.
    bool path;
    // Receives one value; repeatable options append, and the others overwrite.
    Setter set;
    // Set only for repeatable options. parse_publish_options calls it to drop the manifest's list
    // before the command-line values are appended.
    std::function<void(PublishOptions&)> clear;
};

// from_utf8 reports invalid UTF-8 with std::range_error, which becomes a usage error quoting the
// text.
NativeString native_path(const std::string& text) {
    try {
        return from_utf8(text);
    } catch (const std::range_error&) {
        throw UsageError("\"" + text + "\" is not a valid UTF-8 path");
    }
}

const std::vector<OptionSpec>& option_table() {
    // The table is built once, on the first call, and shared by the command-line and manifest
    // paths.
    static const std::vector<OptionSpec> table = {
        {"source", false, true, [](PublishOptions& o, const std::string& v) { o.source = native_path(v); }, {}},
        {"repo", false, true, [](PublishOptions& o, const std::string& v) { o.repo = native_path(v); }, {}},
        {"branch", false, false, [](PublishOptions& o, const std::string& v) { o.branch = v; }, {}},
        {"version", false, false, [](PublishOptions& o, const std::string& v) { o.version = v; }, {}},
        {"timestamp", false, false, [](PublishOptions& o, const std::string& v) { o.timestamp = v; }, {}},
        {"launch", false, false, [](PublishOptions& o, const std::string& v) { o.launch = v; }, {}},
        {"modules", false, false, [](PublishOptions& o, const std::string& v) { o.modules = split_list(v); }, {}},
        {"exclusive", true, false,
         [](PublishOptions& o, const std::string& v) { o.exclusive_modules.push_back(split_list(v)); },
         [](PublishOptions& o) { o.exclusive_modules.clear(); }},
        {"download-url", true, false, [](PublishOptions& o, const std::string& v) { o.download_urls.push_back(v); },
         [](PublishOptions& o) { o.download_urls.clear(); }},
        {"changelog-url", false, false, [](PublishOptions& o, const std::string& v) { o.changelog_url = v; }, {}},
        {"bulk-max-file-size", false, false,
         [](PublishOptions& o, const std::string& v) { o.bulk.max_file_size = parse_count("--bulk-max-file-size", v); },
         {}},
        {"bulk-max-request-files", false, false,
         [](PublishOptions& o, const std::string& v) {
             o.bulk.max_request_files = parse_count("--bulk-max-request-files", v);
         },
         {}},
        {"bulk-max-request-bytes", false, false,
         [](PublishOptions& o, const std::string& v) {
             o.bulk.max_request_bytes = parse_count("--bulk-max-request-bytes", v);
         },
         {}},
        {"updater", false, true, [](PublishOptions& o, const std::string& v) { o.updater = native_path(v); }, {}},
        {"updater-version", false, false, [](PublishOptions& o, const std::string& v) { o.updater_version = v; }, {}},
    };
    return table;
}

// Looks up an option by its name without the leading dashes; returns null when there is no match.
const OptionSpec* find_option(const std::string& name) {
    for (const OptionSpec& option : option_table())
        if (name == option.name)
            return &option;
    return nullptr;
}

// --- manifest --------------------------------------------------------------

std::string manifest_key(const char* option) {
    // For example, download-url becomes download_url.
    std::string key = option;
    std::replace(key.begin(), key.end(), '-', '_');
    return key;
}

// The JSON value as the text the command line would give for it.
std::vector<std::string> manifest_values(const OptionSpec& option, yajl_val value, const std::string& key) {
    // A string gives one value, and an integer gives its decimal text. Floats, booleans, null and
    // objects end in the wrong-kind error.
    if (YAJL_IS_STRING(value))
        return {YAJL_GET_STRING(value)};
    if (YAJL_IS_INTEGER(value))
        return {std::to_string(YAJL_GET_INTEGER(value))};
    std::vector<std::string> values;
    // Arrays are accepted only for repeatable options and modules. Each element passes through
    // try_get_string_list and its items are joined with commas. For a repeatable option each
    // element becomes its own value, so "exclusive": [["a","b"],["c"]] gives "a,b" and "c". For
    // modules all elements are joined into one list, which split_list later takes apart.
    if (YAJL_IS_ARRAY(value) && (option.repeatable || key == "modules")) {
        std::vector<std::string> joined;
        for (std::size_t i = 0; i < value->u.array.len; ++i) {
            std::vector<std::string> items;
            if (!Updater::try_get_string_list(value->u.array.values[i], items))
                throw UsageError("Manifest key \"" + key + "\" holds something other than strings");
            std::string text;
            for (const std::string& item : items)
                text += (text.empty() ? "" : ",") + item;
            if (option.repeatable)
                values.push_back(text);
            else
                joined.push_back(text);
        }
        if (!option.repeatable) {
            std::string text;
            for (const std::string& item : joined)
                text += (text.empty() ? "" : ",") + item;
            values.push_back(text);
        }
        return values;
    }
    throw UsageError("Manifest key \"" + key + "\" has a value of the wrong kind");
}

// Reads at most manifest_limit bytes and turns JSON errors into usage errors naming the manifest.
// Each key must match an option, and every value goes through that option's setter, just as a
// command-line value would.
void load_manifest(const std::string& path, PublishOptions& options) {
    JsonTree tree;
    try {
        tree = Updater::parse_json(read_file(native_path(path), manifest_limit));
    } catch (const JsonError& error) {
        throw UsageError("Manifest " + path + ": " + error.what());
    }
    if (!YAJL_IS_OBJECT(tree.get()))
        throw UsageError("Manifest " + path + " is not a JSON object");
    // Path values are joined to this folder. For example, a manifest at cfg/m.json with source
    // "tree" gives cfg/tree. An absolute value stays as it is, because joining an absolute path
    // with / replaces the left side.
    const fs::path folder = fs::path(native_path(path)).parent_path();
    for (std::size_t i = 0; i < tree->u.object.len; ++i) {
        const std::string key = tree->u.object.keys[i];
        const auto option = std::find_if(option_table().begin(), option_table().end(),
                                         [&](const OptionSpec& option) { return manifest_key(option.name) == key; });
        if (option == option_table().end() || key == "manifest")
            throw UsageError("Manifest " + path + " has the unknown key \"" + key + "\"");
        for (std::string value : manifest_values(*option, tree->u.object.values[i], key)) {
            if (option->path)
                value = to_utf8((folder / fs::path(native_path(value))).native());
            option->set(options, value);
        }
    }
}

// --- commands --------------------------------------------------------------

void print_result(std::ostream& out, const PublishOptions& options, const PublishResult& result) {
    // Module names are joined with ", " in the order the publish result gives them.
    std::string modules;
    for (const std::string& module : result.modules)
        modules += (modules.empty() ? "" : ", ") + module;
    out << "Published version " << options.version << " (" << options.timestamp << ") on branch " << options.branch
        << "\n"
        << "  modules:       " << modules << "\n"
        << "  files:         " << result.files << "\n"
        << "  file database: " << result.database_id << " (" << result.database_size << " bytes)\n"
        << "  new objects:   " << result.objects_added << " (" << result.bytes_added << " bytes)\n"
        << "  catalogue:     " << to_utf8(result.catalogue) << "\n";
}

int run_publish(const std::vector<std::string>& arguments, std::ostream& out) {
    // --help anywhere in the arguments prints the help instead of publishing, even where it stands
    // as another option's value.
    if (std::find(arguments.begin(), arguments.end(), "--help") != arguments.end()) {
        out << publish_help;
        return 0;
    }
    // Parsing finishes, and may throw, before publish starts, so a bad option leaves the
    // repository untouched.
    const PublishOptions options = parse_publish_options(arguments);
    print_result(out, options, publish(options));
    return 0;
}

int run_set_version(const std::vector<std::string>& arguments, std::ostream& out) {
    // Takes exactly two arguments: the file and the version text.
    if (arguments.size() != 2)
        throw UsageError("set-version takes a file and a version");
    const PackedVersion version = parse_version(arguments[1]);
    // Prints "block" when the count is exactly 1 and "blocks" for any other count, including 0.
    const std::size_t blocks = set_file_version(from_utf8(arguments[0]), version);
    out << "Set version " << format_version(version) << " in " << arguments[0] << " (" << blocks
        << (blocks == 1 ? " block" : " blocks") << ")\n";
    return 0;
}

int show_help(const std::vector<std::string>& arguments, std::ostream& out) {
    // help with no command name prints the tool overview; help with a command name prints that
    // command's own text.
    if (arguments.empty()) {
        out << tool_help;
        return 0;
    }
    const CommandSpec* command = find_command(arguments.front());
    if (!command)
        throw UsageError("Unknown command \"" + arguments.front() + "\"");
    out << command->help;
    return 0;
}

} // namespace

// Accepts both --name=value and --name value; the second form takes the next argument even if it
// begins with "--". For example, "--repo=x" has its '=' at index 6, so the name is substr(2, 4),
// which is "repo". If --manifest is given more than once, the last one wins.
PublishOptions parse_publish_options(const std::vector<std::string>& arguments) {
    std::vector<std::pair<const OptionSpec*, std::string>> given;
    std::string manifest;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // compare(0, 2, ...) also rejects arguments shorter than two characters, such as "-".
        if (argument.compare(0, 2, "--") != 0)
            throw UsageError("Unexpected argument \"" + argument + "\"");
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(2, equals == std::string::npos ? equals : equals - 2);
        std::string value;
        if (equals != std::string::npos)
            value = argument.substr(equals + 1);
        else if (i + 1 < arguments.size())
            value = arguments[++i];
        else
            throw UsageError("--" + name + " needs a value");
        if (name == "manifest") {
            manifest = value;
            continue;
        }
        const OptionSpec* option = find_option(name);
        if (!option)
            throw UsageError("Unknown option --" + name);
        given.emplace_back(option, value);
    }

    PublishOptions options;
    // The manifest goes first so that command-line values override it.
    if (!manifest.empty())
        load_manifest(manifest, options);
    // A list given on the command line replaces the manifest's.
    for (const auto& [option, value] : given)
        if (option->clear)
            option->clear(options);
    // Every clear runs before any set, so several command-line values of one repeatable option add
    // up instead of each wiping out the one before.
    for (const auto& [option, value] : given)
        option->set(options, value);

    std::vector<std::string> missing;
    const std::pair<const char*, bool> required[] = {
        {"--source", options.source.empty()},   {"--repo", options.repo.empty()},
        {"--branch", options.branch.empty()},   {"--version", options.version.empty()},
        {"--timestamp", options.timestamp.empty()}, {"--launch", options.launch.empty()},
    };
    // The required options are checked only after merging, so the manifest can supply them. All
    // missing ones are reported together, as in "Missing --source, --repo".
    for (const auto& [name, absent] : required)
        if (absent)
            missing.push_back(name);
    if (!missing.empty()) {
        std::string list;
        for (const std::string& name : missing)
            list += (list.empty() ? "" : ", ") + name;
        throw UsageError("Missing " + list);
    }
    return options;
}

int run_tool(const std::vector<NativeString>& native_arguments, std::ostream& out, std::ostream& err) {
    std::vector<std::string> arguments;
    try {
        for (const NativeString& argument : native_arguments)
            arguments.push_back(to_utf8(argument));
    } catch (const std::range_error&) {
        err << "krt_publish: an argument is not valid Unicode\n";
        return 2;
    }
    // With no arguments the help goes to out with exit code 2, because no command was given.
    // --help or -h counts only in the first position.
    if (arguments.empty() || arguments.front() == "--help" || arguments.front() == "-h") {
        out << tool_help;
        return arguments.empty() ? 2 : 0;
    }
    const std::string name = arguments.front();
    arguments.erase(arguments.begin());
    try {
        if (name == "help")
            return show_help(arguments, out);
        const CommandSpec* command = find_command(name);
        if (!command)
            throw UsageError("Unknown command \"" + name + "\"");
        // The command's own return value becomes the exit code; exceptions from it fall to the
        // handlers below.
        return command->run(arguments, out);
    } catch (const UsageError& error) {
        err << "krt_publish: " << error.what() << "\nRun 'krt_publish help' for usage.\n";
        return 2;
    } catch (const std::exception& error) {
        // Any exception other than a UsageError is reported without the usage hint and gives exit
        // code 1.
        err << "krt_publish: error: " << error.what() << "\n";
        return 1;
    }
}

} // namespace qv::Publish

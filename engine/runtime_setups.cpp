#include "engine/engine.hpp"
#include "engine/setup_command.hpp"
#include "platform/file_system.hpp"
#include "platform/os_error.hpp"
#include "ui/controller.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace qv::Updater {

namespace {

struct BuiltInSetup {
    const char* filename;
    const char* parameters;
};

// The runtime installers the product ships, with their silent options and
// the exit codes that mean "done, restart needed" or "nothing to do".
constexpr BuiltInSetup built_in_setups[] = {
    {"distr/vcredist_x64.exe", "/quiet /norestart ?restart=3010 ?ignore=5100 ?on_repair"},
    {"distr/vcredist_x86.exe", "/quiet /norestart ?restart=3010 ?ignore=5100 ?on_repair"},
    {"distr/DirectX/DXSETUP.exe", "/silent ?restart=1 ?ignore=-14"},
};

// A 32-bit integer literal with automatic base (decimal, "0x" hexadecimal or
// "0" octal); characters after the number are ignored. Values above the
// signed range up to 0xFFFFFFFF are taken as the unsigned exit code that
// Windows reports for them (0xC0000005 and the like), so they keep their bit
// pattern; anything larger cannot be an exit code and is unreadable.
std::optional<std::int32_t> parse_exit_code(const std::string& value) {
    const char* begin = value.c_str();
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(begin, &end, 0);
    if (end == begin || errno == ERANGE)
        return std::nullopt;
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > static_cast<long long>(std::numeric_limits<std::uint32_t>::max()))
        return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
}

// An option word without its "?": "name=value". Words without "=" (such as
// "on_repair") and unknown names are dropped.
void parse_option(Controller& controller, SetupCommand& command, std::string_view option) {
    const std::size_t equals = option.find('=');
    if (equals == std::string_view::npos)
        return;
    const std::string name(option.substr(0, equals));
    std::optional<std::int32_t>* code = nullptr;
    if (name == "restart")
        code = &command.restart_code;
    else if (name == "ignore")
        code = &command.ignore_code;
    else
        return;
    const std::string value(option.substr(equals + 1));
    const std::optional<std::int32_t> number = parse_exit_code(value);
    // An unreadable number is logged and the option has no effect.
    if (!number) {
        controller.log_error("failed to parse int for %s from %s", name.c_str(), value.c_str());
        return;
    }
    *code = number;
}

enum class Outcome { failed, succeeded, restart };

// The ignore code wins over the restart code, and both over the success
// code. Codes are compared the way the system reports them.
Outcome judge_exit_code(const SetupCommand& command, int exit_code) {
    if (command.ignore_code && exit_code_matches(exit_code, *command.ignore_code))
        return Outcome::succeeded;
    if (command.restart_code && exit_code_matches(exit_code, *command.restart_code))
        return Outcome::restart;
    if (exit_code_matches(exit_code, command.success_code))
        return Outcome::succeeded;
    return Outcome::failed;
}

struct PendingSetup {
    std::string filename;
    std::string parameters;
    std::string hash;
};

// Runs one installer; true when the run is to be recorded (it gave an exit
// code, whatever the code).
bool run_setup(Engine& engine, const PendingSetup& setup) {
    Controller& controller = engine.controller;
    const NativeString path = join_path(engine.install_dir, from_utf8(setup.filename));
    if (!path_exists(path))
        return false;
    // The installer runs elevated. Verification may have trusted it by size
    // and time alone, and a repair run does not even require it to be
    // installed, so its content is checked right before it is started.
    if (!engine.check_hash(path, setup.hash)) {
        controller.log_error("Setup %s does not match its recorded hash, not running it",
                             setup.filename.c_str());
        return false;
    }
    controller.log_debug("Running setup \"%s\" %s", setup.filename.c_str(),
                         setup.parameters.c_str());
    SetupCommand command;
    command.arguments.push_back(path);
    engine.parse_setup_parameters(command, setup.parameters);

    int exit_code = 0;
    try {
        exit_code = run_elevated(command.arguments);
    } catch (const OSError& error) {
        // Not recorded, so the next update asks again.
        controller.log_error("Fail to run setup %s: %s", setup.filename.c_str(), error.what());
        return false;
    }
    const Outcome outcome = judge_exit_code(command, exit_code);
    if (outcome == Outcome::restart)
        engine.restart_required = true;
    if (outcome == Outcome::failed)
        controller.log_error("%s failed with code %d", setup.filename.c_str(), exit_code);
    else
        controller.log_info("%s succeeded with code %d", setup.filename.c_str(), exit_code);
    return true;
}

} // namespace

void Engine::run_setups(bool repair) {
    restart_required = false;
    controller.start_stage("Installing runtimes...", false, 0, false);
    db.exec("CREATE TABLE IF NOT EXISTS setup("
            "filename TEXT PRIMARY KEY, parameters TEXT, filehash CHAR(96))");
    seed_setups();
    db.exec("DROP TABLE IF EXISTS to_setup");
    db.exec("CREATE TEMP TABLE IF NOT EXISTS to_setup("
            "filename TEXT PRIMARY KEY, parameters TEXT, filehash CHAR(96))");
    // Installed installers that never ran or changed since their last run.
    db.exec("INSERT INTO to_setup "
            "SELECT setup.filename, setup.parameters, installed.filehash FROM setup "
            "INNER JOIN installed ON setup.filename = installed.filename              "
            "WHERE setup.filehash IS NULL OR setup.filehash != installed.filehash");
    // Repair also reruns those that ran before and are marked for it.
    if (repair)
        db.exec("INSERT OR IGNORE INTO to_setup SELECT * FROM setup "
                "WHERE setup.filehash IS NOT NULL AND setup.parameters LIKE '% ?on_repair'");
    run_pending_setups();
    db.exec("DROP TABLE IF EXISTS to_setup");
}

void Engine::seed_setups() {
    Transaction transaction(db, true);
    {
        Statement insert(db, "INSERT OR IGNORE INTO setup(filename, parameters) VALUES(?, ?)");
        Statement update(
            db, "UPDATE OR IGNORE setup SET parameters = ? WHERE filename = ? AND parameters != ?");
        for (const BuiltInSetup& setup : built_in_setups) {
            update.bind(setup.parameters);
            update.bind(setup.filename);
            update.bind(setup.parameters);
            update.step();
            update.reset();
            insert.bind(setup.filename);
            insert.bind(setup.parameters);
            insert.step();
            insert.reset();
        }
    }
    transaction.commit();
}

void Engine::run_pending_setups() {
    // Each recorded run stays recorded even when a later statement fails.
    Transaction transaction(db, true);
    {
        Statement pending(db, "SELECT * FROM to_setup ORDER BY filename");
        Statement record(
            db, "INSERT OR REPLACE INTO setup(filename, parameters, filehash) VALUES(?, ?, ?)");
        PendingSetup setup;
        while (pending.step()) {
            pending.read(setup.filename);
            pending.read(setup.parameters);
            pending.read(setup.hash);
            if (!run_setup(*this, setup))
                continue;
            record.bind(setup.filename);
            record.bind(setup.parameters);
            record.bind(setup.hash);
            record.step();
            record.reset();
        }
        if (restart_required)
            controller.log_info("OS restart is required.");
    }
    transaction.commit();
}

void Engine::parse_setup_parameters(SetupCommand& command, const std::string& text) {
    // Words are separated by spaces only; runs of spaces give no empty words.
    std::size_t position = 0;
    while (position < text.size()) {
        if (text[position] == ' ') {
            ++position;
            continue;
        }
        std::size_t end = text.find(' ', position);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view word(text.data() + position, end - position);
        if (word.size() >= 2 && word.front() == '?')
            parse_option(controller, command, word.substr(1));
        else
            command.arguments.push_back(from_utf8(word));
        position = end;
    }
}

} // namespace qv::Updater

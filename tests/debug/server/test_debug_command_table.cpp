// The command table: every name once, the four aliases on their commands' handlers, and lookup by
// exact name.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "debug/debug_command.h"
#include "tests/debug/server/debug_harness.h"

namespace {

void table_probe(int32_t, const char*) {}

}  // namespace

TEST(DebugCommandTable, HoldsEveryCommandOnceWithTheAliasesSharingHandlers)
{
    std::map<std::string, DebugCommandHandler> rows;
    size_t count = 0;
    for (const DebugCommand* row = debug_command_table(); row->name != nullptr; ++row, ++count) {
        EXPECT_TRUE(rows.emplace(row->name, row->handler).second) << "twice: " << row->name;
    }
    EXPECT_EQ(count, 298u);

    const std::pair<const char*, const char*> aliases[] = {
        {"dump_ram", "read_ram"}, {"wtrace_arm", "wtrace_add"}, {"wtrace_disarm", "wtrace_del"},
        {"wtrace_reset", "wtrace_clear"}};
    std::set<std::string> alias_names;
    for (const auto& [alias, command] : aliases) {
        ASSERT_EQ(rows.count(alias), 1u) << alias;
        ASSERT_EQ(rows.count(command), 1u) << command;
        EXPECT_EQ(rows[alias], rows[command]) << alias << " and " << command << " share one handler";
        alias_names.insert(alias);
    }
    // Every other row that is served has a handler of its own.
    std::map<DebugCommandHandler, std::string> owners;
    for (const auto& [name, handler] : rows) {
        if (handler == nullptr || alias_names.count(name) != 0) {
            continue;
        }
        const auto [it, fresh] = owners.emplace(handler, name);
        EXPECT_TRUE(fresh) << name << " and " << it->second << " share a handler";
    }
    EXPECT_EQ(rows["quit"], &dbg_cmd_quit);
    EXPECT_EQ(rows["synth_recurse"], &dbg_cmd_synth_recurse);
}

TEST(DebugCommandTable, LookupIsExactAndCaseSensitive)
{
    const DebugCommand extra[] = {{"probe_extra", table_probe}, {"quit", table_probe}, {nullptr, nullptr}};
    debug_server_test_commands(extra);
    ASSERT_NE(debug_command_find("quit"), nullptr);
    EXPECT_EQ(debug_command_find("quit")->handler, &dbg_cmd_quit) << "the table's row comes first";
    EXPECT_EQ(debug_command_find("probe_extra")->handler, &table_probe);
    for (const char* name : {"QUIT", "quit ", "qui", "", "probe_extraX"}) {
        EXPECT_EQ(debug_command_find(name), nullptr) << "'" << name << "'";
    }
    // A row this build does not serve yet answers as unknown.
    for (const DebugCommand* row = debug_command_table(); row->name != nullptr; ++row) {
        if (row->handler == nullptr) {
            EXPECT_EQ(debug_command_find(row->name), nullptr) << row->name;
        }
    }
    debug_server_test_commands(nullptr);
    EXPECT_EQ(debug_command_find("probe_extra"), nullptr);
}

// Every command the table serves answers a request that gives no arguments with one JSON object:
// {"ok":true,...} or {"ok":false,"error":"..."} naming what is missing. quit ends the process and
// has its own test; synth_recurse answers nothing by design. Files a command writes land in the
// fixture's scratch folder.
using TableWalkTest = debug_test::ServerTest;

TEST_F(TableWalkTest, EveryServedCommandAnswersAMinimalRequestWithJson)
{
    // A command that hangs gets the busy reply instead of stalling the walk.
    debug_server_test_set_reply_timeout_ms(10000);
    int walked = 0;
    for (const DebugCommand* row = debug_command_table(); row->name != nullptr; ++row) {
        const std::string name = row->name;
        if (row->handler == nullptr || name == "quit") {
            continue;
        }
        const std::string request = "{\"cmd\":\"" + name + "\",\"id\":77}\n";
        const std::string reply = debug_test::debug_exchange(port_, request);
        ++walked;
        if (name == "synth_recurse") {
            EXPECT_EQ(reply, "");
            continue;
        }
        debug_test::Json r;
        ASSERT_TRUE(debug_test::parses(reply, &r)) << name;
        ASSERT_EQ(r.type, debug_test::Json::Object) << name;
        ASSERT_EQ(r["ok"].type, debug_test::Json::Bool) << name << ": " << reply.substr(0, 200);
        // The I/O thread answers anything naming "ping" itself, with id 0.
        EXPECT_EQ(r["id"].number, name == "ping" ? 0 : 77) << name;
        if (!r["ok"].boolean) {
            // A few commands name the failure under "err".
            const debug_test::Json& error = r["error"].type != debug_test::Json::Null ? r["error"] : r["err"];
            EXPECT_EQ(error.type, debug_test::Json::String) << name << ": " << reply.substr(0, 200);
            EXPECT_FALSE(error.text.empty()) << name;
            EXPECT_NE(error.text, "emu busy or frozen") << name;
        }
    }
    EXPECT_GT(walked, 0);
    // The server still serves after the walk.
    EXPECT_TRUE(ask("bios_info")["ok"].type == debug_test::Json::Bool);
}

// Holds once every family of commands is built: no row left without a handler, and one handler
// per command apart from the four aliases.
TEST(DebugCommandTable, EveryRowIsServedAndTheHandlersAreDistinct)
{
    std::set<DebugCommandHandler> handlers;
    for (const DebugCommand* row = debug_command_table(); row->name != nullptr; ++row) {
        EXPECT_NE(row->handler, nullptr) << row->name;
        if (row->handler != nullptr) {
            handlers.insert(row->handler);
        }
    }
    EXPECT_EQ(handlers.size(), 294u);
}

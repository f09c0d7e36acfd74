// The command table: every name once, the four aliases on their commands' handlers, and lookup by
// exact name.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "debug/debug_command.h"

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

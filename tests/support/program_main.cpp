// The main of every test program. CTest runs each test in a process of its own; a program started
// by hand runs them all in one. So that both runs agree, each test starts with the environment the
// program was started with and with every switch unread: a variable one test set and the switch
// it decided never reach the next test. (Module state is the fixtures' to reset.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "runtime/core/psx_env.h"

extern char** environ;

namespace {

std::map<std::string, std::string> environment_now()
{
    std::map<std::string, std::string> vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) {
            vars.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
        }
    }
    return vars;
}

class FreshEnvironment : public ::testing::EmptyTestEventListener {
public:
    FreshEnvironment() : start_(environment_now()) {}

private:
    void OnTestStart(const ::testing::TestInfo&) override
    {
        for (const auto& [name, value] : environment_now()) {
            if (start_.find(name) == start_.end()) {
                ::unsetenv(name.c_str());
            }
        }
        for (const auto& [name, value] : start_) {
            const char* now = std::getenv(name.c_str());
            if (now == nullptr || value != now) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
        psx_env_forget_for_test();
    }

    const std::map<std::string, std::string> start_;
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshEnvironment);
    return RUN_ALL_TESTS();
}

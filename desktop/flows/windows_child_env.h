#pragma once
// Values for a PowerShell child process, passed in its environment rather than in command text.
// Windows only. The variables belong to this process while the object lives, so the holder keeps
// one lock for that time: two threads never hand each other's values to their children.
#ifdef _WIN32
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace marvolane {

class ChildEnvironment {
public:
    ChildEnvironment(std::initializer_list<std::pair<const char*, std::string>> values) : lock_(mutex()) {
        for (const auto& [name, value] : values) {
            _putenv_s(name, value.c_str());
            names_.push_back(name);
        }
    }
    ~ChildEnvironment() {
        for (const char* name : names_) _putenv_s(name, "");
    }
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

private:
    static std::recursive_mutex& mutex() {
        static std::recursive_mutex m;
        return m;
    }
    std::unique_lock<std::recursive_mutex> lock_;
    std::vector<const char*> names_;
};

}  // namespace marvolane
#endif

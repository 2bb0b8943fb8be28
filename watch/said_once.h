#pragma once
// The rule for messages about a state that lasts: a failure met again at
// every retry is said the first time, and again only once what it says
// changes or the state it belonged to ended (Forget).
#include <map>
#include <string>

namespace tillwire::watch {

class SaidOnce {
public:
    // True when text is to be said under key: nothing was said under it yet,
    // or something else was.
    bool Let(const std::string& key, const std::string& text) {
        auto said = said_.find(key);
        if (said != said_.end() && said->second == text) return false;
        said_[key] = text;
        return true;
    }
    void Forget(const std::string& key) { said_.erase(key); }
    // Every key that starts with prefix: a whole kind of message.
    void ForgetAll(const std::string& prefix) {
        for (auto it = said_.lower_bound(prefix); it != said_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
            it = said_.erase(it);
        }
    }

private:
    std::map<std::string, std::string> said_;  // key -> the text said last
};

}  // namespace tillwire::watch

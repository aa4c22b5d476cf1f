#pragma once
// An error whose sentence is also a text of the window's table: the window shows the text of
// `key` in the owner's language; everything else shows the English sentence.
#include <string>

#include "store/errors.h"

namespace marvolane {

class KeyedError : public Error {
public:
    KeyedError(std::string key, const std::string& english) : Error(english), key_(std::move(key)) {}
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

}  // namespace marvolane

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace netvane::host
{

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<std::string, EncodableValue>;

using EncodableVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, EncodableList, EncodableMap>;

// A value that crosses the plug-in boundary: null, bool, int32, int64, double, UTF-8 text, list or
// text-keyed map.
class EncodableValue : public EncodableVariant
{
public:
    using EncodableVariant::EncodableVariant;
    EncodableValue() = default;
    EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}

    friend bool operator==(const EncodableValue& a, const EncodableValue& b)
    {
        return static_cast<const EncodableVariant&>(a) == static_cast<const EncodableVariant&>(b);
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(*this); }

    template <class T>
    const T* getIf() const
    {
        return std::get_if<T>(static_cast<const EncodableVariant*>(this));
    }
};

// A decoded method call: the method name and its arguments (null when absent).
struct MethodCall
{
    std::string method;
    EncodableValue arguments;
};

// What a call completed with. `error` also covers what went wrong on the way: no handler for the
// channel, or a reply that could not be decoded.
struct MethodReply
{
    enum class Kind
    {
        success,
        error,
        notImplemented,
    };

    Kind kind = Kind::notImplemented;
    EncodableValue value;
    std::string errorCode;
    std::string errorMessage;
    EncodableValue errorDetails;

    static MethodReply success(EncodableValue value) { return {Kind::success, std::move(value), {}, {}, {}}; }
    static MethodReply failure(std::string code, std::string message, EncodableValue details = {})
    {
        return {Kind::error, {}, std::move(code), std::move(message), std::move(details)};
    }
    static MethodReply notImplemented() { return {}; }

    bool succeeded() const { return kind == Kind::success; }

    // One line that says why a call did not succeed.
    std::string describe() const
    {
        switch (kind) {
        case Kind::success:
            return "success";
        case Kind::notImplemented:
            return "not implemented";
        case Kind::error:
            break;
        }
        return errorMessage.empty() ? errorCode : errorCode + ": " + errorMessage;
    }
};

} // namespace netvane::host

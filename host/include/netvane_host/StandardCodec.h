/*
 * Turns values, method calls and reply envelopes into bytes and back, through static functions
 * that keep no state between calls. The encoders append to one growing buffer through writeValue,
 * which recurses into lists and maps. The decoders put a Reader over the caller's bytes and let
 * readValue recurse in the same way, while the Reader carries the position and the error text.
 * Once the content is read, the decoders check that the position has reached the end of the
 * buffer. writeValue and readValue must agree on each tag and its payload, so a change to one
 * needs the same change in the other.
 */
#pragma once

#include "EncodableValue.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netvane::host
{

// The one binary codec of the plug-in interface, shared by the program and every plug-in.
//
// A value is a tag byte and its payload, little-endian:
//   0 null, 1 true, 2 false, 3 int32 (4 bytes), 4 int64 (8 bytes), 5 double (8 bytes),
//   6 text (u32 byte count, UTF-8 bytes), 7 list (u32 count, values),
//   8 map (u32 count, then per entry: u32 key byte count, key bytes, value).
// A method call is the method name as a text value followed by the arguments value.
// A reply envelope is one byte and its payload: 0 success + value; 1 error + text code + text message
// + details value; 2 not implemented.
//
// Decoding never trusts a length: counts past the end, unknown tags, nesting deeper than
// maxDepth and trailing bytes are all reported as errors.
class StandardCodec
{
public:
    using Bytes = std::vector<uint8_t>;
    // The outermost value is at depth 0 and each list or map around a value adds one, so a value
    // at depth 64 is still read and one at depth 65 is refused. This bounds the recursion of
    // readValue, which a long run of nested list tags could otherwise drive until the stack runs
    // out.
    static constexpr int maxDepth = 64;

    // Holds either a value or the reason there is none: the decoders fill error only when value is
    // empty, so check ok() before dereferencing value.
    template <class T>
    struct Decoded
    {
        std::optional<T> value;
        std::string error;
        bool ok() const { return value.has_value(); }
    };

    static Bytes encodeValue(const EncodableValue& value)
    {
        Bytes out;
        writeValue(out, value);
        return out;
    }

    static Decoded<EncodableValue> decodeValue(const uint8_t* data, size_t size)
    {
        Reader reader(data, size);
        EncodableValue value;
        if (!reader.readValue(value, 0))
            return {std::nullopt, reader.error};
        if (!reader.atEnd())
            return {std::nullopt, "trailing bytes after value"};
        return {std::move(value), {}};
    }

    // The name goes through writeValue and so carries a text tag. Method "ab" with null arguments
    // gives 8 bytes: 06, 02 00 00 00, 61 62, then 00 for the null.
    static Bytes encodeMethodCall(const MethodCall& call)
    {
        Bytes out;
        writeValue(out, EncodableValue(call.method));
        writeValue(out, call.arguments);
        return out;
    }

    static Decoded<MethodCall> decodeMethodCall(const uint8_t* data, size_t size)
    {
        Reader reader(data, size);
        // Read as a general value because the name carries a tag on the wire; whether it is text
        // is checked only after the whole message has been read.
        EncodableValue method;
        MethodCall call;
        // The || keeps the wire order, name before arguments, and stops at the first failure, so
        // reader.error describes that failure.
        if (!reader.readValue(method, 0) || !reader.readValue(call.arguments, 0))
            return {std::nullopt, reader.error};
        if (!reader.atEnd())
            return {std::nullopt, "trailing bytes after method call"};
        const auto* name = method.getIf<std::string>();
        if (!name)
            return {std::nullopt, "method name is not text"};
        call.method = *name;
        return {std::move(call), {}};
    }

    static Bytes encodeReply(const MethodReply& reply)
    {
        Bytes out;
        // The leading byte is a reply kind, numbered separately from the value tags: 1 means error
        // here but true inside a value.
        switch (reply.kind) {
        case MethodReply::Kind::success:
            out.push_back(0);
            writeValue(out, reply.value);
            break;
        case MethodReply::Kind::error:
            out.push_back(1);
            writeValue(out, EncodableValue(reply.errorCode));
            writeValue(out, EncodableValue(reply.errorMessage));
            writeValue(out, reply.errorDetails);
            break;
        case MethodReply::Kind::notImplemented:
            out.push_back(2);
            break;
        }
        return out;
    }

    // A reply that cannot be decoded becomes an error reply with the code "malformed-reply".
    static MethodReply decodeReply(const uint8_t* data, size_t size)
    {
        Reader reader(data, size);
        uint8_t kind = 0;
        // An empty buffer ends here, as a malformed reply with the text "truncated at byte 0".
        if (!reader.readByte(kind))
            return malformed(reader.error);
        // Filled piece by piece, but the failure paths below return a fresh reply from
        // malformed(), so a half-read one never reaches the caller.
        MethodReply reply;
        switch (kind) {
        case 0:
            reply.kind = MethodReply::Kind::success;
            if (!reader.readValue(reply.value, 0))
                return malformed(reader.error);
            break;
        case 1: {
            reply.kind = MethodReply::Kind::error;
            EncodableValue code;
            EncodableValue message;
            if (!reader.readValue(code, 0) || !reader.readValue(message, 0) ||
                !reader.readValue(reply.errorDetails, 0))
                return malformed(reader.error);
            // Code and message must be text because they are stored as strings; the details may be
            // a value of any type.
            const auto* codeText = code.getIf<std::string>();
            const auto* messageText = message.getIf<std::string>();
            if (!codeText || !messageText)
                return malformed("error code or message is not text");
            reply.errorCode = *codeText;
            reply.errorMessage = *messageText;
            break;
        }
        case 2:
            reply.kind = MethodReply::Kind::notImplemented;
            break;
        default:
            return malformed("unknown reply kind " + std::to_string(kind));
        }
        if (!reader.atEnd())
            return malformed("trailing bytes after reply");
        return reply;
    }

private:
    // These numbers are the wire format. Each plug-in is a separate module with its own compiled
    // copy of this codec, so renumbering a tag would make modules built before and after the
    // change misread each other.
    enum Tag : uint8_t
    {
        tagNull = 0,
        tagTrue = 1,
        tagFalse = 2,
        tagInt32 = 3,
        tagInt64 = 4,
        tagDouble = 5,
        tagString = 6,
        tagList = 7,
        tagMap = 8,
    };

    static MethodReply malformed(const std::string& why) { return MethodReply::failure("malformed-reply", why); }

    template <class T>
    static void writeRaw(Bytes& out, T value)
    {
        // Takes the bytes as they lie in memory, so an int32 of 258 is written as 02 01 00 00. T
        // must be trivially copyable.
        uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        // The wire order is little-endian; every platform we build for is little-endian too.
        out.insert(out.end(), bytes, bytes + sizeof(T));
    }

    static void writeText(Bytes& out, const std::string& text)
    {
        // The count is in bytes, not characters: a two-byte UTF-8 letter counts as 2. No
        // terminator is written, so zero bytes inside the text survive.
        writeRaw(out, static_cast<uint32_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }

    static void writeValue(Bytes& out, const EncodableValue& value)
    {
        std::visit(
            [&out](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // The alternatives are told apart by exact type, and the chain has no final else:
                // a type without a branch would write nothing and shift everything after it. A new
                // alternative needs a branch here and a case in readValue.
                if constexpr (std::is_same_v<V, std::monostate>) {
                    out.push_back(tagNull);
                } else if constexpr (std::is_same_v<V, bool>) {
                    out.push_back(v ? tagTrue : tagFalse);
                } else if constexpr (std::is_same_v<V, int32_t>) {
                    out.push_back(tagInt32);
                    writeRaw(out, v);
                } else if constexpr (std::is_same_v<V, int64_t>) {
                    out.push_back(tagInt64);
                    writeRaw(out, v);
                } else if constexpr (std::is_same_v<V, double>) {
                    out.push_back(tagDouble);
                    writeRaw(out, v);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    out.push_back(tagString);
                    writeText(out, v);
                } else if constexpr (std::is_same_v<V, EncodableList>) {
                    out.push_back(tagList);
                    writeRaw(out, static_cast<uint32_t>(v.size()));
                    for (const auto& item : v)
                        writeValue(out, item);
                } else if constexpr (std::is_same_v<V, EncodableMap>) {
                    out.push_back(tagMap);
                    writeRaw(out, static_cast<uint32_t>(v.size()));
                    for (const auto& [key, item] : v) {
                        // A key is always text, so it is written without a tag; readValue matches
                        // this by calling readText for it directly.
                        writeText(out, key);
                        writeValue(out, item);
                    }
                }
            },
            static_cast<const EncodableVariant&>(value));
    }

    // A cursor over bytes it does not own, so the buffer must outlive it. Each read checks
    // remaining() before moving pos; pos therefore never passes size, and size - pos cannot wrap
    // round.
    struct Reader
    {
        Reader(const uint8_t* data, size_t size) : data(data), size(size) {}

        const uint8_t* data;
        size_t size;
        size_t pos = 0;
        std::string error;

        bool atEnd() const { return pos == size; }
        size_t remaining() const { return size - pos; }

        // Returns false so that a check can record its reason and leave in one statement. Callers
        // pass that false upwards without calling fail again, which keeps the text of the
        // innermost failure.
        bool fail(std::string why)
        {
            error = std::move(why);
            return false;
        }

        bool readByte(uint8_t& out)
        {
            if (remaining() < 1)
                return fail("truncated at byte " + std::to_string(pos));
            out = data[pos++];
            return true;
        }

        template <class T>
        bool readRaw(T& out)
        {
            // The position reported is where the item starts, not where the data ends: an int32
            // tag followed by only two bytes gives "truncated at byte 1".
            if (remaining() < sizeof(T))
                return fail("truncated at byte " + std::to_string(pos));
            // memcpy rather than a pointer cast, because a payload that follows a one-byte tag is
            // often not aligned for T.
            std::memcpy(&out, data + pos, sizeof(T));
            pos += sizeof(T);
            return true;
        }

        bool readText(std::string& out)
        {
            uint32_t length = 0;
            if (!readRaw(length))
                return false;
            // Compared with what is left instead of adding length to pos, a sum that could
            // overflow where size_t is 32 bits.
            if (length > remaining())
                return fail("text length " + std::to_string(length) + " past the end");
            out.assign(reinterpret_cast<const char*>(data + pos), length);
            pos += length;
            return true;
        }

        // Every element takes at least `minBytes`, so a count larger than that allows is a lie.
        bool readCount(uint32_t& count, size_t minBytes)
        {
            if (!readRaw(count))
                return false;
            // Dividing avoids the overflow that count * minBytes could have. With 12 bytes left
            // and a minimum of 5, at most 2 entries fit, so a count of 3 is refused.
            if (count > remaining() / minBytes)
                return fail("element count " + std::to_string(count) + " past the end");
            return true;
        }

        // Reads one tag and its payload, calling itself for the contents of lists and maps.
        // Containers are built in locals and moved into out at the end, so out is left unchanged
        // when reading fails.
        bool readValue(EncodableValue& out, int depth)
        {
            if (depth > maxDepth)
                return fail("nesting deeper than " + std::to_string(maxDepth));
            uint8_t tag = 0;
            if (!readByte(tag))
                return false;
            switch (tag) {
            case tagNull:
                out = EncodableValue();
                return true;
            case tagTrue:
                out = true;
                return true;
            case tagFalse:
                out = false;
                return true;
            case tagInt32:
                return readInto<int32_t>(out);
            case tagInt64:
                return readInto<int64_t>(out);
            case tagDouble:
                return readInto<double>(out);
            case tagString: {
                std::string text;
                if (!readText(text))
                    return false;
                out = std::move(text);
                return true;
            }
            case tagList: {
                uint32_t count = 0;
                if (!readCount(count, 1))
                    return false;
                // Allocates all elements at once, which is why readCount must come first: it
                // limits the count to the number of bytes left.
                EncodableList list(count);
                for (auto& item : list)
                    if (!readValue(item, depth + 1))
                        return false;
                out = std::move(list);
                return true;
            }
            case tagMap: {
                uint32_t count = 0;
                // The smallest entry is 5 bytes: a 4-byte length for an empty key and a bare tag
                // such as null.
                if (!readCount(count, sizeof(uint32_t) + 1))
                    return false;
                EncodableMap map;
                for (uint32_t i = 0; i < count; ++i) {
                    std::string key;
                    EncodableValue item;
                    if (!readText(key) || !readValue(item, depth + 1))
                        return false;
                    // A repeated key is not an error: the later entry replaces the earlier, so the
                    // map can end up smaller than count.
                    map.insert_or_assign(std::move(key), std::move(item));
                }
                out = std::move(map);
                return true;
            }
            default:
                // readByte has already stepped past the tag, hence pos - 1: a message that starts
                // with 9 reports byte 0.
                return fail("unknown type tag " + std::to_string(tag) + " at byte " + std::to_string(pos - 1));
            }
        }

        template <class T>
        bool readInto(EncodableValue& out)
        {
            T value{};
            if (!readRaw(value))
                return false;
            out = value;
            return true;
        }
    };
};

} // namespace netvane::host

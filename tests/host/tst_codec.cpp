/*
 * Round-trips values, method calls and replies through StandardCodec, then feeds it damaged bytes
 * that it must refuse. Each "_data" slot fills a table whose rows QTest hands one by one to the
 * slot of the same name. The damaged input is written byte by byte, so these tables also pin the
 * wire layout: a tag byte first, and lengths and counts as four bytes, lowest byte first.
 */
#include "netvane_host/StandardCodec.h"

#include <QTest>

using namespace netvane::host;

Q_DECLARE_METATYPE(std::vector<uint8_t>)

namespace
{
using Bytes = std::vector<uint8_t>;

// Takes ints so that a row can mix tags, values such as 0xff and characters without casts; each is
// cut to one byte.
Bytes bytes(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Declared ahead because the table below calls it for its deepest row.
EncodableValue nested(int depth);

const std::vector<std::pair<const char*, EncodableValue>>& roundTripValues()
{
    // Built once and then shared, so an index stored by roundTrip_data() still names the same
    // value in roundTrip().
    static const std::vector<std::pair<const char*, EncodableValue>> values{
        {"null", EncodableValue()},
        {"true", true},
        {"false", false},
        {"int32 min", INT32_MIN},
        {"int64 max", INT64_MAX},
        {"double", -1.5e300},
        {"empty text", std::string()},
        {"utf-8 text", "代理 ok"},
        {"text with NUL", std::string("a\0b", 3)},
        {"list", EncodableList{1, "two", EncodableList{}, EncodableValue()}},
        {"map", EncodableMap{{"configPath", "/tmp/config.conf"}, {"n", int64_t{7}}, {"m", EncodableMap{{"", false}}}}},
        {"deepest allowed", nested(StandardCodec::maxDepth - 1)},
    };
    return values;
}

EncodableValue nested(int depth)
{
    // The innermost empty list counts as a level too: depth 0 gives one list, depth 2 gives three.
    // So maxDepth - 1 yields exactly maxDepth lists, the deepest value that must still decode.
    EncodableValue value = EncodableList{};
    for (int i = 0; i < depth; ++i)
        value = EncodableList{value};
    return value;
}
} // namespace

class TestCodec : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        // The rows carry an index instead of the value, so EncodableValue needs no metatype
        // declaration.
        QTest::addColumn<int>("index");
        for (size_t i = 0; i < roundTripValues().size(); ++i)
            QTest::newRow(roundTripValues()[i].first) << static_cast<int>(i);
    }

    void roundTrip()
    {
        QFETCH(int, index);
        const EncodableValue& value = roundTripValues()[static_cast<size_t>(index)].second;
        const Bytes encoded = StandardCodec::encodeValue(value);
        const auto decoded = StandardCodec::decodeValue(encoded.data(), encoded.size());
        QVERIFY2(decoded.ok(), decoded.error.c_str());
        QVERIFY(*decoded.value == value);
    }

    void int32AndInt64StayApart()
    {
        const Bytes small = StandardCodec::encodeValue(EncodableValue(int32_t{1}));
        const Bytes large = StandardCodec::encodeValue(EncodableValue(int64_t{1}));
        // One tag byte plus four for the number, against one plus eight below: the same 1 keeps
        // the width it was given, whatever its size.
        QCOMPARE(small.size(), size_t{5});
        QCOMPARE(large.size(), size_t{9});
        const auto decoded = StandardCodec::decodeValue(large.data(), large.size());
        QVERIFY(decoded.value->getIf<int64_t>());
    }

    void malformedValue_data()
    {
        QTest::addColumn<Bytes>("input");
        QTest::newRow("empty") << Bytes{};
        QTest::newRow("unknown tag") << bytes({9});
        // The tag promises four bytes and two follow; the double in the next row gets seven of its
        // eight.
        QTest::newRow("truncated int32") << bytes({3, 1, 0});
        QTest::newRow("truncated double") << bytes({5, 0, 0, 0, 0, 0, 0, 0});
        QTest::newRow("text length past the end") << bytes({6, 10, 0, 0, 0, 'a'});
        // The length reads as 4294967295, so a bounds check that adds it to a 32-bit position
        // would wrap around and pass.
        QTest::newRow("text length near 4 GiB") << bytes({6, 0xff, 0xff, 0xff, 0xff});
        // A count of 2147483647 with a single byte left: the decoder has to fail without first
        // making room for that many items.
        QTest::newRow("list count past the end") << bytes({7, 0xff, 0xff, 0xff, 0x7f, 0});
        QTest::newRow("list item missing") << bytes({7, 2, 0, 0, 0, 0});
        // The first entry is complete, an empty key with a one-byte value; the second of the two
        // announced is absent.
        QTest::newRow("map count past the end") << bytes({8, 2, 0, 0, 0, 0, 0, 0, 0, 0});
        // Map keys have no tag of their own: the length, here 9, comes straight after the count,
        // and only two bytes remain.
        QTest::newRow("map key past the end") << bytes({8, 1, 0, 0, 0, 9, 0, 0, 0, 'k', 0});
        QTest::newRow("map value missing") << bytes({8, 1, 0, 0, 0, 1, 0, 0, 0, 'k'});
        // The first byte is a whole value by itself, so decoding must also check that the input is
        // used up.
        QTest::newRow("trailing bytes") << bytes({0, 0});
        const Bytes tooDeep = StandardCodec::encodeValue(nested(StandardCodec::maxDepth + 1));
        QTest::newRow("nesting too deep") << tooDeep;
    }

    void malformedValue()
    {
        QFETCH(Bytes, input);
        // For the empty row the size is 0 and data() may be null, so the size has to be checked
        // before the tag is read.
        const auto decoded = StandardCodec::decodeValue(input.data(), input.size());
        QVERIFY(!decoded.ok());
        QVERIFY(!decoded.error.empty());
    }

    void methodCall()
    {
        const MethodCall call{"startProxy", EncodableMap{{"configPath", "x"}}};
        const Bytes encoded = StandardCodec::encodeMethodCall(call);
        const auto decoded = StandardCodec::decodeMethodCall(encoded.data(), encoded.size());
        QVERIFY(decoded.ok());
        QCOMPARE(decoded.value->method, std::string("startProxy"));
        QVERIFY(decoded.value->arguments == call.arguments);

        // Two well-formed values, an int32 and a one-byte value, but a call has to start with a
        // text.
        const Bytes nameNotText = bytes({3, 1, 0, 0, 0, 0});
        QVERIFY(!StandardCodec::decodeMethodCall(nameNotText.data(), nameNotText.size()).ok());
        // The name "x" is whole and nothing follows; the arguments value is required even when a
        // call has none to pass.
        const Bytes noArguments = bytes({6, 1, 0, 0, 0, 'x'});
        QVERIFY(!StandardCodec::decodeMethodCall(noArguments.data(), noArguments.size()).ok());
    }

    void replyEnvelopes()
    {
        const auto pass = [](const MethodReply& reply) {
            const Bytes encoded = StandardCodec::encodeReply(reply);
            return StandardCodec::decodeReply(encoded.data(), encoded.size());
        };
        const MethodReply success = pass(MethodReply::success("OK"));
        QCOMPARE(success.kind, MethodReply::Kind::success);
        QVERIFY(success.value == EncodableValue("OK"));

        const MethodReply error = pass(MethodReply::failure("E1", "broken", EncodableList{1}));
        QCOMPARE(error.kind, MethodReply::Kind::error);
        QCOMPARE(error.errorCode, std::string("E1"));
        QCOMPARE(error.errorMessage, std::string("broken"));
        QVERIFY(error.errorDetails == EncodableValue(EncodableList{1}));

        QCOMPARE(pass(MethodReply::notImplemented()).kind, MethodReply::Kind::notImplemented);
    }

    void malformedReply_data()
    {
        QTest::addColumn<Bytes>("input");
        QTest::newRow("empty") << Bytes{};
        QTest::newRow("unknown kind") << bytes({3});
        QTest::newRow("success without value") << bytes({0});
        // The bytes after the kind are a one-byte value, an empty text and another one-byte value,
        // so only the type of the code is wrong.
        QTest::newRow("error code not text") << bytes({1, 0, 6, 0, 0, 0, 0, 0});
        // Ends after an empty code, before the message and details.
        QTest::newRow("error truncated") << bytes({1, 6, 0, 0, 0, 0});
        QTest::newRow("not implemented with trailing bytes") << bytes({2, 0});
    }

    void malformedReply()
    {
        QFETCH(Bytes, input);
        const MethodReply reply = StandardCodec::decodeReply(input.data(), input.size());
        // decodeReply() has no separate failure result: bad bytes become an ordinary error reply
        // with a fixed code, which callers handle like any other error.
        QCOMPARE(reply.kind, MethodReply::Kind::error);
        QCOMPARE(reply.errorCode, std::string("malformed-reply"));
    }
};

QTEST_APPLESS_MAIN(TestCodec)
#include "tst_codec.moc"
